/*
 * Moves files and directory trees between two connected peers and runs small remote operations
 * such as making, removing and listing directories. A request gets one answer; a transfer then
 * goes block by block, driven by the receiving end, which asks for a block, writes it and only
 * then asks for the next. Each end keeps its side of a transfer in a task map, found by the id the
 * other end puts in its packs. Received data goes to a temporary file that is renamed once whole.
 * Tasks leave the map through taskFinish or closeConn, which also emit taskFinished.
 */
#include "QvNet/QvNetFileTrans.h"

#include "QvCore/QvCrypto.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvEventLoop.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTimer.h"
#include "QvCore/QvUuid.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetPackFile.h"
#include "QvNet/QvNetServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace {

// Longest silence in milliseconds that waitTask accepts between two packs of a task. It does not
// bound the whole transfer, since each pack restarts the count.
constexpr int64_t StallMs = 5000;
constexpr int KeyReadSize = 1024;

// Types are seen from this end: a push asked for by the peer is stored here as a pull. So this
// tells which end reads the file, not which end started the task.
bool sendsData(FileTaskType type)
{
    return type == FileTaskType::pushFile || type == FileTaskType::pushDir || type == FileTaskType::pushDirSync;
}

bool receivesData(FileTaskType type)
{
    return type == FileTaskType::pullFile || type == FileTaskType::pullDir || type == FileTaskType::pullDirSync;
}

// "//a/b" becomes "a/b", and a path made only of separators becomes empty, which the callers take
// as the base directory itself.
std::string withoutLeadingSeparators(std::string path)
{
    const size_t start = path.find_first_not_of("/\\");
    return start == std::string::npos ? std::string() : path.substr(start);
}

// The one spelling of a directory that listings start from, so that cutting it off a listed
// path leaves exactly the part below it ("src/", "./src" and "src" list alike).
std::string normalisedDir(const std::string& path)
{
    std::string dir = QvFileInfo::weaklyCanonicalPath(path);
    // The size test keeps "/" from being stripped to nothing.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // An empty string would name no directory to list, so a path that began with a separator
    // becomes "/" and any other becomes ".".
    if (dir.empty())
        return !path.empty() && (path[0] == '/' || path[0] == '\\') ? "/" : ".";
    return dir;
}

// lstat describes the link itself; stat would describe what it points to, and a link to a
// directory would then look like a plain directory.
bool isLink(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link whose target is gone still counts as an entry here, so pruning can remove it.
bool anyEntryAt(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A path where a file (or anything but a directory) stands is not a directory made.
bool makeDirectory(const std::string& path) { return QvDir().mkpath(path) && QvFileInfo(path).isDir(); }

// The MD5 of a regular file as 32 hex digits; empty when it cannot be read.
std::string fileKey(const std::string& path)
{
    if (!QvFileInfo(path).isFile())
        return std::string();
    QvFile file;
    if (!file.open(path, "rb"))
        return std::string();
    QvCrypto::MD5_CTX ctx;
    QvCrypto::MD5_Init(&ctx);
    char buf[KeyReadSize];
    int n;
    // Reading in pieces keeps memory use fixed whatever the file's size. An empty file skips the
    // loop and still gets a valid 32-digit key.
    while ((n = file.read(buf, KeyReadSize)) > 0)
        QvCrypto::MD5_Update(&ctx, buf, static_cast<unsigned long>(n));
    file.close();
    unsigned char digest[16];
    QvCrypto::MD5_Final(digest, &ctx);
    return str_fromUtf8(QvByteArray(reinterpret_cast<const char*>(digest), 16).toHex());
}

// A hidden name in the target's own directory, so the final rename stays on one file system;
// the name is cut so that the whole stays within a file name's 255 bytes.
std::string partNameFor(const std::string& target)
{
    const QvFileInfo info(target);
    // At most 1 + 200 + 6 + 12 = 219 bytes: the dot, the cut name, ".part-" and the random digits.
    // The random part keeps two transfers to one target from sharing a temporary file.
    return info.path() + "/." + info.fileName().substr(0, 200) + ".part-"
        + QvUuid::createUuid().toString(QvUuid::HexOnly).substr(0, 12);
}

// Creates the temporary file of the entry being received, and the missing parents of its target.
bool openTemp(QvNetFileTask& task)
{
    const std::string parent = QvFileInfo(task.tempPath).path();
    if (!parent.empty() && !QvFileInfo::exists(parent))
        QvDir().mkpath(parent);
    return task.file.open(task.tempPath, "wb");
}

// Works at any stage of a task. tempPath is set only on the receiving side and cleared after the
// final rename, so neither a source file being sent nor a finished target is removed here.
void discardFile(QvNetFileTask& task)
{
    task.file.close();
    if (!task.tempPath.empty())
        QvFile::remove(task.tempPath);
    task.tempPath.clear();
}

} // namespace

// Counting from creation gives a new task the full idle time before its first pack arrives.
QvNetFileTask::QvNetFileTask() : lastActiveMs(QvPlatform::getTickCountMs()) {}

QvNetFileTrans::QvNetFileTrans(QvObject* parent) : QvObject(parent), m_idleTimer(new QvTimer(this))
{
    connect(&m_idleTimer->timeout, this, &QvNetFileTrans::onIdleTimer);
    m_idleTimer->start(1000);
}

// Removes half-received files only: the peers get no result and taskFinished is not emitted.
QvNetFileTrans::~QvNetFileTrans()
{
    for (auto& entry : m_tasks)
        discardFile(*entry.second);
}

// The timeout is how long a served task may stay silent, the interval how often that is checked.
// With 30000 and 1000, a silent task ends at the first tick after 30 seconds, so up to about a
// second late.
void QvNetFileTrans::setTaskIdleTimeout(int timeoutMs, int intervalMs)
{
    m_idleTimeoutMs = timeoutMs;
    m_idleTimer->stop();
    m_idleTimer->start(intervalMs);
}

void QvNetFileTrans::setRootDir(std::string path)
{
    // Without a root, local paths are used as given, while dealOpReq refuses the requests of
    // peers.
    if (path.empty()) {
        m_root.clear();
        return;
    }
    // Kept absolute and canonical because fullPath compares it as text with paths brought to the
    // same form.
    m_root = QvFileInfo::weaklyCanonicalPath(QvDir(path).absolutePath());
    if (m_root.empty())
        m_root = "/";
}

// False means the pack is not a file pack and the caller may offer it elsewhere. True only means
// it was taken, even when its task is unknown or the request is refused.
bool QvNetFileTrans::recvPack(uint64_t connId, std::shared_ptr<QvNetPack> pack)
{
    if (!pack || !isFilePack(pack->packetType()))
        return false;
    qvInfo("QvNetFileTrans recvPack %d", pack->packetType());
    dealPack(connId, pack);
    return true;
}

void QvNetFileTrans::closeConn(uint64_t connId)
{
    // Ids are collected first because receivers of taskFinished may change the map, which would
    // break a walk in progress. For the same reason each id is looked up again below.
    std::vector<int> ids;
    for (const auto& entry : m_tasks)
        if (entry.second->connId == connId)
            ids.push_back(entry.first);
    for (int id : ids) {
        auto it = m_tasks.find(id);
        if (it == m_tasks.end())
            continue;
        std::shared_ptr<QvNetFileTask> task = it->second;
        qvInfo("FileTrans closed task = %d", id);
        // Setting the status also ends a waitTask loop that still holds this task.
        task->status = QvNetFileTask::Failed;
        discardFile(*task);
        m_tasks.erase(it);
        // The name list is empty here, unlike in taskFinish, which passes on the task's names.
        taskFinished.emit(id, false, std::vector<std::string>());
    }
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::pushFile(uint64_t connId, std::string localPath, std::string remotePath)
{
    return startTask(connId, FileTaskType::pushFile, localPath, remotePath);
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::pullFile(uint64_t connId, std::string localPath, std::string remotePath)
{
    return startTask(connId, FileTaskType::pullFile, localPath, remotePath);
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::pushDir(uint64_t connId, std::string localDir, std::string remoteDir)
{
    return startTask(connId, FileTaskType::pushDir, localDir, remoteDir);
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::pullDir(uint64_t connId, std::string localDir, std::string remoteDir)
{
    return startTask(connId, FileTaskType::pullDir, localDir, remoteDir);
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::pushDirSync(uint64_t connId, std::string localDir, std::string remoteDir)
{
    return startTask(connId, FileTaskType::pushDirSync, localDir, remoteDir);
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::pullDirSync(uint64_t connId, std::string localDir, std::string remoteDir)
{
    return startTask(connId, FileTaskType::pullDirSync, localDir, remoteDir);
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::checkMd5(uint64_t connId, std::string localPath, std::string remotePath)
{
    return startTask(connId, FileTaskType::checkMd5, localPath, remotePath);
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::mkdir(uint64_t connId, std::string remotePath)
{
    return startTask(connId, FileTaskType::mkdir, std::string(), remotePath);
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::rmdir(uint64_t connId, std::string remotePath)
{
    return startTask(connId, FileTaskType::rmdir, std::string(), remotePath);
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::rmfile(uint64_t connId, std::string remotePath)
{
    return startTask(connId, FileTaskType::rmfile, std::string(), remotePath);
}

std::shared_ptr<QvNetFileTask> QvNetFileTrans::listDir(uint64_t connId, std::string remoteDir)
{
    return startTask(connId, FileTaskType::listDir, std::string(), remoteDir);
}

// Runs the event loop until the task ends, so other handlers, and other tasks, make progress
// inside this call. The caller's shared pointer keeps the status readable after the task has left
// the map. A null task, as startTask returns on a local failure, counts as failed.
bool QvNetFileTrans::waitTask(std::shared_ptr<QvNetFileTask> task)
{
    if (!task)
        return false;
    // The task may have been started long before the wait; without this reset the silence before
    // the call would count towards the limit.
    task->lastActiveMs = QvPlatform::getTickCountMs();
    QvEventLoop loop;
    while (task->status == QvNetFileTask::Running) {
        loop.processEvents();
        if (task->status == QvNetFileTask::Running && QvPlatform::getTickCountMs() - task->lastActiveMs > StallMs) {
            qvWarning("FileTrans recv time out");
            taskFinish(task->taskId, QvNetFileTask::Failed, true);
            break;
        }
    }
    return task->status == QvNetFileTask::Succeeded;
}

// Checks the local side, registers the task and sends the opening request. On a null return
// nothing was registered or sent, so no taskFinished follows.
std::shared_ptr<QvNetFileTask> QvNetFileTrans::startTask(
    uint64_t connId, FileTaskType type, const std::string& local, const std::string& remote)
{
    auto task = std::make_shared<QvNetFileTask>();
    task->type = type;
    task->connId = connId;
    task->taskId = m_nextTaskId++;

    QvNetPackFileOperatorReq req;
    req.op = int(type);
    req.taskId = task->taskId;
    req.path = remote;
    switch (type) {
    case FileTaskType::pushFile:
    case FileTaskType::pullFile: {
        const std::string path = fullPath(local);
        if (path.empty())
            return nullptr;
        // Names in the request are paths on the peer, while the task keeps the local ones. An
        // empty kind marks a file whose checksum is not given.
        req.names = {remote};
        req.kinds = {std::string()};
        task->names = {local};
        task->kinds = {std::string()};
        task->paths = {path};
        break;
    }
    case FileTaskType::pushDir:
    case FileTaskType::pushDirSync:
        // Reads each file of the tree in full to compute its key before the request goes out, so a
        // large tree delays the return of this call.
        if (!getTaskFileList(*task, local, remote, req.names))
            return nullptr;
        req.kinds = task->kinds;
        break;
    case FileTaskType::pullDir:
    case FileTaskType::pullDirSync:
        // The remote tree is listed first; the fetch itself follows the listing's answer.
        if (fullPath(local).empty())
            return nullptr;
        // Only the request says listDir. The task keeps its own pull type, and the listing flag
        // makes dealOpRes take the first answer as the list and send the real request next.
        req.op = int(FileTaskType::listDir);
        task->listing = true;
        task->localDir = local;
        task->remoteDir = remote;
        break;
    case FileTaskType::checkMd5: {
        const std::string key = fileKey(fullPath(local));
        if (key.empty())
            return nullptr;
        // The key travels in kinds, and the peer compares it with the key of its own file.
        req.names = {remote};
        req.kinds = {key};
        break;
    }
    // The remaining operations need nothing but the remote path.
    default: break;
    }
    // Registered before sending, since the answer is matched to the task through this map.
    m_tasks[task->taskId] = task;
    sendPack(connId, &req);
    return task;
}

// A client has a single connection, so connId matters only on the server side. With neither set
// the pack is dropped.
void QvNetFileTrans::sendPack(uint64_t connId, const QvNetPack* pack)
{
    if (m_client)
        m_client->sendPacket(pack);
    else if (m_server)
        m_server->sendPacket(connId, pack);
}

// Maps a path into the root; empty means refused. Absolute paths are read as relative to the root:
// with root "/srv/data", "/a/b" gives "/srv/data/a/b". "../x" leads to "/srv/x" and is refused.
std::string QvNetFileTrans::fullPath(const std::string& path) const
{
    if (m_root.empty())
        return path;
    const std::string rest = QvDir::isAbsolutePath(path) ? withoutLeadingSeparators(path) : path;
    const std::string joined =
        QvFileInfo::weaklyCanonicalPath(rest.empty() ? m_root : QvDir(m_root).absoluteFilePath(rest));
    // The closing slash matters: without it, root "/srv/data" would also accept "/srv/database".
    const std::string prefix = m_root.back() == '/' ? m_root : m_root + "/";
    if (joined != m_root && !str_startsWith(joined, prefix, true))
        return std::string();
    // Lexically inside is not enough: a link in the tree may lead out of it.
    if (!QvFileInfo::isInsideRoot(joined, m_root))
        return std::string();
    return joined;
}

// The access check gets the resolved path, not the peer's spelling of it. A refusal and a path
// outside the root both come back empty, so callers need a single test.
std::string QvNetFileTrans::servedPath(uint64_t connId, const std::string& path) const
{
    const std::string full = fullPath(path);
    if (full.empty() || !m_accessCheck || m_accessCheck(connId, full))
        return full;
    return std::string();
}

bool QvNetFileTrans::getFileList(
    const std::string& dir, std::vector<std::string>& names, std::vector<std::string>& kinds) const
{
    std::vector<std::string> ancestors;
    return listTree(dir, names, kinds, ancestors);
}

// Appends dir and then what lies below it to two parallel lists, where a kind is "dir" or a file's
// MD5. A directory comes before its contents, and both the receiver, which creates entries in list
// order, and pruneTree build on that. False makes the whole walk fail, so a partial list must not
// be used.
bool QvNetFileTrans::listTree(const std::string& dir, std::vector<std::string>& names, std::vector<std::string>& kinds,
    std::vector<std::string>& ancestors) const
{
    if (!QvFileInfo(dir).isDir())
        return false;
    names.push_back(dir);
    kinds.push_back("dir");
    // Holds the resolved directories from the start of the walk down to this one. With a link
    // a/b/up pointing to a, "a" is found here and the link is skipped; a link to a sibling
    // directory is not an ancestor and is listed under both names.
    ancestors.push_back(QvFileInfo::resolvedPath(dir));
    const std::string prefix = dir.back() == '/' ? dir : dir + "/";
    for (const QvFileInfo& entry :
        QvDir(dir).entryInfoList(QvDir::FilterFiles | QvDir::FilterDirs | QvDir::FilterNoDots, 0)) {
        const std::string path = prefix + entry.fileName();
        if (isLink(path)) {
            // Links are followed, but never out of the root nor back into the walk's own ancestors.
            if (!m_root.empty() && !QvFileInfo::isInsideRoot(path, m_root))
                continue;
            if (entry.isDir()
                && std::find(ancestors.begin(), ancestors.end(), QvFileInfo::resolvedPath(path)) != ancestors.end())
                continue;
        }
        if (entry.isDir()) {
            if (!listTree(path, names, kinds, ancestors))
                return false;
            continue;
        }
        const std::string key = fileKey(path);
        // One file without a key fails the listing. Leaving it out would make a sync treat it as
        // absent and delete the other end's copy.
        if (key.size() != 32)
            return false;
        names.push_back(path);
        kinds.push_back(key);
    }
    // Only the current chain may stay in the list, or a later link to an already finished
    // directory would be skipped as a loop.
    ancestors.pop_back();
    return true;
}

// Lists the local tree and builds the matching remote names at the same indexes. With dir
// "/home/src" and remoteDir "dst", "/home/src/a/b" leaves "/a/b" and becomes "dst/a/b"; the
// directory itself leaves nothing and becomes "dst".
bool QvNetFileTrans::getTaskFileList(QvNetFileTask& task, const std::string& localDir, const std::string& remoteDir,
    std::vector<std::string>& remoteNames) const
{
    const std::string resolved = fullPath(localDir);
    if (resolved.empty())
        return false;
    const std::string dir = normalisedDir(resolved);
    std::vector<std::string> names;
    std::vector<std::string> kinds;
    if (!getFileList(dir, names, kinds))
        return false;
    remoteNames.clear();
    for (const std::string& name : names) {
        const std::string rest = name.substr(dir.size());
        // When dir is "/", cutting it off "/etc" leaves "etc" without a slash, so one is put back.
        remoteNames.push_back(remoteDir + (rest.empty() || rest[0] == '/' ? rest : "/" + rest));
    }
    task.paths = names;
    task.names = std::move(names);
    task.kinds = std::move(kinds);
    return true;
}

// Turns the peer's listing into local targets and the remote names to ask for. With local "/dl"
// and remoteDir "src", "/" gives "/dl" and "src", "sub/" gives "/dl/sub" and "src/sub", and
// "sub/a" gives "/dl/sub/a" and "src/sub/a".
bool QvNetFileTrans::takeListing(
    QvNetFileTask& task, const std::vector<std::string>& listing, std::vector<std::string>& remoteNames)
{
    const std::string resolved = fullPath(task.localDir);
    if (resolved.empty())
        return false;
    const std::string local = normalisedDir(resolved);
    std::vector<std::string> names;
    std::vector<std::string> kinds;
    remoteNames.clear();
    for (const std::string& entry : listing) {
        // The closing slash is the listing's only mark of a directory, so it has to be read before
        // it is stripped.
        const bool isDir = !entry.empty() && entry.back() == '/';
        std::string part = withoutLeadingSeparators(entry);
        while (!part.empty() && part.back() == '/')
            part.pop_back();
        const std::string path = QvFileInfo::weaklyCanonicalPath(part.empty() ? local : local + "/" + part);
        // The peer names the entries: none may land outside the local directory.
        if (!QvFileInfo::isInsideRoot(path, local))
            return false;
        names.push_back(path);
        // The listing carries no checksums, so a file gets an empty kind. It therefore cannot be
        // marked as already present, and a pulled tree is fetched in full, synced or not.
        kinds.push_back(isDir ? "dir" : std::string());
        remoteNames.push_back(part.empty() ? task.remoteDir : task.remoteDir + "/" + part);
    }
    task.paths = names;
    task.names = std::move(names);
    task.kinds = std::move(kinds);
    return true;
}

// Deletes the entries of own that keep does not name; paths are compared as text, so both lists
// need the same spelling. keep must name directories too, because an unnamed directory goes with
// everything in it. It stops at the first failure, and what was removed before stays removed.
bool QvNetFileTrans::pruneTree(const std::vector<std::string>& own, const std::vector<std::string>& ownKinds,
    const std::vector<std::string>& keep) const
{
    const std::set<std::string> kept(keep.begin(), keep.end());
    for (size_t i = 0; i < own.size(); ++i) {
        const std::string& path = own[i];
        // Gone already when a removed directory held it.
        if (kept.count(path) || !anyEntryAt(path))
            continue;
        // A link to a directory is listed as "dir", but only the link may go; a recursive removal
        // is kept for real directories.
        const bool removed =
            ownKinds[i] == "dir" && !isLink(path) ? QvDir(path).removeRecursively() : QvFile::remove(path);
        if (!removed) {
            qvWarning("QvNetFileTrans remove file %s failed", path.c_str());
            return false;
        }
    }
    return true;
}

// Needs the paths that takeListing has just stored, as they are what is kept.
bool QvNetFileTrans::pruneLocal(const QvNetFileTask& task) const
{
    const std::string dir = normalisedDir(fullPath(task.localDir));
    // With no directory yet there is nothing to prune, and the transfer will create it.
    if (!QvFileInfo(dir).isDir())
        return true;
    std::vector<std::string> own;
    std::vector<std::string> ownKinds;
    return getFileList(dir, own, ownKinds) && pruneTree(own, ownKinds, task.paths);
}

// What the sender calls its peer's task is this end's own, so peerTaskId is the key into m_tasks.
int QvNetFileTrans::getLocalTaskId(const QvNetPack& pack) const
{
    switch (pack.packetType()) {
    case QvNetPackFileOperatorRes::Type: return static_cast<const QvNetPackFileOperatorRes&>(pack).peerTaskId;
    case QvNetPackFileReq::Type: return static_cast<const QvNetPackFileReq&>(pack).peerTaskId;
    case QvNetPackFileRes::Type: return static_cast<const QvNetPackFileRes&>(pack).peerTaskId;
    case QvNetPackFileResult::Type: return static_cast<const QvNetPackFileResult&>(pack).peerTaskId;
    default: return -1;
    }
}

void QvNetFileTrans::dealPack(uint64_t connId, const std::shared_ptr<QvNetPack>& pack)
{
    const int type = pack->packetType();
    if (type == QvNetPackFileOperatorReq::Type) {
        dealOpReq(connId, static_cast<const QvNetPackFileOperatorReq&>(*pack));
        return;
    }
    // Packs outside this range carry no task id, and the casts below depend on the exact type.
    if (type < QvNetPackFileOperatorRes::Type || type > QvNetPackFileResult::Type)
        return;
    const int id = getLocalTaskId(*pack);
    auto it = m_tasks.find(id);
    // Ids are shared by all connections, so the connection must match too, or one peer could steer
    // another's task.
    if (it == m_tasks.end() || it->second->connId != connId) {
        qvWarning("FileTrans invaild task_id = %d", id);
        return;
    }
    // The handlers may end the task and erase it from the map; this copy keeps it alive until they
    // return.
    const std::shared_ptr<QvNetFileTask> task = it->second;
    task->lastActiveMs = QvPlatform::getTickCountMs();
    switch (type) {
    case QvNetPackFileOperatorRes::Type: dealOpRes(task, static_cast<const QvNetPackFileOperatorRes&>(*pack)); break;
    case QvNetPackFileReq::Type: dealFileReq(task, static_cast<const QvNetPackFileReq&>(*pack)); break;
    case QvNetPackFileRes::Type: dealFileRes(task, static_cast<const QvNetPackFileRes&>(*pack)); break;
    default: {
        const auto& result = static_cast<const QvNetPackFileResult&>(*pack);
        if (!result.ok)
            qvWarning("FileTrans remote task id = %d error", task->remoteTaskId);
        // Only the receiving end knows that every entry arrived; a peer cannot declare it done.
        const bool ok = result.ok && !receivesData(task->type);
        // The peer has already ended its side, so no result goes back.
        taskFinish(task->taskId, ok ? QvNetFileTask::Succeeded : QvNetFileTask::Failed, false);
        break;
    }
    }
}

// Answers a request with a task of its own that mirrors the requester's. Transfers are stored and
// go on; the other operations are finished within the answer, leave the type at none and are not
// stored.
void QvNetFileTrans::dealOpReq(uint64_t connId, const QvNetPackFileOperatorReq& req)
{
    auto task = std::make_shared<QvNetFileTask>();
    task->connId = connId;
    task->taskId = m_nextTaskId++;
    task->remoteTaskId = req.taskId;
    task->served = true;

    QvNetPackFileOperatorRes res;
    res.taskId = task->taskId;
    res.peerTaskId = req.taskId;
    // Transfers keep a task, and with it a file, until they end: a peer gets only so many at once.
    const auto op = static_cast<FileTaskType>(req.op);
    // The range test relies on the transfer types lying together in the enumeration. Only served
    // tasks count towards the limit, not those this end started.
    if (op >= FileTaskType::pushFile && op <= FileTaskType::pushDirSync && servedTasks(connId) >= m_maxTasksPerConn) {
        qvWarning("FileTrans too many tasks on connection %lu (limit %d), request refused", connId, m_maxTasksPerConn);
        res.message = "too many tasks on this connection (limit " + std::to_string(m_maxTasksPerConn) + ")";
        sendPack(connId, &res);
        return;
    }
    // Without a root nothing on this end is offered to the peer.
    const std::string path = m_root.empty() ? std::string() : servedPath(connId, req.path);
    res.ok = !path.empty() && serveOp(*task, req, path, res.names);
    if (res.ok && task->type != FileTaskType::none)
        m_tasks[task->taskId] = task;
    // The answer must leave before the first block request: from it the requester learns this
    // task's id, which it puts into the blocks it sends back.
    sendPack(connId, &res);
    if (res.ok && receivesData(task->type))
        sendFileReq(task);
}

// Carries out the request, or prepares the task for a transfer. Roles are swapped, so a peer's
// push becomes a pull here. pullDirSync is not served, because the requester does it as a listing
// followed by a plain pullDir.
bool QvNetFileTrans::serveOp(QvNetFileTask& task, const QvNetPackFileOperatorReq& req, const std::string& path,
    std::vector<std::string>& listing)
{
    // Entry lists come from the peer: same length, and every entry inside the root.
    const auto takeEntries = [&](FileTaskType type) {
        if (req.names.size() != req.kinds.size())
            return false;
        std::vector<std::string> paths;
        for (const std::string& name : req.names) {
            paths.push_back(servedPath(task.connId, name));
            if (paths.back().empty())
                return false;
        }
        // The task is touched only after each entry has been accepted, so a refused list leaves
        // its type at none.
        task.type = type;
        task.names = req.names;
        task.kinds = req.kinds;
        task.paths = std::move(paths);
        return true;
    };
    switch (static_cast<FileTaskType>(req.op)) {
    case FileTaskType::pushFile: return takeEntries(FileTaskType::pullFile);
    case FileTaskType::pullFile: return takeEntries(FileTaskType::pushFile);
    case FileTaskType::pushDir: return takeEntries(FileTaskType::pullDir);
    case FileTaskType::pullDir: return takeEntries(FileTaskType::pushDir);
    // serveSync works on the paths and kinds that takeEntries stores, so it has to run second.
    case FileTaskType::pushDirSync: return takeEntries(FileTaskType::pullDirSync) && serveSync(task, path);
    case FileTaskType::checkMd5: {
        if (req.kinds.empty())
            return false;
        const std::string key = fileKey(path);
        return !key.empty() && key == req.kinds.front();
    }
    case FileTaskType::mkdir:
        if (QvFileInfo(path).isDir())
            return true;
        if (!makeDirectory(path)) {
            qvError("FileTrans mkdir %s failed", path.c_str());
            return false;
        }
        return true;
    case FileTaskType::rmdir:
        // A path that is already gone counts as removed, just as an existing directory counts as
        // made above.
        if (!anyEntryAt(path))
            return true;
        if (!QvDir().rmdir(path)) {
            qvError("FileTrans rmdir %s failed", path.c_str());
            return false;
        }
        return true;
    case FileTaskType::rmfile: return QvFile::remove(path);
    case FileTaskType::listDir: {
        std::vector<std::string> names;
        std::vector<std::string> kinds;
        if (!getFileList(path, names, kinds)) {
            qvError("FileTrans listDir %s failed", path.c_str());
            return false;
        }
        for (size_t i = 0; i < names.size(); ++i) {
            // Entries are sent relative to the listed directory. For "/srv/src", "/srv/src/sub" is
            // sent as "sub/" and the directory itself as "/", the form takeListing reads back.
            std::string entry = withoutLeadingSeparators(names[i].substr(path.size()));
            if (kinds[i] == "dir")
                entry += "/";
            listing.push_back(std::move(entry));
        }
        return true;
    }
    default: return false;
    }
}

// Prepares a pushed sync: deletes what the sender does not have, then marks as "pass" what is
// already the same so that sendFileReq skips it.
bool QvNetFileTrans::serveSync(QvNetFileTask& task, const std::string& path)
{
    // On a first sync there is no directory yet, and listing a missing one would fail the request.
    if (!anyEntryAt(path))
        QvDir().mkpath(path);
    std::vector<std::string> own;
    std::vector<std::string> ownKinds;
    if (!getFileList(path, own, ownKinds)) {
        qvError("FileTrans getFileList %s failed", path.c_str());
        return false;
    }
    if (!pruneTree(own, ownKinds, task.paths))
        return false;
    // Only what the removals left counts as present: a removed directory took its entries along.
    std::map<std::string, std::string> ownKind;
    for (size_t i = 0; i < own.size(); ++i)
        if (anyEntryAt(own[i]))
            ownKind[own[i]] = ownKinds[i];
    for (size_t i = 0; i < task.paths.size(); ++i) {
        // Kinds match when both are "dir" or both hold the same MD5. A changed file keeps the
        // sender's key as its kind, which is neither "dir" nor "pass", so it is fetched.
        const auto it = ownKind.find(task.paths[i]);
        if (it != ownKind.end() && it->second == task.kinds[i])
            task.kinds[i] = "pass";
    }
    return true;
}

// Takes the peer's answer to a request of this end. A directory pull passes here twice: first with
// the listing, then with the answer to the fetch.
void QvNetFileTrans::dealOpRes(const std::shared_ptr<QvNetFileTask>& task, const QvNetPackFileOperatorRes& res)
{
    if (!res.ok) {
        qvWarning("FileTrans remote task id = %d error", task->remoteTaskId);
        if (!res.message.empty())
            qvWarning("FileTrans remote refused: %s", res.message.c_str());
        taskFinish(task->taskId, QvNetFileTask::Failed, false);
        return;
    }
    if (task->listing) {
        // Cleared before the second request, so that its answer goes on to the transfer below.
        task->listing = false;
        QvNetPackFileOperatorReq req;
        // Pruning waits until the whole listing has been accepted, so a listing with an entry
        // outside the directory deletes nothing.
        const bool ok =
            takeListing(*task, res.names, req.names) && (task->type != FileTaskType::pullDirSync || pruneLocal(*task));
        if (!ok) {
            // The listing left no task on the peer, so there is no one to notify.
            taskFinish(task->taskId, QvNetFileTask::Failed, false);
            return;
        }
        // The fetch itself: the serving end sends the entries the request lists.
        req.op = int(FileTaskType::pullDir);
        req.taskId = task->taskId;
        req.path = task->remoteDir;
        req.kinds = task->kinds;
        sendPack(task->connId, &req);
        return;
    }
    task->remoteTaskId = res.taskId;
    // A sender only waits now: the peer's block requests drive the rest, and its result ends the
    // task.
    if (sendsData(task->type))
        return;
    if (receivesData(task->type)) {
        sendFileReq(task);
        return;
    }
    if (task->type == FileTaskType::listDir) {
        // The listing reaches the caller through the task's names, which taskFinish passes to
        // taskFinished.
        task->names = res.names;
        task->kinds.clear();
    }
    taskFinish(task->taskId, QvNetFileTask::Succeeded, true);
}

// Serves one block. Offset 0 opens the file at the given index; any other offset only means "go
// on", since the value is not used to seek and blocks are read in sequence.
void QvNetFileTrans::dealFileReq(const std::shared_ptr<QvNetFileTask>& task, const QvNetPackFileReq& req)
{
    qvInfo("NetPack_fileDataReq");
    QvNetFileTask& t = *task;
    const bool opening = req.offset == 0;
    const bool validIndex = req.fileIndex >= 0 && size_t(req.fileIndex) < t.names.size();
    // Only a data sender serves blocks, only of file entries of its own list, and only on from
    // the file it has open.
    const bool valid = sendsData(t.type) && validIndex
        && (opening ? t.kinds[size_t(req.fileIndex)] != "dir" : t.file.isOpen() && req.fileIndex == t.fileIndex);
    if (!valid) {
        qvWarning("FileTrans invalid file index %d", req.fileIndex);
        taskFinish(t.taskId, QvNetFileTask::Failed, true);
        return;
    }
    if (opening) {
        const std::string& path = t.paths[size_t(req.fileIndex)];
        t.file.close();
        // Regular files only: a directory would open and read as empty, a FIFO would block here.
        if (!QvFileInfo(path).isFile() || !t.file.open(path, "rb")) {
            qvWarning("FileTrans open file %s failed", path.c_str());
            taskFinish(t.taskId, QvNetFileTask::Failed, true);
            return;
        }
        t.fileIndex = req.fileIndex;
        t.fileSize = t.file.size();
        t.position = 0;
    }
    QvNetPackFileRes res;
    res.taskId = t.taskId;
    res.peerTaskId = t.remoteTaskId;
    res.data = t.file.read(m_blockSize);
    res.fileIndex = t.fileIndex;
    // The size goes out with the first block only; later blocks carry -1.
    res.fileSize = opening ? t.fileSize : -1;
    t.position += res.data.size();
    // A short block is allowed only at the end. With blocks of 1000, a file of 2500 goes out as
    // 1000, 1000 and 500, ending at 2500; a short read at any other position means the file could
    // not be read as far as its size at opening.
    if (res.data.size() < m_blockSize && t.position != t.fileSize) {
        qvWarning("FileTrans read file failed");
        taskFinish(t.taskId, QvNetFileTask::Failed, true);
        return;
    }
    sendPack(t.connId, &res);
    // Reached along with the last block, so a file of exactly 2000 needs no empty third one. The
    // task itself stays, because the receiver may ask for the next file.
    if (t.position == t.fileSize) {
        t.fileIndex = -1;
        t.fileSize = -1;
        t.position = 0;
        t.file.close();
    }
}

// Writes one block and lets sendFileReq decide what comes next. A failure ends the task, which
// also removes the temporary file.
void QvNetFileTrans::dealFileRes(const std::shared_ptr<QvNetFileTask>& task, const QvNetPackFileRes& res)
{
    QvNetFileTask& t = *task;
    // A block is taken only for the entry whose first block was asked for (it has a temporary name).
    if (!receivesData(t.type) || t.tempPath.empty() || res.fileIndex != t.fileIndex) {
        qvWarning("FileTrans invalid file index %d", res.fileIndex);
        taskFinish(t.taskId, QvNetFileTask::Failed, true);
        return;
    }
    const std::string& target = t.paths[size_t(t.fileIndex)];
    if (!t.file.isOpen() && !openTemp(t)) {
        qvInfo("FileTrans open %s failed", target.c_str());
        taskFinish(t.taskId, QvNetFileTask::Failed, true);
        return;
    }
    // The first block announces the size, and later ones, which carry -1, must not overwrite it.
    if (t.position == 0)
        t.fileSize = res.fileSize;
    // More data than announced is refused, since the position would pass the size and the equality
    // that marks a whole file would not be met.
    if (t.fileSize < 0 || t.file.write(res.data) != res.data.size() || t.position + res.data.size() > t.fileSize) {
        qvWarning("FileTrans write %s failed", target.c_str());
        taskFinish(t.taskId, QvNetFileTask::Failed, true);
        return;
    }
    t.position += res.data.size();
    sendFileReq(task);
}

// Takes the receiving side one step further: closes a completed file, asks for the next block of
// an open one, or moves on to the next entry that needs data. It ends the task when the list is
// used up.
void QvNetFileTrans::sendFileReq(const std::shared_ptr<QvNetFileTask>& task)
{
    QvNetFileTask& t = *task;
    // True once the file is whole, including an empty one, where both are 0. Between files the
    // size is -1, so a position of 0 does not count as complete.
    if (t.position == t.fileSize) {
        if (!finishFile(t)) {
            taskFinish(t.taskId, QvNetFileTask::Failed, true);
            return;
        }
        ++t.fileIndex;
        t.fileSize = -1;
        t.position = 0;
    }
    QvNetPackFileReq req;
    req.taskId = t.taskId;
    req.peerTaskId = t.remoteTaskId;
    if (t.position != 0) {
        req.fileIndex = t.fileIndex;
        req.offset = t.position;
        sendPack(t.connId, &req);
        return;
    }
    // Directories are made here without asking the peer for anything, and "pass" entries are
    // skipped. A list without files to fetch thus finishes in this one call.
    for (; size_t(t.fileIndex) < t.names.size(); ++t.fileIndex) {
        const std::string& kind = t.kinds[size_t(t.fileIndex)];
        if (kind == "pass")
            continue;
        if (kind != "dir")
            break;
        const std::string& path = t.paths[size_t(t.fileIndex)];
        if (!makeDirectory(path)) {
            qvInfo("FileTrans mkdir %s failed", path.c_str());
            taskFinish(t.taskId, QvNetFileTask::Failed, true);
            return;
        }
    }
    if (size_t(t.fileIndex) >= t.names.size()) {
        taskFinish(t.taskId, QvNetFileTask::Succeeded, true);
        return;
    }
    const std::string& target = t.paths[size_t(t.fileIndex)];
    // A directory is not replaced by a file of the same name; the rename could not put the file
    // there.
    if (QvFileInfo(target).isDir()) {
        qvInfo("FileTrans open %s failed", target.c_str());
        taskFinish(t.taskId, QvNetFileTask::Failed, true);
        return;
    }
    // Nothing is created before the first block arrives: a peer that never sends it leaves nothing.
    t.tempPath = partNameFor(target);
    req.fileIndex = t.fileIndex;
    req.offset = 0;
    sendPack(t.connId, &req);
}

// Puts the received file in place. Until the rename an existing target stays untouched. On failure
// tempPath remains set, so the caller's taskFinish removes the temporary file.
bool QvNetFileTrans::finishFile(QvNetFileTask& task)
{
    const std::string& target = task.paths[size_t(task.fileIndex)];
    // The last block may reach the disk only now: a failed close is a file that is not whole.
    if (!task.file.close()) {
        qvInfo("FileTrans write %s failed: %s", target.c_str(), task.file.errorString().c_str());
        return false;
    }
    // A replaced file keeps its permission bits.
    struct stat st;
    // For a new file stat fails and the default bits stay. The mask drops the file type, so
    // 0100755 becomes 0755. Done before the rename, so the target does not appear with other bits
    // first.
    if (::stat(target.c_str(), &st) == 0)
        ::chmod(task.tempPath.c_str(), st.st_mode & 07777);
    if (!QvFile::rename(task.tempPath, target)) {
        qvInfo("FileTrans rename %s failed", target.c_str());
        return false;
    }
    // The file now lives under its final name, so nothing is left for discardFile to remove.
    task.tempPath.clear();
    return true;
}

int QvNetFileTrans::servedTasks(uint64_t connId) const
{
    return int(std::count_if(m_tasks.begin(), m_tasks.end(),
        [connId](const auto& entry) { return entry.second->served && entry.second->connId == connId; }));
}

// Ends tasks whose peer has gone silent. Only served ones: a task started by this end has a time
// limit only while waitTask runs on it.
void QvNetFileTrans::onIdleTimer()
{
    const int64_t now = QvPlatform::getTickCountMs();
    std::vector<int> idle;
    for (const auto& entry : m_tasks)
        if (entry.second->served && now - entry.second->lastActiveMs > m_idleTimeoutMs)
            idle.push_back(entry.first);
    // Ended after the walk: each end edits the map, and receivers of taskFinished may too.
    for (int id : idle) {
        qvWarning("FileTrans task = %d idle for %d ms, closed", id, m_idleTimeoutMs);
        taskFinish(id, QvNetFileTask::Failed, true);
    }
}

// The common end of a task, good or bad. An unknown id is ignored, so ending a task that has
// already left the map does nothing.
void QvNetFileTrans::taskFinish(int taskId, QvNetFileTask::Status status, bool notifyPeer)
{
    auto it = m_tasks.find(taskId);
    if (it == m_tasks.end())
        return;
    const std::shared_ptr<QvNetFileTask> task = it->second;
    qvInfo("FileTrans task = %d end, status = %d", taskId, int(status));
    // An id of -1 means the peer's task is not known yet, so a result could not be addressed.
    if (notifyPeer && task->remoteTaskId != -1) {
        QvNetPackFileResult result;
        result.peerTaskId = task->remoteTaskId;
        result.ok = status == QvNetFileTask::Succeeded;
        sendPack(task->connId, &result);
    }
    task->status = status;
    discardFile(*task);
    const std::vector<std::string> names = task->names;
    // Erased before the signal, so a receiver that starts or ends tasks no longer finds this one.
    m_tasks.erase(it);
    taskFinished.emit(taskId, status == QvNetFileTask::Succeeded, names);
}
