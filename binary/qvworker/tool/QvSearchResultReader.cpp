/*
 * Converts web-search answers into uniform text entries. The JSON and RSS collectors each pull
 * title, link and snippet out of an item, build an entry with makeEntry and append it to the
 * caller's list, which formatSearchResults then numbers. The collectors never clear that list, so
 * it can gather the entries of several answers.
 */
#include "binary/qvworker/tool/QvSearchResultReader.h"

#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvHtmlText.h"

#include <algorithm>

namespace {

// The order in these lists is the precedence: searchField takes the first key that holds a
// non-empty string.
const std::vector<std::string> kTitleKeys = {"title", "Title", "heading", "result"};
const std::vector<std::string> kLinkKeys = {"url", "URL", "href", "link", "FirstURL"};
const std::vector<std::string> kSnippetKeys = {"content", "snippet", "description", "body", "Text"};

// Absent parts leave out their line, and three empty parts give an empty entry.
std::string makeEntry(const std::string& title, const std::string& link, const std::string& snippet)
{
    std::string entry;
    if (!title.empty())
        entry += title + "\n";
    if (!link.empty())
        entry += "  " + link + "\n";
    if (!snippet.empty())
        entry += "  " + snippet + "\n";
    return entry;
}

// Descriptions carry markup and wrapped lines; the model gets one plain line.
std::string cleanSnippet(const std::string& text)
{
    std::string out;
    // Remembers whether the previous byte was blank, so a run shrinks to one space: "a \n b"
    // becomes "a b".
    bool blank = false;
    for (const char c : QvHtmlText::stripTags(text)) {
        const bool isBlank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!isBlank || !blank)
            out += isBlank ? ' ' : c;
        blank = isBlank;
    }
    return str_trimmed(out);
}

} // namespace

std::string searchField(const Json::Value& item, const std::vector<std::string>& keys)
{
    if (!item.isObject())
        return {};
    for (const std::string& key : keys) {
        // This lookup returns null for a missing key and adds no member. A value that is not a
        // string is passed over and the next key is tried.
        const Json::Value* value = item.find(key.data(), key.data() + key.size());
        if (value && value->isString() && !value->asString().empty())
            return value->asString();
    }
    return {};
}

void collectJsonResults(const Json::Value& list, std::vector<std::string>& results)
{
    if (!list.isArray())
        return;
    for (const Json::Value& item : list) {
        if (!item.isObject())
            continue;
        // A group of related topics stands for its members, which are not listed.
        if (item.isMember("Topics") && item["Topics"].isArray() && !item.isMember("FirstURL") && !item.isMember("Text"))
            continue;
        std::string title = searchField(item, kTitleKeys);
        const std::string link = searchField(item, kLinkKeys);
        std::string snippet = searchField(item, kSnippetKeys);
        // Without a title, the snippet is split at its first " - ": "Qt - A toolkit" gives the
        // title "Qt" and the snippet "A toolkit".
        if (title.empty() && !snippet.empty()) {
            const size_t dash = snippet.find(" - ");
            if (dash != std::string::npos) {
                title = snippet.substr(0, dash);
                snippet = snippet.substr(dash + 3);
            } else {
                // The placeholder also keeps an item that has a snippet but no link from being
                // dropped below.
                title = "(无标题)";
            }
        }
        if (title.empty() && link.empty())
            continue;
        std::string entry = makeEntry(title, link, snippet);
        if (!entry.empty())
            results.push_back(std::move(entry));
    }
}

std::string htmlUnescapeStr(const std::string& text)
{
    // "&amp;" has to come last: "&amp;lt;" then ends as "&lt;", while decoding it first would turn
    // it into "<".
    static const std::pair<const char*, const char*> kEntities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
        {"&apos;", "'"}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
    std::string out = text;
    for (const auto& [entity, replacement] : kEntities)
        str_replace(out, entity, replacement);
    return out;
}

std::string rssTagContent(const std::string& item, const std::string& tag)
{
    const std::string open = "<" + tag + ">";
    const size_t start = item.find(open);
    if (start == std::string::npos)
        return {};
    const size_t from = start + open.size();
    const size_t end = item.find("</" + tag + ">", from);
    if (end == std::string::npos)
        return {};
    std::string content = item.substr(from, end - from);
    // The opening mark has 9 bytes and the closing one 3, so 12 is the least size at which they
    // don't overlap. "<![CDATA[ab]]>" has 14 bytes and leaves the 2 of "ab".
    if (content.size() >= 12 && content.compare(0, 9, "<![CDATA[") == 0 && content.rfind("]]>") == content.size() - 3)
        content = content.substr(9, content.size() - 12);
    return content;
}

void collectRssResults(const std::string& body, std::vector<std::string>& results)
{
    size_t pos = 0;
    while (pos < body.size()) {
        // The missing ">" lets an item tag with attributes match as well.
        const size_t start = body.find("<item", pos);
        if (start == std::string::npos)
            break;
        // An unclosed item ends the scan; entries collected before it stay.
        const size_t end = body.find("</item>", start);
        if (end == std::string::npos)
            break;
        const std::string item = body.substr(start, end - start);
        pos = end + 7;
        const std::string title = htmlUnescapeStr(rssTagContent(item, "title"));
        const std::string link = htmlUnescapeStr(rssTagContent(item, "link"));
        // Entities are decoded before tags are stripped, so that markup written as "&lt;b&gt;" is
        // removed too.
        const std::string snippet = cleanSnippet(htmlUnescapeStr(rssTagContent(item, "description")));
        if (title.empty() && link.empty() && snippet.empty())
            continue;
        results.push_back(makeEntry(title, link, snippet));
    }
}

std::string formatSearchResults(const std::vector<std::string>& results, int max)
{
    if (results.empty())
        return "未从搜索服务获取到结果（可能无匹配，或服务返回了空列表）。";
    const int total = int(results.size());
    const int shown = std::min(total, max);
    std::string out =
        "网络搜索结果（共 " + std::to_string(total) + " 条，以下展示前 " + std::to_string(shown) + " 条）:\n";
    // Entries already end in a line break, so the one added here leaves a blank line between them.
    for (int i = 0; i < shown; ++i)
        out += std::to_string(i + 1) + ". " + results[size_t(i)] + "\n";
    return out;
}
