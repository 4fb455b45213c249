// Downloads from the chat file spaces: /space/<space id>/<directory>/<path> for signed-in people
// who may see the space. Every file is sandboxed; HTML pages report their size to an embedding
// page, and every other file is streamed from disk.

#include "QvCore/QvDir.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvNet/QvNetUrlCodec.h"
#include "binary/qvworker/tool/QvCodeTools.h"
#include "server/QvAgentChatFileAnswer.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentHttpServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

// Turns a request path into a confined file and answers it in one of two ways. onSpaceFile lets
// qvChatFileRouteBegin settle login and decoding, checks the right to the space, then splits and
// confines the path. QvChatServedFile owns the opened descriptor: a page is read through it into
// memory and gains a script, while another file's descriptor is handed to the client by send. Both
// ways start from the headers of qvChatFileRespone, which onSiteFile uses too.
const char* const kIncomplete = "路径不完整";

const QvChatSuffixType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".svg", "image/svg+xml"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
};

// Lower-casing first makes "A.PNG" match ".png"; an unlisted suffix becomes a byte stream, which
// onSpaceFile offers as a download.
std::string contentTypeOf(const std::string& path)
{
    return qvChatTypeBySuffix(str_toLower(path), kContentTypes, "application/octet-stream");
}

// Posts {qvSnap: 1, w, h} to the embedding window whenever the page's size may have changed.
const std::string& injectSnapProbe()
{
    // Posts only from inside a frame and once both sides exceed 20 pixels; the timed repeats catch
    // layout that settles after loading.
    static const std::string script =
        "<script>(function(){function p(){try{var d=document.documentElement,b=document.body;var "
        "w=Math.max(d?d.scrollWidth:0,b?b.scrollWidth:0);var h=Math.max(d?d.scrollHeight:0,b?b.scrollHeight:0);if(w>"
        "20&&h>20&&window.parent!==window)window.parent.postMessage({qvSnap:1,w:w,h:h},'*');}catch(e){}}p();window."
        "addEventListener('load',p);setTimeout(p,300);setTimeout(p,1200);setTimeout(p,2500);window.addEventListener('"
        "resize',p);})();</script>";
    return script;
}

// Right after the '>' of the first "<head", else of the first "<body", else in front of all.
std::string withSnapProbe(const std::string& html)
{
    // For "<head><title>" the '>' is at index 5, so the script goes in from index 6. A tag without
    // a closing '>' falls through to the next choice.
    for (const char* tag : {"<head", "<body"}) {
        const size_t open = html.find(tag);
        const size_t close = open == std::string::npos ? open : html.find('>', open);
        if (close != std::string::npos)
            return html.substr(0, close + 1) + injectSnapProbe() + html.substr(close + 1);
    }
    return injectSnapProbe() + html;
}

} // namespace

const char* const kQvChatOutsidePath = "路径越界";

// Without allow-same-origin the page gets an opaque origin. The size script depends on both
// allow-scripts and 'unsafe-inline'.
const char* const kQvChatSandboxPolicy =
    "sandbox allow-scripts allow-forms allow-popups; default-src 'self' data: blob: 'unsafe-inline' 'unsafe-eval'; "
    "img-src 'self' data: blob: https: http:; style-src 'self' data: 'unsafe-inline'; font-src 'self' data: https: "
    "http:; frame-ancestors 'self';";

QvChatServedFile::~QvChatServedFile()
{
    // After send the member is -1, so a descriptor handed over is not closed a second time.
    if (m_fd >= 0)
        ::close(m_fd);
}

bool QvChatServedFile::open(const std::string& path)
{
    // Not blocking, so that opening a FIFO returns at once; a regular file ignores the flag.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    // Type and size come from the descriptor, not the path, so they describe the opened file even
    // if the path is replaced meanwhile. On refusal the destructor closes it.
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    m_size = st.st_size;
    return true;
}

bool QvChatServedFile::readAll(std::string& text)
{
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        // An interrupted read matches none of the three cases and is repeated; after another
        // error, text may hold a partial file.
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
}

// Needs a successful open, and works once per object, because it gives the descriptor away.
void QvChatServedFile::send(QvHttpServerClient* client, const QvHttpRespone& head)
{
    client->write(head.toHeadByteArray(m_size), false);
    client->writeFile(std::exchange(m_fd, -1), 0, m_size, true);
}

QvHttpRespone qvChatFileRespone(const std::string& type)
{
    QvHttpRespone respone;
    respone.setStatusCode(200);
    respone.setContentType(type);
    // A browser may keep a copy but must revalidate it before each use.
    respone.setHeader("Cache-Control", "no-cache");
    respone.setHeader("X-Content-Type-Options", "nosniff");
    respone.setHeader("Content-Security-Policy", kQvChatSandboxPolicy);
    return respone;
}

bool qvChatFileRouteBegin(const QvAgentHttpServer& server, QvHttpServerClient* client, const QvHttpRequest& request,
    const std::string& prefix, QvAgentHttpServer::QvChatSession& session, std::string& remainder)
{
    session = server.sessionOf(request);
    if (!session.valid) {
        redirectToLogin(client, request);
        return false;
    }
    // Decoding precedes every split and check, so an encoded slash or ".." is judged like a plain
    // one. The path must begin with prefix: "/space/g1/docs/a.txt" leaves "g1/docs/a.txt".
    if (!qvNetUrlDecode(request.path().substr(prefix.size()), false, remainder)) {
        respondText(client, request, 400, "路径编码不合法");
        return false;
    }
    return true;
}

void QvAgentHttpServer::onSpaceFile(QvHttpServerClient* client, const QvHttpRequest& request)
{
    QvChatSession session;
    std::string remainder;
    if (!qvChatFileRouteBegin(*this, client, request, "/space/", session, remainder))
        return;
    const size_t idEnd = remainder.find('/');
    const std::string id = idEnd == std::string::npos ? std::string() : remainder.substr(0, idEnd);
    const std::string rest = idEnd == std::string::npos ? std::string() : remainder.substr(idEnd + 1);
    if (id.empty() || rest.empty()) {
        respondText(client, request, 404, kIncomplete);
        return;
    }
    std::string spaceId;
    if (!chatCanSeeSpace(session, id, spaceId)) {
        respondText(client, request, 403,
            id == kChatPublicSpaceId ? "没有权限下载公共空间文件(先登录)" : "没有权限下载该群文件(仅群成员或管理员)");
        return;
    }
    // Matches ".." anywhere, so a name such as "a..b.txt" is refused as well.
    if (rest.find("..") != std::string::npos || QvDir::isAbsolutePath(rest)) {
        respondText(client, request, 403, kQvChatOutsidePath);
        return;
    }
    // "docs/sub/a.pdf" gives firstDir "docs" and name "sub/a.pdf"; a file directly in the space
    // has no firstDir and gets 404.
    const size_t dirEnd = rest.find('/');
    const std::string firstDir = dirEnd == std::string::npos ? std::string() : rest.substr(0, dirEnd);
    const std::string name = dirEnd == std::string::npos ? rest : rest.substr(dirEnd + 1);
    if (firstDir.empty() || name.empty()) {
        respondText(client, request, 404, kIncomplete);
        return;
    }
    // chatSpaceAbs returns empty for a missing root too; asking first keeps 503 distinct from 403.
    if (chatSpaceRoot(id).empty()) {
        respondText(client, request, 503, "群文件空间未配置");
        return;
    }
    // Lexically below the space and, with every link resolved, still inside it; no control bytes.
    const std::string file = chatSpaceAbs(id, firstDir + "/" + name);
    if (file.empty()) {
        respondText(client, request, 403, kQvChatOutsidePath);
        return;
    }
    const std::string type = contentTypeOf(file);
    const bool page = str_startsWith(type, "text/html");
    QvChatServedFile served;
    std::string html;
    // A page is read whole because the inserted script changes its length.
    if (!served.open(file) || (page && !served.readAll(html))) {
        respondText(client, request, 404, "文件不存在: " + rest);
        return;
    }
    QvHttpRespone respone = qvChatFileRespone(type);
    if (page) {
        respone.setBody(withSnapProbe(html));
        client->response(std::move(respone), request);
        return;
    }
    if (str_startsWith(type, "image/") || str_startsWith(type, "text/") || type == "application/pdf"
        || type == "application/json; charset=utf-8") {
        respone.setHeader("Content-Disposition", "inline");
    } else {
        std::string download = name;
        // A quote would end the quoted file name and a line break the header: a"b.zip is offered
        // as a_b.zip.
        std::replace_if(
            download.begin(), download.end(), [](char c) { return c == '\n' || c == '\r' || c == '"'; }, '_');
        respone.setHeader("Content-Disposition", "attachment; filename=\"" + download + "\"");
    }
    served.send(client, respone);
}
