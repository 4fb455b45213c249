#pragma once
// The server's route table: maps a path, exactly as received, to its handler and fills the
// path's parameters. Exact routes are tried first, then dynamic, then tail (path) routes,
// each group in the order added.

#include <map>
#include <string>
#include <vector>

class QvHttpHandler;

class QvHttpRoute
{
public:
    struct RoutePattern
    {
        int type = 0; // 0 exact, 1 dynamic, 2 path (tail)
        std::string pattern;
        std::vector<std::string> paramNames;
        QvHttpHandler* handler = nullptr; // not owned
        int priority = 0;
        int order = 0;
    };

    QvHttpRoute() = default;

    void addRoute(const std::string& pattern, QvHttpHandler* handler);
    bool match(const std::string& path, QvHttpHandler*& handler, std::map<std::string, std::string>& params) const;
    void clear();

    int parseRouteType(const std::string& pattern) const;
    void parseRoutePattern(const std::string& pattern, RoutePattern& route) const;
    bool matchExact(const RoutePattern& route, const std::string& path) const;
    bool matchDynamic(
        const RoutePattern& route, const std::string& path, std::map<std::string, std::string>& params) const;
    bool matchPath(
        const RoutePattern& route, const std::string& path, std::map<std::string, std::string>& params) const;

private:
    // Kept sorted by descending priority, then ascending order: the order of trial.
    std::vector<RoutePattern> m_routes;
    int m_nextOrder = 0;
};
