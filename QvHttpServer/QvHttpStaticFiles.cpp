#include "QvHttpServer/QvHttpStaticFiles.h"

#include "QvCore/QvDateTime.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvResources.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

QV_META_DEFINE(QvHttpStaticFiles, QvHttpHandler);

namespace {

const char* const kMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekDay[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct ContentType
{
    const char* extension;
    const char* type;
};

const ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".mjs", "application/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".xml", "application/xml; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
};

int httpMonthFromName(const char* name)
{
    for (int i = 0; i < 12; ++i) {
        if (str_toLower(name) == str_toLower(kMonth[i]))
            return i + 1;
    }
    return 0;
}

std::string httpDate(int64_t msecs)
{
    const time_t seconds = static_cast<time_t>(msecs / 1000);
    struct tm t = {};
    gmtime_r(&seconds, &t);
    return str_asprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekDay[t.tm_wday], t.tm_mday, kMonth[t.tm_mon],
        t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// The server's own date form, or the asctime form; milliseconds since the epoch, -1 when neither.
int64_t parseHttpDate(const std::string& text)
{
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[4] = {};
    int mon = 0;
    if (std::sscanf(text.c_str(), "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6)
        mon = httpMonthFromName(month);
    if (mon == 0
        && std::sscanf(text.c_str(), "%*3s %3s %d %d:%d:%d %d", month, &day, &hour, &minute, &second, &year) == 6)
        mon = httpMonthFromName(month);
    return mon == 0 ? -1 : QvDateTime::utcMSecsSinceEpoch(year, mon, day, hour, minute, second);
}

// One regular file that opens for reading, or a registered resource. Asked for every
// precompressed candidate, so a missing one must not log.
bool fileExists(const std::string& path)
{
    if (QvFileInfo::isResourcePath(path))
        return QvResources::instance()->contains(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    QvFile file;
    return file.open(path, "rb");
}

// Stricter than the response object's negotiation: exact names, no wildcard, no alias.
bool acceptsEncoding(const std::string& acceptEncoding, const std::string& coding)
{
    if (acceptEncoding.empty())
        return false;
    for (const std::string& raw : str_split(acceptEncoding, ",")) {
        const std::string piece = str_trimmed(raw);
        const size_t semi = piece.find(';');
        if (str_trimmed(piece.substr(0, semi)) != coding)
            continue;
        if (semi == std::string::npos)
            return true;
        const std::string param = str_trimmed(piece.substr(semi + 1));
        if (!str_startsWith(param, "q="))
            return true;
        return std::strtod(param.c_str() + 2, nullptr) > 0;
    }
    return false;
}

// Opens `relative` beneath the directory `dirFd`, links followed only while they stay beneath
// it: -1 (errno EXDEV or ELOOP) for one that leads out or is absolute, or another errno. Not
// blocking, so that a FIFO cannot hold the server; regular files ignore the flag.
int openBeneath(int dirFd, const std::string& relative)
{
    struct open_how how = {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH;
    return static_cast<int>(::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
}

enum class RangeAnswer { Whole, Partial, Unsatisfiable };

// One "bytes=" range of a file of `size` bytes; several ranges or other units give the whole file.
RangeAnswer parseRange(const std::string& value, int64_t size, int64_t& start, int64_t& end)
{
    if (value.size() < 6 || !str_startsWith(value, "bytes="))
        return RangeAnswer::Whole;
    const std::string spec = value.substr(6);
    const size_t dash = spec.find('-');
    if (spec.find(',') != std::string::npos || dash == std::string::npos)
        return RangeAnswer::Whole;
    const std::string first = spec.substr(0, dash);
    const std::string last = spec.substr(dash + 1);
    if (!first.empty()) {
        start = std::strtoll(first.c_str(), nullptr, 10);
        end = last.empty() ? size - 1 : std::strtoll(last.c_str(), nullptr, 10);
    } else {
        const int64_t n = std::strtoll(last.c_str(), nullptr, 10);
        if (n < 1)
            return RangeAnswer::Unsatisfiable;
        end = size - 1;
        start = std::max<int64_t>(0, size - n);
    }
    if (start < 0 || end < start || start >= size)
        return RangeAnswer::Unsatisfiable;
    end = std::min(end, size - 1);
    return RangeAnswer::Partial;
}

// The body of one answer: an open file, whose bytes the network thread sends itself, or a
// resource's bytes.
class Body
{
public:
    Body() = default;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Takes an open regular file.
    void adopt(int fd, int64_t size)
    {
        m_fd = fd;
        m_size = size;
        m_open = true;
    }
    bool open(const std::string& path)
    {
        if (QvFileInfo::isResourcePath(path)) {
            QvFile file;
            if (!file.open(path, "rb"))
                return false;
            m_bytes = file.readAll();
            m_size = m_bytes.size();
            return m_open = true;
        }
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        m_size = st.st_size;
        return m_open = true;
    }
    bool isOpen() const { return m_open; }
    int64_t size() const { return m_size; }
    // The answer ends with the range's bytes.
    void send(QvHttpServerClient* client, int64_t start, int64_t length)
    {
        if (m_fd >= 0)
            client->writeFile(std::exchange(m_fd, -1), start, length, true);
        else
            client->write(m_bytes.mid(static_cast<int>(start), static_cast<int>(length)), true);
    }

private:
    int m_fd = -1;
    QvByteArray m_bytes;
    int64_t m_size = 0;
    bool m_open = false;
};

enum class Lookup { Opened, Missing, Unknown };

// The quick lookup of a path beneath the root: opened with its status, missing (nothing on the
// way led out, so what is missing is inside too), or unknown when a link on the way leads out
// or is absolute, which the full check follows.
Lookup openInside(int rootFd, const std::string& relative, Body& body, struct stat& st)
{
    const int fd = rootFd < 0 ? -1 : openBeneath(rootFd, relative);
    if (fd < 0)
        return rootFd >= 0 && (errno == ENOENT || errno == ENOTDIR) ? Lookup::Missing : Lookup::Unknown;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Lookup::Missing; // a directory named without its "/" is no file either
    }
    body.adopt(fd, st.st_size);
    return Lookup::Opened;
}

// `respone` carries the handler's extra headers.
void answerShort(QvHttpServerClient* client, QvHttpRespone respone, int status, const char* text)
{
    respone.setStatusCode(status);
    respone.setBody(std::string(text));
    client->response(respone.toByteArray());
}

} // namespace

QvHttpStaticFiles::QvHttpStaticFiles(const std::string& root)
{
    if (str_startsWith(root, ":/"))
        m_root = root;
    else
        m_root = QvFileInfo::weaklyCanonicalPath(QvDir(root).absolutePath());
}

QvHttpStaticFiles::~QvHttpStaticFiles()
{
    if (m_rootFd >= 0)
        ::close(m_rootFd);
}

int QvHttpStaticFiles::rootFd() const
{
    // Resolved once, on first use (the folder may come after the handler): a root reached
    // through a link costs no walk per request.
    if (m_rootFd < 0 && !isResourceRoot())
        m_rootFd = ::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return m_rootFd;
}

std::string QvHttpStaticFiles::relativeToRoot(const std::string& mapped) const
{
    if (isResourceRoot() || !lexicallyInside(mapped))
        return std::string();
    const size_t skip = str_endsWith(m_root, "/") ? m_root.size() : m_root.size() + 1;
    return mapped.size() > skip ? mapped.substr(skip) : std::string(".");
}

bool QvHttpStaticFiles::isResourceRoot() const { return str_startsWith(m_root, ":/"); }

std::string QvHttpStaticFiles::localPath(const std::string& path) const
{
    std::string target = path;
    if (str_endsWith(target, "/"))
        target += "index.html";
    if (!isResourceRoot())
        return QvFileInfo::weaklyCanonicalPath(m_root + target);
    return ":" + QvFileInfo::weaklyCanonicalPath((m_root + target).substr(1));
}

bool QvHttpStaticFiles::lexicallyInside(const std::string& mapped) const
{
    if (mapped == m_root)
        return true;
    const std::string prefix = str_endsWith(m_root, "/") ? m_root : m_root + "/";
    return str_startsWith(mapped, prefix);
}

std::string QvHttpStaticFiles::servedPath(const std::string& mapped) const
{
    if (!lexicallyInside(mapped))
        return std::string();
    // Links are followed on both sides: one inside the root that leads out of it is outside.
    return isResourceRoot() || QvFileInfo::isInsideRoot(mapped, m_root) ? mapped : std::string();
}

std::string QvHttpStaticFiles::variantPath(const std::string& mapped, const std::string& suffix) const
{
    const std::string path = servedPath(mapped + suffix);
    return !path.empty() && fileExists(path) ? path : std::string();
}

std::string QvHttpStaticFiles::getContentType(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return "application/octet-stream";
    const std::string extension = path.substr(dot);
    for (const ContentType& entry : kContentTypes) {
        if (extension == entry.extension)
            return entry.type;
    }
    return "application/octet-stream";
}

void QvHttpStaticFiles::handle(QvHttpServerClient* client, const QvHttpRequest& request)
{
    QvHttpRespone respone;
    for (const auto& [name, value] : extraHeaders)
        respone.setHeader(name, value);
    const std::string mapped = localPath(request.path());
    Body plain; // the mapped file, when the quick lookup opened it
    struct stat st = {};
    // Opened beneath the root's directory; what that cannot settle takes the full check.
    auto openBeneathRoot = [this](const std::string& path, Body& body, struct stat& status) {
        const std::string relative = relativeToRoot(path);
        return relative.empty() ? Lookup::Unknown : openInside(rootFd(), relative, body, status);
    };
    const Lookup found = openBeneathRoot(mapped, plain, st);
    std::string path = found == Lookup::Unknown ? servedPath(mapped) : mapped;
    if (path.empty()) {
        answerShort(client, respone, 403, "403 Forbidden");
        return;
    }

    if (!isResourceRoot()) {
        if (found == Lookup::Missing
            || (found == Lookup::Unknown && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))) {
            // A directory named without its "/" is no file either.
            answerShort(client, respone, 404, "404 Not Found");
            return;
        }
        const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        const std::string etag = "W/\"" + std::to_string(st.st_size) + "-" + std::to_string(mtime) + "\"";
        const std::string lastModified = httpDate(mtime);
        const std::string& ifNoneMatch = request.header("If-None-Match");
        bool notModified = false;
        if (!ifNoneMatch.empty()) {
            // A present If-None-Match alone decides; If-Modified-Since is then ignored.
            notModified = ifNoneMatch == etag;
        } else {
            const int64_t since = parseHttpDate(request.header("If-Modified-Since"));
            notModified = since >= 0 && mtime <= since;
        }
        respone.setHeader("Cache-Control", "public, max-age=" + std::to_string(cacheMaxAge));
        respone.setHeader("ETag", etag);
        respone.setHeader("Last-Modified", lastModified);
        if (notModified) {
            respone.setStatusCode(304);
            client->response(respone.toByteArray());
            return;
        }
    } else {
        respone.setHeader(
            "Cache-Control", str_endsWith(mapped, "index.html") ? "no-cache" : "public, max-age=31536000, immutable");
    }

    std::string coding;
    Body other; // a precompressed sibling, or the file the quick lookup could not open
    const std::string& method = request.methodString();
    if (method == "GET" || method == "HEAD") {
        const std::string& accepted = request.header("Accept-Encoding");
        const char* const variants[][2] = {{"br", ".br"}, {"gzip", ".gz"}};
        for (const auto& [name, suffix] : variants) {
            if (!acceptsEncoding(accepted, name))
                continue;
            struct stat variantStat;
            const Lookup sibling = openBeneathRoot(mapped + suffix, other, variantStat);
            const std::string variant = sibling == Lookup::Opened ? mapped + suffix
                : sibling == Lookup::Missing                      ? std::string()
                                                                  : variantPath(mapped, suffix);
            if (!variant.empty()) {
                path = variant;
                coding = name;
                break;
            }
        }
    }

    Body& body = found == Lookup::Opened && coding.empty() ? plain : other;
    if (&body == &other && !other.isOpen() && !other.open(path)) {
        answerShort(client, respone, 404, "404 Not Found");
        return;
    }
    const int64_t size = body.size();
    int64_t start = 0, length = size;
    respone.setHeader("Content-Type", getContentType(mapped));
    respone.setHeader("Accept-Ranges", "bytes");
    if (!coding.empty()) {
        respone.setHeader("Vary", "Accept-Encoding");
        respone.setHeader("Content-Encoding", coding);
    } else {
        int64_t end = 0;
        switch (parseRange(request.header("Range"), size, start, end)) {
        case RangeAnswer::Whole: break;
        case RangeAnswer::Partial:
            respone.setStatusCode(206);
            respone.setHeader("Content-Range",
                "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
            length = end - start + 1;
            break;
        case RangeAnswer::Unsatisfiable:
            respone.setStatusCode(416);
            respone.setHeader("Content-Range", "bytes */" + std::to_string(size));
            client->response(respone.toByteArray());
            return;
        }
    }

    QvByteArray head = respone.toHeadByteArray(length);
    if (method == "HEAD") {
        client->response(std::move(head));
        return;
    }
    client->write(std::move(head), false);
    body.send(client, start, length);
}
