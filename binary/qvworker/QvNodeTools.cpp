/*
 * Offers the remote nodes to the agent as two tools: one runs commands and manages terminal
 * sessions, the other moves files. Both look the node up by name at each call and answer at once
 * when an argument or the node's state rules the request out. Otherwise the work goes to the node
 * link or its transfer component, and the result is emitted later from a callback under the id of
 * the call.
 */
#include "binary/qvworker/QvNodeTools.h"

#include "binary/qvworker/tool/QvPromptNotes.h"
#include "binary/qvworker/tool/QvToolArgs.h"

namespace {

// Ten minutes; the time-out text at the end of QvNodeFileTool::call names the same span and has to
// change with it.
constexpr int kTransferWatchMs = 600000;

} // namespace

// Returns null with error set, and leaves error alone on success. The node list is appended to the
// error so that the caller can pick a valid name for the next try. An empty lookup function counts
// as an unknown node.
QvNodeLink* qvNodeToolLink(
    const QvNodeLookup& lookup, const std::string& host, const std::string& nodeList, std::string& error)
{
    if (host.empty()) {
        error = "host 必填(就是节点名)。\n" + nodeList;
        return nullptr;
    }
    QvNodeLink* link = lookup ? lookup(host) : nullptr;
    if (!link)
        error = "没有这个节点: \"" + host + "\"。\n" + nodeList;
    return link;
}

QvRemoteSshTool::QvRemoteSshTool(QvNodeLookup lookup, const std::string& nodeList, const std::string& owner)
    : m_lookup(std::move(lookup)), m_nodeList(nodeList), m_owner(owner)
{
    ToolDefine define;
    define.name = "remote_ssh";
    define.description = "在远端节点上执行命令 / 管理远端终端会话(语义与本地 terminal **完全一致**, 只是走网络)。\n"
        + qvTerminalRunNotes()
        + "  - session 省略 = 用当前任务自己的终端; open 时可自己起名(便于之后按名字复用); 每台节点的会话各自独立, "
          "要并行就在同一节点上开多个 session。\n  - 这里的超时默认 120s(上限 15min), 超时会请求节点停止该命令。\n"
          "可用节点(host 必填, 就是节点名):\n"
        + m_nodeList + "\naction: run(默认) / open / close / list。";
    define.parameters = {
        makeParam("host", ParamString, "节点名(必填, 见上方列表)"),
        makeParam(
            "action", ParamString, "run(默认)=跑命令; open=开/复用会话; close=关会话(在跑的命令会被终止); list=列会话"),
        makeParam("command", ParamString, "action=run 时要执行的完整 shell 命令"),
        makeParam("session", ParamString,
            "会话名: run 时指定用哪台终端(省略 = 当前任务自己的); open 时可省略(节点自动起名); close 时必填"),
        makeParam("cwd", ParamString, "工作目录(相对路径按该节点工作区解析); 省略 = 节点工作区根 / 会话当前目录"),
        makeParam("timeout_ms", ParamNumber, "超时毫秒数, 默认 120000, 上限 900000"),
    };
    setToolDefine(define);
}

// The checks go from the most to the least certain outcome. A result with ok false, exitCode 2 and
// durationMs 35 from node "a" starts with "[node a] 失败(exit=2) 35ms"; an exitCode of -1, the
// default, means there is no code to show.
std::string QvRemoteSshTool::formatRun(const std::string& node, const QvNodeLink::ExecResult& result)
{
    std::string text = "[node " + node + "] ";
    if (result.ok)
        text += "exit=0";
    else if (result.timedOut)
        text += "超时";
    else if (result.exitCode >= 0)
        text += "失败(exit=" + std::to_string(result.exitCode) + ")";
    else
        text += "失败";
    if (result.durationMs > 0)
        text += " " + std::to_string(result.durationMs) + "ms";
    if (!result.cwd.empty())
        text += "  cwd=" + result.cwd;
    if (!result.error.empty())
        text += "  " + result.error;
    text += "\n";
    text += result.output.empty() ? std::string("(无输出)") : result.output;
    return text;
}

void QvRemoteSshTool::call(const ToolCall& call)
{
    QvToolArgs args(call.args);
    // The default covers a missing action, the check below one that is present but empty.
    std::string action = args.text("action", "run");
    if (action.empty())
        action = "run";
    const std::string host = args.text("host");
    const std::string command = args.text("command");
    const std::string cwd = args.text("cwd");
    const std::string session = args.text("session");
    // The range is not checked here: exec replaces values of zero or less and caps large ones.
    const int timeoutMs = args.number("timeout_ms", 120000);
    std::string error;
    QvNodeLink* link = qvNodeToolLink(m_lookup, host, m_nodeList, error);
    if (!link) {
        finish(call, false, error);
        return;
    }
    // Asked only after all arguments were read, so that a problem with any of them is known by
    // now.
    if (!args.error().empty()) {
        finish(call, false, args.error());
        return;
    }
    const std::string node = link->config.name;
    // The node may answer after this tool is gone, since the link is a separate object; the
    // callbacks test the guard before they touch the tool. The id is copied because they also
    // outlive call.
    QvObjectPointer guard = guardPointer();
    const std::string id = call.id;
    bool started = false;
    if (action == "open" || action == "list" || action == "close") {
        // Only close needs a name: for open the node picks one, and list concerns no single
        // session.
        if (action == "close" && session.empty()) {
            finish(call, false, "action=close 需要 session(先 list 看看有哪些)");
            return;
        }
        started = link->sessionOp(
            action, session, cwd,
            [this, guard, id, node, action](bool ok, const std::string& result, const std::string& failure) {
                if (!guard)
                    return;
                const std::string head = "[node " + node + "] " + action;
                sigResult.emit(ToolCallResult(id, ok, ok ? head + "\n" + result : head + " 失败: " + failure));
            },
            error);
    } else if (action == "run") {
        if (command.empty()) {
            finish(call, false, "action=run 需要 command");
            return;
        }
        // Runs in the foreground, so the one result carries the output. An empty session makes the
        // link use the terminal that belongs to m_owner.
        started = link->exec(
            command, cwd, timeoutMs, false, m_owner,
            [this, guard, id, node](const QvNodeLink::ExecResult& result) {
                if (guard)
                    sigResult.emit(ToolCallResult(id, result.ok, formatRun(node, result)));
            },
            error, session);
    } else {
        finish(call, false, "未知的 action: " + action + "(支持 run / open / close / list)");
        return;
    }
    // The link does not call back for a request it refused, so this is the only answer in that
    // case.
    if (!started)
        finish(call, false, error);
}

// The node list becomes part of the description here, and is kept as well for the errors about a
// missing or unknown host.
QvNodeFileTool::QvNodeFileTool(QvNodeLookup lookup, const std::string& nodeList, const std::string& root)
    : m_lookup(std::move(lookup)), m_nodeList(nodeList), m_root(root), m_waits(this, kTransferWatchMs)
{
    ToolDefine define;
    define.name = "node_file";
    define.description = "本机与远端节点之间的文件传输(host = 节点名)。\n"
                         "method: push_file/pull_file 单文件, push_dir/pull_dir 整目录, push_dir_sync/pull_dir_sync "
                         "目录同步(自动删除对端多余的文件), check_md5 校验两端是否一致, mkdir/rmdir/rmfile "
                         "建/删远端目录或文件, list_dir 列出远端目录内容。\n"
                         "local 是本机工作区内的路径(相对路径以工作区为基准); remote 是节点工作区内的相对路径, "
                         "越界会被节点拒绝。\n"
                         "二进制/大文件/整目录只能用它搬, 不要靠命令里拼文本输出。\n"
                         "可用节点(host 必填):\n"
        + m_nodeList;
    define.parameters = {
        makeParam("host", ParamString, "节点名(必填, 见上方列表)"),
        makeParam("method", ParamString,
            "push_file/pull_file/push_dir/pull_dir/push_dir_sync/pull_dir_sync/check_md5/mkdir/rmdir/rmfile/list_dir"),
        makeParam("local", ParamString, "本机路径(相对路径以任务工作区为基准)"),
        makeParam("remote", ParamString, "节点工作区内的相对路径"),
    };
    define.required = {"host", "method"};
    setToolDefine(define);
}

void QvNodeFileTool::call(const ToolCall& call)
{
    QvToolArgs args(call.args);
    const std::string host = args.text("host");
    std::string error;
    QvNodeLink* link = qvNodeToolLink(m_lookup, host, m_nodeList, error);
    if (!link) {
        finish(call, false, error);
        return;
    }
    // Transfers go straight to the link's transfer component and bypass the checks in exec and
    // sessionOp, so the offline case has to be caught here.
    if (!link->ready) {
        finish(call, false,
            "节点 " + host + " 离线(" + (link->lastError.empty() ? std::string("还没连上") : link->lastError)
                + "), 无法传文件");
        return;
    }
    const std::string method = args.text("method");
    const std::string local = args.text("local");
    const std::string remote = args.text("remote");
    // Methods that work on the node alone, without a local path, skip the path check and pass an
    // empty resolved on.
    const bool withLocal = qvTransferUsesLocal(method);
    std::string resolved;
    if (withLocal && !qvTransferLocalPath(m_root, method, local, resolved, error)) {
        finish(call, false, error);
        return;
    }
    bool known = false;
    std::shared_ptr<QvNetFileTask> task = qvTransferStart(*link->fileTrans, method, resolved, remote, known);
    // Tested before task, so that a misspelt method is not reported as a transfer that failed to
    // start.
    if (!known) {
        finish(call, false, "未知 method: " + method);
        return;
    }
    if (!task) {
        finish(call, false, "文件传输启动失败(method=" + method + ", remote=" + remote + ")");
        return;
    }
    const std::string id = call.id;
    // Runs when the transfer ends, long after call has returned, and therefore holds copies of the
    // texts. The message shows local as the caller wrote it, not the resolved path.
    auto answer = [this, link, id, host, method, local, remote, withLocal](
                      bool ok, const std::vector<std::string>& names) {
        const std::string head = "[node " + host + "] ";
        if (method == "check_md5" && !ok && !link->ready) {
            // A lost connection compared nothing: saying the files differ would mislead.
            sigResult.emit(ToolCallResult(id, false,
                "文件传输失败(node " + host + ", method=" + method + ", remote=" + remote + ")：与节点的连接已断开"));
            return;
        }
        std::string text;
        // For check_md5 a false ok is a finding, not a failed transfer, so it is left to the last
        // branches. The result is still emitted with ok false when the files differ.
        if (method != "check_md5" && !ok)
            text = "文件传输失败(node " + host + ", method=" + method + ", remote=" + remote
                + ")：节点侧拒绝(越界/不存在)或连接中断";
        else if (method == "list_dir") {
            text = head + "目录内容(" + remote + "):\n";
            if (names.empty())
                text += "（空）";
            for (const std::string& name : names)
                text += "  " + name + "\n";
        } else if (method == "mkdir")
            text = head + "已创建远端目录: " + remote;
        else if (method == "rmdir" || method == "rmfile")
            text = head + "已删除远端目标: " + remote;
        else if (method != "check_md5")
            text = head + "已同步: " + method + " remote=" + remote + (withLocal ? " local=" + local : std::string());
        else if (ok)
            text = head + "MD5 一致(remote=" + remote + ")";
        else
            text = head + "MD5 不一致(remote=" + remote + "): 两端文件不同, 需要重新 push_file / push_dir";
        sigResult.emit(ToolCallResult(id, ok, text));
    };
    // The second function answers when the watch time runs out. Part of the files may have been
    // moved by then, so its text asks for a check of the actual state instead of claiming that
    // nothing happened.
    m_waits.wait(link->fileTrans, task->taskId, answer, [this, id, host] {
        sigResult.emit(ToolCallResult(id, false,
            "[node " + host
                + "] 文件传输超时(10 分钟无结果), 远端/本机可能只传了一部分, 请用 list_dir / check_md5 确认实际状态"));
    });
}
