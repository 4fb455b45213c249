/*
 * Pins down the contract of qvNetParseHttpHead with GoogleTest cases. Each test passes raw
 * response bytes through a small helper and checks the returned number: the head's length
 * including the blank line, 0 when more bytes are needed, or a negative value for a malformed or
 * oversized head. After a successful parse the tests also read the filled-in status line fields
 * and headers.
 */
#include "QvNet/engine/QvNetHttpHead.h"

#include <gtest/gtest.h>

namespace {

long parse(const std::string& text, QvNetHttpHead* head) { return qvNetParseHttpHead(text.data(), text.size(), head); }

TEST(QvNetHttpHead, CompleteHeadBeforeBody)
{
    const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nSet-Cookie: a=1\r\n"
                             "set-cookie: b=2\r\nX-Pad:   spaced value  \r\n\r\n";
    QvNetHttpHead h;
    // The result excludes the five bytes of "hello", so a caller can use it as the offset where
    // the body starts.
    ASSERT_EQ(parse(head + "hello", &h), long(head.size()));
    EXPECT_EQ(h.protocol, "HTTP/1.1");
    EXPECT_EQ(h.status, 404);
    EXPECT_EQ(h.reason, "Not Found");
    ASSERT_EQ(h.headers.size(), 4u);
    // Repeated fields stay as separate entries in arrival order with their spelling kept; lookup
    // ignores case and returns the first match, hence "a=1" below.
    EXPECT_EQ(h.headers[2].name, "set-cookie");
    ASSERT_NE(h.header("CONTENT-length"), nullptr);
    EXPECT_EQ(*h.header("content-length"), "5");
    EXPECT_EQ(*h.header("Set-Cookie"), "a=1");
    EXPECT_EQ(*h.header("x-pad"), "spaced value");
    EXPECT_EQ(h.header("Location"), nullptr);
}

TEST(QvNetHttpHead, LargeAnnouncedBodyIsTheCallersToCap)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n";
    QvNetHttpHead h;
    // A 1 GiB length is accepted although no body bytes follow: the parser reports the value and
    // doesn't limit it.
    ASSERT_EQ(parse(head, &h), long(head.size()));
    EXPECT_EQ(*h.header("Content-Length"), "1073741824");
}

TEST(QvNetHttpHead, EveryPrefixIsIncomplete)
{
    const std::string head = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n";
    QvNetHttpHead h;
    // Covers cuts at every position, including n = 0 and between the final CR and LF; none may be
    // reported as an error.
    for (size_t n = 0; n < head.size(); ++n)
        EXPECT_EQ(parse(head.substr(0, n), &h), 0) << n;
    EXPECT_EQ(parse(head, &h), long(head.size()));
    EXPECT_EQ(h.protocol, "HTTP/1.0");
}

TEST(QvNetHttpHead, InvalidHeads)
{
    // Each entry ends with a blank line, so a negative result can't be confused with an incomplete
    // head. The last length, with 20 digits, exceeds the unsigned 64-bit range.
    const char* cases[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "HTTP/1.1 2x0 OK\r\n\r\n",
        "http/1.1 200 OK\r\n\r\n",
        "ICY 200 OK\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
        "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n",
        "HTTP/1.1 200OK\r\n\r\n",
        "HTTP/1.1 20\r\n\r\n",
        "HTTP/2.0 200 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\n folded first\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX : v\r\n\r\n",
        "HTTP/1.1 200 OK\r\n: v\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1,\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
    };
    for (const char* c : cases) {
        QvNetHttpHead h;
        EXPECT_LT(parse(c, &h), 0) << c;
    }
    const char nulHead[] = "HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n";
    // The explicit size keeps the bytes after the embedded NUL, where the helper's implicit
    // conversion from const char* would stop; minus 1 drops the literal's own terminator.
    std::string nul(nulHead, sizeof nulHead - 1);
    QvNetHttpHead h;
    EXPECT_LT(parse(nul, &h), 0);
}

TEST(QvNetHttpHead, KeepsThirtyHeaders)
{
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 40; ++i)
        head += "X-" + std::to_string(i) + ": v\r\n";
    head += "\r\n";
    QvNetHttpHead h;
    // Headers past the thirtieth are dropped without an error, yet their bytes still count in the
    // result, so the body offset stays right.
    ASSERT_EQ(parse(head, &h), long(head.size()));
    ASSERT_EQ(h.headers.size(), 30u);
    EXPECT_EQ(h.headers.back().name, "X-29");
    EXPECT_EQ(h.header("X-30"), nullptr);
}

TEST(QvNetHttpHead, OversizedHeadIsInvalid)
{
    // There is no blank line here, so only the size limit turns what would be 0 into an error and
    // stops a caller from buffering forever.
    std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(QvNetHttpHead::kMaxHeadBytes, 'a');
    QvNetHttpHead h;
    EXPECT_LT(parse(head, &h), 0);
}

} // namespace
