// Runs a script file through QvShell and prints what it printed, so that bench/shell-compare.sh
// can time it with hyperfine next to bash and dash:
//   QvShellBench script.sh
#include "QvCore/QvApplication.h"
#include "QvCore/QvLogManager.h"
#include "QvCore/QvLogSink.h"
#include "binary/qvworker/tool/QvShell.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SCRIPT\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 2;
    }
    std::stringstream text;
    text << file.rdbuf();
    QvApplication app;
    // The log prints on standard output, where the script's own output is compared with bash's.
    QvLogManager::instance()->setLogLevel(QvLogLevel::Error);
    QvShell shell;
    char here[4096];
    shell.resetState(getcwd(here, sizeof here) ? here : "");
    const QvShell::Result result = shell.exec(text.str());
    std::fwrite(result.output.data(), 1, result.output.size(), stdout);
    if (!result.error.empty())
        std::fprintf(stderr, "%s\n", result.error.c_str());
    return result.exitCode < 0 ? 1 : result.exitCode;
}
