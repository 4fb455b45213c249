/*
 * Checks how a redirect target is built from a Location value, whether a policy number lets it be
 * followed, and whether it leaves the origin. Tables drive the first two tests, and their failure
 * messages print the row's inputs. The helpers are called statically, so rows share no state and
 * their order does not matter.
 */
#include "QvNet/QvHttpRedirect.h"

#include <gtest/gtest.h>

namespace {

TEST(QvHttpRedirect, ResolveLocation)
{
    // A path starting with a slash gains the explicit port, a bare name replaces the last segment
    // and drops the query, dot segments stay unresolved, and an empty Location stays empty.
    const struct
    {
        const char* current;
        const char* location;
        const char* resolved;
    } cases[] = {
        {"https://h/a", "/x", "https://h:443/x"},
        {"https://h/a/b?x=1", "c", "https://h/a/c"},
        {"http://h:8080/a/", "../d", "http://h:8080/a/../d"},
        {"https://h/a", "//other/p", "https://other/p"},
        {"https://h/a", "http://elsewhere/", "http://elsewhere/"},
        {"https://h/a", "HTTP://upper/", "HTTP://upper/"},
        {"https://h/a", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QvHttpRedirect::resolveLocation(QvUrl(std::string(c.current)), c.location), c.resolved)
            << c.current << " + " << c.location;
}

TEST(QvHttpRedirect, Policies)
{
    const QvUrl from(std::string("https://h/"));
    const QvUrl plain(std::string("http://h/"));
    // Policy 1 compares scheme, host and effective port, so h:443 matches h but h:8443 does not;
    // policy 2 accepts that port change.
    const struct
    {
        const QvUrl* from;
        int policy;
        const char* target;
        bool allowed;
    } cases[] = {
        {&from, 0, "https://h/x", false},
        {&from, 1, "https://h:443/x", true},
        {&from, 1, "https://h2/", false},
        {&from, 1, "https://h:8443/", false},
        {&from, 2, "https://h:8443/", true},
        {&from, 3, "https://h2/", true},
        // Never downgraded to clear text, whatever the policy.
        {&from, 2, "http://h/", false},
        {&from, 3, "http://h/", false},
        {&plain, 2, "https://h/", true},
        {&plain, 1, "https://h/", false},
        {&plain, 3, "http://other:81/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QvHttpRedirect::isAllowed(c.policy, *c.from, c.target), c.allowed)
            << c.from->url() << " -> " << c.target << " policy " << c.policy;
}

TEST(QvHttpRedirect, CrossesOrigin)
{
    QvUrl a(std::string("https://h/a"));
    // Host case and a spelled-out default port make no difference.
    EXPECT_FALSE(QvHttpRedirect::crossesOrigin(a, QvUrl(std::string("https://H:443/b"))));
    EXPECT_TRUE(QvHttpRedirect::crossesOrigin(a, QvUrl(std::string("https://h2/"))));
    EXPECT_TRUE(QvHttpRedirect::crossesOrigin(a, QvUrl(std::string("https://h:8443/"))));
    EXPECT_TRUE(QvHttpRedirect::crossesOrigin(QvUrl(std::string("http://h/")), QvUrl(std::string("https://h/"))));
}

} // namespace
