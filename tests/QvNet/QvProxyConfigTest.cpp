#include "QvNet/QvProxyConfig.h"

#include <gtest/gtest.h>

namespace {

TEST(QvProxyConfig, FromUrl)
{
    const struct
    {
        const char* text;
        const char* host;
        int port;
        const char* user;
        const char* password;
    } cases[] = {
        {"http://u:pw@p:3128", "p", 3128, "u", "pw"},
        {"p:3128", "p", 3128, "", ""},
        {"p", "", 0, "", ""},
        {"http://p:", "", 0, "", ""},
        {"p:x1", "", 0, "", ""},
        {"a@p:1", "p", 1, "a", ""},
        {"p:3128/", "p", 3128, "", ""},
        {"p: +8080", "p", 8080, "", ""},
        {"p:99999999999", "", 0, "", ""},
        {"socks://u%40corp:p%3Ass%25@proxy.lan:8080", "proxy.lan", 8080, "u@corp", "p:ss%"},
        {"u:100%@p:1", "p", 1, "u", "100%"},
    };
    for (const auto& c : cases) {
        QvProxyConfig p = QvProxyConfig::fromUrl(c.text);
        EXPECT_EQ(p.host, c.host) << c.text;
        EXPECT_EQ(p.port, c.port) << c.text;
        EXPECT_EQ(p.user, c.user) << c.text;
        EXPECT_EQ(p.password, c.password) << c.text;
    }
}

TEST(QvProxyConfig, AuthHeader)
{
    QvProxyConfig p{"p", 3128, "Aladdin", "open sesame"};
    EXPECT_EQ(makeProxyAuthHeader(p), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    p.password.clear();
    EXPECT_EQ(makeProxyAuthHeader(p), "Basic QWxhZGRpbjo=");
    p.user.clear();
    EXPECT_EQ(makeProxyAuthHeader(p), "");
}

} // namespace
