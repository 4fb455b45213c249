#pragma once

// Readers that turn a web-search answer (a JSON result list or an RSS document) into numbered
// text entries for the model. Pure functions: input they cannot use yields nothing, never an error.
#include <json/json.h>

#include <string>
#include <vector>

// The first of `keys` that names a non-empty string member of `item`; empty when none does.
std::string searchField(const Json::Value& item, const std::vector<std::string>& keys);
// One entry (title line, "  " link line, "  " snippet line) per usable object of the array.
void collectJsonResults(const Json::Value& list, std::vector<std::string>& results);
// The few entities search services put into titles; one level only.
std::string htmlUnescapeStr(const std::string& text);
// Text between the first "<tag>" and the next "</tag>", unwrapped from a CDATA section.
std::string rssTagContent(const std::string& item, const std::string& tag);
void collectRssResults(const std::string& body, std::vector<std::string>& results);
// The answer of a successful search: a header counting every hit, then the first `max` entries.
std::string formatSearchResults(const std::vector<std::string>& results, int max);
