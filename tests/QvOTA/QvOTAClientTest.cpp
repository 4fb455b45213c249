// The update client against a real https server (nginx with a test certificate), with a driver
// that keeps the package in memory.
#include "QvCore/QvResources.h"
#include "QvOTA/QvOTA.h"
#include "QvOTA/QvOTADriver.h"
#include "QvOTA/QvOTADriverNormal.h"
#include "tests/QvOTA/OtaTestPeers.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestLoop.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct MemoryDriver : QvOTADriver
{
    QvResult<void> verify(const QvOTAUpdateInfo&) override
    {
        return verifyError.empty() ? QvResult<void>::Ok() : QvResult<void>::Error(verifyError);
    }
    int64_t totalSize() override { return total; }
    bool begin(int64_t t) override
    {
        began.push_back(t);
        total = t;
        bytes.clear();
        return true;
    }
    int64_t write(int64_t offset, const QvByteArray& data) override
    {
        writes.emplace_back(offset, data.size());
        if (bytes.size() < size_t(offset) + size_t(data.size()))
            bytes.resize(size_t(offset) + size_t(data.size()));
        std::memcpy(bytes.data() + offset, data.constData(), size_t(data.size()));
        return data.size();
    }
    bool finish() override
    {
        ++finishes;
        return true;
    }
    void cancel() override { ++cancels; }
    void reboot() override { ++reboots; }
    void markValid() override {}
    bool isOTAReboot() override { return false; }
    void rollback() override {}

    std::string verifyError;
    int64_t total = 0;
    std::vector<int64_t> began;
    std::vector<std::pair<int64_t, int>> writes;
    std::string bytes;
    int finishes = 0;
    int cancels = 0;
    int reboots = 0;
};

// What a client's signals said.
struct Watch
{
    explicit Watch(QvOTA& ota)
    {
        connect(&ota.infoReady, [this] { ++infos; });
        connect(&ota.progressChanged, [this](double p) { progress.push_back(p); });
        connect(&ota.failed, [this](const std::string& why) { failures.push_back(why); });
        connect(&ota.finished, [this] { ++finishes; });
        connect(&ota.retrying, [this](int n) { retries.push_back(n); });
    }
    bool ended() const { return finishes > 0 || !failures.empty(); }

    int infos = 0;
    int finishes = 0;
    std::vector<double> progress;
    std::vector<std::string> failures;
    std::vector<int> retries;
};

// The installed program's description, as the resource the client reads first; "{}" (nothing to
// compare with) again afterwards.
class MetaResource
{
public:
    explicit MetaResource(const std::string& json)
    {
        text() = json;
        publish();
    }
    ~MetaResource()
    {
        text() = "{}";
        publish();
    }

private:
    static std::string& text()
    {
        static std::string t;
        return t;
    }
    static void publish()
    {
        QvResources::instance()->add(
            ":/QvOTA/meta", reinterpret_cast<const unsigned char*>(text().data()), int(text().size()), 0);
    }
};

class QvOTAClient : public testing::Test
{
protected:
    static void SetUpTestSuite() { s_peers = new OtaPeers; }
    static void TearDownTestSuite()
    {
        delete s_peers;
        s_peers = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_peers->ready());
        driver = new MemoryDriver;
        QvOTADriver::setInstance(driver);
        QvSSLConfig ssl;
        ssl.ca = s_peers->ca();
        ota.setSsl(ssl);
    }
    void TearDown() override
    {
        ota.cancel();
        QvOTADriver::setInstance(new QvOTADriverNormal);
    }

    // Publishes a description under www/name and returns its https URL.
    static std::string describe(const std::string& name, const std::string& json)
    {
        qvTestWriteFile(s_peers->www(name), json);
        return s_peers->https("/" + name);
    }
    static std::string package(const std::string& name, size_t size)
    {
        const std::string bytes = otaRandomBytes(size, unsigned(size));
        qvTestWriteFile(s_peers->www(name), bytes);
        return bytes;
    }
    // Queries and, once the description is accepted, downloads; true when the run ended.
    bool run(const std::string& url, Watch& w)
    {
        ota.queryOTAInfo(url);
        if (!pumpUntil([&] { return w.infos > 0 || !w.failures.empty(); }))
            return false;
        if (w.infos > 0) {
            EXPECT_TRUE(ota.startOTA());
        }
        return pumpUntil([&] { return w.ended(); });
    }

    static inline OtaPeers* s_peers = nullptr;
    MemoryDriver* driver = nullptr;
    QvOTA ota;
};

TEST_F(QvOTAClient, DownloadsThePackageInRangesAndReportsProgress)
{
    const std::string bytes = package("p150k.bin", 150000);
    const std::string url = describe("d150k.json",
        R"({"version":"2.0","url":")" + s_peers->https("/p150k.bin") + R"(","size":150000,"signature":"s"})");
    Watch w(ota);
    ASSERT_TRUE(run(url, w));
    ASSERT_TRUE(w.failures.empty()) << w.failures[0];
    EXPECT_TRUE(ota.info().needUpdate);
    EXPECT_EQ(driver->began, std::vector<int64_t>{150000});
    const std::vector<std::pair<int64_t, int>> ranges = {{0, 65536}, {65536, 65536}, {131072, 18928}};
    EXPECT_EQ(driver->writes, ranges);
    EXPECT_TRUE(driver->bytes == bytes);
    ASSERT_EQ(w.progress.size(), 3u);
    EXPECT_NEAR(w.progress[0], 0.437, 0.001);
    EXPECT_NEAR(w.progress[1], 0.874, 0.001);
    EXPECT_DOUBLE_EQ(w.progress[2], 1.0);
    EXPECT_EQ(ota.state(), QvOTA::Succeeded);
    EXPECT_EQ(driver->finishes, 1);
    EXPECT_EQ(driver->reboots, 1); // no "reboot" member: the package is handed over
}

TEST_F(QvOTAClient, WithoutSizeNothingIsFetchedAndRebootFalseKeepsRunning)
{
    package("p-nosize.bin", 100);
    const std::string url = describe(
        "d-nosize.json", R"({"version":"2.0","url":")" + s_peers->https("/p-nosize.bin") + R"(","reboot":false})");
    Watch w(ota);
    ASSERT_TRUE(run(url, w));
    EXPECT_EQ(w.finishes, 1);
    EXPECT_EQ(driver->began, std::vector<int64_t>{0});
    EXPECT_TRUE(driver->writes.empty());
    EXPECT_EQ(driver->finishes, 1);
    EXPECT_EQ(driver->reboots, 0);
    EXPECT_EQ(ota.state(), QvOTA::Succeeded);
}

TEST_F(QvOTAClient, AChunkFailingFourTimesEndsTheRunUntilCancel)
{
    const std::string url = describe(
        "d-missing.json", R"({"version":"2.0","url":")" + s_peers->https("/missing.bin") + R"(","size":1000})");
    Watch w(ota);
    ASSERT_TRUE(run(url, w));
    EXPECT_EQ(w.retries, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(w.failures, std::vector<std::string>{"download failed: HttpError 404"});
    EXPECT_EQ(ota.state(), QvOTA::Failed);
    EXPECT_FALSE(ota.startOTA());
    ota.queryOTAInfo(url);
    ASSERT_TRUE(qvTestSettle());
    EXPECT_EQ(w.infos, 1);
    EXPECT_EQ(ota.state(), QvOTA::Failed);
    ota.cancel();
    EXPECT_EQ(driver->cancels, 0); // Failed is left without touching the driver
    EXPECT_EQ(ota.state(), QvOTA::Idle);
}

TEST_F(QvOTAClient, RefusesUnsafeOrBrokenDescriptions)
{
    package("p-ok.bin", 10);
    const std::string pkg = s_peers->https("/p-ok.bin");
    const std::string port = std::to_string(s_peers->port());
    struct Case
    {
        const char* what;
        std::string url;
        std::string failure;
        std::string ca;
    };
    const std::vector<Case> cases = {
        {"plain http without the setting", "http://127.0.0.1:" + port + "/d-ok.json",
            "insecure url refused: http://127.0.0.1:" + port + "/d-ok.json", s_peers->ca()},
        {"certificate of another authority", s_peers->https("/d-ok.json"),
            "fetch info failed: ", s_peers->strangerCa()},
        {"system trust only", s_peers->https("/d-ok.json"), "fetch info failed: ", ""},
        {"plain http package",
            describe(
                "d-httppkg.json", R"({"version":"2","size":10,"url":"http://127.0.0.1:)" + port + R"(/p-ok.bin"})"),
            "info invalid: insecure package url", s_peers->ca()},
        {"report to another host",
            describe("d-rhost.json",
                R"({"version":"2","size":10,"url":")" + pkg + R"(","reportUrl":"https://localhost:)" + port
                    + R"(/report"})"),
            "info invalid: report url of another origin", s_peers->ca()},
        {"report to another port",
            describe("d-rport.json",
                R"({"version":"2","size":10,"url":")" + pkg + R"(","reportUrl":"https://127.0.0.1:1/report"})"),
            "info invalid: report url of another origin", s_peers->ca()},
        {"report over plain http",
            describe("d-rhttp.json",
                R"({"version":"2","size":10,"url":")" + pkg + R"(","reportUrl":"http://127.0.0.1:)" + port
                    + R"(/report"})"),
            "info invalid: report url of another origin", s_peers->ca()},
        {"no package url", describe("d-nourl.json", R"({"version":"2"})"), "info invalid: empty url", s_peers->ca()},
        {"not JSON", describe("d-bad.json", "{version"), "parse info failed", s_peers->ca()},
    };
    describe("d-ok.json", R"({"version":"2","size":10,"url":")" + pkg + R"("})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QvOTA client;
        QvSSLConfig ssl;
        ssl.ca = c.ca;
        client.setSsl(ssl);
        Watch w(client);
        client.queryOTAInfo(c.url);
        ASSERT_TRUE(pumpUntil([&] { return w.infos > 0 || !w.failures.empty(); }));
        ASSERT_EQ(w.failures.size(), 1u);
        EXPECT_EQ(w.failures[0].substr(0, c.failure.size()), c.failure) << w.failures[0];
        EXPECT_EQ(client.state(), QvOTA::Failed);
        EXPECT_FALSE(client.startOTA());
    }
    EXPECT_TRUE(driver->began.empty());
}

TEST_F(QvOTAClient, PlainHttpWorksOnceTheSettingAllowsIt)
{
    QvTestTempDir dir("qvota-plain");
    auto plain = QvTestServers::nginx(dir.path());
    ASSERT_TRUE(plain);
    const std::string bytes = otaRandomBytes(70000, 7);
    qvTestWriteFile(dir / "www/p.bin", bytes);
    qvTestWriteFile(dir / "www/d.json", R"({"version":"2","size":70000,"url":")" + plain->url("/p.bin") + R"("})");
    ota.setAllowInsecureHttp(true);
    Watch w(ota);
    ASSERT_TRUE(run(plain->url("/d.json"), w));
    ASSERT_TRUE(w.failures.empty()) << w.failures[0];
    EXPECT_TRUE(driver->bytes == bytes);
}

// The server goes away in the middle of a chunk and comes back on the same port: the chunk is
// asked for again by its range, and nothing before it is fetched twice.
TEST_F(QvOTAClient, ADownloadCutByTheServerResumesByRange)
{
    QvTestTempDir dir("qvota-cut");
    ::mkdir((dir / "www").c_str(), 0755);
    ::mkdir((dir / "www/slow").c_str(), 0755);
    const std::string bytes = otaRandomBytes(200000, 11);
    qvTestWriteFile(dir / "www/slow/p.bin", bytes);
    auto server = s_peers->startNginx(dir.path(), 0);
    ASSERT_TRUE(server);
    const std::string base = "https://127.0.0.1:" + std::to_string(server->port());
    qvTestWriteFile(dir / "www/d.json", R"({"version":"2","size":200000,"url":")" + base + R"(/slow/p.bin"})");
    Watch w(ota);
    ota.queryOTAInfo(base + "/d.json");
    ASSERT_TRUE(pumpUntil([&] { return w.infos > 0 || !w.failures.empty(); }));
    ASSERT_TRUE(ota.startOTA());
    ASSERT_TRUE(pumpUntil([&] { return !w.progress.empty() || w.ended(); }));
    ASSERT_FALSE(w.ended());
    const int port = server->port();
    server->stop(); // the second chunk is on its way at a throttled rate
    server = s_peers->startNginx(dir.path(), port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(pumpUntil([&] { return w.ended(); }));
    ASSERT_TRUE(w.failures.empty()) << w.failures[0];
    EXPECT_FALSE(w.retries.empty());
    int64_t next = 0;
    for (const auto& [offset, size] : driver->writes) {
        EXPECT_EQ(offset, next);
        next = offset + size;
    }
    EXPECT_EQ(next, 200000);
    EXPECT_TRUE(driver->bytes == bytes);
}

TEST(QvOTAChecks, TheInstalledDescriptionDecides)
{
    auto* driver = new MemoryDriver;
    QvOTADriver::setInstance(driver);
    struct Case
    {
        std::string installed;
        std::string offered;
        std::string driverError;
        std::string error; // empty: accepted
        bool needUpdate;
        std::string log = {}; // the one record the check leaves, as written
    };
    const std::vector<Case> cases = {
        {R"({"version":"1.0","productId":"A","hwVersion":"h1"})", R"({"version":"1.0","productId":"A"})", "", "", false,
            "QvOTA: already at version 1.0, skip"},
        {R"({"version":"1.0","productId":"B"})", R"({"version":"2.0","productId":"A"})", "", "product mismatch", false,
            "QvOTA: product mismatch, current=B target=A"},
        {R"({"version":"1.0","productId":""})", R"({"version":"2.0","productId":"A"})", "", "", true},
        {R"({"version":"1.0","productId":"B"})", R"({"version":"2.0"})", "", "", true},
        {R"({"hwVersion":"h1"})", R"({"version":"2.0","hwVersion":"h2"})", "", "hw version mismatch", false,
            "QvOTA: hw version mismatch, current=h1 target=h2"},
        {R"({"version":"1.0"})", R"({"version":"2.0"})", "updater not found: /x", "updater not found: /x", false},
        // An unreadable installed description checks nothing.
        {"[1]", R"({"version":"2.0"})", "", "", true, "QvOTA: readCurrentMeta failed: QvOTAMeta invalid format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installed + " / " + c.offered);
        MetaResource meta(c.installed);
        driver->verifyError = c.driverError;
        QvOTA ota;
        QvOTAUpdateInfo info;
        ASSERT_TRUE(ota.parseInfo(c.offered, info));
        QvTestLogSink logs(QvLogLevel::Debug);
        const QvResult<bool> r = ota.verify(info);
        if (c.error.empty()) {
            ASSERT_TRUE(r.isOk()) << r.errorMessage();
            EXPECT_EQ(r.value(), c.needUpdate);
        } else {
            ASSERT_TRUE(r.isError());
            EXPECT_EQ(r.errorMessage(), c.error);
        }
        std::vector<std::string> texts;
        for (const QvTestLogSink::Record& record : logs.records())
            texts.push_back(record.text);
        EXPECT_EQ(texts, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    }
    QvOTADriver::setInstance(new QvOTADriverNormal);
}

TEST(QvOTAChecks, ReadCurrentMetaFromTheResource)
{
    {
        MetaResource meta(R"({"version":"3","productId":"P","hwVersion":"H","upgradeTime":5000000000,"data":"d"})");
        const QvResult<QvOTAMeta> r = QvOTA::readCurrentMeta();
        ASSERT_TRUE(r.isOk());
        EXPECT_EQ(r.value().version, "3");
        EXPECT_EQ(r.value().upgradeTime, 5000000000);
        EXPECT_EQ(r.value().data, "d");
    }
    {
        MetaResource meta("{oops");
        EXPECT_EQ(QvOTA::readCurrentMeta().errorMessage().rfind("QvOTAMeta parse failed: ", 0), 0u);
    }
    {
        MetaResource meta("\"text\"");
        EXPECT_EQ(QvOTA::readCurrentMeta().errorMessage(), "QvOTAMeta invalid format");
    }
}

TEST(QvOTAChecks, ParseInfoTakesSixtyFourBitSizesAndRefusesWrongKinds)
{
    struct Case
    {
        std::string text;
        bool ok;
        int64_t size;
    };
    const std::vector<Case> cases = {
        {R"({"url":"u","size":150000})", true, 150000},
        {R"({"url":"u","size":3000000000})", true, 3000000000LL},
        {R"({"url":"u","size":9007199254740993})", true, 9007199254740993LL},
        {R"({"url":"u"})", true, 0},
        {R"({"url":"u","size":-1})", false, 0},
        {R"({"url":"u","size":"12"})", false, 0},
        {R"({"url":"u","size":1.5})", false, 0},
        {R"({"url":7})", false, 0},
        {"[]", false, 0},
        {"", false, 0},
        {"{", false, 0},
        {R"({"url":"u","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false, 0},
    };
    QvOTA ota;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QvOTAUpdateInfo info;
        ASSERT_EQ(ota.parseInfo(c.text, info), c.ok);
        if (c.ok) {
            EXPECT_EQ(info.size, c.size);
        }
    }
    QvOTAUpdateInfo info;
    ASSERT_TRUE(ota.parseInfo(R"({"version":"2","buildId":"b","productId":"p","hwVersion":"h","minVersion":"1",)"
                              R"("url":"u","signature":"s","reboot":false})",
        info));
    EXPECT_EQ(
        info.version + info.buildId + info.productId + info.hwVersion + info.minVersion + info.url + info.signature,
        "2bph1us");
    EXPECT_FALSE(info.raw["reboot"].asBool());
}

TEST(QvOTAChecks, RangesPastTwoGiB)
{
    const int64_t twoGiB = int64_t(1) << 31;
    struct Case
    {
        int64_t offset, chunk, total;
        std::string range;
    };
    const std::vector<Case> cases = {
        {0, 65536, 150000, "bytes=0-65535"},
        {131072, 65536, 150000, "bytes=131072-149999"},
        {twoGiB - 10, 65536, twoGiB + 100, "bytes=2147483638-2147483747"},
        {twoGiB - 65536, 65536, twoGiB + 100, "bytes=2147418112-2147483647"},
        {twoGiB * 3, 65536, twoGiB * 4, "bytes=6442450944-6442516479"},
        {5, INT64_MAX, 10, "bytes=5-9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QvOTA::rangeHeader(c.offset, c.chunk, c.total), c.range);
}

TEST(QvOTAChecks, JoinedPaths)
{
    EXPECT_EQ(otaJoinPath("", "ota"), "ota");
    EXPECT_EQ(otaJoinPath("/opt/app/", "ota"), "/opt/app/ota");
    EXPECT_EQ(otaJoinPath("C:\\app\\", "ota"), "C:\\app\\ota");
    EXPECT_EQ(otaJoinPath("/opt/app", "ota"), "/opt/app/ota");
}

} // namespace
