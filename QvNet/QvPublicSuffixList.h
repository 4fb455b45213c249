#pragma once
// The public suffix rules ("com", "co.uk", "*.ck", "!www.ck"): a cookie may not be set for
// a whole suffix under which unrelated parties register names.

#include <string>
#include <unordered_set>

class QvPublicSuffixList
{
public:
    // The rules in the list format: one rule a line, "//" comments, blank lines ignored.
    void parse(const std::string& text);
    bool isPublicSuffix(const std::string& domain) const; // lower-case domain without leading "."
    size_t ruleCount() const { return m_rules.size() + m_wildcards.size() + m_exceptions.size(); }

    // The list the system ships (Debian's publicsuffix), read once; with no list only the
    // default rule holds: every single-label name is a public suffix.
    static const QvPublicSuffixList& system();
    static const char* systemListPath();

private:
    std::unordered_set<std::string> m_rules;
    std::unordered_set<std::string> m_wildcards; // "ck" for "*.ck"
    std::unordered_set<std::string> m_exceptions; // "www.ck" for "!www.ck"
};
