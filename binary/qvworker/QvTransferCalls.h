#pragma once

// What the agent's file-transfer tools (node_file over a node link, file_sync over the hub link)
// do alike: the methods, the checks of the workspace path, and the wait for each transfer's end.
#include "QvNet/QvNetFileTrans.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QvObject;
class QvTimer;

// The methods that read or write a path in the workspace.
bool qvTransferUsesLocal(const std::string& method);
// Resolves local against root and checks what the method needs there: an existing file to push,
// an existing directory for the tree methods. False with the model's text.
bool qvTransferLocalPath(const std::string& root, const std::string& method, const std::string& local,
    std::string& resolved, std::string& error);
// Starts the method on connection 0 of trans; known is false for a method outside the table.
std::shared_ptr<QvNetFileTask> qvTransferStart(
    QvNetFileTrans& trans, const std::string& method, const std::string& local, const std::string& remote, bool& known);

// The transfers a tool waits for, by component and task id: each is answered once, on its end
// or, when the watch runs out first, by its expiry.
class QvTransferWaits
{
public:
    using Answer = std::function<void(bool ok, const std::vector<std::string>& names)>;

    // owner (the tool) is the context of the signal connections and watch timers.
    QvTransferWaits(QvObject* owner, int watchMs) : m_owner(owner), m_watchMs(watchMs) {}

    // A wait of the same transfer replaces the earlier one.
    void wait(QvNetFileTrans* trans, int taskId, Answer answer, std::function<void()> expired);

private:
    using Key = std::pair<QvNetFileTrans*, int>;
    struct Pending
    {
        Answer answer;
        QvTimer* watch = nullptr;
    };

    void onFinished(QvNetFileTrans* trans, int taskId, bool ok, const std::vector<std::string>& names);

    QvObject* m_owner;
    int m_watchMs;
    std::set<QvNetFileTrans*> m_connected;
    std::map<Key, Pending> m_pending;
};
