/*
 * Translates the bound configuration and the host's path lists into the terminal configuration
 * handed to the workspace tools, and reads whole files for them.
 */
#include "binary/qvworker/QvCliToolHost.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/QvCliConfigIO.h"

namespace {

constexpr int64_t kMaxToolFileBytes = 8 * 1024 * 1024;

} // namespace

void QvCliToolHost::refresh()
{
    // Without a bound configuration the zone falls back to an empty root and no trusted
    // directories, so it keeps nothing of an earlier one.
    terminalConfig.zone.rootDir = config ? config->rootDir : std::string();
    terminalConfig.zone.trustedDirs = config ? config->trustedDirs : std::vector<TrustedDir>();
    terminalConfig.secretPaths.clear();
    for (const std::string& path : secretPaths)
        if (!path.empty())
            terminalConfig.secretPaths.push_back(
                QvDir::isAbsolutePath(path) ? path : QvDir::currentPath() + "/" + path);
    terminalConfig.readsListed = readsListed;
    terminalConfig.readablePaths = readablePaths;
    if (!config)
        return;
    qvCliApplyPermissions(*config, terminalConfig);
    terminalConfig.programs = config->programs;
    terminalConfig.extraMap = config->extraMap;
}

bool QvCliToolHost::toolReadFile(const std::string& path, std::string& content, std::string& error)
{
    const QvFileInfo info(path);
    if (!info.exists()) {
        error = "文件不存在: " + path;
        return false;
    }
    if (info.isDir()) {
        error = "这是一个目录(用 list_dir): " + path;
        return false;
    }
    // Tested before opening, so an oversized file is never loaded; exactly 8388608 bytes still
    // pass.
    if (info.size() > kMaxToolFileBytes) {
        error = "文件过大(>8MB), 读不了: " + path + "  可以改用终端里的命令按需处理";
        return false;
    }
    QvFile file;
    if (!file.open(path, "rb")) {
        error = "打开文件失败(权限?): " + path;
        return false;
    }
    const QvByteArray bytes = file.readAll();
    file.close();
    content.assign(bytes.constData(), size_t(bytes.size()));
    return true;
}
