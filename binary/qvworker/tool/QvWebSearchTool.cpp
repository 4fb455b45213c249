/*
 * Sends a query to a search source and answers with a list of results. call() checks the arguments
 * and records the search, runNextSearch() takes the next source and requests it, and handleReply()
 * passes a good body to parseSearch(). A failure at any of these later steps goes through
 * failOverSearch(), which notes it and returns to runNextSearch() until no source is left. Sources
 * and failure notes live in the call's own record, so searches running side by side do not mix.
 */
#include "binary/qvworker/tool/QvWebSearchTool.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvString.h"
#include "QvJson/QvJsonParse.h"
#include "QvNet/QvNetUrlCodec.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "binary/qvworker/tool/QvSearchResultReader.h"
#include "binary/qvworker/tool/QvToolArgs.h"
#include "binary/qvworker/tool/QvWebRequest.h"

namespace {

// Asks for RSS because parseSearch() reads only JSON and feeds; an ordinary HTML result page would
// count as a failed source.
const char* const kDefaultTemplate = "https://www.bing.com/search?q={q}&format=rss&count=15&setlang=zh-CN&cc=CN";

} // namespace

// The default of 5 and the maximum of 20 stated below are enforced in call(); keep the two in
// step.
QvWebSearchTool::QvWebSearchTool() : m_urlTemplate(kDefaultTemplate)
{
    ToolDefine define;
    define.name = "web_search";
    define.description =
        "联网搜索：给定查询词，返回若干条网页搜索结果（标题、链接、摘要）。适合查找官方文档、API "
        "用法、报错原因、第三方库等需要实时信息的问题。query 要用**短关键词**（例如「深圳 "
        "天气」「cmake install prefix」），不要写完整问句——搜索引擎会忽略问句的后半句，只按第一个实体返回。";
    define.parameters = {
        makeParam("query", ParamString, "搜索关键词"),
        makeParam("num_results", ParamNumber, "返回几条结果，默认 5，最多 20"),
    };
    define.required = {"query"};
    setToolDefine(define);
}

void QvWebSearchTool::call(const ToolCall& toolCall)
{
    QvToolArgs args(toolCall.args);
    const std::string query = str_trimmed(args.text("query"));
    int count = args.number("num_results", 5);
    if (!args.error().empty()) {
        finish(toolCall, false, args.error());
        return;
    }
    if (query.empty()) {
        finish(toolCall, false, "参数 query 不能为空");
        return;
    }
    // Zero and negative counts fall back to the default rather than to 1: -3 gives 5, and 50 gives
    // 20.
    if (count <= 0)
        count = 5;
    else if (count > 20)
        count = 20;
    auto call = std::make_shared<SearchCall>();
    call->id = ++m_counter;
    call->call = toolCall;
    call->query = query;
    call->numResults = count;
    // The template is copied, so a later change of it affects only later searches. With this
    // single entry, the first failure already ends the search.
    call->sources = {m_urlTemplate};
    // Must come before the search starts: runNextSearch() can finish at once when no request can
    // be made, and finishSearch() then erases this entry.
    m_calls[call->id] = call;
    runNextSearch(call);
}

void QvWebSearchTool::cancel(const std::string& id)
{
    // Cancelling also stops the failover: the closed reply's end is ignored, so no further source
    // is tried.
    if (!webCancelCall(m_calls, id))
        QvCodeTool::cancel(id);
}

void QvWebSearchTool::runNextSearch(const CallPtr& call)
{
    // The end of the failover chain: the answer lists the failure of each source tried.
    if (call->sources.empty()) {
        std::string text =
            "网络搜索失败: 候选搜索源均不可用。若当前网络无法直连这些源，请在设置里配置可用的 webSearchUrl "
            "模板（返回 JSON 或 RSS）。";
        if (!call->failures.empty())
            text += "\n各源失败详情:\n" + call->failures;
        finishSearch(call, false, text);
        return;
    }
    call->currentSource = call->sources.front();
    // Removed before the request, so that a failover cannot pick the same entry again.
    call->sources.erase(call->sources.begin());
    // Encoded whole, so that a query cannot add or cut keys of the template.
    std::string url = call->currentSource;
    // Only the copy is filled in; currentSource keeps its "{q}" and names the source in failure
    // notes.
    str_replace(url, "{q}", qvNetUrlEncode(call->query, true));
    if (!m_net) {
        qvassert_log(__FILE__, __LINE__, "m_net");
        return;
    }
    QvNetworkRequest request(url);
    request.setHeader(QvNetworkRequest::UserAgentHeader,
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36");
    request.setRawHeader("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
    request.setHeader(
        QvNetworkRequest::AcceptHeader, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    request.setRawHeader("Accept-Encoding", "gzip, deflate");
    request.setRawHeader("Upgrade-Insecure-Requests", "1");
    request.setRawHeader("Sec-Fetch-Dest", "document");
    request.setRawHeader("Sec-Fetch-Mode", "navigate");
    request.setRawHeader("Sec-Fetch-Site", "none");
    request.setRawHeader("Sec-Fetch-User", "?1");
    // Applies to a configured source too: one on the local network works only when private targets
    // are allowed.
    request.setPeerCheck(webPeerCheck(m_allowPrivate));
    QvNetworkReply* reply = m_net->get(request);
    if (!reply) {
        failOverSearch(call, call->currentSource + ": 创建网络请求失败");
        return;
    }
    // 15000 ms without activity fails this source; the next one starts with a fresh limit.
    webWatchReply(this, call, reply, 15000,
        [this](const CallPtr& done, QvNetworkReply* finished) { handleReply(done, finished); });
}

// May have answered and dropped the call by the time it returns, so callers return right after it.
void QvWebSearchTool::failOverSearch(const CallPtr& call, const std::string& text)
{
    if (!call->failures.empty())
        call->failures += "\n";
    call->failures += text;
    runNextSearch(call);
}

void QvWebSearchTool::handleReply(const CallPtr& call, QvNetworkReply* reply)
{
    if (reply->error() > QvNetworkReply::NoError) {
        failOverSearch(call, call->currentSource + ": " + reply->errorString());
        return;
    }
    const int status = reply->httpStatusCode();
    // A redirect status left over here, such as 302, counts as a failure like 404 or 500.
    if (status < 200 || status > 299) {
        failOverSearch(call,
            call->currentSource + ": HTTP " + std::to_string(status)
                + (status == 0 ? "（无法连接，请检查网络/代理设置）" : ""));
        return;
    }
    const QvByteArray body = reply->readAll();
    parseSearch(call, std::string(body.constData(), size_t(body.size())));
}

// Tries JSON, then a feed, and otherwise fails over. The content type is not consulted; the body
// alone decides.
void QvWebSearchTool::parseSearch(const CallPtr& call, const std::string& body)
{
    const std::string trimmed = str_trimmed(body);
    // The first character is a cheap test that spares feeds and HTML pages a JSON parse. Text that
    // starts like JSON but does not parse goes on to the feed test.
    if (!trimmed.empty() && (trimmed[0] == '[' || trimmed[0] == '{')) {
        Json::Value parsed;
        if (qvJsonParse(body, parsed)) {
            // Read through a const reference: on a non-const Json::Value, operator[] would insert
            // each missing key it is asked for.
            const Json::Value& root = parsed;
            // Accepts a bare array, {"results": [...]} or {"RelatedTopics": [...]}, in that order.
            // The pointer refers into `parsed` and is valid only within this block.
            const Json::Value* list = nullptr;
            if (root.isArray())
                list = &root;
            else if (root.isObject() && root["results"].isArray())
                list = &root["results"];
            else if (root.isObject() && root["RelatedTopics"].isArray())
                list = &root["RelatedTopics"];
            // An empty list is still a list: {"results": []} ends the search as a success and does
            // not try another source.
            if (list) {
                std::vector<std::string> results;
                collectJsonResults(*list, results);
                finishSearch(call, true, formatSearchResults(results, call->numResults));
                return;
            }
        }
    }
    // Looked for anywhere in the body, since an XML declaration or comments may come first;
    // "<feed" is the root of Atom.
    if (body.find("<rss") != std::string::npos || body.find("<feed") != std::string::npos) {
        std::vector<std::string> results;
        collectRssResults(body, results);
        finishSearch(call, true, formatSearchResults(results, call->numResults));
        return;
    }
    // The start of the body goes into the note, so that the final answer shows what the source
    // sent instead of results.
    failOverSearch(call,
        call->currentSource + ": 返回内容无法识别（非 JSON/RSS，前 300 字符: " + str_utf8_truncate(body, 300) + "）");
}

// The one way out for success and failure alike; after it, cancel() no longer finds the call here.
void QvWebSearchTool::finishSearch(const CallPtr& call, bool ok, const std::string& text)
{
    finish(call->call, ok, text);
    m_calls.erase(call->id);
}
