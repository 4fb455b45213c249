/*
 * Checks how QvHttpRespone turns its status, headers, cookies and body into the bytes of an
 * HTTP/1.1 answer. Whole heads are compared as strings in many places, so the order of the lines
 * and the letter case of their names are fixed here too. The tests share no state: most build a
 * response, change it through its setters and read it back through toByteArray, toHeadByteArray or
 * a getter. The encoding test also runs the system's gzip program on a file in the temporary
 * directory, so it needs both.
 */
#include "QvHttpServer/QvHttpRespone.h"

#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

namespace {

TEST(QvHttpRespone, FreshResponse)
{
    QvHttpRespone r;
    EXPECT_EQ(str_fromUtf8(r.toByteArray()), "HTTP/1.1 200 OK\r\nserver: QvHttpServer\r\nContent-Length: 0\r\n\r\n");
    // With false as the second argument no Content-Length line is written, so the 0 given as the
    // length shows nowhere.
    EXPECT_EQ(str_fromUtf8(r.toHeadByteArray(0, false)), "HTTP/1.1 200 OK\r\nserver: QvHttpServer\r\n\r\n");
    r.setJson("{}");
    EXPECT_EQ(str_fromUtf8(r.toByteArray()),
        "HTTP/1.1 200 OK\r\ncontent-type: application/json; charset=utf-8\r\n"
        "server: QvHttpServer\r\nContent-Length: 2\r\n\r\n{}");
}

TEST(QvHttpRespone, StatusTexts)
{
    QvHttpRespone r;
    r.setStatusCode(418);
    EXPECT_EQ(r.statusText(), "Unknown");
    r.setStatusText("");
    // These 15 characters are the whole status line: 13 up to and including the space after 418,
    // then CR LF. The space stays even when the text is empty.
    EXPECT_EQ(str_fromUtf8(r.toHeadByteArray(0, false)).substr(0, 15), "HTTP/1.1 418 \r\n");
    r.setStatusText("Custom");
    // Setting a code replaces a text set earlier, so a custom text has to be set after its code.
    r.setStatusCode(404);
    EXPECT_EQ(r.statusText(), "Not Found");
    EXPECT_EQ(QvHttpRespone::getStatusText(306), "Unknown");
    EXPECT_EQ(QvHttpRespone::getStatusText(308), "Unknown");
    EXPECT_EQ(QvHttpRespone::getStatusText(416), "Requested Range Not Satisfiable");
    EXPECT_EQ(QvHttpRespone::getStatusText(429), "Too Many Requests");
    EXPECT_EQ(QvHttpRespone::getStatusText(505), "HTTP Version Not Supported");
}

TEST(QvHttpRespone, HeadersLowerCasedAndSorted)
{
    QvHttpRespone r;
    r.setHeader("X-Zeta", "1");
    r.setHeader("Cache-Control", "no-store");
    EXPECT_EQ(r.header("x-ZETA"), "1");
    // The stored headers come out sorted by lower-cased name, not in the order they were set, with
    // the default server line among them. The computed Content-Length follows them in its own
    // letter case.
    EXPECT_EQ(str_fromUtf8(r.toHeadByteArray(5)),
        "HTTP/1.1 200 OK\r\ncache-control: no-store\r\nserver: QvHttpServer\r\n"
        "x-zeta: 1\r\nContent-Length: 5\r\n\r\n");
    // Removal ignores case as well, and a name that was not set is no error. Of the three stored
    // headers, two remain.
    r.removeHeader("SERVER");
    r.removeHeader("absent");
    EXPECT_EQ(r.headers().size(), 2u);
}

TEST(QvHttpRespone, OwnContentLengthNotWrittenTwice)
{
    QvHttpRespone r;
    r.setHeader("Content-Length", "999");
    r.setBody(std::string("abc"));
    // The length is taken from the body, 3 for "abc", and the stored 999 has to give way: two
    // differing lengths in one head would leave a client unsure where the body ends.
    std::string head = str_fromUtf8(r.toByteArray());
    EXPECT_EQ(head.find("999"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos) << head;
    // A head without a computed length keeps what the handler set.
    EXPECT_NE(str_fromUtf8(r.toHeadByteArray(0, false)).find("content-length: 999\r\n"), std::string::npos);
}

TEST(QvHttpRespone, CookieLines)
{
    QvHttpRespone r;
    r.setHeader("Set-Cookie", "a=1");
    // Set-Cookie is the exception to one value per name: a second setHeader adds a line instead of
    // replacing the first.
    r.setHeader("set-cookie", "b=2");
    QvHttpCookie theme("theme", "dark");
    theme.path = "/";
    r.setCookie(theme);
    r.setCookie("c", "3");
    // A lookup gives the last value set through setHeader; the two cookies added later through
    // setCookie do not show in it.
    EXPECT_EQ(r.header("SET-COOKIE"), "b=2");
    EXPECT_EQ(str_fromUtf8(r.toHeadByteArray(0, false)),
        "HTTP/1.1 200 OK\r\nserver: QvHttpServer\r\nSet-Cookie: a=1\r\n"
        "Set-Cookie: b=2\r\nSet-Cookie: theme=dark; Path=/\r\n"
        "Set-Cookie: c=3\r\n\r\n");
    // Works on a copy, so that removeHeader and clearCookies each start from the same four
    // cookies.
    QvHttpRespone removed = r;
    removed.removeHeader("Set-Cookie");
    EXPECT_TRUE(removed.cookieLines().empty());
    EXPECT_EQ(removed.header("set-cookie"), "");
    r.clearCookies();
    EXPECT_TRUE(r.cookieLines().empty());
    EXPECT_EQ(r.headers().count("set-cookie"), 0u);
}

TEST(QvHttpRespone, LineBreaksAndNulRefused)
{
    // The last string needs its explicit length, because a plain literal would end at the NUL and
    // leave just "a", which is a valid value.
    const std::string bad[] = {"a\rb", "a\nb", "a\r\nX-Evil: 1", std::string("a\0b", 3)};
    for (const std::string& b : bad) {
        QvHttpRespone r;
        QvTestConsole console;
        EXPECT_FALSE(r.setHeader("X-Test", b));
        EXPECT_FALSE(r.setHeader(b, "v"));
        EXPECT_FALSE(r.setHeader("Set-Cookie", b));
        EXPECT_FALSE(r.setCookie("n", b));
        QvHttpCookie c("n", "v");
        c.path = b;
        EXPECT_FALSE(r.setCookie(c));
        EXPECT_NE(console.take().find("refused"), std::string::npos);
        // The one header left is the default server line, so none of the five refused calls stored
        // anything.
        EXPECT_EQ(r.headers().size(), 1u);
        EXPECT_TRUE(r.cookieLines().empty());
    }
}

TEST(QvHttpRespone, DownloadName)
{
    // Each name is sent in two forms. In the plain one, quotes, line breaks and bytes outside
    // ASCII become underscores; the starred one percent-encodes the UTF-8 bytes. The two Chinese
    // characters of the last row are six bytes, hence six underscores and six escapes.
    const struct
    {
        std::string name;
        const char* disposition;
    } cases[] = {
        {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
        {"a b\".txt", "attachment; filename=\"a b_.txt\"; filename*=UTF-8''a%20b%22.txt"},
        {"x\r\nSet-Cookie: s=1",
            "attachment; filename=\"x__Set-Cookie: s=1\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20s%3D1"},
        {"\xE6\x8A\xA5\xE5\x91\x8A.txt",
            "attachment; filename=\"______.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.txt"},
    };
    for (const auto& c : cases) {
        QvHttpRespone r;
        r.setFile(QvByteArray("\x01\x02", 2), c.name);
        EXPECT_EQ(r.header("content-disposition"), c.disposition) << c.name;
        EXPECT_EQ(r.contentType(), "application/octet-stream");
        EXPECT_EQ(r.body().size(), 2);
    }
}

TEST(QvHttpRespone, AcceptEncodingTable)
{
    // Without parameters gzip beats deflate and deflate beats x-gzip, though the winner stands
    // second in both rows. Weights override that: deflate at 0.8 beats gzip at 0.5, and q=0 rules
    // a coding out. A wildcard alone selects nothing, nor does a weight that is not a number.
    const struct
    {
        const char* accept;
        bool selected;
        QvCompressAlgorithm algorithm;
        const char* name;
    } cases[] = {
        {"deflate, gzip", true, GZip, "gzip"},
        {"gzip;q=0.5, deflate;q=0.8", true, Zlib, "deflate"},
        {"x-gzip", true, GZip, "gzip"},
        {"GZIP", true, GZip, "gzip"},
        {"gzip;q=0, deflate", true, Zlib, "deflate"},
        {"deflate;level=9, gzip", true, Zlib, "deflate"},
        {" br , gzip ; q = 0.3 ,", true, GZip, "gzip"},
        {"x-gzip, deflate", true, Zlib, "deflate"},
        {"gzip;q=0", false, Deflate, ""},
        {"*", false, Deflate, ""},
        {"identity", false, Deflate, ""},
        {"br", false, Deflate, ""},
        {"", false, Deflate, ""},
        {"gzip;q=abc", false, Deflate, ""},
        {"identity;q=0, *;q=0", false, Deflate, ""},
    };
    for (const auto& c : cases) {
        // Rows without a selection expect exactly these starting values back. The coding named
        // "deflate" maps to Zlib, so Deflate here can only mean that nothing was chosen.
        QvCompressAlgorithm algorithm = Deflate;
        std::string name;
        EXPECT_EQ(QvHttpRespone::selectContentEncoding(c.accept, algorithm, name), c.selected) << c.accept;
        EXPECT_EQ(algorithm, c.algorithm) << c.accept;
        EXPECT_EQ(name, c.name) << c.accept;
    }
}

TEST(QvHttpRespone, ContentEncodingOfTheBody)
{
    std::string plain(4000, 'a');
    QvHttpRespone r;
    r.setText(plain);
    r.setHeader("Vary", "Cookie");
    ASSERT_TRUE(r.applyContentEncoding("gzip"));
    EXPECT_EQ(r.contentEncoding(), "gzip");
    EXPECT_EQ(r.header("vary"), "Accept-Encoding");
    std::string wire = str_fromUtf8(r.toByteArray());
    EXPECT_NE(wire.find("content-encoding: gzip\r\n"), std::string::npos);
    // The length has to be that of the compressed body, not of the 4000 plain bytes.
    EXPECT_NE(wire.find("Content-Length: " + std::to_string(r.body().size()) + "\r\n"), std::string::npos);
    QvResult<QvByteArray> back = qvDecompressBlock(r.body(), GZip);
    ASSERT_TRUE(back.isOk());
    EXPECT_EQ(str_fromUtf8(back.value()), plain);
    std::string packedPath = testing::TempDir() + "/qv_respone_body.gz";
    // The library's compressor and decompressor could agree on a wrong format, so the gzip program
    // has to unpack the same bytes too.
    qvTestWriteFile(packedPath, str_fromUtf8(r.body()));
    EXPECT_EQ(qvTestRun("gzip -dc " + packedPath), plain);
    // Already encoded: never again.
    EXPECT_FALSE(r.applyContentEncoding("gzip"));

    QvHttpRespone deflated;
    deflated.setBody(plain);
    ASSERT_TRUE(deflated.applyContentEncoding("deflate"));
    back = qvDecompressBlock(deflated.body(), Zlib);
    ASSERT_TRUE(back.isOk());
    EXPECT_EQ(str_fromUtf8(back.value()), plain);

    QvHttpRespone small;
    small.setText("hi");
    // A body this short is left alone, and no header may then claim or hint at an encoding.
    EXPECT_FALSE(small.applyContentEncoding("gzip"));
    EXPECT_EQ(small.headers().count("content-encoding"), 0u);
    EXPECT_EQ(small.headers().count("vary"), 0u);

    QvHttpRespone marked;
    marked.setBody(plain);
    // An encoding set by the handler counts as already applied, so the body keeps its 4000 bytes.
    marked.setHeader("Content-Encoding", "br");
    EXPECT_FALSE(marked.applyContentEncoding("gzip"));
    EXPECT_EQ(marked.body().size(), 4000);

    QvHttpRespone refused;
    refused.setBody(plain);
    EXPECT_FALSE(refused.applyContentEncoding(""));
    EXPECT_FALSE(refused.applyContentEncoding("br"));
}

} // namespace
