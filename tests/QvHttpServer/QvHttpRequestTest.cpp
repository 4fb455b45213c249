/*
 * Fixes how QvHttpRequest and QvHttpCookie store request data and turn it to and from text, with
 * no server involved. Query text given to setQuery is decoded into parameters, while setQueryParam
 * works the other way and rebuilds the text. Header names ignore case and cookie names do not;
 * where a name repeats, the last value wins. The tests build their own objects and can run in any
 * order.
 */
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpCookie.h"

#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

namespace {

using Map = std::map<std::string, std::string>;

TEST(QvHttpRequest, Defaults)
{
    QvHttpRequest r;
    EXPECT_EQ(r.method(), QvHttpRequest::UNKNOWN);
    EXPECT_EQ(r.methodString(), "");
    EXPECT_TRUE(r.headers().empty());
    EXPECT_TRUE(r.body().isEmpty());
    EXPECT_EQ(r.query(), "");
}

TEST(QvHttpRequest, Methods)
{
    // Case is ignored but blanks are not trimmed, so " GET" is as unknown as PROPFIND.
    const struct
    {
        const char* text;
        QvHttpRequest::Method method;
    } cases[] = {
        {"get", QvHttpRequest::GET},
        {"Get", QvHttpRequest::GET},
        {"GET", QvHttpRequest::GET},
        {"post", QvHttpRequest::POST},
        {"PUT", QvHttpRequest::PUT},
        {"delete", QvHttpRequest::DELETE},
        {"HEAD", QvHttpRequest::HEAD},
        {"options", QvHttpRequest::OPTIONS},
        {"PATCH", QvHttpRequest::PATCH},
        {"PROPFIND", QvHttpRequest::UNKNOWN},
        {"", QvHttpRequest::UNKNOWN},
        {" GET", QvHttpRequest::UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QvHttpRequest::stringToMethod(c.text), c.method) << c.text;
    EXPECT_EQ(QvHttpRequest::methodToString(QvHttpRequest::UNKNOWN), "UNKNOWN");
    EXPECT_EQ(QvHttpRequest::methodToString(QvHttpRequest::Method(42)), "UNKNOWN");
    EXPECT_EQ(QvHttpRequest::methodToString(QvHttpRequest::OPTIONS), "OPTIONS");

    QvHttpRequest r;
    // The text is kept as given and the method derived from it, while setMethod below replaces the
    // text with the upper-case name.
    r.setMethodString("post");
    EXPECT_EQ(r.methodString(), "post");
    EXPECT_EQ(r.method(), QvHttpRequest::POST);
    r.setMethod(QvHttpRequest::DELETE);
    EXPECT_EQ(r.methodString(), "DELETE");
}

TEST(QvHttpRequest, HeadersOneValuePerLowerCasedName)
{
    QvHttpRequest r;
    r.setHeader("X-Trace", "a");
    r.setHeader("x-trace", "b");
    EXPECT_EQ(r.header("X-TRACE"), "b");
    EXPECT_EQ(r.headers(), (Map{{"x-trace", "b"}}));
    r.setHeader("Content-Type", "text/plain");
    r.setHeader("USER-AGENT", "curl/8");
    EXPECT_EQ(r.contentType(), "text/plain");
    EXPECT_EQ(r.userAgent(), "curl/8");
    EXPECT_EQ(r.header("absent"), "");
}

TEST(QvHttpRequest, CookieLinesAccumulate)
{
    QvHttpRequest r;
    r.setHeader("Cookie", "a=1; b=2");
    r.setHeader("cookie", "b=3");
    // Cookie lines are merged into one map, so a survives the second line and b is overwritten,
    // although the header itself keeps just the last line.
    EXPECT_EQ(r.cookies(), (Map{{"a", "1"}, {"b", "3"}}));
    EXPECT_EQ(r.header("cookie"), "b=3");
    EXPECT_EQ(r.cookie("a"), "1");
    EXPECT_EQ(r.cookie("A"), "");
    EXPECT_EQ(r.param("undefined"), "");
}

TEST(QvHttpCookie, ParseRequestHeader)
{
    // Blanks around names and values go, as do empty pieces and "=d", which has no name. One pair
    // of quotes is removed, so \"\"a\"\" keeps the inner pair and a lone quote stays. The first
    // equals sign splits: k=v=w gives v=w.
    const struct
    {
        const char* header;
        Map cookies;
    } cases[] = {
        {" a = 1 ;; c ; =d", {{"a", "1"}, {"c", ""}}},
        {"b=\"x y\"", {{"b", "x y"}}},
        {"b=\"", {{"b", "\""}}},
        {"b=\"\"", {{"b", ""}}},
        {"q=\"\"a\"\"", {{"q", "\"a\""}}},
        {"p=%41; p=2", {{"p", "2"}}},
        {"k=v=w\t", {{"k", "v=w"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Map cookies;
        QvHttpCookie::parseRequestHeader(c.header, cookies);
        EXPECT_EQ(cookies, c.cookies) << c.header;
    }
    // Parsing adds to the map it is given and does not clear it.
    Map kept{{"old", "1"}};
    QvHttpCookie::parseRequestHeader("new=2", kept);
    EXPECT_EQ(kept, (Map{{"old", "1"}, {"new", "2"}}));
}

TEST(QvHttpCookie, SetCookieValue)
{
    QvHttpCookie theme("theme", "dark");
    EXPECT_EQ(theme.toHeaderValue(), "theme=dark");
    theme.path = "/";
    theme.maxAge = 3600;
    theme.httpOnly = true;
    theme.sameSite = "Strict";
    EXPECT_EQ(theme.toHeaderValue(), "theme=dark; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict");

    QvHttpCookie all("s", "v");
    all.path = "/p";
    all.domain = "example.org";
    all.expires = "Thu, 01 Jan 1970 00:00:00 GMT";
    // Zero is written out, unlike an unset age: it tells the browser to drop the cookie at once.
    all.maxAge = 0;
    all.httpOnly = true;
    all.secure = true;
    all.sameSite = "Lax";
    EXPECT_EQ(all.toHeaderValue(),
        "s=v; Path=/p; Domain=example.org; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
        "Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST(QvHttpRequest, QueryDecoding)
{
    QvHttpRequest r;
    r.setQuery("a=1&b=x+y%21&a=3&&c");
    EXPECT_EQ(r.queryParams(), (Map{{"a", "3"}, {"b", "x y!"}, {"c", ""}}));
    // Hex digits count in either case, so %4a and %4A are both J and the later value 3 stays. An
    // empty name is kept here, unlike in cookies, and %00 becomes a real zero byte, hence the
    // string with a length.
    r.setQuery("%41=1&%4a=2&%4A=3&=x&n=%00z&e=a=b");
    EXPECT_EQ(r.queryParams(), (Map{{"A", "1"}, {"J", "3"}, {"", "x"}, {"n", std::string("\0z", 2)}, {"e", "a=b"}}));
    r.setQuery("");
    EXPECT_TRUE(r.queryParams().empty());
}

TEST(QvHttpRequest, MalformedEscapeWarnsAndGivesEmptyText)
{
    // A bad escape empties the whole name or value it stands in: "ab%" loses its ab too. The other
    // side of the equals sign is unharmed.
    const struct
    {
        const char* query;
        Map params;
        const char* warning;
    } cases[] = {
        {"k=%2", {{"k", ""}}, "[WARNING] url \"%2\" decode failed\n"},
        {"a=%zz", {{"a", ""}}, "[WARNING] url \"%zz\" decode failed\n"},
        {"%zz=1", {{"", "1"}}, "[WARNING] url \"%zz\" decode failed\n"},
        {"v=ab%", {{"v", ""}}, "[WARNING] url \"ab%\" decode failed\n"},
    };
    for (const auto& c : cases) {
        QvHttpRequest r;
        QvTestConsole console;
        r.setQuery(c.query);
        // Read before queryParams is called, so the warning must come from setQuery itself.
        EXPECT_EQ(console.take(), c.warning) << c.query;
        EXPECT_EQ(r.queryParams(), c.params) << c.query;
    }
}

TEST(QvHttpRequest, QueryRebuiltSortedAndEncoded)
{
    QvHttpRequest r;
    r.setQueryParam("b", "x y");
    r.setQueryParam("a", "1");
    // Parameters come out in name order, not in the order they were set, and a blank becomes %20
    // rather than a plus sign.
    EXPECT_EQ(r.query(), "a=1&b=x%20y");
    // Each byte of the two-byte letter is escaped on its own, in lower-case hex; the tilde, dash,
    // dot and underscore stay plain.
    r.setQueryParam("~k-._", "\xC3\xA9/+");
    EXPECT_EQ(r.query(), "a=1&b=x%20y&~k-._=%c3%a9%2f%2b");
}

TEST(QvHttpRequest, Setters)
{
    QvHttpRequest r;
    r.setPath("/a%20b/../c");
    r.setRemoteAddr("127.0.0.1");
    r.setParam("id", "x%20y");
    // The length of 4 takes in the zero byte and the c after it. The path and parameter above are
    // likewise kept as given, with their escapes undecoded.
    r.setBody(QvByteArray("ab\0c", 4));
    EXPECT_EQ(r.path(), "/a%20b/../c");
    EXPECT_EQ(r.remoteAddr(), "127.0.0.1");
    EXPECT_EQ(r.param("id"), "x%20y");
    EXPECT_EQ(r.body().size(), 4);
}

} // namespace
