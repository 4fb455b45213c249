#include "QvNet/QvNetworkInterface.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The oracle: `ip -4 -o addr` of the interfaces whose `ip -o link` flags hold UP, without the
// loopback and unassigned addresses, as lines "name ip".
const char* const IpOracle = R"(import re, subprocess
def run(*args):
    return subprocess.run(['ip', *args], capture_output=True, text=True, check=True).stdout
up = set()
for line in run('-o', 'link').splitlines():
    m = re.match(r'\d+: ([^:@]+)(@\S+)?: <([^>]*)>', line)
    if m and 'UP' in m.group(3).split(','):
        up.add(m.group(1))
for line in run('-4', '-o', 'addr').splitlines():
    fields = line.split()
    name, ip = fields[1], fields[3].split('/')[0]
    if name in up and ip != '0.0.0.0' and not ip.startswith('127.'):
        print(name, ip)
)";

std::string listed(const std::vector<QvNetworkInterfaceInfo>& list)
{
    std::string out;
    for (const QvNetworkInterfaceInfo& info : list)
        out += info.name + " " + info.ip + "\n";
    return out;
}

} // namespace

TEST(QvNetworkInterface, ListsWhatIpShowsOnThisMachine)
{
    QvTestTempDir dir;
    dir.save("oracle.py", IpOracle);
    int status = -1;
    const std::string expected = qvTestRun("/usr/bin/python3 " + dir.file("oracle.py"), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(listed(QvNetworkInterface::allInterfaces()), expected);
}

TEST(QvNetworkInterface, InANamespaceOfItsOwnLeavesOutLoopbackDownInterfacesAndIpv6)
{
    if (std::system("unshare -rn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespaces for this user";
    QvTestTempDir dir;
    dir.save("oracle.py", IpOracle);
    const std::string helper = std::string(QV_TEST_BINARY_DIR) + "/helpers/QvNetIfaceList";
    // v0 is up with two IPv4 addresses and one IPv6 address; its peer v1 holds an address but
    // stays down.
    dir.save("setup.sh",
        "set -e\n"
        "ip link set lo up\n"
        "'" + helper
            + "' > lo-only.txt\n"
              "ip link add v0 type veth peer name v1\n"
              "ip addr add 10.1.0.1/24 dev v0\n"
              "ip addr add 10.1.0.2/24 dev v0\n"
              "ip -6 addr add fd00::1/64 dev v0\n"
              "ip addr add 10.2.0.1/24 dev v1\n"
              "ip link set v0 up\n"
              "'"
            + helper
            + "' > listed.txt\n"
              "/usr/bin/python3 oracle.py > oracle.txt\n");
    ASSERT_EQ(dir.shell("unshare -rn sh setup.sh"), 0);
    EXPECT_EQ(dir.load("lo-only.txt"), "");
    EXPECT_EQ(dir.load("listed.txt"), "v0 10.1.0.1\nv0 10.1.0.2\n");
    EXPECT_EQ(dir.load("listed.txt"), dir.load("oracle.txt"));
}
