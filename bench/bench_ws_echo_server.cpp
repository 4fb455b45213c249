// A WebSocket echo server on QvWebSocketServer: every text or binary message goes back as it came.
// bench/run_ws_echo.sh sets it beside the npm ws package's server under the same driving client.
// Usage: bench_ws_echo_server PORT
#include "QvCore/QvApplication.h"
#include "QvNet/QvWebSocket.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    QvApplication app;
    QvWebSocketServer server;
    connect(&server.newConnection, [&] {
        while (QvWebSocket* socket = server.nextPendingConnection()) {
            connect(&socket->textMessageReceived, [socket](const std::string& text) { socket->sendTextMessage(text); });
            connect(
                &socket->binaryMessageReceived, [socket](const QvByteArray& data) { socket->sendBinaryMessage(data); });
            connect(&socket->disconnected, [socket] { socket->deleteLater(); });
        }
    });
    if (!server.listen("127.0.0.1", std::atoi(argv[1]))) {
        std::fprintf(stderr, "cannot listen on port %s\n", argv[1]);
        return 1;
    }
    return app.exec();
}
