#pragma once
// Drives a raw text-completion model as if it were a chat-completions endpoint: renders a chat
// request as one ChatML prompt, and parses the model's raw output (piece by piece while it
// streams, or whole) back into chat-completion objects with answer text, reasoning and tool
// calls. One object carries one output stream at a time.

#include "QvCore/QvObject.h"

#include <json/json.h>

#include <string>

// The tokens of the prompt layout; the tool-call tags also drive the output parser.
struct QvAgentOmniConfig
{
    std::string systemStart = "<|im_start|>system\n";
    std::string userStart = "<|im_start|>user\n";
    std::string assistantStart = "<|im_start|>assistant\n";
    std::string turnEnd = "<|im_end|>\n";
    bool enableThinking = false;
    std::string thinkStart = "<think>\n";
    std::string thinkEnd = "</think>\n\n";
    bool renderTools = true;
    std::string toolsHeader = "\n# Tools\n";
    std::string toolCallStart = "<tool_call>";
    std::string toolCallEnd = "</tool_call>";
    std::string toolResponseStart = "<tool_response>\n";
    std::string toolResponseEnd = "\n</tool_response>";
    std::string imagePlaceholder = "<|vision_start|><|image_pad|><|vision_end|>";
    std::string audioPlaceholder = "<|audio_start|><|audio_pad|><|audio_end|>";
};

class QvAgentOmni : public QvObject
{
    QV_META_DECLARE

public:
    struct Usage
    {
        int promptTokens = 0;
        int completionTokens = 0;
    };

    explicit QvAgentOmni(QvObject* parent = nullptr);
    ~QvAgentOmni() override;

    void setConfig(const QvAgentOmniConfig& config) { m_config = config; }
    const QvAgentOmniConfig& config() const { return m_config; }

    // The prompt of a chat request ("messages", "tools", "chat_template_kwargs"); messages
    // before fromIndex are left out, and with them the system turn when fromIndex is above 0.
    std::string buildPrompt(const Json::Value& request, int fromIndex = 0) const;
    std::string buildPromptFromMessages(
        const Json::Value& messages, const Json::Value& tools, bool enableThinking, int fromIndex = 0) const;

    // A stream: beginStream, parseDelta for every piece in order, endStream once.
    void beginStream();
    Json::Value parseDelta(const std::string& piece);
    Json::Value endStream(const std::string& model, const Usage& usage);
    // A whole output; begins a fresh stream first.
    Json::Value parseResponse(const std::string& text, const std::string& model, const Usage& usage);

    void feed(const std::string& piece, bool final, std::string& content, std::string& reasoning);
    bool parseToolCall(const std::string& body, const std::string& functionName, Json::Value& call);
    Json::Value makeChunk(const Json::Value& delta, const Json::Value& usage, const char* finishReason) const;
    static std::string stripSpecialTokens(const std::string& text);

private:
    enum Mode : int { Text = 0, Reasoning = 1, ToolCall = 2 };

    // One step of feed; false when the held text waits for more.
    bool feedReasoning(bool final, std::string& reasoning);
    bool feedToolCall(bool final, std::string& content);
    bool feedText(bool final, std::string& content);
    void dropFront(size_t bytes);
    size_t scanFrom(size_t tagLength) const;

    QvAgentOmniConfig m_config;
    std::string m_pending;
    // Bytes at the start of m_pending searched already for what the current step waits for, so
    // that text held over many pieces is not searched again from its start each time.
    size_t m_scanned = 0;
    int m_mode = Text;
    bool m_skipNewline = false;
    std::string m_callOpenTag;
    std::string m_callCloseTag;
    std::string m_callFunction;
    int m_callCounter = 0;
    Json::Value m_toolCalls{Json::arrayValue};
};
