/*
 * Sorts public suffix rules into three sets and tells whether a domain is itself such a suffix.
 * Rules are stored in lower case without their leading "!" or "*.", so isPublicSuffix() needs only
 * exact look-ups. The shared system list is filled on first use and is const from then on.
 */
#include "QvNet/QvPublicSuffixList.h"

#include "QvCore/QvString.h"

#include <fstream>
#include <sstream>

void QvPublicSuffixList::parse(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A rule ends at the first white space; the rest of the line is ignored.
        std::string rule = line.substr(0, line.find_first_of(" \t\r"));
        if (rule.empty() || str_startsWith(rule, "//"))
            continue;
        rule = str_toLower(rule);
        if (rule[0] == '!')
            m_exceptions.insert(rule.substr(1));
        else if (str_startsWith(rule, "*."))
            m_wildcards.insert(rule.substr(2));
        else
            m_rules.insert(rule);
    }
}

bool QvPublicSuffixList::isPublicSuffix(const std::string& domain) const
{
    if (domain.empty())
        return true;
    if (m_exceptions.count(domain))
        return false;
    if (m_rules.count(domain))
        return true;
    size_t dot = domain.find('.');
    if (dot == std::string::npos)
        return true; // the default rule "*"
    // A wildcard covers exactly one label: "a.b.ck" looks up "b.ck", which "*.ck" does not match.
    return m_wildcards.count(domain.substr(dot + 1)) != 0;
}

const char* QvPublicSuffixList::systemListPath() { return "/usr/share/publicsuffix/public_suffix_list.dat"; }

const QvPublicSuffixList& QvPublicSuffixList::system()
{
    static const QvPublicSuffixList list = [] {
        QvPublicSuffixList l;
        std::ifstream file(systemListPath());
        if (file) {
            std::stringstream text;
            text << file.rdbuf();
            l.parse(text.str());
        }
        return l;
    }();
    return list;
}
