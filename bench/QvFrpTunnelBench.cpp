// The two ends of the port-forwarding tunnel as programs, for bench/run_frp_tunnel.sh, which
// drives traffic through them beside a direct connection and a socat relay.
// QvFrpTunnelBench server PORT TOKEN REMOTEPORT: a tunnel server on 127.0.0.1:PORT allowing
// REMOTEPORT. QvFrpTunnelBench client PORT TOKEN LOCALPORT REMOTEPORT: a tunnel client of it that
// forwards REMOTEPORT to 127.0.0.1:LOCALPORT; prints "ready" once its hand was accepted.
#include "QvCore/QvApplication.h"
#include "QvFrp/QvFrpClient.h"
#include "QvFrp/QvFrpServer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    QvApplication app;
    if (mode == "server" && argc == 5) {
        QvFrpServer server;
        QvFrpServerConfig config;
        config.token = argv[3];
        config.allowedPorts = {std::atoi(argv[4])};
        server.setConfig(config);
        if (!server.listen("127.0.0.1", std::atoi(argv[2]))) {
            std::fprintf(stderr, "%s\n", server.errorString().c_str());
            return 1;
        }
        return qvApp->exec();
    }
    if (mode == "client" && argc == 6) {
        QvFrpClient client;
        QvFrpClientConfig config;
        config.serverIp = "127.0.0.1";
        config.serverPort = std::atoi(argv[2]);
        config.token = argv[3];
        config.addProxy("bench", "127.0.0.1", std::atoi(argv[4]), std::atoi(argv[5]));
        client.setConfig(config);
        client.connectToServer();
        if (!client.waitForConnected(10000)) {
            std::fprintf(stderr, "the tunnel server did not accept the hand\n");
            return 1;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        return qvApp->exec();
    }
    std::fprintf(stderr, "usage: %s server PORT TOKEN REMOTEPORT | client PORT TOKEN LOCALPORT REMOTEPORT\n", argv[0]);
    return 2;
}
