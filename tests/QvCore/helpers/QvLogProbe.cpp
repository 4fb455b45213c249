// Child program of the log manager tests: prints what the manager made of the environment,
// or logs after the manager was destroyed at exit.
#include "QvCore/QvAssert.h"
#include "QvCore/QvLogManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void logDuringExit()
{
    QvLogManager::instance()->log(0, 2, "after teardown");
    QvLogManager::instance()->log(0, 4, "fatal after teardown");
    qvassert_log("probe.cpp", 1, "0");
    std::fputs("survived\n", stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "level") == 0) {
        std::printf("level=%d\n", QvLogManager::instance()->logLevel());
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "after-exit") == 0) {
        // Registered before the manager exists, so it runs after the manager's destruction.
        std::atexit(logDuringExit);
        QvLogManager::instance()->log(0, 1, "alive");
        return 0;
    }
    return 2;
}
