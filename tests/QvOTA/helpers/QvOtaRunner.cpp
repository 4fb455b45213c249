// Child program of the update tests, run from a copy in a scratch directory so that the default
// driver's "ota" directory and "qvupdater" are the test's own. Prints what happens, one line each:
//
//   QvOtaRunner update <description url> <CA file> <public key file> [allow-http]
//       one whole run; after "finished" it stays until its standard input ends (a report may travel)
//   QvOtaRunner sparse <total> <offset> <bytes file> <signature> <public key file>
//       begin(total), one write of the file's bytes at offset, finish
//   QvOtaRunner flag | mark-valid | rollback
//       the flag operations, then "reboot=0|1"
#include "QvCore/QvApplication.h"
#include "QvCore/QvLogSink.h"
#include "QvCore/QvTimer.h"
#include "QvOTA/QvOTA.h"
#include "QvOTA/QvOTADriverNormal.h"
#include "tests/common/QvTestFile.h"

#include <json/json.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const QvLogSink kSink{[](int, int, const std::string& text) { say("log: " + text); }, [] { return 0; }};

QvOTADriverNormal* driver() { return static_cast<QvOTADriverNormal*>(QvOTADriver::instance()); }

bool stdinEnded()
{
    pollfd p{0, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) > 0 && ::read(0, &byte, 1) <= 0;
}

int update(QvApplication& app, int argc, char** argv)
{
    if (argc < 5)
        return 2;
    QvSSLConfig ssl;
    ssl.ca = qvTestReadFile(argv[3]);
    driver()->setSsl(ssl);
    if (!driver()->setPublicKey(qvTestReadFile(argv[4])))
        say("no key");
    QvOTA ota;
    ota.setSsl(ssl);
    ota.setAllowInsecureHttp(argc > 5 && std::string(argv[5]) == "allow-http");
    QvTimer stdinWatch(nullptr);
    connect(&stdinWatch.timeout, &ota, [&app] {
        if (stdinEnded())
            app.exit(0);
    });
    connect(&ota.infoReady, &ota, [&ota] {
        say("info needUpdate=" + std::to_string(int(ota.info().needUpdate)));
        ota.startOTA();
    });
    connect(&ota.retrying, &ota, [](int n) { say("retrying " + std::to_string(n)); });
    connect(&ota.failed, &ota, [&app](const std::string& why) {
        say("failed: " + why);
        app.exit(1);
    });
    connect(&ota.finished, &ota, [&stdinWatch] {
        say("finished");
        stdinWatch.start(20);
    });
    ota.queryOTAInfo(argv[2]);
    const int code = app.exec();
    say("still running, state " + std::to_string(int(ota.state())));
    return code;
}

int sparse(char** argv)
{
    QvOTAUpdateInfo info;
    info.raw["signature"] = argv[5];
    if (driver()->verify(info).isError() || !driver()->setPublicKey(qvTestReadFile(argv[6])))
        return 3;
    const std::string text = qvTestReadFile(argv[4]);
    const QvByteArray bytes(text.data(), int(text.size()));
    const bool done = driver()->begin(std::atoll(argv[2]))
        && driver()->write(std::atoll(argv[3]), bytes) == bytes.size() && driver()->finish();
    say(done ? "finish ok" : "finish refused");
    return done ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QvApplication app;
    qvInstallLogSink(&kSink);
    const std::string command = argc > 1 ? argv[1] : "";
    int code = 2;
    if (command == "update")
        code = update(app, argc, argv);
    else if (command == "sparse" && argc > 6)
        code = sparse(argv);
    else if (command == "flag" || command == "mark-valid" || command == "rollback") {
        if (command == "mark-valid")
            driver()->markValid();
        if (command == "rollback")
            driver()->rollback();
        say("reboot=" + std::to_string(int(driver()->isOTAReboot())));
        code = 0;
    }
    qvRemoveLogSink();
    return code;
}
