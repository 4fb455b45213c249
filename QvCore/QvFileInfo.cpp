/*
 * Takes a snapshot of a path's kind, size and modification time, cuts names out of paths and
 * decides whether one path lies inside another. describe() fills the fields from the file system
 * and setResource() from the resource table; the getters return those stored values until one of
 * them runs again. isInsideRoot() builds on resolvedPath() for disk paths, which follows links one
 * component at a time, and on weaklyCanonicalPath() for resources, which works on the text alone.
 */
#include "QvCore/QvFileInfo.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvResources.h"
#include "QvCore/QvString.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace {

// Limit on links followed by one resolvedPath() call, the same number at which Linux gives up.
constexpr int MaxLinkHops = 40;

size_t lastSeparator(const std::string& s) { return s.find_last_of("/\\"); }

std::string slashesCollapsed(std::string path)
{
    str_replace(path, "\\", "/");
    // Repeated because one pass can leave new pairs: "////" becomes "//" and only then "/".
    while (path.find("//") != std::string::npos)
        str_replace(path, "//", "/");
    return path;
}

void pushComponentsFront(std::deque<std::string>& queue, const std::string& path)
{
    const std::vector<std::string> parts = str_split(path, "/", Qv::SkipEmptyParts);
    // Inserting the whole range keeps its order: "x/y" put before a waiting "z" gives x, y, z.
    queue.insert(queue.begin(), parts.begin(), parts.end());
}

bool entryExists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void dropLastComponent(std::string& resolved)
{
    const size_t slash = resolved.rfind('/');
    // "/a/b" becomes "/a", and "/a" becomes "", which stands for the root. An empty string stays
    // empty, so ".." cannot climb above the root.
    resolved.erase(slash == std::string::npos ? 0 : slash);
}

} // namespace

QvFileInfo::QvFileInfo(const std::string& path, LinkMode mode) { setFile(path, mode); }

void QvFileInfo::setFile(const std::string& path, LinkMode mode)
{
    m_path = path;
    m_isSymLink = false;
    if (isResourcePath(path)) {
        setResource(path);
        return;
    }
    m_isResource = false;
    describe(AT_FDCWD, path, mode);
}

QvFileInfo::QvFileInfo(const std::string& path, int dirFd, const std::string& name, LinkMode mode) : m_path(path)
{
    describe(dirFd, name, mode);
}

void QvFileInfo::describe(int dirFd, const std::string& name, LinkMode mode)
{
    // lstat first: one call for everything but links, which FollowLinks then stats.
    struct stat st;
    bool found = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    m_isSymLink = found && S_ISLNK(st.st_mode);
    // For a dangling link this second lookup fails: the entry then counts as missing while
    // m_isSymLink stays true.
    if (m_isSymLink && mode == FollowLinks)
        found = ::fstatat(dirFd, name.c_str(), &st, 0) == 0;
    if (!found) {
        // Everything is cleared so that an object reused through setFile() keeps nothing of its
        // previous path.
        m_exists = m_isFile = m_isDir = false;
        m_size = 0;
        m_lastModified = 0;
        return;
    }
    m_exists = true;
    m_isFile = S_ISREG(st.st_mode);
    m_isDir = S_ISDIR(st.st_mode);
    m_size = int64_t(st.st_size);
    // Milliseconds since the epoch: 12 s and 345678901 ns give 12345.
    m_lastModified = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

void QvFileInfo::setResource(const std::string& path)
{
    m_path = path;
    m_isResource = true;
    m_isDir = false;
    m_isSymLink = false;
    const QvResourceData* entry = QvResources::instance()->find(path);
    // Only an entry found in the table exists, and it is a file; a resource path is never reported
    // as a directory.
    m_exists = m_isFile = entry != nullptr;
    m_size = entry ? entry->size : 0;
    m_lastModified = entry ? entry->lastModified : 0;
}

std::string QvFileInfo::fileName() const
{
    const size_t sep = lastSeparator(m_path);
    return sep == std::string::npos ? m_path : m_path.substr(sep + 1);
}

std::string QvFileInfo::path() const
{
    if (m_path.empty())
        return std::string();
    const char last = m_path.back();
    // A path ending in a separator is returned whole: "a/b/" stays "a/b/", while "a/b" gives "a",
    // "b" gives "." and "/b" gives "/".
    if (last == '/' || last == '\\')
        return m_path;
    const size_t sep = lastSeparator(m_path);
    if (sep == std::string::npos)
        return ".";
    if (sep == 0)
        return "/";
    return m_path.substr(0, sep);
}

std::string QvFileInfo::baseName() const
{
    const std::string name = fileName();
    // The last dot splits the name: "data.tar.gz" has base name "data.tar" and suffix "gz", and
    // ".profile" has an empty base name and suffix "profile".
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string QvFileInfo::suffix() const
{
    const std::string name = fileName();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool QvFileInfo::exists(const std::string& path) { return QvFileInfo(path).exists(); }

bool QvFileInfo::isResourcePath(const std::string& path)
{
    return path.size() >= 2 && path[0] == ':' && path[1] == '/';
}

std::string QvFileInfo::weaklyCanonicalPath(std::string path)
{
    const bool resource = isResourcePath(path);
    path = slashesCollapsed(std::move(path));
    if (resource)
        path.erase(0, 2);
    const std::vector<std::string> parts = str_split(path, "/", Qv::KeepEmptyParts);
    std::vector<std::string> kept;
    size_t floor = 0; // components that ".." may never remove
    size_t i = 0;
    if (!resource) {
        // For an absolute path this is the empty text before the first slash; keeping it makes the
        // join put the leading slash back.
        kept.push_back(parts[0]);
        floor = 1;
        i = 1;
    }
    for (; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." with nothing left to remove is dropped, so ":/a/../../b" gives ":/b" and
            // cannot leave the resource root.
            if (kept.size() > floor)
                kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    const std::string joined = str_join(kept, "/");
    return resource ? ":/" + joined : joined;
}

std::string QvFileInfo::resolvedPath(const std::string& path)
{
    std::deque<std::string> pending;
    pushComponentsFront(pending, path);
    if (path.empty() || path[0] != '/')
        pushComponentsFront(pending, QvDir::currentPath());
    std::string resolved; // "" stands for "/"
    bool missing = false; // below a missing component nothing can be a link
    int hops = 0;
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        if (part == ".")
            continue;
        if (part == "..") {
            // Applied after links are resolved, as the kernel does it: "link/.." is the parent of
            // the link's target, not the directory holding the link.
            dropLastComponent(resolved);
            // Back up in an existing directory, the next component may be a link again.
            missing = !resolved.empty() && !entryExists(resolved);
            continue;
        }
        const std::string candidate = resolved + "/" + part;
        struct stat st;
        if (missing || ::lstat(candidate.c_str(), &st) != 0) {
            missing = true;
            resolved = candidate;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            resolved = candidate;
            continue;
        }
        // Links that point at each other would otherwise keep refilling the queue forever.
        if (++hops > MaxLinkHops)
            return std::string();
        // Some links, such as those under /proc, report size 0, hence the spare room. readlink
        // adds no terminator, so n alone gives the length.
        std::string target(size_t(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        if (n < 0)
            return std::string();
        target.resize(size_t(n));
        // The target's components go before the ones still waiting, and resolved does not yet
        // include the link's name. With "/data/cur" linking to "v2", "/data/cur/f" continues as
        // v2, f from "/data" and ends as "/data/v2/f". An absolute target starts again from the
        // root.
        pushComponentsFront(pending, target);
        if (!target.empty() && target[0] == '/')
            resolved.clear();
    }
    return resolved.empty() ? "/" : resolved;
}

bool QvFileInfo::isInsideRoot(const std::string& path, const std::string& root)
{
    if (isResourcePath(path) || isResourcePath(root)) {
        // A resource and a disk path can never contain one another.
        if (!isResourcePath(path) || !isResourcePath(root))
            return false;
        const std::string p = weaklyCanonicalPath(path);
        std::string r = weaklyCanonicalPath(root);
        if (r.back() != '/')
            r += '/';
        return p + "/" == r || p.compare(0, r.size(), r) == 0;
    }
    const std::string p = resolvedPath(path);
    std::string r = resolvedPath(root);
    // An empty result means the links could not be resolved, and the answer is then no.
    if (p.empty() || r.empty())
        return false;
    if (p == r || r == "/")
        return true;
    // Without the slash, "/srv/database" would pass as lying inside "/srv/data". The root "/" was
    // handled above, since it would become "//" here.
    r += '/';
    return p.compare(0, r.size(), r) == 0;
}
