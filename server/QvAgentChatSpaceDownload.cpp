// Downloads from the chat file spaces: /space/<space id>/<directory>/<path> for signed-in people
// who may see the space. HTML pages are sandboxed and report their size to an embedding page.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvNet/QvNetUrlCodec.h"
#include "binary/qvworker/tool/QvCodeTools.h"
#include "server/QvAgentChatFileAnswer.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>

namespace {

const char* const kIncomplete = "路径不完整";
const char* const kOutside = "路径越界";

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

std::string contentTypeOf(const std::string& path)
{
    return qvChatTypeBySuffix(str_toLower(path), kContentTypes, "application/octet-stream");
}

// Posts {qvSnap: 1, w, h} to the embedding window whenever the page's size may have changed.
const std::string& injectSnapProbe()
{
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
    for (const char* tag : {"<head", "<body"}) {
        const size_t open = html.find(tag);
        const size_t close = open == std::string::npos ? open : html.find('>', open);
        if (close != std::string::npos)
            return html.substr(0, close + 1) + injectSnapProbe() + html.substr(close + 1);
    }
    return injectSnapProbe() + html;
}

} // namespace

const char* const kQvChatSandboxPolicy =
    "sandbox allow-scripts allow-forms allow-popups; default-src 'self' data: blob: 'unsafe-inline' 'unsafe-eval'; "
    "img-src 'self' data: blob: https: http:; style-src 'self' data: 'unsafe-inline'; font-src 'self' data: https: "
    "http:;";

bool qvChatReadServedFile(const std::string& path, QvByteArray& bytes)
{
    QvFile input;
    if (!QvFileInfo(path).isFile() || !input.open(path, "rb", QvFile::NonBlock))
        return false;
    bytes = input.readAll();
    input.close();
    return true;
}

QvHttpRespone qvChatFileRespone(const std::string& type)
{
    QvHttpRespone respone;
    respone.setStatusCode(200);
    respone.setContentType(type);
    respone.setHeader("Cache-Control", "no-cache");
    respone.setHeader("X-Content-Type-Options", "nosniff");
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
    if (rest.find("..") != std::string::npos || QvDir::isAbsolutePath(rest)) {
        respondText(client, request, 403, kOutside);
        return;
    }
    const size_t dirEnd = rest.find('/');
    const std::string firstDir = dirEnd == std::string::npos ? std::string() : rest.substr(0, dirEnd);
    const std::string name = dirEnd == std::string::npos ? rest : rest.substr(dirEnd + 1);
    if (firstDir.empty() || name.empty()) {
        respondText(client, request, 404, kIncomplete);
        return;
    }
    if (chatSpaceRoot(id).empty()) {
        respondText(client, request, 503, "群文件空间未配置");
        return;
    }
    // Lexically below the space and, with every link resolved, still inside it; no control bytes.
    const std::string file = chatSpaceAbs(id, firstDir + "/" + name);
    if (file.empty()) {
        respondText(client, request, 403, kOutside);
        return;
    }
    QvByteArray bytes;
    if (!qvChatReadServedFile(file, bytes)) {
        respondText(client, request, 404, "文件不存在: " + rest);
        return;
    }
    const std::string type = contentTypeOf(file);
    QvHttpRespone respone = qvChatFileRespone(type);
    if (str_startsWith(type, "text/html")) {
        respone.setHeader("Content-Security-Policy", kQvChatSandboxPolicy);
        respone.setBody(withSnapProbe(std::string(bytes.constData(), static_cast<size_t>(bytes.size()))));
    } else {
        respone.setBody(bytes);
        if (str_startsWith(type, "image/") || str_startsWith(type, "text/") || type == "application/pdf"
            || type == "application/json; charset=utf-8") {
            respone.setHeader("Content-Disposition", "inline");
        } else {
            std::string download = name;
            std::replace_if(
                download.begin(), download.end(), [](char c) { return c == '\n' || c == '\r' || c == '"'; }, '_');
            respone.setHeader("Content-Disposition", "attachment; filename=\"" + download + "\"");
        }
    }
    client->response(respone, request);
}
