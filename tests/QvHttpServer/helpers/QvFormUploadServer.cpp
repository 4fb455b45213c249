// A form upload server in a process of its own, so that a test can read the memory it took
// for an upload (VmHWM in /proc/<pid>/status).
// Usage: QvFormUploadServer <upload dir> <max body bytes>; prints "PORT <n>" once listening.
#include "QvCore/QvApplication.h"
#include "QvCore/QvLogManager.h"
#include "QvHttpServer/QvHttpFormUploadHandler.h"
#include "QvHttpServer/QvHttpServer.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: QvFormUploadServer <upload dir> <max body bytes>\n");
        return 2;
    }
    QvApplication app;
    QvLogManager::instance()->setLogLevel(3);
    QvHttpServer server;
    auto* handler = new QvHttpFormUploadHandler;
    handler->setUploadDir(argv[1]);
    handler->setMaxBodySize(std::atoll(argv[2]));
    server.addRoute("/form", handler);
    if (!server.listen("127.0.0.1", 0)) {
        std::printf("LISTEN FAILED\n");
        return 1;
    }
    std::printf("PORT %d\n", server.port());
    std::fflush(stdout);
    return app.exec();
}
