#include "NetTestPeers.h"

#include "tests/common/QvTestTempDir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

std::unique_ptr<ChildPeer> socatListener(int port, const std::string& peer, bool fork)
{
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr" + (fork ? ",fork" : "");
    auto child = std::make_unique<ChildPeer>(std::vector<std::string>{"socat", "-d", "-d", "-t", "10", listen, peer});
    if (!child->waitForOutput("listening on", 30000))
        ADD_FAILURE() << "socat did not listen: " << child->output();
    return child;
}

namespace {

TestCerts makeCerts(const std::string& dir)
{
    TestCerts c;
    c.dir = dir;
    const std::string script = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=QvTestCA \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
issue() { # name subject san
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
issue server localhost DNS:localhost,IP:127.0.0.1
issue other other.test DNS:other.test
issue client qvclient DNS:qvclient
key self.key
openssl req -x509 -new -key self.key -out self.pem -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
)";
    qvTestWriteFile(c.dir + "/make.sh", script);
    if (std::system(("bash " + c.dir + "/make.sh " + c.dir).c_str()) != 0)
        throw std::runtime_error("openssl could not make the test certificates");
    c.caFile = c.dir + "/ca.pem";
    c.serverCertFile = c.dir + "/server.pem";
    c.serverKeyFile = c.dir + "/server.key";
    c.otherCertFile = c.dir + "/other.pem";
    c.otherKeyFile = c.dir + "/other.key";
    c.clientCertFile = c.dir + "/client.pem";
    c.clientKeyFile = c.dir + "/client.key";
    c.ca = qvTestReadFile(c.caFile);
    c.serverCert = qvTestReadFile(c.serverCertFile);
    c.serverKey = qvTestReadFile(c.serverKeyFile);
    c.clientCert = qvTestReadFile(c.clientCertFile);
    c.clientKey = qvTestReadFile(c.clientKeyFile);
    c.selfCert = qvTestReadFile(c.dir + "/self.pem");
    c.selfKey = qvTestReadFile(c.dir + "/self.key");
    return c;
}

} // namespace

const TestCerts& testCerts()
{
    struct Holder
    {
        QvTestTempDir dir{"qvnet-certs"};
        TestCerts certs = makeCerts(dir.path());
    };
    static const Holder holder;
    return holder.certs;
}
