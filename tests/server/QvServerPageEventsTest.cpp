/*
 * Runs a real server and reads the raw bytes of its server-sent event streams, from the framing
 * helpers up to whole connections. A test starts the server, opens streams under different session
 * tokens, triggers an event, a sign-in or a keep-alive tick, and then waits for the expected bytes
 * while the event loop runs. Which events arrive depends on the user behind the token, and the
 * server's lists of open streams show whether closed connections were dropped. Because bytes on
 * one connection keep their order, seeing a later event makes it valid to check for earlier ones.
 */
#include "binary/qvworker/QvHubLink.h"
#include "server/QvAgentCliServer.h"
#include "tests/binary/qvworker/QvFakeHub.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestNetConfig.h"
#include "tests/server/ServerFrontEndFixture.h"

#include <gtest/gtest.h>

namespace {

// The first chunk after the head of a raw stream, or empty when none has come whole.
std::string firstChunkData(const std::string& bytes)
{
    // The head ends at the first blank line; after it comes the chunk size in hex, a line break
    // and then the data. With "26\r\n" as the size line, length becomes 38 and the 38 bytes after
    // that line break are returned.
    const size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return "";
    const size_t sizeEnd = bytes.find("\r\n", headEnd + 4);
    if (sizeEnd == std::string::npos)
        return "";
    const size_t length = std::stoul(bytes.substr(headEnd + 4, sizeEnd - headEnd - 4), nullptr, 16);
    // A chunk that has arrived only in part gives an empty string, so callers wait for the chunk's
    // end before they parse.
    return bytes.size() < sizeEnd + 2 + length ? "" : bytes.substr(sizeEnd + 2, length);
}

class QvServerPageEvents : public QvServerFrontEndAdmin
{
protected:
    // Only valid once startAdmin has succeeded, since the port is asked from the running server.
    int port() const { return server->httpListenPort(); }
};

} // namespace

TEST(QvServerSseFraming, FramesAreOneDataLineAndChunksCarryTheirHexLength)
{
    EXPECT_EQ(makeSseFrame("deleted", R"({"taskId":"t1"})"), "event: deleted\ndata: {\"taskId\":\"t1\"}\n\n");
    // 15 bytes of event line, 6 for "data: ", 15 of JSON and 2 line breaks make 38, which is 26 in
    // the hex size checked next.
    EXPECT_EQ(makeSseFrame("deleted", R"({"taskId":"t1"})").size(), 38u);
    EXPECT_EQ(sseChunk(makeSseFrame("deleted", R"({"taskId":"t1"})")).substr(0, 4), "26\r\n");
    EXPECT_EQ(makeSseFrame("", "a\nb\rc"), "data: a b c\n\n") << "no name line, line breaks become blanks";
    EXPECT_EQ(makeSseFrame("x\n", "y"), "event: x\n\ndata: y\n\n") << "only the payload is rewritten";
    // The size counts the 13 payload bytes (hex d) including their two line breaks, but not the
    // line break that closes the chunk.
    EXPECT_EQ(sseChunk(": keepalive\n\n"), "d\r\n: keepalive\n\n\r\n");
    EXPECT_EQ(sseChunk(std::string(255, 'a')).substr(0, 4), "ff\r\n");
    EXPECT_EQ(sseChunk(std::string(256, 'a')).substr(0, 5), "100\r\n");
    // A zero-length chunk is what ends a chunked HTTP body, so sending an empty payload this way
    // would finish the stream.
    EXPECT_EQ(sseChunk(""), "0\r\n\r\n");
}

TEST_F(QvServerPageEvents, HelloShowsOnlineAgentsToAdministratorsOnly)
{
    // Set before the server starts, so that the fake agent's link further down can be accepted.
    config.hubToken = kQvFakeHubToken;
    ASSERT_TRUE(startAdmin());
    // A page open before the agent's hello hears of it at once.
    auto early = openEventStream(port(), "/api/events", "admintoken");
    ASSERT_TRUE(streamHolds(*early, R"("agents":[])"));
    QvHubLink::Config link = qvFakeHubConfig(server->hubServer()->listenPort());
    link.helloTimeoutMs = 30000;
    QvHubLink agent(link);
    ASSERT_TRUE(agent.connectToServer());
    ASSERT_TRUE(pumpUntil([&] { return agent.accepted; }));
    ASSERT_TRUE(streamHolds(*early, "event: agents\ndata: "));
    ASSERT_TRUE(streamHolds(*early, R"("agentId":"worker-a")"));

    auto member = openEventStream(port(), "/api/events", "membertoken");
    auto admin = openEventStream(port(), "/api/events", "admintoken");
    // Two line breaks end the event and the last \r\n ends its chunk, so from here firstChunkData
    // can return the whole hello.
    ASSERT_TRUE(streamHolds(*member, "\n\n\r\n"));
    ASSERT_TRUE(streamHolds(*admin, "\n\n\r\n"));
    const std::string head = member->received.substr(0, member->received.find("\r\n\r\n") + 4);
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    for (const char* line : {"content-type: text/event-stream", "cache-control: no-cache", "x-accel-buffering: no",
             "transfer-encoding: chunked"})
        EXPECT_NE(str_toLower(head).find(line), std::string::npos) << line << "\n" << head;
    // A chunked response must not also state a length, and an open-ended stream has none to give.
    EXPECT_EQ(str_toLower(head).find("content-length"), std::string::npos);

    const std::string memberHello = firstChunkData(member->received);
    // "event: hello\n" is 13 characters and "data: " is 6, so the JSON starts at offset 19.
    ASSERT_EQ(memberHello.substr(0, 19), "event: hello\ndata: ") << memberHello;
    Json::Value hello;
    ASSERT_TRUE(parseJsonText(memberHello.substr(19), hello)) << memberHello;
    EXPECT_EQ(hello["kind"].asString(), "hello");
    EXPECT_TRUE(hello["at"].isInt64());
    // The member still gets the agents field, as an empty array, although worker-a is online by
    // now.
    EXPECT_EQ(hello["agents"], Json::Value(Json::arrayValue));
    Json::Value adminHello;
    ASSERT_TRUE(parseJsonText(firstChunkData(admin->received).substr(19), adminHello));
    ASSERT_EQ(adminHello["agents"].size(), 1u);
    EXPECT_EQ(adminHello["agents"][0]["agentId"].asString(), "worker-a");
    EXPECT_EQ(adminHello["agents"][0]["rootDir"].asString(), "/srv/root");
    // The early, member and admin streams; the agent's own link is not counted among them.
    EXPECT_EQ(server->openPageStreams().size(), 3u);
}

TEST_F(QvServerPageEvents, BroadcastsReachAdministratorsAndClosedStreamsAreForgotten)
{
    ASSERT_TRUE(startAdmin());
    auto member = openEventStream(port(), "/api/events", "membertoken");
    auto admin = openEventStream(port(), "/api/events", "admintoken");
    auto superadmin = openEventStream(port(), "/api/events", rootToken);
    for (RawClient* stream : {member.get(), admin.get(), superadmin.get()})
        ASSERT_TRUE(streamHolds(*stream, "event: hello"));

    Json::Value deleted;
    deleted["taskId"] = "t1";
    server->broadcastPageEvent("deleted", deleted);
    server->broadcastAgentEvent();
    const std::string deletedChunk = sseChunk(makeSseFrame("deleted", R"({"taskId":"t1"})"));
    // Member names are in sorted order, as the JSON writer emits them; the comparison is on exact
    // bytes.
    const std::string agentsChunk = sseChunk(makeSseFrame("agents", R"({"agents":[],"kind":"agents"})"));
    for (RawClient* stream : {admin.get(), superadmin.get()}) {
        // The agents event was broadcast second, so once it is here the deleted event must already
        // be in the buffer and needs no wait of its own.
        ASSERT_TRUE(streamHolds(*stream, agentsChunk));
        EXPECT_NE(stream->received.find(deletedChunk), std::string::npos);
    }
    // The tick goes to the member as well. It comes after both broadcasts, so once the member
    // holds it, the absence of those events below is proven and not just a matter of timing.
    server->keepAliveTick();
    for (RawClient* stream : {member.get(), admin.get(), superadmin.get()})
        ASSERT_TRUE(streamHolds(*stream, "d\r\n: keepalive\n\n\r\n"));
    EXPECT_EQ(member->received.find("deleted"), std::string::npos);
    // The line break matters: it matches the event name line, while the hello's own "agents" key
    // would not match.
    EXPECT_EQ(member->received.find("agents\n"), std::string::npos);

    admin->close();
    // The server learns of the closed connection only through the event loop, hence the wait for
    // three streams to become two.
    ASSERT_TRUE(pumpUntil([&] { return server->openPageStreams().size() == 2; }));
    for (const auto& stream : server->openPageStreams())
        EXPECT_NE(stream.userId, "u1");
}

TEST_F(QvServerPageEvents, EndedSessionsAreToldAndClosedAtOnceOrByTheNextTick)
{
    ASSERT_TRUE(startAdmin());
    QvTestLogSink log;
    auto visitor = openEventStream(port(), "/api/events", "");
    auto member = openEventStream(port(), "/api/events", "membertoken");
    auto root = openEventStream(port(), "/api/events", rootToken);
    ASSERT_TRUE(streamHolds(*member, "event: hello"));
    ASSERT_TRUE(streamHolds(*root, "event: hello"));
    // Any bytes will do here, since a refused request gets an ordinary answer and no hello event.
    EXPECT_EQ(visitor->readUntil([](const std::string& bytes) { return !bytes.empty(); }), true);
    EXPECT_EQ(visitor->received.substr(0, 12), "HTTP/1.1 401") << "the filter refuses a stream without session";

    // A sign-in elsewhere ends root's session: its stream hears why, then the connection closes.
    ASSERT_TRUE(signsIn("root", "rootpass"));
    Json::Value told;
    told["reason"] = "revoked";
    told["message"] = "账号在别处登录, 当前会话已失效";
    // Built with the same helpers as the framing test, so the key order and the chunk size match
    // the bytes on the wire.
    const std::string revoked = sseChunk(makeSseFrame("session_revoked", toJsonLine(told)));
    ASSERT_TRUE(root->waitClosed());
    EXPECT_NE(root->received.find(revoked), std::string::npos) << root->received;
    EXPECT_EQ(root->received.find("0\r\n\r\n"), std::string::npos) << "no chunked terminator";
    EXPECT_TRUE(log.holds("会话失效, 关闭网页长连: user=u9"));

    // A session dropped behind the server's back is closed by the keep-alive tick.
    ASSERT_EQ(dir.shell("sqlite3 data/chat.db \"DELETE FROM sessions WHERE user_id='u2'\""), 0);
    // The row was removed directly in the database, so nothing told the server; the tick has to
    // look the session up again. The member hears the same reason as root did.
    server->keepAliveTick();
    ASSERT_TRUE(member->waitClosed());
    EXPECT_NE(member->received.find(revoked), std::string::npos);
    EXPECT_TRUE(server->openPageStreams().empty());
}

TEST_F(QvServerPageEvents, APasswordChangeKeepsTheChangingBrowsersStreams)
{
    ASSERT_TRUE(startAdmin());
    Json::Value task(Json::objectValue);
    // u9 is root's user id, which makes the task root's own.
    task["submitter"] = "u9";
    server->hubServer()->taskRecords.recordCreate("t-root", "worker-a", task, "user", "");
    auto changer = openEventStream(port(), "/api/events", rootToken);
    auto watcher = openEventStream(port(), "/api/tasks/subscribe?id=t-root", rootToken);
    ASSERT_TRUE(streamHolds(*changer, "event: hello"));
    ASSERT_TRUE(streamHolds(*watcher, "event: task"));
    const HttpTestReply changed =
        post("/api/auth/password", R"({"oldPassword": "rootpass", "newPassword": "rootpass2"})", rootToken);
    ASSERT_EQ(changed.status, 200) << changed.body;
    // The tick closes streams whose session is gone, as the previous test shows, so a keep-alive
    // on both streams proves that the session used for the change is still valid.
    server->keepAliveTick();
    for (RawClient* stream : {changer.get(), watcher.get()}) {
        ASSERT_TRUE(streamHolds(*stream, ": keepalive"));
        EXPECT_EQ(stream->received.find("session_revoked"), std::string::npos);
    }
    // Task subscriptions are kept apart from page streams, by task id, so the two connections show
    // up as one in each list.
    EXPECT_EQ(server->openPageStreams().size(), 1u);
    EXPECT_EQ(server->openTaskStreams().count("t-root"), 1u);
}

TEST_F(QvServerPageEvents, APageStreamThatIsNeverReadIsClosedLongBeforeItPinsMuchMemory)
{
    // Its reader acknowledges nothing: it is closed after the stall time, here a second.
    ScopedNetConfig stall([](QvNetConfig& c) { c.httpStallTimeoutMs = 1000; });
    ASSERT_TRUE(startAdmin());
    RawClient stalled(port(), 4096);
    stalled.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: qv_user=admintoken\r\n\r\n");
    ASSERT_TRUE(pumpUntil([&] { return server->openPageStreams().size() == 1; }));
    // 8 MiB of events, a small part of what the front end lets an ordinary answer leave unsent.
    Json::Value big;
    big["text"] = std::string(64 << 10, 'x');
    // 128 rounds of 64 KiB make the 8 MiB; the loop stops early once the server has dropped the
    // stream.
    for (int k = 0; k < 128 && !server->openPageStreams().empty(); ++k) {
        server->broadcastPageEvent("deleted", big);
        // The condition is never true, so this only lets the event loop run briefly between
        // broadcasts, giving the server a chance to write and to notice the stall.
        pumpUntil([] { return false; }, 1);
    }
    EXPECT_TRUE(pumpUntil([&] { return server->openPageStreams().empty(); }));
    EXPECT_TRUE(stalled.waitClosed());
}
