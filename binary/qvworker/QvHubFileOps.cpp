/*
 * Answers the hub's file requests. A request comes in through handle, its JSON body is parsed, and
 * the operation's branch checks the paths or the root it was given before it calls the workspace
 * file operations. Listings and change results go back as JSON text, a read as the file's bytes
 * with size, mtime and the truncated mark. The object changes no state of its own between
 * requests.
 */
#include "binary/qvworker/QvHubFileOps.h"

#include "QvCore/QvFileInfo.h"
#include "QvJson/QvJsonParse.h"
#include "binary/qvworker/QvErrorText.h"
#include "binary/qvworker/tool/QvFileOps.h"
#include "binary/qvworker/tool/QvToolArgs.h"

#include <sys/stat.h>

#include <json/json.h>

namespace {

constexpr int64_t kDefaultHubReadBytes = 163840;
constexpr int64_t kMaxHubReadBytes = 204800;

// "maxBytes" as the JSON library converts it to a signed 64-bit integer (a present null is 0),
// bounded to 1..204800; false for a value that conversion would refuse.
bool readLimit(const Json::Value& body, int64_t& limit)
{
    // Stays in force when the member is absent. A double is converted only between -9.2e18 and
    // 9.2e18, just inside the 64-bit range, because casting one beyond that range is undefined.
    int64_t wanted = kDefaultHubReadBytes;
    if (const Json::Value* value = body.find("maxBytes", "maxBytes" + 8)) {
        if (value->isNull())
            wanted = 0;
        else if (value->isInt64() || value->isBool())
            wanted = value->asInt64();
        else if (value->isDouble() && value->asDouble() > -9.2e18 && value->asDouble() < 9.2e18)
            wanted = int64_t(value->asDouble());
        else
            return false;
    }
    // A value out of range takes the maximum, not the nearest bound: 0, -5 and 300000 all give
    // 204800, while 1000 stays 1000.
    limit = wanted >= 1 && wanted <= kMaxHubReadBytes ? wanted : kMaxHubReadBytes;
    return true;
}

std::string okJson(const Json::Value& extra)
{
    Json::Value value = extra;
    value["ok"] = true;
    return Json::FastWriter().write(value);
}

} // namespace

QvHubFileOps::QvHubFileOps(
    const std::string& rootDir, const std::vector<TrustedDir>& trustedDirs, const std::string& configFile)
    : m_root(rootDir), m_trusted(trustedDirs), m_configFile(configFile)
{}

bool QvHubFileOps::inZone(const std::string& path, bool write) const
{
    // The root counts for reading and writing alike; the writable flag matters for trusted
    // directories alone.
    if (QvFileInfo::isInsideRoot(path, m_root))
        return true;
    for (const TrustedDir& dir : m_trusted)
        if ((dir.writable || !write) && QvFileInfo::isInsideRoot(path, dir.path))
            return true;
    return false;
}

bool QvHubFileOps::isWritableRoot(const std::string& root) const
{
    // Resolved paths are compared for equality, so a link to the root is accepted but a directory
    // below it is not: with the root /w, /w/sub is refused.
    const std::string resolved = QvFileInfo::resolvedPath(root);
    // An empty result must stop here, or it would match a trusted directory whose own path also
    // resolves to nothing.
    if (resolved.empty())
        return false;
    if (!m_root.empty() && resolved == QvFileInfo::resolvedPath(m_root))
        return true;
    for (const TrustedDir& dir : m_trusted)
        if (dir.writable && resolved == QvFileInfo::resolvedPath(dir.path))
            return true;
    return false;
}

bool QvHubFileOps::isConfigFile(const std::string& path) const
{
    // The same file under any name: a symbolic or a hard link.
    struct stat config
    {};
    struct stat asked
    {};
    // Device and inode number together identify a file. Without a configured name, or when either
    // stat fails, nothing matches.
    return !m_configFile.empty() && ::stat(m_configFile.c_str(), &config) == 0 && ::stat(path.c_str(), &asked) == 0
        && config.st_dev == asked.st_dev && config.st_ino == asked.st_ino;
}

bool QvHubFileOps::readFile(const std::string& path, int64_t limit, std::string& data, int64_t& size, int64_t& mtime,
    bool& truncated, std::string& error) const
{
    // Checked and read in its resolved form: the lexical one may lead elsewhere once ".." follows a link.
    const std::string resolved = QvFileInfo::resolvedPath(path);
    // The zone is tested before the file's type, so a path outside gets the same refusal whatever
    // exists there.
    if (!inZone(resolved, false))
        return qvFail(error, "只能读工作区和受信任目录里的文件: " + path);
    const QvFileInfo info(resolved);
    // A FIFO or a device could hold the host's thread or never end.
    if (info.exists() && !info.isFile() && !info.isDir())
        return qvFail(error, "不是普通文件, 不读: " + path);
    if (isConfigFile(resolved))
        return qvFail(error, "agent 配置文件不对外提供: " + path);
    return QvFileOps::readFile(resolved, limit, data, size, mtime, truncated, error);
}

bool QvHubFileOps::onHubFs(const std::string& op, const std::string& text, std::string& data, int64_t& size,
    int64_t& mtime, bool& truncated, std::string& error) const
{
    data.clear();
    size = 0;
    mtime = 0;
    truncated = false;
    error.clear();
    // An empty body counts as an empty object, so a list request without parameters shows the
    // agent's root.
    Json::Value body(Json::objectValue);
    if (!text.empty() && (!qvJsonParse(text, body) || !body.isObject()))
        return qvFail(error, "fsReq 的 body 不是 JSON 对象");
    QvToolArgs args(body);
    // Type errors of the text members gather in args; each operation's branch asks for them once,
    // after its last text member and before it touches the file system.
    const std::string path = args.text("path");
    std::string result;
    bool ok = false;
    if (op == "list") {
        std::string defaultDir = args.text("defaultDir");
        if (defaultDir.empty())
            defaultDir = m_root;
        if (!args.error().empty())
            return qvFail(error, "fsReq 的 body " + args.error());
        // The default directory may come from the request too, so it goes through the same zone
        // check as an explicit path.
        const std::string asked = path.empty() ? defaultDir : path;
        const std::string resolved = QvFileInfo::resolvedPath(asked);
        if (!inZone(resolved, false))
            return qvFail(error, "只能列工作区和受信任目录: " + asked);
        const Json::Value listing = QvFileOps::list(resolved, defaultDir, error);
        ok = !listing.isNull();
        if (ok)
            result = Json::FastWriter().write(listing);
    } else if (op == "read") {
        int64_t limit = 0;
        if (!args.error().empty())
            return qvFail(error, "fsReq 的 body " + args.error());
        if (!readLimit(body, limit))
            return qvFail(error, "fsReq 的 body 参数 maxBytes 的类型不对，应为整数");
        ok = readFile(path, limit, result, size, mtime, truncated, error);
    } else if (op == "create" || op == "rename" || op == "delete") {
        const std::string kind = args.text("kind", "dir");
        const std::string name = args.text("name");
        const std::string dir = args.text("dir");
        const std::string root = args.text("root");
        if (!args.error().empty())
            return qvFail(error, "fsReq 的 body " + args.error());
        if (!root.empty() && !isWritableRoot(root))
            return qvFail(error, "root 只能是工作区或可写的受信任目录: " + root);
        std::string newPath;
        Json::Value answer(Json::objectValue);
        if (op == "create") {
            // Any kind other than "dir" creates a file, unknown words included; without the member
            // a directory is made.
            ok = QvFileOps::create(root, dir, name, kind == "dir", newPath, error);
            answer["path"] = newPath;
            answer["kind"] = kind == "dir" ? "dir" : "file";
        } else if (op == "rename") {
            ok = QvFileOps::renamePath(root, path, name, newPath, error);
            answer["path"] = newPath;
        } else {
            ok = QvFileOps::remove(root, path, error);
        }
        // The answer's fields were filled before the outcome was known; they become text only
        // after a success.
        if (ok)
            result = okJson(answer);
    } else {
        return qvFail(error, "不支持的文件操作: " + op);
    }
    // A failed read may already have set some of these, so they go back to the values that the
    // early refusals above leave.
    if (!ok) {
        size = 0;
        mtime = 0;
        truncated = false;
        return false;
    }
    data = std::move(result);
    return true;
}

QvHubLink::FsResult QvHubFileOps::handle(const std::string& op, const std::string& body) const
{
    QvHubLink::FsResult result;
    result.ok = onHubFs(op, body, result.data, result.size, result.mtime, result.truncated, result.error);
    return result;
}
