/*
 * Pins down how the tool records turn into JSON and back, comparing compact text exactly, and how
 * the tool base class stores its definition and delivers results. The record tests write values,
 * read the text into other records, and feed input of the wrong kind to see what a refused read
 * leaves behind. A small echo tool then emits its result from a worker thread, to show that the
 * receiver gets it on its own thread.
 */
#include "AgentJsonSupport.h"

#include "../QvNet/NetObjectTestSupport.h"
#include "QvAgent/QvAgentTool.h"
#include "QvCore/QvThread.h"

#include <gtest/gtest.h>

#include <atomic>

TEST(QvAgentToolRecordTest, ParamTypeNamesBothWays)
{
    // The position in the array is the enum value, so the order has to follow ParamType.
    const char* names[] = {"string", "number", "boolean", "array", "object", "null"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(paramTypeToString(ParamType(i)), names[i]);
        EXPECT_EQ(stringToParamType(names[i]), ParamType(i));
    }
    // Values outside 0 to 5 and unknown names both fall back to string; names match exactly, so
    // Number is not number.
    EXPECT_EQ(paramTypeToString(ParamType(6)), "string");
    EXPECT_EQ(paramTypeToString(ParamType(-1)), "string");
    for (const char* other : {"Integer", "integer", "", "Number"})
        EXPECT_EQ(stringToParamType(other), ParamString) << other;
}

TEST(QvAgentToolRecordTest, SchemaWritesOnlyPresentMembers)
{
    ParamSchema number;
    number.name = "n";
    number.type = ParamNumber;
    number.description = "a count";
    // The schema does not write its own name: n is absent here, because a name appears only as the
    // key in the enclosing properties object.
    EXPECT_EQ(compactJson(number.toJson()), R"({"description":"a count","type":"number"})");

    // Every optional member present: read, then written back in jsoncpp's member order.
    const char* full = R"({"default":null,"description":"","enum":[],"exclusiveMaximum":true,)"
                       R"("exclusiveMinimum":false,"format":"date","items":{"type":"object"},"maxLength":9,)"
                       R"("maximum":3.5,"minLength":1,"minimum":2.0,"pattern":"^a","properties":{},"type":"array"})";
    // Presence counts, not content: a null default, an empty enum and empty properties are written
    // back too. Bounds are doubles (2.0) and lengths whole numbers (9).
    ParamSchema all;
    ASSERT_TRUE(all.fromJson(parseJson(full)));
    EXPECT_EQ(compactJson(all.toJson()), full);

    // Of two nested parameters with the same name the later one wins.
    ParamSchema object;
    object.type = ParamObject;
    ParamSchema member;
    member.name = "m";
    ParamSchema twin = member;
    twin.description = "later";
    object.properties = std::vector<ParamSchema>{member, twin};
    EXPECT_EQ(compactJson(object.toJson()),
        R"({"description":"","properties":{"m":{"description":"later","type":"string"}},"type":"object"})");
}

TEST(QvAgentToolRecordTest, SchemaReaderTakesOnlyWhatItTests)
{
    struct Case
    {
        const char* input;
        const char* written;
    };
    // Several kinds of misfit are dropped without failing the read: a minLength of 2.5 goes, while
    // a maxLength of 2.0 passes as 2. Enum entries become strings, with null giving an empty one,
    // and the exclusive flags become booleans, so 0 is false and 5 true. From items only the type
    // survives, and without a type items is left out. The nested property a, being 1 and no
    // object, is skipped while b and c are kept.
    const Case cases[] = {
        {R"({"enum":[1,"a",true,null]})", R"({"description":"","enum":["1","a","true",""],"type":"string"})"},
        {R"({"minLength":2.5,"maxLength":2.0})", R"({"description":"","maxLength":2,"type":"string"})"},
        {R"({"minLength":"3","minimum":2,"maximum":"x"})", R"({"description":"","minimum":2.0,"type":"string"})"},
        {R"({"exclusiveMinimum":0,"exclusiveMaximum":5})",
            R"({"description":"","exclusiveMaximum":true,"exclusiveMinimum":false,"type":"string"})"},
        {R"({"exclusiveMinimum":null})", R"({"description":"","exclusiveMinimum":false,"type":"string"})"},
        {R"({"type":"array","items":{"type":"object","properties":{"x":{}}}})",
            R"({"description":"","items":{"type":"object"},"type":"array"})"},
        {R"({"items":{}})", R"({"description":"","type":"string"})"},
        {R"({"type":"object","properties":{"b":{"type":"number"},"a":1,"c":{}}})",
            R"({"description":"","properties":{"b":{"description":"","type":"number"},)"
            R"("c":{"description":"","type":"string"}},"type":"object"})"},
        {R"({"properties":[],"enum":"x","required":["q"],"title":"t"})", R"({"description":"","type":"string"})"},
        {R"({"properties":{}})", R"({"description":"","properties":{},"type":"string"})"},
        {R"({"type":"integer","default":{"k":1},"format":7})",
            R"({"default":{"k":1},"description":"","format":"7","type":"string"})"},
    };
    for (const Case& c : cases) {
        ParamSchema s;
        ASSERT_TRUE(s.fromJson(parseJson(c.input))) << c.input;
        EXPECT_EQ(compactJson(s.toJson()), c.written) << c.input;
    }
    ParamSchema nested;
    ASSERT_TRUE(nested.fromJson(parseJson(R"({"properties":{"b":{},"a":1,"c":{}}})")));
    ASSERT_EQ(nested.properties.value().size(), 2u);
    EXPECT_EQ(nested.properties.value()[0].name, "b");
    EXPECT_EQ(nested.properties.value()[1].name, "c");
}

TEST(QvAgentToolRecordTest, ReadersRefuseValuesOfTheWrongKindAndKeepTheRecord)
{
    ParamSchema schema;
    schema.description = "kept";
    // Here the read fails as a whole: the string "yes" is no boolean, and an enum entry may not be
    // an array. One schema goes through all inputs, so a description changed by a refused read
    // would show.
    for (const char* bad : {R"({"description":{}})", R"({"exclusiveMinimum":"yes"})", R"({"items":"number"})",
             R"({"enum":[[1]]})", R"([1])", R"("text")"}) {
        EXPECT_FALSE(schema.fromJson(parseJson(bad))) << bad;
        EXPECT_EQ(schema.description, "kept") << bad;
    }

    ToolCall call;
    call.id = "kept";
    for (const char* bad : {R"({"id":[]})", R"({"function":{"arguments":{"a":1}}})", "[]", "null"}) {
        EXPECT_FALSE(call.fromJson(parseJson(bad))) << bad;
        EXPECT_EQ(call.id, "kept") << bad;
    }

    ToolCallResult result;
    result.result = "kept";
    for (const char* bad : {R"({"ok":"yes"})", R"({"result":{}})", "7"}) {
        EXPECT_FALSE(result.fromJson(parseJson(bad))) << bad;
        EXPECT_EQ(result.result, "kept") << bad;
    }

    ToolDefine define;
    define.name = "kept";
    // A missing name reads as empty, so "kept" surviving the third input shows that properties of
    // the wrong kind are refused before the name is written.
    for (const char* bad : {"[]", R"({"name":{}})", R"({"parameters":{"properties":"x"}})"}) {
        EXPECT_FALSE(define.fromJson(parseJson(bad))) << bad;
        EXPECT_EQ(define.name, "kept") << bad;
    }
}

TEST(QvAgentToolRecordTest, DefinitionForms)
{
    ToolDefine empty;
    empty.name = "t";
    EXPECT_EQ(
        compactJson(empty.toJson()), R"({"description":"","name":"t","parameters":{"properties":{},"type":"object"}})");

    ToolDefine d;
    d.name = "read";
    d.description = "reads";
    ParamSchema z;
    z.name = "z";
    ParamSchema a;
    a.name = "a";
    a.type = ParamNumber;
    d.parameters = {z, a};
    // Required names are not checked against the parameters: unknown is written and read back just
    // like z.
    d.required = {"z", "unknown"};
    const std::string written = compactJson(d.toJson());
    EXPECT_EQ(written,
        R"({"description":"reads","name":"read","parameters":{"properties":{"a":{"description":"","type":"number"},)"
        R"("z":{"description":"","type":"string"}},"required":["z","unknown"],"type":"object"}})");

    ToolDefine back;
    ASSERT_TRUE(back.fromJson(parseJson(written)));
    ASSERT_EQ(back.parameters.size(), 2u);
    EXPECT_EQ(back.parameters[0].name, "a"); // byte order, not the order added
    EXPECT_EQ(back.parameters[1].name, "z");
    EXPECT_EQ(back.required, d.required);

    // Reading into a filled record treats absent members differently: the description is reset to
    // empty, but without parameters in the input both lists stay as they were. A null document
    // also leaves the parameters and counts as success.
    ToolDefine keeps = d;
    ASSERT_TRUE(keeps.fromJson(parseJson(R"({"name":"x"})")));
    EXPECT_EQ(keeps.name, "x");
    EXPECT_EQ(keeps.description, "");
    EXPECT_EQ(keeps.parameters.size(), 2u);
    EXPECT_EQ(keeps.required.size(), 2u);

    ToolDefine fromNull = d;
    EXPECT_TRUE(fromNull.fromJson(Json::Value()));
    EXPECT_EQ(fromNull.name, "");
    EXPECT_EQ(fromNull.parameters.size(), 2u);

    // A top-level property that is no schema stops the read: "a" comes first and nothing is read.
    ToolDefine stops = d;
    // Unlike in a nested schema, the bad member is not skipped. By the time the read fails the
    // name is set and the parameters are emptied, while required still has its old content.
    EXPECT_FALSE(stops.fromJson(parseJson(R"({"name":"s","parameters":{"properties":{"b":{},"a":1,"c":{}}}})")));
    EXPECT_EQ(stops.name, "s");
    EXPECT_TRUE(stops.parameters.empty());
    EXPECT_EQ(stops.required, d.required);
}

TEST(QvAgentToolRecordTest, CallAndResultForms)
{
    ToolCall call;
    // A function that is no object is passed over rather than refused, leaving name and arguments
    // empty.
    ASSERT_TRUE(call.fromJson(parseJson(R"({"id":"c1","function":"x"})")));
    EXPECT_EQ(call.id, "c1");
    EXPECT_EQ(call.type, "");
    EXPECT_EQ(call.name, "");
    EXPECT_EQ(call.arguments, "");

    ToolCall full;
    full.id = "c2";
    full.type = "function";
    full.name = "f";
    full.arguments = R"({"a":1})";
    full.args = parseJson(full.arguments);
    const std::string written = compactJson(full.toJson());
    EXPECT_EQ(written, R"({"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c2","type":"function"})");
    ToolCall back;
    // The 5 is there to be cleared: reading resets args to null and does not parse the arguments
    // text into it. Writing leaves args out as well.
    back.args = 5;
    ASSERT_TRUE(back.fromJson(parseJson(written)));
    EXPECT_EQ(back.id, "c2");
    EXPECT_EQ(back.type, "function");
    EXPECT_EQ(back.name, "f");
    EXPECT_EQ(back.arguments, full.arguments);
    EXPECT_TRUE(back.args.isNull());

    ToolCallResult result;
    ASSERT_TRUE(result.fromJson(parseJson(R"({"id":"c1"})")));
    EXPECT_EQ(result.id, "c1");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.result, "");
    // A number is accepted for ok, with 2 giving true, and is written back as a boolean.
    ASSERT_TRUE(result.fromJson(parseJson(R"({"id":"c1","ok":2,"result":"r"})")));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(compactJson(result.toJson()), R"({"id":"c1","ok":true,"result":"r"})");
}

namespace {

// Answers inside call itself with the arguments as the result, so whichever thread runs call is
// the one that emits.
class ArgumentsEchoTool : public QvAgentTool
{
public:
    void call(const ToolCall& call) override { sigResult.emit(ToolCallResult(call.id, true, call.arguments)); }
};

} // namespace

TEST(QvAgentToolBaseTest, DefinitionIsReplacedWhole)
{
    ArgumentsEchoTool tool;
    EXPECT_EQ(tool.toolName(), "");
    EXPECT_EQ(tool.parent(), nullptr);
    EXPECT_FALSE(tool.isPollTool());
    tool.cancel("never-seen");

    ToolDefine first;
    first.name = "one";
    first.parameters.resize(3);
    first.required = {"x"};
    tool.setToolDefine(first);
    ToolDefine second;
    second.name = "two";
    second.parameters.resize(1);
    // Merging would leave three parameters or the required x behind; replacing leaves one
    // parameter and no required names.
    tool.setToolDefine(second);
    EXPECT_EQ(tool.toolName(), "two");
    EXPECT_EQ(tool.toolDefine().parameters.size(), 1u);
    EXPECT_TRUE(tool.toolDefine().required.empty());
}

// A tool that finishes on a worker thread: its result reaches the owner's thread queued.
TEST(QvAgentToolThreadTest, ResultEmittedOnAnotherThreadArrivesOnTheOwnersThread)
{
    ArgumentsEchoTool tool;
    QvObject receiver;
    // Atomic because the slot would run on the worker if the result were not queued.
    std::atomic<bool> onOwner{false};
    ToolCallResult got;
    connect(&tool.sigResult, &receiver, [&](ToolCallResult r) {
        onOwner = QvThread::currentThread() == receiver.thread();
        got = r;
    });
    QvTaskThread worker;
    ToolCall call;
    call.id = "w1";
    call.arguments = "done";
    worker.setTask([&] { tool.call(call); });
    worker.start();
    // Waiting for the task keeps tool and call, captured by reference, alive while it uses them.
    // The result is then only queued: the slot runs once pumpUntil processes this thread's events,
    // and a non-empty id marks its arrival.
    worker.wait();
    ASSERT_TRUE(pumpUntil([&] { return !got.id.empty(); }));
    EXPECT_TRUE(onOwner);
    EXPECT_EQ(got.id, "w1");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.result, "done");
}
