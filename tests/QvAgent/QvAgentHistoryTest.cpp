/*
 * Pins the JSON forms of conversation entries, token usage and whole contexts as exact text, and
 * how tolerant their readers are. Written output goes through compactJson and is compared byte for
 * byte, so a changed key name or number format fails here. Entries are covered first, then usage
 * merging, then LLMContext, which combines a list of shared entries with a stored usage sum. An
 * entry's own usage is not part of its JSON, so after a round trip only the context's sum remains.
 */
#include "AgentJsonSupport.h"

#include "QvAgent/QvAgentHistory.h"

#include <gtest/gtest.h>

namespace {

// Returns a shared pointer because LLMContext::history holds its entries that way. Time, kind and
// usage keep their defaults, and tests that need them set them afterwards.
std::shared_ptr<LLMHistory> entry(LLMHistory::Role role, const std::string& content, int64_t id = 0)
{
    auto e = std::make_shared<LLMHistory>();
    e->role = role;
    e->content = content;
    e->id = id;
    return e;
}

// Name and arguments are fixed, so calls differ only by id and the expected strings stay easy to
// match up.
ToolCall toolCall(const std::string& id)
{
    ToolCall c;
    c.id = id;
    c.type = "function";
    c.name = "f";
    c.arguments = "{}";
    return c;
}

} // namespace

TEST(LLMHistoryTest, EntryForms)
{
    struct Case
    {
        // Alters a default entry, so each row names only the fields it is about and also pins the
        // defaults of the rest: user role, message kind, id 0 and time 0.
        std::function<void(LLMHistory&)> fill;
        const char* written;
    };
    const Case cases[] = {
        {[](LLMHistory& e) { e.content = "hi"; }, R"({"at":0,"content":"hi","id":0,"kind":"message","role":"user"})"},
        {[](LLMHistory& e) {
             e.role = LLMHistory::Assistant;
             e.content = "done";
             e.id = 4;
             e.at = 1700000000123;
         },
            R"({"at":1700000000123,"content":"done","id":4,"kind":"message","role":"assistant"})"},
        {[](LLMHistory& e) {
             e.role = LLMHistory::Assistant;
             // Two calls with one result: the writer emits both lists as they are and does not
             // require every call to be answered.
             e.toolCalls = {toolCall("a"), toolCall("b")};
             e.toolResults = {ToolCallResult("a", true, "r")};
         },
            R"({"at":0,"content":"","id":0,"kind":"message","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"f"},"id":"a","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"f"},"id":"b","type":"function"}],)"
            R"("tool_response":[{"id":"a","ok":true,"result":"r"}]})"},
        // Only an assistant entry carries its calls.
        {[](LLMHistory& e) { e.toolCalls = {toolCall("a")}; },
            R"({"at":0,"content":"","id":0,"kind":"message","role":"user"})"},
        {[](LLMHistory& e) {
             // With an image and no text, content turns from a string into an array that holds
             // just the image part; no empty text part is added.
             e.images = {"data:image/png;base64,AA=="};
             e.kind = LLMHistory::ContextStart;
         },
            R"({"at":0,"content":[{"image_url":{"url":"data:image/png;base64,AA=="},"type":"image_url"}],)"
            R"("id":0,"kind":"context_start","role":"user"})"},
        {[](LLMHistory& e) {
             // The text part comes first, followed by the images in their stored order.
             e.content = "look";
             e.images = {"http://x/1.png", "http://x/2.png"};
         },
            R"({"at":0,"content":[{"text":"look","type":"text"},{"image_url":{"url":"http://x/1.png"},)"
            R"("type":"image_url"},{"image_url":{"url":"http://x/2.png"},"type":"image_url"}],)"
            R"("id":0,"kind":"message","role":"user"})"},
        {[](LLMHistory& e) {
             e.role = LLMHistory::Error;
             e.content = "boom";
             // The error key appears when an error entry has a text. The next row shows that it is
             // left out, not written empty, when there is none.
             e.error = "http";
         },
            R"({"at":0,"content":"boom","error":"http","id":0,"kind":"message","role":"error"})"},
        {[](LLMHistory& e) { e.role = LLMHistory::Error; },
            R"({"at":0,"content":"","id":0,"kind":"message","role":"error"})"},
        {[](LLMHistory& e) {
             e.role = LLMHistory::System;
             // A system entry does not write its error text, even when one is set.
             e.error = "ignored";
             e.kind = LLMHistory::Summary;
         },
            R"({"at":0,"content":"","id":0,"kind":"summary","role":"system"})"},
        {[](LLMHistory& e) {
             e.role = LLMHistory::Thinking;
             // Usage set on an entry leaves no trace in its JSON.
             e.usage.promptTokens = 9;
         },
            R"({"at":0,"content":"","id":0,"kind":"message","role":"thinking"})"},
    };
    for (const Case& c : cases) {
        LLMHistory e;
        c.fill(e);
        EXPECT_EQ(compactJson(e.toJson()), c.written);
    }
}

TEST(LLMHistoryTest, EntryReader)
{
    LLMHistory e;
    // Text parts are joined without a separator, so "a" and "b" give "ab". The bare number 7 and
    // the audio part are passed over without failing the read, and the error text is taken
    // although this is a user entry.
    ASSERT_TRUE(e.fromJson(parseJson(R"({"role":"user","content":[{"type":"text","text":"a"},7,)"
                                     R"({"type":"text","text":"b"},{"type":"image_url","image_url":{"url":"u"}},)"
                                     R"({"type":"audio"}],"id":12,"at":99,"error":"x"})")));
    EXPECT_EQ(e.role, LLMHistory::User);
    EXPECT_EQ(e.content, "ab");
    EXPECT_EQ(e.images, std::vector<std::string>{"u"});
    EXPECT_EQ(e.id, 12);
    EXPECT_EQ(e.at, 99);
    EXPECT_EQ(e.error, "x");

    LLMHistory image;
    ASSERT_TRUE(
        image.fromJson(parseJson(R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]})")));
    EXPECT_EQ(image.content, "");
    EXPECT_EQ(image.images.size(), 1u);

    struct KindCase
    {
        const char* json;
        LLMHistory::Kind kind;
    };
    // An explicit kind wins over auto_added: kind "other" with auto_added true reads as Message,
    // while auto_added alone gives Summary. The name conversation_start is accepted as a second
    // spelling of context_start.
    const KindCase kinds[] = {
        {R"({"role":"user","kind":"conversation_start"})", LLMHistory::ContextStart},
        {R"({"role":"user","kind":"context_start"})", LLMHistory::ContextStart},
        {R"({"role":"user","kind":"summary","auto_added":false})", LLMHistory::Summary},
        {R"({"role":"user","auto_added":true})", LLMHistory::Summary},
        {R"({"role":"user","kind":"other","auto_added":true})", LLMHistory::Message},
        {R"({"role":"user"})", LLMHistory::Message},
    };
    for (const KindCase& k : kinds) {
        LLMHistory h;
        // Starting from Summary proves that the reader resets the kind; otherwise the rows
        // expecting Message could pass on a value that was simply left alone.
        h.kind = LLMHistory::Summary;
        ASSERT_TRUE(h.fromJson(parseJson(k.json))) << k.json;
        EXPECT_EQ(h.kind, k.kind) << k.json;
    }

    // Calls and results are read whatever the role; broken elements are skipped.
    LLMHistory calls;
    ASSERT_TRUE(calls.fromJson(parseJson(R"({"role":"system","tool_calls":[{"id":"a"},3,{"id":"b"}],)"
                                         R"("tool_response":[{"id":"a","ok":true},"x"]})")));
    EXPECT_EQ(calls.toolCalls.size(), 2u);
    EXPECT_EQ(calls.toolResults.size(), 1u);

    // An unknown or missing role is refused, but not without effect: the old content is cleared
    // while role and id stay. Callers cannot count on an unchanged entry after this kind of
    // failure.
    for (const char* refused : {R"({"role":"tool","content":"x"})", R"({"content":"x"})"}) {
        LLMHistory h;
        h.role = LLMHistory::Thinking;
        h.content = "old";
        h.id = 5;
        EXPECT_FALSE(h.fromJson(parseJson(refused))) << refused;
        EXPECT_EQ(h.role, LLMHistory::Thinking);
        EXPECT_EQ(h.content, "");
        EXPECT_EQ(h.id, 5);
    }
    // Here a value has the wrong JSON type, or the document is not an object, and the previous
    // content survives the failed read.
    for (const char* broken : {R"({"role":"user","content":"x","at":"soon"})",
             R"({"role":"user","content":[{"type":"image_url","image_url":"u"}]})", R"({"role":["user"]})", "[]"}) {
        LLMHistory h;
        h.content = "old";
        EXPECT_FALSE(h.fromJson(parseJson(broken))) << broken;
        EXPECT_EQ(h.content, "old") << broken;
    }
}

TEST(LLMHistoryTest, UsageMerging)
{
    struct Case
    {
        const char* usage;
        QvAgentTokenUsage expected;
    };
    // Fills the struct by position: prompt, completion, total and cached tokens, prompt and
    // predicted milliseconds, then drafted and accepted tokens. Reordering the fields of
    // QvAgentTokenUsage would silently shift these values.
    auto usage = [](int p, int c, int t, int cached, double pms = 0, double dms = 0, int d = 0, int da = 0) {
        return QvAgentTokenUsage{p, c, t, cached, pms, dms, d, da};
    };
    // Where no total is given it is derived. With prompt_n 10 and cache_n 90 the prompt counts 100
    // tokens, and 5 predicted ones make the total 105. Cached tokens under prompt_tokens_details
    // are already inside prompt_tokens, so 100 stays 100. Null counts as not given, and values
    // inside timings win over the same key outside, so prompt_ms is 12.5 and not 1.
    const Case cases[] = {
        {R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120})", usage(100, 20, 120, 0)},
        {R"({"prompt_n":10,"cache_n":90,"predicted_n":5})", usage(100, 5, 105, 90)},
        {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":40}})", usage(100, 0, 100, 40)},
        {R"({"tokens_cached":7,"prompt_tokens":null})", usage(0, 0, 0, 7)},
        {R"({"timings":{"prompt_ms":12.5,"predicted_ms":80,"draft_n":4,"draft_n_accepted":3},"prompt_ms":1})",
            usage(0, 0, 0, 0, 12.5, 80, 4, 3)},
        {R"({"prompt_ms":null,"predicted_ms":2})", usage(0, 0, 0, 0, 0, 2)},
        {R"("not an object")", usage(0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        QvAgentTokenUsage u;
        // Merging succeeds even for a JSON string, which leaves the usage at zero; only a field of
        // the wrong type or range makes it fail.
        ASSERT_TRUE(LLMHistory::mergeUsageJson(parseJson(c.usage), u)) << c.usage;
        EXPECT_EQ(compactJson(u.toJson()), compactJson(c.expected.toJson())) << c.usage;
    }

    // Later chunks replace fields; what they leave out stays.
    QvAgentTokenUsage u;
    ASSERT_TRUE(LLMHistory::mergeUsageJson(parseJson(R"({"prompt_tokens":5,"completion_tokens":1})"), u));
    // The second chunk has no total either, so it is worked out again from the merged fields: 5 +
    // 9 = 14.
    ASSERT_TRUE(LLMHistory::mergeUsageJson(parseJson(R"({"completion_tokens":9})"), u));
    EXPECT_EQ(u.promptTokens, 5);
    EXPECT_EQ(u.completionTokens, 9);
    EXPECT_EQ(u.totalTokens, 14);

    for (const char* bad : {R"({"prompt_tokens":"many"})", R"({"completion_tokens":1e20})", R"({"cache_n":{}})",
             R"({"timings":{"prompt_ms":"slow"}})"}) {
        // Works on a copy that already holds numbers, so a merge that changed something before
        // failing would show up in the comparison.
        QvAgentTokenUsage kept = u;
        EXPECT_FALSE(LLMHistory::mergeUsageJson(parseJson(bad), kept)) << bad;
        EXPECT_EQ(compactJson(kept.toJson()), compactJson(u.toJson())) << bad;
    }

    // The predicted time is written under two keys, pred_ms and predicted_ms, with the same value.
    EXPECT_EQ(compactJson(usage(1, 2, 3, 4, 5.5, 6.5, 7, 8).toJson()),
        R"({"cached_tokens":4,"completion_tokens":2,"draft_accepted_tokens":8,"draft_tokens":7,"pred_ms":6.5,)"
        R"("predicted_ms":6.5,"prompt_ms":5.5,"prompt_tokens":1,"total_tokens":3})");
}

TEST(LLMContextTest, RoundTripKeepsEntriesAndStoredSum)
{
    LLMContext context;
    auto first = entry(LLMHistory::User, "q", 1);
    first->at = 10;
    first->kind = LLMHistory::ContextStart;
    auto second = entry(LLMHistory::Assistant, "a", 2);
    second->at = 20;
    second->usage = {100, 20, 120, 30, 1.5, 2.5, 4, 3};
    auto third = entry(LLMHistory::Assistant, "b", 3);
    third->usage = {50, 5, 55, 0, 0.5, 0.5, 1, 1};
    context.history = {first, second, third};
    // Sums over the entries: prompt tokens 100 + 50 = 150, accepted draft tokens 3 + 1 = 4,
    // predicted time 2.5 + 0.5 = 3.0. The first entry adds nothing.
    context.recalcUsage();
    EXPECT_EQ(context.usage.promptTokens, 150);
    EXPECT_EQ(context.usage.draftAcceptedTokens, 4);
    EXPECT_DOUBLE_EQ(context.usage.predictedMs, 3.0);

    const std::string written = compactJson(context.toJson());
    // The context writes its draft counts as draft_n and draft_n_accepted, unlike
    // QvAgentTokenUsage::toJson, which uses draft_tokens and draft_accepted_tokens.
    EXPECT_NE(written.find(R"("usage":{"cached_tokens":30,"completion_tokens":25,"draft_n":5,"draft_n_accepted":4,)"
                           R"("predicted_ms":3.0,"prompt_ms":2.0,"prompt_tokens":150,"total_tokens":175})"),
        std::string::npos)
        << written;

    LLMContext back;
    ASSERT_TRUE(back.fromJson(parseJson(written)));
    ASSERT_EQ(back.history.size(), 3u);
    EXPECT_EQ(back.history[0]->kind, LLMHistory::ContextStart);
    EXPECT_EQ(back.history[1]->id, 2);
    EXPECT_EQ(back.history[1]->at, 20);
    EXPECT_EQ(back.history[2]->content, "b");
    // Writing the loaded context again must give the same text, which also proves that the stored
    // sum was read back.
    EXPECT_EQ(compactJson(back.toJson()), written);
    // After a load this replaces the stored 150 prompt tokens with 0, so code that still needs the
    // saved sum must not recalculate first.
    back.recalcUsage(); // the entry form carries no usage
    EXPECT_EQ(compactJson(back.usage.toJson()), compactJson(QvAgentTokenUsage().toJson()));

    // A copy shares its entries.
    LLMContext copy = context;
    copy.history[0]->content = "changed";
    EXPECT_EQ(context.history[0]->content, "changed");
}

TEST(LLMContextTest, ReaderRefusalsAndLenientParts)
{
    LLMContext context;
    context.history = {entry(LLMHistory::User, "kept")};
    // A document that is not an object is refused before the existing history is touched.
    for (const char* refused : {"[]", R"("text")"}) {
        EXPECT_FALSE(context.fromJson(parseJson(refused)));
        ASSERT_EQ(context.history.size(), 1u);
    }

    // Unlike a single entry, a context skips what it cannot read. Of five elements the number, the
    // unknown role and the entry with a textual time are dropped, leaving two; the earlier "kept"
    // entry is replaced, and the unusable usage reads as zero.
    ASSERT_TRUE(context.fromJson(parseJson(R"({"usage":"x","history":[{"role":"user","content":"a"},5,)"
                                           R"({"role":"tool"},{"role":"user","at":"x"},{"role":"assistant"}]})")));
    ASSERT_EQ(context.history.size(), 2u);
    EXPECT_EQ(context.history[0]->content, "a");
    EXPECT_EQ(context.history[1]->role, LLMHistory::Assistant);
    EXPECT_EQ(context.usage.promptTokens, 0);

    // The bad prompt count costs only that field and the completion count 3 is still read, whereas
    // mergeUsageJson rejects such an object as a whole. A history that is not an array reads as
    // empty.
    ASSERT_TRUE(context.fromJson(parseJson(R"({"usage":{"prompt_tokens":"x","completion_tokens":3},"history":{}})")));
    EXPECT_TRUE(context.history.empty());
    EXPECT_EQ(context.usage.promptTokens, 0);
    EXPECT_EQ(context.usage.completionTokens, 3);

    ASSERT_TRUE(context.fromJson(parseJson("{}")));
    EXPECT_TRUE(context.history.empty());
}
