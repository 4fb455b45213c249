/*
 * Checks how replies from a search service become a numbered text list. JSON arrays and RSS bodies
 * each go through their own collector, which appends ready-made entries (title line, indented
 * link, indented snippet) to a vector owned by the caller; the formatter then numbers those
 * entries. The field, tag and entity helpers are also tested alone, since the exact text of an
 * entry depends on them.
 */
#include "binary/qvworker/tool/QvSearchResultReader.h"

#include "tests/common/QvTestBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> jsonEntries(const std::string& text)
{
    std::vector<std::string> results;
    collectJsonResults(qvTestJson(text), results);
    return results;
}

std::vector<std::string> rssEntries(const std::string& body)
{
    std::vector<std::string> results;
    collectRssResults(body, results);
    return results;
}

TEST(QvSearchResultReader, FieldIsTheFirstNonEmptyStringAmongTheKeys)
{
    // The order of this list decides, not the order in the object. An empty string or a value of
    // another type is passed over and the next key is tried, so "title":"" yields "Second"; blanks
    // around a value are kept.
    const std::vector<std::string> keys = {"title", "Title", "heading"};
    EXPECT_EQ(searchField(qvTestJson(R"({"title":"","Title":"Second","heading":"Third"})"), keys), "Second");
    EXPECT_EQ(searchField(qvTestJson(R"({"title":7,"heading":" kept as is "})"), keys), " kept as is ");
    EXPECT_EQ(searchField(qvTestJson(R"({"title":{"x":1},"Title":["a"]})"), keys), "");
    EXPECT_EQ(searchField(qvTestJson(R"(["title"])"), keys), "") << "not an object";
}

TEST(QvSearchResultReader, JsonElementsBecomeEntriesOfUpToThreeLines)
{
    const std::vector<std::string> entries = jsonEntries(R"([
        {"title":"T1","url":"http://a/1","content":"C1"},
        {"Text":"Heading - the rest - and more","FirstURL":"http://b/"},
        {"snippet":"only a snippet"},
        {"href":"http://only/link"},
        {"body":" - starts with the dash"},
        {"nothing":"usable"},
        "not an object",
        {"Topics":[{"Text":"inner - x","FirstURL":"http://inner/"}],"Name":"group"},
        {"Topics":[],"Text":"Group with text - read","FirstURL":"http://g/"},
        {"title":"a &amp; b","link":"  http://c/  "}
    ])");
    // Ten elements give six entries. A text without a title is split at its first " - ", so
    // "Heading - the rest - and more" keeps the second dash in the snippet. A snippet alone gets a
    // placeholder title, a link alone does not. The group with only Topics and Name yields
    // nothing, not even its inner topic. Entities and blanks stay as received, so the last link
    // shows four leading blanks: two of indent and two of its own.
    const std::vector<std::string> expected = {
        "T1\n  http://a/1\n  C1\n",
        "Heading\n  http://b/\n  the rest - and more\n",
        "(无标题)\n  only a snippet\n",
        "  http://only/link\n",
        "Group with text\n  http://g/\n  read\n",
        "a &amp; b\n    http://c/  \n",
    };
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(jsonEntries(R"({"results":[{"title":"x"}]})").empty()) << "only an array is a list";
}

TEST(QvSearchResultReader, EntitiesDecodeOneLevelInTableOrder)
{
    // "&amp;" has to be replaced last. Done first, "&amp;lt;" would turn into "&lt;" and then into
    // "<", which is two levels. Of the numeric forms only the two for the apostrophe are decoded.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&lt;b&gt; &quot;q&quot; &apos;a&#39;b&#x27;", "<b> \"q\" 'a'b'"},
        {"x&nbsp;y", "x y"},
        {"&amp;lt; stays one level", "&lt; stays one level"},
        {"&amp;amp;", "&amp;"},
        {"&#65; &#x41; &copy;", "&#65; &#x41; &copy;"},
        {"a & b", "a & b"},
    };
    for (const auto& [input, output] : cases)
        EXPECT_EQ(htmlUnescapeStr(input), output) << input;
}

TEST(QvSearchResultReader, TagContentIsTheFirstExactElementUnwrappedFromCdata)
{
    EXPECT_EQ(rssTagContent("<title>One</title><title>Two</title>", "title"), "One");
    // The content is returned raw: entities inside CDATA are left for a later step. The wrapper is
    // removed only when it spans the whole content, which is why the row with a tail keeps it.
    EXPECT_EQ(rssTagContent("<title><![CDATA[A &amp; <B>]]></title>", "title"), "A &amp; <B>");
    // The opening mark takes 9 bytes and the closing one 3, so 12 is the shortest length that can
    // be unwrapped.
    EXPECT_EQ(rssTagContent("<title><![CDATA[]]></title>", "title"), "") << "exactly 12 bytes";
    EXPECT_EQ(rssTagContent("<title><![CDATA[x]]> tail</title>", "title"), "<![CDATA[x]]> tail");
    EXPECT_EQ(rssTagContent("<title lang=\"en\">x</title>", "title"), "");
    EXPECT_EQ(rssTagContent("<title>never closed", "title"), "");
    EXPECT_EQ(rssTagContent("<link> keeps blanks </link>", "link"), " keeps blanks ");
}

TEST(QvSearchResultReader, RssItemsGiveTitleLinkAndOneLineSnippet)
{
    // The first description fixes the order of steps: entities are decoded once, then tags are
    // removed, then runs of blanks become one. Removing tags first would leave "<p>" in the text,
    // and a second decoding would turn "&gt;" into ">".
    const std::string body = "<?xml version=\"1.0\"?><rss><channel><title>Feed title</title>"
                             "<item><title><![CDATA[CMake &amp; install]]></title>"
                             "<link>https://cmake.org/?a=1&amp;b=2</link>"
                             "<description>&lt;p&gt;First\n  paragraph&lt;/p&gt;\t\r\n&lt;br/&gt;second "
                             "line &amp;gt; done</description></item>"
                             "<item><description><![CDATA[<b>only</b>   text]]></description></item>"
                             "<item><guid>nothing we read</guid></item>"
                             "<item><title>Last</title><link>http://last/</link>"
                             "</channel></rss>";
    // An RSS item without title and link gives just its indented snippet, with no placeholder
    // title as in the JSON case. The item holding only a guid gives no entry, and the feed's own
    // title is not taken for a result.
    const std::vector<std::string> expected = {
        "CMake & install\n  https://cmake.org/?a=1&b=2\n  First paragraph second line &gt; done\n",
        "  only text\n",
    };
    EXPECT_EQ(rssEntries(body), expected) << "an item without its end ends the collection";
    EXPECT_TRUE(rssEntries("<rss><channel></channel></rss>").empty());
}

TEST(QvSearchResultReader, ListShowsAtMostMaxEntriesAndCountsThemAll)
{
    EXPECT_EQ(formatSearchResults({}, 5), "未从搜索服务获取到结果（可能无匹配，或服务返回了空列表）。");
    std::vector<std::string> entries;
    for (int i = 1; i <= 15; ++i)
        entries.push_back("T" + std::to_string(i) + "\n  http://x/" + std::to_string(i) + "\n");
    const std::string five = formatSearchResults(entries, 5);
    // The heading gives the full count of 15 even though 5 are shown.
    EXPECT_EQ(five.substr(0, five.find('\n') + 1), "网络搜索结果（共 15 条，以下展示前 5 条）:\n");
    EXPECT_NE(five.find("5. T5\n  http://x/5\n\n"), std::string::npos);
    EXPECT_EQ(five.find("6. "), std::string::npos);
    // The number is put straight before the entry, so an entry that starts with its link keeps the
    // indent after "2. ". When fewer entries exist than allowed, the heading names the real number
    // shown.
    EXPECT_EQ(formatSearchResults({"A\n", "  http://b/\n", "C\n  c\n"}, 5),
        "网络搜索结果（共 3 条，以下展示前 3 条）:\n1. A\n\n2.   http://b/\n\n3. C\n  c\n\n");
}

} // namespace
