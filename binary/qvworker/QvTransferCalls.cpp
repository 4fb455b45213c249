/*
 * Resolves and checks a transfer's workspace path, starts the transfer by method name, and matches
 * its end to whoever waits for it. qvTransferStart passes local on as it gets it, so the path has
 * to go through qvTransferLocalPath before. Waits sit in one map by component and task id; the end
 * signal and the watch timer both remove the entry before they call out, so whichever comes first
 * settles the wait.
 */
#include "binary/qvworker/QvTransferCalls.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvTimer.h"
#include "binary/qvworker/QvLinkClient.h"
#include "binary/qvworker/tool/QvCodeTools.h"

bool qvTransferUsesLocal(const std::string& method)
{
    static const std::set<std::string> methods = {
        "push_file", "pull_file", "push_dir", "pull_dir", "push_dir_sync", "pull_dir_sync", "check_md5"};
    return methods.count(method) != 0;
}

bool qvTransferLocalPath(const std::string& root, const std::string& method, const std::string& local,
    std::string& resolved, std::string& error)
{
    if (!codeResolvePath(root, local, resolved, error)) {
        error = "local 解析失败: " + error;
        return false;
    }
    if (method == "push_file" && !QvFileInfo(resolved).exists()) {
        error = "本地文件不存在: " + local;
        return false;
    }
    // Pulling a tree needs its directory to exist as well, while pull_file and check_md5 pass with
    // no test of the target here.
    const bool needsDir =
        method == "push_dir" || method == "push_dir_sync" || method == "pull_dir" || method == "pull_dir_sync";
    if (needsDir && !QvDir(resolved).exists()) {
        error = "本地目录不存在: " + local;
        return false;
    }
    return true;
}

std::shared_ptr<QvNetFileTask> qvTransferStart(
    QvNetFileTrans& trans, const std::string& method, const std::string& local, const std::string& remote, bool& known)
{
    // An unlisted method also gives null, so callers tell that case by known and not by the
    // result.
    known = true;
    if (method == "push_file")
        return trans.pushFile(0, local, remote);
    if (method == "pull_file")
        return trans.pullFile(0, local, remote);
    if (method == "push_dir")
        return trans.pushDir(0, local, remote);
    if (method == "pull_dir")
        return trans.pullDir(0, local, remote);
    if (method == "push_dir_sync")
        return trans.pushDirSync(0, local, remote);
    if (method == "pull_dir_sync")
        return trans.pullDirSync(0, local, remote);
    if (method == "check_md5")
        return trans.checkMd5(0, local, remote);
    if (method == "mkdir")
        return trans.mkdir(0, remote);
    if (method == "rmdir")
        return trans.rmdir(0, remote);
    if (method == "rmfile")
        return trans.rmfile(0, remote);
    if (method == "list_dir")
        return trans.listDir(0, remote);
    known = false;
    return nullptr;
}

void QvTransferWaits::wait(QvNetFileTrans* trans, int taskId, Answer answer, std::function<void()> expired)
{
    // insert reports true just the first time a component is seen, so its many transfers share one
    // connection.
    if (m_connected.insert(trans).second)
        connect(&trans->taskFinished, m_owner, [this, trans](int id, bool ok, const std::vector<std::string>& names) {
            onFinished(trans, id, ok, names);
        });
    const Key key(trans, taskId);
    Pending& slot = m_pending[key];
    // The old watch carries the same key and would expire the new wait early; the old answer is
    // overwritten without being called.
    if (slot.watch)
        slot.watch->deleteLater();
    slot.answer = std::move(answer);
    // The watch goes with the answer, so that a finished transfer leaves no timer behind.
    slot.watch = qvLinkAfter(m_owner, m_watchMs, [this, key, expired = std::move(expired)] {
        auto it = m_pending.find(key);
        if (it == m_pending.end())
            return;
        m_pending.erase(it);
        expired();
    });
}

void QvTransferWaits::onFinished(QvNetFileTrans* trans, int taskId, bool ok, const std::vector<std::string>& names)
{
    auto it = m_pending.find(Key(trans, taskId));
    if (it == m_pending.end())
        return;
    // Taken out of the map first, so that the answer may call wait again, even for the same key,
    // without touching this entry.
    Pending pending = std::move(it->second);
    m_pending.erase(it);
    if (pending.watch)
        pending.watch->deleteLater();
    pending.answer(ok, names);
}
