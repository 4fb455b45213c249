/*
 * Gives a task's agent three tools that work through the server hub link: reading the current chat
 * group, handing a job to another bot, and moving or managing files in a space on the server. A
 * call first needs an accepted link, then checks the task and its arguments, starts an
 * asynchronous exchange and reports from a callback through finish. A call refused on the way
 * finishes at once, with the reason as text for the model. The task object shared with the tools
 * supplies the link, channel id, task id and root directory, while the helpers turn the server's
 * JSON into readable text and tolerate members of the wrong type.
 */
#include "binary/qvworker/QvHubTools.h"

#include "QvCore/QvDateTime.h"
#include "QvCore/QvObjectPointer.h"
#include "binary/qvworker/QvHubLink.h"
#include "binary/qvworker/QvLogText.h"
#include "binary/qvworker/tool/QvToolArgs.h"

#include <utility>
#include <vector>

namespace {

// The task's link when it is there and its hello was accepted.
QvHubLink* onlineLink(const QvHubToolTask& task)
{
    // The link is asked for at each call rather than kept, so a tool acts on the link as it is
    // now. An unset provider and a null link both count as offline.
    QvHubLink* link = task.hubLink ? task.hubLink() : nullptr;
    return link && link->accepted ? link : nullptr;
}

// A member read as text with the JSON library's conversion; empty when absent or not convertible
// (an answer of the wrong shape must not end the program).
std::string memberAsText(const Json::Value& object, const char* key)
{
    if (!object.isObject())
        return {};
    // A const lookup inserts nothing: a missing key gives a null value, which converts to an empty
    // string. Numbers convert too, so an id sent as 42 reads as "42".
    const Json::Value& value = object[key];
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

// Zero stands for a time that is absent or unusable; the callers print a time only when it is
// above zero.
int64_t msOf(const Json::Value& object, const char* key)
{
    if (!object.isObject())
        return 0;
    const Json::Value& value = object[key];
    if (value.isInt64())
        return value.asInt64();
    // Casting a double outside the int64_t range is undefined, so the bounds stay just inside it.
    // 1700000000000.5 becomes 1700000000000, while NaN fails both comparisons and ends as 0.
    if (value.isDouble() && value.asDouble() > -9.2e18 && value.asDouble() < 9.2e18)
        return int64_t(value.asDouble());
    return 0;
}

std::string stamp(int64_t ms) { return QvDateTime::fromMSecsSinceEpoch(ms).toString("MM-dd HH:mm"); }

const Json::Value& arrayOf(const Json::Value& object, const char* key)
{
    // The function returns a reference, so the fallback has to outlive the call. A null value is
    // empty and iterates zero times, which lets callers loop without a further check.
    static const Json::Value none;
    return object.isObject() && object[key].isArray() ? object[key] : none;
}

// Builds the text section by section, so a partial answer still gives a usable result: a missing
// description, member list or file space is left out, and missing messages are stated as none.
std::string formatGroupInfo(const Json::Value& info)
{
    const std::string id = memberAsText(info, "channelId");
    const std::string name = memberAsText(info, "channelName");
    std::string text = "群: " + (name.empty() ? id : name) + "（channelId=" + id + "）\n";
    const std::string description = memberAsText(info, "description");
    if (!description.empty())
        text += "群简介: " + description + "\n";
    const Json::Value& members = arrayOf(info, "members");
    if (!members.empty()) {
        std::vector<std::string> shown;
        for (const Json::Value& member : members) {
            std::string who = memberAsText(member, "name");
            if (who.empty())
                who = memberAsText(member, "id");
            if (!who.empty())
                shown.push_back((memberAsText(member, "kind") == "bot" ? "[bot] " : "") + who);
        }
        // The count covers the whole array, while entries with neither name nor id are not listed:
        // three members, one of them blank, give a count of 3 and two names.
        text += "成员(" + std::to_string(members.size()) + "): ";
        for (size_t i = 0; i < shown.size(); ++i)
            text += (i ? ", " : "") + shown[i];
        text += "\n";
    }
    const Json::Value& messages = arrayOf(info, "messages");
    if (messages.empty())
        text += "最近聊天:（无）\n";
    else {
        text += "最近聊天（按时间升序）:\n";
        for (const Json::Value& message : messages) {
            text += "  ";
            const int64_t at = msOf(message, "createdAt");
            if (at > 0)
                text += "[" + stamp(at) + "] ";
            const std::string sender = memberAsText(message, "senderName");
            text += (sender.empty() ? memberAsText(message, "senderId") : sender) + ": "
                + logSummary(memberAsText(message, "text"), 400) + "\n";
        }
    }
    if (info.isObject() && info["fileSpace"].isObject()) {
        const Json::Value& space = info["fileSpace"];
        text += "群文件空间: file_sync 的 remote 以 \"" + memberAsText(space, "remoteBase") + "\" 开头\n";
        const Json::Value& files = arrayOf(space, "files");
        if (files.empty())
            text += "已有文件:（空）\n";
        else {
            text += "已有文件(新→旧):\n";
            for (const Json::Value& file : files) {
                const std::string path = memberAsText(file, "path");
                // An entry without a path could not be named in a later file_sync call, so it is
                // dropped.
                if (path.empty())
                    continue;
                text += "  " + path;
                const int64_t mtime = msOf(file, "mtime");
                if (mtime > 0)
                    text += "  " + stamp(mtime);
                const std::string url = memberAsText(file, "url");
                if (!url.empty())
                    text += "  " + url;
                text += "\n";
            }
        }
    }
    return text;
}

// A path inside a space: neither absolute nor climbing out with a ".." component.
bool isSpaceRelative(const std::string& remote)
{
    // Refuses rooted forms: "/a", "\a" and a drive such as "C:a". An empty path passes and means
    // the root of the space.
    if (!remote.empty() && (remote[0] == '/' || remote[0] == '\\' || (remote.size() >= 2 && remote[1] == ':')))
        return false;
    size_t start = 0;
    // Compares whole components, split at either kind of slash: "a/../b" is refused at its second
    // component, while "a..b" passes. The last component ends at the string's size, so start then
    // becomes size + 1 and the loop stops.
    while (start <= remote.size()) {
        const size_t end = remote.find_first_of("/\\", start);
        const size_t stop = end == std::string::npos ? remote.size() : end;
        if (remote.compare(start, stop - start, "..") == 0)
            return false;
        start = stop + 1;
    }
    return true;
}

// The answer of a transfer that succeeded.
std::string syncedText(const std::string& method, const std::string& label, const std::string& remote,
    const std::vector<std::string>& names)
{
    if (method == "check_md5")
        return label + " MD5 一致（remote=" + remote + "）";
    if (method == "mkdir")
        return label + " 已创建远端目录: " + remote;
    if (method == "rmdir" || method == "rmfile")
        return label + " 已删除远端目标: " + remote;
    if (method != "list_dir")
        return label + " 已同步: " + remote;
    // Only list_dir gets this far, and it alone uses the names.
    std::string text = label + " 目录内容(" + remote + "):\n";
    if (names.empty())
        text += "（空）";
    for (const std::string& name : names)
        text += "  " + name + "\n";
    return text;
}

} // namespace

// The tool defines no parameters: the group comes from the task, so the model cannot ask about
// another one.
QvGroupInfoTool::QvGroupInfoTool(std::shared_ptr<const QvHubToolTask> task) : m_task(std::move(task))
{
    ToolDefine define;
    define.name = "group_info";
    define.description = "当前群的信息: 群名、成员(人和 bot)、最近 50 条聊天记录、群文件空间(已有文件的路径与下载链接、"
                         "file_sync 的 remote 约定)。无参数, 群由当前任务决定。被 @ 在群里、需要知道都有谁 / "
                         "之前聊过什么 / 有哪些现成产物可引用时调用。";
    setToolDefine(define);
}

void QvGroupInfoTool::call(const ToolCall& call)
{
    QvHubLink* link = onlineLink(*m_task);
    if (!link) {
        finish(call, false, "cli 未连接 server，查不到群信息");
        return;
    }
    // The link would refuse an empty channel id as well, but with the same false as a failed send;
    // checking here gives the model the real reason.
    if (m_task->channelId.empty()) {
        finish(call, false, "当前任务不在群聊里（控制台/脚本任务没有群），没有群信息");
        return;
    }
    // The link may answer after the task and its tools are gone.
    QvObjectPointer guard = guardPointer();
    // The lambda copies the call, since the reference may be gone when the answer comes, and tests
    // the guard before it touches the tool.
    const bool sent = link->requestGroupInfo(
        m_task->channelId, [this, guard, call](bool ok, const Json::Value& info, const std::string& error) {
            if (!guard)
                return;
            if (ok)
                finish(call, true, formatGroupInfo(info));
            else
                finish(call, false, error.empty() ? std::string("群信息查询失败") : error);
        });
    // A false return means the callback will not run, so finishing here still gives the call
    // exactly one result.
    if (!sent)
        finish(call, false, "群信息请求发送失败（与 server 的控制面连接不可用）");
}

QvBotCallTool::QvBotCallTool(std::shared_ptr<const QvHubToolTask> task) : m_task(std::move(task))
{
    ToolDefine define;
    define.name = "call_bot";
    define.description =
        "把一件事交给**同群里的另一个 bot**（子任务）。\n异步：调用后立即返回，不等它做完。它到终态之后 server "
        "会带着它的结果自动叫醒你，你那时再汇总/收尾/回用户 —— "
        "所以本轮调用完就正常结束，不要轮询、不要为同一件事重复调用。\n适合拆分专业活（让擅长某个方向的 bot "
        "产出内容或文件），你负责把结果整合交付。\n限制：只能派给本群成员里的 bot（名字见 "
        "group_info）、不能派给自己、不能派给正在忙的 bot、子任务不能再往下派（最多一层）。";
    define.parameters = {
        makeParam("bot", ParamString, "目标 bot 的名字（或 user id，见 group_info 的成员列表）"),
        makeParam("task", ParamString, "要它做的事：目标、输入（文件路径/链接）、输出要求都写清楚"),
    };
    define.required = {"bot", "task"};
    setToolDefine(define);
}

// Success means that the server took the sub-task, not that the work is done; the answer therefore
// tells the model to end its turn instead of polling.
void QvBotCallTool::call(const ToolCall& call)
{
    QvHubLink* link = onlineLink(*m_task);
    if (!link) {
        finish(call, false, "cli 未连接 server，不能派活");
        return;
    }
    if (m_task->channelId.empty()) {
        finish(call, false, "当前任务不在群聊里（控制台/脚本任务没有群），不能派活给别的 bot");
        return;
    }
    if (m_task->taskId.empty()) {
        finish(call, false, "当前任务没有 taskId，不能派活");
        return;
    }
    QvToolArgs args(call.args);
    const std::string bot = args.text("bot");
    const std::string task = args.text("task");
    if (!args.error().empty()) {
        finish(call, false, args.error());
        return;
    }
    // The required list in the definition only informs the model, and an argument can be present
    // but empty, so both are checked again here.
    if (bot.empty() || task.empty()) {
        finish(call, false, "bot 和 task 都必须给：bot 是群里成员的名字，task 要写清目标/输入/输出");
        return;
    }
    QvObjectPointer guard = guardPointer();
    // The requested name is captured as well, to stand in when the answer carries no bot name.
    const bool sent = link->requestBotCall(m_task->taskId, bot, task,
        [this, guard, call, bot](
            bool ok, const std::string& subTaskId, const std::string& botName, const std::string& error) {
            if (!guard)
                return;
            if (!ok) {
                finish(call, false, error.empty() ? std::string("派活失败") : error);
                return;
            }
            finish(call, true,
                "已把这件事交给「" + (botName.empty() ? bot : botName) + "」（子任务 " + subTaskId
                    + "）。\n它是异步执行的：做完之后你会被自动叫醒，届时会拿到它的结果。\n"
                      "现在请正常结束本轮（可以先在群里说一句已转交），不要轮询状态、不要重复派同一件事。");
        });
    if (!sent)
        finish(call, false, "派活请求发送失败（与 server 的控制面连接不可用）");
}

// The watch time is read through the member m_task, as the parameter has been moved from by then;
// m_task must therefore be declared before m_waits in the class.
QvFileSyncTool::QvFileSyncTool(std::shared_ptr<const QvHubToolTask> task)
    : m_task(std::move(task)), m_waits(this, m_task->transferWatchMs)
{
    ToolDefine define;
    define.name = "file_sync";
    define.description =
        "server 侧文件空间同步(两处: 当前群的空间 / 公共空间)\nmethod 决定动作：push_file/pull_file 单文件，"
        "push_dir/pull_dir 整目录，push_dir_sync/pull_dir_sync 目录同步（自动删除远端/本地多余文件），check_md5 "
        "校验远端与本地是否一致，mkdir/rmdir/rmfile 建/删远端目录或文件，list_dir 列出远端目录内容。local "
        "是本地相对路径, remote 是空间内相对路径。\nspace: group(默认, 当前群的空间; 群里的人可下载) / "
        "public(公共空间, 任何任务都能读写, 跨群/跨任务中转文件用它)。任务不在群聊里时默认就是 public。";
    define.parameters = {
        makeParam("method", ParamString,
            "push_file/pull_file/push_dir/pull_dir/push_dir_sync/pull_dir_sync/check_md5/mkdir/rmdir/rmfile/list_dir"),
        makeParam("local", ParamString, "本地路径"),
        makeParam("remote", ParamString, "远端路径"),
        makeParam("space", ParamString, "group(默认, 当前群) / public(公共空间, 所有任务都能读写)"),
    };
    define.required = {"method"};
    setToolDefine(define);
}

// Settles the space, then the remote path, then the local path, and only then starts the transfer,
// so a refused argument moves no data. The result arrives later through m_waits.
void QvFileSyncTool::call(const ToolCall& call)
{
    QvHubLink* link = onlineLink(*m_task);
    if (!link) {
        finish(call, false, "cli 未连接 server，无法同步远端文件");
        return;
    }
    QvToolArgs args(call.args);
    const std::string method = args.text("method");
    const std::string local = args.text("local");
    const std::string remote = args.text("remote");
    const std::string space = args.text("space");
    if (!args.error().empty()) {
        finish(call, false, args.error());
        return;
    }
    // The key names the space and comes from the task or the fixed word "public", never from free
    // text. With channel id "g7", an empty space gives "g7"; without a channel it gives "public".
    std::string key;
    if (space.empty())
        key = m_task->channelId.empty() ? "public" : m_task->channelId;
    else if (space == "group" || space == "群") {
        if (m_task->channelId.empty()) {
            finish(call, false, "当前任务不在群聊里(控制台/脚本没有群空间), 改用 space=public");
            return;
        }
        key = m_task->channelId;
    } else if (space == "public" || space == "公共")
        key = "public";
    else {
        finish(call, false, "space 只能是 group 或 public, 收到: " + space);
        return;
    }
    const std::string label = key == "public" ? "公共空间" : "群空间";
    // The space key is the first component: a remote path may not leave its space for another.
    if (!isSpaceRelative(remote)) {
        finish(call, false, "remote 必须是空间内的相对路径(不能以 / 开头, 也不能含 ..): " + remote);
        return;
    }
    // Stays empty for methods that use no local path, and is passed on like that.
    std::string resolved;
    std::string error;
    if (qvTransferUsesLocal(method) && !qvTransferLocalPath(m_task->rootDir, method, local, resolved, error)) {
        finish(call, false, error);
        return;
    }
    bool known = false;
    // The space key goes in front of the checked path: key "g7" and remote "docs/a.txt" give
    // "g7/docs/a.txt".
    std::shared_ptr<QvNetFileTask> task =
        qvTransferStart(*link->fileTrans, method, resolved, key + "/" + remote, known);
    // Checked before the task pointer, so that a misspelled method is reported as such and not as
    // a failed start.
    if (!known) {
        finish(call, false, "未知 method: " + method);
        return;
    }
    if (!task) {
        finish(call, false, "文件同步启动失败（method=" + method + ", remote=" + remote + "）");
        return;
    }
    const std::string what = label + ", method=" + method + ", remote=" + remote;
    // The transfer may end after the link is gone, so the callback holds a guard instead of the
    // raw pointer.
    QvObjectPointer linkGuard = link->guardPointer();
    m_waits.wait(
        link->fileTrans, task->taskId,
        [this, call, method, label, remote, what, linkGuard](bool ok, const std::vector<std::string>& names) {
            if (ok) {
                finish(call, true, syncedText(method, label, remote, names));
                return;
            }
            // A destroyed link gives null here, which the message treats like a lost connection.
            auto* still = static_cast<QvHubLink*>(linkGuard.object());
            // A lost connection moved nothing more: say so rather than blame the files.
            finish(call, false,
                "文件同步失败（" + what + "）" + (still && still->accepted ? "" : "：与 server 的连接已断开"));
        },
        [this, call, what] {
            // A time-out does not tell how much was transferred, so the text sends the model to
            // check the actual state before going on.
            finish(call, false,
                "文件同步超时（" + what
                    + "）：长时间没有结果, 远端/本地可能只传了一部分, 请用 list_dir / check_md5 "
                      "确认实际状态");
        });
}
