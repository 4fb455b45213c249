/*
 * Downloads one web page for a tool call and answers with its readable text. call() checks the
 * arguments, records the call in m_calls and starts the request; webWatchReply later hands the
 * finished reply to handleReply(), which rejects errors, bad statuses and refused media types
 * before it decodes, converts and shortens the body. Both the request and the reply stage end in
 * finishFetch(), which answers and drops the record. The network manager must be set before the
 * first call.
 */
#include "binary/qvworker/tool/QvWebFetchTool.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTextCodec.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "binary/qvworker/tool/QvHtmlText.h"
#include "binary/qvworker/tool/QvToolArgs.h"
#include "binary/qvworker/tool/QvWebRequest.h"

#include <algorithm>

namespace {

// 5 * 1024 * 1024 bytes. What arrives beyond it is cut off, and the part received is still turned
// into text.
constexpr int64_t kMaxBodyBytes = 5242880;
const char* const kConnectFailure = "网页抓取失败: 无法连接(地址不可达, 或是不允许访问的本机/内网地址)";

// Expects a lower-case type without parameters, since the last three are compared whole. Unlisted
// types pass, so "application/json" is read as text, while "image/svg+xml" is refused by its
// prefix although it is XML.
bool isRefusedMediaType(const std::string& type)
{
    for (const char* prefix : {"image/", "audio/", "video/", "font/"})
        if (str_startsWith(type, prefix))
            return true;
    return type == "application/pdf" || type == "application/zip" || type == "application/octet-stream";
}

// The label after "charset=" (as written, case-sensitive key), without blanks and quotes.
std::string charsetLabel(const std::string& contentType)
{
    const size_t at = contentType.find("charset=");
    if (at == std::string::npos)
        return {};
    // 8 is the length of "charset=": from `text/html; charset="GBK"` the rest is `"GBK"`, and the
    // two quote checks below leave GBK. The quotes are tested apart, so a label quoted at one end
    // only is stripped too.
    std::string label = str_trimmed(contentType.substr(at + 8));
    if (!label.empty() && (label.front() == '"' || label.front() == '\''))
        label.erase(0, 1);
    if (!label.empty() && (label.back() == '"' || label.back() == '\''))
        label.pop_back();
    return label;
}

// The page as UTF-8, so that no invalid byte reaches the model's next request: a label other than
// UTF-8 is converted; bytes that are no UTF-8 (a page labelled wrongly, a character cut off by the
// body cap, a label iconv does not know) become U+FFFD.
std::string pageText(const std::string& body, const std::string& label)
{
    if (body.empty())
        return {};
    const std::string lower = str_toLower(label);
    // A label naming UTF-8 in either spelling skips the conversion; a missing label does as well,
    // so such a page is taken as UTF-8 first.
    if (!lower.empty() && lower.find("utf-8") == std::string::npos && lower.find("utf8") == std::string::npos) {
        QvResult<std::string> converted = QvTextCodec::toUtf8(body, label);
        if (converted.isOk())
            return std::move(converted).value();
    }
    // Also reached when the conversion failed: valid bytes are returned unchanged, and only others
    // go through the replacing pass below.
    if (str_is_utf8(body))
        return body;
    return QvTextCodec::toUtf8(body, "UTF-8").value();
}

} // namespace

// The default and upper limit told to the model here are applied in call(); change them in both
// places.
QvWebFetchTool::QvWebFetchTool()
{
    ToolDefine define;
    define.name = "web_fetch";
    define.description =
        "抓取指定网页的正文并以纯文本返回，用于获取搜索结果中某条链接的详细内容、官方文档、API "
        "说明等。返回的是网页转换后的纯文本（已按 max_chars 截断），不是原始 HTML。仅支持 http/https。";
    define.parameters = {
        makeParam("url", ParamString, "要抓取的网页 URL（http/https）"),
        makeParam("max_chars", ParamNumber, "返回正文的最大字符数，默认 20000，最多 200000"),
    };
    define.required = {"url"};
    setToolDefine(define);
}

void QvWebFetchTool::call(const ToolCall& toolCall)
{
    QvToolArgs args(toolCall.args);
    const std::string url = str_trimmed(args.text("url"));
    int maxChars = args.number("max_chars", 20000);
    // One check after both reads covers a bad value in either argument.
    if (!args.error().empty()) {
        finish(toolCall, false, args.error());
        return;
    }
    if (url.empty()) {
        finish(toolCall, false, "参数 url 不能为空");
        return;
    }
    const QvUrl parsed(url);
    if (!parsed.isValid()) {
        finish(toolCall, false, "url:\"" + url + "\" 无效");
        return;
    }
    const std::string scheme = str_toLower(parsed.scheme());
    if (scheme != "http" && scheme != "https") {
        finish(
            toolCall, false, "仅支持 http/https 链接，不支持: " + (scheme.empty() ? std::string("(无协议)") : scheme));
        return;
    }
    // Clamps to 500..200000: 0 or 10 becomes 500, and 900000 becomes 200000.
    maxChars = std::max(std::min(maxChars, 200000), 500);
    auto call = std::make_shared<FetchCall>();
    call->id = ++m_counter;
    call->call = toolCall;
    call->maxChars = maxChars;
    // Recorded before the request starts, so that cancel() can find it and finishFetch() has an
    // entry to erase. The growing counter is the key, so the map runs from the oldest call to the
    // newest.
    m_calls[call->id] = call;
    if (!m_net) {
        qvassert_log(__FILE__, __LINE__, "m_net");
        return;
    }
    QvNetworkRequest request(url);
    request.setHeader(QvNetworkRequest::UserAgentHeader, "QvCodeAgent/1.0");
    request.setHeader(
        QvNetworkRequest::AcceptHeader, "text/html,application/xhtml+xml,application/xml,text/plain;q=0.9,*/*;q=0.8");
    request.setPeerCheck(webPeerCheck(m_allowPrivate));
    request.setDeadline(m_deadlineMs);
    QvNetworkReply* reply = m_net->get(request);
    if (!reply) {
        finishFetch(call, false, "创建网络请求失败");
        return;
    }
    // Cut while it arrives: a huge page is neither held whole nor failed.
    reply->setBodyTruncateSize(kMaxBodyBytes);
    // 30000 ms limits silence, the deadline above limits the whole call. With the default of 60000
    // ms, a server sending a byte every 20 seconds passes the first limit and is stopped by the
    // second.
    webWatchReply(this, call, reply, 30000,
        [this](const CallPtr& done, QvNetworkReply* finished) { handleReply(done, finished); });
}

void QvWebFetchTool::cancel(const std::string& id)
{
    // A call found here gets no answer from this class any more; an id not in flight is left to
    // the base class.
    if (!webCancelCall(m_calls, id))
        QvCodeTool::cancel(id);
}

// The reply is already detached from the call and marked for deletion, so it may be read here but
// must not be kept.
void QvWebFetchTool::handleReply(const CallPtr& call, QvNetworkReply* reply)
{
    // One text for every connection failure: a refused port and a refused address read alike, so
    // that answers do not tell which internal ports are open.
    const QvNetworkReply::NetworkError error = reply->error();
    if (error == QvNetworkReply::ConnectError || error == QvNetworkReply::PeerRefusedError) {
        finishFetch(call, false, kConnectFailure);
        return;
    }
    if (error > QvNetworkReply::NoError) {
        finishFetch(call, false, "网页抓取失败: " + reply->errorString());
        return;
    }
    const int status = reply->httpStatusCode();
    if (status < 200 || status > 299) {
        finishFetch(call, false,
            "网页返回 HTTP " + std::to_string(status) + (status == 0 ? "（无法连接，请检查网络/代理设置）" : ""));
        return;
    }
    const std::string contentType = reply->header("content-type");
    // "Text/HTML; charset=gbk" gives "text/html". Without a ';' the whole header is taken; without
    // a header the type is empty, passes the refusal test and leaves the decision to the markers
    // in the text.
    const std::string mediaType = str_toLower(contentType.substr(0, contentType.find(';')));
    if (!mediaType.empty() && isRefusedMediaType(mediaType)) {
        finishFetch(call, false, "不支持抓取该类型的资源: " + mediaType);
        return;
    }
    const QvByteArray body = reply->readAll();
    // Decoding comes before the search for markup: in a UTF-16 page, for one, the bytes of "<html"
    // are not adjacent.
    std::string text = pageText(std::string(body.constData(), size_t(body.size())), charsetLabel(contentType));
    // The type or the text is enough: the markers catch markup sent as text/plain or with no type,
    // and "xml" also matches "application/xhtml+xml".
    if (mediaType.find("html") != std::string::npos || mediaType.find("xml") != std::string::npos
        || text.find("<!doctype") != std::string::npos || text.find("<html") != std::string::npos) {
        QvHtmlText::Options options;
        options.maxDomBytes = 4194304;
        options.maxDepth = 256;
        text = QvHtmlText::toText(text, options);
    }
    // Shortened after the conversion, so that tags do not use up the caller's allowance.
    text = str_utf8_truncate(text, size_t(call->maxChars));
    // A page without text counts as success with a note, since the download itself worked.
    if (text.empty()) {
        finishFetch(call, true, "页面未解析出可读文本内容（可能是纯脚本页面或需要登录）。");
        return;
    }
    // Names the address as the caller gave it, not the one a redirect led to.
    finishFetch(call, true,
        "网页正文（来自 " + call->call.args.get("url", "").asString() + "，约 " + std::to_string(text.size())
            + " 字符）:\n" + text);
}

// Callers hold their own shared pointer, so the record outlives its removal from the map. They
// must return right after this.
void QvWebFetchTool::finishFetch(const CallPtr& call, bool ok, const std::string& text)
{
    finish(call->call, ok, text);
    m_calls.erase(call->id);
}
