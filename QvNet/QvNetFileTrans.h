#pragma once
// File operations over one end of a packet connection: single files and trees both ways, tree
// synchronisation, checksums, remote mkdir/rmdir/rmfile and listings. The same object requests
// operations and serves its peers' requests; a served path is confined to the root directory.

#include "QvCore/QvFile.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"
#include "QvNet/QvNetPack.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QvNetClient;
class QvNetServer;
class QvTimer;
class QvNetPackFileOperatorReq;
class QvNetPackFileOperatorRes;
class QvNetPackFileReq;
class QvNetPackFileRes;
class QvNetPackFileResult;

// The operation of a task as seen from its end; also the operation code of a request.
enum class FileTaskType : int32_t {
    none = 0,
    pushFile = 1,
    pullFile = 2,
    pushDir = 3,
    pullDir = 4,
    pushDirSync = 5,
    pullDirSync = 6,
    checkMd5 = 7,
    mkdir = 8,
    rmdir = 9,
    rmfile = 10,
    listDir = 11,
};

// One operation of one end; shared by the running-task map and the caller.
class QvNetFileTask
{
public:
    enum Status : int32_t { Running = 0, Failed = 1, Succeeded = 2 };

    FileTaskType type = FileTaskType::none;
    uint64_t connId = 0;
    int32_t taskId = -1;
    int32_t remoteTaskId = -1;
    Status status = Running;
    QvFile file;
    int64_t fileSize = -1;
    int64_t position = 0;
    int64_t lastActiveMs;
    int32_t fileIndex = 0;
    std::vector<std::string> names;
    std::vector<std::string> kinds;
    // Per entry of names: the path on this end, resolved under the root once, when the entry
    // list was made; empty lists for operations without entries.
    std::vector<std::string> paths;
    // The file being received is written here, beside its target, and renamed on completion.
    // Named when its first block is asked for, created when that block arrives.
    std::string tempPath;
    // Made by this end for a peer's request: counted against the per-connection limit, expired when idle.
    bool served = false;
    // Fetching a tree first lists the remote one; these hold what that needs.
    bool listing = false;
    std::string localDir;
    std::string remoteDir;

    QvNetFileTask();
};

class QvNetFileTrans : public QvObject
{
public:
    explicit QvNetFileTrans(QvObject* parent = nullptr);
    ~QvNetFileTrans() override;

    void setClient(QvNetClient* client) { m_client = client; }
    void setServer(QvNetServer* server) { m_server = server; }
    void setRootDir(std::string path);
    std::string rootDir() const { return m_root; }
    // A peer may have at most this many tasks served at once; a request beyond it is refused.
    void setMaxTasksPerConn(int count) { m_maxTasksPerConn = count; }
    int maxTasksPerConn() const { return m_maxTasksPerConn; }
    // A served task without a packet for timeoutMs ends failed; the check runs every intervalMs.
    void setTaskIdleTimeout(int timeoutMs, int intervalMs = 1000);
    // Whether a peer's request may reach a path (resolved below the root); asked for the request's
    // path and every entry it names. Unset: anything below the root.
    using AccessCheck = std::function<bool(uint64_t connId, const std::string& path)>;
    void setAccessCheck(AccessCheck check) { m_accessCheck = std::move(check); }

    static bool isFilePack(int type) { return type >= 4 && type <= 10; }
    static void registPack();

    bool recvPack(uint64_t connId, std::shared_ptr<QvNetPack> pack);
    void closeConn(uint64_t connId);

    std::shared_ptr<QvNetFileTask> pushFile(uint64_t connId, std::string localPath, std::string remotePath);
    std::shared_ptr<QvNetFileTask> pullFile(uint64_t connId, std::string localPath, std::string remotePath);
    std::shared_ptr<QvNetFileTask> pushDir(uint64_t connId, std::string localDir, std::string remoteDir);
    std::shared_ptr<QvNetFileTask> pullDir(uint64_t connId, std::string localDir, std::string remoteDir);
    std::shared_ptr<QvNetFileTask> pushDirSync(uint64_t connId, std::string localDir, std::string remoteDir);
    std::shared_ptr<QvNetFileTask> pullDirSync(uint64_t connId, std::string localDir, std::string remoteDir);
    std::shared_ptr<QvNetFileTask> checkMd5(uint64_t connId, std::string localPath, std::string remotePath);
    std::shared_ptr<QvNetFileTask> mkdir(uint64_t connId, std::string remotePath);
    std::shared_ptr<QvNetFileTask> rmdir(uint64_t connId, std::string remotePath);
    std::shared_ptr<QvNetFileTask> rmfile(uint64_t connId, std::string remotePath);
    std::shared_ptr<QvNetFileTask> listDir(uint64_t connId, std::string remoteDir);

    // Runs the thread's loop until the task ends or 5 s pass without a packet for it.
    bool waitTask(std::shared_ptr<QvNetFileTask> task);

    // Direct delivery only: the names list has no variant form.
    QvSignal<int, bool, const std::vector<std::string>&> taskFinished{this};

private:
    std::shared_ptr<QvNetFileTask> startTask(
        uint64_t connId, FileTaskType type, const std::string& local, const std::string& remote);
    void sendPack(uint64_t connId, const QvNetPack* pack);
    std::string fullPath(const std::string& path) const;
    // fullPath for a peer's request: empty also when the access check refuses the connection.
    std::string servedPath(uint64_t connId, const std::string& path) const;
    bool getFileList(const std::string& dir, std::vector<std::string>& names, std::vector<std::string>& kinds) const;
    bool listTree(const std::string& dir, std::vector<std::string>& names, std::vector<std::string>& kinds,
        std::vector<std::string>& ancestors) const;
    bool getTaskFileList(QvNetFileTask& task, const std::string& localDir, const std::string& remoteDir,
        std::vector<std::string>& remoteNames) const;
    bool takeListing(
        QvNetFileTask& task, const std::vector<std::string>& listing, std::vector<std::string>& remoteNames);
    bool pruneTree(const std::vector<std::string>& own, const std::vector<std::string>& ownKinds,
        const std::vector<std::string>& keep) const;
    bool pruneLocal(const QvNetFileTask& task) const;
    int getLocalTaskId(const QvNetPack& pack) const;
    void dealPack(uint64_t connId, const std::shared_ptr<QvNetPack>& pack);
    void dealOpReq(uint64_t connId, const QvNetPackFileOperatorReq& req);
    bool serveOp(QvNetFileTask& task, const QvNetPackFileOperatorReq& req, const std::string& path,
        std::vector<std::string>& listing);
    bool serveSync(QvNetFileTask& task, const std::string& path);
    void dealOpRes(const std::shared_ptr<QvNetFileTask>& task, const QvNetPackFileOperatorRes& res);
    void dealFileReq(const std::shared_ptr<QvNetFileTask>& task, const QvNetPackFileReq& req);
    void dealFileRes(const std::shared_ptr<QvNetFileTask>& task, const QvNetPackFileRes& res);
    void sendFileReq(const std::shared_ptr<QvNetFileTask>& task);
    bool finishFile(QvNetFileTask& task);
    void taskFinish(int taskId, QvNetFileTask::Status status, bool notifyPeer);
    int servedTasks(uint64_t connId) const;
    void onIdleTimer();

    std::map<int, std::shared_ptr<QvNetFileTask>> m_tasks;
    QvNetServer* m_server = nullptr;
    QvNetClient* m_client = nullptr;
    std::string m_root;
    int32_t m_nextTaskId = 0;
    int32_t m_blockSize = 131072;
    int m_maxTasksPerConn = 64;
    int m_idleTimeoutMs = 60000;
    QvTimer* m_idleTimer = nullptr;
    AccessCheck m_accessCheck;
};
