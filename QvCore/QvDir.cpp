/*
 * Lists, creates, empties and copies directories with POSIX calls, and also lists resource
 * directories by matching name prefixes. Listing takes one of two routes: in name order or
 * unsorted, entries are read cheaply, cut to the wanted number and then described; by size or
 * time, they must all be described before they can be sorted and cut. Creation goes through a
 * canonical path and makes one level after another. Removal and copying recurse and stop at the
 * first failure, leaving what was done so far.
 */
#include "QvCore/QvDir.h"

#include "QvCore/QvFile.h"
#include "QvCore/QvResources.h"
#include "QvCore/QvString.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>

namespace {

// The process umask can still take bits away from this.
constexpr mode_t DirMode = 0755;

// The slash keeps a prefix match on whole names: ":/img/" does not match ":/images/a.png", which
// ":/img" alone would not rule out for a name like ":/img2".
std::string withTrailingSlash(const std::string& path)
{
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

std::vector<std::string> namesOf(const std::vector<QvFileInfo>& infos)
{
    std::vector<std::string> names;
    names.reserve(infos.size());
    for (const QvFileInfo& info : infos)
        names.push_back(info.fileName());
    return names;
}

// One key is used even if several bits are set: name goes before size, and size before time.
// SortReversed then turns the whole list round, also when no key is set.
void sortEntries(std::vector<QvFileInfo>& list, int sort)
{
    if (sort & QvDir::SortName) {
        // Each name is taken once, not twice per comparison.
        std::vector<std::pair<std::string, size_t>> names;
        names.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i)
            names.emplace_back(list[i].fileName(), i);
        // Only the names are compared, so equal names keep the order they came in.
        std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<QvFileInfo> sorted;
        sorted.reserve(list.size());
        // Each index occurs once, so no element is read after it was moved from.
        for (const auto& name : names)
            sorted.push_back(std::move(list[name.second]));
        list = std::move(sorted);
    } else if (sort & QvDir::SortSize)
        std::stable_sort(
            list.begin(), list.end(), [](const QvFileInfo& a, const QvFileInfo& b) { return a.size() < b.size(); });
    else if (sort & QvDir::SortTime)
        std::stable_sort(list.begin(), list.end(),
            [](const QvFileInfo& a, const QvFileInfo& b) { return a.lastModified() < b.lastModified(); });
    if (sort & QvDir::SortReversed)
        std::reverse(list.begin(), list.end());
}

// One entry of a directory: its name, whether it is a file, and its description once one was
// needed (kept apart, so that sorting moves little).
struct ScannedEntry
{
    std::string name;
    bool isFile = false;
    std::unique_ptr<QvFileInfo> info;
};

// One matching kind is enough; an entry for which no enabled question answers yes is left out.
bool passesFilters(const QvFileInfo& info, int filters)
{
    return ((filters & QvDir::FilterFiles) && info.isFile()) || ((filters & QvDir::FilterDirs) && info.isDir())
        || ((filters & QvDir::FilterSymLinks) && info.isSymLink());
}

QvFileInfo::LinkMode linkModeOf(int filters)
{
    return (filters & QvDir::FilterNoFollowLinks) ? QvFileInfo::NoFollowLinks : QvFileInfo::FollowLinks;
}

// The entries of the open directory that pass filters. What readdir tells to be a plain file or
// a directory is described only with `describe`; the others always are, their kind decides.
// Each description looks the name up in the open directory, not along the whole path.
std::vector<ScannedEntry> scanDirectory(DIR* dir, const std::string& path, int filters, bool describe)
{
    std::vector<ScannedEntry> entries;
    while (const dirent* entry = ::readdir(dir)) {
        // The name is copied because the next readdir may overwrite the entry.
        std::string name = entry->d_name;
        if ((filters & QvDir::FilterNoDots) && (name == "." || name == ".."))
            continue;
        const bool isFile = entry->d_type == DT_REG;
        // The short way needs a type from readdir. Links, and entries whose type the file system
        // does not report (DT_UNKNOWN), go on to be described.
        if (!describe && (isFile || entry->d_type == DT_DIR)) {
            if ((filters & (isFile ? QvDir::FilterFiles : QvDir::FilterDirs)) != 0)
                entries.push_back({std::move(name), isFile, nullptr});
            continue;
        }
        auto info = std::make_unique<QvFileInfo>(path + "/" + name, ::dirfd(dir), name, linkModeOf(filters));
        if (passesFilters(*info, filters)) {
            // Read before info is moved into the entry.
            const bool file = info->isFile();
            entries.push_back({std::move(name), file, std::move(info)});
        }
    }
    return entries;
}

// Keeps the first maxFiles files of the list and everything else, in order (the pass goes front to
// back, counting as it goes).
template <typename Entry, typename IsFile>
void dropFilesPast(std::vector<Entry>& list, size_t maxFiles, IsFile isFile)
{
    // The counter is captured by reference, so copies of the predicate made by remove_if share it.
    // With maxFiles 2, the list f1, d, f2, f3 counts f1 as 0 and f2 as 1, skips d, and drops f3 at
    // 2.
    size_t files = 0;
    list.erase(std::remove_if(
                   list.begin(), list.end(), [&](const Entry& entry) { return isFile(entry) && files++ >= maxFiles; }),
        list.end());
}

// Sorted by name, or not sorted: no entry needs describing to find its place.
bool inNameOrder(int sort) { return (sort & QvDir::SortName) || !(sort & (QvDir::SortSize | QvDir::SortTime)); }

// The entries of path in the order of sort (see inNameOrder), of the files only the first
// maxFiles; with `describe` every one kept is described, and only those: a long listing cut short
// stats what it returns.
std::vector<ScannedEntry> readInNameOrder(
    const std::string& path, int filters, int sort, size_t maxFiles, bool describe)
{
    // A directory that cannot be opened gives an empty list, the same as one without matching
    // entries.
    std::vector<ScannedEntry> entries;
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return entries;
    entries = scanDirectory(dir, path, filters, false);
    if (sort & QvDir::SortName) {
        const bool reversed = (sort & QvDir::SortReversed) != 0;
        const auto before = [reversed](const ScannedEntry& a, const ScannedEntry& b) {
            // The order is reversed in the comparison, so that the cut below keeps the first files
            // of the reversed order.
            return reversed ? b.name < a.name : a.name < b.name;
        };
        // The files past maxFiles are picked out unsorted: only those kept need their places.
        const auto filesEnd =
            std::partition(entries.begin(), entries.end(), [](const ScannedEntry& entry) { return entry.isFile; });
        // With 10 files and maxFiles 3, nth_element brings the first three in order to the front
        // and the other seven are erased. The test also keeps a maxFiles of SIZE_MAX away from the
        // signed cast.
        if (size_t(filesEnd - entries.begin()) > maxFiles) {
            const auto kept = entries.begin() + std::ptrdiff_t(maxFiles);
            std::nth_element(entries.begin(), kept, filesEnd, before);
            entries.erase(kept, filesEnd);
        }
        // Partitioning put files in front, so the sort covers the whole list to mix directories
        // back in by name.
        std::sort(entries.begin(), entries.end(), before);
    } else {
        // Reversing must come before the cut, or the files kept would be those from the wrong end.
        if (sort & QvDir::SortReversed)
            std::reverse(entries.begin(), entries.end());
        dropFilesPast(entries, maxFiles, [](const ScannedEntry& entry) { return entry.isFile; });
    }
    // This has to happen before closedir, since the descriptions look names up through the
    // descriptor of dir.
    if (describe) {
        for (ScannedEntry& entry : entries) {
            if (!entry.info)
                entry.info = std::make_unique<QvFileInfo>(
                    path + "/" + entry.name, ::dirfd(dir), entry.name, linkModeOf(filters));
        }
        // An entry changed since it was read is left out, as the filters would have left it.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                          [filters](const ScannedEntry& entry) { return !passesFilters(*entry.info, filters); }),
            entries.end());
    }
    ::closedir(dir);
    return entries;
}

// Empties the directory open on fd and closes fd. Entries are examined with fstatat without
// following links, and sub-directories are opened with O_NOFOLLOW relative to their parent, so a
// directory swapped for a link while the walk runs cannot lead it out of the tree.
bool emptyDirectoryAt(int fd)
{
    // On success dir owns fd and closedir closes it; on failure fd is still ours and is closed by
    // hand. In between, fd stays usable for the calls relative to this directory.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (ok) {
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            // The recursive call closes child whatever its result. The && chain matters: the
            // sub-directory is removed only once it was opened and emptied.
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ok = child >= 0 && emptyDirectoryAt(child) && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0;
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            ok = ::unlinkat(fd, name.c_str(), 0) == 0;
        }
    }
    ::closedir(dir);
    return ok;
}

// Skipping a link counts as success, so that the copy of the tree goes on. Otherwise the text of
// the link is reproduced as it stands, and a relative link is then resolved from its new place.
bool copyLink(
    const std::string& link, const std::string& target, const std::string& sourceRoot, bool force, std::string* error)
{
    // A link that leads out of the source tree is not reproduced in the copy.
    if (!QvFileInfo::isInsideRoot(link, sourceRoot))
        return true;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n < 0) {
        if (error)
            *error = "读取链接失败: " + link;
        return false;
    }
    // readlink adds no terminator; only the n bytes it reported belong to the link.
    text.resize(size_t(n));
    struct stat st;
    // lstat looks at the target itself, so a dangling link there also counts as existing. A
    // directory is refused even with force, while anything else is unlinked first because symlink
    // does not overwrite.
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) || !force) {
            if (error)
                *error = (S_ISDIR(st.st_mode) ? "目标是目录: " : "目标文件已存在(force=false): ") + target;
            return false;
        }
        ::unlink(target.c_str());
    }
    if (::symlink(text.c_str(), target.c_str()) != 0) {
        if (error)
            *error = "创建链接失败: " + target;
        return false;
    }
    return true;
}

// sourceRoot stays the same through the recursion, so a link in a sub-directory is judged against
// the whole tree and not just its own directory.
bool copyTree(
    const std::string& from, const std::string& to, const std::string& sourceRoot, bool force, std::string* error)
{
    if (!QvFileInfo(from).isDir()) {
        if (error)
            *error = "源不是目录: " + from;
        return false;
    }
    if (!QvDir().mkpath(to)) {
        if (error)
            *error = "无法创建目录: " + to;
        return false;
    }
    // Trailing separators are cut to avoid a doubled slash in the targets; a lone "/" is kept.
    std::string base = to;
    while (base.size() > 1 && (base.back() == '/' || base.back() == '\\'))
        base.pop_back();
    // 7 is FilterFiles (1) + FilterDirs (2) + FilterNoDots (4). Without the last, "." would be
    // listed and the recursion would enter the same directory again.
    for (const QvFileInfo& entry : QvDir(from).entryInfoList(7, 0)) {
        const std::string target = base + "/" + entry.fileName();
        bool ok;
        // Links are tested first: one that leads to a directory also answers isDir when followed,
        // and would be walked instead of copied as a link.
        if (entry.isSymLink())
            ok = copyLink(entry.filePath(), target, sourceRoot, force, error);
        else if (entry.isDir())
            ok = copyTree(entry.filePath(), target, sourceRoot, force, error);
        else
            ok = QvFile::copy(entry.filePath(), target, force, error);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

QvDir::QvDir(const std::string& path) { setPath(path); }

// The stored path has forward slashes and no doubled ones, which cdUp and the prefix matches build
// on. A trailing slash is kept.
void QvDir::setPath(const std::string& path)
{
    m_path = path;
    str_replace(m_path, "\\", "/");
    while (m_path.find("//") != std::string::npos)
        str_replace(m_path, "//", "/");
}

std::string QvDir::name() const { return QvFileInfo(m_path).fileName(); }

bool QvDir::isResource() const { return QvFileInfo::isResourcePath(m_path); }

bool QvDir::exists() const
{
    if (!isResource())
        return dirExists(m_path);
    // A resource directory has no entry of its own; it exists when some resource name begins with
    // its prefix.
    const std::string prefix = withTrailingSlash(m_path);
    for (const std::string& name : QvResources::instance()->resourcesList())
        if (str_startsWith(name, prefix))
            return true;
    return false;
}

bool QvDir::exists(const std::string& name) const
{
    const std::string full = isAbsolutePath(name) ? name : absolutePath() + "/" + name;
    return dirExists(QvFileInfo::weaklyCanonicalPath(full));
}

std::string QvDir::absolutePath() const
{
    if (isAbsolutePath(m_path))
        return m_path;
    // The current directory is read at each call, so the answer for a relative path changes after
    // setCurrentPath.
    return currentPath() + "/" + m_path;
}

std::string QvDir::absoluteFilePath(std::string name) const
{
    if (isAbsolutePath(name))
        return name;
    // An empty name stands for this directory itself, so mkpath("") makes the directory this
    // object names.
    if (name.empty())
        return absolutePath();
    return absolutePath() + "/" + name;
}

bool QvDir::mkdir(const std::string& name) const
{
    return createDir(QvFileInfo::weaklyCanonicalPath(absoluteFilePath(name)));
}

bool QvDir::mkpath(const std::string& name) const
{
    const std::string p = QvFileInfo::weaklyCanonicalPath(absoluteFilePath(name));
    if (p.empty())
        return true;
    // Each separator or the end closes a prefix. For "/a/b" the prefixes are "/a" at i = 2 and
    // "/a/b" at i = 4; starting at 1 passes over the leading slash.
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '/' && p[i] != '\\')
            continue;
        const std::string prefix = p.substr(0, i);
        if (!prefix.empty() && !dirExists(prefix) && !createDir(prefix))
            return false;
    }
    // A file where the last directory should be is no success.
    return QvFileInfo(p).isDir();
}

bool QvDir::mkpathOwnerOnly(const std::string& name) const
{
    const std::string p = QvFileInfo::weaklyCanonicalPath(absoluteFilePath(name));
    // An existing directory keeps its permissions. An empty path is a failure here, whereas mkpath
    // takes it as nothing to do.
    if (p.empty() || dirExists(p))
        return !p.empty();
    if (!mkpath(QvFileInfo(p).path()))
        return false;
    // Parents got the usual mode from mkpath. This one is made with 0700 in a single step, so it
    // is at no time open to others; if mkdir fails, a directory already standing there is
    // accepted.
    return ::mkdir(p.c_str(), 0700) == 0 || QvFileInfo(p).isDir();
}

bool QvDir::rmdir(const std::string& name) const
{
    return ::rmdir(QvFileInfo::weaklyCanonicalPath(absoluteFilePath(name)).c_str()) == 0;
}

bool QvDir::remove(const std::string& name) const { return QvFile::remove(absoluteFilePath(name)); }

bool QvDir::removeRecursively() const { return removeDirRev(absolutePath()); }

// Works on the text alone: "/a/b/" becomes "/a" and "/a" becomes "/". The slash after a colon is
// kept, so ":/x" becomes ":/". A root or a single relative name returns false and leaves the path
// unchanged.
bool QvDir::cdUp()
{
    std::string s = m_path;
    while (s.size() >= 2 && s.back() == '/')
        s.pop_back();
    if (s.empty() || s == "/")
        return false;
    const size_t p = s.rfind('/');
    if (p == std::string::npos)
        return false;
    if (p == 0)
        setPath("/");
    else if (s[p - 1] == ':')
        setPath(s.substr(0, p + 1));
    else
        setPath(s.substr(0, p));
    return true;
}

std::vector<QvFileInfo> QvDir::entryInfoList(int filters, int sort, size_t maxFiles) const
{
    std::vector<QvFileInfo> list;
    if (isResource()) {
        const std::string prefix = withTrailingSlash(m_path);
        for (const std::string& name : QvResources::instance()->resourcesList()) {
            // Only files directly below the prefix are listed: for ":/a/", ":/a/x.txt" is taken
            // and ":/a/b/y.txt" is not, as a slash follows the prefix.
            if (!(filters & FilterFiles) || !str_startsWith(name, prefix) || name.size() == prefix.size()
                || name.find('/', prefix.size()) != std::string::npos)
                continue;
            list.emplace_back(name);
        }
    } else if (inNameOrder(sort)) {
        // This list comes back sorted, cut and with every info set, so it skips the common steps
        // below.
        for (ScannedEntry& entry : readInNameOrder(m_path, filters, sort, maxFiles, true))
            list.push_back(std::move(*entry.info));
        return list;
    } else if (DIR* dir = ::opendir(m_path.c_str())) {
        for (ScannedEntry& entry : scanDirectory(dir, m_path, filters, true))
            list.push_back(std::move(*entry.info));
        ::closedir(dir);
    }
    sortEntries(list, sort);
    // The cut follows the sort, so the files kept are the first in the requested order.
    dropFilesPast(list, maxFiles, [](const QvFileInfo& info) { return info.isFile(); });
    return list;
}

std::vector<QvFileInfo> QvDir::entryInfoList(const std::vector<std::string>& nameFilters, int filters, int sort) const
{
    std::vector<std::string> patterns;
    for (const std::string& pattern : nameFilters)
        if (!pattern.empty())
            patterns.push_back(pattern);
    std::vector<QvFileInfo> list = entryInfoList(filters, sort);
    // No pattern, or nothing but empty ones, means no restriction on names. Otherwise one match is
    // enough, and directories are tested like files.
    if (patterns.empty())
        return list;
    std::vector<QvFileInfo> kept;
    for (QvFileInfo& info : list) {
        const std::string name = info.fileName();
        if (std::any_of(patterns.begin(), patterns.end(),
                [&](const std::string& p) { return str_matchWildcard(name, p, false); }))
            kept.push_back(std::move(info));
    }
    return kept;
}

std::vector<std::string> QvDir::entryList(int filters, int sort) const
{
    if (isResource() || !inNameOrder(sort))
        return namesOf(entryInfoList(filters, sort));
    // Names alone need no description, so plain files and directories are listed from what readdir
    // reports.
    std::vector<std::string> names;
    for (ScannedEntry& entry : readInNameOrder(m_path, filters, sort, SIZE_MAX, false))
        names.push_back(std::move(entry.name));
    return names;
}

std::vector<std::string> QvDir::entryList(const std::vector<std::string>& nameFilters, int filters, int sort) const
{
    return namesOf(entryInfoList(nameFilters, filters, sort));
}

bool QvDir::isAbsolutePath(std::string path)
{
    return QvFileInfo::isResourcePath(path) || (!path.empty() && path[0] == '/');
}

std::string QvDir::currentPath()
{
    // With a null buffer getcwd allocates the result, which has to be freed here.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd)
        return std::string();
    std::string path = cwd;
    ::free(cwd);
    return path;
}

// This changes the directory of the whole process, not of one object.
bool QvDir::setCurrentPath(const std::string& path) { return !path.empty() && ::chdir(path.c_str()) == 0; }

bool QvDir::rename(const std::string& from, const std::string& to, std::string* error)
{
    return QvFile::rename(from, to, error);
}

bool QvDir::copyRecursively(const std::string& from, const std::string& to, bool force, std::string* error)
{
    if (error)
        error->clear();
    // Otherwise the walk could meet its own output and copy it again into itself.
    if (QvFileInfo(from).isDir() && QvFileInfo::isInsideRoot(to, from)) {
        if (error)
            *error = "目标位于源目录之内: " + to;
        return false;
    }
    return copyTree(from, to, QvFileInfo::resolvedPath(from), force, error);
}

// Tells whether something is at the path, following links; a plain file counts too, which is why
// mkpath asks isDir at its end.
bool QvDir::dirExists(const std::string& path) const
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool QvDir::createDir(const std::string& path) const { return ::mkdir(path.c_str(), DirMode) == 0; }

bool QvDir::removeDirRev(const std::string& path) const
{
    // O_NOFOLLOW makes the call fail when path itself is a link. Once open, the descriptor is
    // closed by emptyDirectoryAt, and the directory must be empty before rmdir can take it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !emptyDirectoryAt(fd))
        return false;
    return ::rmdir(path.c_str()) == 0;
}
