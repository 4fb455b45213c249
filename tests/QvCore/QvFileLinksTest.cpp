// Symbolic links seen as links: file information in the lstat form and listings that do not
// follow links.
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"

#include "QvCore/QvResources.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// dir holds: file "f" (3 bytes), directory "d", and links "lf" -> f, "ld" -> d, "dl" -> nothing.
void makeLinkTree(const QvTestTempDir& dir)
{
    qvTestWriteFile(dir / "f", "abc");
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    // The targets are relative, so they are looked up from the directory that holds the link.
    // Their text also sets the link's own size: 1 for "f" and 7 for "missing".
    ASSERT_EQ(::symlink("f", (dir / "lf").c_str()), 0);
    ASSERT_EQ(::symlink("d", (dir / "ld").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir / "dl").c_str()), 0);
}

// Sorts again by plain string comparison, so the expected lists do not depend on how the listing
// itself orders names.
std::vector<std::string> sortedNames(const QvDir& dir, int filters)
{
    std::vector<std::string> names = dir.entryList(filters, QvDir::SortName);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(QvFileInfo, LinkAndTargetAreToldApart)
{
    QvTestTempDir dir;
    makeLinkTree(dir);
    const auto follow = QvFileInfo::FollowLinks;
    const auto noFollow = QvFileInfo::NoFollowLinks;
    // isSymLink is true for a link in both modes; the mode decides only whose existence, type and
    // size are reported. A followed dangling link is therefore a link that does not exist and has
    // size 0, while unfollowed it exists with size 7.
    const struct
    {
        const char* name;
        QvFileInfo::LinkMode mode;
        bool exists, isFile, isDir, isSymLink;
        int64_t size;
    } cases[] = {
        {"f", follow, true, true, false, false, 3},
        {"f", noFollow, true, true, false, false, 3},
        {"lf", follow, true, true, false, true, 3},
        {"lf", noFollow, true, false, false, true, 1}, // the link's own size: its text "f"
        {"ld", follow, true, false, true, true, -1},
        {"ld", noFollow, true, false, false, true, 1},
        {"dl", follow, false, false, false, true, 0},
        {"dl", noFollow, true, false, false, true, 7},
        {"none", noFollow, false, false, false, false, 0},
    };
    for (const auto& c : cases) {
        const QvFileInfo info(dir / c.name, c.mode);
        const std::string what = std::string(c.name) + (c.mode == follow ? " followed" : " not followed");
        EXPECT_EQ(info.exists(), c.exists) << what;
        EXPECT_EQ(info.isFile(), c.isFile) << what;
        EXPECT_EQ(info.isDir(), c.isDir) << what;
        EXPECT_EQ(info.isSymLink(), c.isSymLink) << what;
        // A size of -1 in the table skips the check, because the size of a directory depends on
        // the file system.
        if (c.size >= 0) {
            EXPECT_EQ(info.size(), c.size) << what;
        }
    }

    const unsigned char bytes[] = "res";
    QvResources::instance()->add(":/linktest/r", bytes, 3, 0);
    // The object describes a link first, so the checks below fail if setFile keeps the old link
    // flag.
    QvFileInfo reused(dir / "lf");
    reused.setFile(":/linktest/r");
    EXPECT_FALSE(reused.isSymLink()) << "a resource is never a link";
    EXPECT_TRUE(reused.isFile());
}

TEST(QvDir, ListingsCanLeaveLinksUnfollowed)
{
    QvTestTempDir dir;
    makeLinkTree(dir);
    const QvDir listed(dir.path());
    using Names = std::vector<std::string>;
    const int both = QvDir::FilterFiles | QvDir::FilterDirs | QvDir::FilterNoDots;
    // "dl" is left out because following it leads to nothing.
    EXPECT_EQ(sortedNames(listed, both), (Names{"d", "f", "ld", "lf"})) << "links followed by default";
    // Unfollowed links are neither files nor directories, so all three drop out unless
    // FilterSymLinks asks for them, as in the next check.
    EXPECT_EQ(sortedNames(listed, both | QvDir::FilterNoFollowLinks), (Names{"d", "f"}));
    EXPECT_EQ(sortedNames(listed, both | QvDir::FilterNoFollowLinks | QvDir::FilterSymLinks),
        (Names{"d", "dl", "f", "ld", "lf"}));
    // FilterSymLinks alone is enough to list the links, the dangling one included.
    EXPECT_EQ(sortedNames(listed, QvDir::FilterSymLinks), (Names{"dl", "ld", "lf"}));
    EXPECT_EQ(sortedNames(listed, QvDir::FilterDirs | QvDir::FilterNoDots | QvDir::FilterNoFollowLinks), (Names{"d"}))
        << "a link to a directory is no directory to descend into";

    // The returned entries must carry the unfollowed view too: "ld" reports a link and not a
    // directory. The expectations go by name, so the order of the listing does not matter.
    for (const QvFileInfo& info : listed.entryInfoList(both | QvDir::FilterSymLinks | QvDir::FilterNoFollowLinks, 0)) {
        const bool link = info.fileName() != "d" && info.fileName() != "f";
        EXPECT_EQ(info.isSymLink(), link) << info.fileName();
        EXPECT_EQ(info.isDir(), info.fileName() == "d") << info.fileName();
    }
}
