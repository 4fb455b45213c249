/*
 * Checks how HTML is turned into plain text, along both roads the converter has. One road repairs
 * tag soup into well-formed XML under a single root and takes the text from that, leaving out page
 * furniture and blocks made mostly of links; the other strips tags directly and serves pages above
 * a size limit. Most tests are tables of input and expected output. The repaired XML is also
 * handed to xmllint, and fixture pages show what remains of a larger document.
 */
#include "binary/qvworker/tool/QvHtmlText.h"

#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Zero is passed for both limits unless a test sets one; maxDomBytes decides when a page is too
// long for the repairing road.
std::string htmlText(const std::string& html, int maxDomBytes = 0, int maxDepth = 0)
{
    QvHtmlText::Options options;
    options.maxDomBytes = maxDomBytes;
    options.maxDepth = maxDepth;
    return QvHtmlText::toText(html, options);
}

// 4194304 bytes is 4 MiB, the size that HugePageTakesTheFallbackRoad has to exceed.
std::string webText(const std::string& html) { return htmlText(html, 4194304, 256); }

std::string htmlFixture(const std::string& name)
{
    return qvTestReadFile(std::string(QV_TEST_FIXTURES) + "/html/" + name);
}

// xmllint's verdict on the repaired page: empty when well-formed, else its complaint. (--huge: our
// depth limit of 256 below the root is one level more than xmllint allows by default.)
std::string xmllintErrors(const std::string& xml)
{
    QvTestTempDir dir("xmllint");
    dir.save("page.xml", xml);
    int status = -1;
    const std::string out = qvTestRun("xmllint --huge --noout " + dir.file("page.xml") + " 2>&1", &status);
    // The status goes in front of the complaint so that a failure without any output still gives a
    // non-empty result.
    return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + out;
}

// Link text is made of 'l' and the tests pad with 't', so an expected string shows which part came
// from the link.
std::string links(int chars) { return "<a href=\"/l\">" + std::string(size_t(chars), 'l') + "</a>"; }

TEST(QvHtmlText, InlineAndBlockElementsGiveWordsAndLines)
{
    // Blocks and <br> are set apart by an empty line, while neighbouring spans join without a
    // blank unless the source has one. References are decoded once, so &amp;amp; ends as &amp;,
    // and &copy; stays as written. The title is not part of the text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>Hello <b>World</b></p>", "Hello World"},
        {"<span>a</span> <span>b</span>", "a b"},
        {"<span>a</span><span>b</span>", "ab"},
        {"<ul><li>One</li><li>Two</li></ul>", "One\n\nTwo"},
        {"a<br>b", "a\n\nb"},
        {"<div><p>a</p>\n\n\n<p>b</p></div>", "a\n\nb"},
        {"<p>a \t  b</p>", "a b"},
        {"a & b < c", "a & b < c"},
        {"<p>&copy; 2026&nbsp;x &amp;amp; &#x4E2D;</p>", "&copy; 2026 x &amp; 中"},
        {"", ""},
        {"<div><p> </p><br/></div>  \n\t", ""},
        {"<html><head><title>t</title></head><body>b</body></html>", "b"},
    };
    for (const auto& [html, expected] : cases)
        EXPECT_EQ(htmlText(html), expected) << html;
}

TEST(QvHtmlText, FurnitureBlocksAreDropped)
{
    // The class ad-banner removes a div but not a span inside a sentence. The match is not a plain
    // substring search: "adventure" stays although it begins with "ad", while "commentary" goes.
    // Values of role and aria-hidden match in any case. Markup inside a script is not parsed, and
    // a script that is never closed takes the rest of the page with it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<div class=\"ad-banner\">ad</div><p>x</p>", "x"},
        {"<div id=\"cookie_consent\">c</div><p>x</p>", "x"},
        {"<p>see <span class=\"ad-banner\">this</span></p>", "see this"},
        {"<div class=\"nav-bar main\">n</div><div class=\"shareButtons\">s</div><div class=\"commentary\">c</div>x",
            "x"},
        {"<div class=\"adventure\">a</div><div class=\"header\">h</div>", "a\n\nh"},
        {"<div role=\"Navigation\">n</div><div aria-hidden=\"TRUE\">h</div><div role=\"main\">m</div>", "m"},
        {"<nav>n</nav><footer>f</footer><aside>a</aside><form>f</form><svg>s</svg><iframe>i</iframe>x", "x"},
        {"<script>var s = \"<p>no</p>\";</script><p>x</p>", "x"},
        {"<p>a</p><script>var x = 1; <p>lost</p>", "a"},
    };
    for (const auto& [html, expected] : cases)
        EXPECT_EQ(htmlText(html), expected) << html;
}

TEST(QvHtmlText, BlocksMadeMostlyOfLinksAreDropped)
{
    // 120 characters, 70 or 50 of them link text; 39 characters all link text.
    EXPECT_EQ(htmlText("<div>" + links(70) + std::string(50, 't') + "</div>"), "");
    // 50 of 120 characters is about 42 per cent of links, which is kept; the 70 of 120 above is
    // about 58 per cent.
    EXPECT_EQ(
        htmlText("<div>" + links(50) + std::string(70, 't') + "</div>"), std::string(50, 'l') + std::string(70, 't'));
    EXPECT_EQ(htmlText("<div>" + links(39) + "</div>"), std::string(39, 'l'));
    // 40 to 99 characters: dropped from 80 per cent of links on.
    EXPECT_EQ(htmlText("<div>" + links(40) + std::string(10, 't') + "</div>"), "");
    // 39 of 50 characters is 78 per cent, just under the mark.
    EXPECT_EQ(
        htmlText("<div>" + links(39) + std::string(11, 't') + "</div>"), std::string(39, 'l') + std::string(11, 't'));
    // Characters are code points, not bytes.
    std::string wide;
    // Ten characters of three bytes each: counted in bytes the links would be 40 of 70, about 57
    // per cent, and the block would stay.
    for (int i = 0; i < 10; ++i)
        wide += "中";
    EXPECT_EQ(htmlText("<div>" + links(40) + wide + "</div>"), "") << "50 characters (70 bytes), 80% links";
}

TEST(QvHtmlText, NormalizeRepairsTagSoup)
{
    // Names become lower case but values keep theirs. An end tag closes what is still open inside
    // it, and a stray one vanishes. In href=/p/> the last slash is not part of the value, and the
    // link still takes content. A blank that begins a piece of text is written &#32;. References
    // of valid form pass through even when the name is unknown, while a malformed one has its
    // ampersand escaped. An unclosed comment or style swallows the rest.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<P CLASS=Main>Text</P>", "<qvroot><p class=\"Main\">Text</p></qvroot>"},
        {"<div><p>a</div>", "<qvroot><div><p>a</p></div></qvroot>"},
        {"</span>x", "<qvroot>x</qvroot>"},
        {"<img src=x>", "<qvroot><img src=\"x\"/></qvroot>"},
        {"a & b < c", "<qvroot>a &amp; b &lt;&#32;c</qvroot>"},
        {"<b>x</b> <i>y</i>", "<qvroot><b>x</b>&#32;<i>y</i></qvroot>"},
        {"<input checked value='say \"hi\"' a=1/>",
            "<qvroot><input checked=\"\" value=\"say &quot;hi&quot;\" a=\"1\"/></qvroot>"},
        {"<a href=/p/>l</a>", "<qvroot><a href=\"/p\">l</a></qvroot>"},
        {"<x/><y />z", "<qvroot><x/><y/>z</qvroot>"},
        {"<head><title>t</title><body>b", "<qvroot><head><title>t</title></head><body>b</body></qvroot>"},
        {"<!-- c --><!DOCTYPE html><?xml v?><p>a</p>", "<qvroot><p>a</p></qvroot>"},
        {"<![CDATA[a<b&c]]>", "<qvroot>a&lt;b&amp;c</qvroot>"},
        {"<p>a<!-- never closed <p>b", "<qvroot><p>a</p></qvroot>"},
        {"<p>a<style>x", "<qvroot><p>a</p></qvroot>"},
        {"<TEMPLATE>t</Template>x", "<qvroot>x</qvroot>"},
        {"&#65; &x; &#xZ; &", "<qvroot>&#65; &x; &amp;#xZ; &amp;</qvroot>"},
        {"< 3 <3", "<qvroot>&lt;&#32;3 &lt;3</qvroot>"},
        {"<p>unterminated", "<qvroot><p>unterminated</p></qvroot>"},
    };
    for (const auto& [html, expected] : cases)
        EXPECT_EQ(QvHtmlText::normalize(html, 0), expected) << html;
}

TEST(QvHtmlText, DepthLimitDropsDeeperTagsButKeepsTheirText)
{
    // The root does not count towards the limit: two div levels remain under it, and the third
    // loses its tags only.
    EXPECT_EQ(QvHtmlText::normalize("<div><div><div>deep</div></div></div>", 2),
        "<qvroot><div><div>deep</div></div></qvroot>");
    std::string deep;
    for (int i = 0; i < 1000; ++i)
        deep += "<div>";
    deep += "bottom";
    const std::string repaired = QvHtmlText::normalize(deep, 0);
    EXPECT_EQ(xmllintErrors(repaired), "");
    EXPECT_EQ(htmlText(deep), "bottom");
}

TEST(QvHtmlText, FallbackStripsTagsAndDecodesReferences)
{
    // 1114112 is 0x110000, one past the last Unicode code point, so both spellings turn into a
    // question mark, as zero does. Named references are replaced one after another, which is why
    // &amp;lt; ends as "<". Opening and closing block tags each give a line break. Unlike on the
    // other road, an unclosed script loses its tag but keeps its text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>a&amp;b</p>", "a&b"},
        {"&#x4E2D;&#25991;", "中文"},
        {"&#0; &#1114112; &#x110000;", "? ? ?"},
        {"&amp;lt;", "<"},
        {"&nbsp;&quot;&#39;&apos;&gt;", "\"''>"},
        {"a<br>b<p>c</p>d", "a\nb\nc\nd"},
        {"<DIV>a</Div>b<TABLE><Tr>c<LI>d", "a\nb\n\nc\nd"},
        {"<script>x</script>keep<style>y</style><SCRIPT>z</SCRIPT>", "keep"},
        {"<script>never closed <b>x</b>", "never closed x"},
        {"5 > 4", "5 4"},
        {"&#12345678; &#x; &#", "&#12345678; ? &#"},
        {"&# &#38; &#65a;", "&# & &#65a;"},
    };
    for (const auto& [html, expected] : cases)
        EXPECT_EQ(QvHtmlText::fallback(html), expected) << html;
    EXPECT_EQ(htmlText("<p>a&amp;b</p>", 10), "a&b") << "longer than maxDomBytes";
}

// The references are decoded in one forward pass: what a reference turns into is not read again.
TEST(QvHtmlText, FallbackDecodesEachNumericReferenceOnce)
{
    EXPECT_EQ(QvHtmlText::fallback("&#38;#65;"), "&#65;");
    // Reading the result again would turn &#x26; into an ampersand and then &#65; into "A"; one
    // pass stops after the first reference.
    EXPECT_EQ(QvHtmlText::fallback("&#38;#x26;#65;"), "&#x26;#65;");
}

TEST(QvHtmlText, HugePageTakesTheFallbackRoad)
{
    std::string page = "<html><body>";
    std::string expected;
    // Each paragraph adds two line feeds to the expected text, one for its end tag and one for the
    // next start tag. The last has no successor and the ends are trimmed, hence the resize by 2
    // below.
    while (page.size() < (4u << 20) + 1000) {
        page += "<p>&#20013;&#x6587; &# &#38;</p>";
        expected += "中文 &# &\n\n";
    }
    expected.resize(expected.size() - 2);
    EXPECT_EQ(webText(page), expected);
}

TEST(QvHtmlText, CorpusPagesRepairIntoWellFormedXml)
{
    for (const char* name : {"navigation.html", "scripts.html", "soup.html", "chinese.html"}) {
        const std::string page = htmlFixture(name);
        // Stops the test on a missing fixture, which would otherwise pass as a well-formed empty
        // page and keep the loop that fills big from ever ending.
        ASSERT_FALSE(page.empty()) << name;
        EXPECT_EQ(xmllintErrors(QvHtmlText::normalize(page, 0)), "") << name;
        EXPECT_EQ(xmllintErrors(QvHtmlText::normalize(page, 3)), "") << name;
    }
    std::string big;
    while (big.size() < (1u << 20))
        big += htmlFixture("soup.html");
    EXPECT_EQ(xmllintErrors(QvHtmlText::normalize(big, 0)), "");
}

TEST(QvHtmlText, CorpusPagesKeepTheirContentOnly)
{
    // Blanks between blocks end a run of line breaks, so runs of more than two line feeds remain.
    EXPECT_EQ(webText(htmlFixture("navigation.html")),
        "CMake notes\n\n\n\n\n"
        "Setting the install prefix\n\n"
        "Pass -DCMAKE_INSTALL_PREFIX=/opt/app when you configure the build.\n\n"
        "The default is /usr/local on Unix systems.\n\n\n"
        "Configure\n\nBuild\n\nInstall\n\n\n\n"
        "Variable\n\nMeaning\n\nDESTDIR\n\nstaging root\n\n\n"
        "Read the manual for details.");
    const std::string scripts = webText(htmlFixture("scripts.html"));
    EXPECT_EQ(scripts, "Before the code.\n\ncdata <with> & markup\n\nAfter the code.");
    const std::string soup = webText(htmlFixture("soup.html"));
    // The parts are looked up one by one, so the layout between them is left open here.
    for (const char* part : {"First paragraph", "Second bold both italic? end", "unclosed in div", "stray end tag",
             "line after break", "link with slash", "query", "a & b < c, 5 > 4, <kept> 中文 &amp;", "cell one",
             "row two", "three", "attribute spacing", "trailing < lone and <3 hearts", "tab and spaces"})
        EXPECT_NE(soup.find(part), std::string::npos) << part << "\n" << soup;
    EXPECT_EQ(
        webText(htmlFixture("chinese.html")), "中文标题\n\n这是一段正文，含有“引号”与 emoji 😀。\n\n日本語のテキスト");
}

} // namespace
