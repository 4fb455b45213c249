/*
 * Checks the web search tool against a local page server, and the address rules that decide which
 * peers a web tool may reach. A test sets a search url template pointing at a server route, starts
 * a call with JSON arguments and compares the formatted hits or failure lines. Where the request
 * itself matters, the last entry of the server's log is read after the answer has arrived. The log
 * is shared by the whole program, so its last entry belongs to a test only once its own call has
 * finished.
 */
#include "binary/qvworker/tool/QvWebSearchTool.h"

#include "QvCore/QvString.h"
#include "QvNet/QvNetUrlCodec.h"
#include "binary/qvworker/tool/QvWebRequest.h"
#include "tests/binary/qvworker/tool/QvWebPages.h"
#include "tests/common/QvTestListener.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using QvWebSearchToolTest = WebToolTest<QvWebSearchTool>;

TEST(QvWebRequest, PrivateAddressesAreRecognised)
{
    for (const char* address : {"127.0.0.1", "127.9.9.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
             "169.254.169.254", "100.100.100.200", "0.0.0.0", "::1", "::", "fe80::1", "fd00:ec2::254", "fc00::1",
             "::ffff:127.0.0.1", "::ffff:10.0.0.1", "[::1]"})
        EXPECT_TRUE(webIsPrivateAddress(address)) << address;
    // Names, the empty string and short forms such as 127.1 are not taken for addresses here; the
    // peer check further down does refuse 127.1 as a proxied host.
    for (const char* address : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "192.169.0.1", "2001:4860:4860::8888",
             "::ffff:8.8.8.8", "example.com", "", "127.1"})
        EXPECT_FALSE(webIsPrivateAddress(address)) << address;

    const QvNetworkPeerCheck check = webPeerCheck(false);
    auto accepts = [&](const std::string& host, const std::string& address, bool viaProxy) {
        QvNetworkPeer peer;
        peer.host = host;
        peer.address = address;
        peer.viaProxy = viaProxy;
        std::string why;
        const bool ok = check(peer, &why);
        // A reason must be given exactly when the peer is refused.
        EXPECT_EQ(ok, why.empty());
        return ok;
    };
    EXPECT_FALSE(accepts("public.example", "10.0.0.7", false)) << "the address decides, whatever the name";
    EXPECT_TRUE(accepts("public.example", "93.184.216.34", false));
    // Behind a proxy the address is the proxy's: the host is judged as the proxy would resolve it.
    EXPECT_TRUE(accepts("public.example", "127.0.0.1", true));
    // Each of these is, or may resolve to, an internal address: 2130706433, 127.1 and 0x7f.0.0.1
    // all mean 127.0.0.1. The public peer address shows that only the host counts here.
    for (const char* host : {"127.0.0.1", "2130706433", "127.1", "0x7f.0.0.1", "localhost", "LOCALHOST.",
             "db.localhost", "::1", "169.254.169.254"})
        EXPECT_FALSE(accepts(host, "8.8.8.8", true)) << host;
    QvNetworkPeer peer;
    peer.address = "127.0.0.1";
    EXPECT_TRUE(webPeerCheck(true)(peer, nullptr));
}

TEST_F(QvWebSearchToolTest, DefinitionAndEmptyQuery)
{
    const ToolDefine& define = tool.toolDefine();
    EXPECT_EQ(define.name, "web_search");
    ASSERT_EQ(define.parameters.size(), 2u);
    EXPECT_EQ(define.parameters[0].name, "query");
    EXPECT_EQ(define.parameters[1].name, "num_results");
    EXPECT_EQ(define.parameters[1].type, ParamNumber);
    EXPECT_EQ(define.required, std::vector<std::string>{"query"});
    // The \t stands in a raw string, so it is the JSON escape for a tab and the query is blank
    // once parsed. A number in quotes is refused, not converted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"query":"  \t "})", "参数 query 不能为空"},
        {R"({"query":"cmake","num_results":"5"})", "参数 num_results 的类型不对，应为整数"},
        {R"({"query":{"q":"cmake"}})", "参数 query 的类型不对，应为字符串"},
    };
    for (const auto& [arguments, text] : cases) {
        const ToolCallResult r = probe.run(arguments);
        EXPECT_FALSE(r.ok) << arguments;
        EXPECT_EQ(r.result, text) << arguments;
    }
}

TEST_F(QvWebSearchToolTest, QueryIsEncodedIntoTheTemplate)
{
    tool.setSearchUrlTemplate(pages.url("/rss?q={q}&format=rss&count=15"));
    // The query holds characters that would change a url if left as they are: & starts a
    // parameter, # a fragment, and + may be read as a space. Its own {q} must not be filled in
    // again.
    const ToolCallResult r = answer(json("query", "  深圳 天气 & k=v #frag +plus {q} "));
    EXPECT_TRUE(r.ok) << r.result;
    // The first hit echoes what the server decoded. Only count, format and q arrived as keys, so
    // "& k=v" stayed inside the query, and the outer spaces are gone. A hit without a description,
    // like the third, gets no line for it.
    EXPECT_EQ(r.result,
        "网络搜索结果（共 3 条，以下展示前 3 条）:\n"
        "1. q=深圳 天气 & k=v #frag +plus {q}\n  http://r/0\n  keys=count,format,q\n\n"
        "2. Second\n  http://r/2\n  two\n\n"
        "3. Third\n  http://r/3\n\n");
    // The tool presents itself as a browser opening a page, and these headers have to agree with
    // each other in that.
    const Json::Value headers = pages.requests().back()["headers"];
    EXPECT_EQ(headers["User-Agent"].asString(),
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36");
    EXPECT_EQ(headers["Accept-Language"].asString(), "zh-CN,zh;q=0.9,en;q=0.8");
    EXPECT_EQ(headers["Accept"].asString(), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(headers["Sec-Fetch-Mode"].asString(), "navigate");
    EXPECT_EQ(headers["Sec-Fetch-User"].asString(), "?1");
    EXPECT_EQ(headers["Upgrade-Insecure-Requests"].asString(), "1");

    tool.setSearchUrlTemplate(pages.url("/rss?fixed=1"));
    EXPECT_TRUE(answer(json("query", "ignored")).ok);
    EXPECT_EQ(pages.requests().back()["target"].asString(), "/rss?fixed=1")
        << "a template without {q} is sent as it is";
}

TEST_F(QvWebSearchToolTest, NumberOfHitsIsHeldBetweenOneAndTwenty)
{
    tool.setSearchUrlTemplate(pages.url("/json?n=25&q={q}"));
    // The server offers 25 hits, more than may be shown. A missing, zero or negative number gives
    // the default of 5, not 1; 50 is lowered to 20, and 3 is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"query":"x"})", "共 25 条，以下展示前 5 条"},
        {R"({"query":"x","num_results":0})", "共 25 条，以下展示前 5 条"},
        {R"({"query":"x","num_results":-4})", "共 25 条，以下展示前 5 条"},
        {R"({"query":"x","num_results":50})", "共 25 条，以下展示前 20 条"},
        {R"({"query":"x","num_results":3})", "共 25 条，以下展示前 3 条"},
    };
    for (const auto& [arguments, header] : cases) {
        const ToolCallResult r = answer(arguments);
        EXPECT_TRUE(r.ok) << arguments;
        EXPECT_NE(r.result.find(header), std::string::npos) << arguments << "\n" << r.result;
    }
    tool.setSearchUrlTemplate(pages.url("/json?q={q}"));
    const ToolCallResult three = answer(R"({"query":"x","num_results":3})");
    // The total in the heading counts all hits received, not the three that are shown.
    EXPECT_EQ(three.result,
        "网络搜索结果（共 5 条，以下展示前 3 条）:\n1. J1\n  http://j/1\n  c1\n\n"
        "2. J2\n  http://j/2\n  c2\n\n3. J3\n  http://j/3\n  c3\n\n");
}

TEST_F(QvWebSearchToolTest, UnusableSourcesEndWithTheirFailureLines)
{
    // Each failure below is this text followed by the source and its reason. The source is named
    // by its template, with {q} left unfilled, so the query does not appear there.
    const std::string finalText = "网络搜索失败: 候选搜索源均不可用。若当前网络无法直连这些源，请在设置里配置可用的 "
                                  "webSearchUrl 模板（返回 JSON 或 RSS）。\n各源失败详情:\n";
    const std::string forbidden = pages.url("/status?code=403&q={q}");
    tool.setSearchUrlTemplate(forbidden);
    ToolCallResult r = answer(json("query", "x"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, finalText + forbidden + ": HttpError 403");

    const std::string html = pages.url("/html?q={q}");
    tool.setSearchUrlTemplate(html);
    r = answer(json("query", "x"));
    EXPECT_FALSE(r.ok);
    // The opening tags take 27 bytes and each repeat 16, five characters of three bytes and a
    // space. After 17 repeats 299 bytes are full, so byte 300 would be the first of a three-byte
    // character.
    std::string page = "<!DOCTYPE html><html><body>";
    while (page.size() < 300)
        page += "请完成验证 ";
    // 300 bytes would end inside a character: the preview stops before it.
    EXPECT_EQ(r.result,
        finalText + html + ": 返回内容无法识别（非 JSON/RSS，前 300 字符: " + str_utf8_truncate(page, 300) + "）");

    const std::string object = pages.url("/json-object?q={q}");
    tool.setSearchUrlTemplate(object);
    r = answer(json("query", "x"));
    // Valid JSON is not enough: an object of this shape holds no hits the tool knows, so it is
    // reported like unreadable text. Only the start of the answer is compared.
    EXPECT_EQ(r.result.find(finalText + object + ": 返回内容无法识别（非 JSON/RSS，前 300 字符: {\"web\""), 0u)
        << r.result;

    // Nested past the JSON reader's limit: not readable, like any other text.
    std::string brackets;
    // %5B is an encoded opening bracket, so the server sends back 5000 of them, and the preview
    // shows the first 300.
    for (int i = 0; i < 5000; ++i)
        brackets += "%5B";
    const std::string deep = pages.url("/text?ct=application/json&body=" + brackets + "&q={q}");
    tool.setSearchUrlTemplate(deep);
    r = answer(json("query", "x"));
    EXPECT_EQ(
        r.result, finalText + deep + ": 返回内容无法识别（非 JSON/RSS，前 300 字符: " + std::string(300, '[') + "）");

    const std::string closed = "http://127.0.0.1:" + std::to_string(qvTestFreePort()) + "/?q={q}";
    tool.setSearchUrlTemplate(closed);
    r = answer(json("query", "x"));
    // The reason is spelled out here, unlike in the fetch tool, which has one text for closed and
    // refused addresses.
    EXPECT_EQ(r.result, finalText + closed + ": ConnectError");
}

TEST_F(QvWebSearchToolTest, ServiceWithoutHitsIsNoFailure)
{
    tool.setSearchUrlTemplate(pages.url("/rss-empty?q={q}"));
    const ToolCallResult r = answer(json("query", "nothing"));
    // An empty list from a working service counts as success, so the caller is not told to change
    // its search source.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, "未从搜索服务获取到结果（可能无匹配，或服务返回了空列表）。");
}

TEST_F(QvWebSearchToolTest, PrivateSourcesAreRefusedByDefault)
{
    // The fixture allows private targets for every test, so the restriction has to be switched on
    // here.
    tool.setAllowPrivateTargets(false);
    const std::string source = pages.url("/rss?q={q}");
    tool.setSearchUrlTemplate(source);
    const ToolCallResult r = answer(json("query", "x"));
    EXPECT_FALSE(r.ok);
    // The failure line names the address and port that were refused, and thus differs from the
    // ConnectError of a closed port.
    EXPECT_NE(r.result.find(source + ": PeerRefusedError 127.0.0.1:" + std::to_string(pages.port())), std::string::npos)
        << r.result;
}

TEST_F(QvWebSearchToolTest, CancelledSearchIsNeverAnswered)
{
    tool.setSearchUrlTemplate(pages.url("/hang?q={q}"));
    probe.start(json("query", "slow"), "slow-call");
    // The search must have reached the server before it is cancelled, or the test would not cover
    // a request in flight.
    ASSERT_TRUE(pumpUntil([&] { return pages.sawTargetContaining("/hang?q=slow"); }));
    tool.cancel("no-such-call");
    tool.cancel("slow-call");
    // The next search needs a route that does answer, as the old one would hang again.
    tool.setSearchUrlTemplate(pages.url("/rss?q={q}"));
    const ToolCallResult r = answer(json("query", "after"), "next-call");
    EXPECT_EQ(r.id, "next-call");
    // A single result proves the silence: an answer to the cancelled search would have been stored
    // beside this one.
    ASSERT_EQ(probe.results.size(), 1u) << "the cancelled call got no answer";
}

} // namespace
