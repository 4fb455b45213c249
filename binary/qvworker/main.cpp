// qvworker: the standalone agent, driven by a qvcenter hub. Parses the command line and runs the
// program.

#include "QvCore/QvCommandLineParser.h"
#include "binary/qvworker/QvWorkerProgram.h"
#include "binary/qvworker/tool/QvChildSupervisor.h"

int main(int argc, char** argv)
{
    // While no other thread reads the environment.
    qvProtectWorkerProcess();
    QvWorkerOptions options;
    QvCommandLineParser parser;
    parser.setDescription("managed agent driven by server hub\n             用 --check 自检生效配置\n");
    parser.addOption(
        QvCommandLineOption("--config", "-c", "配置文件路径(默认 exe 同目录 config.json)", false), &options.configPath);
    parser.addOption(QvCommandLineOption("--init", "", "生成默认 config.json 后退出(不启动)", false), &options.init);
    parser.addOption(QvCommandLineOption("--check", "", "校验配置并打印生效配置后退出(不启动)", false), &options.check);
    if (!parser.parse(argc, argv))
        return 1;
    return qvWorkerRun(options);
}
