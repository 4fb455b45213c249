#pragma once
// Outside programs used as peers by the network tests, and the test CA they share.

#include "tests/common/QvTestChildPeer.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestNetConfig.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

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
