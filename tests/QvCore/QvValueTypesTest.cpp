/*
 * Checks small value types: a UTF-8 iterator, a UUID, result and optional wrappers and a scope
 * guard. The tests build their own values and share no state, so their order does not matter.
 * Beside the plain cases they pin down the edges: malformed bytes, positions out of range, null
 * buffers, default-built results and empty callbacks. Reading a value that is absent ends the
 * process through an assertion, so those cases run in the child processes of death tests.
 */
#include "QvCore/QvOptional.h"
#include "QvCore/QvResult.h"
#include "QvCore/QvScopeGuard.h"
#include "QvCore/QvUtf8Iterator.h"
#include "QvCore/QvUuid.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <unistd.h>

TEST(QvUtf8Iterator, WalksSequencesOfEveryLength)
{
    // Four characters of 1, 2, 3 and 4 bytes, so the walk ends at byte 1 + 2 + 3 + 4 = 10.
    std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    QvUtf8Iterator it(text);
    std::vector<char32_t> cps;
    std::vector<int> lengths;
    for (; it; ++it) {
        cps.push_back(it.codepoint());
        lengths.push_back(it.byteLength());
    }
    EXPECT_EQ(cps, (std::vector<char32_t>{0x61, 0xE9, 0x20AC, 0x1F600}));
    EXPECT_EQ(lengths, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(it.codepointCount(), 4);
    EXPECT_EQ(it.byteIndex(), 10);
    EXPECT_EQ(QvUtf8Iterator::countCodepoints(text), 4);
    EXPECT_EQ(it.codepoint(), 0xFFFDu); // at the end
    EXPECT_EQ(it.byteLength(), 1);
}

TEST(QvUtf8Iterator, BadSequenceEndsTheWalk)
{
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    std::string text = "a\xFF"
                       "b";
    QvUtf8Iterator it(text);
    ++it;
    EXPECT_EQ(it.codepoint(), 0xFFFDu);
    EXPECT_EQ(it.byteLength(), 1);
    // The step past the bad byte invalidates the iterator although "b" is still unread. The count
    // is therefore 2: "a" and the replacement character.
    ++it;
    EXPECT_FALSE(it.isValid());
    EXPECT_EQ(QvUtf8Iterator::countCodepoints(text), 2);

    char32_t cp;
    int len;
    // The lead byte at index 1 announces three bytes but two are left, so decoding fails and
    // reports U+FFFD with length 1.
    std::string cut = "a\xE2\x82";
    EXPECT_FALSE(QvUtf8Iterator::decode(cut.data(), cut.size(), 1, cp, len));
    EXPECT_EQ(cp, 0xFFFDu);
    EXPECT_EQ(len, 1);
    std::string overlong = "\xC0\x80";
    EXPECT_TRUE(QvUtf8Iterator::decode(overlong.data(), overlong.size(), 0, cp, len));
    EXPECT_EQ(cp, 0u);
    EXPECT_EQ(len, 2);
    EXPECT_FALSE(QvUtf8Iterator::decode(overlong.data(), overlong.size(), 2, cp, len));
    // Long enough for a three-byte sequence, so the failure comes from "A" standing where a
    // continuation byte belongs.
    std::string broken = "\xE2"
                         "A\xAC";
    EXPECT_FALSE(QvUtf8Iterator::decode(broken.data(), broken.size(), 0, cp, len));
}

TEST(QvUtf8Iterator, SeekAndEncode)
{
    std::string text = "0123456789";
    QvUtf8Iterator it(text);
    // Positions are clamped to the text: -5 becomes 0 and 100 becomes 10.
    it.seek(-5);
    EXPECT_EQ(it.byteIndex(), 0);
    it.seek(100);
    EXPECT_EQ(it.byteIndex(), 10);
    EXPECT_FALSE(it);
    // Counts steps taken with ++, not characters before the position, so a seek leaves it at 0.
    EXPECT_EQ(it.codepointCount(), 0);
    std::string out;
    QvUtf8Iterator::encode(0x1F600, out);
    EXPECT_EQ(out, "\xF0\x9F\x98\x80");
    // encode() appends, so the earlier bytes have to go before the next three calls build one
    // string.
    out.clear();
    QvUtf8Iterator::encode(0x41, out);
    QvUtf8Iterator::encode(0x7FF, out);
    QvUtf8Iterator::encode(0xD800, out);
    EXPECT_EQ(out, "A\xDF\xBF\xED\xA0\x80");
}

TEST(QvUuid, TextForms)
{
    EXPECT_EQ(QvUuid().toString(QvUuid::Braced), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(QvUuid().toString(QvUuid::HexOnly), std::string(32, '0'));
    EXPECT_EQ(QvUuid().toString(static_cast<QvUuid::StringFormat>(3)), "");
    const unsigned char bytes[16] = {
        0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(QvUuid(bytes).toString(QvUuid::Dashed), "00112233-4455-6677-8899-aabbccddeeff");
    // 39 bytes hold the longest form: 32 digits, 4 dashes, 2 braces and the terminator. The old
    // content shows that a null id still writes an empty string.
    char buf[39] = "junk";
    QvUuid::formatString(nullptr, buf, QvUuid::Dashed);
    EXPECT_STREQ(buf, "");
}

TEST(QvUuid, RandomVersion4)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string text = QvUuid::createUuid().toString(QvUuid::Dashed);
        ASSERT_EQ(text.size(), 36u);
        // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
        // fourth, where the variant bits 10 leave the digits 8, 9, a and b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 50u);
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_FALSE(QvUuid::generateRandomBytes(nullptr, 4));
    EXPECT_FALSE(QvUuid::generateRandomBytes(buf, 0));
    EXPECT_EQ(buf[0], 1);
    EXPECT_TRUE(QvUuid::generateRandomBytes(buf, 4));
}

TEST(QvResult, VoidForm)
{
    QvResult<void> def;
    EXPECT_TRUE(def.isError());
    EXPECT_EQ(def.errorCode(), 1);
    EXPECT_EQ(def.errorMessage(), "undefine");
    QvResult<void> ok = QvResult<void>::Ok();
    EXPECT_TRUE(ok && ok.isOk());
    EXPECT_EQ(ok.errorCode(), 0);
    EXPECT_EQ(ok.errorMessage(), "");
    EXPECT_EQ(QvResult<void>::Error("bad").errorCode(), 1);
    // Built from a status, the result is an error even though that status came from a success and
    // keeps code 0. Test isOk() or isError(), not the code.
    QvResult<void> fromOk(ok.status());
    EXPECT_TRUE(fromOk.isError());
    EXPECT_EQ(fromOk.errorCode(), 0);
    QvResult<void> err = QvResult<void>::Error(7, "seven");
    EXPECT_EQ(err.status().code, 7);
    EXPECT_EQ(err.status().message, "seven");
}

TEST(QvResult, ValueForm)
{
    QvResult<std::string> ok = QvResult<std::string>::Ok("v");
    EXPECT_TRUE(ok.isOk());
    EXPECT_EQ(ok.value(), "v");
    EXPECT_EQ(ok.errorCode(), 0);
    // Unlike the void form, a successful value result keeps the default message, so the message
    // does not tell success from failure.
    EXPECT_EQ(ok.errorMessage(), "undefine");
    QvResult<int> err = QvResult<int>::Error("nope");
    EXPECT_FALSE(err);
    EXPECT_EQ(err.errorCode(), 1);
    EXPECT_EQ(QvResult<int>().errorMessage(), "undefine");
}

TEST(QvValueTypesDeathTest, AccessWithoutValueIsAnAssertion)
{
    // Death tests match what the child writes to stderr. dup2(2, 1) sends stdout there too, so the
    // assertion text is found whichever stream it is printed to.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            QvResult<int>::Error("x").value();
        },
        testing::KilledBySignal(SIGABRT), "QvResult::value\\(\\) called on Error");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            QvOptional<int>().value();
        },
        testing::KilledBySignal(SIGABRT), "QvOptional::value\\(\\) called on None");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            QvOptional<std::string> o;
            (void)o->size();
        },
        testing::KilledBySignal(SIGABRT), "QvOptional::operator-> called on None");
}

TEST(QvOptional, Forms)
{
    QvOptional<void> v = QvOptional<void>::Some();
    EXPECT_TRUE(v.isSome());
    v.reset();
    EXPECT_TRUE(v.isNone());
    EXPECT_FALSE(QvOptional<void>::None());
    QvOptional<std::string> s = QvOptional<std::string>::Some("abc");
    EXPECT_EQ(s->size(), 3u);
    EXPECT_EQ(s.value(), "abc");
    s.reset();
    EXPECT_FALSE(s);
}

TEST(QvScopeGuard, RunsUnlessDismissed)
{
    int runs = 0;
    {
        QvScopeGuard guard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    {
        QvScopeGuard guard([&] { ++runs; });
        guard.dismiss();
    }
    {
        // Calling an empty std::function throws, and a throw out of a destructor ends the program,
        // so the guard has to skip an empty callback.
        QvScopeGuard guard{std::function<void()>()};
    }
    EXPECT_EQ(runs, 1);
}
