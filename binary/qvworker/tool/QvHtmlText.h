#pragma once

// Readable text of a web page for the model. The main road repairs the tag soup into well-formed
// XML, parses it and keeps the content while it drops page furniture (scripts, navigation,
// footers, forms, advertising, link farms); pages too large for that, or still unparseable, go
// through a plain tag stripper. Stateless: any thread may call.
#include <string>

class QvHtmlText
{
public:
    struct Options
    {
        int maxDomBytes = 0; // longer input skips the DOM road; 0 or less: no limit
        int maxDepth = 0; // nesting kept by normalize and walked; 0 or less: 256
    };

    static std::string toText(const std::string& html, const Options& options);
    // The input as well-formed XML under one "qvroot" element, as far as tag nesting goes.
    static std::string normalize(const std::string& html, int maxDepth);
    static std::string fallback(const std::string& html);
    // Every byte from a "<" through the next ">" dropped, and any stray ">".
    static std::string stripTags(const std::string& text);
};
