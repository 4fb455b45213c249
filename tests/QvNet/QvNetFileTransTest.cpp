// File transfer against a second process (helpers/QvFileTransPeer) over a real loopback
// connection; trees are compared with the real md5sum.
#include "QvNet/QvNetFileTrans.h"
#include "NetObjectTestSupport.h"
#include "NetTestPeers.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvLogManager.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetPackFile.h"
#include "QvNet/QvNetServer.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kFileTransPeer = std::string(QV_TEST_BINARY_DIR) + "/helpers/QvFileTransPeer";
constexpr int kBlock = 131072;

// Every directory, then the md5sum of every file, relative to dir: equal trees print alike.
std::string treeDigest(const std::string& dir)
{
    int status = -1;
    const std::string out = qvTestRun("cd '" + dir
            + "' && find . -type d | LC_ALL=C sort && "
              "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum",
        &status);
    EXPECT_EQ(status, 0) << dir;
    return out;
}

std::string md5Of(const std::string& path) { return qvTestRun("md5sum < '" + path + "'"); }

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What `ls -A` shows in dir once the peer has settled (it cleans up after its own tasks end).
std::string settledListing(const std::string& dir, const std::string& expected)
{
    std::string listing;
    for (int i = 0; i < 100 && (listing = qvTestRun("ls -A '" + dir + "'")) != expected; ++i)
        usleep(20000);
    return listing;
}

void makeRandomFile(const std::string& path, int size)
{
    ASSERT_EQ(std::system(("head -c " + std::to_string(size) + " /dev/urandom > '" + path + "'").c_str()), 0);
}

} // namespace

class QvNetFileTransTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_savedLevel = QvLogManager::instance()->logLevel();
        QvLogManager::instance()->setLogLevel(3);
        local = tmp.file("local");
        root = tmp.file("root");
        ASSERT_EQ(tmp.shell("mkdir -p local/src/sub/deep local/src/emptydir root"), 0);
        makeRandomFile(local + "/src/empty.bin", 0);
        makeRandomFile(local + "/src/exact.bin", kBlock);
        makeRandomFile(local + "/src/over.bin", kBlock + 1);
        makeRandomFile(local + "/src/sub/deep/big.bin", 3 * kBlock + 17);
        tmp.save("local/src/sub/note.txt", "a note\n");
    }

    void TearDown() override
    {
        trans.reset();
        client.reset();
        peer.reset();
        QvLogManager::instance()->setLogLevel(m_savedLevel);
    }

    void startPeer(const std::string& rootArg, const std::string& token = std::string())
    {
        const int port = qvTestFreePort();
        std::vector<std::string> argv{kFileTransPeer, std::to_string(port), rootArg};
        if (!token.empty())
            argv.push_back(token);
        peer = std::make_unique<ChildPeer>(argv);
        ASSERT_TRUE(peer->waitForOutput("LISTENING", 30000)) << peer->output();
        client = std::make_unique<QvNetClient>(nullptr);
        client->setToken(token);
        trans = std::make_unique<QvNetFileTrans>(nullptr);
        trans->setClient(client.get());
        connect(&client->packetReceived, trans.get(),
            [this](std::shared_ptr<QvNetPack> pack) { trans->recvPack(0, pack); });
        connect(&client->disconnected, trans.get(), [this]() { trans->closeConn(0); });
        client->connectToHost("127.0.0.1", port);
        ASSERT_TRUE(client->waitForConnected(30000));
    }

    bool run(const std::shared_ptr<QvNetFileTask>& task) { return task && trans->waitTask(task); }

    QvTestTempDir tmp;
    std::string local;
    std::string root;
    std::unique_ptr<ChildPeer> peer;
    std::unique_ptr<QvNetClient> client;
    std::unique_ptr<QvNetFileTrans> trans;

private:
    int m_savedLevel = 0;
};

TEST_F(QvNetFileTransTest, SingleFilesOfBlockEdgeSizesGoBothWays)
{
    startPeer(root);
    ASSERT_EQ(tmp.shell("mkdir local/back"), 0);
    for (const char* name : {"empty.bin", "exact.bin", "over.bin", "sub/deep/big.bin"}) {
        const std::string source = local + "/src/" + name;
        const std::string base = QvFileInfo(source).fileName();
        // The remote parent directory does not exist yet: the receiving end makes it.
        EXPECT_TRUE(run(trans->pushFile(0, source, "files/" + base))) << name;
        EXPECT_EQ(md5Of(root + "/files/" + base), md5Of(source)) << name;
        EXPECT_TRUE(run(trans->pullFile(0, local + "/back/" + base, "/files/" + base))) << name;
        EXPECT_EQ(md5Of(local + "/back/" + base), md5Of(source)) << name;
    }
    // Nothing but the files themselves is left behind: no temporary names.
    EXPECT_EQ(qvTestRun("ls -A '" + root + "/files' | LC_ALL=C sort"), "big.bin\nempty.bin\nexact.bin\nover.bin\n");
    EXPECT_EQ(qvTestRun("ls -A '" + local + "/back' | LC_ALL=C sort"), "big.bin\nempty.bin\nexact.bin\nover.bin\n");
}

TEST_F(QvNetFileTransTest, SealedConnectionCarriesTheSameFiles)
{
    startPeer(root, "s3cret-token");
    EXPECT_TRUE(run(trans->pushFile(0, local + "/src/over.bin", "over.bin")));
    EXPECT_EQ(md5Of(root + "/over.bin"), md5Of(local + "/src/over.bin"));
}

TEST_F(QvNetFileTransTest, TreesPushedPulledAndSynchronisedMatchByMd5sum)
{
    startPeer(root);
    std::vector<std::string> reported;
    connect(
        &trans->taskFinished, trans.get(), [&](int, bool, const std::vector<std::string>& names) { reported = names; });

    ASSERT_TRUE(run(trans->pushDir(0, local + "/src", "tree")));
    EXPECT_EQ(treeDigest(root + "/tree"), treeDigest(local + "/src"));
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front(), local + "/src");

    ASSERT_TRUE(run(trans->pullDir(0, local + "/pulled", "tree")));
    EXPECT_EQ(treeDigest(local + "/pulled"), treeDigest(root + "/tree"));

    // Local changes, and remote entries the local tree lacks, all settle with one push sync.
    ASSERT_EQ(tmp.shell("rm local/src/exact.bin && echo changed > local/src/sub/note.txt && mkdir local/src/new && "
                        "echo fresh > local/src/new/f.txt && mkdir -p root/tree/extra/inner && "
                        "echo stale > root/tree/extra/inner/x && echo stale > root/tree/stale.txt"),
        0);
    ASSERT_TRUE(run(trans->pushDirSync(0, local + "/src", "tree")));
    EXPECT_EQ(treeDigest(root + "/tree"), treeDigest(local + "/src"));

    // And the other way: the local copy is made to match the remote tree.
    ASSERT_EQ(tmp.shell("echo remote > root/tree/only-remote.txt && rm root/tree/over.bin && "
                        "echo extra > local/pulled/only-local.txt && mkdir local/pulled/gone && "
                        "echo x > local/pulled/gone/y"),
        0);
    ASSERT_TRUE(run(trans->pullDirSync(0, local + "/pulled", "tree")));
    EXPECT_EQ(treeDigest(local + "/pulled"), treeDigest(root + "/tree"));
}

TEST_F(QvNetFileTransTest, EverySpellingOfTheLocalDirectoryMapsToTheSameRemoteNames)
{
    startPeer(root);
    const std::string spellings[] = {local + "/src/", local + "/./src", local + "//src//", local + "/src/sub/../"};
    int round = 0;
    for (const std::string& spelling : spellings) {
        // A change each round, so every sync has something to move as well as something to keep.
        tmp.save("local/src/round.txt", std::to_string(round++));
        ASSERT_TRUE(run(trans->pushDirSync(0, spelling, "dst"))) << spelling;
        EXPECT_EQ(treeDigest(root + "/dst"), treeDigest(local + "/src")) << spelling;
        EXPECT_EQ(qvTestRun("ls -A '" + root + "'"), "dst\n") << spelling;
    }
}

TEST_F(QvNetFileTransTest, SymbolicLinksCannotLeadOutOfTheRoot)
{
    const std::string outside = tmp.file("outside");
    ASSERT_EQ(tmp.shell("mkdir outside && echo secret > outside/secret.txt && mkdir -p root/real root/box && "
                        "echo inside > root/real/f.txt && ln -s ../outside root/escape && "
                        "ln -s ../outside/secret.txt root/passwd && ln -s real root/inside && "
                        "ln -s .. root/real/up && ln -s ../../outside root/box/out"),
        0);
    startPeer(root);

    // Reading, writing, creating and removing through a link that leaves the root are refused.
    EXPECT_FALSE(run(trans->pullFile(0, local + "/x", "escape/secret.txt")));
    EXPECT_FALSE(run(trans->pullFile(0, local + "/x", "passwd")));
    EXPECT_FALSE(run(trans->pullFile(0, local + "/x", "../outside/secret.txt")));
    EXPECT_FALSE(exists(local + "/x"));
    EXPECT_FALSE(run(trans->pushFile(0, local + "/src/sub/note.txt", "escape/planted.txt")));
    EXPECT_FALSE(run(trans->mkdir(0, "escape/newdir")));
    EXPECT_FALSE(run(trans->rmfile(0, "escape/secret.txt")));
    EXPECT_FALSE(run(trans->rmdir(0, "escape")));
    EXPECT_FALSE(run(trans->pushDirSync(0, local + "/src", "escape")));
    EXPECT_EQ(qvTestRun("ls -A '" + outside + "'"), "secret.txt\n");

    // A link that stays inside the root works like the directory it names.
    EXPECT_TRUE(run(trans->pullFile(0, local + "/y", "inside/f.txt")));
    EXPECT_EQ(tmp.load("local/y"), "inside\n");

    // Listings leave out links out of the root and stop at a link back to an ancestor.
    std::shared_ptr<QvNetFileTask> listing = trans->listDir(0, "");
    ASSERT_TRUE(run(listing));
    std::vector<std::string> names = listing->names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/", "box/", "inside/", "inside/f.txt", "real/", "real/f.txt"}));

    // A whole-tree fetch and a synchronisation over a tree holding such links stay inside too.
    ASSERT_TRUE(run(trans->pullDir(0, local + "/mirror", "")));
    EXPECT_EQ(qvTestRun("grep -rl secret '" + local + "/mirror' | wc -l"), "0\n");
    ASSERT_TRUE(run(trans->pushDirSync(0, local + "/src", "box")));
    EXPECT_EQ(qvTestRun("ls -A '" + outside + "'"), "secret.txt\n");
    EXPECT_TRUE(exists(root + "/box/out"));
}

TEST_F(QvNetFileTransTest, AFailedPushLeavesTheTargetAsItWas)
{
    tmp.save("root/keep.txt", "precious\n");
    startPeer(root);

    // The local file is missing: the remote target must not be truncated.
    EXPECT_FALSE(run(trans->pushFile(0, local + "/missing.bin", "keep.txt")));
    EXPECT_EQ(tmp.load("root/keep.txt"), "precious\n");
    EXPECT_EQ(settledListing(root, "keep.txt\n"), "keep.txt\n");

    // The connection breaks in the middle of the transfer.
    makeRandomFile(local + "/huge.bin", 64 * kBlock);
    std::shared_ptr<QvNetFileTask> task = trans->pushFile(0, local + "/huge.bin", "keep.txt");
    ASSERT_TRUE(task);
    ASSERT_TRUE(pumpUntil([&] { return task->status != QvNetFileTask::Running || task->position >= 4 * kBlock; }));
    ASSERT_EQ(task->status, QvNetFileTask::Running);
    client->disconnectFromHost();
    EXPECT_EQ(task->status, QvNetFileTask::Failed);
    EXPECT_EQ(settledListing(root, "keep.txt\n"), "keep.txt\n");
    EXPECT_EQ(tmp.load("root/keep.txt"), "precious\n");
}

TEST_F(QvNetFileTransTest, RemoteDirectoryOperationsAnswerWhatHappened)
{
    tmp.save("root/plain.txt", "plain\n");
    tmp.save("local/plain.txt", "plain\n");
    tmp.save("local/other.txt", "other\n");
    ASSERT_EQ(tmp.shell("mkdir root/empty"), 0);
    startPeer(root);

    EXPECT_FALSE(run(trans->mkdir(0, "plain.txt")));
    EXPECT_EQ(tmp.load("root/plain.txt"), "plain\n");
    EXPECT_TRUE(run(trans->mkdir(0, "a/b/c")));
    EXPECT_TRUE(isDir(root + "/a/b/c"));
    EXPECT_TRUE(run(trans->mkdir(0, "/a/b/c")));
    EXPECT_TRUE(run(trans->rmdir(0, "a/b/c")));
    EXPECT_FALSE(exists(root + "/a/b/c"));
    EXPECT_TRUE(run(trans->rmdir(0, "missing")));
    EXPECT_FALSE(run(trans->rmdir(0, "a")));

    EXPECT_TRUE(run(trans->checkMd5(0, local + "/plain.txt", "plain.txt")));
    EXPECT_FALSE(run(trans->checkMd5(0, local + "/other.txt", "plain.txt")));
    EXPECT_FALSE(run(trans->checkMd5(0, local + "/plain.txt", "missing.txt")));
    EXPECT_FALSE(trans->checkMd5(0, local + "/missing.txt", "plain.txt"));

    std::shared_ptr<QvNetFileTask> listing = trans->listDir(0, "empty");
    ASSERT_TRUE(run(listing));
    EXPECT_EQ(listing->names, std::vector<std::string>{"/"});
    EXPECT_FALSE(run(trans->listDir(0, "missing")));

    EXPECT_TRUE(run(trans->rmfile(0, "plain.txt")));
    EXPECT_FALSE(exists(root + "/plain.txt"));
    EXPECT_FALSE(run(trans->rmfile(0, "plain.txt")));
}

TEST_F(QvNetFileTransTest, OnlyRegularFilesAreSentAsFiles)
{
    ASSERT_EQ(tmp.shell("mkfifo root/pipe && mkdir root/dir"), 0);
    startPeer(root);
    EXPECT_FALSE(run(trans->pullFile(0, local + "/pipe", "pipe")));
    EXPECT_FALSE(run(trans->pullFile(0, local + "/dir", "dir")));
    EXPECT_FALSE(exists(local + "/pipe"));
    EXPECT_FALSE(exists(local + "/dir"));
    // The serving end is not stuck opening the pipe.
    EXPECT_TRUE(run(trans->mkdir(0, "made")));
}

TEST_F(QvNetFileTransTest, AnEndWithoutRootRefusesEveryRequest)
{
    tmp.save("served.txt", "served\n");
    startPeer("");
    EXPECT_FALSE(run(trans->pullFile(0, local + "/x", tmp.file("served.txt"))));
    EXPECT_FALSE(exists(local + "/x"));
    EXPECT_FALSE(run(trans->pushFile(0, local + "/src/sub/note.txt", tmp.file("pushed.txt"))));
    EXPECT_FALSE(exists(tmp.file("pushed.txt")));
    EXPECT_FALSE(run(trans->mkdir(0, tmp.file("made"))));
    EXPECT_FALSE(exists(tmp.file("made")));
    EXPECT_FALSE(run(trans->rmfile(0, tmp.file("served.txt"))));
    EXPECT_TRUE(exists(tmp.file("served.txt")));
    EXPECT_FALSE(run(trans->listDir(0, tmp.path())));
}

TEST_F(QvNetFileTransTest, MalformedRequestsAreRefusedAndTheServerLivesOn)
{
    tmp.save("root/a.txt", "abc\n");
    startPeer(root);
    trans.reset(); // the test speaks the packets itself
    const auto answer = [&](const QvNetPackFileOperatorReq& req) {
        client->sendPacket(&req);
        std::shared_ptr<QvNetPack> pack = client->waitPacketByType(QvNetPackFileOperatorRes::Type, 30000);
        EXPECT_TRUE(pack);
        return pack ? *std::static_pointer_cast<QvNetPackFileOperatorRes>(pack) : QvNetPackFileOperatorRes();
    };

    QvNetPackFileOperatorReq pull;
    pull.op = int(FileTaskType::pullFile);
    pull.taskId = 7;
    pull.path = "a.txt";
    pull.names = {"a.txt"};
    pull.kinds = {""};
    const QvNetPackFileOperatorRes accepted = answer(pull);
    ASSERT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.peerTaskId, 7);

    // A block request for an entry the task does not have ends the task failed.
    QvNetPackFileReq outOfRange;
    outOfRange.taskId = 7;
    outOfRange.peerTaskId = accepted.taskId;
    outOfRange.fileIndex = 3;
    client->sendPacket(&outOfRange);
    std::shared_ptr<QvNetPack> pack = client->waitPacketByType(QvNetPackFileResult::Type, 30000);
    ASSERT_TRUE(pack);
    EXPECT_EQ(std::static_pointer_cast<QvNetPackFileResult>(pack)->peerTaskId, 7);
    EXPECT_FALSE(std::static_pointer_cast<QvNetPackFileResult>(pack)->ok);

    QvNetPackFileOperatorReq uneven = pull;
    uneven.names = {"a.txt", "b.txt"};
    EXPECT_FALSE(answer(uneven).ok);

    // A checksum request must carry the requester's checksum; a missing file matches nothing.
    QvNetPackFileOperatorReq check;
    check.op = int(FileTaskType::checkMd5);
    check.path = "a.txt";
    check.names = {"a.txt"};
    EXPECT_FALSE(answer(check).ok);
    check.kinds = {""};
    check.path = "missing.txt";
    EXPECT_FALSE(answer(check).ok);
    check.path = "a.txt";
    check.kinds = {qvTestRun("md5sum < '" + root + "/a.txt' | cut -c1-32 | tr -d '\\n'")};
    EXPECT_TRUE(answer(check).ok);

    QvNetPackFileOperatorReq unknown;
    unknown.op = 12;
    EXPECT_FALSE(answer(unknown).ok);
    unknown.op = int(FileTaskType::pullDirSync);
    EXPECT_FALSE(answer(unknown).ok);
    EXPECT_FALSE(peer->finished());
}

// The engine driven by hand: an unconnected client swallows what it sends, the test plays the peer.
namespace {

struct HandDriven
{
    HandDriven()
    {
        trans.setClient(&sink);
        connect(&trans.taskFinished, &trans, [this](int id, bool ok, const std::vector<std::string>& names) {
            finished.push_back({id, ok, names});
        });
    }
    struct Finish
    {
        int id;
        bool ok;
        std::vector<std::string> names;
    };
    template <typename T>
    bool feed(unsigned long connId, const T& pack)
    {
        return trans.recvPack(connId, std::make_shared<T>(pack));
    }
    QvNetClient sink{nullptr};
    QvNetFileTrans trans{nullptr};
    std::vector<Finish> finished;
};

QvNetPackFileOperatorRes acceptedBy(int serverTask, int requesterTask)
{
    QvNetPackFileOperatorRes res;
    res.taskId = serverTask;
    res.ok = true;
    res.peerTaskId = requesterTask;
    return res;
}

// A request of a single-file operation on path.
QvNetPackFileOperatorReq fileRequest(FileTaskType op, int taskId, const std::string& path)
{
    QvNetPackFileOperatorReq req;
    req.op = int(op);
    req.taskId = taskId;
    req.path = path;
    req.names = {path};
    req.kinds = {""};
    return req;
}

QvNetPackFileRes blockFor(int requesterTask, const std::string& data, int64_t fileSize)
{
    QvNetPackFileRes block;
    block.taskId = 9;
    block.peerTaskId = requesterTask;
    block.data = QvByteArray(data.data(), int(data.size()));
    block.fileIndex = 0;
    block.fileSize = fileSize;
    return block;
}

} // namespace

TEST(QvNetFileTransEngine, OnlyFilePacketsAreTakenAndForeignTasksAreDropped)
{
    QvTestConsole console(2);
    HandDriven end;
    EXPECT_FALSE(end.feed(0, QvNetPackEcho()));
    std::shared_ptr<QvNetFileTask> task = end.trans.mkdir(0, "d");
    ASSERT_TRUE(task);
    // The answer comes over another connection than the task's, then names no task at all.
    EXPECT_TRUE(end.feed(5, acceptedBy(3, task->taskId)));
    EXPECT_TRUE(end.feed(0, acceptedBy(3, task->taskId + 1)));
    EXPECT_EQ(task->status, QvNetFileTask::Running);
    const std::string out = console.take();
    EXPECT_NE(out.find("FileTrans invaild task_id = 0"), std::string::npos) << out;
    EXPECT_NE(out.find("FileTrans invaild task_id = 1"), std::string::npos) << out;
}

TEST(QvNetFileTransEngine, ClosingAConnectionEndsItsTasksInIdOrder)
{
    HandDriven end;
    end.trans.closeConn(0);
    EXPECT_TRUE(end.finished.empty());
    std::shared_ptr<QvNetFileTask> first = end.trans.listDir(0, "a");
    std::shared_ptr<QvNetFileTask> second = end.trans.pushFile(0, "/nonexistent/x", "x");
    ASSERT_TRUE(first && second);
    end.trans.closeConn(0);
    ASSERT_EQ(end.finished.size(), 2u);
    EXPECT_EQ(end.finished[0].id, first->taskId);
    EXPECT_EQ(end.finished[1].id, second->taskId);
    for (const auto& f : end.finished) {
        EXPECT_FALSE(f.ok);
        EXPECT_TRUE(f.names.empty());
    }
    EXPECT_EQ(first->status, QvNetFileTask::Failed);
    // Ended tasks are waited for at once.
    EXPECT_FALSE(end.trans.waitTask(first));
}

TEST(QvNetFileTransEngine, AReceivedFileAppearsOnlyWhenComplete)
{
    QvTestConsole console(3);
    QvTestTempDir tmp;
    tmp.save("target.txt", "old\n");
    const auto leftovers = [&]() { return qvTestRun("ls -A '" + tmp.path() + "'"); };

    // Complete: the target is replaced in one step, and only then.
    {
        HandDriven end;
        std::shared_ptr<QvNetFileTask> task = end.trans.pullFile(0, tmp.file("target.txt"), "r");
        ASSERT_TRUE(end.feed(0, acceptedBy(9, task->taskId)));
        ASSERT_TRUE(end.feed(0, blockFor(task->taskId, "new ", 9)));
        EXPECT_EQ(tmp.load("target.txt"), "old\n");
        ASSERT_TRUE(end.feed(0, blockFor(task->taskId, "data\n", -1)));
        EXPECT_EQ(task->status, QvNetFileTask::Succeeded);
        EXPECT_EQ(tmp.load("target.txt"), "new data\n");
        EXPECT_EQ(leftovers(), "target.txt\n");
    }
    // Failed in several ways: the target stays as it was and no temporary file is left.
    const std::vector<std::vector<QvNetPackFileRes>> failures = {
        {blockFor(0, "way too long", 4)}, // more data than announced
        {blockFor(0, "x", -1)}, // no size in the first block
        {[] {
            auto b = blockFor(0, "x", 5);
            b.fileIndex = 2;
            return b;
        }()}, // a block of another entry
        {blockFor(0, "ab", 5)}, // the object goes away mid-file
    };
    for (const auto& blocks : failures) {
        auto end = std::make_unique<HandDriven>();
        std::shared_ptr<QvNetFileTask> task = end->trans.pullFile(0, tmp.file("target.txt"), "r");
        ASSERT_EQ(task->taskId, 0);
        end->feed(0, acceptedBy(9, 0));
        for (const QvNetPackFileRes& block : blocks)
            end->feed(0, block);
        end.reset();
        EXPECT_EQ(tmp.load("target.txt"), "new data\n");
        EXPECT_EQ(leftovers(), "target.txt\n");
    }
}

TEST(QvNetFileTransEngine, RootDirectoryIsStoredCanonical)
{
    QvNetFileTrans trans(nullptr);
    trans.setRootDir("/srv//spaces/./g/..");
    EXPECT_EQ(trans.rootDir(), "/srv/spaces");
    trans.setRootDir("");
    EXPECT_EQ(trans.rootDir(), "");
    trans.setRootDir("rel");
    EXPECT_EQ(trans.rootDir(), QvDir::currentPath() + "/rel");
}

TEST(QvNetFileTransEngine, AServerEndRequestsFromItsPeersByConnectionId)
{
    QvTestConsole console(3);
    QvTestTempDir tmp;
    ASSERT_EQ(tmp.shell("mkdir served && head -c 300000 /dev/urandom > source.bin"), 0);
    QvNetServer server(nullptr);
    QvNetFileTrans requesting(nullptr);
    requesting.setServer(&server);
    std::vector<unsigned long> peers;
    connect(&server.newConnection, &requesting, [&](unsigned long id) { peers.push_back(id); });
    connect(&server.packetReceived, &requesting,
        [&](unsigned long id, std::shared_ptr<QvNetPack> pack) { requesting.recvPack(id, pack); });
    connect(&server.clientDisconnected, &requesting, [&](unsigned long id) { requesting.closeConn(id); });
    const int port = qvTestFreePort();
    ASSERT_TRUE(server.listen("127.0.0.1", port));

    // The serving end is the connecting one here, with its own root.
    QvNetClient client(nullptr);
    QvNetFileTrans serving(nullptr);
    serving.setClient(&client);
    serving.setRootDir(tmp.file("served"));
    connect(&client.packetReceived, &serving, [&](std::shared_ptr<QvNetPack> pack) { serving.recvPack(0, pack); });
    client.connectToHost("127.0.0.1", port);
    ASSERT_TRUE(client.waitForConnected(30000));
    ASSERT_TRUE(pumpUntil([&] { return !peers.empty(); }));
    ASSERT_EQ(peers.size(), 1u);

    std::shared_ptr<QvNetFileTask> task = requesting.pushFile(peers[0], tmp.file("source.bin"), "in/copy.bin");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->connId, peers[0]);
    EXPECT_TRUE(requesting.waitTask(task));
    EXPECT_EQ(md5Of(tmp.file("served/in/copy.bin")), md5Of(tmp.file("source.bin")));
}

TEST(QvNetFileTransEngine, ASyncThatRemovesADirectoryStillFetchesTheNamedEntriesInIt)
{
    QvTestConsole console(3);
    QvTestTempDir tmp;
    ASSERT_EQ(tmp.shell("mkdir -p dst/sub"), 0);
    tmp.save("dst/sub/a.txt", "abc\n");
    HandDriven end;
    end.trans.setRootDir(tmp.path());
    // The request names a file below "sub" but not "sub" itself: "sub" goes, and the file with it,
    // so the file must be fetched again even though its checksum matched before.
    QvNetPackFileOperatorReq sync;
    sync.op = int(FileTaskType::pushDirSync);
    sync.taskId = 4;
    sync.path = "dst";
    sync.names = {"dst", "dst/sub/a.txt"};
    sync.kinds = {"dir", qvTestRun("md5sum < '" + tmp.file("dst/sub/a.txt") + "' | cut -c1-32 | tr -d '\\n'")};
    ASSERT_TRUE(end.feed(0, sync));
    EXPECT_TRUE(end.finished.empty());
    QvNetPackFileRes block = blockFor(0, "abc\n", 4);
    block.fileIndex = 1;
    ASSERT_TRUE(end.feed(0, block));
    ASSERT_EQ(end.finished.size(), 1u);
    EXPECT_TRUE(end.finished[0].ok);
    EXPECT_EQ(tmp.load("dst/sub/a.txt"), "abc\n");
}

// A serving end behind a packet server of this process, and a client that speaks the file
// packets by hand and keeps every packet it receives.
namespace {

struct ServedOverLoopback
{
    ServedOverLoopback()
    {
        EXPECT_EQ(tmp.shell("mkdir root && head -c 300000 /dev/urandom > root/two.bin"), 0);
        root = QvFileInfo::resolvedPath(tmp.file("root"));
        serving.setServer(&server);
        serving.setRootDir(root);
        connect(&server.newConnection, &serving, [this](unsigned long id) { peer = id; });
        connect(&server.packetReceived, &serving,
            [this](unsigned long id, std::shared_ptr<QvNetPack> pack) { serving.recvPack(id, pack); });
        connect(&server.clientDisconnected, &serving, [this](unsigned long id) { serving.closeConn(id); });
        connect(&client.packetReceived, &serving, [this](std::shared_ptr<QvNetPack> pack) { got.push_back(pack); });
        EXPECT_TRUE(server.listen("127.0.0.1", 0));
        client.connectToHost("127.0.0.1", server.localPort());
        EXPECT_TRUE(client.waitForConnected(30000));
        EXPECT_TRUE(pumpUntil([this] { return peer != 0; }));
    }
    // The received packets of one type, in arrival order, once there are at least n of them.
    template <typename T>
    std::vector<T> await(size_t n)
    {
        std::vector<T> of;
        pumpUntil([&] {
            of.clear();
            for (const auto& pack : got)
                if (pack->packetType() == T::Type)
                    of.push_back(*std::static_pointer_cast<T>(pack));
            return of.size() >= n;
        });
        return of;
    }
    // Descriptors of this process open on anything under the root.
    int openUnderRoot() const
    {
        int n = 0;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
            n += std::filesystem::read_symlink(fd.path(), ec).string().rfind(root + "/", 0) == 0;
        return n;
    }
    std::string listing(const std::string& dir = "root") { return qvTestRun("ls -A '" + tmp.file(dir) + "'"); }

    QvTestTempDir tmp;
    std::string root;
    QvNetServer server{nullptr};
    QvNetFileTrans serving{nullptr};
    QvNetClient client{nullptr};
    unsigned long peer = 0;
    std::vector<std::shared_ptr<QvNetPack>> got;
};

} // namespace

TEST(QvNetFileTransServing, ThePerConnectionTaskLimitRefusesTheNextTaskWithAClearError)
{
    QvTestConsole console(2);
    ServedOverLoopback end;
    end.serving.setMaxTasksPerConn(2);
    // Two pulls that go no further hold both places.
    for (int id : {1, 2}) {
        QvNetPackFileOperatorReq req = fileRequest(FileTaskType::pullFile, id, "two.bin");
        end.client.sendPacket(&req);
    }
    std::vector<QvNetPackFileOperatorRes> answers = end.await<QvNetPackFileOperatorRes>(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].ok && answers[1].ok);

    // A requesting end of this process sees the refusal and its reason.
    QvNetFileTrans requesting(nullptr);
    requesting.setClient(&end.client);
    connect(&end.client.packetReceived, &requesting,
        [&](std::shared_ptr<QvNetPack> pack) { requesting.recvPack(0, pack); });
    const std::string copy = end.tmp.file("copy.bin");
    const bool pulled = requesting.waitTask(requesting.pullFile(0, copy, "two.bin"));
    // Operations that keep no task are still served.
    const bool made = requesting.waitTask(requesting.mkdir(0, "made"));
    const std::string out = console.take();
    EXPECT_FALSE(pulled);
    EXPECT_FALSE(exists(copy));
    EXPECT_TRUE(made);
    EXPECT_NE(out.find("FileTrans too many tasks on connection " + std::to_string(end.peer) + " (limit 2)"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("FileTrans remote refused: too many tasks on this connection (limit 2)"), std::string::npos)
        << out;

    // A task that ends frees its place.
    QvNetPackFileResult done;
    done.peerTaskId = answers[0].taskId;
    end.client.sendPacket(&done);
    QvTestConsole quiet(3);
    EXPECT_TRUE(requesting.waitTask(requesting.pullFile(0, copy, "two.bin")));
    EXPECT_EQ(md5Of(copy), md5Of(end.root + "/two.bin"));
}

TEST(QvNetFileTransServing, AFloodOfStalledTasksHoldsNoMoreFilesThanTheLimit)
{
    QvTestConsole console(3);
    ServedOverLoopback end;
    end.serving.setMaxTasksPerConn(8);
    // A peer opens a thousand transfers, half of them pulls, half pushes, and never finishes one.
    constexpr int kTasks = 1000;
    for (int id = 0; id < kTasks; ++id) {
        const bool pull = id % 2 == 0;
        QvNetPackFileOperatorReq req = fileRequest(pull ? FileTaskType::pullFile : FileTaskType::pushFile, id,
            pull ? std::string("two.bin") : "in/" + std::to_string(id) + ".bin");
        end.client.sendPacket(&req);
    }
    std::vector<QvNetPackFileOperatorRes> answers = end.await<QvNetPackFileOperatorRes>(kTasks);
    ASSERT_EQ(answers.size(), size_t(kTasks));
    // Each accepted one goes as far as holding a file: a pull its source, a push its first block.
    int accepted = 0;
    for (const QvNetPackFileOperatorRes& res : answers) {
        if (!res.ok)
            continue;
        ++accepted;
        if (res.peerTaskId % 2 == 0) {
            QvNetPackFileReq first;
            first.taskId = res.peerTaskId;
            first.peerTaskId = res.taskId;
            first.fileIndex = 0;
            end.client.sendPacket(&first);
        } else {
            QvNetPackFileRes block;
            block.taskId = res.peerTaskId;
            block.peerTaskId = res.taskId;
            block.data = QvByteArray(std::string(1000, 'x').data(), 1000);
            block.fileIndex = 0;
            block.fileSize = 2000;
            end.client.sendPacket(&block);
        }
    }
    EXPECT_EQ(accepted, 8);
    // Then each holds a file: a pull has sent its first block, a push asks for more after its first.
    EXPECT_EQ(end.await<QvNetPackFileRes>(4).size(), 4u);
    EXPECT_EQ(end.await<QvNetPackFileReq>(8).size(), 8u);
    EXPECT_EQ(end.openUnderRoot(), 8);
    EXPECT_EQ(qvTestRun("find '" + end.root + "' -name '*.part-*' | wc -l"), "4\n");
}

TEST(QvNetFileTransServing, AnIdleTaskExpiresAndFreesItsFile)
{
    struct Case
    {
        const char* name;
        FileTaskType op;
        const char* path;
    } cases[] = {
        {"a push after its first block", FileTaskType::pushFile, "in/new.bin"},
        {"a pull after its first block", FileTaskType::pullFile, "two.bin"},
    };
    for (const Case& k : cases) {
        ServedOverLoopback end;
        end.serving.setTaskIdleTimeout(500, 50);
        QvNetPackFileOperatorReq req = fileRequest(k.op, 5, k.path);
        end.client.sendPacket(&req);
        std::vector<QvNetPackFileOperatorRes> answer = end.await<QvNetPackFileOperatorRes>(1);
        ASSERT_EQ(answer.size(), 1u) << k.name;
        ASSERT_TRUE(answer[0].ok) << k.name;
        if (k.op == FileTaskType::pushFile) {
            ASSERT_EQ(end.await<QvNetPackFileReq>(1).size(), 1u) << k.name;
            QvNetPackFileRes block;
            block.taskId = 5;
            block.peerTaskId = answer[0].taskId;
            block.data = QvByteArray(std::string(kBlock, 'x').data(), kBlock);
            block.fileIndex = 0;
            block.fileSize = 2 * kBlock;
            end.client.sendPacket(&block);
            ASSERT_EQ(end.await<QvNetPackFileReq>(2).size(), 2u) << k.name;
        } else {
            QvNetPackFileReq first;
            first.taskId = 5;
            first.peerTaskId = answer[0].taskId;
            first.fileIndex = 0;
            end.client.sendPacket(&first);
            ASSERT_EQ(end.await<QvNetPackFileRes>(1).size(), 1u) << k.name;
        }
        EXPECT_EQ(end.openUnderRoot(), 1) << k.name;
        // Nothing more comes from the peer: the serving end gives up and tells it so.
        QvTestConsole console(2);
        std::vector<QvNetPackFileResult> result = end.await<QvNetPackFileResult>(1);
        const std::string out = console.take();
        ASSERT_EQ(result.size(), 1u) << k.name << out;
        EXPECT_EQ(result[0].peerTaskId, 5);
        EXPECT_FALSE(result[0].ok);
        EXPECT_EQ(end.openUnderRoot(), 0) << k.name;
        EXPECT_EQ(qvTestRun("find '" + end.root + "' -type f | sed 's|.*/||'"), "two.bin\n") << k.name;
        EXPECT_NE(out.find("FileTrans task = " + std::to_string(answer[0].taskId) + " idle for 500 ms, closed"),
            std::string::npos)
            << out;
    }
}

TEST(QvNetFileTransEngine, APushThatNeverSendsDataLeavesNoTemporaryFile)
{
    QvTestConsole console(3);
    QvTestTempDir tmp;
    HandDriven end;
    end.trans.setRootDir(tmp.path());
    ASSERT_TRUE(end.feed(0, fileRequest(FileTaskType::pushFile, 4, "in/x.txt")));
    // Asked for its first block, the push has made nothing yet, not even the target's directory.
    EXPECT_EQ(qvTestRun("ls -A '" + tmp.path() + "'"), "");
    QvNetPackFileRes block = blockFor(0, "data\n", 5);
    ASSERT_TRUE(end.feed(0, block));
    ASSERT_EQ(end.finished.size(), 1u);
    EXPECT_TRUE(end.finished[0].ok);
    EXPECT_EQ(tmp.load("in/x.txt"), "data\n");
    EXPECT_EQ(qvTestRun("ls -A '" + tmp.file("in") + "'"), "x.txt\n");
}

namespace {

// Lowers this process's file size limit, so that the kernel refuses bytes beyond it as a full
// disk would; processes started before keep theirs. The signal the kernel raises for such a
// write is ignored meanwhile, so that the write fails instead.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_saved), 0);
        m_savedSignal = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lowered{bytes, m_saved.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::signal(SIGXFSZ, m_savedSignal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    sighandler_t m_savedSignal = SIG_DFL;
};

} // namespace

TEST_F(QvNetFileTransTest, PulledFileThatCannotBeWrittenWholeKeepsTheOldOne)
{
    startPeer(root);
    // The last 100 bytes wait in the stream's buffer and meet the limit only when it is closed.
    makeRandomFile(root + "/tail.bin", kBlock + 100);
    tmp.save("local/tail.bin", "old");
    {
        FileSizeLimit limit(kBlock + 50);
        EXPECT_FALSE(run(trans->pullFile(0, local + "/tail.bin", "/tail.bin")));
    }
    EXPECT_TRUE(tmp.load("local/tail.bin") == "old") << "the old file was replaced";
    EXPECT_EQ(qvTestRun("find '" + local + "' -name '*.part-*'"), "");
    EXPECT_TRUE(run(trans->pullFile(0, local + "/tail.bin", "/tail.bin")));
    EXPECT_EQ(md5Of(local + "/tail.bin"), md5Of(root + "/tail.bin"));
}
