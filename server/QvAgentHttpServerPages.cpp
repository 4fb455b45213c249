// The pages of the web UI, read from disk on every request, and the dashboard's choice of page.

#include "QvCore/QvFile.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "server/QvAgentChatService.h"
#include "server/QvAgentHttpServer.h"

#include <utility>

namespace {

// Picks an HTML page for the request and sends it from the dashboard directory. onDashboard
// chooses by path, session and role, and servePage then reads the file; both ask isMobileBrowser
// whether the mobile page fits.
const char* const keys[] = {
    "mobile", "android", "iphone", "ipad", "ipod", "windows phone", "blackberry", "opera mini", "iemobile", "webos"};

} // namespace

// An explicit ui parameter wins over the browser's own description; any other value falls through
// to the user agent.
bool isMobileBrowser(const QvHttpRequest& request)
{
    const std::string& ui = request.queryParam("ui");
    if (ui == "mobile")
        return true;
    if (ui == "desktop")
        return false;
    const std::string agent = str_toLower(request.userAgent());
    // The agent text was lowered, so the keys must be lower case: "iPhone" matches "iphone".
    for (const char* key : keys) {
        if (agent.find(key) != std::string::npos)
            return true;
    }
    return false;
}

void QvAgentHttpServer::servePage(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& page)
{
    // Only index.html is swapped for the mobile page; chat.html, for instance, is sent as named.
    const std::string file = page == "index.html" && isMobileBrowser(request) ? "mobile.html" : page;
    QvFile handle;
    if (!handle.open(dashboardDir() + "/" + file, "rb")) {
        // The server's own directories stay private: the text names the file below server_web.
        respondText(client, request, 404, "页面不存在: server_web/" + file + " (发布时要带上 server_web/)",
            "text/plain; charset=utf-8", "", "");
        return;
    }
    const QvByteArray bytes = handle.readAll();
    const std::string body(bytes.constData(), static_cast<size_t>(bytes.size()));
    respondText(client, request, 200, body, "text/html; charset=utf-8", "no-store", "User-Agent");
}

void QvAgentHttpServer::onDashboard(QvHttpServerClient* client, const QvHttpRequest& request)
{
    // The catch-all route also ends here, so an unmatched path gets the web UI page.
    if (request.path() != "/") {
        servePage(client, request, isMobileBrowser(request) ? "mobile.html" : "index.html");
        return;
    }
    const QvChatSession session = sessionOf(request);
    if (session.valid) {
        // An administrator on a phone gets mobile.html; other signed-in visitors, administrators
        // on a desktop included, get chat.html.
        servePage(
            client, request, qvChatAdminRole(session.role) && isMobileBrowser(request) ? "mobile.html" : "chat.html");
        return;
    }
    QvHttpRespone respone;
    respone.setStatusCode(302);
    respone.setHeader("Location", "/login");
    // Keeps the redirect from being reused after signing in.
    respone.setHeader("Cache-Control", "no-store");
    qvServerSecurityHeaders(respone);
    client->response(std::move(respone), request);
}
