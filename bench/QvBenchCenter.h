#pragma once

// qvcenter's server object in a benchmark's own process: plain HTTP and the hub on loopback, its
// data in DIR/data, and an administrator whose session cookie is "qv_user=benchtoken".
#include "server/QvAgentAuth.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// The configuration the benchmarks start from: both ports free ones the system picks.
inline QvCliServerConfig qvBenchCenterConfig(const std::string& dir)
{
    QvCliServerConfig config;
    config.dataDir = dir + "/data";
    config.httpPort = 0;
    config.sslEnabled = false;
    config.hubBind = "127.0.0.1";
    config.hubPort = 0;
    return config;
}

// The server started on the configuration, DIR as its web folder; null, once it has said why on
// standard error, when it does not start.
inline std::unique_ptr<QvAgentHttpServer> qvBenchStartCenter(const std::string& dir, const QvCliServerConfig& config)
{
    auto server = std::make_unique<QvAgentHttpServer>();
    server->setDashboardDir(dir);
    std::string err;
    if (!server->init(config, err) || !server->start(err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return nullptr;
    }
    return server;
}

// The administrator u1 and its session, written into the chat store of a server that has made it,
// with `moreSql` after them; false when sqlite3 fails.
inline bool qvBenchAddAdmin(const std::string& dataDir, const std::string& moreSql = "")
{
    const std::string sql = "INSERT OR IGNORE INTO users(id, name, role) VALUES('u1', 'ann', 'admin');"
                            "INSERT OR IGNORE INTO sessions VALUES('"
        + qvAuthHashToken("benchtoken") + "', 'u1', 1, 0);" + moreSql;
    return std::system(("sqlite3 '" + dataDir + "/chat.db' \"" + sql + "\"").c_str()) == 0;
}
