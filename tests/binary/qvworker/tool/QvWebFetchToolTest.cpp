/*
 * Drives the web fetch tool against a local page server and compares the exact texts it answers
 * with. A test builds JSON arguments, starts a call through the probe and pumps the loop until the
 * result arrives; the server's request log then shows what was really asked for. Server and log
 * are shared by the whole program, so a test that looks for a request needs a target no earlier
 * test has used. The last test checks the address rules directly, without the server.
 */
#include "binary/qvworker/tool/QvWebFetchTool.h"
#include "binary/qvworker/tool/QvWebRequest.h"

#include "QvCore/QvString.h"
#include "QvNet/QvNetUrlCodec.h"
#include "QvNet/QvProxyConfig.h"
#include "tests/binary/qvworker/tool/QvWebPages.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using QvWebFetchToolTest = WebToolTest<QvWebFetchTool>;

// Refused peers and connections that fail share this one text, so an answer does not tell which of
// the two happened.
const std::string kConnectFailure = "网页抓取失败: 无法连接(地址不可达, 或是不允许访问的本机/内网地址)";

TEST_F(QvWebFetchToolTest, ArgumentsAreCheckedBeforeAnyRequest)
{
    const ToolDefine& define = tool.toolDefine();
    EXPECT_EQ(define.name, "web_fetch");
    ASSERT_EQ(define.parameters.size(), 2u);
    EXPECT_EQ(define.parameters[0].name, "url");
    EXPECT_EQ(define.parameters[1].name, "max_chars");
    // Blank text counts as missing, and values are not coerced: "5000" is no integer. A host with
    // a port but no scheme is reported as having no protocol, and the invalid url is quoted
    // without its outer spaces.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "参数 url 不能为空"},
        {R"({"url":"   "})", "参数 url 不能为空"},
        {R"({"url":"ftp://files.example/x"})", "仅支持 http/https 链接，不支持: ftp"},
        {R"({"url":"example.com:8080/x"})", "仅支持 http/https 链接，不支持: (无协议)"},
        {R"({"url":" example "})", "url:\"example\" 无效"},
        {R"({"url":"http://example.com/","max_chars":"5000"})", "参数 max_chars 的类型不对，应为整数"},
        {R"({"url":["http://example.com/"]})", "参数 url 的类型不对，应为字符串"},
        {R"(["http://example.com/"])", "工具参数必须是 JSON 对象"},
    };
    for (const auto& [arguments, text] : cases) {
        const ToolCallResult r = probe.run(arguments);
        EXPECT_FALSE(r.ok) << arguments;
        EXPECT_EQ(r.result, text) << arguments;
    }
}

TEST_F(QvWebFetchToolTest, PageTextIsCutAtMaxChars)
{
    // The page is longer than the largest limit, so the limit alone decides the length of each
    // answer.
    const std::string url = pages.url("/big?n=300000");
    // Without max_chars the limit is 20000; given values are held between 500 and 200000. So 100
    // becomes 500, 1000000 becomes 200000 and 30000 stays.
    const std::vector<std::pair<std::string, int>> cases = {{"", 20000}, {",\"max_chars\":0", 500},
        {",\"max_chars\":-5", 500}, {",\"max_chars\":100", 500}, {",\"max_chars\":1000000", 200000},
        {",\"max_chars\":30000", 30000}};
    for (const auto& [limit, bytes] : cases) {
        const ToolCallResult r = answer("{\"url\":\"" + url + "\"" + limit + "}");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.result,
            "网页正文（来自 " + url + "，约 " + std::to_string(bytes) + " 字符）:\n" + std::string(size_t(bytes), 'x'))
            << limit;
    }
    // Outer spaces do not spoil the request, yet the heading repeats the url exactly as it was
    // given, spaces included.
    const ToolCallResult spaced = answer(json("url", "  " + pages.url("/page") + " "));
    EXPECT_EQ(spaced.result, "网页正文（来自   " + pages.url("/page") + " ，约 12 字符）:\nfixture page");
}

TEST_F(QvWebFetchToolTest, MediaTypeDecidesWhatIsFetchedAndConverted)
{
    const auto fetch = [&](const std::string& path) { return answer(json("url", pages.url(path))); };
    // The type is compared in lower case and without its parameters, so Image/PNG is refused as
    // image/png and "application/pdf;name=x" as application/pdf.
    ToolCallResult r = fetch("/page?ct=Image/PNG");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "不支持抓取该类型的资源: image/png");
    EXPECT_EQ(fetch("/page?ct=application/pdf;name=x").result, "不支持抓取该类型的资源: application/pdf");
    EXPECT_EQ(fetch("/page?ct=font/woff2").result, "不支持抓取该类型的资源: font/woff2");
    // The refusal of PDF needs the whole type: application/pdfx is let through, and so is
    // application/octet-stream.
    for (const char* type : {"application/pdfx", "application/octet-stream%20;x=1", "text/xml"}) {
        r = fetch(std::string("/page?ct=") + type);
        EXPECT_TRUE(r.ok) << type;
        EXPECT_NE(r.result.find(":\nfixture page"), std::string::npos) << type << ": " << r.result;
    }
    // This markup loses its tags, while similar markup declared as text/plain below keeps them:
    // the declared type counts for more than what the body looks like.
    r = fetch("/text?ct=none&body=%3Chtml%3E%3Cp%3Econverted%3C%2Fp%3E");
    EXPECT_NE(r.result.find(":\nconverted"), std::string::npos) << r.result;
    r = fetch("/text?ct=text/plain&body=%3CHTML%3E%3CP%3Ekept%3C%2FP%3E");
    EXPECT_NE(r.result.find(":\n<HTML><P>kept</P>"), std::string::npos) << r.result;
    // A page that leaves no text after conversion is still a successful call; only its text says
    // that nothing was readable.
    r = fetch("/text?ct=text/html&body=%3Cscript%3Eonly()%3C%2Fscript%3E");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, "页面未解析出可读文本内容（可能是纯脚本页面或需要登录）。");
    r = fetch("/status?code=404");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "网页抓取失败: HttpError 404");
}

// A page in another charset reaches the model as UTF-8: its bytes as they are would make the
// next model request invalid JSON.
TEST_F(QvWebFetchToolTest, LabelledCharsetIsConvertedToUtf8)
{
    // The label is understood with or without quotes of either kind, without a space before it and
    // with one after it.
    for (const char* type : {"text/html; charset=GBK", "text/html; charset=\"GBK\"", "text/html;charset='gb2312' "}) {
        const ToolCallResult r = answer(json("url", pages.url("/gbk?ct=" + qvNetUrlEncode(type))));
        EXPECT_TRUE(r.ok) << type;
        EXPECT_NE(r.result.find(":\n简体中文页面，编码是 GBK。"), std::string::npos) << type << ": " << r.result;
    }
    // "charset" must be written in lower case; the unlabelled bytes are no UTF-8 and are replaced.
    const ToolCallResult r = answer(json("url", pages.url("/gbk?ct=text/html;%20Charset=GBK")));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(str_is_utf8(r.result));
    EXPECT_EQ(r.result.find("简体中文"), std::string::npos);
    // These three bytes are U+FFFD, the replacement character, in UTF-8.
    EXPECT_NE(r.result.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(QvWebFetchToolTest, BodyIsCutAtFiveMebibytes)
{
    // 6291456 bytes are 6 MiB, one more than is read. The start marker must survive and the end
    // marker must be gone, while the call still succeeds with what was read.
    ToolCallResult r = answer(json("url", pages.url("/tags?n=6291456")));
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_NE(r.result.find(":\nSTART"), std::string::npos) << r.result.substr(0, 300);
    EXPECT_EQ(r.result.find("END"), std::string::npos);
    // Cuts keep characters whole: 200000 bytes of three-byte characters end at 199998.
    r = answer("{\"url\":\"" + pages.url("/big?n=6291456&ct=text/plain;%20charset=utf-8") + "\",\"max_chars\":200000}");
    EXPECT_TRUE(r.ok);
    // The heading counts bytes, not characters: 66666 characters of three bytes each give 199998.
    EXPECT_NE(r.result.find("，约 199998 字符）:\n中中"), std::string::npos);
    EXPECT_TRUE(str_is_utf8(r.result));
}

TEST_F(QvWebFetchToolTest, CallsInFlightAreAnsweredIndependently)
{
    // Both calls are started by hand because answer() waits for one result and expects no second
    // one. Results are stored as they finish, so the later but quicker call comes first.
    probe.start(json("url", pages.url("/trickle?n=30")), "slow");
    probe.start(json("url", pages.url("/page")), "fast");
    ASSERT_TRUE(pumpUntil([&] { return probe.results.size() == 2; }, 60000));
    EXPECT_EQ(probe.results[0].id, "fast");
    EXPECT_EQ(probe.results[1].id, "slow");
    EXPECT_TRUE(probe.results[1].ok);
    EXPECT_NE(probe.results[1].result.find("0000\n0001"), std::string::npos);
    EXPECT_NE(probe.results[1].result.find("0029"), std::string::npos) << "the whole trickle";

    probe.start(json("url", pages.url("/hang?n=1")), "hung");
    // Waiting until the server has seen the request makes sure the cancel meets a call in flight
    // and not one still to be sent.
    ASSERT_TRUE(pumpUntil([&] { return pages.sawTargetContaining("/hang?n=1"); }));
    tool.cancel("unknown");
    tool.cancel("hung");
    const ToolCallResult next = answer(json("url", pages.url("/page")), "after");
    EXPECT_EQ(next.id, "after");
    // Two results from above and the one for "after" make three; a late answer to "hung" would be
    // a fourth.
    EXPECT_EQ(probe.results.size(), 3u) << "the cancelled call got no answer";
}

TEST_F(QvWebFetchToolTest, ServerTracebacksStayOutOfTheRequestLog)
{
    // A count that is no number fails the route inside the server, which prints a traceback.
    answer(json("url", pages.url("/json?n=broken")));
    ASSERT_TRUE(pumpUntil([&] { return pages.serverOutput().find("Traceback") != std::string::npos; }, 30000));
    // requests() reports a test failure for any line that is not a JSON object, so reading the log
    // after the traceback has appeared also proves that none of it ended up there.
    const std::vector<Json::Value> requests = pages.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["target"].asString(), "/json?n=broken");
}

TEST_F(QvWebFetchToolTest, RedirectsToPrivateAddressesAreRefusedOnEveryHop)
{
    // Followed while private targets are allowed, so the later refusals are not caused by
    // redirects as such.
    EXPECT_TRUE(answer(json("url", pages.url("/redirect?to=/page"))).ok);

    tool.setAllowPrivateTargets(false);
    ToolCallResult r = answer(json("url", pages.url("/page")));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, kConnectFailure);

    // Through the page server as a proxy, a public-looking first hop is let through; its
    // redirect into the loopback is not, and the page behind it is never asked for.
    QvProxyConfig proxy;
    proxy.host = "127.0.0.1";
    proxy.port = pages.port();
    net.setProxy(proxy);
    // Three spellings of the same loopback server: its plain url, the address as one number (127 *
    // 16777216 + 1 = 2130706433) and localhost with a trailing dot.
    for (const std::string& target :
        {pages.url("/page?hop=2"), "http://2130706433:" + std::to_string(pages.port()) + "/page?hop=2",
            "http://localhost.:" + std::to_string(pages.port()) + "/page?hop=2"}) {
        const std::string first = "http://public.example/redirect?to=" + qvNetUrlEncode(target);
        r = answer(json("url", first));
        EXPECT_FALSE(r.ok) << target;
        EXPECT_EQ(r.result, kConnectFailure) << target;
        // A request sent through a proxy carries the absolute url as its target, which shows that
        // the first hop did go out.
        EXPECT_TRUE(pages.sawTargetContaining("http://public.example/redirect"));
        // The first hop carries the target encoded, with "hop%3D2", so a plain "hop=2" in the log
        // can only come from the second hop. The allowed run below does ask for it and therefore
        // has to stay after this loop.
        EXPECT_FALSE(pages.sawTargetContaining("hop=2")) << target;
    }
    tool.setAllowPrivateTargets(true);
    r = answer(json("url", "http://public.example/redirect?to=" + qvNetUrlEncode(pages.url("/page?hop=2"))));
    EXPECT_TRUE(r.ok) << r.result;
    EXPECT_NE(r.result.find(":\nfixture page"), std::string::npos);
}

// An internal port answers the same whether something listens there or not, so the answers do not
// map the machine's open ports.
TEST_F(QvWebFetchToolTest, OpenAndClosedInternalPortsReadAlike)
{
    tool.setAllowPrivateTargets(false);
    const std::string closed = "http://127.0.0.1:" + std::to_string(qvTestFreePort()) + "/page";
    // An open port, a closed one, and a redirect to the closed one whose first hop is itself on
    // the loopback.
    for (const std::string& url : {pages.url("/page"), closed, pages.url("/redirect?to=" + qvNetUrlEncode(closed))}) {
        const ToolCallResult r = answer(json("url", url));
        EXPECT_FALSE(r.ok) << url;
        EXPECT_EQ(r.result, kConnectFailure) << url;
    }
    tool.setAllowPrivateTargets(true);
    // With private targets allowed the connection is really tried and fails, and the text is still
    // the same.
    const ToolCallResult r = answer(json("url", closed));
    EXPECT_EQ(r.result, kConnectFailure);
}

// A server that keeps sending a little at a time never trips the inactivity time-out; the deadline
// of the whole call ends it.
TEST_F(QvWebFetchToolTest, TheWholeCallHasADeadline)
{
    // The deadline has to pass long before the 3000 pieces are sent; it covers the call as a whole
    // and surfaces as an ordinary time-out.
    tool.setDeadlineMs(300);
    const ToolCallResult r = answer(json("url", pages.url("/trickle?n=3000")));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "网页抓取失败: TimeOutError");
}

// Every address of the machine's interfaces is its own, the loopback's included; the peer check
// refuses them like private ones.
TEST(QvWebRequest, TheMachinesOwnAddressesAreRefused)
{
    int status = 0;
    const std::string listed = qvTestRun("ip -o addr show | awk '{print $4}' | cut -d/ -f1", &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> own = str_split(str_trimmed(listed), "\n");
    ASSERT_FALSE(own.empty());
    const QvNetworkPeerCheck check = webPeerCheck(false);
    for (const std::string& address : own) {
        EXPECT_TRUE(webIsOwnAddress(address)) << address;
        // IPv6 hosts stand in brackets in a url, so the bracketed form must be recognised too.
        EXPECT_TRUE(webIsOwnAddress("[" + address + "]")) << address;
        QvNetworkPeer peer;
        peer.address = address;
        std::string why;
        EXPECT_FALSE(check(peer, &why)) << address;
        // For a proxied peer the host is judged instead of the address, so the own address is put
        // there as well.
        peer.viaProxy = true;
        peer.host = address;
        EXPECT_FALSE(check(peer, &why)) << address;
    }
    // This address is from a range reserved for documentation, so no interface should carry it.
    EXPECT_FALSE(webIsOwnAddress("198.51.100.1"));
    EXPECT_FALSE(webIsOwnAddress("not an address"));
    // When private targets are allowed even an own address passes, and the caller may pass no
    // string for the reason.
    EXPECT_TRUE(webPeerCheck(true)(QvNetworkPeer{"x", own.front(), 80, false}, nullptr));
}

} // namespace
