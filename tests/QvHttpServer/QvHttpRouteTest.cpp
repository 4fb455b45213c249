/*
 * Checks how QvHttpRoute picks a handler for a path and which parameters it takes out of it.
 * Routes are added with addRoute, then match reports success and fills in the handler and the
 * parameter map. Handlers are made-up addresses that are compared but must not be dereferenced.
 * The first tests look at single patterns and their parsing, the later ones at precedence between
 * routes and at what a failed match leaves behind.
 */
#include "QvHttpServer/QvHttpRoute.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Params = std::map<std::string, std::string>;

// The table never calls its handlers: distinct addresses are enough to tell them apart.
QvHttpHandler* fakeHandler(uintptr_t n) { return reinterpret_cast<QvHttpHandler*>(n * 16); }

// One pattern, one path tried on it, and the result. In rows that do not match, params stays
// empty, since match is expected to clear the map even then.
struct RouteCase
{
    const char* pattern;
    const char* path;
    bool matches;
    Params params;
};

TEST(QvHttpRoute, SinglePatternTable)
{
    // A plain parameter takes no slash, while a path parameter does. A parameter ends where the
    // literal text after it first occurs: on "a.b.c", <n>.<e> gives n "a" and e "b.c". At the end
    // of a pattern a plain one may not be empty, but a path one may. The int type is not checked,
    // an unclosed bracket is literal text, and values such as "x%20y" or "../data/x" are passed on
    // unchanged.
    const RouteCase cases[] = {
        {"/api/status", "/api/status", true, {}},
        {"/api/status", "/api/status/", false, {}},
        {"/api/status", "/API/status", false, {}},
        {"", "", true, {}},
        {"", "/", false, {}},
        {"/a/<id>", "/a/7", true, {{"id", "7"}}},
        {"/a/<id>", "/a/", false, {}},
        {"/a/<id>", "/a", false, {}},
        {"/a/<id>", "/a/7/x", false, {}},
        {"/a/<id>/b", "/a//b", true, {{"id", ""}}},
        {"/a/<id>/b", "/a/x%20y/b", true, {{"id", "x%20y"}}},
        {"/f/<n>.<e>", "/f/a.b.c", true, {{"n", "a"}, {"e", "b.c"}}},
        {"/f/<n>.txt", "/f/a.b.txt", true, {{"n", "a.b"}}},
        {"/<a>/b/<c>", "/x/b/y", true, {{"a", "x"}, {"c", "y"}}},
        {"/u/<id:int>", "/u/abc", true, {{"id", "abc"}}},
        {"/u/<x", "/u/<x", true, {}},
        {"/u/<x", "/u/x", false, {}},
        {"/ui/<path:path>", "/ui/js/app.js", true, {{"path", "js/app.js"}}},
        {"/ui/<path:path>", "/ui/", true, {{"path", ""}}},
        {"/ui/<path:path>", "/ui", false, {}},
        {"/ui/<path:path>", "/ui/../data/x", true, {{"path", "../data/x"}}},
        {"/files<path:path>", "/files/a/b", true, {{"path", "a/b"}}},
        {"<path:path>", "/x/y", true, {{"path", "x/y"}}},
        {"/v/<path:path>.map", "/v/a/b.map", true, {{"path", "a/b"}}},
        {"/v/<path:path>.map", "/v/a/b.js", false, {}},
    };
    for (const auto& c : cases) {
        QvHttpRoute table;
        table.addRoute(c.pattern, fakeHandler(1));
        QvHttpHandler* handler = nullptr;
        // The stale entry shows that match empties the map itself, so callers may reuse one.
        Params params{{"stale", "x"}};
        EXPECT_EQ(table.match(c.path, handler, params), c.matches) << c.pattern << " on " << c.path;
        EXPECT_EQ(handler, c.matches ? fakeHandler(1) : nullptr) << c.pattern << " on " << c.path;
        EXPECT_EQ(params, c.params) << c.pattern << " on " << c.path;
    }
}

TEST(QvHttpRoute, RouteTypes)
{
    QvHttpRoute table;
    // Type 0 has no parameter, 1 has plain ones, and 2 has a path parameter, which decides the
    // type even beside a plain one.
    EXPECT_EQ(table.parseRouteType("/api/status"), 0);
    EXPECT_EQ(table.parseRouteType("/u/<id:int>"), 1);
    EXPECT_EQ(table.parseRouteType("/u/<rest:path>"), 2);
    EXPECT_EQ(table.parseRouteType("/u/<x"), 0);
    EXPECT_EQ(table.parseRouteType("/<a>/<path:path>"), 2);

    QvHttpRoute::RoutePattern route;
    table.parseRoutePattern("/a/<id>/<name:int>/<x", route);
    EXPECT_EQ(route.type, 1);
    EXPECT_EQ(route.paramNames, (std::vector<std::string>{"id", "name"}));
    // Parsing into the same object again has to drop the names left from the pattern before.
    table.parseRoutePattern("/plain", route);
    EXPECT_TRUE(route.paramNames.empty());
}

TEST(QvHttpRoute, ExactBeforeDynamicBeforePath)
{
    QvHttpRoute table;
    // Added in the reverse of their precedence, so the order of adding cannot produce the expected
    // results. "/a/b" fits all three routes and goes to the exact one; "/a/c/d" falls to the path
    // route because <id> takes no slash.
    table.addRoute("/<path:path>", fakeHandler(1));
    table.addRoute("/a/<id>", fakeHandler(2));
    table.addRoute("/a/b", fakeHandler(3));
    const struct
    {
        const char* path;
        uintptr_t handler;
        Params params;
    } cases[] = {
        {"/a/b", 3, {}},
        {"/a/c", 2, {{"id", "c"}}},
        {"/a/c/d", 1, {{"path", "a/c/d"}}},
    };
    for (const auto& c : cases) {
        QvHttpHandler* handler = nullptr;
        Params params;
        ASSERT_TRUE(table.match(c.path, handler, params)) << c.path;
        EXPECT_EQ(handler, fakeHandler(c.handler)) << c.path;
        EXPECT_EQ(params, c.params) << c.path;
    }
}

TEST(QvHttpRoute, FirstAddedWinsAndClearRestartsOrder)
{
    QvHttpRoute table;
    table.addRoute("/x/<id>", fakeHandler(1));
    table.addRoute("/x/<id>", fakeHandler(2));
    QvHttpHandler* handler = nullptr;
    Params params;
    ASSERT_TRUE(table.match("/x/1", handler, params));
    EXPECT_EQ(handler, fakeHandler(1));

    table.clear();
    EXPECT_FALSE(table.match("/x/1", handler, params));
    table.addRoute("/x/<id>", fakeHandler(3));
    ASSERT_TRUE(table.match("/x/1", handler, params));
    EXPECT_EQ(handler, fakeHandler(3));
}

TEST(QvHttpRoute, FailedTrialLeavesNoParameters)
{
    QvHttpRoute table;
    // Stores "a" under id before failing on the missing "/z".
    table.addRoute("/q/<id>/z", fakeHandler(1));
    // Starting from a handler that is not null shows that a failed match leaves it untouched,
    // unlike the parameter map.
    QvHttpHandler* handler = fakeHandler(9);
    Params params;
    EXPECT_FALSE(table.match("/q/a/y", handler, params));
    EXPECT_TRUE(params.empty());
    EXPECT_EQ(handler, fakeHandler(9));

    table.addRoute("/q/<path:path>", fakeHandler(2));
    // The first route is still in the table and fails on this path again. Comparing the whole map
    // would reveal an id left over from that trial.
    ASSERT_TRUE(table.match("/q/a/y", handler, params));
    EXPECT_EQ(handler, fakeHandler(2));
    EXPECT_EQ(params, (Params{{"path", "a/y"}}));
}

} // namespace
