// The ChatML renderer against prompts written out by hand for a table of chat requests, and the
// output parser fed every cut of a set of model outputs, which must give what the whole text gives.
#include "QvAgent/QvAgentOmni.h"
#include "QvJson/QvJsonWrite.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

namespace {

// Failures are reported through EXPECT, because an ASSERT macro can't be used in a function that
// returns a value. A malformed request text therefore fails the test, with the text in the
// message, and the caller goes on with whatever the reader left in v.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

// The default layout's tokens, spelled out so that a changed default shows.
const std::string S = "<|im_start|>system\n";
const std::string U = "<|im_start|>user\n";
const std::string A = "<|im_start|>assistant\n";
const std::string E = "<|im_end|>\n";
const std::string TS = "<think>\n";
const std::string TE = "</think>\n\n";
const std::string IMG = "<|vision_start|><|image_pad|><|vision_end|>";
const std::string AUD = "<|audio_start|><|audio_pad|><|audio_end|>";

// One row of the prompt table. The expected text is the whole prompt, so a stray newline or a
// missing token fails the row just as a missing message does.
struct PromptCase
{
    const char* name;
    std::string request;
    // Index into the messages array of the first message to render, counted over entries of every
    // role. With five messages, 2 starts at the first assistant turn. Negative values count as 0.
    int fromIndex;
    std::string expected;
};

} // namespace

// Besides the text of each turn, the rows fix when the opening of a new assistant turn is added.
// It follows a prompt whose last rendered role is user or tool, and also an empty message array.
// It is left out after an assistant turn, and when messages is no array. Entries with the roles
// error and thinking don't count as turns.
TEST(QvAgentOmniPrompt, RendersRequestsByteForByte)
{
    // Written with "type" ahead of "function", while the expected prompt has "function" first:
    // JsonCpp keeps object members sorted by name, so the rendered text doesn't follow the order
    // of the request.
    const std::string weatherTools =
        R"([{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}])";
    // Ends with an assistant turn, so no new turn is opened whatever the index. With fromIndex 9
    // no message is left to render either, and the prompt is empty.
    const std::string fiveMessages = R"({"messages":[{"role":"system","content":"sys"},{"role":"user","content":"u1"},
        {"role":"assistant","content":"a1"},{"role":"user","content":"u2"},{"role":"assistant","content":"a2"}]})";
    // Call arguments arrive as a string and are parsed where possible:
    // "{\"unit\":\"c\",\"city\":\"Paris\"}" is rendered as the object {"city":"Paris","unit":"c"}.
    // Text that isn't JSON stays a string, and an empty string drops the "arguments" member. Each
    // tool result becomes a user turn of its own, and a past assistant turn without reasoning
    // still gets an empty think block.
    const std::vector<PromptCase> cases = {
        {"system and user, thinking off by default",
            R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}]})", 0,
            S + "Be brief." + E + U + "Hi" + E + A + TS + TE},
        {"thinking on leaves the last block open",
            R"({"messages":[{"role":"user","content":"Hi"}],"chat_template_kwargs":{"enable_thinking":true}})", 0,
            U + "Hi" + E + A + TS},
        {"thinking off explicitly",
            R"({"messages":[{"role":"user","content":"Hi"}],"chat_template_kwargs":{"enable_thinking":false}})", 0,
            U + "Hi" + E + A + TS + TE},
        {"tools, reasoning, a call and its result",
            R"({"messages":[{"role":"system","content":"sys"},{"role":"user","content":"weather?"},
                {"role":"assistant","content":"","reasoning_content":"check","tool_calls":[{"id":"c1","type":"function",
                "function":{"name":"get_weather","arguments":"{\"unit\":\"c\",\"city\":\"Paris\"}"}}]},
                {"role":"tool","tool_call_id":"c1","content":"sunny"},{"role":"tool","content":"windy"}],
              "tools":)"
                + weatherTools + "}",
            0,
            S + "sys\n# Tools\n"
                + R"([{"function":{"name":"get_weather","parameters":{"type":"object"}},"type":"function"}])" + E + U
                + "weather?" + E + A + TS + "check\n" + TE
                + R"(<tool_call>{"arguments":{"city":"Paris","unit":"c"},"name":"get_weather"}</tool_call>)" + E + U
                + "<tool_response>\nsunny\n</tool_response>" + E + U + "<tool_response>\nwindy\n</tool_response>" + E
                + A + TS + TE},
        {"reasoning under \"thinking\", arguments not JSON, empty arguments",
            R"({"messages":[{"role":"user","content":"go"},{"role":"assistant","thinking":"hmm","content":"ok",
                "tool_calls":[{"function":{"name":"f","arguments":"not json"}},{"function":{"name":"g","arguments":""}},
                {"function":{"arguments":"[1, 2]"}}]}]})",
            0,
            U + "go" + E + A + TS + "hmm\n" + TE + "ok"
                + R"(<tool_call>{"arguments":"not json","name":"f"}</tool_call>)"
                + R"(<tool_call>{"name":"g"}</tool_call>)" + R"(<tool_call>{"arguments":[1,2],"name":""}</tool_call>)"
                + E},
        {"an assistant turn last gets no generation prompt",
            R"({"messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":"Done"},
                {"role":"error","content":"x"}]})",
            0, U + "Hi" + E + A + TS + TE + "Done" + E},
        {"a thinking entry after the user is skipped and the prompt still added",
            R"({"messages":[{"role":"user","content":"Hi"},{"role":"thinking","content":"x"}]})", 0,
            U + "Hi" + E + A + TS + TE},
        {"content parts: text, image, audio, unknown and non-object parts",
            R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{}},
                {"type":"text","text":"b"},{"type":"input_audio"},{"type":"audio"},{"type":"video"},7,{"text":"no type"}]}]})",
            0, U + "a" + IMG + "b" + AUD + AUD + E + A + TS + TE},
        {"tools without a system message", R"({"messages":[{"role":"user","content":"Hi"}],"tools":[{"name":"t"}]})", 0,
            S + "\n# Tools\n" + R"([{"name":"t"}])" + E + U + "Hi" + E + A + TS + TE},
        {"empty tools and tools that are no array render no header",
            R"({"messages":[{"role":"user","content":"Hi"}],"tools":{"name":"t"}})", 0, U + "Hi" + E + A + TS + TE},
        {"only the first system message, at the top",
            R"({"messages":[{"role":"user","content":"Hi"},{"role":"system","content":"one"},{"role":"system","content":"two"}]})",
            0, S + "one" + E + U + "Hi" + E + A + TS + TE},
        {"malformed members read as empty", R"({"messages":[{"role":5,"content":{"x":1}},"text",{"content":"c"}]})", 0,
            U + E + U + E + U + "c" + E + A + TS + TE},
        {"fromIndex 2 of five", fiveMessages, 2, A + TS + TE + "a1" + E + U + "u2" + E + A + TS + TE + "a2" + E},
        {"fromIndex past the end gives only what is due", fiveMessages, 9, ""},
        {"fromIndex past the end after a user message",
            R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})", 5, A + TS + TE},
        {"a negative fromIndex counts as 0",
            R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})", -3,
            S + "s" + E + U + "u" + E + A + TS + TE},
        {"no messages at all", R"({"messages":[]})", 0, A + TS + TE},
        {"messages that are no array", R"({"messages":{"role":"user"}})", 0, ""},
    };
    // One renderer serves all rows, so anything a call left behind in it would show up in a later
    // row.
    QvAgentOmni omni;
    for (const PromptCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(omni.buildPrompt(parse(c.request), c.fromIndex), c.expected);
    }
}

// Every token of the layout comes from the configuration, and so do the parser's call tags.
TEST(QvAgentOmniPrompt, ConfigurationSetsEveryToken)
{
    // The tokens are short and differ from one another, so the expected string shows which setting
    // produced each part of the prompt.
    QvAgentOmniConfig config;
    config.systemStart = "[S]";
    config.userStart = "[U]";
    config.assistantStart = "[A]";
    config.turnEnd = "[/]";
    // The request below carries no chat_template_kwargs, so this setting decides, and the first
    // prompt ends with an open [T].
    config.enableThinking = true;
    config.thinkStart = "[T]";
    config.thinkEnd = "[/T]";
    config.toolsHeader = "[TOOLS]";
    // These two tags work in both directions: the renderer writes past calls with them, and
    // parseResponse at the end of this test looks for them in the output.
    config.toolCallStart = "<call>";
    config.toolCallEnd = "</call>";
    config.toolResponseStart = "[R]";
    config.toolResponseEnd = "[/R]";
    config.imagePlaceholder = "[IMG]";
    config.audioPlaceholder = "[AUD]";
    QvAgentOmni omni;
    omni.setConfig(config);
    EXPECT_EQ(omni.config().toolCallStart, "<call>");
    // The tools array holds a bare number to show that entries are written out as they stand, here
    // as [1]. The four messages have the indexes 0 to 3, which the second rendering relies on.
    const Json::Value request = parse(R"({"messages":[{"role":"system","content":"s"},
        {"role":"user","content":[{"type":"image_url"},{"type":"audio"}]},
        {"role":"assistant","content":"a","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]},
        {"role":"tool","content":"r"}],"tools":[1]})");
    // The past assistant turn gets a closed [T][/T] although thinking is on; only the turn that
    // the model is to write next is left open.
    EXPECT_EQ(omni.buildPrompt(request),
        "[S]s[TOOLS][1][/][U][IMG][AUD][/][A][T][/T]a<call>{\"arguments\":{},\"name\":\"f\"}</call>[/][U][R]r[/R][/"
        "][A][T]");
    config.renderTools = false;
    omni.setConfig(config);
    // Index 3 is the tool result, so the system, user and assistant turns drop out. The false
    // argument overrides enableThinking, which is still true in the configuration: the prompt now
    // ends with [T][/T] where the one above ended with [T].
    EXPECT_EQ(
        omni.buildPromptFromMessages(request["messages"], request["tools"], false, 3), "[U][R]r[/R][/][A][T][/T]");

    // With the tags changed, the default <tool_call> form is ordinary text. Only the call to f is
    // taken out, and the one to g stays in the content together with its tags.
    const Json::Value out = omni.parseResponse(
        "x<call>{\"name\":\"f\"}</call><tool_call>{\"name\":\"g\"}</tool_call>", "", QvAgentOmni::Usage());
    const Json::Value& message = out["choices"][0]["message"];
    // Must stop the test on failure, because the next check indexes the first call.
    ASSERT_EQ(message["tool_calls"].size(), 1u);
    EXPECT_EQ(message["tool_calls"][0]["function"]["name"].asString(), "f");
    EXPECT_EQ(message["content"].asString(), "x<tool_call>{\"name\":\"g\"}</tool_call>");
}

namespace {

// What a stream gave, summed over its chunks.
struct StreamResult
{
    std::string content;
    std::string reasoning;
    // Stays a null value until a chunk brings calls, which equals what parseWhole reads from a
    // message without tool_calls.
    Json::Value toolCalls;
    std::string finish;
    // Every chunk is kept as it came, since a character split between two deltas can't be seen in
    // the joined text.
    std::vector<Json::Value> chunks;
};

// Text is appended, while calls and finish reason are replaced by the latest ones. Members missing
// from a delta read as null, which JsonCpp turns into an empty string, so an empty delta adds
// nothing.
void collect(StreamResult& r, const Json::Value& chunk)
{
    r.chunks.push_back(chunk);
    const Json::Value& delta = chunk["choices"][0]["delta"];
    r.content += delta["content"].asString();
    r.reasoning += delta["reasoning_content"].asString();
    // Assignment is enough because the parser gives the complete list of calls in one chunk, the
    // one from endStream. Lists spread over several chunks would need appending here.
    if (delta.isMember("tool_calls"))
        r.toolCalls = delta["tool_calls"];
    // Running chunks carry a null finish_reason. Without the type check a null would be stored as
    // an empty string.
    if (chunk["choices"][0]["finish_reason"].isString())
        r.finish = chunk["choices"][0]["finish_reason"].asString();
}

// Runs one whole stream in the order the parser needs: beginStream, one parseDelta per piece, then
// endStream. No pieces at all is allowed and gives only the closing chunk.
StreamResult stream(QvAgentOmni& omni, const std::vector<std::string>& pieces)
{
    StreamResult r;
    omni.beginStream();
    for (const std::string& p : pieces)
        collect(r, omni.parseDelta(p));
    // The closing chunk is collected like the others because it holds text kept back until the
    // end, the tool calls and the finish reason. The pair is the prompt and completion token
    // counts, 10 and 5.
    collect(r, omni.endStream("m", {10, 5}));
    return r;
}

// Puts a complete response into the same structure that stream() fills, so the two can be compared
// field by field. The chunks stay empty, since there are none.
StreamResult parseWhole(QvAgentOmni& omni, const std::string& text)
{
    const Json::Value out = omni.parseResponse(text, "m", {10, 5});
    const Json::Value& message = out["choices"][0]["message"];
    StreamResult r;
    r.content = message["content"].asString();
    r.reasoning = message["reasoning_content"].asString();
    r.toolCalls = message["tool_calls"];
    r.finish = out["choices"][0]["finish_reason"].asString();
    return r;
}

// Checks the byte structure of the text: each lead byte announces a length, and that many bytes of
// the right form must follow. An empty string is valid, as a delta without text must be.
bool validUtf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the length. For 0xE4, the first byte of 中, the shift
        // by 4 gives 14 and so 3 bytes; 0xF0 shifted by 3 gives 30 and so 4. A continuation byte
        // such as 0xB8 matches no pattern and gives 0, which is an error here.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length test catches a character cut at the end: for the two bytes E4 B8, n is 3 and
        // the size 2. It also keeps the loop below from reading past the end.
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        // n is at least 1 at this point, so the loop always moves forward.
        i += n;
    }
    return true;
}

// Inputs only: the expected values come from parsing each text whole. They mix complete,
// unterminated and malformed tags, both line-ending styles, characters of several bytes and an
// empty text, because a cut can fall inside any of these.
const std::vector<std::string> kOutputs = {
    "Hello <think>\nplan</think>\n\nAnswer",
    "a<think>b</think>c",
    "<thinking>x</think>y",
    "<thinking>long\r\nthought</thinking>\r\nafter",
    "<think>unterminated reasoning",
    "<tool_call>{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}</tool_call>",
    "<tool_call>\n{\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"a\\\":1}\"}}\n</tool_call>"
    "<tool_call>{\"name\":\"g\",\"arguments\":[1, 2]}</tool_call>",
    "<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n<parameter=day>mon</parameter>\n</function>",
    "<function=noargs></function><function=>x</function>",
    "<tool_call>oops</tool_call> then <tool_call>{\"name\":\"\"}</tool_call>",
    "<tool_call>{\"name\": {\"deep\": 1}}</tool_call><tool_call>{\"name\":\"n\",\"arguments\":5}</tool_call>",
    "<tool_call>{\"name\":\"cut\"",
    "<b>bold</b> text<|im_end|> and 5 < 6",
    "<|unterminated token and more",
    "中文 <think>思考一下</think>\n回答：好的 ✓ 😀",
    "x<|im_start|>assistant\n<think></think>\n\n最后",
    "",
};

} // namespace

// The whole text and every cut into two pieces, and into single bytes, give the same objects;
// no delta carries part of a character.
TEST(QvAgentOmniParse, EveryCutGivesWhatTheWholeTextGives)
{
    QvAgentOmni omni;
    for (const std::string& text : kOutputs) {
        SCOPED_TRACE(text);
        // This test only proves that streaming agrees with parsing at once. Whether the result is
        // the right one is settled by the literal values in ClassifiesWholeOutputs.
        const StreamResult expected = parseWhole(omni, text);
        std::vector<std::vector<std::string>> splits;
        // The bound is inclusive, so a text of n bytes gives n + 1 pairs, the first and last with
        // one empty piece. "a<think>b</think>c" has 18 bytes and gives 19 pairs. Cuts are made
        // between bytes, so they also fall inside characters.
        for (size_t cut = 0; cut <= text.size(); ++cut)
            splits.push_back({text.substr(0, cut), text.substr(cut)});
        // The hardest split, as every tag and every character of several bytes has to be put
        // together across calls. For the empty text this list has no pieces at all.
        std::vector<std::string> bytes;
        for (char c : text)
            bytes.emplace_back(1, c);
        splits.push_back(bytes);
        for (const auto& pieces : splits) {
            // The guard is for the empty text, whose single-byte split has no first piece to show.
            SCOPED_TRACE("first piece: " + (pieces.empty() ? std::string() : pieces[0]));
            const StreamResult got = stream(omni, pieces);
            EXPECT_EQ(got.content, expected.content);
            EXPECT_EQ(got.reasoning, expected.reasoning);
            // The comparison covers the call ids too, so numbering has to start again at call_0
            // with every stream, as it does for every whole parse.
            EXPECT_EQ(got.toolCalls, expected.toolCalls);
            EXPECT_EQ(got.finish, expected.finish);
            for (const Json::Value& chunk : got.chunks) {
                const Json::Value& delta = chunk["choices"][0]["delta"];
                EXPECT_TRUE(validUtf8(delta["content"].asString())) << qvJsonCompact(delta);
                EXPECT_TRUE(validUtf8(delta["reasoning_content"].asString())) << qvJsonCompact(delta);
            }
        }
    }
}

TEST(QvAgentOmniParse, ClassifiesWholeOutputs)
{
    struct Case
    {
        std::string text;
        std::string content;
        std::string reasoning;
        std::string calls; // compact JSON of the tool calls, "null" without any
    };
    // One line break right after an opening or closing reasoning tag belongs to the tag:
    // "</think>\n\nAnswer" leaves "\nAnswer", and "\r\n" counts as one break. Parameter values
    // keep their line breaks and stay strings, so "\n1\n" isn't made a number, and the last of two
    // equal parameters wins. A call that can't be read goes back into the content with its tags,
    // while arguments that are a plain number become {}.
    const std::vector<Case> cases = {
        {"Hello <think>\nplan</think>\n\nAnswer", "Hello \nAnswer", "plan", "null"},
        {"a<think>b</think>c", "ac", "b", "null"},
        {"<thinking>x</think>y", "y", "x", "null"},
        {"<thinking>long\r\nthought</thinking>\r\nafter", "after", "long\r\nthought", "null"},
        {"<think>unterminated reasoning", "", "unterminated reasoning", "null"},
        {"<tool_call>{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}</tool_call>", "", "",
            R"([{"function":{"arguments":"{\"city\":\"Paris\"}","name":"get_weather"},"id":"call_0","type":"function"}])"},
        {"<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n<parameter=city>Lyon</parameter>\n</function>",
            "", "",
            R"([{"function":{"arguments":"{\"city\":\"Lyon\"}","name":"get_weather"},"id":"call_0","type":"function"}])"},
        {"<function=f>\n<parameter=a>\n1\n</parameter>\n</function>", "", "",
            R"([{"function":{"arguments":"{\"a\":\"\\n1\\n\"}","name":"f"},"id":"call_0","type":"function"}])"},
        {"<function=noargs></function><function=>x</function>", "<function=>x</function>", "",
            R"([{"function":{"arguments":"{}","name":"noargs"},"id":"call_0","type":"function"}])"},
        {"<tool_call>oops</tool_call>", "<tool_call>oops</tool_call>", "", "null"},
        {"<tool_call>{\"name\": {\"deep\": 1}}</tool_call>", "<tool_call>{\"name\": {\"deep\": 1}}</tool_call>", "",
            "null"},
        {"<tool_call>" + std::string(20000, '[') + "</tool_call>",
            "<tool_call>" + std::string(20000, '[') + "</tool_call>", "", "null"},
        {"<tool_call>{\"name\":\"n\",\"arguments\":5}</tool_call>", "", "",
            R"([{"function":{"arguments":"{}","name":"n"},"id":"call_0","type":"function"}])"},
        {"<tool_call>{\"name\":\"cut\"", "<tool_call>{\"name\":\"cut\"", "", "null"},
        {"<b>bold</b> text<|im_end|>", "<b>bold</b> text", "", "null"},
        {"5 < 6", "5 < 6", "", "null"},
        {"<|unterminated", "<|unterminated", "", "null"},
    };
    QvAgentOmni omni;
    for (const Case& c : cases) {
        // The trace is shortened because one row holds 20000 brackets.
        SCOPED_TRACE(c.text.substr(0, 80));
        const StreamResult r = parseWhole(omni, c.text);
        EXPECT_EQ(r.content, c.content);
        EXPECT_EQ(r.reasoning, c.reasoning);
        EXPECT_EQ(qvJsonCompact(r.toolCalls), c.calls);
        // The finish reason follows from the calls actually recognised. A malformed call that went
        // back into the content still ends with "stop".
        EXPECT_EQ(r.finish, c.calls == "null" ? "stop" : "tool_calls");
    }
}

// What each piece of a stream gives at once, and what waits.
TEST(QvAgentOmniParse, StreamHoldsBackOnlyWhatMayStillBeATag)
{
    QvAgentOmni omni;
    omni.beginStream();
    // "<thi" could still grow into a reasoning tag, so only "Hello " is given out. The full object
    // is compared here to fix the form of a running chunk, with a null finish_reason and no model
    // or usage.
    EXPECT_EQ(qvJsonCompact(omni.parseDelta("Hello <thi")),
        R"({"choices":[{"delta":{"content":"Hello "},"finish_reason":null,"index":0}],"created":0,"object":"chat.completion.chunk"})");
    // The first two bytes complete the tag held from the last piece. One delta may then carry both
    // the finished reasoning and the content after it.
    const Json::Value second = omni.parseDelta("nk>\nplan</think>\n\nAnswer");
    EXPECT_EQ(qvJsonCompact(second["choices"][0]["delta"]), R"({"content":"\nAnswer","reasoning_content":"plan"})");
    // Reasoning isn't passed on while its block is open: "abc" comes out only with the closing tag
    // in the next piece.
    EXPECT_EQ(qvJsonCompact(omni.parseDelta("<think>abc")["choices"][0]["delta"]), "{}");
    // The text after "<" is held as well, because no ">" has arrived to settle it. It comes out as
    // "< 6>7 " with the next piece.
    EXPECT_EQ(qvJsonCompact(omni.parseDelta("</think>x 5 < 6")["choices"][0]["delta"]),
        R"({"content":"x 5 ","reasoning_content":"abc"})");
    // A character cut in two arrives whole with its second piece.
    EXPECT_EQ(qvJsonCompact(omni.parseDelta(">7 \xE4\xB8")["choices"][0]["delta"]), R"({"content":"< 6>7 "})");
    EXPECT_EQ(omni.parseDelta("\xAD!")["choices"][0]["delta"]["content"].asString(), "\xE4\xB8\xAD!");
    // A finished call isn't announced in the delta either. The first call waits for endStream, and
    // the second still lacks its closing tag.
    EXPECT_EQ(qvJsonCompact(omni.parseDelta(
                  "<tool_call>{\"name\":\"a\"}</tool_call><tool_call>{\"name\":\"b\"}")["choices"][0]["delta"]),
        "{}");
    // Ending the stream settles what was open: the finished call is delivered, and the one without
    // a closing tag is returned as content. The total of 15 is the sum of the two counts.
    const Json::Value last = omni.endStream("m", {10, 5});
    EXPECT_EQ(qvJsonCompact(last),
        R"({"choices":[{"delta":{"content":"<tool_call>{\"name\":\"b\"}","tool_calls":[{"function":{"arguments":"{}","name":"a"},"id":"call_0","type":"function"}]},"finish_reason":"tool_calls","index":0}],"created":0,"model":"m","object":"chat.completion.chunk","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})");

    // Call ids count per stream; an empty model name adds no "model".
    omni.beginStream();
    omni.parseDelta("<tool_call>{\"name\":\"a\"}</tool_call>");
    omni.parseDelta("<tool_call>{\"name\":\"b\"}</tool_call>");
    const Json::Value calls = omni.endStream("", {});
    EXPECT_FALSE(calls.isMember("model"));
    EXPECT_EQ(calls["choices"][0]["delta"]["tool_calls"][1]["id"].asString(), "call_1");
    // A whole parse numbers its calls from call_0 even though the stream before it on the same
    // object had used two ids.
    const Json::Value fresh = omni.parseResponse("<tool_call>{\"name\":\"c\"}</tool_call>", "", {});
    EXPECT_EQ(fresh["choices"][0]["message"]["tool_calls"][0]["id"].asString(), "call_0");
}

TEST(QvAgentOmniParse, CompletionOfAnEmptyTextAndStripping)
{
    QvAgentOmni omni;
    // An empty output is a normal completion: content is present as an empty string, while
    // reasoning_content and tool_calls are left out rather than set to null. The total of 7 is 3 +
    // 4.
    EXPECT_EQ(qvJsonCompact(omni.parseResponse("", "", {3, 4})),
        R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],"created":0,"id":"chatcmpl-local","object":"chat.completion","usage":{"completion_tokens":4,"prompt_tokens":3,"total_tokens":7}})");
    EXPECT_EQ(omni.parseResponse("hi", "qwen", {})["model"].asString(), "qwen");
    // The name between the bars doesn't matter, so <|x|> goes too, but an opening without its end
    // stays in the text.
    EXPECT_EQ(QvAgentOmni::stripSpecialTokens("<|im_start|>a<|x|>b <|open"), "ab <|open");
    // "<||>" is a complete token with an empty name and is removed. The later "|>" has no opening
    // left and stays.
    EXPECT_EQ(QvAgentOmni::stripSpecialTokens("<||>c|>"), "c|>");
}
