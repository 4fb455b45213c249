#pragma once
// The configuration of qvcenter (config.json): the record every part of the server reads, its
// reader with the sectioned and legacy flat lookups, the default text of "--init" and the report
// of "--check".

#include <json/json.h>

#include <string>
#include <vector>

// One agent that the server runs in-process.
struct QvCliServerAgentConfig
{
    std::string name;
    bool enabled = true;
    std::vector<std::string> args;
    std::string dir;
    std::vector<std::string> tools;
};

struct QvCliServerConfig
{
    std::string logFile;
    bool logRotateDaily = false;
    std::string dataDir;
    std::string sitesDir;
    std::string httpBind = "127.0.0.1";
    int httpPort = 8088;
    bool sslEnabled = true;
    bool trustProxy = false;
    // "http.trustedProxies": the peers whose forwarded headers are believed under trustProxy.
    std::vector<std::string> trustedProxies = {"127.0.0.1", "::1"};
    // "http.maxConnections", "http.maxConnectionsPerPeer": open connections of the front end in
    // all and per client address (behind a trusted proxy, per forwarded address).
    int httpMaxConnections = 1000;
    int httpMaxConnectionsPerPeer = 256;
    // "http.streamBacklogBytes": what the reader of an event stream may leave unread before the
    // stream is closed (QvNetConfig::httpStreamBacklog); 0 or less = no cap.
    int httpStreamBacklogBytes = 16 << 20;
    // "http.maxConnectionsPerUser": those of one signed-in member, all her sessions together.
    int httpMaxConnectionsPerUser = 32;
    std::string publicBase;
    int authMaxFails = 5;
    int authBanSec = 300;
    int chatMemberDailyQuota = 20;
    // The longest message text a member may post, in bytes.
    int chatMaxMessageBytes = 65536;
    // "http.chat.maxReplyBytes": the longest bot reply posted in a channel; a longer one is cut
    // there with a note, its whole text staying in the task record.
    int chatMaxReplyBytes = 262144;
    int chatTurnTimeoutMs = 0;
    std::string sslCert;
    std::string sslKey;
    std::string hubBind = "0.0.0.0";
    int hubPort = 8090;
    std::string hubToken; // secret
    // "hub.maxHandshaking", "hub.maxHandshakingPerPeer": agent connections not yet through their
    // handshake, in all and per address.
    int hubMaxHandshaking = 256;
    int hubMaxHandshakingPerPeer = 32;
    std::vector<QvCliServerAgentConfig> agents;
    // "http.testPages": the files below "/test/" are served only when this is set.
    bool testPages = false;
    // "fs.roots": the directories of the server's own machine that the file routes may reach
    // without an agent (resolved against the file's directory); none by default.
    std::vector<std::string> fsRoots;
    // The file this configuration was read from.
    std::string configFile;
};

// Fills `config` (holding its defaults) from the file; false with `err` on the first failure.
bool loadConfig(const std::string& path, QvCliServerConfig& config, std::string& err);

// The value at section.path (dotted, through objects) when the section is an object and the walk
// completes, else the root's flat key; null when neither exists.
const Json::Value* findMember(
    const Json::Value& root, const std::string& section, const std::string& path, const std::string& flatKey);
// Store into `out` only a value of the matching JSON type; `out` keeps its value otherwise.
void readBool(const Json::Value& root, const std::string& section, const std::string& path, const std::string& flatKey,
    bool& out);
// Reals are truncated toward zero; numbers beyond the int range are clamped to it.
void readInt(
    const Json::Value& root, const std::string& section, const std::string& path, const std::string& flatKey, int& out);
void readString(const Json::Value& root, const std::string& section, const std::string& path,
    const std::string& flatKey, std::string& out);
// Appends the non-empty string elements of the array member `name`; other elements are skipped.
void readStringArray(const Json::Value& object, const char* name, std::vector<std::string>& out);

std::string pathJoin(const std::string& a, const std::string& b);
// `p` against `base` unless it is empty or absolute ("/x", "\x", "C:...").
std::string resolvePath(const std::string& base, const std::string& p);

// The text "--init" writes, with the given hub token.
std::string qvServerDefaultConfigText(const std::string& hubToken);
// The log directory the server writes to: the configured logFile, else data/logs beside the program.
std::string qvServerLogDir(const QvCliServerConfig& config);
// The effective-configuration report of "--check" (no secret in it).
std::string qvServerConfigReport(const std::string& path, const QvCliServerConfig& config);
