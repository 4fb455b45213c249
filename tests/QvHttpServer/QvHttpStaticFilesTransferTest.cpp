// Static file bodies as the network thread sends them (sendfile on plain TCP, large reads on
// TLS), checked by outside clients, and what happens when the peer or the file misbehaves.
#include "QvHttpServer/QvHttpStaticFiles.h"

#include "QvCore/QvFileInfo.h"
#include "tests/QvHttpServer/HttpClientTest.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Sized
{
    const char* name;
    int size;
};

// Across the sizes that matter: nothing, one byte, one block, and several sendfile turns.
const Sized kFiles[] = {
    {"zero.bin", 0}, {"one.bin", 1}, {"ten.bin", 10 << 10}, {"mega.bin", 1 << 20}, {"twelve.bin", 12 << 20}};

std::string bytePattern(int size)
{
    std::string out(size_t(size), '\0');
    for (int i = 0; i < size; ++i)
        out[size_t(i)] = char((i * 31 + i / 4099) & 0xff);
    return out;
}

// Fetches the names on one kept-alive connection, whole and in ranges, and compares each body
// with the file: "<name> ok" or what went wrong.
const char* const kPythonPeer = R"PY(
import http.client, os, ssl, sys
port, tls, root = int(sys.argv[1]), sys.argv[2] == "tls", sys.argv[3]
names = sys.argv[4:]
if tls:
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=20, context=ssl._create_unverified_context())
else:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
def get(name, rng=None):
    conn.request("GET", "/" + name, headers={"Range": rng} if rng else {})
    r = conn.getresponse()
    return r.status, r.read()
for name in names:
    want = open(os.path.join(root, name), "rb").read()
    status, body = get(name)
    print(name, "ok" if status == 200 and body == want else "bad %d %d" % (status, len(body)))
    if len(want) < 2:
        continue
    # The first byte, the last one, one across a sendfile turn, and the tail.
    mid = min(len(want) - 2, 4 << 20)
    for rng, start, end in (("bytes=0-0", 0, 0), ("bytes=-1", len(want) - 1, len(want) - 1),
                            ("bytes=%d-%d" % (mid - 3, mid + 1), mid - 3, mid + 1),
                            ("bytes=%d-" % (len(want) // 2), len(want) // 2, len(want) - 1)):
        status, body = get(name, rng)
        if status != 206 or body != want[start:end + 1]:
            print(name, rng, "bad", status, len(body))
)PY";

// The same names with node's client, each on a kept-alive agent.
const char* const kNodePeer = R"JS(
const [port, mode, root, ...names] = process.argv.slice(2);
const lib = require(mode === "tls" ? "https" : "http");
const fs = require("fs");
const agent = new lib.Agent({keepAlive: true, maxSockets: 1});
(async () => {
  for (const name of names) {
    const want = fs.readFileSync(root + "/" + name);
    const body = await new Promise((resolve, reject) => {
      lib.get({host: "127.0.0.1", port, path: "/" + name, agent, rejectUnauthorized: false}, (res) => {
        const parts = [];
        res.on("data", (d) => parts.push(d));
        res.on("end", () => resolve(Buffer.concat(parts)));
      }).on("error", reject);
    });
    console.log(name, body.equals(want) ? "ok" : "bad " + body.length);
  }
  agent.destroy();
})();
)JS";

class StaticTransfer : public HttpClientTest
{
protected:
    static void SetUpTestSuite()
    {
        dir = new QvTestTempDir;
        ASSERT_EQ(::mkdir(dir->file("www").c_str(), 0755), 0);
        for (const Sized& f : kFiles)
            dir->save(std::string("www/") + f.name, bytePattern(f.size));
        dir->save("peer.py", kPythonPeer);
        dir->save("peer.js", kNodePeer);
        qvTestRun("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout "
            + dir->file("srv.key") + " -out " + dir->file("srv.crt") + " 2>/dev/null");
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    void SetUp() override
    {
        HttpClientTest::SetUp();
        server.addRoute("/<path:path>", new QvHttpStaticFiles(dir->file("www")));
        tls.setSsl("", qvTestReadFile(dir->file("srv.crt")), qvTestReadFile(dir->file("srv.key")));
        tls.addRoute("/<path:path>", new QvHttpStaticFiles(dir->file("www")));
        ASSERT_TRUE(tls.listen("127.0.0.1", 0));
    }

    static std::string names()
    {
        std::string out;
        for (const Sized& f : kFiles)
            out += std::string(" ") + f.name;
        return out;
    }
    static std::string allOk()
    {
        std::string out;
        for (const Sized& f : kFiles)
            out += std::string(f.name) + " ok\n";
        return out;
    }
    std::string peerArgs(const QvHttpServer& on, const char* mode) const
    {
        return " " + std::to_string(on.port()) + " " + mode + " " + dir->file("www") + names();
    }

    QvHttpServer tls;
    static QvTestTempDir* dir;
};

QvTestTempDir* StaticTransfer::dir = nullptr;

TEST_F(StaticTransfer, PythonNodeAndCurlGetEveryFileWholeAndInRanges)
{
    for (const char* mode : {"plain", "tls"}) {
        const QvHttpServer& on = std::string(mode) == "tls" ? tls : server;
        EXPECT_EQ(run("python3 " + dir->file("peer.py") + peerArgs(on, mode), 60000), allOk()) << mode;
        EXPECT_EQ(run("node " + dir->file("peer.js") + peerArgs(on, mode), 60000), allOk()) << mode;
        // curl on one connection for all of them, each body to its own file.
        const std::string scheme = std::string(mode) == "tls" ? "https" : "http";
        std::string fetch = "curl -s -k --max-time 30";
        std::string check;
        for (const Sized& f : kFiles) {
            fetch += " -o " + dir->file(std::string("got-") + f.name) + " " + scheme
                + "://127.0.0.1:" + std::to_string(on.port()) + "/" + f.name;
            check +=
                " && cmp -s " + dir->file(std::string("got-") + f.name) + " " + dir->file(std::string("www/") + f.name);
        }
        EXPECT_EQ(run(fetch + check + " && echo same", 60000), "same\n") << mode;
    }
}

// A peer that takes nothing is dropped after the send time-out; the file goes with it.
TEST_F(StaticTransfer, ReaderThatStopsIsDroppedAndTheFileClosed)
{
    ScopedNetConfig config([](QvNetConfig& c) { c.httpSendTimeoutMs = 300; });
    QvHttpServer timed;
    timed.addRoute("/<path:path>", new QvHttpStaticFiles(dir->file("www")));
    ASSERT_TRUE(timed.listen("127.0.0.1", 0));
    const std::string path = QvFileInfo::resolvedPath(dir->file("www/twelve.bin"));
    RawClient reader(timed.port(), 4096);
    reader.send("GET /twelve.bin HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(pumpUntil([&] { return openCount(path) == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return openCount(path) == 0; }, 30000));
    EXPECT_TRUE(reader.waitClosed());
    EXPECT_LT(reader.received.size(), size_t(12 << 20));
}

// A file cut short while it goes out ends the connection before the promised length, on plain
// TCP and on TLS alike: the client sees a short body and the end, not a hang.
TEST_F(StaticTransfer, FileTruncatedWhileSentEndsTheConnection)
{
    for (const char* mode : {"plain", "tls"}) {
        const std::string name = std::string("cut-") + mode + ".bin";
        dir->save("www/" + name, bytePattern(12 << 20));
        const std::string path = QvFileInfo::resolvedPath(dir->file("www/" + name));
        const QvHttpServer& on = std::string(mode) == "tls" ? tls : server;
        // The client reads the head, then pauses until the file is cut, then reads to the end.
        dir->save("cut.py", R"PY(
import socket, ssl, sys, os
port, tls, name, path = int(sys.argv[1]), sys.argv[2] == "tls", sys.argv[3], sys.argv[4]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
s.settimeout(20)
if tls:
    s = ssl._create_unverified_context().wrap_socket(s)
s.sendall(b"GET /" + name.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
got = b""
while b"\r\n\r\n" not in got:
    got += s.recv(4096)
os.truncate(path, 1 << 20)
try:
    while True:
        d = s.recv(1 << 16)
        if not d:
            break
        got += d
except (ConnectionError, ssl.SSLError):
    pass
head, body = got.split(b"\r\n\r\n", 1)
print("short" if len(body) < (12 << 20) else "whole", b"Content-Length: 12582912" in head)
)PY");
        EXPECT_EQ(run("python3 " + dir->file("cut.py") + " " + std::to_string(on.port()) + " " + mode + " " + name + " "
                          + path,
                      60000),
            "short True\n")
            << mode;
        EXPECT_TRUE(pumpUntil([&] { return openCount(path) == 0; })) << mode;
    }
}

} // namespace
