#pragma once
// Outside programs used as peers by the network tests, and the test CA they share.

#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestListener.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A child program with a pipe to its stdin and one from its stdout and stderr together.
class ChildPeer
{
public:
    explicit ChildPeer(const std::vector<std::string>& argv);
    ~ChildPeer();
    ChildPeer(const ChildPeer&) = delete;
    ChildPeer& operator=(const ChildPeer&) = delete;

    void writeInput(const std::string& text);
    void closeInput();
    std::string readAvailable(); // appends what is there to output() and returns all output
    bool waitForOutput(const std::string& text, int ms); // blocks until the output holds text
    bool finished(); // true once the child has exited
    const std::string& output() const { return m_output; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_exited = false;
    std::string m_output;
};

// socat listening on 127.0.0.1:port (forking per connection when asked), each connection
// joined to `peer` (an address such as "PIPE" or "SYSTEM:..."); returns once it listens.
std::unique_ptr<ChildPeer> socatListener(int port, const std::string& peer, bool fork = false);

// PEM files made once per test process: a CA, "localhost"/127.0.0.1 server, "other.test" server,
// a client certificate, and a self-signed server certificate outside the CA.
struct TestCerts
{
    std::string dir;
    std::string caFile, serverCertFile, serverKeyFile, otherCertFile, otherKeyFile;
    std::string clientCertFile, clientKeyFile;
    std::string ca, serverCert, serverKey, clientCert, clientKey, selfCert, selfKey;
};
const TestCerts& testCerts();
