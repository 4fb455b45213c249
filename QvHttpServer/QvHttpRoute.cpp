/*
 * Sorts URL patterns into an order of trial and finds the first that fits a request path. addRoute
 * parses a pattern and inserts it at its place, so match only walks the list and stops at the
 * first hit. The entry's type picks the matcher, which fills the parameters as it goes. Nothing
 * here locks the table.
 */
#include "QvHttpServer/QvHttpRoute.h"

#include <algorithm>

namespace {

const int kPriorityOfType[] = {3, 2, 1};

// Calls fn(innerText) for each "<...>" parameter, left to right; a "<" without a later ">"
// is text.
template <typename Fn>
void forEachParam(const std::string& pattern, Fn fn)
{
    size_t pos = 0;
    while ((pos = pattern.find('<', pos)) != std::string::npos) {
        size_t close = pattern.find('>', pos + 1);
        if (close == std::string::npos)
            return;
        fn(pattern.substr(pos + 1, close - pos - 1));
        pos = close + 1;
    }
}

} // namespace

void QvHttpRoute::addRoute(const std::string& pattern, QvHttpHandler* handler)
{
    RoutePattern route;
    parseRoutePattern(pattern, route);
    route.handler = handler;
    route.priority = kPriorityOfType[route.type];
    route.order = m_nextOrder++;
    // This finds the first entry of lower priority, so equal ones keep the order they were added
    // in. With priorities 3, 2, 2, 1 a new 2 goes in at index 3.
    auto after = std::upper_bound(m_routes.begin(), m_routes.end(), route.priority,
        [](int priority, const RoutePattern& r) { return priority > r.priority; });
    m_routes.insert(after, std::move(route));
}

bool QvHttpRoute::match(
    const std::string& path, QvHttpHandler*& handler, std::map<std::string, std::string>& params) const
{
    params.clear();
    for (const RoutePattern& route : m_routes) {
        bool ok = route.type == 0 ? matchExact(route, path)
            : route.type == 1     ? matchDynamic(route, path, params)
                                  : matchPath(route, path, params);
        if (ok) {
            handler = route.handler;
            return true;
        }
        // matchDynamic may have stored some parameters before it failed; they must not show up in
        // the next route's result.
        params.clear();
    }
    // handler is left as the caller set it, which is why requestOf nulls it first.
    return false;
}

void QvHttpRoute::clear()
{
    m_routes.clear();
    m_nextOrder = 0;
}

int QvHttpRoute::parseRouteType(const std::string& pattern) const
{
    // One tail parameter makes the whole pattern type 2; a plain one raises only 0 to 1.
    int type = 0;
    forEachParam(pattern, [&type](const std::string& inner) {
        size_t colon = inner.find(':');
        if (colon != std::string::npos && inner.compare(colon + 1, std::string::npos, "path") == 0)
            type = 2;
        else if (type == 0)
            type = 1;
    });
    return type;
}

void QvHttpRoute::parseRoutePattern(const std::string& pattern, RoutePattern& route) const
{
    route.pattern = pattern;
    route.type = parseRouteType(pattern);
    route.paramNames.clear();
    if (route.type == 0)
        return;
    forEachParam(
        pattern, [&route](const std::string& inner) { route.paramNames.push_back(inner.substr(0, inner.find(':'))); });
}

bool QvHttpRoute::matchExact(const RoutePattern& route, const std::string& path) const { return route.pattern == path; }

// Walks pattern (i) and path (j) together. A parameter ends at the first occurrence of the literal
// after it, with no second try: for "/u/<id>/x" and "/u/42/x" the literal "/x" is found at 5, so
// id is "42", and "/x" is then compared character by character.
bool QvHttpRoute::matchDynamic(
    const RoutePattern& route, const std::string& path, std::map<std::string, std::string>& params) const
{
    const std::string& p = route.pattern;
    if (p.empty())
        return path.empty();
    size_t i = 0;
    size_t j = 0;
    size_t k = 0;
    while (i < p.size()) {
        // Pattern is left but the path is used up, so "/u/<id>" refuses "/u/".
        if (j >= path.size())
            return false;
        if (p[i] != '<') {
            if (p[i] != path[j])
                return false;
            ++i;
            ++j;
            continue;
        }
        size_t close = p.find('>', i);
        if (close == std::string::npos)
            return false;
        // Starting at close + 2 keeps a slash right after the parameter in the literal.
        size_t litEnd = p.find_first_of("/<", close + 2);
        size_t litStart = close + 1;
        std::string literal = litStart >= p.size() ? std::string() : p.substr(litStart, litEnd - litStart);
        std::string value;
        if (literal.empty()) {
            value = path.substr(j);
            j = path.size();
        } else {
            size_t at = path.find(literal, j);
            if (at == std::string::npos)
                return false;
            value = path.substr(j, at - j);
            j = at;
        }
        // A parameter stays within one segment: "/u/<id>" refuses "/u/4/x".
        if (value.find('/') != std::string::npos)
            return false;
        if (k < route.paramNames.size())
            params[route.paramNames[k]] = value;
        ++k;
        i = close + 1;
    }
    return j == path.size();
}

bool QvHttpRoute::matchPath(
    const RoutePattern& route, const std::string& path, std::map<std::string, std::string>& params) const
{
    const std::string& p = route.pattern;
    size_t start = p.find("<path:");
    if (start == std::string::npos)
        return false;
    size_t close = p.find('>', start);
    if (close == std::string::npos)
        return false;
    std::string name = p.substr(start + 6, close - start - 6);
    std::string prefix = p.substr(0, start);
    std::string suffix = p.substr(close + 1);
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string value = path.substr(prefix.size());
    if (!suffix.empty() && value.size() >= suffix.size())
        value.resize(value.size() - suffix.size());
    // A prefix "/files" leaves "/a/b" of "/files/a/b"; the joining slash is dropped.
    if (!value.empty() && value[0] == '/' && (prefix.empty() || prefix.back() != '/'))
        value.erase(0, 1);
    params[name] = value;
    return true;
}
