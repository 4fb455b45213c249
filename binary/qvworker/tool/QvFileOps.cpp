/*
 * Carries out file browsing and editing requests on paths given as text, reporting through a bool
 * or JSON value, out-parameters and an error string. Paths are normalised first, and the checks
 * and disk access then use that form. The changing calls settle their arguments and containment in
 * the root before they look at the entry, and change it last. Containment is judged twice, on the
 * path text and again with links resolved. No state is kept between calls, so each request is
 * judged by what the disk holds at that moment.
 */
#include "binary/qvworker/tool/QvFileOps.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/QvErrorText.h"
#include "binary/qvworker/tool/QvCodeTools.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int64_t DefaultReadBytes = 1048576;
constexpr size_t MaxListedFiles = 3000;
// Size of the stack buffer in readFile and upper bound of one read; it has to fit an int, the type
// in which the length is passed.
constexpr int ReadChunk = 65536;
const char* const BadEntryName = "名字不能带路径分隔符, 也不能是 . 或 ..";

// Purely textual, for paths whose separator is '/': "/a/b" gives "/a", and "/a" gives "/" rather
// than an empty text. A path without any separator has no parent here and gives an empty result.
std::string parentDirOf(const std::string& path)
{
    const size_t sep = path.rfind('/');
    if (sep == std::string::npos)
        return {};
    return sep == 0 ? "/" : path.substr(0, sep);
}

// The entry itself may be a link (it is acted on, not followed), but the directory holding it must
// lie inside the root once links are resolved. The root itself passes: its own refusal follows.
bool entryInRoot(const std::string& root, const std::string& path)
{
    // The textual test comes first, so a path outside the root is refused before any link is
    // resolved for it.
    if (!QvFileOps::pathInRoot(root, path))
        return false;
    return path == root || QvFileInfo::isInsideRoot(parentDirOf(path), root);
}

// The listing's "parent": empty at a root.
std::string listingParent(const std::string& path)
{
    // Trailing slashes go first, so that "C:/" becomes "C:", which has no parent. "C:/x" has its
    // separator at index 2 and yields "C:/" with the slash kept, since "C:" alone would not name
    // the drive's top directory. "/a" yields "/".
    std::string text = path;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const size_t sep = text.rfind('/');
    std::string parent;
    if (sep == std::string::npos)
        parent = text.size() == 2 && text[1] == ':' ? std::string() : text;
    else if (sep == 0)
        parent = "/";
    else if (sep == 2 && text[1] == ':')
        parent = text.substr(0, 3);
    else
        parent = text.substr(0, sep);
    // For "/" the steps above give "/" again; a parent equal to the path would let a browser go up
    // for ever, so it is reported as empty.
    return parent == path ? std::string() : parent;
}

std::string environmentValue(const char* name)
{
    // getenv returns null for an unset variable, and building a std::string from null is
    // undefined. Unset and empty therefore look alike to the caller.
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

// Compares text only and resolves no links, so callers that change the disk pair it with
// QvFileInfo::isInsideRoot. Note that codeIsSubPath takes the path first and the root second, the
// reverse of this signature.
bool QvFileOps::pathInRoot(const std::string& root, const std::string& path)
{
    if (root.empty() || path.empty())
        return false;
    return codeIsSubPath(path, root);
}

// Keeps a new entry directly inside its directory: with no separator and no ".." the joined path
// can't lead elsewhere. The backslash is refused as well, although entryName treats it as an
// ordinary character of a name that already exists.
bool QvFileOps::validEntryName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

bool QvFileOps::readFile(const std::string& path, int64_t maxBytes, std::string& content, int64_t& size, int64_t& mtime,
    bool& truncated, std::string& error)
{
    // The outputs are reset before anything can fail, so a caller reusing its variables never sees
    // values of an earlier file beside a new error.
    error.clear();
    content.clear();
    size = 0;
    mtime = 0;
    truncated = false;
    const std::string normal = codeNormalizePath(path);
    const QvFileInfo info(normal);
    if (normal.empty() || !info.exists() || info.isDir())
        return qvFail(error, "文件不存在: " + normal);
    if (maxBytes <= 0)
        maxBytes = DefaultReadBytes;
    QvFile file;
    // A FIFO without a writer must not hold the caller's thread.
    if (!file.open(normal, "rb", QvFile::NonBlock))
        return qvFail(error, "打不开(权限?): " + normal);
    // A read may return fewer bytes than asked, hence the loop. The request shrinks near the limit
    // so that content can't exceed maxBytes: with a limit of 100000, after a full first chunk of
    // 65536, only 34464 bytes are requested.
    while (int64_t(content.size()) < maxBytes) {
        char buf[ReadChunk];
        const int n = file.read(buf, int(std::min<int64_t>(ReadChunk, maxBytes - int64_t(content.size()))));
        if (n <= 0)
            break;
        content.append(buf, size_t(n));
    }
    file.close();
    size = info.size();
    mtime = info.lastModified();
    // Compares the reported size with the bytes really read, so a read that stopped early for
    // another reason than the limit also counts as truncated.
    truncated = size > int64_t(content.size());
    return true;
}

bool QvFileOps::remove(const std::string& root, const std::string& path, std::string& error)
{
    error.clear();
    const std::string normalRoot = codeNormalizePath(root);
    const std::string normal = codeNormalizePath(path);
    if (normalRoot.empty() || normal.empty())
        return qvFail(error, "缺少 root / path");
    // Must precede the root comparison below: entryInRoot lets the root through on purpose, which
    // gives that case its own message.
    if (!entryInRoot(normalRoot, normal))
        return qvFail(error, "只能删工作区内的东西\n工作区: " + normalRoot);
    if (normal == normalRoot)
        return qvFail(error, "不能删除工作区根目录");
    // Describes the link and not its target. Otherwise a link to a directory would report isDir()
    // and take the recursive branch below.
    const QvFileInfo info(normal, QvFileInfo::NoFollowLinks);
    if (!info.exists())
        return qvFail(error, "不存在: " + normal);
    // A link is unlinked, never followed: only a real directory is emptied first.
    const bool removed = info.isDir() ? QvDir(normal).removeRecursively() : QvFile::remove(normal);
    if (!removed)
        return qvFail(error, "删除失败(权限?): " + normal);
    return true;
}

bool QvFileOps::renamePath(
    const std::string& root, const std::string& path, const std::string& name, std::string& newPath, std::string& error)
{
    error.clear();
    newPath.clear();
    const std::string normalRoot = codeNormalizePath(root);
    const std::string normal = codeNormalizePath(path);
    if (normalRoot.empty() || normal.empty() || name.empty())
        return qvFail(error, "缺少 root / path / name");
    if (!entryInRoot(normalRoot, normal))
        return qvFail(error, "只能改工作区内的东西\n工作区: " + normalRoot);
    if (normal == normalRoot)
        return qvFail(error, "不能重命名工作区根目录");
    if (!validEntryName(name))
        return qvFail(error, BadEntryName);
    const QvFileInfo info(normal, QvFileInfo::NoFollowLinks);
    if (!info.exists())
        return qvFail(error, "不存在: " + normal);
    // The new name replaces only the last component, so the entry stays in its directory, whose
    // containment entryInRoot has just established.
    const std::string parent = parentDirOf(normal);
    const std::string target = (parent == "/" ? std::string() : parent) + "/" + name;
    // Renaming to the present name succeeds without touching the disk; left to the next check, the
    // entry would be refused because it exists itself.
    if (target == normal) {
        newPath = target;
        return true;
    }
    // A link counts as existing even if it points nowhere, because links are not followed here.
    // The check gives a clear refusal before the rename is tried.
    if (QvFileInfo(target, QvFileInfo::NoFollowLinks).exists())
        return qvFail(error, "已存在: " + name);
    std::string reason;
    const bool renamed =
        info.isDir() ? QvDir::rename(normal, target, &reason) : QvFile::rename(normal, target, &reason);
    if (!renamed)
        return qvFail(error, reason.empty() ? std::string("重命名失败") : "重命名失败: " + reason);
    newPath = target;
    return true;
}

bool QvFileOps::create(const std::string& root, const std::string& dir, const std::string& name, bool isDir,
    std::string& newPath, std::string& error)
{
    error.clear();
    newPath.clear();
    const std::string normalRoot = codeNormalizePath(root);
    const std::string normalDir = codeNormalizePath(dir);
    if (normalRoot.empty() || normalDir.empty() || name.empty())
        return qvFail(error, "缺少 root / dir / name");
    if (!validEntryName(name))
        return qvFail(error, BadEntryName);
    // Unlike remove and renamePath, the directory itself is resolved here and not its parent,
    // because the new entry goes into whatever that directory links to. The root is acceptable as
    // the directory.
    if (!pathInRoot(normalRoot, normalDir) || !QvFileInfo::isInsideRoot(normalDir, normalRoot))
        return qvFail(error, "只能在工作区内新建\n工作区: " + normalRoot + "\n目标: " + normalDir);
    if (!QvFileInfo(normalDir).isDir())
        return qvFail(error, "目录不存在: " + normalDir);
    // For the directory "/" the prefix is left empty, giving "/name" and not "//name".
    const std::string target = (normalDir == "/" ? std::string() : normalDir) + "/" + name;
    if (QvFileInfo(target, QvFileInfo::NoFollowLinks).exists())
        return qvFail(error, "已存在: " + name);
    bool created = false;
    if (isDir) {
        created = QvDir().mkpath(target);
    } else {
        // Never through a link that appeared since the check, never over a file.
        QvFile file;
        // Opening and closing at once leaves an empty file. The result of close counts too, so a
        // failure reported only then is not announced as success.
        created = file.open(target, "wb", QvFile::Exclusive | QvFile::NoFollow) && file.close();
    }
    if (!created)
        return qvFail(error, "创建失败(权限?): " + target);
    newPath = target;
    return true;
}

Json::Value QvFileOps::list(const std::string& path, const std::string& defaultDir, std::string& error)
{
    error.clear();
    // An explicit path wins over the default directory, and the process's current directory serves
    // only when both are empty.
    std::string chosen = !path.empty() ? path : !defaultDir.empty() ? defaultDir : QvDir::currentPath();
    const std::string normal = codeNormalizePath(chosen);
    if (!QvFileInfo(normal).isDir()) {
        error = "目录不存在: " + normal;
        return Json::Value();
    }
    Json::Value listing(Json::objectValue);
    listing["path"] = normal;
    listing["parent"] = listingParent(normal);
    // One read of the directory for both lists, each in name order.
    Json::Value dirs(Json::arrayValue);
    Json::Value files(Json::arrayValue);
    for (const QvFileInfo& entry : listedEntries(normal)) {
        const bool isDir = entry.isDir();
        const std::string name = entryName(entry);
        // Static keys: thousands of entries copy no key text.
        Json::Value item(Json::objectValue);
        item[Json::StaticString("name")] = name;
        item[Json::StaticString("path")] = normal + "/" + name;
        // Size and modification time are given for files only, so readers of the listing must not
        // expect them on entries of "dirs".
        if (!isDir) {
            item[Json::StaticString("size")] = Json::Int64(entry.size());
            item[Json::StaticString("mtime")] = Json::Int64(entry.lastModified());
        }
        (isDir ? dirs : files).append(std::move(item));
    }
    listing["dirs"] = std::move(dirs);
    listing["files"] = std::move(files);
    Json::Value drives(Json::arrayValue);
    // Probes each letter for a drive directory. Where none exists, as on systems without drive
    // letters, "/" is offered below, so the array is never empty.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string drive = std::string(1, letter) + ":/";
        if (QvFileInfo(drive).isDir())
            drives.append(drive);
    }
    if (drives.empty())
        drives.append("/");
    listing["drives"] = drives;
    // USERPROFILE is the Windows variable and HOME the Unix one. If neither has a value the "home"
    // key is left out, not set to an empty text.
    std::string home = environmentValue("USERPROFILE");
    if (home.empty())
        home = environmentValue("HOME");
    if (!home.empty())
        listing["home"] = codeNormalizePath(home);
    return listing;
}

std::vector<QvFileInfo> QvFileOps::listedEntries(const std::string& dir)
{
    // Of the files only those listed are examined.
    return QvDir(dir).entryInfoList(
        QvDir::FilterDirs | QvDir::FilterFiles | QvDir::FilterNoDots, QvDir::SortName, MaxListedFiles);
}

std::string QvFileOps::entryName(const QvFileInfo& entry)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
    const std::string& path = entry.filePath();
    return path.substr(path.rfind('/') + 1);
}
