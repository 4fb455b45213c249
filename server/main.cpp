// qvcenter: the management server. Parses the command line and runs the program.

#include "QvCore/QvCommandLineParser.h"
#include "server/QvCenterProgram.h"

#include <malloc.h>

int main(int argc, char** argv)
{
    // Large buffers (model replies, uploads, request bodies) get pages of their own, handed back
    // when they are freed: glibc would otherwise raise its threshold at the first such free and
    // serve them from the threads' arenas, whose freed space stays resident.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    QvCenterOptions options;
    QvCommandLineParser parser;
    parser.setDescription("qvworker 管理服务器(控制面 + 管理台)\n");
    parser.addOption(
        QvCommandLineOption("--config", "-c", "配置文件路径(默认 exe 同目录 config.json)", false), &options.configPath);
    parser.addOption(QvCommandLineOption("--init", "", "生成默认 config.json 后退出(不启动)", false), &options.init);
    parser.addOption(QvCommandLineOption("--check", "", "校验配置并打印生效配置后退出(不启动)", false), &options.check);
    parser.addOption(
        QvCommandLineOption("--version", "-v", "打印版本与构建信息后退出(不需要配置文件)", false), &options.version);
    if (!parser.parse(argc, argv))
        return 1;
    return qvCenterRun(options);
}
