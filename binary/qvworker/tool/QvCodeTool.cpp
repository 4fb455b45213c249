/*
 * Gives the workspace tools their shared steps: completing a path, asking the zone rules about it
 * and emitting the result. checkPathPermission sends its path through fullPath first, so a
 * relative path is judged by where it lands once joined to the zone's root directory, if one is
 * set. The bound host supplies that configuration and the file reads; its build methods default to
 * refusing. splitCommandStrict works on its argument alone and needs no host.
 */
#include "binary/qvworker/tool/QvCodeTool.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/tool/QvCodeTools.h"

bool ICodeToolHost::toolIsBuildRunning() const { return false; }

bool ICodeToolHost::toolBuildProject(std::string& error)
{
    error = "当前宿主不支持打包/发布";
    return false;
}

QvSignal<bool, const std::string&>* ICodeToolHost::toolBuildFinished() { return nullptr; }

QvCodeTool::QvCodeTool() = default;

std::string QvCodeTool::fullPath(std::string path) const
{
    path = codeBashPathToWindows(path, zoneTempDirs());
    if (QvDir::isAbsolutePath(path))
        return QvFileInfo::weaklyCanonicalPath(path);
    if (m_host) {
        // A bound host has to return a configuration here, as the pointer is used unchecked.
        const std::string& root = m_host->toolTerminalConfig()->zone.rootDir;
        if (!root.empty())
            return QvFileInfo::weaklyCanonicalPath(root + "/" + path);
    }
    return QvFileInfo::weaklyCanonicalPath(path);
}

DenyReason QvCodeTool::checkPathPermission(ToolOperator op, std::string path) const
{
    if (!m_host)
        return DenyNone;
    const QvVirtualTerminalConfig& config = *m_host->toolTerminalConfig();
    const std::string full = fullPath(std::move(path));
    const int wanted = op == ToolWrite ? AccessWrite : AccessRead;
    std::string reason;
    bool allowed = zoneCheckAccess(config, full, wanted, reason);
    // Both forms must pass: for a link in the workspace that points to /etc, the first check sees
    // the link's own path and this one sees /etc. A path that resolves to nothing is refused.
    if (allowed && codeIsAbsolutePath(full)) {
        const std::string resolved = QvFileInfo::resolvedPath(full);
        allowed = !resolved.empty() && zoneCheckAccess(config, resolved, wanted, reason);
    }
    if (allowed)
        return DenyNone;
    return op == ToolWrite ? DenyReadOnly : DenyZoneOperation;
}

void QvCodeTool::finish(const ToolCall& call, bool ok, const std::string& text, DenyReason)
{
    sigResult.emit(ToolCallResult(call.id, ok, text));
}

ParamSchema QvCodeTool::makeParam(const std::string& name, ParamType type, const std::string& description)
{
    ParamSchema param;
    param.name = name;
    param.type = type;
    param.description = description;
    return param;
}

bool readHostFile(ICodeToolHost* host, const std::string& path, std::string& content, std::string& error)
{
    if (host)
        return host->toolReadFile(path, content, error);
    error = "工具没有绑定宿主, 无法读文件";
    return false;
}

bool splitCommandStrict(const std::string& command, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    std::string word;
    char quote = 0;
    for (const char c : command) {
        // Inside quotes everything but the closing quote is literal, so 'a|b' passes while a bare
        // | is refused below. Quotes do not end a word: "a b"c becomes the single word a bc.
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
            continue;
        }
        switch (c) {
        case ' ':
        case '\t':
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has unspecified content, so it must be cleared before the next
            // word grows in it.
            word.clear();
            break;
        case '"':
        case '\'': quote = c; break;
        case '\n':
        case '\r': error = "命令不支持换行"; return false;
        case '&':
        case '<':
        case '>':
        case '|':
        case '^':
            error = std::string("命令中不允许出现 '") + c
                + "'（虚拟终端不支持管道、重定向与命令串联，请勿换用其它写法重试）";
            return false;
        default: word += c;
        }
    }
    if (quote) {
        error = "引号未闭合: " + command;
        return false;
    }
    if (!word.empty())
        words.push_back(std::move(word));
    // A blank command also succeeds, with no words, so callers must check before taking words[0]
    // as the program.
    return true;
}
