#pragma once
// The two loop detectors of an agent run: one over the finished tool calls (the same call made
// again and again), one over the tail of the text the model is streaming (repeated lines,
// paragraphs, short periods or phrases). Each trip yields the message that ends the run; every
// message begins with "循环检测". Plain records, used on the agent's thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

// The limits of both detectors.
struct QvLoopDetectConfig
{
    bool enabled = true;
    // tool-call detector
    int window = 24;
    int repeat = 5;
    int sameResult = 5;
    int resultChars = 4096;
    int pollRepeat = 16;
    int pollSameResult = 6;
    // text detector
    int tailChars = 4096;
    int lineRepeat = 6;
    int blockRepeat = 3;
    int periodMax = 256;
    int periodRepeat = 8;
    int phraseLen = 32;
    int phraseMinSamples = 256;
    double phraseRate = 0.6;
    int checkInterval = 128;
};

// 64-bit FNV-1a over the bytes, continuing from `hash` (the published offset basis by default).
uint64_t qvFnv1a64(const char* data, size_t size, uint64_t hash = 0xcbf29ce484222325ULL);

struct QvToolLoopEvent
{
    bool tripped = false;
    std::string toolName;
    std::string argsPreview;
    int repeats = 0;
    int sameResults = 0;
    std::string message;
};

class QvToolLoopDetector
{
public:
    struct Step
    {
        std::string signature;
        uint64_t resultHash = 0;
    };

    QvLoopDetectConfig config;

    // Records one finished call and judges the run of identical calls at the back of the history.
    // After a trip nothing is recorded until reset().
    QvToolLoopEvent step(
        const std::string& toolName, const std::string& arguments, const std::string& result, bool poll);
    void reset();

    // toolName + "|" + the arguments normalised (JSON: sorted keys, no white space; else white
    // space collapsed).
    static std::string signature(const std::string& toolName, const std::string& arguments);
    // The arguments with white space collapsed, cut to maxBytes bytes plus "…".
    static std::string argsPreview(const std::string& arguments, int maxBytes);
    // FNV-1a over the first resultChars bytes (all when <= 0), then the full length.
    static uint64_t resultHash(const std::string& result, int resultChars);

    const std::deque<Step>& history() const { return m_history; }

private:
    std::deque<Step> m_history;
    bool m_latched = false;
};

struct QvTextLoopEvent
{
    bool tripped = false;
    std::string source;
    int unitChars = 0;
    int repeats = 0;
    std::string detail;
    std::string sample;
    std::string message;
};

class QvTextLoopDetector
{
public:
    QvLoopDetectConfig config;

    // Examines the tail of the whole text so far of one source ("回复" or "思考") once it has
    // grown by checkInterval bytes since that source's last examination.
    QvTextLoopEvent check(const std::string& text, const std::string& source);
    void reset();

    // Byte length of the source's text at its last examination (0 when none).
    uint64_t examinedLength(const std::string& source) const;

private:
    // Per source: the reply and the reasoning grow side by side, and a long reasoning must not
    // keep the shorter reply from being examined.
    std::map<std::string, uint64_t> m_examined;
};
