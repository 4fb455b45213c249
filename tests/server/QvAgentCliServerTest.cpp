/*
 * Connects real clients to QvAgentCliServer over TCP and checks what it announces, records,
 * refuses and logs. The fixture tests drive a bare hub with an injected clock and task hooks that
 * append to vectors; the later tests start QvAgentHttpServer and use the hub inside it. Clients
 * are QvHubLink objects, a peer process told by text commands which packet fields to write, or raw
 * sockets. Hub and links work asynchronously, so a test first waits with pumpUntil or expect for a
 * visible effect and then compares the recorded state.
 */
#include "server/QvAgentCliServer.h"

#include "QvCore/QvDataStream.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetPackFile.h"
#include "QvNet/QvNetPackManager.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentHttpServer.h"
#include "tests/binary/qvworker/QvFakeHub.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestPacketPeer.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// One agentGone announcement. The reason is kept because it is what tells a replacement, a silence
// and a plain disconnect apart.
struct Gone
{
    std::string agentId;
    std::string reason;
};

// One taskEvent announcement, with both the raw text and the JSON value, since the two differ in
// kind when an agent sends data that is no JSON.
struct Event
{
    std::string taskId;
    std::string type;
    std::string text;
    Json::Value value;
};

// A hub on a free loopback port with the hub token, an injected clock and recorders of what it
// announces and hands to the task records. Task "t-<agent>" belongs to that agent.
class QvAgentCliServerHub : public testing::Test
{
protected:
    // Installs clock, hooks and listeners before a test calls start(), so that no connection is
    // handled without them.
    void SetUp() override
    {
        // The lambdas read the two fields at each call: a test moves time by adding to mono or
        // wall, and time stands still otherwise.
        hub.setClock(QvServerClock{[this] { return mono; }, [this] { return wall; }});
        // "t-worker-a" gives "worker-a"; an id without the "t-" prefix gives an empty string, so
        // it has no owner.
        hub.taskHooks.ownerOf = [](const std::string& taskId) {
            return taskId.rfind("t-", 0) == 0 ? taskId.substr(2) : std::string();
        };
        // All four recording hooks append to the same list, so a test can check the order between
        // them and not just that each was called.
        hub.taskHooks.recordEvent = [this](const std::string& taskId, const std::string& type, const Json::Value&) {
            recorded.push_back(taskId + " " + type);
        };
        hub.taskHooks.recordEnd = [this](const std::string& taskId, const Json::Value& result) {
            recorded.push_back(taskId + " end " + toJsonLine(result));
            return true;
        };
        hub.taskHooks.applyContextMessage = [this](const std::string& taskId, const Json::Value&) {
            recorded.push_back(taskId + " context");
        };
        hub.taskHooks.taskEnded = [this](const std::string& taskId) { recorded.push_back(taskId + " ended"); };
        connect(&hub.helloReceived, [this](uint64_t conn, const QvHubPackHello&) { hellos.push_back(conn); });
        connect(&hub.agentGone, [this](const std::string& id, const std::string& why) { gone.push_back({id, why}); });
        connect(&hub.taskEvent,
            [this](const std::string& id, const std::string& type, const std::string& text, const Json::Value& v) {
                events.push_back({id, type, text, v});
            });
        connect(&hub.taskEnd, [this](const std::string& id, const Json::Value&) { ends.push_back(id); });
        connect(&hub.taskInputMiss, [this](const std::string& id, const std::string&) { misses.push_back(id); });
        connect(&hub.botCallRequested,
            [this](uint64_t, const std::string&, const std::string& taskId, const std::string&, const std::string&) {
                botCalls.push_back(taskId);
            });
    }
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. A
    // failure is both reported here and returned, so that the caller can stop with ASSERT_TRUE.
    bool start(const std::string& bind = "127.0.0.1")
    {
        std::string err;
        const bool ok = hub.startHub(bind, 0, kQvFakeHubToken, err);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
    // A link that reconnects only long after the test: a dropped link stays dropped.
    QvHubLink::Config linkConfig(const std::string& agentId = "worker-a") const
    {
        // The port is read now, so the hub has to be listening first. A test that aims at another
        // hub sets config.port afterwards.
        QvHubLink::Config c = qvFakeHubConfig(hub.listenPort());
        c.agentId = agentId;
        c.helloTimeoutMs = 30000;
        // Ten minutes, longer than any test should run: no periodic heartbeat refreshes an agent
        // behind the test's back, which the silence test depends on.
        c.heartbeatMs = 600000;
        c.reconnectMinMs = c.reconnectMaxMs = 600000;
        return c;
    }
    // True once the hub's acceptance has come back, not merely once the socket is connected. From
    // then on connOf() and agentOf() can be asked about this agent.
    bool online(QvHubLink& link)
    {
        return link.connectToServer() && pumpUntil([&] { return link.accepted; });
    }

    // Both clocks count milliseconds. They start at values far apart, so a time taken from the
    // wrong clock fails a comparison.
    int64_t mono = 1000000;
    int64_t wall = 1700000000000;
    QvAgentCliServer hub;
    std::vector<uint64_t> hellos;
    std::vector<Gone> gone;
    std::vector<Event> events;
    std::vector<std::string> ends, misses, botCalls, recorded;
};

// Quotes and escapes the text as a JSON string, so that a text which is itself JSON, such as
// {"text":"hi"}, can be put inside a peer command.
std::string jsonString(const std::string& text) { return toJsonLine(Json::Value(text)); }

// The command by which the python peer writes a packet of text fields.
std::string textFields(int type, const std::vector<std::string>& texts, const std::string& more = "")
{
    // Collects the string fields with commas between them, none before the first. The peer writes
    // fields in the order given, so the texts must follow the order in which the packet class
    // reads them.
    std::string items;
    for (const std::string& text : texts)
        items += (items.empty() ? "" : ",") + std::string("[\"s\",") + jsonString(text) + "]";
    // The extra fields are appended as they stand and so must begin with their own comma. Type 5
    // with texts a and b and more ,["i",1] gives: fields 5 [["s","a"],["s","b"],["i",1]].
    return "fields " + std::to_string(type) + " [" + items + more + "]";
}

// A complete hello for the given id. Seven strings come first, then an integer and one more
// string, which need the raw form because textFields wraps its texts as strings.
std::string helloFields(const std::string& agentId)
{
    return textFields(QvHubPackHello::Type, {agentId, "Peer " + agentId, "9.9", "/peer", "proj", "m", "[]"},
        R"(,["i",64000],["s","{}"])");
}

// Decodes the payload hex of a "packet" line into a packet of the shared classes.
template <typename Pack>
Pack decode(const std::string& hex)
{
    std::string raw;
    // Two hex digits make one byte: "4e" becomes 78. The bound i + 1 leaves out a single digit at
    // the end instead of reading past the string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        raw.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    QvByteArray bytes(raw.data(), int(raw.size()));
    QvDataStream stream(&bytes, Qv::ReadOnly);
    Pack pack;
    pack.loadFromStream(stream);
    return pack;
}

// Waits for the peer's next HelloAck.
QvHubPackHelloAck nextAck(PacketPeer& peer)
{
    // The space after the number keeps longer type numbers from matching. ASSERT macros need a
    // function returning void, so a missing ack is added as a failure and a default packet is
    // returned.
    if (!peer.expect("packet 1102 ")) {
        ADD_FAILURE() << "no HelloAck: " << peer.output();
        return {};
    }
    return decode<QvHubPackHelloAck>(peer.restOfLine());
}

// An IPv4 address of this machine beyond loopback; empty when it has none.
std::string nonLoopbackAddress()
{
    ifaddrs* list = nullptr;
    // On failure there is no list to free, so this return may skip freeifaddrs.
    if (getifaddrs(&list) != 0)
        return std::string();
    std::string found;
    // Ends at the first usable address, because found is then no longer empty.
    for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
        // An interface can be listed without an address, so the null check has to come before
        // sa_family is read. Interfaces that are down are skipped, since a connection to them
        // could not be made.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)
            || (it->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    // The list can go now: found holds its own copy of the text.
    freeifaddrs(list);
    return found;
}

// Counts records, not occurrences: a record that holds the text twice counts once. It serves where
// log.holds() is too weak because the number of lines matters.
size_t countRecords(const QvTestLogSink& log, const std::string& text)
{
    return size_t(std::count_if(log.records().begin(), log.records().end(),
        [&](const QvTestLogSink::Record& r) { return r.text.find(text) != std::string::npos; }));
}

} // namespace

// Follows one agent from its hello to a change of its task state: the fields of the hello must
// show up in the online list, and later reports must update the same entry.
TEST_F(QvAgentCliServerHub, AnAcceptedHelloIsListedOnlineAndHeartbeatsUpdateIt)
{
    ASSERT_TRUE(start());
    EXPECT_TRUE(hub.isListening());
    QvHubLink::Config config = linkConfig();
    config.modelWindowsJson = R"({"b":1,"a":2})";
    QvHubLink link(config);
    ASSERT_TRUE(online(link));
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hub.connOf("worker-a"), hellos[0]);
    // Zero stands for an agent that is not online, so it can't be a connection's id.
    EXPECT_EQ(hub.connOf("nobody"), 0u);

    const Json::Value list = hub.onlineAgentsJson();
    ASSERT_EQ(list.size(), 1u);
    const Json::Value& a = list[0];
    EXPECT_EQ(a["agentId"].asString(), "worker-a");
    EXPECT_EQ(a["name"].asString(), "worker-a");
    // linkConfig() sets neither version nor root directory; the values expected here come from
    // qvFakeHubConfig().
    EXPECT_EQ(a["version"].asString(), "1.2.3");
    EXPECT_EQ(a["rootDir"].asString(), "/srv/root");
    EXPECT_EQ(a["contextWindow"].asInt(), 32000);
    EXPECT_EQ(toJsonLine(a["modelList"]), R"(["a","b"])");
    EXPECT_EQ(a["modelWindows"]["a"].asInt(), 2);
    EXPECT_EQ(toJsonLine(a["nodes"]), "[]");
    // An exact comparison is possible because the wall clock moves only when a test adds to it.
    EXPECT_EQ(a["lastSeen"].asInt64(), wall);
    EXPECT_FALSE(a["busy"].asBool());
    EXPECT_TRUE(a["acceptTasks"].asBool());

    // Set after the hello, which is why the nodes were still empty above. The node list must
    // therefore travel with a later report as well.
    link.nodesJsonProvider = [] { return std::string(R"([{"name":"n1"}])"); };
    // The heartbeat timer is ten minutes away, so the wait below succeeds only if a change of
    // state is reported at once.
    link.setTaskState(true, 4, "t-worker-a");
    ASSERT_TRUE(pumpUntil([&] { return hub.agentOf(hellos[0])->busy; }));
    const QvCliServerOnlineAgent& agent = *hub.agentOf(hellos[0]);
    EXPECT_EQ(agent.round, 4);
    EXPECT_EQ(agent.taskId, "t-worker-a");
    EXPECT_EQ(hub.onlineAgentsJson()[0]["nodes"][0]["name"].asString(), "n1");
}

TEST_F(QvAgentCliServerHub, AHelloWithoutAgentIdIsRefusedAndClosed)
{
    ASSERT_TRUE(start());
    QvHubLink::Config config = linkConfig("");
    // The name is emptied too, so that the hello carries nothing that could stand in for the
    // missing id.
    config.name = "";
    QvHubLink link(config);
    ASSERT_TRUE(link.connectToServer());
    // The refusal reaches the link as text before the close, so an agent can tell why it was
    // turned away.
    ASSERT_TRUE(pumpUntil([&] { return link.lastError == "hello 缺 agentId"; })) << link.lastError;
    EXPECT_FALSE(link.accepted);
    // Either form counts as closed: the link may have let go of its client or still hold a
    // disconnected one.
    ASSERT_TRUE(pumpUntil([&] { return !link.client || !link.client->isConnected(); }));
    EXPECT_TRUE(hellos.empty());
    EXPECT_TRUE(hub.onlineAgentsJson().empty());
    // An agent that was never listed must not be announced as gone.
    EXPECT_TRUE(gone.empty());
}

// The same agent id connects twice. The newer connection wins, and listeners hear of the loss of
// the older one exactly once, although that connection ends twice: when it is replaced and when
// its socket closes.
TEST_F(QvAgentCliServerHub, ANewConnectionOfAnOnlineAgentReplacesItWithOneAgentGone)
{
    ASSERT_TRUE(start());
    QvHubLink first(linkConfig());
    ASSERT_TRUE(online(first));
    const uint64_t firstConn = hub.connOf("worker-a");
    // Opened after the first link is online, so the records seen belong to the replacement.
    QvTestLogSink log;
    QvHubLink second(linkConfig());
    ASSERT_TRUE(online(second));
    // The first link hears of its close; by then the hub has handled that connection's end.
    ASSERT_TRUE(pumpUntil([&] { return !first.accepted; }));
    // Leaves room for a late second announcement; without it the count of one below could be
    // checked too early.
    ASSERT_TRUE(qvTestSettle());

    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].agentId, "worker-a");
    EXPECT_EQ(gone[0].reason, "被同 agentId 的新连接替换");
    EXPECT_TRUE(log.holds("已在线(conn=" + std::to_string(firstConn) + "), 由新连接"));
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_EQ(hub.connOf("worker-a"), hellos[1]);
    // Lookup by the old connection must fail as well, or a late packet from it could still act for
    // the agent.
    EXPECT_EQ(hub.agentOf(firstConn), nullptr);
    EXPECT_EQ(hub.onlineAgentsJson().size(), 1u);
}

// Liveness is judged on the injected monotonic clock: the wall clock may jump as it likes.
TEST_F(QvAgentCliServerHub, SilenceBeyondTheLimitOnTheMonotonicClockDropsTheAgent)
{
    ASSERT_TRUE(start());
    QvHubLink link(linkConfig());
    ASSERT_TRUE(online(link));
    const uint64_t conn = hub.connOf("worker-a");

    // The wall clock leaps an hour ahead while the monotonic clock stays within its limit, so an
    // implementation that mixed up the two would drop the agent here.
    wall += 3600 * 1000;
    // Silence of exactly the limit is still allowed. The further millisecond below crosses it,
    // which pins the comparison to "greater than".
    mono += QvAgentCliServer::kSilenceLimitMs;
    hub.reapDeadConnections();
    EXPECT_TRUE(gone.empty());
    EXPECT_EQ(hub.connOf("worker-a"), conn);

    mono += 1;
    hub.reapDeadConnections();
    // Nothing is pumped between the reaping and this check: the entry is removed and announced
    // within the call itself.
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].reason, "心跳超时(>20s)");
    EXPECT_EQ(hub.connOf("worker-a"), 0u);
    ASSERT_TRUE(pumpUntil([&] { return !link.accepted; })) << "the silent connection is closed";
    ASSERT_TRUE(qvTestSettle());
    EXPECT_EQ(gone.size(), 1u) << "its disconnect announces nothing more";
}

// sendPack() reports failure by its result in two cases: a packet too large for one frame, which
// also costs the connection, and a connection id the hub doesn't have.
TEST_F(QvAgentCliServerHub, PacketsBeyondOneFrameAndGoneConnectionsAreNotSent)
{
    ASSERT_TRUE(start());
    QvHubLink link(linkConfig());
    ASSERT_TRUE(online(link));
    const uint64_t conn = hub.connOf("worker-a");

    QvTestLogSink log;
    QvHubPackTaskSubmit big;
    big.taskId = "t-worker-a";
    // The body alone has the size of the largest packet, so together with the task id and the
    // other fields it is surely over the limit.
    big.body.assign(size_t(QvNetPackManager::s_maxPackSize), 'x');
    EXPECT_FALSE(hub.sendPack(conn, big));
    EXPECT_TRUE(log.holds("控制面包超过单包上限, 断开连接(conn=" + std::to_string(conn) + ", type=1104)"));
    ASSERT_TRUE(pumpUntil([&] { return !link.accepted; }));
    ASSERT_TRUE(pumpUntil([&] { return !gone.empty(); }));
    // The agent is announced as gone with the plain disconnect reason; the size is named in the
    // log, not in the announcement.
    EXPECT_EQ(gone[0].reason, "连接断开");

    // A connection that has gone (or never was) is no reason to stop the process.
    QvHubPackTaskCancel cancel;
    EXPECT_FALSE(hub.sendPack(conn, cancel));
    // An id this hub has not given out: its one connection has another, and the call must fail in
    // the same quiet way.
    EXPECT_FALSE(hub.sendPack(987654, cancel));
    EXPECT_TRUE(log.holds("控制面: 连接已不在, 包未发送(conn=987654, type=1105)"));
}

TEST_F(QvAgentCliServerHub, StoppedHubKeepsItsRecordsAndSendsNothing)
{
    ASSERT_TRUE(start());
    QvHubLink link(linkConfig());
    ASSERT_TRUE(online(link));
    const uint64_t conn = hub.connOf("worker-a");
    // Stopping closes the port but doesn't clear the agent entries or announce losses. connOf()
    // therefore still answers afterwards, and its result is no proof that a packet can be sent.
    hub.stopHub();
    EXPECT_FALSE(hub.isListening());
    EXPECT_EQ(hub.listenPort(), 0);
    EXPECT_FALSE(hub.sendPack(conn, QvHubPackTaskCancel()));
    EXPECT_EQ(hub.connOf("worker-a"), conn);
    EXPECT_TRUE(gone.empty());
}

// Covers three starts: an empty token on all interfaces, an empty token on loopback, and a port
// already in use. The error texts are compared in full because they are what tells the operator
// what to change.
TEST_F(QvAgentCliServerHub, AnEmptyTokenIsRefusedUnlessTheHubBindsLoopback)
{
    std::string err;
    EXPECT_FALSE(hub.startHub("0.0.0.0", 0, "", err));
    EXPECT_EQ(err, "hub.bind=0.0.0.0 对本机以外开放, 但 hub.token 为空: 拒绝启动(请在 hub.token 填一个随机值)");
    EXPECT_FALSE(hub.isListening());

    // A hub of its own, without the fixture's clock and hooks, to show that loopback with an empty
    // token starts and accepts a link whose token is empty too.
    QvAgentCliServer plain;
    ASSERT_TRUE(plain.startHub("127.0.0.1", 0, "", err)) << err;
    QvHubLink::Config config = linkConfig();
    // linkConfig() took the port of the fixture's hub, which isn't listening in this test.
    config.port = plain.listenPort();
    config.token = "";
    QvHubLink link(config);
    ASSERT_TRUE(link.connectToServer());
    ASSERT_TRUE(pumpUntil([&] { return link.accepted; }));

    // Holds its port for the rest of the test, so that the start of the third hub has to fail.
    QvTestListener taken;
    QvAgentCliServer busy;
    EXPECT_FALSE(busy.startHub("127.0.0.1", taken.port(), "t", err));
    EXPECT_EQ(
        err, "控制面监听失败: 127.0.0.1:" + std::to_string(taken.port()) + " (端口被占用, 或 bind 地址不属于本机网卡)");
}

// The independent python peer reports on tasks it does not own: none of it reaches a listener or
// the task records, while its own task's reports do.
TEST_F(QvAgentCliServerHub, ReportsOnAnotherAgentsTaskAreDropped)
{
    ASSERT_TRUE(start());
    QvHubLink owner(linkConfig());
    ASSERT_TRUE(online(owner));
    // A second agent beside the owner. It holds a valid token and is accepted, so what follows is
    // dropped for the owner of the task and not for a missing login.
    auto peer = PacketPeer::client(hub.listenPort(), kQvFakeHubToken);
    ASSERT_TRUE(peer->expect("connected")) << peer->output();
    peer->command(helloFields("peer-b"));
    ASSERT_TRUE(nextAck(*peer).accepted);

    QvTestLogSink log;
    // The four kinds of report, each about the task of worker-a but sent by peer-b.
    peer->command(textFields(QvHubPackTaskEvent::Type, {"t-worker-a", "reply", R"({"text":"hi"})"}, R"(,["B",0])"));
    peer->command(textFields(QvHubPackTaskEnd::Type, {"t-worker-a", R"({"status":"success"})"}, R"(,["B",0])"));
    peer->command(textFields(QvHubPackTaskInputMiss::Type, {"t-worker-a", "rm -rf / please"}));
    peer->command(textFields(QvHubPackBotCallReq::Type, {"bc1", "t-worker-a", "bot", "do it"}));
    // A task no longer on record (deleted while its agent streams): many reports, one line.
    for (int k = 0; k < 40; ++k)
        peer->command(textFields(QvHubPackTaskEvent::Type, {"t-unknown", "reply", "{}"}, R"(,["B",0])"));
    // Its own task: data that is no JSON travels as a JSON string; a history entry that is no
    // object is nothing at all.
    peer->command(textFields(QvHubPackTaskEvent::Type, {"t-peer-b", "context_history", "[1]"}, R"(,["B",0])"));
    peer->command(textFields(QvHubPackTaskEvent::Type, {"t-peer-b", "reply", "not json"}, R"(,["B",0])"));
    // The valid reply is sent last on the same connection and packets are handled in order. Once
    // it has arrived, the earlier ones have been judged, so the empty lists below mean dropped and
    // not merely late.
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].taskId, "t-peer-b");
    EXPECT_EQ(events[0].text, "not json");
    EXPECT_EQ(events[0].value, Json::Value("not json"));
    EXPECT_TRUE(ends.empty());
    EXPECT_TRUE(misses.empty());
    EXPECT_TRUE(botCalls.empty());
    EXPECT_EQ(recorded, std::vector<std::string>{"t-peer-b reply"});
    // One line per task and agent in an interval, the repeats counted for a later line.
    EXPECT_EQ(countRecords(log, "控制面: 任务不属于该连接的 agent, 已丢弃"), 2u);
    // The two lines counted above stand for 44 dropped packets: four about t-worker-a and forty
    // about t-unknown.
    EXPECT_TRUE(log.holds("type=1107, task=t-worker-a, agent=peer-b"));
    // A foreign report must not touch the online entry of the task's owner either.
    EXPECT_EQ(hub.agentOf(hub.connOf("worker-a"))->lastEvent, "");

    // Its own end, input miss and bot call pass; an end that is no JSON object ends as failed.
    QvCliServerOnlineAgent* self = hub.agentOf(hub.connOf("peer-b"));
    // Set by hand, so that the last check can show that the end of the task clears it.
    self->busy = true;
    peer->command(textFields(QvHubPackTaskInputMiss::Type, {"t-peer-b", "more"}));
    peer->command(textFields(QvHubPackBotCallReq::Type, {"bc2", "t-peer-b", "bot", "task"}));
    // Sent after the other two, so that waiting for the end is enough to have all three handled.
    peer->command(textFields(QvHubPackTaskEnd::Type, {"t-peer-b", ""}, R"(,["B",0])"));
    ASSERT_TRUE(pumpUntil([&] { return !ends.empty(); }));
    EXPECT_EQ(misses, std::vector<std::string>{"t-peer-b"});
    EXPECT_EQ(botCalls, std::vector<std::string>{"t-peer-b"});
    // recordEnd comes before taskEnded: whoever reacts to the end finds the result already on
    // record.
    EXPECT_EQ(recorded.back(), "t-peer-b ended");
    Json::Value failed;
    failed["status"] = "failed";
    failed["error"] = "cli 返回的任务结果不是合法 JSON";
    EXPECT_EQ(recorded[recorded.size() - 2], "t-peer-b end " + toJsonLine(failed));
    EXPECT_FALSE(hub.agentOf(hub.connOf("peer-b"))->busy);
}

// Before its hello a connection gets no file service; a second hello under another agent id
// leaves no entry that would send the earlier agent's tasks there.
TEST_F(QvAgentCliServerHub, FileTransferWaitsForTheHelloAndARenamedConnectionDropsItsOldEntry)
{
    ASSERT_TRUE(start());
    auto peer = PacketPeer::client(hub.listenPort(), kQvFakeHubToken);
    ASSERT_TRUE(peer->expect("connected")) << peer->output();
    // A listing of the root: operation 11, task 1, path "", no names, no kinds.
    const std::string listing =
        "fields " + std::to_string(QvNetPackFileOperatorReq::Type) + R"( [["i",11],["i",1],["s",""],["i",0],["i",0]])";
    QvTestLogSink log;
    // Sent before the hello on purpose. When the ack to the hello arrives, this earlier packet has
    // been dealt with, so the absence of an answer can be checked without a delay.
    peer->command(listing);
    peer->command(helloFields("first"));
    ASSERT_TRUE(nextAck(*peer).accepted);
    EXPECT_TRUE(log.holds("控制面: 未 hello 的包(type=5), 已丢弃"));
    EXPECT_EQ(peer->output().find("packet 6 "), std::string::npos) << "nothing was served before the hello";
    const uint64_t conn = hub.connOf("first");
    ASSERT_NE(conn, 0u);

    // The same connection takes another id. Its old id must be released and announced as gone,
    // while the connection stays as it is.
    peer->command(helloFields("second"));
    ASSERT_TRUE(nextAck(*peer).accepted);
    EXPECT_EQ(hub.connOf("first"), 0u);
    EXPECT_EQ(hub.connOf("second"), conn);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].agentId, "first");
    EXPECT_EQ(hellos, (std::vector<uint64_t>{conn, conn}));

    // The same request is answered now, which shows that the missing hello was the reason for the
    // silence. Whether the listing itself succeeds isn't looked at here.
    peer->command(listing);
    ASSERT_TRUE(peer->expect("packet 6 ")) << peer->output();
}

// A remote peer must not pass for one of the server's own agents; from loopback it may.
TEST_F(QvAgentCliServerHub, AManagedAgentsNameIsAcceptedOnlyFromLoopback)
{
    const std::string address = nonLoopbackAddress();
    if (address.empty())
        GTEST_SKIP() << "this machine has no address beyond loopback";
    hub.setManagedAgentIds({"bot-1"});
    // Listening on all interfaces makes the hub reachable both by the machine's outer address and
    // by loopback, so one machine can play both sides.
    ASSERT_TRUE(start("0.0.0.0"));

    QvTestLogSink log;
    // A connection made to the machine's own outer address also comes from that address in the
    // hub's eyes, which the log check below confirms.
    auto remote = PacketPeer::client(hub.listenPort(), kQvFakeHubToken, address);
    ASSERT_TRUE(remote->expect("connected")) << remote->output();
    remote->command(helloFields("bot-1"));
    const QvHubPackHelloAck refused = nextAck(*remote);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.reason, "托管 agent 只接受本机连接");
    EXPECT_EQ(refused.serverTimeMs, wall);
    ASSERT_TRUE(remote->expect("closed")) << remote->output();
    EXPECT_TRUE(log.holds("控制面: 托管 agent 的 hello 来自非本机地址, 已拒绝: bot-1 peer=" + address));
    EXPECT_TRUE(hellos.empty());

    // Same address, ordinary name: the refusal depends on the managed id together with the
    // address, not on the address alone.
    auto other = PacketPeer::client(hub.listenPort(), kQvFakeHubToken, address);
    ASSERT_TRUE(other->expect("connected")) << other->output();
    other->command(helloFields("remote-worker"));
    EXPECT_TRUE(nextAck(*other).accepted);

    QvHubLink::Config own = linkConfig("bot-1");
    // Loopback is one condition for a managed id, the key of this hub the other, so the local link
    // has to carry the key.
    own.managedKey = hub.managedAgentKey();
    QvHubLink local(own);
    ASSERT_TRUE(online(local));
    EXPECT_NE(hub.connOf("bot-1"), 0u);
}

// Every worker holds the token: a hello under a managed agent's name needs the key of this start
// too, so that no holder of the token takes the place (and the tasks) of the server's own agent.
TEST_F(QvAgentCliServerHub, AManagedAgentsHelloNeedsTheKeyOfThisStart)
{
    hub.setManagedAgentIds({"agent-1"});
    ASSERT_TRUE(start());
    ASSERT_EQ(hub.managedAgentKey().size(), 64u);
    // Not started: the key exists from construction on, and two hubs in one process have different
    // ones.
    QvAgentCliServer other;
    EXPECT_NE(other.managedAgentKey(), hub.managedAgentKey()) << "made anew for each start";

    QvHubLink::Config own = linkConfig("agent-1");
    own.managedKey = hub.managedAgentKey();
    QvHubLink managed(own);
    ASSERT_TRUE(online(managed));
    const uint64_t conn = hub.connOf("agent-1");
    ASSERT_NE(conn, 0u);

    QvTestLogSink log;
    // The last value is the true key without its first character, 63 of 64, so a comparison
    // content with a partial match would be caught.
    for (const std::string& key : {std::string(), std::string(64, '0'), hub.managedAgentKey().substr(1)}) {
        QvHubLink::Config forged = linkConfig("agent-1");
        forged.managedKey = key;
        QvHubLink intruder(forged);
        ASSERT_TRUE(intruder.connectToServer());
        // Waits for the refusal text, because accepted is false from the beginning and would prove
        // nothing.
        ASSERT_TRUE(pumpUntil([&] { return !intruder.lastError.empty(); })) << key;
        EXPECT_FALSE(intruder.accepted);
        EXPECT_EQ(intruder.lastError, "托管 agent 的 hello 缺少本进程的密钥");
    }
    EXPECT_TRUE(log.holds("控制面: 托管 agent 的 hello 没有本次启动的密钥, 已拒绝: agent-1 peer=127.0.0.1"));
    // An accepted hello under the same id would have replaced the managed agent. A refused one
    // must leave its connection and tasks alone.
    EXPECT_EQ(hub.connOf("agent-1"), conn) << "the agent keeps its place";
    EXPECT_TRUE(gone.empty());
    EXPECT_TRUE(managed.accepted);
    EXPECT_EQ(log.holds(hub.managedAgentKey()), false) << "the key is never logged";

    // A worker's own name needs no key.
    QvHubLink worker(linkConfig("worker-a"));
    EXPECT_TRUE(online(worker));
}

// A server on free loopback ports whose hub listens; `config` may be changed before start().
struct HubInServer
{
    HubInServer()
    {
        // Everything lives in a temporary directory and both ports are chosen by the system, so
        // several servers can run side by side.
        config.dataDir = dir.file("data");
        config.httpPort = 0;
        config.sslEnabled = false;
        config.hubBind = "127.0.0.1";
        config.hubPort = 0;
        config.hubToken = kQvFakeHubToken;
    }
    // The running hub, or null after a failure.
    QvAgentCliServer* start()
    {
        std::string err;
        // start() is not tried when init() has failed, and err then holds the text of the step
        // that did. The pointer returned below belongs to server and is valid as long as this
        // object lives.
        if (!server.init(config, err) || !server.start(err)) {
            ADD_FAILURE() << err;
            return nullptr;
        }
        QvAgentCliServer* hub = server.hubServer();
        return hub && hub->isListening() ? hub : nullptr;
    }

    // Declared first and so destroyed last: the data directory is still there while the server
    // shuts down.
    QvTestTempDir dir{"qvhubserver"};
    QvCliServerConfig config;
    QvAgentHttpServer server;
};

// The server object runs the hub: an agent host saying hello over loopback is online there.
TEST(QvAgentCliServerInServer, TheServerListsAnAgentThatSaidHello)
{
    HubInServer running;
    QvAgentCliServer* hub = running.start();
    ASSERT_NE(hub, nullptr);

    // The default agent id of this configuration is the "worker-a" expected below.
    QvHubLink::Config link = qvFakeHubConfig(hub->listenPort());
    link.helloTimeoutMs = 30000;
    QvHubLink agent(link);
    ASSERT_TRUE(agent.connectToServer());
    ASSERT_TRUE(pumpUntil([&] { return agent.accepted; }));
    const Json::Value online = hub->onlineAgentsJson();
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0]["agentId"].asString(), "worker-a");
    EXPECT_NE(hub->connOf("worker-a"), 0u);
}

TEST(QvAgentCliServerInServer, TheHubTakesItsHandshakeCapsFromTheConfiguration)
{
    HubInServer running;
    // Has to be set before start(), which hands the configuration to the server. With a cap of
    // two, the third client is the first to exceed it.
    running.config.hubMaxHandshakingPerPeer = 2;
    QvAgentCliServer* hub = running.start();
    ASSERT_NE(hub, nullptr);
    QvTestLogSink log(QvLogLevel::Warning);
    // A third silent connection from one address takes the place of the first.
    std::vector<std::unique_ptr<RawClient>> silent;
    // The clients send nothing and so stay in the handshake. The vector keeps all of them open,
    // since one that closed would free a place and the cap would not be reached.
    for (int k = 0; k < 3; ++k)
        silent.push_back(std::make_unique<RawClient>(hub->listenPort()));
    EXPECT_TRUE(pumpUntil([&] { return log.holds("too many connections in handshake from 127.0.0.1"); }));
    EXPECT_TRUE(silent[0]->waitClosed());
}

// Every agent holds the hub token: what its file requests reach is what it serves. A made-up
// agent with no bot reaches no channel's space, an agent whose bot is in space A reaches A's
// channel and not B's, both the public space; refused requests are logged.
TEST(QvAgentCliServerInServer, FileTransferReachesOnlyTheSpacesOfTheAgentsBots)
{
    HubInServer running;
    QvAgentCliServer* hub = running.start();
    ASSERT_NE(hub, nullptr);
    // A store of the test's own over the server's data directory. The hub has to find the spaces
    // and bots written here when it judges file requests.
    QvAgentChatStore store(running.config.dataDir);
    std::string error;
    ASSERT_TRUE(store.open(error)) << error;
    const std::string spaceA = store.createSpace("a", "");
    const std::string spaceB = store.createSpace("b", "");
    const std::string channelA = store.createChannel(spaceA, "general", "default", "");
    const std::string channelB = store.createChannel(spaceB, "general", "default", "");
    QvChatBot bot;
    // The chain that grants access: agent-a has the bot bot-a, the bot is a member of space A, and
    // channel A lies in that space. The agent "made-up" has no first link.
    bot.user_id = "bot-a";
    bot.agent_id = "agent-a";
    bot.name = "bot-a";
    bot.dir = "a";
    ASSERT_TRUE(store.createBot(bot, error)) << error;
    ASSERT_TRUE(store.addMember(spaceA, "bot", "bot-a"));
    QvTestTempDir work("qvhubfiles");
    // Requests name paths below the spaces directory, so "<channel>/default/f.txt" reaches these
    // files. Each file holds its channel's id, so that content from the wrong channel would show.
    for (const std::string& channel : {channelA, channelB}) {
        std::filesystem::create_directories(running.config.dataDir + "/spaces/" + channel + "/default");
        ASSERT_TRUE(qvTestWriteFile(running.config.dataDir + "/spaces/" + channel + "/default/f.txt", "of " + channel));
    }
    ASSERT_TRUE(work.save("up.txt", "pushed"));

    QvTestLogSink log(QvLogLevel::Warning);
    for (const char* agentId : {"made-up", "agent-a"}) {
        QvHubLink::Config config = qvFakeHubConfig(hub->listenPort());
        config.agentId = agentId;
        config.helloTimeoutMs = 30000;
        QvHubLink link(config);
        ASSERT_TRUE(link.connectToServer());
        ASSERT_TRUE(pumpUntil([&] { return link.accepted; })) << agentId;
        QvNetFileTrans& files = *link.fileTrans;
        const bool servesA = std::string(agentId) == "agent-a";
        // What each agent may reach: made-up neither channel, agent-a channel A and not B.
        const struct
        {
            std::string channel;
            bool served;
        } cases[] = {{channelA, servesA}, {channelB, false}};
        for (const auto& c : cases) {
            const std::string local = work.file(std::string(agentId) + "-" + c.channel + ".txt");
            EXPECT_EQ(files.waitTask(files.pullFile(0, local, c.channel + "/default/f.txt")), c.served)
                << agentId << " pulls " << c.channel;
            // A refused pull must leave no content behind, not just report failure.
            EXPECT_EQ(qvTestReadFile(local), c.served ? "of " + c.channel : "") << agentId;
            const std::string pushed = running.config.dataDir + "/spaces/" + c.channel + "/default/up.txt";
            EXPECT_EQ(files.waitTask(files.pushFile(0, work.file("up.txt"), c.channel + "/default/up.txt")), c.served)
                << agentId << " pushes into " << c.channel;
            // Looks at the server's own directory, so a push that reports failure but still writes
            // the file is caught.
            EXPECT_EQ(std::filesystem::exists(pushed), c.served) << agentId;
            // Clears the result for the next agent, whose check would otherwise find this file.
            // Removing a file that isn't there is no error.
            std::filesystem::remove(pushed);
        }
        EXPECT_FALSE(files.waitTask(files.listDir(0, ""))) << "the root would list every channel";
        EXPECT_TRUE(files.waitTask(files.pushFile(0, work.file("up.txt"), "public/up.txt"))) << agentId;
        // Channel B is refused to both agents, so the same check fits each round of the loop.
        EXPECT_TRUE(log.holds(std::string("控制面: 文件请求不在该 agent 可用的空间内, 已拒绝(agent=") + agentId
            + ", path=" + channelB + "/default/f.txt"))
            << agentId;
    }

    // A task given to an agent opens its channel's space to that agent while it runs.
    QvHubLink::Config config = qvFakeHubConfig(hub->listenPort());
    // This agent has no bot, so any access to a channel must come from the task.
    config.agentId = "agent-t";
    config.helloTimeoutMs = 30000;
    QvHubLink link(config);
    ASSERT_TRUE(link.connectToServer());
    ASSERT_TRUE(pumpUntil([&] { return link.accepted; }));
    Json::Value request;
    request["channelId"] = channelB;
    // The record ties the task to channel B through its request; marking it as running is what
    // opens the space to the agent.
    hub->taskRecords.recordCreate("t-b", "agent-t", request, "chat", "");
    hub->markTaskRunning("t-b", "agent-t", 1, 1, 60000);
    const std::string local = work.file("t.txt");
    EXPECT_TRUE(link.fileTrans->waitTask(link.fileTrans->pullFile(0, local, channelB + "/default/f.txt")));
    EXPECT_EQ(qvTestReadFile(local), "of " + channelB);
    // The task opens the space of its own channel and no other.
    EXPECT_FALSE(link.fileTrans->waitTask(link.fileTrans->pullFile(0, local, channelA + "/default/f.txt")));
    // Access ends with the task on the connection that is still open: the pull that worked above
    // is refused now, so the right is judged for each request and not once at the hello.
    hub->clearTaskRunning("t-b");
    EXPECT_FALSE(link.fileTrans->waitTask(link.fileTrans->pullFile(0, local, channelB + "/default/f.txt")));
}
