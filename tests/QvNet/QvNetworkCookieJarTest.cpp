#include "QvNet/QvNetworkCookieJar.h"
#include "QvNet/QvPublicSuffixList.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

constexpr int64_t kNow = 1700000000000; // 2023-11-14

QvPublicSuffixList smallList()
{
    QvPublicSuffixList l;
    l.parse("// test rules\ncom\nc\nco.uk\n*.ck\n!www.ck\n\n");
    return l;
}

class CookieJarTest : public ::testing::Test
{
protected:
    void save(const std::string& url, const std::string& line, int64_t now = kNow)
    {
        jar.saveFromResponse(QvUrl(url), {line}, now);
    }
    std::string header(const std::string& url, int64_t now = kNow) { return jar.headerFor(QvUrl(url), now); }

    QvPublicSuffixList suffixes = smallList();
    QvNetworkCookieJar jar{&suffixes};
};

TEST_F(CookieJarTest, NameValueParsing)
{
    const struct
    {
        const char* line;
        const char* name; // null: nothing stored
        const char* value;
    } cases[] = {
        {"abc; Path=/", nullptr, nullptr},
        {"=v", nullptr, nullptr},
        {" =v", nullptr, nullptr},
        {"a=b=c", "a", "b=c"},
        {"  n  =  v  ; HttpOnly", "n", "v"},
        {"e=", "e", ""},
    };
    for (const auto& c : cases) {
        jar.clear();
        save("http://a.b.c/", c.line);
        if (!c.name) {
            EXPECT_TRUE(jar.cookies().empty()) << c.line;
            continue;
        }
        ASSERT_EQ(jar.cookies().size(), 1u) << c.line;
        EXPECT_EQ(jar.cookies()[0].name, c.name);
        EXPECT_EQ(jar.cookies()[0].value, c.value);
    }
}

TEST_F(CookieJarTest, DomainAttribute)
{
    save("http://a.b.c/", "d=1; Domain=.b.c");
    ASSERT_EQ(jar.cookies().size(), 1u);
    EXPECT_EQ(jar.cookies()[0].domain, "b.c");
    EXPECT_FALSE(jar.cookies()[0].hostOnly);
    EXPECT_EQ(header("http://b.c/"), "d=1");
    EXPECT_EQ(header("http://x.b.c/"), "d=1");
    EXPECT_EQ(header("http://xb.c/"), "");

    jar.clear();
    save("http://a.b.c/", "d=1; Domain=d.e");
    EXPECT_TRUE(jar.cookies().empty());

    save("http://a.b.c/", "d=1; Domain=A.B.C");
    ASSERT_EQ(jar.cookies().size(), 1u);
    EXPECT_EQ(jar.cookies()[0].domain, "a.b.c");
    EXPECT_FALSE(jar.cookies()[0].hostOnly);
    EXPECT_EQ(header("http://z.a.b.c/"), "d=1");

    jar.clear();
    save("http://a.b.c/", "h=1");
    EXPECT_TRUE(jar.cookies()[0].hostOnly);
    EXPECT_EQ(header("http://A.B.C/"), "h=1");
    EXPECT_EQ(header("http://x.a.b.c/"), "");
}

TEST_F(CookieJarTest, PublicSuffixAndIpHostsAreRefused)
{
    const struct
    {
        const char* url;
        const char* line;
        bool stored;
        bool hostOnly;
    } cases[] = {
        {"http://shop.example.co.uk/", "p=1; Domain=co.uk", false, false},
        {"http://shop.example.co.uk/", "p=1; Domain=example.co.uk", true, false},
        {"http://a.example.com/", "p=1; Domain=.com", false, false},
        {"http://x.y.ck/", "p=1; Domain=y.ck", false, false},
        {"http://a.www.ck/", "p=1; Domain=www.ck", true, false},
        {"http://co.uk/", "p=1; Domain=co.uk", true, true},
        {"http://127.0.0.1:8080/", "p=1; Domain=0.0.1", false, false},
        {"http://127.0.0.1:8080/", "p=1; Domain=127.0.0.1", true, true},
        {"http://127.0.0.1:8080/", "p=1", true, true},
        {"http://[::1]:8080/", "p=1; Domain=::1", false, false},
    };
    for (const auto& c : cases) {
        jar.clear();
        save(c.url, c.line);
        ASSERT_EQ(jar.cookies().size(), c.stored ? 1u : 0u) << c.url << " " << c.line;
        if (c.stored) {
            EXPECT_EQ(jar.cookies()[0].hostOnly, c.hostOnly) << c.url << " " << c.line;
        }
    }
}

TEST_F(CookieJarTest, SecureCookies)
{
    save("http://h/", "s=1; Secure");
    EXPECT_TRUE(jar.cookies().empty());
    save("https://h/", "s=1; Secure");
    ASSERT_EQ(jar.cookies().size(), 1u);
    EXPECT_EQ(header("http://h/"), "");
    EXPECT_EQ(header("https://h/"), "s=1");
    // A plain-text response cannot clear it either.
    save("http://h/", "s=; Secure; Max-Age=0");
    EXPECT_EQ(jar.cookies().size(), 1u);
}

TEST_F(CookieJarTest, MaxAgeAndExpires)
{
    for (const char* attr : {"Max-Age=0", "Max-Age=-1", "Max-Age=", "Max-Age=abc"}) {
        save("http://h/", "m=1");
        ASSERT_EQ(jar.cookies().size(), 1u);
        save("http://h/", std::string("m=2; ") + attr);
        EXPECT_TRUE(jar.cookies().empty()) << attr;
    }
    save("http://h/", "m=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=60");
    ASSERT_EQ(jar.cookies().size(), 1u);
    EXPECT_EQ(jar.cookies()[0].expiresMs, kNow + 60000);
    EXPECT_EQ(header("http://h/", kNow + 59999), "m=1");
    EXPECT_EQ(header("http://h/", kNow + 60000), "");
    EXPECT_TRUE(jar.cookies().empty());

    const int64_t when = 1445412480000; // Wed, 21 Oct 2015 07:28:00 GMT
    save("http://h/", "e=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", when - 1000);
    ASSERT_EQ(jar.cookies().size(), 1u);
    EXPECT_EQ(jar.cookies()[0].expiresMs, when);
    save("http://h/", "e=2; Expires=Wed, 21 Oct 2015 07:28:00 GMT", when);
    EXPECT_TRUE(jar.cookies().empty());

    for (const char* date :
        {"Wednesday, 21-Oct-15 07:28:00 GMT", "Wed Oct 21 07:28:00 2015", "Wed, 21 Okt 2015 07:28:00"}) {
        jar.clear();
        save("http://h/", std::string("x=1; Expires=") + date);
        ASSERT_EQ(jar.cookies().size(), 1u) << date;
        EXPECT_EQ(jar.cookies()[0].expiresMs, 0) << date;
    }
    jar.clear();
    save("http://h/", "big=1; Max-Age=9223372036854775807");
    ASSERT_EQ(jar.cookies().size(), 1u);
    EXPECT_EQ(jar.cookies()[0].expiresMs, 0);
}

TEST_F(CookieJarTest, ReplaceKeepsPlaceAndOrder)
{
    save("http://h/", "a=1");
    save("http://h/", "b=2");
    EXPECT_EQ(header("http://h/x"), "a=1; b=2");
    save("http://h/", "a=3; HttpOnly");
    ASSERT_EQ(jar.cookies().size(), 2u);
    EXPECT_EQ(jar.cookies()[0].value, "3");
    EXPECT_TRUE(jar.cookies()[0].httpOnly);
    EXPECT_EQ(header("http://h/x"), "a=3; b=2");
    save("http://h/", "a=4; Path=/other");
    EXPECT_EQ(jar.cookies().size(), 3u);
}

TEST_F(CookieJarTest, PathMatching)
{
    save("http://h/", "api=1; Path=/api");
    save("http://h/", "root=1");
    save("http://h/", "slash=1; Path=/a/");
    const struct
    {
        const char* url;
        const char* header;
    } cases[] = {
        {"http://h/api", "api=1; root=1"},
        {"http://h/api/x", "api=1; root=1"},
        {"http://h/apix", "root=1"},
        {"http://h", "root=1"},
        {"http://h/a/", "root=1; slash=1"},
        {"http://h/a/b", "root=1"},
        {"http://h/a//b", "root=1; slash=1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(header(c.url), c.header) << c.url;
}

TEST(QvPublicSuffixList, SystemListRefusesKnownSuffixes)
{
    if (!std::ifstream(QvPublicSuffixList::systemListPath()))
        GTEST_SKIP() << "no public suffix list installed";
    const QvPublicSuffixList& list = QvPublicSuffixList::system();
    EXPECT_GT(list.ruleCount(), 1000u);
    for (const char* suffix : {"com", "co.uk", "github.io", "localhost", "anything.ck"})
        EXPECT_TRUE(list.isPublicSuffix(suffix)) << suffix;
    for (const char* domain : {"example.com", "bbc.co.uk", "user.github.io", "www.ck"})
        EXPECT_FALSE(list.isPublicSuffix(domain)) << domain;

    QvNetworkCookieJar jar;
    jar.saveFromResponse(QvUrl(std::string("https://me.github.io/")), {"t=1; Domain=github.io"}, kNow);
    EXPECT_TRUE(jar.cookies().empty());
}

} // namespace
