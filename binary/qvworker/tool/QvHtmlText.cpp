/*
 * Turns web pages into readable plain text. The main path rewrites loose HTML into balanced markup
 * with normalize, parses that into a tree and collects its text, leaving out menus, advertisements
 * and similar blocks. If the page is empty, too large or not parsed, fallback works on the raw
 * characters, without judging blocks. Both paths end in htmlSqueeze, which tidies the white space.
 * Tag names are lowered before they are compared, since the tables hold lower-case names.
 */
#include "binary/qvworker/tool/QvHtmlText.h"

#include "QvCore/QvDom.h"
#include "QvCore/QvString.h"
#include "QvCore/QvUtf8Iterator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Replaces a depth option of 0 or less, both when normalize builds the markup and when the tree is
// walked.
constexpr int kDefaultDepth = 256;

// Character counts for one block; link is the part of text that lies inside "a" elements, so it
// can't exceed text.
struct HtmlTextStat
{
    int text = 0;
    int link = 0;
};

bool isHtmlSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes from 0x80 up are accepted so that names with UTF-8 characters stay whole. The parser's
// input is built from these names, so the rule also decides what counts as a tag.
bool isNameStartByte(char c)
{
    return c == ':' || c == '_' || isAsciiLetter(c) || static_cast<unsigned char>(c) >= 0x80;
}

bool isNameByte(char c) { return isNameStartByte(c) || isAsciiDigit(c) || c == '-' || c == '.'; }

// Changes ASCII letters only and never the length, so an offset found in a lowered copy is valid
// in the original. The fallback method depends on this.
char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string htmlLowerStr(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = lowerByte(c);
    return out;
}

template <size_t N>
bool isListedName(const std::array<const char*, N>& table, const std::string& name)
{
    return std::any_of(table.begin(), table.end(), [&](const char* entry) { return name == entry; });
}

// These elements are dropped with everything inside them, by the text collector and the link
// statistics alike. The collector asks this first, so a name that is also in the block table is
// still dropped.
bool isHtmlSkipTag(const std::string& name)
{
    static constexpr std::array<const char*, 12> k = {
        "script", "style", "head", "noscript", "template", "svg", "iframe", "canvas", "nav", "footer", "aside", "form"};
    return isListedName(k, name);
}

bool isHtmlBlockTag(const std::string& name)
{
    static constexpr std::array<const char*, 37> k = {"address", "article", "aside", "blockquote", "br", "dd", "div",
        "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header",
        "hr", "li", "main", "nav", "ol", "p", "pre", "section", "table", "tbody", "td", "tfoot", "th", "thead", "tr",
        "ul"};
    return isListedName(k, name);
}

// Elements without content: normalize writes them self-closed and ignores closing tags for them,
// so they never enter its stack of open elements.
bool isHtmlVoidTag(const std::string& name)
{
    static constexpr std::array<const char*, 18> k = {"area", "base", "basefont", "br", "col", "embed", "frame", "hr",
        "img", "input", "isindex", "keygen", "link", "meta", "param", "source", "track", "wbr"};
    return isListedName(k, name);
}

// Short words must match exactly, because as prefixes they would hit ordinary words: "ad" would
// catch "address". The longer ones also match as prefixes, so "sponsoring" is caught by "sponsor".
bool isHtmlNoiseToken(const std::string& token)
{
    static constexpr std::array<const char*, 58> kExact = {"ad", "ads", "adv", "adbox", "advert", "adverts",
        "advertisement", "advertising", "banner", "banners", "sponsor", "sponsors", "sponsored", "promo", "promos",
        "promotion", "sidebar", "sidebars", "cookie", "cookies", "consent", "gdpr", "newsletter", "subscribe",
        "subscription", "share", "sharing", "sharebar", "social", "socials", "related", "recommend", "recommended",
        "recommendation", "recommendations", "comment", "comments", "disqus", "footer", "nav", "navbar", "navigation",
        "menu", "breadcrumb", "breadcrumbs", "pagination", "pager", "popup", "modal", "overlay", "toolbar", "widget",
        "widgets", "tagcloud", "tags", "outbrain", "taboola", "adsbygoogle"};
    static constexpr std::array<const char*, 16> kPrefix = {"advert", "sponsor", "promo", "newsletter", "subscribe",
        "sidebar", "breadcrumb", "pagination", "comment", "related", "recommend", "share", "social", "outbrain",
        "taboola", "adsbygoogle"};
    return isListedName(kExact, token)
        || std::any_of(kPrefix.begin(), kPrefix.end(), [&](const char* p) { return str_startsWith(token, p); });
}

// Class and id values are split at every byte that is no ASCII letter or digit.
bool isHtmlNoiseName(const std::string& value)
{
    // The loop runs one step past the end, where the '\0' acts as a separator and the last word
    // gets tested too. "post-share_btn" is split into "post", "share" and "btn", and "share" makes
    // it noise.
    std::string token;
    for (size_t i = 0; i <= value.size(); ++i) {
        const char c = i < value.size() ? value[i] : '\0';
        if (isAsciiLetter(c) || isAsciiDigit(c)) {
            token += lowerByte(c);
            continue;
        }
        if (!token.empty() && isHtmlNoiseToken(token))
            return true;
        token.clear();
    }
    return false;
}

bool isNoiseRole(const std::string& role)
{
    static constexpr std::array<const char*, 5> k = {"navigation", "complementary", "banner", "contentinfo", "search"};
    return isListedName(k, role);
}

// Length of a well-formed reference at text[i] == '&' ("&name;", "&#123;", "&#x1F;"), else 0.
size_t referenceLength(std::string_view text, size_t i)
{
    // For "&#x1F;" j passes '#' and 'x', then run takes the two digits and stops at index 5 on
    // ';', giving 6. At least one character is needed between the prefix and ';', so "&;" gives 0.
    // Whether a named reference is known is not checked.
    size_t j = i + 1;
    auto run = [&](auto accept) {
        const size_t start = j;
        while (j < text.size() && accept(text[j]))
            ++j;
        return j > start;
    };
    bool digits;
    if (j < text.size() && text[j] == '#') {
        ++j;
        if (j < text.size() && (text[j] == 'x' || text[j] == 'X')) {
            ++j;
            digits = run([](char c) { return str_hexDigitValue(c) >= 0; });
        } else {
            digits = run(isAsciiDigit);
        }
    } else {
        digits = run([](char c) { return isAsciiLetter(c) || isAsciiDigit(c); });
    }
    return digits && j < text.size() && text[j] == ';' ? j + 1 - i : 0;
}

// Well-formed references stay as they are, so the parser can decode them; escaping their '&' would
// show them literally. "a & b &lt; c" becomes "a &amp; b &lt; c". Quotes matter only inside an
// attribute value, which readAttributes always encloses in double quotes.
void htmlEscapedAppend(std::string& out, std::string_view text, bool inAttribute)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<')
            out += "&lt;";
        else if (c == '"' && inAttribute)
            out += "&quot;";
        else if (c == '&' && referenceLength(text, i) == 0)
            out += "&amp;";
        else
            out += c;
    }
}

// The needle must already be lower case, as only the text is lowered. The bound is written as a
// sum because text.size() minus the needle's length would wrap around for a short text.
size_t findNoCase(const std::string& text, const std::string& lowerNeedle, size_t from)
{
    for (size_t i = from; i + lowerNeedle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < lowerNeedle.size() && lowerByte(text[i + k]) == lowerNeedle[k])
            ++k;
        if (k == lowerNeedle.size())
            return i;
    }
    return std::string::npos;
}

// Code points: every byte except UTF-8 continuation bytes.
int codePoints(const std::string& text)
{
    // Makes the thresholds in isLinkFarm mean characters and not bytes: two Chinese characters
    // take six bytes but count as 2.
    return int(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Adds up the text below a node. Once inside an "a" element, inLink stays true for everything
// beneath it, so text in a span within a link counts as link text. Nodes deeper than the limit are
// not counted.
void htmlStatText(const QvDomNode& node, HtmlTextStat& stat, bool inLink, int depth, int limit)
{
    if (depth > limit)
        return;
    for (QvDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (child.isText() || child.isCDATASection()) {
            const int n = codePoints(child.nodeValue());
            stat.text += n;
            if (inLink)
                stat.link += n;
        } else if (child.isElement()) {
            const std::string name = htmlLowerStr(child.toElement().tagName());
            if (!isHtmlSkipTag(name))
                htmlStatText(child, stat, inLink || name == "a", depth + 1, limit);
        }
    }
}

// One sign is enough. Class and id are searched word by word, while role and aria-hidden must
// match as a whole, apart from case.
bool isNoiseBlock(const QvDomElement& element)
{
    return isHtmlNoiseName(element.attribute("class", "")) || isHtmlNoiseName(element.attribute("id", ""))
        || isNoiseRole(htmlLowerStr(element.attribute("role", "")))
        || htmlLowerStr(element.attribute("aria-hidden", "")) == "true";
}

// Blocks made mostly of links are menus and link lists, not content.
bool isLinkFarm(const QvDomNode& block, int limit)
{
    HtmlTextStat stat;
    htmlStatText(block, stat, false, 0, limit);
    const int t = stat.text;
    const int l = stat.link;
    // Short blocks are never judged, since one link in a brief sentence would tip them. From 40 to
    // 99 characters four fifths must be links: 40 of 50 is a link list, 39 is not. From 100
    // characters on, half is enough: 60 of 120.
    if (t < 40)
        return false;
    if (t < 100)
        return 5 * l >= 4 * t;
    return 2 * l >= t;
}

// Appends the text below a node in document order. Inline elements are walked without a break, so
// a word split by markup stays whole; a block is set off by line feeds. "<p>a</p><p>b</p>" gives
// "\na\n\nb\n", which htmlSqueeze turns into "a\n\nb".
void htmlCollectText(const QvDomNode& node, std::string& out, int depth, int limit)
{
    if (depth > limit)
        return;
    for (QvDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (child.isText() || child.isCDATASection()) {
            out += child.nodeValue();
            continue;
        }
        if (!child.isElement())
            continue;
        const QvDomElement element = child.toElement();
        const std::string name = htmlLowerStr(element.tagName());
        if (isHtmlSkipTag(name))
            continue;
        // Only names in the block table reach the noise tests below. "html" and "body" are not in
        // it, so a class on the body can't discard the whole page.
        if (!isHtmlBlockTag(name)) {
            htmlCollectText(child, out, depth + 1, limit);
            continue;
        }
        // The link test comes last because it walks the block's whole subtree, while the other
        // looks only at attributes.
        if (isNoiseBlock(element) || isLinkFarm(child, limit))
            continue;
        out += '\n';
        htmlCollectText(child, out, depth + 1, limit);
        out += '\n';
    }
}

// Blank runs become one space, line-break runs at most two line feeds; both ends trimmed.
std::string htmlSqueeze(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    int breaks = 0;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            if (++breaks <= 2)
                out += '\n';
            continue;
        }
        breaks = 0;
        if (c == ' ' || c == '\t') {
            // A blank is written only after something other than a blank or line feed, so "a  b"
            // becomes "a b" and indentation at the start of a line disappears.
            if (!out.empty() && out.back() != ' ' && out.back() != '\n')
                out += ' ';
            continue;
        }
        out += c;
    }
    const char* blanks = " \t\r\n";
    const size_t begin = out.find_first_not_of(blanks);
    if (begin == std::string::npos)
        return {};
    // find_last_not_of can't fail here: a character that is no blank was just found.
    return out.substr(begin, out.find_last_not_of(blanks) + 1 - begin);
}

// Closes open elements from the top down to and including the one at `index`.
void closeDownTo(std::string& out, std::vector<std::string>& open, size_t index)
{
    // Works from the top of the stack, so the written tags nest properly. After it, open holds
    // exactly `index` names; with index 0 everything is closed.
    while (open.size() > index) {
        out += "</" + open.back() + ">";
        open.pop_back();
    }
}

size_t skipSpaces(const std::string& text, size_t i)
{
    while (i < text.size() && isHtmlSpace(text[i]))
        ++i;
    return i;
}

// Reads the attributes of an opening tag from i up to ">" or "/>" (consumed) or the end, writing
// each as ` name="value"`; selfClosed tells whether "/>" ended them.
size_t readAttributes(const std::string& html, size_t i, std::string& out, bool& selfClosed)
{
    const size_t n = html.size();
    selfClosed = false;
    while (i < n) {
        const char c = html[i];
        if (isHtmlSpace(c)) {
            ++i;
        } else if (c == '>') {
            return i + 1;
        } else if (c == '/') {
            if (i + 1 < n && html[i + 1] == '>') {
                selfClosed = true;
                return i + 2;
            }
            ++i;
        } else {
            const size_t start = i;
            while (i < n && !isHtmlSpace(html[i]) && html[i] != '/' && html[i] != '=' && html[i] != '>')
                ++i;
            // Only '=' can stop the name loop at once, as the other stopping characters are
            // handled above. It has to be stepped over, or the outer loop would never advance.
            if (i == start) {
                ++i;
                continue;
            }
            const std::string name = htmlLowerStr(std::string_view(html).substr(start, i - start));
            i = skipSpaces(html, i);
            // An attribute without '=' keeps this empty value, so a bare "checked" is written as
            // checked="", the form the XML parser needs.
            std::string_view value;
            if (i < n && html[i] == '=') {
                i = skipSpaces(html, i + 1);
                if (i < n && (html[i] == '"' || html[i] == '\'')) {
                    // Without a closing quote the value takes the rest of the page, and the tag
                    // ends there too.
                    const size_t close = html.find(html[i], i + 1);
                    const size_t end = close == std::string::npos ? n : close;
                    value = std::string_view(html).substr(i + 1, end - i - 1);
                    i = close == std::string::npos ? n : close + 1;
                } else {
                    const size_t vstart = i;
                    while (i < n && !isHtmlSpace(html[i]) && html[i] != '>')
                        ++i;
                    value = std::string_view(html).substr(vstart, i - vstart);
                    // An unquoted value runs up to a blank or '>', so the slash of "<img src=x/>"
                    // first lands in it and is taken off again.
                    while (!value.empty() && value.back() == '/')
                        value.remove_suffix(1);
                }
            }
            out += ' ' + name + "=\"";
            htmlEscapedAppend(out, value, true);
            out += '"';
        }
    }
    return i;
}

// One left-to-right pass over the numeric references: "&#" and at most 7 decimal digits, or
// "&#x" and at most 7 hexadecimal ones, then ";". What a reference turns into is not read again.
std::string decodeNumericReferences(const std::string& text)
{
    // Everything before i has been dealt with; each round copies the plain text up to the next
    // "&#" and then decodes or keeps that reference.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    for (size_t amp = text.find("&#"); amp != std::string::npos; amp = text.find("&#", i)) {
        out.append(text, i, amp - i);
        size_t end = amp + 2;
        const bool hex = end < text.size() && (text[end] == 'x' || text[end] == 'X');
        if (hex)
            ++end;
        const size_t digits = end;
        unsigned long value = 0;
        // Reads at most 8 digits, one more than allowed, so that an overlong number can be told
        // apart. The cap also keeps value from overflowing: seven hexadecimal digits need only 28
        // bits. "&#65;" gives 65 and thus "A".
        for (int d; end < text.size() && end - digits < 8
             && (d = hex ? str_hexDigitValue(text[end]) : (isAsciiDigit(text[end]) ? text[end] - '0' : -1)) >= 0;
             ++end)
            value = value * (hex ? 16 : 10) + unsigned(d);
        // A malformed reference stays in the text: "&#" is written back and the search resumes
        // behind it, so its digits follow as ordinary text.
        if (end - digits > 7 || end >= text.size() || text[end] != ';') {
            out += "&#";
            i = amp + 2;
            continue;
        }
        // 0x10FFFF is the highest Unicode code point; zero and anything above it become a question
        // mark.
        if (value < 1 || value > 0x10FFFF)
            out += '?';
        else
            QvUtf8Iterator::encode(char32_t(value), out);
        i = end + 1;
    }
    out.append(text, i, std::string::npos);
    return out;
}

} // namespace

std::string QvHtmlText::toText(const std::string& html, const Options& options)
{
    if (html.empty())
        return fallback(html);
    // A limit of 0 or less means no limit. The size is compared before any markup is built, since
    // the tree costs far more than the page itself.
    if (options.maxDomBytes > 0 && html.size() > size_t(options.maxDomBytes))
        return fallback(html);
    QvDomDocument document;
    std::string error;
    if (!document.setContent(normalize(html, options.maxDepth), &error, nullptr, nullptr) || document.isEmpty())
        return fallback(html);
    std::string text;
    // The depth is the one normalize works with. The wrapper element has depth 0, so the deepest
    // element normalize keeps sits exactly at the limit and its text is still read.
    htmlCollectText(document.documentElement(), text, 0, options.maxDepth > 0 ? options.maxDepth : kDefaultDepth);
    // The parser keeps unknown named references as written; this one is too common to leave.
    str_replace(text, "&nbsp;", " ");
    return htmlSqueeze(text);
}

// Writes markup in which each opened element is closed in the right order, inside a single root
// element as XML requires. The names still open are kept on a stack. Where a construct never ends,
// the rest of the page is dropped and the loop is left, but the open elements are closed all the
// same.
std::string QvHtmlText::normalize(const std::string& html, int maxDepth)
{
    const size_t limit = size_t(maxDepth > 0 ? maxDepth : kDefaultDepth);
    const size_t n = html.size();
    std::string out;
    out.reserve(n + 256);
    out = "<qvroot>";
    std::vector<std::string> open;
    // compare clips at the end of the page, so testing a long marker close to the end is no
    // overrun.
    auto at = [&](size_t i, const char* s) { return html.compare(i, std::strlen(s), s) == 0; };
    size_t i = 0;
    while (i < n) {
        if (html[i] != '<') {
            const size_t end = std::min(html.find('<', i), n);
            // The run ends at the next '<' or at the end of the page. One consisting only of
            // blanks becomes a single "&#32;", which keeps the words in "<b>a</b> <b>b</b>" apart.
            const size_t rest = std::min(skipSpaces(html, i), end);
            // The parser skips the blanks that begin a run; a reference keeps neighbouring words apart.
            if (rest > i)
                out += "&#32;";
            htmlEscapedAppend(out, std::string_view(html).substr(rest, end - rest), false);
            // The longer markers have to be tested before "<!", which would match them too and
            // would end a comment at the first '>' inside it.
            i = end;
        } else if (at(i, "<!--")) {
            const size_t end = html.find("-->", i + 4);
            if (end == std::string::npos)
                break;
            i = end + 3;
        } else if (at(i, "<![CDATA[")) {
            const size_t end = html.find("]]>", i + 9);
            // The content becomes ordinary escaped text, so tags inside it are shown and not
            // interpreted. When the end marker is missing, everything up to the end of the page is
            // taken.
            htmlEscapedAppend(out, std::string_view(html).substr(i + 9, std::min(end, n) - i - 9), false);
            if (end == std::string::npos)
                break;
            i = end + 3;
        } else if (at(i, "<!")) {
            const size_t end = html.find('>', i + 2);
            if (end == std::string::npos)
                break;
            i = end + 1;
        } else if (at(i, "<?")) {
            // "?>" is tried first because the instruction may itself contain '>'; only if none
            // follows does the first '>' end it.
            size_t end = html.find("?>", i + 2);
            if (end != std::string::npos) {
                i = end + 2;
                continue;
            }
            end = html.find('>', i + 2);
            if (end == std::string::npos)
                break;
            i = end + 1;
        } else if (at(i, "</")) {
            size_t j = skipSpaces(html, i + 2);
            const size_t start = j;
            while (j < n && isNameByte(html[j]))
                ++j;
            const std::string name = htmlLowerStr(std::string_view(html).substr(start, j - start));
            const size_t gt = html.find('>', j);
            i = gt == std::string::npos ? n : gt + 1;
            // The position has already moved past the tag, so skipping here simply leaves it out.
            if (name.empty() || isHtmlVoidTag(name))
                continue;
            // Searches from the innermost element outwards and closes whatever is still open
            // inside the match: "<b><i>x</b>" becomes "<b><i>x</i></b>". A closing tag without a
            // match is dropped. With div, b and i open and b found, the index is 3 - 1 - 1 = 1.
            const auto found = std::find(open.rbegin(), open.rend(), name);
            if (found != open.rend())
                closeDownTo(out, open, size_t(open.rend() - found) - 1);
        } else if (i + 1 < n && isNameStartByte(html[i + 1])) {
            size_t j = i + 1;
            while (j < n && isNameByte(html[j]))
                ++j;
            const std::string name = htmlLowerStr(std::string_view(html).substr(i + 1, j - i - 1));
            // The content of these elements is not parsed, because a '<' in a script is no tag.
            // The scan jumps behind the closing tag and writes nothing at all.
            if (name == "script" || name == "style" || name == "noscript" || name == "template") {
                const size_t close = findNoCase(html, "</" + name, j);
                if (close == std::string::npos)
                    break;
                const size_t gt = html.find('>', close);
                i = gt == std::string::npos ? n : gt + 1;
                continue;
            }
            // Pages may leave out "</head>". The body would then end up inside the head, which the
            // collector skips, and the page's text would be lost.
            if (name == "body") {
                const auto head = std::find(open.rbegin(), open.rend(), "head");
                if (head != open.rend())
                    closeDownTo(out, open, size_t(open.rend() - head) - 1);
            }
            std::string attributes;
            bool selfClosed = false;
            i = readAttributes(html, j, attributes, selfClosed);
            if (selfClosed || isHtmlVoidTag(name)) {
                out += "<" + name + attributes + "/>";
            } else if (open.size() < limit) {
                out += "<" + name + attributes + ">";
                open.push_back(name);
            }
        } else {
            // A '<' that begins no markup, as in "a < b", is text.
            out += "&lt;";
            ++i;
        }
    }
    closeDownTo(out, open, 0);
    out += "</qvroot>";
    return out;
}

// Ends a tag at the first '>', without regard to quotes, and leaves references alone. Text after a
// '<' that is never closed is dropped.
std::string QvHtmlText::stripTags(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool inTag = false;
    for (const char c : text) {
        if (c == '<')
            inTag = true;
        else if (c == '>')
            inTag = false;
        else if (!inTag)
            out += c;
    }
    return out;
}

std::string QvHtmlText::fallback(const std::string& html)
{
    std::string text = html;
    for (const char* name : {"script", "style"}) {
        // Lowered anew for each name, because the previous round shortened text and the offsets in
        // both strings must agree. A script or style without its closing tag is not cut out; only
        // its tags go later.
        const std::string lower = htmlLowerStr(text);
        const std::string opening = std::string("<") + name;
        const std::string closing = std::string("</") + name + ">";
        std::string kept;
        size_t pos = 0;
        for (;;) {
            const size_t start = lower.find(opening, pos);
            const size_t end = start == std::string::npos ? start : lower.find(closing, start);
            if (end == std::string::npos)
                break;
            kept.append(text, pos, start - pos);
            pos = end + closing.size();
        }
        kept.append(text, pos, std::string::npos);
        text = std::move(kept);
    }
    static constexpr std::array<std::string_view, 27> brk = {"<br", "<p", "</p", "<div", "</div", "<li", "</li",
        "<tr", "</tr", "<h1", "<h2", "<h3", "<h4", "<h5", "<h6", "</h", "<table", "</table", "<ul", "</ul", "<ol",
        "</ol", "<section", "<article", "<header", "<footer", "<nav"};
    // A line break before every block marker, each marker that matches a tag giving one; a single
    // case-blind pass, since a page of megabytes is lowered once, not once per marker.
    const std::string lower = htmlLowerStr(text);
    std::string marked;
    marked.reserve(text.size());
    size_t pos = 0;
    for (size_t hit = lower.find('<'); hit != std::string::npos; hit = lower.find('<', hit + 1)) {
        const std::string_view tag = std::string_view(lower).substr(hit);
        // The byte after '<' rules out most markers before any comparison of the rest.
        const auto breaks = std::count_if(brk.begin(), brk.end(), [&](std::string_view marker) {
            // The size test has to come first: it guarantees that tag[1] exists when '<' is the
            // last character. Markers are prefixes, so "<p" also matches "<pre" and "</h" any
            // closing heading.
            return tag.size() >= marker.size() && tag[1] == marker[1] && tag.starts_with(marker);
        });
        if (breaks == 0)
            continue;
        // The break goes in front of the tag, and pos stays on the tag, which is copied in the
        // next round. "a<br>b" becomes "a\n<br>b", and stripTags then leaves "a\nb".
        marked.append(text, pos, hit - pos);
        marked.append(size_t(breaks), '\n');
        pos = hit;
    }
    marked.append(text, pos, std::string::npos);
    // Tags go before references are decoded; the other way round, "&lt;b&gt;" would turn into a
    // tag and vanish from the text.
    text = stripTags(marked);
    static const std::pair<const char*, const char*> kEntities[] = {{"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"},
        {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}};
    for (const auto& [entity, replacement] : kEntities)
        str_replace(text, entity, replacement);
    // Squeezing comes last, since decoding can produce blanks and line feeds of its own, for
    // example from "&#10;".
    return htmlSqueeze(decodeNumericReferences(text));
}
