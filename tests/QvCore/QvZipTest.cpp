#include "QvCore/QvFileInfo.h"
#include "QvCore/QvZip.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

QvByteArray bytesOf(const std::string& s) { return QvByteArray(s.data(), static_cast<int>(s.size())); }

std::string textOf(const QvByteArray& a) { return std::string(a.constData(), static_cast<size_t>(a.size())); }

std::vector<std::string> names(const std::vector<QvZipEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.name);
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

size_t indexOf(const std::vector<std::string>& v, const std::string& s)
{
    return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

class QvZipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(m_dir.file("tree").c_str(), 0755);
        mkdir(m_dir.file("tree/sub").c_str(), 0755);
        m_dir.save("tree/a.txt", "alpha alpha alpha");
        m_dir.save("tree/a.md", "markdown");
        m_dir.save("tree/sub/b.txt", std::string(5000, 'b'));
    }

    std::vector<std::string> listed(const std::string& archive)
    {
        QvZip z;
        auto r = z.list(m_dir.file(archive));
        EXPECT_TRUE(r.isOk()) << r.errorMessage();
        return r.isOk() ? names(r.value()) : std::vector<std::string>{};
    }

    QvTestTempDir m_dir;
};

} // namespace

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
    QvZip z;
    z.addFile("mem/hello.txt", bytesOf("hello from memory"));
    z.addFile("disk.txt", m_dir.file("tree/sub/b.txt"));
    z.addDirectory("docs");
    z.addDirectory("more/");
    z.addFolder(m_dir.file("tree"), true, {});
    ASSERT_TRUE(z.zip(m_dir.file("all.zip"), 6).isOk());
    EXPECT_EQ(z.entryCount(), 5);

    std::vector<std::string> got = listed("all.zip");
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
        (std::vector<std::string>{"mem/hello.txt", "disk.txt", "docs/", "more/"}));
    EXPECT_EQ(sorted(std::vector<std::string>(got.begin() + 4, got.end())),
        (std::vector<std::string>{"a.md", "a.txt", "sub/", "sub/b.txt"}));
    EXPECT_LT(indexOf(got, "sub/"), indexOf(got, "sub/b.txt"));

    EXPECT_EQ(m_dir.shell("unzip -tq all.zip >/dev/null"), 0);
    EXPECT_EQ(qvTestRun("cd '" + m_dir.path() + "' && zipinfo -1 all.zip"),
        "mem/hello.txt\ndisk.txt\ndocs/\nmore/\n" + [&] {
            std::string s;
            for (size_t i = 4; i < got.size(); ++i)
                s += got[i] + "\n";
            return s;
        }());
    EXPECT_EQ(m_dir.python("import zipfile\n"
                           "z = zipfile.ZipFile('all.zip')\n"
                           "assert z.testzip() is None\n"
                           "assert z.read('mem/hello.txt') == b'hello from memory'\n"
                           "assert z.read('sub/b.txt') == b'b' * 5000\n"
                           "assert z.getinfo('docs/').is_dir()\n"),
        0);

    // Writing again gives the same entries in a second archive.
    ASSERT_TRUE(z.zip(m_dir.file("again.zip"), 6).isOk());
    EXPECT_EQ(listed("again.zip"), got);
    EXPECT_EQ(z.entryCount(), 5);
}

TEST_F(QvZipTest, FolderWalkAndNameFilters)
{
    QvZip flat;
    flat.addFolder(m_dir.file("tree"), false, {});
    ASSERT_TRUE(flat.zip(m_dir.file("flat.zip"), 6).isOk());
    EXPECT_EQ(sorted(listed("flat.zip")), (std::vector<std::string>{"a.md", "a.txt", "sub/"}));

    QvZip txt;
    txt.addFolder(m_dir.file("tree"), true, {"*.txt"});
    ASSERT_TRUE(txt.zip(m_dir.file("txt.zip"), 6).isOk());
    EXPECT_EQ(sorted(listed("txt.zip")), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));

    mkdir(m_dir.file("names").c_str(), 0755);
    for (const char* n : {"abc", "ac", "Abc"})
        m_dir.save(std::string("names/") + n, "x");
    struct {
        std::vector<std::string> filters;
        std::vector<std::string> kept;
    } cases[] = {
        {{"a?c"}, {"abc"}},
        {{"*"}, {"Abc", "abc", "ac"}},
        {{"A*"}, {"Abc"}},
        {{"x*", "a?"}, {"ac"}},
    };
    for (const auto& c : cases) {
        QvZip z;
        z.addFolder(m_dir.file("names"), true, c.filters);
        ASSERT_TRUE(z.zip(m_dir.file("n.zip"), 6).isOk());
        EXPECT_EQ(sorted(listed("n.zip")), c.kept) << c.filters[0];
    }

    // A link back up the tree is walked once, not forever.
    ASSERT_EQ(symlink("..", m_dir.file("tree/sub/up").c_str()), 0);
    QvZip looped;
    looped.addFolder(m_dir.file("tree"), true, {});
    ASSERT_TRUE(looped.zip(m_dir.file("loop.zip"), 6).isOk());
    EXPECT_EQ(sorted(listed("loop.zip")), (std::vector<std::string>{"a.md", "a.txt", "sub/", "sub/b.txt", "sub/up/"}));
}

TEST_F(QvZipTest, Levels)
{
    auto entryAt = [this](int level) {
        QvZip z;
        z.addFile("big.txt", m_dir.file("tree/sub/b.txt"));
        EXPECT_TRUE(z.zip(m_dir.file("l.zip"), level).isOk());
        return z.list(m_dir.file("l.zip")).value().at(0);
    };
    QvZipEntry six = entryAt(6), nine = entryAt(9), stored = entryAt(0);
    EXPECT_EQ(six.method, 8);
    EXPECT_EQ(entryAt(-5).compressedSize, six.compressedSize);
    EXPECT_EQ(entryAt(-1).compressedSize, six.compressedSize);
    EXPECT_EQ(entryAt(12).compressedSize, nine.compressedSize);
    EXPECT_EQ(stored.method, 0);
    EXPECT_EQ(stored.compressedSize, 5000u);
    EXPECT_EQ(stored.size, 5000u);
    EXPECT_EQ(stored.crc32, six.crc32);
}

TEST_F(QvZipTest, ZipFailuresLeaveNoFile)
{
    QvZip z;
    z.addFile("one.txt", bytesOf("12345"));
    z.addDirectory("d");
    z.addFile("two.txt", bytesOf("1234567"));
    std::vector<std::pair<long, long>> seen;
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
    ASSERT_TRUE(z.zip(m_dir.file("c.zip"), 6).isOk());
    EXPECT_EQ(seen, (std::vector<std::pair<long, long>>{{5, 12}, {5, 12}, {12, 12}}));

    std::string nowhere = m_dir.file("missing/dir/x.zip");
    EXPECT_EQ(z.zip(nowhere, 6).errorMessage(), "QvCompress: cannot create zip: " + nowhere);

    QvZip bad;
    bad.addFile("ok.txt", bytesOf("x"));
    bad.addFile("gone.txt", m_dir.file("does-not-exist"));
    EXPECT_EQ(bad.zip(m_dir.file("bad.zip"), 6).errorMessage(), "QvCompress: failed to add entry: gone.txt");
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("bad.zip")));
}

TEST_F(QvZipTest, ReaderLookupAndExtraction)
{
    ASSERT_EQ(m_dir.python("import zipfile\n"
                           "with zipfile.ZipFile('doc.zip', 'w') as z:\n"
                           "    z.writestr('word/document.xml', '<w:document/>', zipfile.ZIP_DEFLATED)\n"
                           "    z.writestr('stored.bin', bytes(range(256)) * 4, zipfile.ZIP_STORED)\n"
                           "    z.writestr('dir/', '')\n"),
        0);
    QvUnZip r;
    EXPECT_FALSE(r.contains("word/document.xml"));
    EXPECT_EQ(r.list().errorMessage(), "QvCompress: archive not open");
    EXPECT_EQ(r.extractToMemory("x").errorMessage(), "QvCompress: archive not open");
    ASSERT_TRUE(r.open(m_dir.file("doc.zip")).isOk());
    EXPECT_TRUE(r.isOpen());
    EXPECT_TRUE(r.contains("WORD/DOCUMENT.XML"));
    EXPECT_FALSE(r.contains("word"));
    auto entries = r.list().value();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].method, 8);
    EXPECT_EQ(entries[1].method, 0);
    EXPECT_TRUE(entries[2].isDir);
    EXPECT_GT(entries[0].mtime, 0);

    EXPECT_EQ(textOf(r.extractToMemory("Word/Document.xml").value()), "<w:document/>");
    EXPECT_EQ(r.extractToMemory("stored.bin").value().size(), 1024);
    EXPECT_EQ(r.extractToMemory("nope").errorMessage(), "QvCompress: entry not found: nope");

    std::string target = m_dir.file("fresh/out/deep/y.txt");
    ASSERT_TRUE(r.extractToFile("word/document.xml", target).isOk());
    EXPECT_EQ(m_dir.load("fresh/out/deep/y.txt"), "<w:document/>");
    EXPECT_FALSE(QvFileInfo::exists(target + ".qvpart"));

    ASSERT_FALSE(r.open(m_dir.file("tree/a.txt")).isOk());
    EXPECT_FALSE(r.isOpen());
    EXPECT_EQ(r.open(m_dir.file("none.zip")).errorMessage(), "QvCompress: cannot open zip: " + m_dir.file("none.zip"));
}

TEST_F(QvZipTest, DamagedEntryFailsAndKeepsTheOldFile)
{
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
    EXPECT_EQ(r.extractToFile("data.txt", m_dir.file("kept.txt")).errorMessage(),
        "QvCompress: extract failed: data.txt");
    EXPECT_EQ(m_dir.load("kept.txt"), "precious");
}

TEST_F(QvZipTest, UnzipProgressAndCancel)
{
    QvZip z;
    z.addDirectory("d");
    z.addFile("d/one.txt", bytesOf("123"));
    z.addDirectory("e");
    z.addFile("two.txt", bytesOf("4567"));
    ASSERT_TRUE(z.zip(m_dir.file("p.zip"), 6).isOk());

    QvUnZip r;
    ASSERT_TRUE(r.open(m_dir.file("p.zip")).isOk());
    std::vector<std::pair<long, long>> seen;
    r.setProgressCallback([&seen](long done, long total) {
        seen.emplace_back(done, total);
        return true;
    });
    ASSERT_TRUE(r.unzip(m_dir.file("out")).isOk());
    EXPECT_EQ(seen, (std::vector<std::pair<long, long>>{{0, 7}, {3, 7}, {3, 7}, {7, 7}}));
    EXPECT_EQ(m_dir.load("out/d/one.txt"), "123");
    EXPECT_EQ(m_dir.load("out/two.txt"), "4567");
    EXPECT_TRUE(QvFileInfo(m_dir.file("out/e")).isDir());

    r.setProgressCallback([](long done, long) { return done == 0; });
    EXPECT_EQ(r.unzip(m_dir.file("out2")).errorMessage(), "QvCompress: unzip canceled");
    EXPECT_EQ(m_dir.load("out2/d/one.txt"), "123");
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("out2/two.txt")));
}

TEST_F(QvZipTest, UnzipConfinesEveryEntry)
{
    mkdir(m_dir.file("outside").c_str(), 0755);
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
    struct {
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
    EXPECT_EQ(m_dir.load("target/ok.txt"), "ok");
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
    EXPECT_FALSE(linkEntry.unzip(m_dir.file("t2")).isOk());
    EXPECT_EQ(m_dir.load("t2/l"), "../outside");
    EXPECT_FALSE(QvFileInfo::exists(m_dir.file("outside/evil.txt")));
}
