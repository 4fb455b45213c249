/*
 * Pins the layout of two prompt texts, and a few exact lines of them, so that a changed indent or
 * a lost mark is noticed. `linesOf` checks the text as a whole and splits it, and `expectShape`
 * then compares the indents and the starred lines with the given lists.
 */
#include "binary/qvworker/tool/QvPromptNotes.h"

#include "QvCore/QvString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The lines of a text that ends with one line feed.
std::vector<std::string> linesOf(const std::string& text)
{
    // Needs at least two bytes, as the last two are read directly.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Cut before splitting, so the closing line feed adds no empty last line.
    std::vector<std::string> lines = str_split(text.substr(0, text.size() - 1), "\n");
    for (const std::string& line : lines)
        EXPECT_TRUE(str_is_utf8(line)) << line;
    return lines;
}

// Leading blanks of each line, and the lines that carry a star mark.
void expectShape(
    const std::vector<std::string>& lines, const std::vector<size_t>& indents, const std::vector<size_t>& starred)
{
    // Stops here on a mismatch, since `indents` is indexed by line below.
    ASSERT_EQ(lines.size(), indents.size());
    std::vector<size_t> stars;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find_first_not_of(' '), indents[i]) << lines[i];
        // Stars are numbered from 1, so {3} stands for `lines[2]`.
        if (lines[i].find("⭐") != std::string::npos)
            stars.push_back(i + 1);
    }
    EXPECT_EQ(stars, starred);
}

TEST(QvPromptNotes, RuntimeNotes)
{
    const std::vector<std::string> lines = linesOf(qvTsRuntimeNotes());
    expectShape(lines, {0, 2, 2, 6, 6, 4, 4, 2, 2, 2, 2, 2}, {3});
    EXPECT_EQ(lines[0], "TypeScript 运行时边界(本工程跑在 Qv 定制运行时上, 不是 Node; 下面几条与 Node 不同):");
    EXPECT_EQ(lines[3], "      import http from 'http';                  import { createServer } from 'http';");
    EXPECT_EQ(lines[10], "  - 自己的模块用相对路径: `import { foo } from './foo'`(扩展名可省, 按运行根目录解析)。");
}

TEST(QvPromptNotes, TerminalNotes)
{
    const std::string text = qvTerminalRunNotes();
    const std::vector<std::string> lines = linesOf(text);
    expectShape(lines, {0, 2, 2, 0, 2, 2, 2, 2, 2}, {5, 8, 9});
    EXPECT_NE(lines[1].find("引号(`'...'` / `\"...\"` / `$'...'`)"), std::string::npos);
    EXPECT_NE(lines[2].find("`bash -c \"...\"`"), std::string::npos);
    // The two fragments checked above hold two double quotes each, so no other may appear.
    EXPECT_EQ(std::count(text.begin(), text.end(), '"'), 4);
    EXPECT_EQ(lines[6], "  - **单前台任务**: 上一条没结束, 下一条直接报忙(不排队), 等它跑完再发。");
}

} // namespace
