// The default update driver through whole runs of a child program copied into a scratch
// directory: its "ota" directory, its description and its "qvupdater" (a stub that records the
// job it is given) are the test's own.
#include "QvCore/QvZip.h"
#include "tests/QvOTA/OtaTestPeers.h"
#include "tests/common/QvTestChildPeer.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

bool waitFor(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A program directory holding a copy of the runner and, unless told otherwise, a stub updater.
class AppDir
{
public:
    explicit AppDir(bool withUpdater = true)
    {
        std::filesystem::copy_file(std::string(QV_TEST_BINARY_DIR) + "/helpers/QvOtaRunner", program());
        ::mkdir(ota("").c_str(), 0755);
        if (withUpdater) {
            qvTestWriteFile(m_dir / "qvupdater",
                "#!/bin/sh\nd=$(dirname \"$0\")\ncp \"$1\" \"$d/updater-job.json\"\n"
                "printf '%s\\n' \"$#\" \"$@\" > \"$d/args.tmp\"\nmv \"$d/args.tmp\" \"$d/updater-args\"\n");
            ::chmod((m_dir / "qvupdater").c_str(), 0755);
        }
    }
    std::string path() const { return m_dir.path(); }
    std::string program() const { return m_dir / "QvOtaRunner"; }
    std::string ota(const std::string& name) const { return m_dir / ("ota/" + name); }
    std::string file(const std::string& name) const { return m_dir / name; }

    // Runs the program to its end (its input closed at once) and returns what it printed.
    std::string run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildPeer child(argv);
        child.closeInput();
        EXPECT_TRUE(waitFor([&] { return child.finished(); })) << child.readAvailable();
        return child.readAvailable();
    }

private:
    QvTestTempDir m_dir{"qvota-app"};
};

class QvOTADriverNormalRun : public testing::Test
{
protected:
    static void SetUpTestSuite() { s_peers = new OtaPeers; }
    static void TearDownTestSuite()
    {
        delete s_peers;
        s_peers = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_peers->ready()); }

    // A zip package under www/name; returns its bytes.
    static std::string makePackage(const std::string& name)
    {
        QvZip zip;
        const std::string program = otaRandomBytes(50000, 3);
        zip.addFile("bin/app", QvByteArray(program.data(), int(program.size())));
        zip.addFile("readme.txt", QvByteArray("version two\n", 12));
        EXPECT_TRUE(zip.zip(s_peers->www(name), 6).isOk());
        return qvTestReadFile(s_peers->www(name));
    }
    // A description under www/name with the package's URL path, size and signature and further members.
    static std::string describe(const std::string& name, const std::string& packagePath, int64_t size,
        const std::string& signature, const std::string& more = "")
    {
        std::string json = R"({"version":"2.0","productId":"P","hwVersion":"H","url":")" + s_peers->https(packagePath)
            + R"(","size":)" + std::to_string(size);
        if (!signature.empty())
            json += R"(,"signature":")" + signature + "\"";
        qvTestWriteFile(s_peers->www(name), json + more + "}");
        return s_peers->https("/" + name);
    }
    static std::vector<std::string> update(const std::string& url, const std::string& key = "")
    {
        return {"update", url, s_peers->caFile(), key.empty() ? s_peers->publicKeyFile() : key};
    }

    static inline OtaPeers* s_peers = nullptr;
};

TEST_F(QvOTADriverNormalRun, ASignedPackageIsHandedToTheUpdaterAndTheProgramEnds)
{
    AppDir app;
    qvTestWriteFile(app.ota("meta.json"), R"({"version":"1.0","productId":"P"})");
    const std::string zip = makePackage("signed.zip");
    const std::string out = app.run(
        update(describe("signed.json", "/signed.zip", int64_t(zip.size()), s_peers->sign(s_peers->www("signed.zip")))));
    EXPECT_NE(out.find("info needUpdate=1"), std::string::npos) << out;
    EXPECT_NE(out.find("finished"), std::string::npos) << out;
    EXPECT_EQ(out.find("still running"), std::string::npos) << out; // the program ended for the updater
    ASSERT_TRUE(waitFor([&] { return exists(app.file("updater-args")); })) << out;
    EXPECT_EQ(qvTestReadFile(app.file("updater-args")), "1\n" + app.ota("job.json") + "\n");
    EXPECT_EQ(qvTestReadFile(app.file("updater-job.json")),
        R"({"appDir":")" + app.path() + R"(","appFile":")" + app.program() + R"(","package":")" + app.ota("package.zip")
            + R"(","restart":true})");
    EXPECT_TRUE(qvTestReadFile(app.ota("package.zip")) == zip);
    EXPECT_FALSE(exists(app.ota("package.zip.part")));
    EXPECT_EQ(qvTestReadFile(app.ota("update_flag.txt")), "update\n");

    EXPECT_NE(app.run({"flag"}).find("reboot=1"), std::string::npos);
    const std::string rolledBack = app.run({"rollback"});
    EXPECT_NE(rolledBack.find("rollback not supported, flag cleared"), std::string::npos) << rolledBack;
    EXPECT_NE(rolledBack.find("reboot=0"), std::string::npos);
    qvTestWriteFile(app.ota("update_flag.txt"), "update\n");
    const std::string valid = app.run({"mark-valid"});
    EXPECT_NE(valid.find("OTA reboot flag cleared"), std::string::npos) << valid;
    EXPECT_NE(valid.find("reboot=0"), std::string::npos);
}

TEST_F(QvOTADriverNormalRun, TheDifferenceReportGoesToTheDescriptionsOrigin)
{
    AppDir app;
    qvTestWriteFile(app.ota("meta.json"), R"({"version":"1.0"})");
    const std::string zip = makePackage("reported.zip");
    const std::string url =
        describe("reported.json", "/reported.zip", int64_t(zip.size()), s_peers->sign(s_peers->www("reported.zip")),
            R"(,"reboot":false,"reportUrl":")" + s_peers->https("/report") + "\"");
    std::vector<std::string> argv = {app.program()};
    for (const std::string& a : update(url))
        argv.push_back(a);
    std::filesystem::remove_all(s_peers->reportsDir());
    std::filesystem::create_directory(s_peers->reportsDir());
    ChildPeer child(argv);
    ASSERT_TRUE(child.waitForOutput("finished", 30000)) << child.readAvailable();
    const std::string reportFile = s_peers->reportsDir() + "/report-0";
    ASSERT_TRUE(waitFor([&] { return exists(reportFile); })) << child.readAvailable();
    ASSERT_TRUE(child.waitForOutput("diff info uploaded", 30000)) << child.readAvailable();
    child.closeInput();
    ASSERT_TRUE(waitFor([&] { return child.finished(); }));
    EXPECT_NE(child.readAvailable().find("still running, state 4"), std::string::npos);
    EXPECT_FALSE(exists(app.file("updater-args")));

    const std::string recorded = qvTestReadFile(reportFile);
    const size_t eol = recorded.find('\n');
    EXPECT_EQ(recorded.substr(0, eol), "application/json");
    const std::string text = recorded.substr(eol + 1);
    size_t last = 0;
    for (const char* key : {"\"files\":[{\"compressedSize\":", "\"fromVersion\":\"1.0\"", "\"hwVersion\":\"H\"",
             "\"packageSize\":", "\"productId\":\"P\"", "\"time\":", "\"toVersion\":\"2.0\"",
             "\"type\":\"ota_diff\"}"}) {
        const size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key << " in " << text;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    Json::Value report;
    std::istringstream in(text);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &report, nullptr));
    EXPECT_EQ(report["packageSize"].asInt64(), int64_t(zip.size()));
    EXPECT_GT(report["time"].asInt64(), 1700000000);
    ASSERT_EQ(report["files"].size(), 2u);
    EXPECT_EQ(report["files"][0]["name"].asString(), "bin/app");
    EXPECT_EQ(report["files"][0]["size"].asInt64(), 50000);
    EXPECT_GT(report["files"][0]["compressedSize"].asInt64(), 0);
    EXPECT_EQ(report["files"][1]["name"].asString(), "readme.txt");
    EXPECT_EQ(report["files"][1]["size"].asInt64(), 12);
}

// Each refusal is told, and nothing is left under the package's final name nor handed over.
TEST_F(QvOTADriverNormalRun, RefusedPackagesLeaveNothingUnderTheFinalName)
{
    const std::string zip = makePackage("refused.zip");
    ::mkdir(s_peers->www("norange").c_str(), 0755);
    qvTestWriteFile(s_peers->www("norange/refused.zip"), zip);
    const int64_t size = int64_t(zip.size());
    const std::string good = s_peers->sign(s_peers->www("refused.zip"));
    struct Case
    {
        const char* what;
        std::string url;
        std::string failure;
        std::string log;
        std::string key = "";
        bool withUpdater = true;
    };
    const std::vector<Case> cases = {
        {"signed with another key",
            describe("r-other.json", "/refused.zip", size, s_peers->sign(s_peers->www("refused.zip"), "other")),
            "failed: driver finish failed", "package signature does not verify"},
        {"not signed", describe("r-none.json", "/refused.zip", size, ""), "failed: driver finish failed",
            "package has no signature"},
        {"signature that is no signature", describe("r-junk.json", "/refused.zip", size, "AAAA"),
            "failed: driver finish failed", "package signature does not verify"},
        {"checked with another key", describe("r-key.json", "/refused.zip", size, good), "failed: driver finish failed",
            "package signature does not verify", s_peers->publicKeyFile("other")},
        {"no key configured", describe("r-nokey.json", "/refused.zip", size, good), "failed: driver finish failed",
            "no public key configured", "/nonexistent.pub"},
        {"longer than described", describe("r-short.json", "/norange/refused.zip", size - 1, good),
            "failed: driver finish failed",
            "package size mismatch, expect " + std::to_string(size - 1) + " got " + std::to_string(size)},
        {"shorter than described", describe("r-long.json", "/refused.zip", size + 1, good),
            "failed: download failed: HttpError 416", ""},
        {"no updater", describe("r-noupd.json", "/refused.zip", size, good), "failed: updater not found: ", "", "",
            false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppDir app(c.withUpdater);
        const std::string out = app.run(update(c.url, c.key));
        EXPECT_NE(out.find(c.failure), std::string::npos) << out;
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
        EXPECT_EQ(out.find("\nfinished"), std::string::npos) << out;
        EXPECT_FALSE(exists(app.ota("package.zip")));
        EXPECT_FALSE(exists(app.ota("update_flag.txt")));
        EXPECT_FALSE(exists(app.file("updater-args")));
    }
}

TEST_F(QvOTADriverNormalRun, AJobThatCannotBeWrittenLeavesTheProgramRunning)
{
    AppDir app;
    ::mkdir(app.ota("job.json").c_str(), 0755);
    const std::string zip = makePackage("stuck.zip");
    const std::string out = app.run(
        update(describe("stuck.json", "/stuck.zip", int64_t(zip.size()), s_peers->sign(s_peers->www("stuck.zip")))));
    EXPECT_NE(out.find("write job failed"), std::string::npos) << out;
    EXPECT_NE(out.find("still running, state 4"), std::string::npos) << out;
    EXPECT_EQ(qvTestReadFile(app.ota("update_flag.txt")), "update\n");
    EXPECT_FALSE(exists(app.file("updater-args")));
    EXPECT_NE(app.run({"flag"}).find("reboot=1"), std::string::npos);
}

// Sizes and offsets past 2 GiB in a sparse file: a write straddling 2^31 lands where it belongs,
// and the size and signature checks see the whole file.
TEST_F(QvOTADriverNormalRun, APackagePastTwoGiBIsNotCut)
{
    const int64_t total = (int64_t(1) << 31) + 4096;
    const int64_t offset = (int64_t(1) << 31) - 2048;
    const std::string tail = otaRandomBytes(6144, 5);
    QvTestTempDir dir("qvota-sparse");
    const std::string expected = dir / "expected";
    {
        std::FILE* f = std::fopen(expected.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(::pwrite(::fileno(f), tail.data(), tail.size(), offset), ssize_t(tail.size()));
        std::fclose(f);
    }
    qvTestWriteFile(dir / "tail", tail);
    AppDir app;
    const std::string out = app.run({"sparse", std::to_string(total), std::to_string(offset), dir / "tail",
        s_peers->sign(expected), s_peers->publicKeyFile()});
    EXPECT_NE(out.find("finish ok"), std::string::npos) << out;
    struct stat st;
    ASSERT_EQ(::stat(app.ota("package.zip").c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_size), total);
    std::string back(tail.size(), '\0');
    std::FILE* f = std::fopen(app.ota("package.zip").c_str(), "rb");
    ASSERT_TRUE(f);
    EXPECT_EQ(::pread(::fileno(f), back.data(), back.size(), offset), ssize_t(back.size()));
    std::fclose(f);
    EXPECT_TRUE(back == tail);
}

} // namespace
