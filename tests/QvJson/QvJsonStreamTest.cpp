/*
 * Exercises a cursor over a JsonCpp document: a path moves it down, popTo() brings it back up, and
 * the shift operators read or write the value it stands on. Failures do not throw but leave an
 * error text, prefixed in most cases with the path to the current value. Because position and
 * error persist between calls, the tests open a new stream or reset both before an unrelated
 * check. The last tests cover binary data, the fatal second open, and the check of JSON-RPC
 * replies.
 */
#include "QvJson/QvJsonStream.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Uses JsonCpp's older Reader on purpose: it stores positive integers above the 32-bit maximum as
// unsigned, on which the type tests below rely.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, v)) << text;
    return v;
}

// The member with an empty name inside "a" lets a path such as "a..e" be valid. The list occurs
// both at the top and under "sec" so that error prefixes can be compared.
const char* kConfig = R"({"a":{"x":1,"":{"e":2}},"list":[1,2,3],"sec":{"list":[1,2,3]},
    "llm":{"models":[{"name":"m0"},{"name":7}]},"port80":"80","nul":null,"server":"s",
    "big":3000000000,"neg":-3000000000,"five":5,"fiveText":"5","flag":true,"names":["x",1,"z"],
    "obj":{"k":"v"}})";

} // namespace

TEST(QvJsonStream, SwitchToMemberErrors)
{
    Json::Value doc = parse(kConfig);
    struct Case
    {
        const char* path;
        const char* error;
    } cases[] = {
        {"a.b", "a missing member: b"},
        {"list[3]", "array index 3 out of range (size: 3)"},
        {"a[x]", "x is not a valid number"},
        {"a[-1]", "-1 is not a valid number"},
        {"a]", "invalid array syntax: missing '['"},
        {"obj..b", "obj missing member: "},
        {"a..b", "a. missing member: b"},
        {"a.x.y", "a.x is not an object"},
        {"a[0]", "node is not an array"},
        {"list[ 1 ].z", "list[ 1 ] is not an object"},
    };
    for (const auto& c : cases) {
        // A new stream for each path keeps one error from leaking into the next case. Depth 1
        // afterwards means that a path failing halfway was undone completely.
        QvJsonStream s(&doc);
        EXPECT_FALSE(s.switchToMember(c.path)) << c.path;
        EXPECT_EQ(s.errorString(), c.error) << c.path;
        EXPECT_EQ(s.depth(), 1) << c.path;
    }
    QvJsonStream s(&doc);
    ASSERT_TRUE(s.switchToMember("sec"));
    EXPECT_FALSE(s.switchToMember("list[3]"));
    EXPECT_EQ(s.errorString(), "sec array index 3 out of range (size: 3)");
    EXPECT_EQ(s.depth(), 2);
    ASSERT_TRUE(s.switchToMember("list[2]"));
    EXPECT_EQ(s.curValue()->asInt(), 3);
    // The root counts as 1 and each dotted step adds one; an index belongs to its step, so sec and
    // list[2] make 3.
    EXPECT_EQ(s.depth(), 3);
    // Depths below zero or above the current one are ignored.
    s.popTo(-1);
    s.popTo(7);
    EXPECT_EQ(s.depth(), 3);
    s.popTo(1);
    EXPECT_EQ(s.depth(), 1);
}

TEST(QvJsonStream, FindValue)
{
    Json::Value doc = parse(kConfig);
    QvJsonStream s(&doc);
    EXPECT_EQ(s.findValue(""), &doc);
    // The two lookups differ on empty steps: findValue() does not find the member with the empty
    // name, switchToMember() does.
    EXPECT_EQ(s.findValue("a..e"), nullptr);
    EXPECT_TRUE(s.switchToMember("a..e")) << s.errorString();
    s.popTo(1);
    EXPECT_EQ(s.findValue("llm.models[1].name")->asInt(), 7);
    EXPECT_TRUE(s.isExists("list[0]"));
    EXPECT_FALSE(s.isExists("list[9]"));
    EXPECT_FALSE(s.isExists("server.port"));
    // Probing for paths that do not exist must leave neither an error nor a moved cursor.
    EXPECT_FALSE(s.isError());
    EXPECT_EQ(s.depth(), 1);
    QvJsonStream closed;
    EXPECT_FALSE(closed.isExists(""));
    EXPECT_EQ(closed.curValue(), nullptr);
}

TEST(QvJsonStream, ReadMemberDefault)
{
    Json::Value doc = parse(kConfig);
    {
        QvJsonStream s(&doc);
        int p = 1;
        s.readMemberDefault("port", p, 8080);
        // The default is used only when the last member is absent. A null value is present and
        // counts as a wrong type.
        EXPECT_EQ(p, 8080);
        EXPECT_FALSE(s.isError());
        s.readMemberDefault("nul", p, 8080);
        EXPECT_EQ(s.errorString(), "nul value not int");
        EXPECT_EQ(p, 8080);
        // The error left by "nul" makes this call do nothing, so the variable gets neither a value
        // nor the default 9.
        int untouched = 5;
        s.readMemberDefault("missing", untouched, 9);
        EXPECT_EQ(untouched, 5);
    }
    {
        QvJsonStream s(&doc);
        int p = 1;
        s.readMemberDefault("port80", p, 8080);
        EXPECT_EQ(s.errorString(), "port80 value not int");
        // A wrong type is an error and leaves the variable alone; the default does not cover it
        // up.
        EXPECT_EQ(p, 1);
    }
    {
        QvJsonStream s(&doc);
        int p = 1;
        s.readMemberDefault("server.port", p, 8080);
        EXPECT_EQ(s.errorString(), "is not object");
        EXPECT_EQ(s.depth(), 1);
        EXPECT_EQ(p, 1);
    }
    {
        QvJsonStream s(&doc);
        std::string name;
        ASSERT_TRUE(s.switchToMember("llm.models[1]"));
        s.readMemberDefault("name", name, std::string("d"));
        EXPECT_EQ(s.errorString(), "llm.models[1].name value not string");
        EXPECT_EQ(s.depth(), 3);
    }
    {
        QvJsonStream s(&doc);
        std::string name;
        s.readMemberDefault("llm.models[0].name", name, std::string("d"));
        EXPECT_EQ(name, "m0");
        // Here an object on the way is missing, not the last member, so this is an error and no
        // default applies.
        s.readMemberDefault("llm.nope.name", name, std::string("d"));
        EXPECT_EQ(s.errorString(), "llm missing member: nope");
        EXPECT_EQ(s.depth(), 1);
    }
    {
        QvJsonStream s(&doc);
        std::vector<std::string> names{"keep"};
        s.readMemberDefault("names", names, std::vector<std::string>{});
        // Elements are appended after what the vector held. The number in the middle leaves an
        // empty string in its place, and reading goes on to "z".
        EXPECT_EQ(names, (std::vector<std::string>{"keep", "x", "", "z"}));
        EXPECT_EQ(s.errorString(), "names.[1] value not string");
        EXPECT_EQ(s.depth(), 1);
    }
    {
        QvJsonStream s(&doc);
        std::vector<std::string> names;
        ASSERT_TRUE(s.switchToMember("obj"));
        s >> names;
        EXPECT_EQ(s.errorString(), "obj value is not array");
        EXPECT_TRUE(names.empty());
    }
}

TEST(QvJsonStream, TypeRulesOfTheReaders)
{
    Json::Value doc = parse(kConfig);
    QvJsonStream s(&doc);
    // Returns to the root and clears the error first, since both would otherwise carry over from
    // the previous value.
    auto at = [&s](const char* path) {
        s.popTo(1);
        s.clearError();
        EXPECT_TRUE(s.switchToMember(path)) << path;
    };
    int64_t wide = 1;
    at("big");
    // 3000000000 is stored as unsigned, and the reader refuses it even though it fits in 64 bits.
    // The negative value is stored as signed and is accepted.
    s >> wide;
    EXPECT_EQ(s.errorString(), "big value not int");
    EXPECT_EQ(wide, 1);
    double real = 0;
    // Unlike readMemberDefault(), a plain read still runs after an error, so the message now names
    // the float.
    s >> real;
    EXPECT_EQ(s.errorString(), "big value not float");
    at("neg");
    s >> wide;
    EXPECT_EQ(wide, -3000000000LL);
    EXPECT_FALSE(s.isError());
    // -3000000000 lies below the int minimum of -2147483648, so the read is refused rather than
    // cut off.
    int narrow = 4;
    s >> narrow;
    EXPECT_EQ(s.errorString(), "neg value not int");
    EXPECT_EQ(narrow, 4);
    at("five");
    // An integer may be read as a float, but not as a bool, and numeric text is not converted.
    s >> real;
    EXPECT_EQ(real, 5.0);
    float f = 0;
    s >> f;
    EXPECT_EQ(f, 5.0f);
    bool b = false;
    s >> b;
    EXPECT_EQ(s.errorString(), "five value not bool");
    at("fiveText");
    s >> real;
    EXPECT_EQ(s.errorString(), "fiveText value not float");
    at("flag");
    s >> b;
    EXPECT_TRUE(b);
    std::string text = "old";
    at("obj");
    s >> text;
    EXPECT_EQ(s.errorString(), "obj value not string");
    EXPECT_EQ(text, "old");

    // CharReaderBuilder makes large integers intValue; int reads must still stay in range.
    Json::Value built;
    std::string errs;
    std::istringstream in("{\"v\":9000000000}");
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &built, &errs));
    QvJsonStream t(&built);
    ASSERT_TRUE(t.switchToMember("v"));
    t >> narrow;
    EXPECT_EQ(t.errorString(), "v value not int");
    t >> wide;
    EXPECT_EQ(wide, 9000000000LL);
}

TEST(QvJsonStream, WritesReplaceTheValue)
{
    Json::Value doc = parse(kConfig);
    QvJsonStream s(&doc);
    s.setErrorString("earlier");
    EXPECT_EQ(s.errorString(), "earlier");
    // Indexing creates the member, and the pointer to it is pushed under its name, so later writes
    // land in the document itself.
    s.push("fresh", &(*s.curValue())["fresh"]);
    s << int64_t(5000000000LL);
    EXPECT_EQ(doc["fresh"].type(), Json::intValue);
    s << 1.5f;
    // 1.5 has an exact binary form, so widening the float to double changes nothing and the exact
    // compare holds.
    EXPECT_EQ(doc["fresh"].asDouble(), 1.5);
    s << "text";
    std::string back;
    s >> back;
    EXPECT_EQ(back, "text");
    s.pop();
    ASSERT_TRUE(s.switchToMember("a"));
    // Replaces the whole object "a", members included, because a write sets the value and its
    // type.
    s << true;
    EXPECT_TRUE(doc["a"].isBool());
    s.setErrorString("x");
    EXPECT_EQ(s.errorString(), "a x");

    s.close();
    // close() keeps the last error together with its path prefix. The write and read that follow
    // run with no document open and must do no harm.
    EXPECT_EQ(s.errorString(), "a x");
    s << 3;
    int n = 0;
    s >> n;
    s.open(&doc);
    s.clearError();
    EXPECT_FALSE(s.isError());
}

TEST(QvJsonStream, BytesTravelAsBase64)
{
    Json::Value doc(Json::objectValue);
    QvJsonStream s(&doc);
    // The length is explicit because the data starts with a zero byte. Nine bytes fill three
    // groups of three, so the text has twelve characters and no padding.
    const QvByteArray bytes("\0\x01\xfe\xffhello", 9);
    s.push("blob", &doc["blob"]);
    s << bytes;
    EXPECT_EQ(doc["blob"].asString(), "AAH+/2hlbGxv");
    QvByteArray back("old", 3);
    s >> back;
    EXPECT_EQ(back, bytes);
    s << 12;
    s >> back;
    EXPECT_EQ(s.errorString(), "blob value not string");
    EXPECT_EQ(back, bytes);
}

TEST(QvJsonStreamDeathTest, OpenTwiceIsFatal)
{
    Json::Value doc;
    // The fatal record goes to the console's standard output; the abort is what counts here.
    EXPECT_EXIT(
        {
            QvJsonStream s(&doc);
            s.open(&doc);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST(QvJsonHelper, IsRpcSuccess)
{
    // An "error" member decides even when "result" is there too, and a null result counts as
    // present. The version must be the string "2.0", not a number. A code of 3.0 passes as an
    // integer, so that row fails only on its message, while 1.5 does not.
    struct Case
    {
        const char* json;
        bool ok;
        const char* error;
    } cases[] = {
        {R"({"jsonrpc":"2.0","result":null})", true, "before"},
        {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"x"},"result":1})", false, "x"},
        {R"({"jsonrpc":2.0})", false, "invalid JSON-RPC response: missing or wrong 'jsonrpc' (expect \"2.0\")"},
        {R"([1])", false, "invalid JSON-RPC response: not an object"},
        {R"({"jsonrpc":"2.0","error":[1]})", false,
            "invalid JSON-RPC error: 'error' must be an object {code, message}"},
        {R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"}})", false,
            "invalid JSON-RPC error: missing integer 'code'"},
        {R"({"jsonrpc":"2.0","error":{"code":3.0,"message":5}})", false,
            "invalid JSON-RPC error: missing string 'message'"},
        {R"({"jsonrpc":"2.0"})", false, "invalid JSON-RPC response: neither 'result' nor 'error' present"},
    };
    for (const auto& c : cases) {
        // Success must leave the caller's text alone, which the preset value makes visible.
        std::string error = "before";
        EXPECT_EQ(QvJsonHelper::isRpcSuccess(parse(c.json), error), c.ok) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
    std::string error;
    EXPECT_FALSE(QvJsonHelper::isRpcSuccess(Json::Value("s"), error));
}
