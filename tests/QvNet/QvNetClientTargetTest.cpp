/*
 * Checks how a client target is classified: whether a URL has a given scheme, and whether a host
 * name is left to the system resolver. The first two tests call the helpers directly, the second
 * with a hosts file of its own. The last one runs a real connect through an engine whose DNS
 * server is a UDP socket that stays silent.
 */
#include "QvNet/engine/QvNetClientTarget.h"
#include "EngineRecorder.h"
#include "QvNet/engine/QvNetEngine.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

TEST(QvNetClientTarget, SchemeComparedIgnoringCase)
{
    EXPECT_TRUE(qvNetUrlSchemeIs("https://h/", "https"));
    EXPECT_TRUE(qvNetUrlSchemeIs("HTTPS://h/", "https"));
    EXPECT_TRUE(qvNetUrlSchemeIs("hTTpS://h:8443/x", "https"));
    EXPECT_FALSE(qvNetUrlSchemeIs("http://h/", "https"));
    // The scheme has to be followed directly by "://", so a longer word starting with https, a
    // single slash and a bare "https" all fail.
    EXPECT_FALSE(qvNetUrlSchemeIs("httpsx://h/", "https"));
    EXPECT_FALSE(qvNetUrlSchemeIs("https:/h/", "https"));
    EXPECT_FALSE(qvNetUrlSchemeIs("https", "https"));
}

TEST(QvNetClientTarget, HostsFileNamesStayWithTheSystemResolver)
{
    QvTestTempDir dir;
    dir.save("hosts",
        "# comment line naming commented.test\n"
        "127.0.0.1\tlocalhost\n"
        "10.0.0.5  build-box Build.Alias   # build-box.comment\n"
        "::1 ip6-localhost\n");
    const std::string hosts = dir.file("hosts");
    EXPECT_TRUE(qvNetSystemResolves("localhost", hosts));
    // This hosts file does not exist, so localhost is accepted without an entry, in mixed case
    // too.
    EXPECT_TRUE(qvNetSystemResolves("LocalHost", "/nonexistent"));
    EXPECT_TRUE(qvNetSystemResolves("build-box", hosts));
    EXPECT_TRUE(qvNetSystemResolves("build.alias", hosts));
    EXPECT_TRUE(qvNetSystemResolves("ip6-localhost", hosts));
    // Text after # yields no names, on a line of its own or behind entries, and neither does the
    // address column.
    EXPECT_FALSE(qvNetSystemResolves("commented.test", hosts));
    EXPECT_FALSE(qvNetSystemResolves("build-box.comment", hosts));
    EXPECT_FALSE(qvNetSystemResolves("10.0.0.5", hosts));
    EXPECT_FALSE(qvNetSystemResolves("", hosts));
    EXPECT_FALSE(qvNetSystemResolves("example.org", hosts));
}

// A name of this machine's hosts file is reached although the configured resolver never answers.
TEST(QvNetClientTarget, EngineConnectsToHostsFileNameDespiteCustomDns)
{
    std::string name;
    std::ifstream in("/etc/hosts");
    for (std::string line; name.empty() && std::getline(in, line);) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string address, candidate;
        fields >> address;
        while (name.empty() && fields >> candidate)
            if (address == "127.0.0.1" && candidate != "localhost")
                name = candidate;
    }
    if (name.empty())
        GTEST_SKIP() << "no name for 127.0.0.1 besides localhost in /etc/hosts";
    Recorder r;
    QvNetEngine e;
    QvNetConn* silent = e.listen("udp://127.0.0.1:0", nullptr, nullptr);
    ASSERT_NE(silent, nullptr);
    ASSERT_TRUE(e.setDnsServers("udp://127.0.0.1:" + std::to_string(silent->loc.port), ""));
    QvNetConn* l = e.listen("127.0.0.1:0", Recorder::handler, &r);
    ASSERT_NE(l, nullptr);
    QvNetConn* c = e.connect(name + ":" + std::to_string(l->loc.port), Recorder::handler, &r);
    ASSERT_NE(c, nullptr);
    uint64_t id = c->id;
    // The wait also ends on a close, so a failed connect shows its error below instead of running
    // into the timeout.
    ASSERT_TRUE(pollUntil(e, [&] { return r.count(id, QVENG_EV_CONNECT) == 1 || r.closed(id); }));
    EXPECT_EQ(r.firstError(id), "");
    EXPECT_EQ(QvNetEngine::ipText(c->rem), "127.0.0.1");
}

} // namespace
