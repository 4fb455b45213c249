// The HTTP server under load: a 13-byte answer on "/hello" and the files below a directory on
// "/static/...". It serves until killed; run_http_server.sh drives it with wrk beside nginx and
// node's http server, which answer the same bytes.
// Usage: bench_http_server <port> <root directory holding static/>
#include "QvCore/QvApplication.h"
#include "QvHttpServer/QvHttpHandler.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServer.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvHttpServer/QvHttpStaticFiles.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

class HelloHandler : public QvHttpHandler
{
public:
    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        QvHttpRespone respone;
        respone.setText("Hello, World!");
        client->response(std::move(respone), request);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <root>\n", argv[0]);
        return 2;
    }
    QvApplication app;
    QvHttpServer server(nullptr);
    server.addRoute("/hello", new HelloHandler);
    server.addRoute("/static/<path:path>", new QvHttpStaticFiles(argv[2]));
    if (!server.listen("127.0.0.1", std::atoi(argv[1]))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", argv[1]);
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    return app.exec();
}
