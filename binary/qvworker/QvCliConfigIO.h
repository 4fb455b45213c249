#pragma once

// The configuration of one agent core: the record that every host and task copies, its entry
// records, the paths derived from it, and the reader of the agent configuration file.
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

class QvJsonStream;

struct QvCliModelEntry
{
    std::string name;
    std::string url;
    std::string token; // secret
    int contextWindow = 0;
};

struct QvCliNodeConfig
{
    std::string name;
    std::string host;
    int port = 7500;
    std::string token; // secret
};

struct QvCliMcpServer
{
    std::string name;
    std::string transport = "stdio";
    std::string command;
    std::vector<std::string> args;
    std::string url;
    std::string toolPrefix;
    int timeoutMs = 10000;
    int callTimeoutMs = 120000;
};

struct QvCliBotConfig
{
    enum : int { MemoryUnset = -1, MemoryOff = 0, MemoryOn = 1 };

    std::string id;
    std::string name;
    std::string description;
    std::string dir;
    std::vector<std::string> tools;
    std::string model;
    int memory = MemoryUnset; // unset: the agent's "memory.enabled" applies
};

struct QvCliConfig
{
    std::string agentName = "qvworker";
    std::vector<std::string> tools;
    bool toolsRestricted = false;
    std::string version = "1.0.0";
    std::vector<std::string> extraTools;
    std::vector<QvCliModelEntry> models;
    int netTimeoutMs = 120000;
    int maxReplyBytes = 4 << 20; // "llm.maxReplyBytes": one model answer; past it the round ends
    int thinking = 0; // 0 auto, 1 on, 2 off
    Json::Value body;
    std::string model;
    int maxRounds = 100;
    int maxRetries = 10;
    int maxFixRetries = 2;
    int retryDelayMs = 1000;
    bool loopEnabled = true;
    int loopWindow = 24;
    int loopRepeat = 5;
    int loopSameResult = 5;
    int loopPollRepeat = 16;
    int loopPollSameResult = 6;
    int loopLineRepeat = 6;
    int loopBlockRepeat = 3;
    int loopPeriodMax = 256;
    int loopPeriodRepeat = 8;
    int verifyMaxRounds = 30;
    int verifyTimeoutMs = 60000;
    bool memoryEnabled = true;
    std::string memoryFile;
    int memoryMaxBytes = 8192;
    std::string systemExtra;
    std::string systemExtraFile;
    std::string rootDir;
    std::string skillsDir;
    std::vector<TrustedDir> trustedDirs;
    std::vector<QvCliNodeConfig> nodes;
    bool allowTerminal = true;
    bool allowFileTools = true;
    PermissionProfile profile = ProfileStandard;
    bool allowPackageManager = false;
    bool allowNetwork = true;
    bool allowUnknownPrograms = true;
    bool allowPackageManagerSet = false;
    bool allowNetworkSet = false;
    bool allowUnknownProgramsSet = false;
    bool networkEnabled = true;
    bool networkEnabledSet = false;
    std::string searchUrl;
    std::string proxyHost;
    int proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword; // secret
    bool mcpEnabled = true;
    std::vector<QvCliMcpServer> mcpServers;
    std::string shellProgram;
    int recycleSec = 900;
    std::string logFile;
    bool logRotateDaily = false;
    std::map<std::string, std::string> programs;
    std::map<std::string, std::string> extraMap;
    std::string httpBind = "127.0.0.1";
    int httpPort = 8080;
    std::string httpToken;
    int taskQueues = 4;
    int taskMaxPending = 32;
    int taskKeepAlive = 1;
    int taskIdleRecycleSec = 60;
    std::string serverHost;
    int serverPort = 8090;
    std::string serverToken; // secret
    std::string serverAgentId;
    // The worker's local bots, in file order.
    std::vector<QvCliBotConfig> bots;
};

std::string qvCliMemoryDir(const QvCliConfig& config);
std::string qvCliMemoryFilePath(const QvCliConfig& config);
// Empty when neither "skillsDir" nor USERPROFILE names a directory.
std::string qvCliGlobalSkillsDir(const QvCliConfig& config);
// The permission profile's defaults, then each allow flag that the file set explicitly.
void qvCliApplyPermissions(const QvCliConfig& config, QvVirtualTerminalConfig& terminal);
// Whether a configured directory stands on its own: "/" or "\\" first, or a drive letter's ":"
// second; anything else is relative to the agent's root.
bool qvCliIsAbsoluteDir(const std::string& dir);
// 0 for a model name that no entry has (names compare exactly).
int qvCliContextWindow(const QvCliConfig& config, const std::string& modelName);

// Reads the file and fills the record; false with one error text on the first failure.
bool qvCliLoadConfig(const std::string& path, QvCliConfig& config, std::string& error);
// The --init writer of both programs: a new file only (never over one that exists), owner-only
// since the tokens in it are secrets; prints what happened and returns the exit code (0 or 1).
int qvCliWriteNewConfig(const std::string& path, const std::string& text);
bool qvCliParseConfig(const Json::Value& root, QvCliConfig& config, std::string& error);

// The local bots as the hello announces them: a compact JSON array, "[]" for none.
std::string qvCliBotsJson(const QvCliConfig& config);

// The value at section + "." + key (the key alone for an empty section) through objects only;
// null when a step is missing. A member holding null is found.
const Json::Value* findConfigMember(const Json::Value& root, const std::string& section, const std::string& key);

// Typed reader of optional scalar members: the first type error is kept, and after it every
// operation does nothing.
class CfgReader
{
public:
    explicit CfgReader(const Json::Value& root) : m_root(root) {}

    const Json::Value* get(const std::string& path) const;
    void flag(const std::string& path, bool& value);
    void str(const std::string& path, std::string& value);
    void i32(const std::string& path, int& value);
    void fail(const std::string& path, const Json::Value* value, const char* expected);

    const std::string& errorString() const { return m_error; }
    bool hasError() const { return !m_error.empty(); }

private:
    const Json::Value& m_root;
    std::string m_error;
};

// A readable text for an error that a QvJsonStream read left, walking `root` to name the actual
// type; unknown errors come back unchanged.
std::string cfgErrorText(const Json::Value& root, const std::string& streamError);

// Entry readers over a stream positioned on the entry's value.
void operator>>(QvJsonStream& stream, QvCliModelEntry& entry);
void operator>>(QvJsonStream& stream, QvCliNodeConfig& entry);
void operator>>(QvJsonStream& stream, QvCliMcpServer& entry);
// The "botConfig" of a task request; it fails nothing by itself (the stream keeps the error).
void operator>>(QvJsonStream& stream, QvCliBotConfig& entry);
