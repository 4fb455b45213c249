/*
 * Runs a settings store through real files in a temporary directory and checks what it reads,
 * returns and writes. Values are read or set in memory under full keys such as "a.b.deep", and
 * sync() puts them on disk. Log sinks catch the warnings, so a test sees both the fallback value
 * and the reason given for it. Python's configparser acts as a second reader of the written files,
 * so the format is not judged by the store's own parser alone.
 */
#include "QvCore/QvSettings.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

class QvSettingsTest : public ::testing::Test
{
protected:
    // Python's configparser reading the file: one line "full key=value" per entry, top-level
    // keys (which configparser does not allow) read through a section put in front of them.
    std::string pythonView(const std::string& name)
    {
        // C++ turns \\x00 into \x00, which Python reads as a NUL, so the added section cannot be
        // confused with an ordinary group name. The print line drops that name again: z comes out
        // as "z=top", while deep under [a.b] comes out as "a.b.deep=...".
        const std::string script = "import configparser, sys\n"
                                   "c = configparser.ConfigParser(interpolation=None, delimiters=('=',),\n"
                                   "                              comment_prefixes=(';',))\n"
                                   "c.optionxform = str\n"
                                   "c.read_string('[\\x00top]\\n' + open(sys.argv[1], encoding='utf-8').read())\n"
                                   "for s in c.sections():\n"
                                   "    for k, v in c[s].items():\n"
                                   "        print((k if s == '\\x00top' else s + '.' + k) + '=' + v)\n";
        m_dir.save("view.py", script);
        int status = -1;
        std::string out = qvTestRun("/usr/bin/python3 " + m_dir.file("view.py") + " " + m_dir.file(name), &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    static std::string ourView(const QvSettings& s, const std::vector<std::string>& keys)
    {
        std::string out;
        for (const std::string& k : keys)
            out += k + "=" + s.getValue(k) + "\n";
        return out;
    }

    QvTestTempDir m_dir;
};

} // namespace

TEST_F(QvSettingsTest, ReadsLinesGroupsQuotesAndCommentsAndWarnsOnBadLines)
{
    m_dir.save("in.ini",
        "\xEF\xBB\xBF;c\n#x=1\n  a = 1 \n[g]\nb=\"q\"\nc=\"open\nno equals sign\n= 5\nb = later\n[]\nd=2\ne=b=c\n");
    QvTestLogSink log;
    QvSettings s;
    ASSERT_TRUE(s.open(m_dir.file("in.ini")));
    EXPECT_EQ(s.getValue("#x"), "1");
    EXPECT_EQ(s.getValue("a"), "1");
    EXPECT_EQ(s.getValue("g.b"), "later");
    EXPECT_EQ(s.getValue("g.c"), "\"open");
    // The empty header [] leaves group g, so the key is "d" and not "g.d".
    EXPECT_EQ(s.getValue("d"), "2");
    EXPECT_EQ(s.getValue("e"), "b=c");
    EXPECT_FALSE(s.hasValue("no equals sign"));
    EXPECT_TRUE(log.holds("QvSettings: Unmatched quote at line 6: c=\"open (keeping original value)"));
    EXPECT_TRUE(log.holds("QvSettings: Empty key found at line 8, skipped: = 5"));
    EXPECT_TRUE(log.holds("QvSettings: Duplicate key 'g.b' at line 9, overwriting previous value 'q'"));
}

TEST_F(QvSettingsTest, TypedReadsTakeTheirDefaultOnBadTextWithAWarning)
{
    m_dir.save("t.ini", "t=1\nf=false\nT=TRUE\nn=-42\nbad=12abc\nx=2.5\nempty=\n");
    QvSettings s;
    ASSERT_TRUE(s.open(m_dir.file("t.ini")));
    // Created after open(), so the empty record list below speaks for the four bool reads alone.
    QvTestLogSink log;
    EXPECT_TRUE(s.getBool("t", false));
    EXPECT_FALSE(s.getBool("f", true));
    EXPECT_TRUE(s.getBool("missing", true));
    EXPECT_TRUE(s.getBool("empty", true));
    EXPECT_TRUE(log.records().empty());
    // The default is false as well, so only the warning shows that "TRUE" was rejected: the
    // accepted words are case-sensitive.
    EXPECT_FALSE(s.getBool("T", false));
    EXPECT_TRUE(
        log.holds("QvSettings::getBool(\"T\") failed: value \"TRUE\" is not a valid bool (expected true/false, 1/0)"));
    EXPECT_EQ(s.getInt("n", 0), -42);
    // The whole text must be a number; the leading 12 is not taken.
    EXPECT_EQ(s.getInt("bad", 7), 7);
    EXPECT_TRUE(
        log.holds("QvSettings::getInt(\"bad\") failed: value \"12abc\" is not a valid integer, using default: 7"));
    EXPECT_EQ(s.getDouble("x", 0), 2.5);
    EXPECT_EQ(s.getDouble("bad", 1.5), 1.5);
    EXPECT_TRUE(log.holds("is not a valid double, using default: "));
}

TEST_F(QvSettingsTest, GroupStackAddressesKeysRelativeToTheOpenGroups)
{
    // The dot in x.k adds a group level, so the first entry's full key is a.b.x.k. Inside a and b,
    // "x" is therefore a group, while "k" is not, as nothing starts with a.b.k.
    m_dir.save("g.ini", "[a.b]\nx.k=1\n[grp2]\nk=2\n");
    QvTestLogSink log;
    QvSettings s;
    ASSERT_TRUE(s.open(m_dir.file("g.ini")));
    EXPECT_FALSE(s.beginGroup(""));
    EXPECT_TRUE(log.holds("QvSettings::beginGroup: group name cannot be empty"));
    EXPECT_TRUE(s.beginGroup("a"));
    EXPECT_TRUE(s.beginGroup("b"));
    EXPECT_EQ(s.getFullKey("c"), "a.b.c");
    EXPECT_TRUE(s.hasGroup("x"));
    EXPECT_FALSE(s.hasGroup("k"));
    EXPECT_EQ(s.getValue("x.k"), "1");
    s.endGroup();
    s.endGroup();
    // One call more than the groups opened, since the refused empty name pushed nothing. It must
    // leave the stack empty and do no harm.
    s.endGroup();
    EXPECT_EQ(s.getFullKey("c"), "c");

    // A group without keys is still pushed: what is set next goes into it.
    EXPECT_FALSE(s.beginGroup("grp"));
    EXPECT_TRUE(log.holds("QvSettings::beginGroup: group [grp] not exists in ini data"));
    s.setValue("k", "v");
    s.endGroup();
    EXPECT_EQ(s.getValue("grp.k"), "v");
    // "grp" is a prefix of "grp2" but not its group.
    EXPECT_TRUE(s.hasGroup("grp"));
    EXPECT_EQ(QvSettings::splitGroupAndKey("a.b.c"), std::make_pair(std::string("a.b"), std::string("c")));
    EXPECT_EQ(QvSettings::splitGroupAndKey("c"), std::make_pair(std::string(), std::string("c")));
}

TEST_F(QvSettingsTest, NothingIsReadOrSetBeforeASuccessfulOpen)
{
    QvSettings s;
    s.setValue("k", "v");
    EXPECT_EQ(s.getValue("k", "dflt"), "dflt");
    EXPECT_FALSE(s.hasValue("k"));
    s.sync();

    // A missing file is created empty; syncing no values leaves it empty.
    const std::string missing = m_dir.file("new.ini");
    ASSERT_TRUE(s.open(missing));
    s.sync();
    struct stat st
    {};
    ASSERT_EQ(stat(missing.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // An unreadable file fails the open and closes the object.
    ASSERT_TRUE(s.open(missing));
    // The failed open below discards this value, so the next read gives the default and not "v".
    s.setValue("k", "v");
    EXPECT_FALSE(s.open(m_dir.file("no-dir/x.ini")));
    EXPECT_EQ(s.getValue("k", "dflt"), "dflt");
    EXPECT_FALSE(s.open(m_dir.path()));
}

TEST_F(QvSettingsTest, WrittenFileReadsTheSameInPythonConfigparserAndBack)
{
    QvSettings s;
    ASSERT_TRUE(s.open(m_dir.file("w.ini")));
    s.setValue("z", "top");
    s.setValue("a.k", "in a");
    s.setValue("b.k", "in b");
    s.setValue("a.b.deep", "\xE4\xB8\xAD\xE6\x96\x87");
    s.setBool("b.flag", true);
    s.setInt("b.n", -7);
    s.sync();
    // Top-level keys must come first, since below a header they would be read as part of that
    // group. The rest follows the order of the full keys, not of the calls: a.b.deep sorts before
    // a.k, so [a.b] stands before [a].
    EXPECT_EQ(m_dir.load("w.ini"),
        "z=top\n\n[a.b]\ndeep=\xE4\xB8\xAD\xE6\x96\x87\n\n[a]\nk=in a\n\n[b]\nflag=true\nk=in b\nn=-7\n");
    const std::vector<std::string> keys = {"a.b.deep", "a.k", "b.flag", "b.k", "b.n", "z"};
    std::string python = pythonView("w.ini");
    EXPECT_EQ(python, "z=top\na.b.deep=\xE4\xB8\xAD\xE6\x96\x87\na.k=in a\nb.flag=true\nb.k=in b\nb.n=-7\n");

    QvSettings back;
    ASSERT_TRUE(back.open(m_dir.file("w.ini")));
    EXPECT_EQ(ourView(back, keys), ourView(s, keys));

    // A file configparser wrote ("key = value", sections) reads into the same full keys.
    m_dir.save("py.py",
        "import configparser\nc = configparser.ConfigParser(interpolation=None)\nc.optionxform = str\n"
        "c['net'] = {'Host': 'example.org', 'port': '8080'}\nc['net.tls'] = {'verify': 'true'}\n"
        "c.write(open('py.ini', 'w'))\n");
    // The script writes py.ini by a relative name, so it has to run in the temporary directory for
    // open() to find the file.
    ASSERT_EQ(m_dir.shell("/usr/bin/python3 py.py"), 0);
    QvSettings py;
    ASSERT_TRUE(py.open(m_dir.file("py.ini")));
    EXPECT_EQ(py.getValue("net.Host"), "example.org");
    EXPECT_EQ(py.getInt("net.port", 0), 8080);
    EXPECT_TRUE(py.getBool("net.tls.verify", false));
}

TEST_F(QvSettingsTest, DoublesReadBackAsTheSameValueHereAndInPython)
{
    // Values such as 0.1 and 1.0 / 3.0 have no exact binary form, and a double can need 17
    // significant digits to come back unchanged. The comparisons below are exact, with no
    // tolerance.
    const double values[] = {2.5, 0.1, 1e-10, -3.0e-300, 6.02214076e23, 1.0 / 3.0, 123456789.123456789};
    QvSettings s;
    ASSERT_TRUE(s.open(m_dir.file("d.ini")));
    for (int i = 0; i < int(std::size(values)); ++i)
        s.setDouble("d.v" + std::to_string(i), values[i]);
    s.sync();

    QvSettings back;
    ASSERT_TRUE(back.open(m_dir.file("d.ini")));
    std::string lines = pythonView("d.ini");
    for (int i = 0; i < int(std::size(values)); ++i) {
        const std::string key = "d.v" + std::to_string(i);
        // NAN equals nothing, itself included, so a read that falls back to its default cannot
        // pass.
        EXPECT_EQ(back.getDouble(key, NAN), values[i]) << key;
        const size_t at = lines.find(key + "=");
        ASSERT_NE(at, std::string::npos) << lines;
        // Python prints the value's text untouched. The offset skips the key and the '=', 5
        // characters for "d.v0", and strtod() parses from there.
        EXPECT_EQ(std::strtod(lines.c_str() + at + key.size() + 1, nullptr), values[i]) << key;
    }
}

TEST_F(QvSettingsTest, TextTheFileCannotCarryIsRefusedAndLeavesTheValuesAsTheyWere)
{
    QvSettings s;
    ASSERT_TRUE(s.open(m_dir.file("r.ini")));
    s.setValue("ok", "kept");
    QvTestLogSink log;
    // These texts would change their meaning on the way through the file. A line break would start
    // a new entry, "a=b" would come back as key a with value "b=v", ";c" as a comment, and "g. k"
    // would lose its blank and become g.k.
    const std::pair<std::string, std::string> refused[] = {
        {"ok", "two\nlines"},
        {"ok", "cr\rhere"},
        {"g.k\n[evil]", "v"},
        {"a=b", "v"},
        {"[x]", "v"},
        {";c", "v"},
        {"g.;c", "v"},
        {"g.", "v"},
        {".k", "v"},
        {"g. k", "v"},
    };
    for (const auto& [key, value] : refused) {
        s.setValue(key, value);
        EXPECT_TRUE(log.holds("refused")) << key;
    }
    s.sync();
    EXPECT_EQ(m_dir.load("r.ini"), "ok=kept\n");
    EXPECT_EQ(pythonView("r.ini"), "ok=kept\n");
}

// A settings file reached through links (a relative one to another link, then an absolute one):
// sync writes the target, and the links stay links to it.
TEST_F(QvSettingsTest, SyncThroughALinkWritesItsTargetAndKeepsTheLink)
{
    ASSERT_EQ(m_dir.shell("mkdir real conf && printf 'a=1\\n' > real/app.ini && ln -s \"$PWD/real/app.ini\" "
                          "real/current.ini && ln -s ../real/current.ini conf/app.ini"),
        0);
    QvSettings s;
    ASSERT_TRUE(s.open(m_dir.file("conf/app.ini")));
    EXPECT_EQ(s.getValue("a"), "1");
    s.setValue("a", "2");
    s.sync();
    EXPECT_EQ(m_dir.load("real/app.ini"), "a=2\n");
    // readlink shows one step of each link, sed cuts the temporary directory's own path off the
    // absolute one, and the listing shows that sync() left no extra file in either directory.
    EXPECT_EQ(qvTestRun("cd '" + m_dir.path()
                  + "' && readlink conf/app.ini real/current.ini | sed '2s|.*/real/|/real/|'" + " && ls -A conf real"),
        "../real/current.ini\n/real/app.ini\nconf:\napp.ini\n\nreal:\napp.ini\ncurrent.ini\n");
}
