/*
 * Checks the text that the streaming and printf-style logging calls produce, and when it is
 * written. QvDebug copies share one record, which comes out as a single line when the last copy
 * goes away. The fixture's console object collects that output, and each test compares it whole
 * through output(), so spacing, quoting and order all count.
 */
#include "QvCore/QvDebug.h"
#include "QvCore/QvLogManager.h"

#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <csignal>
#include <unistd.h>

namespace {

class QvDebugTest : public testing::Test
{
protected:
    std::string output() { return m_console.take(); }

    QvTestConsole m_console;
};

} // namespace

TEST_F(QvDebugTest, ItemsAreSeparatedAndStringsQuoted)
{
    // A std::string is quoted and escaped, while a literal is written as it stands.
    qvWarning() << "open" << std::string("a \"b\"\n") << 3;
    qvDebug().nospace() << "x=" << 5;
    qvDebug() << "a"
              << ""
              << "b";
    qvDebug().noquote() << std::string("s");
    qvDebug() << "v" << Qv::endl;
    qvInfo() << true << false << -12 << 7u << -3L << 9UL << 1LL << 2ULL << 1.5 << 0.25f;
    EXPECT_EQ(output(),
        "[WARNING] open \"a \\\"b\\\"\\n\" 3\n"
        "x=5\n"
        "a  b\n"
        "s\n"
        "v \n\n"
        "true false -12 7 -3 9 1 2 1.500000 0.250000\n");
}

TEST_F(QvDebugTest, GluedWordsAndJson)
{
    qvDebug() << "r" << QvResult<void>::Error("e") << "next";
    qvDebug() << "o" << QvOptional<void>::Some() << QvResult<void>::Ok();
    Json::Value v;
    v["k"] = "v\"q";
    v["n"] = 1;
    qvDebug() << "j" << v;
    qvDebug().noquote() << v;
    EXPECT_EQ(output(),
        "rError next\n"
        "oSomeOk\n"
        "j \"{\\\"k\\\":\\\"v\\\\\\\"q\\\",\\\"n\\\":1}\"\n"
        "{\"k\":\"v\\\"q\",\"n\":1}\n");
}

TEST_F(QvDebugTest, CopiesShareOneRecord)
{
    {
        QvDebug kept = qvInfo();
        kept << "first";
        QvDebug second = kept;
        second.nospace() << "!";
        EXPECT_FALSE(kept.isSpace());
        // This temporary dies at the end of its statement, so "inner" comes out before the older
        // record, which kept and second still hold open.
        qvInfo() << "inner";
    }
    EXPECT_EQ(output(), "inner\nfirst!\n");
}

TEST_F(QvDebugTest, LevelDecidedAtConstruction)
{
    // Level 2 drops info and lets warnings through; the singleton's level applies to later streams
    // too.
    QvLogManager::instance()->setLogLevel(2);
    qvInfo() << "x";
    qvWarning() << "x";
    {
        QvDebug early = qvInfo(); // disabled now, and stays so
        QvLogManager::instance()->setLogLevel(0);
        early << "dropped";
        EXPECT_TRUE(early.isQuote());
    }
    EXPECT_EQ(output(), "[WARNING] x\n");
}

TEST_F(QvDebugTest, PrintfForms)
{
    qvError("code %d", 7);
    qvInfo("%s", "");
    qvDebug("%s=%05.1f", "pi", 3.14159);
    qvWarning("w");
    {
        void* p = reinterpret_cast<void*>(0x1234);
        qvDebug() << p;
    }
    EXPECT_EQ(output(), "[ERROR] code 7\n\npi=003.1\n[WARNING] w\n0x1234\n");
}

TEST(QvDebugDeathTest, LevelFourStreamEndsTheProcess)
{
    // The statement runs in a child process, so its level change does not reach other tests.
    // EXPECT_EXIT matches standard error, hence the dup2 that sends standard output there.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            QvLogManager::instance()->setLogLevel(3);
            QvDebug(4) << "bye";
        },
        testing::KilledBySignal(SIGABRT), "^\\[FATAL\\] bye\n$");
}
