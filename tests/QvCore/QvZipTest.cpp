/*
 * Exercises zip writing through QvZip and reading through QvUnZip against real files in a scratch
 * folder. Some archives are written and read back by the classes under test, others are made by
 * Python or checked by Python and the unzip tools, so a mistake shared by writer and reader still
 * shows. The fixture builds a small source tree before each test, and its helpers turn a written
 * archive back into a list of names. Failures are checked twice: by the exact error text and by
 * what is, or is not, left on disk. The machine needs Python, unzip, zipinfo and a POSIX shell.
 */
#include "QvCore/QvZip.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> names(const std::vector<QvZipEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.name);
    return out;
}

// Takes its argument by value, so the caller's list keeps the archive order that other checks rely
// on. Used where the order in which a folder is read must not matter.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// A string that is absent gives v.size(), one past the last position, so comparing two positions
// proves something only after both names are known to be present.
size_t indexOf(const std::vector<std::string>& v, const std::string& s)
{
    return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

class QvZipTest : public ::testing::Test
{
protected:
    // Two extensions at the top level give the name filters something to separate, and the 5000
    // equal bytes in the subfolder make the gap between a stored and a deflated entry obvious.
    void SetUp() override
    {
        mkdir(m_dir.file("tree").c_str(), 0755);
        mkdir(m_dir.file("tree/sub").c_str(), 0755);
        m_dir.save("tree/a.txt", "alpha alpha alpha");
        m_dir.save("tree/a.md", "markdown");
        m_dir.save("tree/sub/b.txt", std::string(5000, 'b'));
    }

    // Lists through a new QvZip, so the names come from the file on disk and not from the object
    // that wrote it. A failed listing is recorded and gives an empty vector; the fatal ASSERT
    // macros cannot be used here because the function returns a value.
    std::vector<std::string> listed(const std::string& archive)
    {
        QvZip z;
        auto r = z.list(m_dir.file(archive));
        EXPECT_TRUE(r.isOk()) << r.errorMessage();
        return r.isOk() ? names(r.value()) : std::vector<std::string>{};
    }

    // googletest builds a new fixture object for each test, so archive names can be reused between
    // tests without meeting.
    QvTestTempDir m_dir;
};

} // namespace

// An object without entries and one whose folders yield nothing must end in the same error. An
// empty folder adds no entry for itself, and a missing one surfaces only as the lack of entries
// when zip() runs. Neither attempt may leave an archive behind.
TEST_F(QvZipTest, NothingToZip)
{
    QvZip empty;
    auto r = empty.zip(m_dir.file("e.zip"), 6);
    EXPECT_EQ(r.errorMessage(), "QvCompress: no entries to zip");
    mkdir(m_dir.file("void").c_str(), 0755);
    QvZip folders;
    folders.addFolder(m_dir.file("void"), true, {});
    folders.addFolder(m_dir.file("missing"), true, {});
    EXPECT_EQ(folders.zip(m_dir.file("e.zip"), 6).errorMessage(), "QvCompress: no entries to zip");
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("e.zip")));
}

TEST_F(QvZipTest, EntriesCheckedByInfoZipAndPython)
{
    // A fixed time well in the past, so a wrong unit cannot pass for it.
    const time_t stamp = 1600000000;
    // utimes() takes the access time first and the modification time second, each as seconds and
    // microseconds.
    const struct timeval times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(utimes(m_dir.file("tree/sub/b.txt").c_str(), times), 0);
    QvZip z;
    // The second argument selects the source: a byte array is the content itself, while a string,
    // as in the next call, is the path of a file to read.
    z.addFile("mem/hello.txt", str_toUtf8("hello from memory"));
    z.addFile("disk.txt", m_dir.file("tree/sub/b.txt"));
    // A directory name may be given with or without its final slash; both forms are stored with
    // exactly one, as the expected names below show.
    z.addDirectory("docs");
    z.addDirectory("more/");
    z.addFolder(m_dir.file("tree"), true, {});
    ASSERT_TRUE(z.zip(m_dir.file("all.zip"), 6).isOk());
    // Counts what was added, not what is written: the folder is one of the five although it
    // expands to four entries, so the archive holds 4 + 4 = 8.
    EXPECT_EQ(z.entryCount(), 5);

    std::vector<std::string> got = listed("all.zip");
    // Entries added one by one keep the order of the calls, and the folder's content follows from
    // position 4. Within the folder the order is left open, which is why that part is sorted
    // first.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
        (std::vector<std::string>{"mem/hello.txt", "disk.txt", "docs/", "more/"}));
    EXPECT_EQ(sorted(std::vector<std::string>(got.begin() + 4, got.end())),
        (std::vector<std::string>{"a.md", "a.txt", "sub/", "sub/b.txt"}));
    // A folder's own entry has to come before its content, even though the rest of the walk order
    // is free.
    EXPECT_LT(indexOf(got, "sub/"), indexOf(got, "sub/b.txt"));

    EXPECT_EQ(m_dir.shell("unzip -tq all.zip >/dev/null"), 0);
    // zipinfo -1 prints one name per line in archive order, so this also compares the order. The
    // lambda appends the folder's names as list() returned them, because that order cannot be
    // written down in advance.
    EXPECT_EQ(
        qvTestRun("cd '" + m_dir.path() + "' && zipinfo -1 all.zip"), "mem/hello.txt\ndisk.txt\ndocs/\nmore/\n" + [&] {
            std::string s;
            for (size_t i = 4; i < got.size(); ++i)
                s += got[i] + "\n";
            return s;
        }());
    // A failed assert makes Python exit with a non-zero status. Zip times are kept in steps of two
    // seconds, hence the tolerance, and the -1 lets mktime work out whether daylight saving
    // applied.
    EXPECT_EQ(m_dir.python("import zipfile\n"
                           "z = zipfile.ZipFile('all.zip')\n"
                           "assert z.testzip() is None\n"
                           "assert z.read('mem/hello.txt') == b'hello from memory'\n"
                           "assert z.read('sub/b.txt') == b'b' * 5000\n"
                           "assert z.getinfo('docs/').is_dir()\n"
                           "import os, time\n"
                           "for n in ('disk.txt', 'sub/b.txt'):\n"
                           "    stored = time.mktime(z.getinfo(n).date_time + (0, 0, -1))\n"
                           "    assert abs(stored - os.path.getmtime('tree/sub/b.txt')) <= 2, (n, stored)\n"),
        0);
    const std::vector<QvZipEntry> entries = z.list(m_dir.file("all.zip")).value();
    for (const QvZipEntry& e : entries) {
        if (e.name == "disk.txt" || e.name == "sub/b.txt") {
            EXPECT_LE(std::abs(e.mtime - stamp), 2) << e.name;
        }
    }

    // Writing again gives the same entries in a second archive.
    ASSERT_TRUE(z.zip(m_dir.file("again.zip"), 6).isOk());
    // zip() must not use up or extend the list of entries, so the second archive matches the first
    // and the count is still five.
    EXPECT_EQ(listed("again.zip"), got);
    EXPECT_EQ(z.entryCount(), 5);
}

TEST_F(QvZipTest, FolderWalkAndNameFilters)
{
    QvZip flat;
    // Without recursion the subfolder is still recorded as "sub/", but nothing below it is.
    flat.addFolder(m_dir.file("tree"), false, {});
    ASSERT_TRUE(flat.zip(m_dir.file("flat.zip"), 6).isOk());
    EXPECT_EQ(sorted(listed("flat.zip")), (std::vector<std::string>{"a.md", "a.txt", "sub/"}));

    QvZip txt;
    // Filters apply to files only: a.md is dropped, while "sub/" stays and is entered although it
    // does not match "*.txt".
    txt.addFolder(m_dir.file("tree"), true, {"*.txt"});
    ASSERT_TRUE(txt.zip(m_dir.file("txt.zip"), 6).isOk());
    EXPECT_EQ(sorted(listed("txt.zip")), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));

    mkdir(m_dir.file("names").c_str(), 0755);
    for (const char* n : {"abc", "ac", "Abc", "\xc3\xa9"})
        m_dir.save(std::string("names/") + n, "x");
    struct
    {
        // One matching pattern is enough: with "x*" and "a?" the name "ac" is kept by the second.
        // A pattern must cover the whole name and respects case, so "A*" keeps "Abc" but not
        // "abc".
        std::vector<std::string> filters;
        // Must be written in byte order, since it is compared with a sorted list: capitals come
        // before small letters, and the é, starting with byte 0xc3, comes last.
        std::vector<std::string> kept;
    } cases[] = {
        {{"a?c"}, {"abc"}},
        {{"*"}, {"Abc", "abc", "ac", "\xc3\xa9"}},
        {{"A*"}, {"Abc"}},
        {{"x*", "a?"}, {"ac"}},
        // Bytes, not characters: the two-byte é takes two "?".
        {{"??"}, {"ac", "\xc3\xa9"}},
        {{"?", "a?c"}, {"abc"}},
    };
    for (const auto& c : cases) {
        QvZip z;
        z.addFolder(m_dir.file("names"), true, c.filters);
        // Each round writes to the same path, so the comparison also shows that an existing
        // archive is replaced and not added to.
        ASSERT_TRUE(z.zip(m_dir.file("n.zip"), 6).isOk());
        EXPECT_EQ(sorted(listed("n.zip")), c.kept) << c.filters[0];
    }

    // A link back up the tree is walked once, not forever.
    ASSERT_EQ(symlink("..", m_dir.file("tree/sub/up").c_str()), 0);
    // The link sits in tree/sub, so ".." leads back to tree, which is already being walked. It is
    // recorded as the folder "sub/up/" with nothing beneath it.
    QvZip looped;
    looped.addFolder(m_dir.file("tree"), true, {});
    ASSERT_TRUE(looped.zip(m_dir.file("loop.zip"), 6).isOk());
    EXPECT_EQ(sorted(listed("loop.zip")), (std::vector<std::string>{"a.md", "a.txt", "sub/", "sub/b.txt", "sub/up/"}));
}

TEST_F(QvZipTest, Levels)
{
    // Zips the same 5000 bytes at the given level and returns the only entry as read back from the
    // archive, so what is compared is what was written.
    auto entryAt = [this](int level) {
        QvZip z;
        z.addFile("big.txt", m_dir.file("tree/sub/b.txt"));
        EXPECT_TRUE(z.zip(m_dir.file("l.zip"), level).isOk());
        return z.list(m_dir.file("l.zip")).value().at(0);
    };
    QvZipEntry six = entryAt(6), nine = entryAt(9), stored = entryAt(0);
    // In the zip format method 8 is deflate and method 0 is stored without compression.
    EXPECT_EQ(six.method, 8);
    // Levels out of range are not errors. Negative ones give the same size as level 6, and 12
    // gives the same size as level 9.
    EXPECT_EQ(entryAt(-5).compressedSize, six.compressedSize);
    EXPECT_EQ(entryAt(-1).compressedSize, six.compressedSize);
    EXPECT_EQ(entryAt(12).compressedSize, nine.compressedSize);
    EXPECT_EQ(stored.method, 0);
    EXPECT_EQ(stored.compressedSize, 5000u);
    EXPECT_EQ(stored.size, 5000u);
    // The checksum covers the uncompressed bytes, so it must not change with the level.
    EXPECT_EQ(stored.crc32, six.crc32);
}

TEST_F(QvZipTest, ZipFailuresLeaveNoFile)
{
    QvZip z;
    z.addFile("one.txt", str_toUtf8("12345"));
    z.addDirectory("d");
    z.addFile("two.txt", str_toUtf8("1234567"));
    std::vector<std::pair<long, long>> seen;
    // Returning false cancels. The callback runs after an entry is done, so the first report is
    // already 5 of 12 bytes, the total being 5 + 0 + 7 with the directory counting as nothing.
    z.setProgressCallback([&seen](long done, long total) {
        seen.emplace_back(done, total);
        return false;
    });
    EXPECT_EQ(z.zip(m_dir.file("c.zip"), 6).errorMessage(), "QvCompress: zip canceled");
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("c.zip")));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(5L, 12L));

    seen.clear();
    z.setProgressCallback([&seen](long done, long total) {
        seen.emplace_back(done, total);
        return true;
    });
    // A canceled run leaves the object usable: the same entries are written in full once the
    // callback agrees.
    ASSERT_TRUE(z.zip(m_dir.file("c.zip"), 6).isOk());
    // Every entry is reported, the directory too, which repeats the sum of 5 before the last file
    // brings it to 12.
    EXPECT_EQ(seen, (std::vector<std::pair<long, long>>{{5, 12}, {5, 12}, {12, 12}}));

    // zip() does not create missing parent folders, unlike extraction to a file.
    std::string nowhere = m_dir.file("missing/dir/x.zip");
    EXPECT_EQ(z.zip(nowhere, 6).errorMessage(), "QvCompress: cannot create zip: " + nowhere);

    QvZip bad;
    bad.addFile("ok.txt", str_toUtf8("x"));
    // Adding a path that does not exist is accepted; the error comes from zip() and carries the
    // name in the archive, not the path on disk. The entry written before it goes too, since the
    // whole file is removed.
    bad.addFile("gone.txt", m_dir.file("does-not-exist"));
    EXPECT_EQ(bad.zip(m_dir.file("bad.zip"), 6).errorMessage(), "QvCompress: failed to add entry: gone.txt");
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("bad.zip")));
}

TEST_F(QvZipTest, ReaderLookupAndExtraction)
{
    ASSERT_EQ(m_dir.python("import zipfile\n"
                           "with zipfile.ZipFile('doc.zip', 'w') as z:\n"
                           "    info = zipfile.ZipInfo('word/document.xml', (2021, 3, 4, 5, 6, 8))\n"
                           "    z.writestr(info, '<w:document/>', zipfile.ZIP_DEFLATED)\n"
                           "    z.writestr('stored.bin', bytes(range(256)) * 4, zipfile.ZIP_STORED)\n"
                           "    z.writestr('dir/', '')\n"),
        0);
    QvUnZip r;
    // Before open() a lookup simply answers no, whereas listing and extracting report an error.
    EXPECT_FALSE(r.contains("word/document.xml"));
    EXPECT_EQ(r.list().errorMessage(), "QvCompress: archive not open");
    EXPECT_EQ(r.extractToMemory("x").errorMessage(), "QvCompress: archive not open");
    ASSERT_TRUE(r.open(m_dir.file("doc.zip")).isOk());
    EXPECT_TRUE(r.isOpen());
    // Names are matched without regard to case, but as a whole: "word" is only the leading part of
    // an entry's name and is not found.
    EXPECT_TRUE(r.contains("WORD/DOCUMENT.XML"));
    EXPECT_FALSE(r.contains("word"));
    auto entries = r.list().value();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].method, 8);
    EXPECT_EQ(entries[1].method, 0);
    EXPECT_TRUE(entries[2].isDir);
    // struct tm counts years from 1900 and months from 0, so March is 2. With tm_isdst at -1,
    // mktime decides about daylight saving itself.
    std::tm local{};
    local.tm_year = 2021 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 8;
    local.tm_isdst = -1;
    EXPECT_EQ(entries[0].mtime, int64_t(std::mktime(&local))); // zip times are local

    EXPECT_EQ(str_fromUtf8(r.extractToMemory("Word/Document.xml").value()), "<w:document/>");
    // All 256 byte values four times over make 1024 bytes. Zero bytes are among them, so content
    // cut off at the first zero would come out short.
    EXPECT_EQ(r.extractToMemory("stored.bin").value().size(), 1024);
    EXPECT_EQ(r.extractToMemory("nope").errorMessage(), "QvCompress: entry not found: nope");
    EXPECT_EQ(r.extractToSink("nope", [](const char*, int) { return true; }).errorMessage(),
        "QvCompress: entry not found: nope");

    // None of these three folders exists yet; extractToFile() has to create them.
    std::string target = m_dir.file("fresh/out/deep/y.txt");
    ASSERT_TRUE(r.extractToFile("word/document.xml", target).isOk());
    EXPECT_EQ(m_dir.load("fresh/out/deep/y.txt"), "<w:document/>");
    EXPECT_EQ(QvDir(m_dir.file("fresh/out/deep")).entryList(QvDir::FilterFiles, QvDir::SortName),
        std::vector<std::string>{"y.txt"}); // no temporary left beside it

    // A failed open() also lets go of the archive that was open before, so the reader does not go
    // on answering from doc.zip.
    ASSERT_FALSE(r.open(m_dir.file("tree/a.txt")).isOk());
    EXPECT_FALSE(r.isOpen());
    EXPECT_EQ(r.open(m_dir.file("none.zip")).errorMessage(), "QvCompress: cannot open zip: " + m_dir.file("none.zip"));
}

TEST_F(QvZipTest, DamagedEntryFailsAndKeepsTheOldFile)
{
    // The entry is stored uncompressed, so changing one letter in the raw file leaves the
    // structure and sizes intact and only the checksum no longer fits.
    ASSERT_EQ(m_dir.python("import zipfile\n"
                           "with zipfile.ZipFile('crc.zip', 'w') as z:\n"
                           "    z.writestr('data.txt', b'original content of the entry', zipfile.ZIP_STORED)\n"
                           "raw = bytearray(open('crc.zip','rb').read())\n"
                           "i = raw.find(b'original')\n"
                           "raw[i] = ord('O')\n"
                           "open('crc.zip','wb').write(raw)\n"),
        0);
    m_dir.save("kept.txt", "precious");
    QvUnZip r;
    ASSERT_TRUE(r.open(m_dir.file("crc.zip")).isOk());
    EXPECT_EQ(r.extractToMemory("data.txt").errorMessage(), "QvCompress: extract failed: data.txt");
    // The target already exists. It may be replaced only once the entry has been read in full and
    // its checksum agrees, so the old content has to survive.
    EXPECT_EQ(
        r.extractToFile("data.txt", m_dir.file("kept.txt")).errorMessage(), "QvCompress: extract failed: data.txt");
    EXPECT_EQ(m_dir.load("kept.txt"), "precious");
}

TEST_F(QvZipTest, UnzipProgressAndCancel)
{
    QvZip z;
    z.addDirectory("d");
    z.addFile("d/one.txt", str_toUtf8("123"));
    z.addDirectory("e");
    z.addFile("two.txt", str_toUtf8("4567"));
    ASSERT_TRUE(z.zip(m_dir.file("p.zip"), 6).isOk());

    QvUnZip r;
    ASSERT_TRUE(r.open(m_dir.file("p.zip")).isOk());
    std::vector<std::pair<long, long>> seen;
    r.setProgressCallback([&seen](long done, long total) {
        seen.emplace_back(done, total);
        return true;
    });
    ASSERT_TRUE(r.unzip(m_dir.file("out")).isOk());
    // The total is 3 + 4 = 7 bytes. Directories are reported as well without moving the sum, which
    // gives 0 after "d" and a second 3 after "e".
    EXPECT_EQ(seen, (std::vector<std::pair<long, long>>{{0, 7}, {3, 7}, {3, 7}, {7, 7}}));
    EXPECT_EQ(m_dir.load("out/d/one.txt"), "123");
    EXPECT_EQ(m_dir.load("out/two.txt"), "4567");
    EXPECT_TRUE(QvFileInfo(m_dir.file("out/e")).isDir());

    // Agrees after the directory, where the sum is still 0, and refuses after one.txt, where it is
    // 3. Unlike a canceled zip(), what was already extracted stays.
    r.setProgressCallback([](long done, long) { return done == 0; });
    EXPECT_EQ(r.unzip(m_dir.file("out2")).errorMessage(), "QvCompress: unzip canceled");
    EXPECT_EQ(m_dir.load("out2/d/one.txt"), "123");
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("out2/two.txt")));
}

TEST_F(QvZipTest, UnzipConfinesEveryEntry)
{
    mkdir(m_dir.file("outside").c_str(), 0755);
    // The doubled escapes leave a single backslash in the entry name. For "l", the upper 16 bits
    // of external_attr hold the Unix file mode, here that of a symbolic link whose target is the
    // entry's content.
    ASSERT_EQ(m_dir.python("import zipfile\n"
                           "def make(name, entries):\n"
                           "    with zipfile.ZipFile(name, 'w') as z:\n"
                           "        for n, data in entries:\n"
                           "            z.writestr(n, data)\n"
                           "make('dotdot.zip', [('ok.txt', 'ok'), ('../evil.txt', 'x')])\n"
                           "make('deep.zip', [('a/../../evil.txt', 'x')])\n"
                           "make('inner.zip', [('a/../b.txt', 'x')])\n"
                           "make('abs.zip', [('/etc/x', 'x')])\n"
                           "make('back.zip', [('..\\\\evil.txt', 'x')])\n"
                           "make('vialink.zip', [('link/evil.txt', 'x')])\n"
                           "info = zipfile.ZipInfo('l')\n"
                           "info.external_attr = (0o120777 << 16)\n"
                           "with zipfile.ZipFile('linkentry.zip', 'w') as z:\n"
                           "    z.writestr(info, '../outside')\n"
                           "    z.writestr('l/evil.txt', 'x')\n"),
        0);
    // The error must name the entry as the archive spells it. "a/../b.txt" would end up inside the
    // target and is refused all the same: a ".." part is not resolved first.
    struct
    {
        const char* archive;
        const char* entry;
    } cases[] = {
        {"dotdot.zip", "../evil.txt"},
        {"deep.zip", "a/../../evil.txt"},
        {"inner.zip", "a/../b.txt"},
        {"abs.zip", "/etc/x"},
        {"back.zip", "..\\evil.txt"},
    };
    for (const auto& c : cases) {
        QvUnZip r;
        ASSERT_TRUE(r.open(m_dir.file(c.archive)).isOk()) << c.archive;
        EXPECT_EQ(r.unzip(m_dir.file("target")).errorMessage(), std::string("QvCompress: extract failed: ") + c.entry);
    }
    // Entries are judged as they are reached, so ok.txt, which precedes the refused entry in
    // dotdot.zip, is already in place.
    EXPECT_EQ(m_dir.load("target/ok.txt"), "ok");
    // This is where "../evil.txt" would land, one level above the target. The next check shows
    // that an absolute name is not moved below the target either.
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("evil.txt")));
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("target/etc")));

    // A link already in the target that leads outside is not followed.
    ASSERT_EQ(symlink(m_dir.file("outside").c_str(), m_dir.file("target/link").c_str()), 0);
    QvUnZip viaLink;
    ASSERT_TRUE(viaLink.open(m_dir.file("vialink.zip")).isOk());
    EXPECT_EQ(viaLink.unzip(m_dir.file("target")).errorMessage(), "QvCompress: extract failed: link/evil.txt");

    // A link entry is written as a plain file, so nothing can pass through it afterwards.
    QvUnZip linkEntry;
    ASSERT_TRUE(linkEntry.open(m_dir.file("linkentry.zip")).isOk());
    // Once "l" is a plain file, "l/evil.txt" has no folder to go into, so the run fails after
    // writing "l" with the link's target as its text.
    EXPECT_FALSE(linkEntry.unzip(m_dir.file("t2")).isOk());
    EXPECT_EQ(m_dir.load("t2/l"), "../outside");
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("outside/evil.txt")));
}

TEST_F(QvZipTest, ExtractionLimits)
{
    // bomb.bin: 8 MiB of zeros in a few KB. liar.zip holds the same data but declares 100 bytes
    // in its central directory. huge.zip declares sizes near 2^63; declared3g.zip declares
    // 3 GiB for its second entry. big.zip holds a real 300 MiB entry of zeros.
    ASSERT_EQ(
        m_dir.python(
            "import zipfile\n"
            "def make(name, entries, declared={}):\n"
            "    with zipfile.ZipFile(name, 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "        for n, data in entries:\n"
            "            z.writestr(n, data)\n"
            "        for n, size in declared.items():\n"
            "            z.getinfo(n).file_size = size\n"
            "bomb = bytes(8 << 20)\n"
            "make('bomb.zip', [('bomb.bin', bomb)])\n"
            "make('liar.zip', [('bomb.bin', bomb)], {'bomb.bin': 100})\n"
            "make('huge.zip', [('a.bin', 'x'), ('b.bin', 'y')], {'a.bin': (1 << 63) - 16, 'b.bin': (1 << 63) - 16})\n"
            "make('declared3g.zip', [('first.txt', 'first'), ('big.bin', 'y')], {'big.bin': 3 << 30})\n"
            "with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED) as z, z.open('big.bin', 'w') as f:\n"
            "    for _ in range(300):\n"
            "        f.write(bytes(1 << 20))\n"),
        0);
    // Gives each check its own reader, so a limit set for one does not carry over to the next.
    auto opened = [this](const char* archive) {
        auto r = std::make_unique<QvUnZip>();
        EXPECT_TRUE(r->open(m_dir.file(archive)).isOk()) << archive;
        return r;
    };

    // In memory: 256 MiB by default, and what an entry yields counts whatever it declares.
    EXPECT_EQ(opened("big.zip")->extractToMemory("big.bin").errorMessage(), "QvCompress: extract failed: big.bin");
    EXPECT_EQ(opened("bomb.zip")->extractToMemory("bomb.bin").value().size(), 8 << 20);
    for (const char* archive : {"bomb.zip", "liar.zip"}) {
        auto r = opened(archive);
        r->setMemoryExtractLimit(1 << 20);
        EXPECT_EQ(r->extractToMemory("bomb.bin").errorMessage(), "QvCompress: extract failed: bomb.bin") << archive;
        // Zero does not mean that nothing may be extracted: the 8 MiB entry passes again.
        r->setMemoryExtractLimit(0);
        EXPECT_TRUE(r->extractToMemory("bomb.bin").isOk()) << archive;
    }

    // In pieces: each piece as it inflates, the same limit on their sum, a sink that says stop.
    {
        auto r = opened("liar.zip");
        int64_t total = 0;
        int pieces = 0;
        bool zeros = true;
        const auto count = [&](const char* data, int size) {
            total += size;
            ++pieces;
            zeros = zeros && std::all_of(data, data + size, [](char c) { return c == 0; });
            return true;
        };
        ASSERT_TRUE(r->extractToSink("bomb.bin", count).isOk());
        EXPECT_EQ(total, 8 << 20);
        // 8 MiB in more than eight pieces means less than 1 MiB each on average, so the entry is
        // not handed over in one block.
        EXPECT_GT(pieces, 8);
        EXPECT_TRUE(zeros);
        r->setMemoryExtractLimit(1 << 20);
        // The sink adds to the same variable on every run, so it has to start again from zero.
        // Pieces may arrive before the limit is hit, but their sum must not go past it.
        total = 0;
        EXPECT_EQ(r->extractToSink("bomb.bin", count).errorMessage(), "QvCompress: extract failed: bomb.bin");
        EXPECT_LE(total, 1 << 20);
        r->setMemoryExtractLimit(0);
        pieces = 0;
        // The sink agrees twice and refuses the third piece; it must not be called again after
        // that.
        EXPECT_EQ(r->extractToSink("bomb.bin", [&pieces](const char*, int) { return ++pieces < 3; }).errorMessage(),
            "QvCompress: extract failed: bomb.bin");
        EXPECT_EQ(pieces, 3);
    }

    // To disk: the whole archive counts, refused before anything is written when it declares
    // too much, stopped without a trace when it yields too much.
    for (const char* archive : {"bomb.zip", "liar.zip"}) {
        auto r = opened(archive);
        // This limit governs writing to disk and is set apart from the memory limit above.
        // bomb.zip declares 8 MiB and is refused at once, while liar.zip declares 100 bytes and is
        // caught only as the data comes out.
        r->setExtractLimit(1 << 20);
        const std::string out = m_dir.file(std::string("out-") + archive);
        EXPECT_EQ(r->unzip(out).errorMessage(), "QvCompress: extract failed: bomb.bin") << archive;
        EXPECT_EQ(
            r->extractToFile("bomb.bin", out + "/one.bin").errorMessage(), "QvCompress: extract failed: bomb.bin");
        EXPECT_TRUE(QvDir(out).entryList(QvDir::FilterFiles, 0).empty()) << archive;
    }
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("out-bomb.zip/bomb.bin")));
    {
        auto r = opened("bomb.zip");
        // The limit is inclusive: an archive of exactly 8 MiB fits a limit of 8 MiB.
        r->setExtractLimit(8 << 20);
        ASSERT_TRUE(r->unzip(m_dir.file("out-fits")).isOk());
        EXPECT_EQ(QvFileInfo(m_dir.file("out-fits/bomb.bin")).size(), 8 << 20);
    }

    // Declared sizes near 2^63 neither overflow the totals nor pass the default limit.
    auto huge = opened("huge.zip");
    EXPECT_EQ(huge->list().value().at(0).size, (uint64_t(1) << 63) - 16);
    EXPECT_EQ(huge->unzip(m_dir.file("out-huge")).errorMessage(), "QvCompress: extract failed: a.bin");
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("out-huge")));
    std::vector<std::pair<long, long>> seen;
    huge->setProgressCallback([&seen](long done, long total) {
        seen.emplace_back(done, total);
        return true;
    });
    // The two declared sizes add up to 2^64 - 32, which does not fit a signed 64-bit number. The
    // sum is held at INT64_MAX, and that does not exceed this limit.
    huge->setExtractLimit(INT64_MAX);
    ASSERT_TRUE(huge->unzip(m_dir.file("out-huge")).isOk());
    // Progress counts declared sizes, not the single byte each entry yields. The first step is
    // 2^63 - 16, which is INT64_MAX - 15; the second would overflow and stays at the maximum.
    EXPECT_EQ(seen, (std::vector<std::pair<long, long>>{{INT64_MAX - 15, INT64_MAX}, {INT64_MAX, INT64_MAX}}));
    EXPECT_EQ(m_dir.load("out-huge/b.bin"), "y");

    // A limit above 2 GiB stays 64-bit: the 3 GiB declaration passes the default 4 GiB.
    EXPECT_EQ(kQvUnZipDefaultExtractLimit, int64_t(4) << 30);
    // 3 GiB is 3221225472, beyond what 32 signed bits can hold. The entry really yields one byte,
    // so only the declared size is put to the test.
    EXPECT_TRUE(opened("declared3g.zip")->unzip(m_dir.file("out-3g")).isOk());
    EXPECT_EQ(m_dir.load("out-3g/big.bin"), "y");
}

TEST_F(QvZipTest, TemporaryNamesNeverMeetEntries)
{
    // The entry "x.qvpart" comes first on purpose: if "x" were then written through a temporary of
    // that name, the file just extracted would be lost.
    ASSERT_EQ(m_dir.python("import zipfile\n"
                           "with zipfile.ZipFile('twins.zip', 'w') as z:\n"
                           "    z.writestr('x.qvpart', 'kept')\n"
                           "    z.writestr('x', 'data')\n"),
        0);
    QvUnZip r;
    ASSERT_TRUE(r.open(m_dir.file("twins.zip")).isOk());
    m_dir.save("mine.qvpart", "mine");
    // The same clash with a file that was in the folder before the extraction.
    ASSERT_TRUE(r.extractToFile("x", m_dir.file("mine")).isOk());
    EXPECT_EQ(m_dir.load("mine.qvpart"), "mine");
    ASSERT_TRUE(r.unzip(m_dir.file("out")).isOk());
    EXPECT_EQ(m_dir.load("out/x.qvpart"), "kept");
    EXPECT_EQ(m_dir.load("out/x"), "data");
    EXPECT_EQ(QvDir(m_dir.file("out")).entryList(QvDir::FilterFiles, QvDir::SortName),
        (std::vector<std::string>{"x", "x.qvpart"}));
}

// Twenty thousand entries: the whole archive extracted (one sync at the end, not one per file),
// and names found through the index, the first of two case twins winning as the reader's own
// search has it; another archive opened on the same reader is looked up afresh.
TEST_F(QvZipTest, ManyEntriesExtractAndAreFoundByName)
{
    ASSERT_EQ(m_dir.python("import zipfile\n"
                           "with zipfile.ZipFile('many.zip', 'w') as z:\n"
                           "    for i in range(20000):\n"
                           "        z.writestr('d%d/f%d.txt' % (i % 50, i), str(i))\n"
                           "    z.writestr('Twin.txt', 'first')\n"
                           "    z.writestr('twin.txt', 'second')\n"
                           "with zipfile.ZipFile('other.zip', 'w') as z:\n"
                           "    z.writestr('only.txt', 'other')\n"),
        0);
    QvUnZip r;
    ASSERT_TRUE(r.open(m_dir.file("many.zip")).isOk());
    // Entry i lies in folder i % 50, so 19999 is in d49 and 12357, used below, in d7. For the same
    // reason d0/f1.txt does not exist: number 1 is in d1.
    EXPECT_EQ(str_fromUtf8(r.extractToMemory("D49/F19999.TXT").value()), "19999");
    EXPECT_EQ(str_fromUtf8(r.extractToMemory("twin.txt").value()), "first");
    EXPECT_TRUE(r.contains("d0/f0.txt"));
    EXPECT_FALSE(r.contains("d0/f1.txt"));
    ASSERT_TRUE(r.unzip(m_dir.file("out")).isOk());
    // The 20000 numbered files and both twins. The twins are separate files only where the file
    // system tells case apart.
    EXPECT_EQ(qvTestRun("find " + m_dir.file("out") + " -type f | wc -l"), "20002\n");
    EXPECT_EQ(m_dir.load("out/d7/f12357.txt"), "12357");
    // Unpacking the whole archive goes entry by entry under the exact names, so the second twin
    // keeps its own content although a lookup by name returns the first.
    EXPECT_EQ(m_dir.load("out/twin.txt"), "second");

    ASSERT_TRUE(r.open(m_dir.file("other.zip")).isOk());
    EXPECT_FALSE(r.contains("twin.txt"));
    EXPECT_EQ(str_fromUtf8(r.extractToMemory("ONLY.txt").value()), "other");
}
