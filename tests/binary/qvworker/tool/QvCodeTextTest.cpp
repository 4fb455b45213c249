/*
 * Tests how file content is judged to be text and how text is split into lines. The first test
 * writes byte patterns to a temporary file and asks for a verdict that rests on a leading sample,
 * not the whole file. The second walks strings held in memory and checks each line together with
 * its number and byte offsets.
 */
#include "binary/qvworker/tool/QvCodeText.h"

#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(QvCodeText, TextFileRule)
{
    struct Case
    {
        std::string name;
        std::string content;
        bool text;
    };
    // One byte short of the 16384-byte sample, so one more byte lands on its last position.
    const std::string sample(16383, 'a');
    // A zero as byte 16384 makes the file binary, but as byte 16385 it goes unseen. A character
    // cut off by the sample's end is accepted, unless a byte already read cannot continue it. Some
    // literals are split because a hex escape would swallow a following "a" as another digit, and
    // the s suffix keeps embedded zeros.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "int main() {}\n", true},
        {"bom", "\xEF\xBB\xBFx\r\n", true},
        {"chinese", "中文注释\n", true},
        {"four-byte", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},
        {"zero", "a\0b"s, false},
        {"utf16",
            "\xFF\xFE"
            "a\0"s,
            false},
        {"latin1", "caf\xE9\n", false},
        {"zero inside a long run", "abcdefghijk\0mnopqrstuvw"s, false},
        {"latin1 inside a long run", "abcdefghij\xE9klmnopqrs", false},
        {"long ascii runs around a character", std::string(29, 'a') + "中" + std::string(17, 'b'), true},
        {"overlong", "\xC0\x80", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"beyond", "\xF4\x90\x80\x80", false},
        {"lone continuation", "a\x80", false},
        {"lead then ascii",
            "\xE4"
            "a"
            "\x80",
            false},
        {"cut lead", sample + "\xE4", true},
        {"cut one into three", std::string(16382, 'a') + "\xE4\xB8", true},
        {"cut surrogate", std::string(16382, 'a') + "\xED\xA0", true}, // the narrow ranges do not apply
        {"cut bad continuation",
            std::string(16382, 'a')
                + "\xE4"
                  "a",
            false},
        {"zero after sample", sample + "a" + std::string(1, '\0'), true},
        {"zero at sample end", sample + std::string(1, '\0'), false},
    };
    QvTestTempDir dir;
    for (const Case& c : cases) {
        ASSERT_TRUE(dir.save("f", c.content));
        EXPECT_EQ(isTextFile(dir / "f"), c.text) << c.name;
    }
    EXPECT_FALSE(isTextFile(dir / "missing"));
    EXPECT_FALSE(isTextFile(dir.path())) << "a directory reads no sample";
    // Asserted because a missing path also yields false and would hide a failed mkfifo.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(isTextFile(dir / "fifo")) << "only regular files, and no wait for a writer";
}

TEST(QvCodeText, LinesTable)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> lines;
    };
    // A final newline opens one more, empty line. One carriage return is dropped before a newline
    // or at the end of the text; others stay in the line. Only the first complete byte order mark
    // is removed.
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a\nb\n", {"a", "b", ""}},
        {"a\r\nb\r\n", {"a", "b", ""}},
        {"a\rb\r\r\nc\r", {"a\rb\r", "c"}},
        {"\xEF\xBB\xBF", {""}},
        {"\xEF\xBB\xBF\xEF\xBB\xBFx\r\n", {"\xEF\xBB\xBFx", ""}},
        {"\xEF\xBB", {"\xEF\xBB"}},
        {"\n\n", {"", "", ""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        QvTextLines walk(c.text);
        while (walk.next()) {
            EXPECT_EQ(walk.number(), int(lines.size()) + 1);
            // Offsets count from the start of the original text, skipped mark included: in the row
            // with two marks, the first line runs from 3 to 7.
            EXPECT_EQ(walk.line(), c.text.substr(walk.begin(), walk.end() - walk.begin()));
            lines.emplace_back(walk.line());
        }
        // Calling again after the end must keep returning false.
        EXPECT_FALSE(walk.next());
        EXPECT_EQ(lines, c.lines) << c.text;
    }
}

} // namespace
