/*
 * Maps a memory scope and a date to a file path, reads such files for display or for a prompt, and
 * replaces them whole. setup() must run first, because the path and read methods depend on the
 * directory, global path and byte limit it stores. readMemory() builds on fileOf() and readRaw()
 * and cuts from the front, so the newest text survives.
 */
#include "binary/qvworker/tool/QvMemoryFiles.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvSaveFile.h"
#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvCodeTools.h"

#include <ctime>

namespace {

constexpr int kDefaultMaxBytes = 8192;

void trimTrailingBreaks(std::string& text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
}

} // namespace

void QvMemoryFiles::setup(const std::string& dir, const std::string& file, int maximum)
{
    // Kept as given, since an empty directory is how QvMemoryTool::call() recognises that memory
    // is not configured.
    memoryDir = dir;
    globalFile = codeNormalizePath(file.empty() ? dir + "/.agent_memory.md" : file);
    maxBytes = maximum > 0 ? maximum : kDefaultMaxBytes;
}

std::string QvMemoryFiles::dateText(int offset)
{
    const time_t when = time(nullptr) + time_t(offset) * 86400;
    struct tm local = {};
    localtime_r(&when, &local);
    char buffer[32];
    strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

std::string QvMemoryFiles::dailyFile(const std::string& date) const
{
    return codeNormalizePath(memoryDir + "/daily/" + date + ".md");
}

std::string QvMemoryFiles::fileOf(Scope scope, const std::string& date) const
{
    return scope == Daily ? dailyFile(date) : globalFile;
}

bool QvMemoryFiles::isBlank(const std::string& text) { return str_trimmed(text).empty(); }

bool QvMemoryFiles::readRaw(const std::string& path, std::string& content)
{
    content.clear();
    // Opening a FIFO could block, so anything but a regular file is turned away before the open.
    if (path.empty() || !QvFileInfo(path).isFile())
        return false;
    QvFile file;
    if (!file.open(path, "rb"))
        return false;
    const QvByteArray bytes = file.readAll();
    content.assign(bytes.constData(), size_t(bytes.size()));
    file.close();
    if (content.size() >= 3 && content.compare(0, 3, "\xEF\xBB\xBF") == 0)
        content.erase(0, 3);
    return true;
}

std::string QvMemoryFiles::readMemory(Scope scope, const std::string& date, int* size, bool* truncated) const
{
    if (size)
        *size = 0;
    if (truncated)
        *truncated = false;
    const std::string path = fileOf(scope, date);
    std::string text;
    if (!readRaw(path, text))
        return {};
    trimTrailingBreaks(text);
    // The size is taken before the cut, so a caller can report the full length beside a shortened
    // text.
    if (size)
        *size = int(text.size());
    if (text.size() <= size_t(maxBytes))
        return text;
    if (truncated)
        *truncated = true;
    // With 10000 bytes and a limit of 8192 the tail starts at byte 1808, probably inside a line or
    // a UTF-8 sequence. Dropping up to the first line feed removes that fragment; a tail without a
    // line feed stays whole. Trailing breaks are already gone, so the tail cannot become empty
    // here.
    std::string tail = text.substr(text.size() - size_t(maxBytes));
    const size_t lineFeed = tail.find('\n');
    if (lineFeed != std::string::npos)
        tail.erase(0, lineFeed + 1);
    return "(更早的内容已省略: 共 " + std::to_string(text.size()) + " 字节, 上限 " + std::to_string(maxBytes)
        + " 字节。旧内容还在 " + path + " 里, 可以用 read_file 分段看; 如果不再有用, 用 memory replace 把它精简掉)\n"
        + tail;
}

bool QvMemoryFiles::writeAll(const std::string& path, const std::string& content, std::string& error)
{
    const std::string dir = QvFileInfo(path).path();
    if (!dir.empty() && !QvFileInfo(dir).isDir() && !QvDir().mkpath(dir)) {
        error = "创建记忆文件所在目录失败: " + dir;
        return false;
    }
    QvSaveFile file(path);
    if (!file.open()) {
        error = "打开记忆文件失败(权限?): " + path;
        return false;
    }
    // A short write cancels the save, so a partial text is never committed over the old file.
    if (file.write(content.data(), int(content.size())) != int(content.size())) {
        file.cancel();
        error = "写入记忆文件长度不符: " + path;
        return false;
    }
    if (!file.commit()) {
        error = "保存记忆文件失败: " + path + " (" + file.errorString() + ")";
        return false;
    }
    return true;
}
