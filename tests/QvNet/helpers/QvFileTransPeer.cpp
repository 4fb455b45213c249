// The far end of the file-transfer tests: a packet server on 127.0.0.1 whose file transfer
// serves the given root directory ("" for none).
// Usage: QvFileTransPeer <port> <root> [token]
#include "QvCore/QvApplication.h"
#include "QvCore/QvLogManager.h"
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetServer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: QvFileTransPeer <port> <root> [token]\n");
        return 2;
    }
    QvApplication app;
    // The test reads this process's output only now and then: keep it short.
    QvLogManager::instance()->setLogLevel(3);
    QvNetServer server;
    if (argc > 3)
        server.setToken(argv[3]);
    QvNetFileTrans trans;
    trans.setServer(&server);
    trans.setRootDir(argv[2]);
    connect(
        &server.packetReceived, [&](unsigned long id, std::shared_ptr<QvNetPack> pack) { trans.recvPack(id, pack); });
    connect(&server.clientDisconnected, [&](unsigned long id) { trans.closeConn(id); });
    if (!server.listen("127.0.0.1", std::atoi(argv[1]))) {
        std::printf("LISTEN FAILED\n");
        return 1;
    }
    std::printf("LISTENING\n");
    std::fflush(stdout);
    return app.exec();
}
