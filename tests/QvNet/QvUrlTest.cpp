/*
 * Checks URL and query parsing through tables of input text and expected parts, and then the text
 * rebuilt from those parts. A URL is split into scheme, host, port, path and a query kept as a
 * sorted map, and url() joins them again in a normal form that need not equal the input. Expected
 * values for refused input matter as much as the others, since path and query can survive a failed
 * parse.
 */
#include "QvNet/QvUrl.h"

#include <gtest/gtest.h>

namespace {

// One row of the parse table. In an invalid row scheme, host and port are expected empty or 0, but
// the path stays: "host/p" has no port and no scheme to supply one, yet still gives "/p".
struct UrlCase
{
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
    unsigned short port;
    const char* path;
    const char* url;
};

TEST(QvUrl, ParseTable)
{
    const UrlCase cases[] = {
        {"http://example.org", true, "http", "example.org", 80, "/", "http://example.org/"},
        {"https://example.org:443/a/b", true, "https", "example.org", 443, "/a/b", "https://example.org/a/b"},
        {"https://example.org:8443/", true, "https", "example.org", 8443, "/", "https://example.org:8443/"},
        {"ws://h/chat", true, "ws", "h", 80, "/chat", "ws://h:80/chat"},
        {"wss://h", true, "wss", "h", 443, "/", "wss://h:443/"},
        {"ftp://h", true, "ftp", "h", 21, "/", "ftp://h:21/"},
        {"HTTP://h/x", true, "http", "h", 80, "/x", "http://h/x"},
        {"HTTPS://h/x", true, "https", "h", 443, "/x", "https://h/x"},
        {"HTTP://h:70/x", true, "http", "h", 70, "/x", "http://h:70/x"},
        {"mqtt://broker:1883", true, "mqtt", "broker", 1883, "/", "mqtt://broker:1883/"},
        {"host:8080/p", true, "", "host", 8080, "/p", "host:8080/p"},
        {"host/p", false, "", "", 0, "/p", "/p"},
        {"http://[::1]/", false, "", "", 0, "/", "/"},
        {"http://[::1]:8080/", true, "http", "[::1]", 8080, "/", "http://[::1]:8080/"},
        {"http://user:pw@h/", false, "", "", 0, "/", "/"},
        {"http://user:pw@h:81/", true, "http", "user:pw@h", 81, "/", "http://user:pw@h:81/"},
        {"http://user@h/", true, "http", "user@h", 80, "/", "http://user@h/"},
        {"http://h:0/", true, "http", "h", 80, "/", "http://h/"},
        {"http://h: 81 /", true, "http", "h", 81, "/", "http://h:81/"},
        {"http://h:65535/", true, "http", "h", 65535, "/", "http://h:65535/"},
        // Ports outside 0..65535 are refused instead of wrapping to 16 bits.
        {"http://h:65536/", false, "", "", 0, "/", "/"},
        {"http://h:70000/", false, "", "", 0, "/", "/"},
        {"http://h:-1/", false, "", "", 0, "/", "/"},
        {"http://h:x/", false, "", "", 0, "/", "/"},
        {"http://h:/", false, "", "", 0, "/", "/"},
        {"http://h#frag/x#y", true, "http", "h#frag", 80, "/x#y", "http://h#frag/x#y"},
        {"", false, "", "", 0, "/", "/"},
    };
    for (const UrlCase& k : cases) {
        QvUrl u(k.text);
        EXPECT_EQ(u.isValid(), k.valid) << k.text;
        EXPECT_EQ(u.scheme(), k.scheme) << k.text;
        EXPECT_EQ(u.host(), k.host) << k.text;
        EXPECT_EQ(u.port(), k.port) << k.text;
        EXPECT_EQ(u.path(), k.path) << k.text;
        EXPECT_EQ(u.url(), k.url) << k.text;
    }
}

TEST(QvUrl, QueryAndSchemeSeparators)
{
    QvUrl u("http://h?b=1&a=x y");
    EXPECT_EQ(u.path(), "/");
    // Items come out in key order, so a precedes b, and the space in the value becomes %20.
    EXPECT_EQ(u.url(), "http://h/?a=x%20y&b=1");

    // The first "://" ends the scheme, even inside the query of a text without one.
    QvUrl inQuery("h:81/p?next=http://x:90");
    EXPECT_EQ(inQuery.scheme(), "h:81/p?next=http");
    EXPECT_EQ(inQuery.host(), "x");
    EXPECT_EQ(inQuery.port(), 90);

    // A port failure leaves the query empty; a missing default keeps path and query.
    QvUrl badPort("http://h:x/p?a=1");
    EXPECT_EQ(badPort.path(), "/p");
    EXPECT_TRUE(badPort.query().items().empty());
    QvUrl noDefault("gopher://h/p?a=1");
    EXPECT_FALSE(noDefault.isValid());
    EXPECT_EQ(noDefault.url(), "/p?a=1");
}

TEST(QvUrl, DefaultPortAndReparse)
{
    EXPECT_TRUE(QvUrl("http://h").isDefaultPort());
    EXPECT_TRUE(QvUrl("https://h").isDefaultPort());
    EXPECT_TRUE(QvUrl("ftp://h").isDefaultPort());
    // This is a separate rule from what url() prints: ftp on 21 counts as default although url()
    // writes ":21", and ws on 80 does not count.
    EXPECT_FALSE(QvUrl("ws://h").isDefaultPort());
    EXPECT_FALSE(QvUrl("http://h:8080").isDefaultPort());

    QvUrl empty;
    EXPECT_FALSE(empty.isValid());
    // A default-constructed URL has an empty path, unlike a parsed empty text, whose path is "/".
    // url() gives "/" for both.
    EXPECT_EQ(empty.path(), "");
    EXPECT_EQ(empty.url(), "/");

    QvUrl u("http://a:81/x");
    u.setUrl("https://b/y");
    EXPECT_EQ(u.url(), "https://b/y");
    QvUrlQuery q;
    q.addQueryItem("k", "v");
    u.setQuery(q);
    EXPECT_EQ(u.url(), "https://b/y?k=v");
    u.clear();
    EXPECT_FALSE(u.isValid());
    // clear() drops scheme, host and port but keeps the path and the query.
    EXPECT_EQ(u.url(), "/y?k=v");
}

TEST(QvUrlQuery, FromStringTable)
{
    struct Case
    {
        const char* text;
        std::map<std::string, std::string> items;
    };
    // A piece without "=" is dropped, a repeated key keeps its last value, and the first "="
    // splits, so "k==x" gives "=x". Only values are decoded: "%41%62" becomes "Ab" while the key
    // "n%41" stays. Incomplete escapes and "+" are left as they are.
    const Case cases[] = {
        {"a=1&b&c=x%2", {{"a", "1"}, {"c", "x%2"}}},
        {"b=1&a=2&a=3", {{"a", "3"}, {"b", "1"}}},
        {"=v&&k==x", {{"", "v"}, {"k", "=x"}}},
        {"n%41=%41%62%zz+%", {{"n%41", "Ab%zz+%"}}},
        {"?x=1", {{"?x", "1"}}},
        {"", {}},
    };
    for (const Case& k : cases) {
        QvUrlQuery q;
        // Must be gone afterwards: fromString() replaces the items instead of adding to them.
        q.addQueryItem("stale", "1");
        q.fromString(k.text);
        EXPECT_EQ(q.items(), k.items) << k.text;
    }
}

TEST(QvUrlQuery, ToStringEncodesValuesOnly)
{
    QvUrlQuery q;
    EXPECT_EQ(q.toString(), "");
    q.addQueryItem("b", "1");
    q.addQueryItem("a b", "x y+z/\xc3\xa9-._~");
    q.addQueryItem("", "e");
    q.addQueryItem("\xc3\xa9", "hi"); // byte order: 0xC3 sorts after ASCII
    // Keys are written raw, so "a b" keeps its space. Values keep letters, digits and "-._~" and
    // have every other byte escaped, each byte of a UTF-8 character on its own.
    EXPECT_EQ(q.toString(), "?=e&a b=x%20y%2Bz%2F%C3%A9-._~&b=1&\xc3\xa9=hi");
    q.removeQueryItem("a b");
    q.removeQueryItem("absent");
    EXPECT_EQ(q.toString(), "?=e&b=1&\xc3\xa9=hi");
    QvUrlQuery back;
    back.fromString(q.toString());
    EXPECT_EQ(back.items().count("?"), 1u); // the leading "?" is not stripped
    q.clear();
    EXPECT_EQ(q.toString(), "");
}

} // namespace
