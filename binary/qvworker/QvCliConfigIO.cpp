/*
 * Turns a JSON configuration into a QvCliConfig, derives paths and permissions from it, and can
 * write a new configuration file. qvCliLoadConfig parses the text and qvCliParseConfig walks the
 * root: simple keys go through a CfgReader, which keeps its first type error and then ignores
 * further reads, while lists go through helpers that apply their own rules. A simple key that is
 * absent leaves the value already in the config, so the caller's defaults survive. Order matters
 * where one value feeds another, such as the profile before the network default. A failed load can
 * leave the config partly filled.
 */
#include "binary/qvworker/QvCliConfigIO.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "QvJson/QvJsonParse.h"
#include "QvJson/QvJsonStream.h"
#include "binary/qvworker/QvAgentHubPacket.h"
#include "binary/qvworker/QvErrorText.h"
#include "binary/qvworker/tool/QvCodeTools.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Stands in when memory.file is empty or yields no usable file name.
const char* const kDefaultMemoryFile = ".agent_memory.md";
// The warning in qvCliParseConfig spells out 32 as text, so a change here needs a change there
// too.
constexpr int kMaxTaskQueues = 32;
constexpr int kDefaultTaskQueues = 4;

// Gives the word for a value's actual type as used in error messages. The results are string
// literals, so the pointer stays valid for the life of the program.
const char* typeWord(const Json::Value& value)
{
    switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::intValue:
    case Json::uintValue: return "整数";
    case Json::realValue: return "小数";
    case Json::stringValue: return "字符串";
    case Json::booleanValue: return "true/false";
    case Json::arrayValue: return "数组";
    case Json::objectValue: return "对象";
    }
    return "未知";
}

// Builds the prefix for messages about one element, counted from 0: "nodes" and 2 give "nodes[2]".
std::string indexed(const char* list, Json::ArrayIndex i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

// Reads one list element with its entry reader on a stream of its own, so that its errors never
// mix with the root's.
template <typename Entry>
bool readEntry(const Json::Value& element, const std::string& prefix, Entry& entry, std::string& error)
{
    // The stream gets a pointer to the element, so the element has to outlive this call's use of
    // it; the callers pass references into the parsed root.
    QvJsonStream stream(&element);
    stream >> entry;
    if (!stream.isError())
        return true;
    const std::string text = cfgErrorText(element, stream.errorString());
    // A text with a blank in it is taken to begin with a member path and is joined by a dot, as in
    // "llm.models[0].contextWindow 应该是整数, ...". A text without one, such as "应该是对象", is about the
    // element itself and is set off by a blank.
    return qvFail(error, prefix + (text.find(' ') != std::string::npos ? "." : " ") + text);
}

// An array, or nothing for absent and null; false with "<name> 必须是数组" for anything else.
bool listOf(const Json::Value* value, const char* name, const Json::Value*& list, std::string& error)
{
    // Cleared first, so success with a null list means there is nothing to read. The callers'
    // loops therefore test the pointer before asking for the size.
    list = nullptr;
    if (!value || value->isNull())
        return true;
    if (!value->isArray())
        return qvFail(error, std::string(name) + " 必须是数组");
    list = value;
    return true;
}

// Lenient on purpose of its rules: a list of the wrong type is ignored as a whole and an unusable
// item is skipped, without an error.
void readExtraTools(const Json::Value& root, QvCliConfig& config)
{
    const Json::Value* list = findConfigMember(root, "", "extraTools");
    if (!list || !list->isArray())
        return;
    for (const Json::Value& item : *list) {
        if (!item.isString() || item.asString().empty())
            continue;
        const std::string name = item.asString();
        bool known = false;
        // Compares with what the config already holds as well as with earlier items, so a repeated
        // name is kept once, at its first position.
        for (const std::string& have : config.extraTools)
            known = known || have == name;
        if (!known)
            config.extraTools.push_back(name);
    }
}

// Fills the model list and picks the default model. At least one valid entry is required, and the
// first bad entry stops the reading.
bool readModels(const Json::Value& root, QvCliConfig& config, std::string& error)
{
    const Json::Value* list = findConfigMember(root, "llm", "models");
    if (!list || !list->isArray() || list->empty())
        return qvFail(error, "llm.models 必须是非空数组, 每项至少含 name、url 和 contextWindow");
    for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
        const std::string prefix = indexed("llm.models", i);
        QvCliModelEntry entry;
        if (!readEntry((*list)[i], prefix, entry, error))
            return false;
        // Trimming comes before the checks and the comparison of names, so a name or url of
        // nothing but blanks counts as empty and " a " is the same model as "a".
        entry.name = str_trimmed(entry.name);
        entry.url = str_trimmed(entry.url);
        entry.token = str_trimmed(entry.token);
        // The entry reader gives 0 for an absent contextWindow, so this one test catches a missing
        // value as well as a zero or negative one.
        if (entry.contextWindow < 1)
            return qvFail(error, prefix + ".contextWindow 必须是正整数(每个模型必填)");
        if (entry.name.empty() || entry.url.empty())
            return qvFail(error, prefix + " 的 name 和 url 都不能为空");
        // A repeated name overwrites the earlier entry in place. With a, b, a the list stays a, b,
        // and a has the url, token and window of the third item.
        QvCliModelEntry* same = nullptr;
        for (QvCliModelEntry& have : config.models)
            if (have.name == entry.name)
                same = &have;
        if (same) {
            same->url = entry.url;
            same->token = entry.token;
            same->contextWindow = entry.contextWindow;
        } else {
            config.models.push_back(entry);
        }
    }
    // The first entry in the list is the default. front() is valid because the source list was not
    // empty and every item that got this far was added or merged.
    config.model = config.models.front().name;
    return true;
}

// Maps the setting to a number: 0 for auto, 1 for on, 2 for off. An absent key keeps the present
// value, but an explicit null is neither bool nor string and is refused.
bool readThinking(const Json::Value& root, QvCliConfig& config, std::string& error)
{
    const Json::Value* value = findConfigMember(root, "llm", "thinking");
    if (!value)
        return true;
    if (value->isBool()) {
        config.thinking = value->asBool() ? 1 : 2;
        return true;
    }
    if (!value->isString())
        return qvFail(error, "llm.thinking 必须是字符串(auto/on/off)或布尔值");
    const std::string text = value->asString();
    // Only the comparison uses lower case, so "ON" works while the error message still shows the
    // text as it was written.
    const std::string lower = str_toLower(text);
    if (lower == "on" || lower == "true" || lower == "1")
        config.thinking = 1;
    else if (lower == "off" || lower == "false" || lower == "0")
        config.thinking = 2;
    else if (lower == "auto" || lower == "default")
        config.thinking = 0;
    else
        return qvFail(error, "llm.thinking 只能是 auto / on / off(或 true/false): " + text);
    return true;
}

// Collects extra request members. A body or maxTokens of the wrong type is ignored without an
// error.
void readBody(const Json::Value& root, QvCliConfig& config)
{
    const Json::Value* body = findConfigMember(root, "llm", "body");
    if (body && body->isObject())
        config.body = *body;
    const Json::Value* maxTokens = findConfigMember(root, "llm", "maxTokens");
    if (!maxTokens || !maxTokens->isInt())
        return;
    // Without a body in the file or the config there is no object to put the limit into, so an
    // empty one is made first.
    if (config.body.isNull())
        config.body = Json::Value(Json::objectValue);
    // A max_tokens given in the body wins over llm.maxTokens: a body with 100 and a maxTokens of
    // 500 leave 100.
    if (config.body.isObject() && !config.body.isMember("max_tokens"))
        config.body["max_tokens"] = maxTokens->asInt();
}

// A bool key whose presence counts: the flag tells whether the file gave it.
void readOptionalFlag(CfgReader& reader, const std::string& path, bool& value, bool& given)
{
    // get also answers null once the reader holds an error, so nothing is marked as given after
    // that. A key of the wrong type is marked, but flag then records the error and the parse
    // fails.
    if (!reader.get(path))
        return;
    given = true;
    reader.flag(path, value);
}

void readPrograms(const Json::Value& root, QvCliConfig& config)
{
    const Json::Value* programs = findConfigMember(root, "terminal", "programs");
    if (!programs || !programs->isObject())
        return;
    // Names are stored in lower case, so keys that differ only in case share one entry and the one
    // visited later wins. Empty names, empty paths and paths that are not strings are dropped.
    for (const std::string& name : programs->getMemberNames()) {
        const Json::Value& path = (*programs)[name];
        const std::string lower = str_toLower(name);
        if (path.isString() && !lower.empty() && !path.asString().empty())
            config.programs[lower] = path.asString();
    }
}

// Appends the servers one by one, so after an error the entries before the bad one are already in
// the config.
bool readMcpServers(const Json::Value& root, QvCliConfig& config, std::string& error)
{
    const Json::Value* list = nullptr;
    if (!listOf(findConfigMember(root, "mcp", "servers"), "mcp.servers", list, error))
        return false;
    for (Json::ArrayIndex i = 0; list && i < list->size(); ++i) {
        const std::string prefix = indexed("mcp.servers", i);
        QvCliMcpServer server;
        if (!readEntry((*list)[i], prefix, server, error))
            return false;
        // Lower case first, so "HTTP" passes the comparisons below. An absent transport arrives as
        // "stdio" from the entry reader, while an explicit empty one fails the check.
        server.transport = str_toLower(server.transport);
        // An unnamed server takes the name of its transport, here still unchecked; a bad transport
        // is refused in the next step, before the server is stored.
        if (server.name.empty())
            server.name = server.transport;
        if (server.transport != "stdio" && server.transport != "http")
            return qvFail(error, prefix + ".transport 必须是 stdio 或 http");
        // Each transport needs its own target: a program to start for stdio, an address for http.
        // The other field may stay empty.
        if (server.transport == "stdio" && server.command.empty())
            return qvFail(error, prefix + "(stdio) 缺 command");
        if (server.transport == "http" && server.url.empty())
            return qvFail(error, prefix + "(http) 缺 url");
        config.mcpServers.push_back(server);
    }
    return true;
}

// Port 0 is out of range here, so it cannot be used to mean "any port".
bool validPort(int port) { return port >= 1 && port <= 65535; }

bool readNodes(const Json::Value& root, QvCliConfig& config, std::string& error)
{
    const Json::Value* list = nullptr;
    if (!listOf(findConfigMember(root, "", "nodes"), "nodes", list, error))
        return false;
    for (Json::ArrayIndex i = 0; list && i < list->size(); ++i) {
        const std::string prefix = indexed("nodes", i);
        QvCliNodeConfig node;
        if (!readEntry((*list)[i], prefix, node, error))
            return false;
        if (node.host.empty())
            return qvFail(error, prefix + ".host 不能为空");
        // Host "node1" with port 7000 gets the name "node1:7000". An explicit name is kept as it
        // is.
        if (node.name.empty())
            node.name = node.host + ":" + std::to_string(node.port);
        if (!validPort(node.port))
            return qvFail(error, prefix + ".port 不合法: " + std::to_string(node.port));
        config.nodes.push_back(node);
    }
    return true;
}

// A directory name of a bot id: no control or reserved characters, no trailing dots or blanks.
std::string botDirName(const std::string& id)
{
    std::string name = id;
    for (char& c : name) {
        // Bytes of UTF-8 text above 0x7F are negative where char is signed. Without the cast they
        // would count as control characters and each become '_'.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::string("\"*:<>/?\\|").find(c) != std::string::npos)
            c = '_';
    }
    // Runs after the replacement and may empty the name: "a/b." becomes "a_b", while "..." is
    // stripped to nothing and ends as "bot".
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.pop_back();
    return name.empty() ? "bot" : name;
}

// Reads the bots by hand where the rules differ from the entry reader's: memory has three states,
// and unusable tools are skipped.
bool readBots(const Json::Value& root, QvCliConfig& config, std::string& error)
{
    const Json::Value* list = nullptr;
    if (!listOf(findConfigMember(root, "", "bots"), "bots", list, error))
        return false;
    for (Json::ArrayIndex i = 0; list && i < list->size(); ++i) {
        const std::string prefix = indexed("bots", i);
        const Json::Value& item = (*list)[i];
        if (!item.isObject())
            return qvFail(error, prefix + " 必须是对象");
        QvCliBotConfig bot;
        QvJsonStream stream(&item);
        stream >> bot; // the text members; memory and tools follow the list's own rules
        // Sets aside what the stream reader found, so that only the check below decides. An absent
        // or null memory stays unset, which makes qvCliBotsJson fall back to the general memory
        // setting.
        bot.memory = QvCliBotConfig::MemoryUnset;
        // On a const value JsonCpp's operator[] returns a null value for an absent member and adds
        // nothing, so absent and null take the same path.
        const Json::Value& memory = item["memory"];
        if (memory.isBool())
            bot.memory = memory.asBool() ? QvCliBotConfig::MemoryOn : QvCliBotConfig::MemoryOff;
        else if (!memory.isNull())
            return qvFail(error, prefix + ".memory 必须是 true / false");
        if (bot.id.empty())
            return qvFail(error, prefix + ".id 不能为空");
        if (bot.name.empty())
            bot.name = bot.id;
        // A relative default below "bots/", built from the id and not from the display name. The
        // id was checked to be non-empty above.
        if (bot.dir.empty())
            bot.dir = "bots/" + botDirName(bot.id);
        // Starts over, so the list holds exactly the non-empty strings of the array, in order. If
        // tools is not an array, it stays empty.
        bot.tools.clear();
        const Json::Value& tools = item["tools"];
        for (Json::ArrayIndex t = 0; tools.isArray() && t < tools.size(); ++t)
            if (tools[t].isString() && !tools[t].asString().empty())
                bot.tools.push_back(tools[t].asString());
        // A repeated id is an error, unlike a repeated model name, which is merged. The comparison
        // is exact, so ids that differ in case are two bots.
        for (const QvCliBotConfig& have : config.bots)
            if (have.id == bot.id)
                return qvFail(error, prefix + ".id 重复: " + bot.id);
        config.bots.push_back(bot);
    }
    return true;
}

// An entry is either a string with an optional mode suffix or an object with path and writable.
bool readTrustedDirs(const Json::Value& root, QvCliConfig& config, std::string& error)
{
    const Json::Value* list = nullptr;
    if (!listOf(findConfigMember(root, "terminal", "trustedDirs"), "trustedDirs", list, error))
        return false;
    for (Json::ArrayIndex i = 0; list && i < list->size(); ++i) {
        const std::string prefix = indexed("trustedDirs", i);
        const Json::Value& item = (*list)[i];
        TrustedDir dir;
        if (item.isString()) {
            dir.path = item.asString();
            // The last colon counts, and only if "ro" or "rw" follows it. "/data:rw" gives "/data"
            // and writable, "/data:ro" gives "/data" and read-only, and "C:\work" stays whole
            // because "\work" is no mode.
            const size_t colon = dir.path.rfind(':');
            const std::string mode =
                colon == std::string::npos ? std::string() : str_toLower(dir.path.substr(colon + 1));
            if (mode == "ro" || mode == "rw") {
                dir.writable = mode == "rw";
                // A recognised mode implies that a colon was found, so colon is a real index here
                // and not npos.
                dir.path.resize(colon);
            }
            // Tested after the suffix is cut, so ":rw" is refused just like an empty string.
            if (dir.path.empty())
                return qvFail(error, prefix + " 目录为空");
        } else if (item.isObject()) {
            const Json::Value& path = item["path"];
            if (!path.isString() || path.asString().empty())
                return qvFail(error, prefix + ".path 缺失或为空");
            dir.path = path.asString();
            // Write access needs an explicit true; an absent or wrongly typed member means
            // read-only.
            dir.writable = item["writable"].isBool() && item["writable"].asBool();
        } else {
            return qvFail(error, prefix + " 必须是字符串或对象");
        }
        config.trustedDirs.push_back(dir);
    }
    return true;
}

} // namespace

void qvCliApplyPermissions(const QvCliConfig& config, QvVirtualTerminalConfig& terminal)
{
    // The profile goes first, so that a permission given by its own key has the last word. The Set
    // flags tell an explicit false from a key that was absent; without them, the config's false
    // would override the profile.
    terminal.applyProfile(config.profile);
    if (config.allowPackageManagerSet)
        terminal.allowPackageManager = config.allowPackageManager;
    if (config.allowNetworkSet)
        terminal.allowNetwork = config.allowNetwork;
    if (config.allowUnknownProgramsSet)
        terminal.allowUnknownPrograms = config.allowUnknownPrograms;
}

bool qvCliIsAbsoluteDir(const std::string& dir)
{
    if (dir.empty())
        return false;
    // A test of the text only, with no look at the file system. It accepts both slash styles and a
    // drive prefix; the size check keeps a one-character path from being read past its end.
    return dir[0] == '/' || dir[0] == '\\' || (dir.size() > 1 && dir[1] == ':');
}

std::string qvCliMemoryDir(const QvCliConfig& config)
{
    // With no rootDir the result depends on the working directory at the time of the call.
    const std::string root = config.rootDir.empty() ? QvDir::currentPath() : config.rootDir;
    return codeNormalizePath(codeNormalizePath(root) + "/.qvagent/memory");
}

std::string qvCliMemoryFilePath(const QvCliConfig& config)
{
    // Only the file name of the setting is used, so "notes/a.md" means a.md inside the memory
    // directory and the setting cannot move the file elsewhere.
    std::string name =
        config.memoryFile.empty() ? std::string(kDefaultMemoryFile) : QvFileInfo(config.memoryFile).fileName();
    // None of these names a file: "." and ".." would lead to the directory itself or its parent
    // once the path is normalised.
    if (name.empty() || name == "." || name == "..")
        name = kDefaultMemoryFile;
    return codeNormalizePath(qvCliMemoryDir(config) + "/" + name);
}

// Takes the configured directory, or else the user's profile directory, and makes sure that it
// ends in ".qvagent". The result is empty when neither is known, so callers have to handle that.
std::string qvCliGlobalSkillsDir(const QvCliConfig& config)
{
    std::string base = config.skillsDir;
    if (base.empty()) {
        const char* profile = std::getenv("USERPROFILE");
        // getenv returns null for an unset variable, and a std::string must not be assigned from
        // null.
        if (profile)
            base = profile;
    }
    std::string dir = codeNormalizePath(base);
    if (dir.empty())
        return std::string();
    const size_t sep = dir.rfind('/');
    const std::string last = sep == std::string::npos ? dir : dir.substr(sep + 1);
    // Avoids a doubled folder: "/home/u" becomes "/home/u/.qvagent", while "/home/u/.qvagent"
    // stays as it is. The comparison ignores case.
    if (str_toLower(last) != ".qvagent")
        dir = codeNormalizePath(dir + "/.qvagent");
    return dir;
}

int qvCliContextWindow(const QvCliConfig& config, const std::string& modelName)
{
    for (const QvCliModelEntry& entry : config.models)
        if (entry.name == modelName)
            return entry.contextWindow;
    // 0 means that the model is not in the list. It cannot be confused with a loaded entry, since
    // readModels refuses windows below 1.
    return 0;
}

// Walks a dotted path from the root: section "llm" and key "models" look up "llm", then "models"
// in it. The result points into root and is valid only as long as root lives unchanged. A member
// that is present but null gives a non-null pointer to a null value, so callers test for that
// separately.
const Json::Value* findConfigMember(const Json::Value& root, const std::string& section, const std::string& key)
{
    const std::string path = section.empty() ? key : section + "." + key;
    const Json::Value* value = &root;
    for (const std::string& part : str_split(path, ".", Qv::KeepEmptyParts)) {
        // The object test has to come first, since JsonCpp does not allow a member lookup on a
        // string, number or array.
        if (!value->isObject() || !value->isMember(part))
            return nullptr;
        value = &(*value)[part];
    }
    return value;
}

const Json::Value* CfgReader::get(const std::string& path) const
{
    // Once an error is recorded, every key looks absent. The later reads then change nothing, and
    // the first error is the one reported.
    return hasError() ? nullptr : findConfigMember(m_root, "", path);
}

// The readers for bool, string and int share one contract: an absent key leaves value alone, a
// wrong type, null included, records an error and leaves it alone too, and only a match writes it.
void CfgReader::flag(const std::string& path, bool& value)
{
    const Json::Value* member = get(path);
    if (!member)
        return;
    if (!member->isBool())
        return fail(path, member, "true/false");
    value = member->asBool();
}

void CfgReader::str(const std::string& path, std::string& value)
{
    const Json::Value* member = get(path);
    if (!member)
        return;
    if (!member->isString())
        return fail(path, member, "字符串");
    value = member->asString();
}

void CfgReader::i32(const std::string& path, int& value)
{
    const Json::Value* member = get(path);
    if (!member)
        return;
    if (!member->isInt())
        return fail(path, member, "整数");
    value = member->asInt();
}

void CfgReader::fail(const std::string& path, const Json::Value* value, const char* expected)
{
    // Keeps the first message even if a caller arrives here with an error already recorded.
    if (hasError())
        return;
    m_error = path + " 应该是" + expected + ", 实际是 " + (value ? typeWord(*value) : "null");
}

// Rewrites a stream error into the wording of CfgReader. For an element {"port":"x"} and the error
// "port value not int" it gives "port 应该是整数, 实际是 字符串".
std::string cfgErrorText(const Json::Value& root, const std::string& streamError)
{
    static const struct
    {
        const char* phrase;
        const char* want;
    } kWants[] = {
        {"value not int", "整数"},
        {"value not string", "字符串"},
        {"value not bool", " true/false"},
        {"value not float", "数字"},
        {"is not an object", "对象"},
        {"is not object", "对象"},
        {"value is not array", "数组"},
    };
    const char* want = nullptr;
    std::string path;
    for (const auto& row : kWants) {
        const std::string phrase = row.phrase;
        // The bare phrase has no path and concerns the value itself. Otherwise the phrase must
        // follow a blank, and what stands before that blank is the path.
        if (streamError == phrase) {
            want = row.want;
            break;
        }
        if (str_endsWith(streamError, " " + phrase)) {
            want = row.want;
            // Cuts off the phrase and the blank before it: "port value not int" has 18 characters,
            // the phrase 13, and 18 - 13 - 1 = 4 leaves "port".
            path = streamError.substr(0, streamError.size() - phrase.size() - 1);
            break;
        }
    }
    // A message that matches no row is passed on unchanged, so no detail is lost.
    if (!want)
        return streamError;
    if (path.empty())
        return std::string("应该是") + want;
    std::string shown;
    // Drops a dot that stands right before a bracket, for display only: "args.[1]" is shown as
    // "args[1]". The walk below still splits the unchanged path, where the dot separates the
    // index.
    for (size_t i = 0; i < path.size(); ++i)
        if (!(path[i] == '.' && i + 1 < path.size() && path[i + 1] == '['))
            shown += path[i];
    const Json::Value* value = &root;
    for (const std::string& part : str_split(path, ".", Qv::KeepEmptyParts)) {
        // At least three characters, so that something stands between the brackets. If that is not
        // a number, ok stays false and the part is looked up as a member name.
        bool isIndex = part.size() >= 3 && part.front() == '[' && part.back() == ']';
        bool ok = false;
        const int index = isIndex ? str_toInt(part.substr(1, part.size() - 2), &ok, 10) : 0;
        if (isIndex && ok) {
            // The sign is checked before the cast, since a negative index would turn into a huge
            // unsigned one. Where the path cannot be followed, the message leaves out the actual
            // type.
            if (!value->isArray() || index < 0 || Json::ArrayIndex(index) >= value->size())
                return shown + " 应该是" + want;
            value = &(*value)[Json::ArrayIndex(index)];
        } else {
            if (!value->isObject() || !value->isMember(part))
                return shown + " 应该是" + want;
            value = &(*value)[part];
        }
    }
    return shown + " 应该是" + want + ", 实际是 " + typeWord(*value);
}

void operator>>(QvJsonStream& stream, QvCliModelEntry& entry)
{
    const std::string none;
    stream.readMemberDefault("name", entry.name, none);
    stream.readMemberDefault("url", entry.url, none);
    stream.readMemberDefault("token", entry.token, none);
    // The default 0 is no valid window; it lets readModels notice that the key was absent.
    stream.readMemberDefault("contextWindow", entry.contextWindow, 0);
}

void operator>>(QvJsonStream& stream, QvCliNodeConfig& entry)
{
    const std::string none;
    // The port the entry comes in with serves as its default. It is copied first because the same
    // field is the target of the read.
    const int port = entry.port;
    stream.readMemberDefault("name", entry.name, none);
    stream.readMemberDefault("host", entry.host, none);
    stream.readMemberDefault("port", entry.port, port);
    stream.readMemberDefault("token", entry.token, none);
}

void operator>>(QvJsonStream& stream, QvCliMcpServer& entry)
{
    const std::string none;
    stream.readMemberDefault("name", entry.name, none);
    // Only an absent transport becomes "stdio"; readMcpServers checks the value afterwards.
    stream.readMemberDefault("transport", entry.transport, std::string("stdio"));
    stream.readMemberDefault("command", entry.command, none);
    stream.readMemberDefault("url", entry.url, none);
    stream.readMemberDefault("toolPrefix", entry.toolPrefix, none);
    // Ten seconds for timeoutMs and, below, two minutes for callTimeoutMs.
    stream.readMemberDefault("timeoutMs", entry.timeoutMs, 10000);
    stream.readMemberDefault("callTimeoutMs", entry.callTimeoutMs, 120000);
    stream.readMemberDefault("args", entry.args, std::vector<std::string>());
}

void operator>>(QvJsonStream& stream, QvCliBotConfig& entry)
{
    const std::string none;
    stream.readMemberDefault("id", entry.id, none);
    stream.readMemberDefault("name", entry.name, none);
    stream.readMemberDefault("description", entry.description, none);
    stream.readMemberDefault("dir", entry.dir, none);
    stream.readMemberDefault("model", entry.model, none);
    stream.readMemberDefault("tools", entry.tools, std::vector<std::string>());
    if (stream.isError())
        return;
    const Json::Value* memory = stream.findValue("memory");
    bool on = false;
    // Changes memory only for a value that is present, not null and read without error, so in the
    // other cases the entry keeps the state it came with.
    if (memory && !memory->isNull() && stream.readMemberDefault("memory", on, false))
        entry.memory = on ? QvCliBotConfig::MemoryOn : QvCliBotConfig::MemoryOff;
}

bool qvCliLoadConfig(const std::string& path, QvCliConfig& config, std::string& error)
{
    QvFile file;
    if (!file.open(path, "rb"))
        return qvFail(error, "配置文件不存在或无法打开: " + path);
    const QvByteArray bytes = file.readAll();
    file.close();
    // Built with an explicit size, so a zero byte in the file does not cut the text short.
    const std::string text(bytes.constData(), size_t(bytes.size()));
    Json::Value root;
    std::string errors;
    if (!qvJsonParse(text, root, &errors))
        return qvFail(error, "配置文件 JSON 解析失败: " + errors);
    return qvCliParseConfig(root, config, error);
}

// Reads the sections in a fixed order. Rule failures in the helpers stop at once, while a type
// error in a simple key lets the run go on and is reported at the next failure or at the end.
bool qvCliParseConfig(const Json::Value& root, QvCliConfig& c, std::string& error)
{
    if (!root.isObject())
        return qvFail(error, "配置根必须是 JSON 对象");
    CfgReader r(root);
    // The first error found is reported: a type error read before a rule failed wins over it.
    const auto failed = [&] { return r.hasError() ? qvFail(error, "配置项有误: " + r.errorString()) : false; };
    r.str("agentName", c.agentName);
    r.str("version", c.version);
    readExtraTools(root, c);
    if (!readModels(root, c, error))
        return failed();
    r.i32("llm.netTimeoutMs", c.netTimeoutMs);
    r.i32("llm.maxReplyBytes", c.maxReplyBytes);
    r.i32("llm.maxRounds", c.maxRounds);
    r.i32("llm.maxRetries", c.maxRetries);
    r.i32("llm.maxFixRetries", c.maxFixRetries);
    r.i32("llm.retryDelayMs", c.retryDelayMs);
    if (!readThinking(root, c, error))
        return failed();
    readBody(root, c);
    r.flag("loop.enabled", c.loopEnabled);
    r.i32("loop.window", c.loopWindow);
    r.i32("loop.repeat", c.loopRepeat);
    r.i32("loop.sameResult", c.loopSameResult);
    r.i32("loop.pollRepeat", c.loopPollRepeat);
    r.i32("loop.pollSameResult", c.loopPollSameResult);
    r.i32("loop.lineRepeat", c.loopLineRepeat);
    r.i32("loop.blockRepeat", c.loopBlockRepeat);
    r.i32("loop.periodMax", c.loopPeriodMax);
    r.i32("loop.periodRepeat", c.loopPeriodRepeat);
    r.i32("verify.maxRounds", c.verifyMaxRounds);
    r.i32("verify.timeoutMs", c.verifyTimeoutMs);
    r.flag("memory.enabled", c.memoryEnabled);
    r.str("memory.file", c.memoryFile);
    r.i32("memory.maxBytes", c.memoryMaxBytes);
    r.str("system.extra", c.systemExtra);
    r.str("system.extraFile", c.systemExtraFile);
    r.str("project.dir", c.rootDir);
    r.str("skillsDir", c.skillsDir);
    // The --init file writes it empty: that leaves a "project.dir" added to the file in force.
    std::string terminalRoot;
    // Read into a local, so that an empty string can be told from a real directory and does not
    // wipe the rootDir set by project.dir.
    r.str("terminal.rootDir", terminalRoot);
    if (!terminalRoot.empty())
        c.rootDir = terminalRoot;
    r.str("terminal.shellProgram", c.shellProgram);
    r.i32("terminal.recycleSec", c.recycleSec);
    r.flag("terminal.allowTerminal", c.allowTerminal);
    r.flag("terminal.allowFileTools", c.allowFileTools);
    std::string profile;
    r.str("terminal.profile", profile);
    // An empty or absent profile keeps the one already in the config. An unknown word is an error,
    // not a fallback to some profile.
    if (!profile.empty() && !permissionProfileFromText(profile, c.profile)) {
        qvFail(error, "terminal.profile 只能是 strict / standard / loose: " + profile);
        return failed();
    }
    readOptionalFlag(r, "terminal.allowPackageManager", c.allowPackageManager, c.allowPackageManagerSet);
    readOptionalFlag(r, "terminal.allowNetwork", c.allowNetwork, c.allowNetworkSet);
    readOptionalFlag(r, "terminal.allowUnknownPrograms", c.allowUnknownPrograms, c.allowUnknownProgramsSet);
    // The unrestricted switch counts only when no profile was named, so an explicit "strict"
    // cannot be loosened by it. A false value changes nothing.
    if (profile.empty()) {
        bool unrestricted = false;
        r.flag("terminal.unrestricted", unrestricted);
        if (unrestricted)
            c.profile = ProfileLoose;
    }
    readPrograms(root, c);
    readOptionalFlag(r, "network.enabled", c.networkEnabled, c.networkEnabledSet);
    r.str("network.searchUrl", c.searchUrl);
    r.str("network.proxyHost", c.proxyHost);
    r.i32("network.proxyPort", c.proxyPort);
    r.str("network.proxyUser", c.proxyUser);
    r.str("network.proxyPassword", c.proxyPassword);
    r.flag("mcp.enabled", c.mcpEnabled);
    if (!readMcpServers(root, c, error) || !readNodes(root, c, error) || !readBots(root, c, error))
        return failed();
    r.str("logFile", c.logFile);
    r.flag("logRotateDaily", c.logRotateDaily);
    r.str("http.bind", c.httpBind);
    r.i32("http.port", c.httpPort);
    r.str("http.token", c.httpToken);
    r.str("server.host", c.serverHost);
    r.i32("server.port", c.serverPort);
    r.str("server.token", c.serverToken);
    r.str("server.agentId", c.serverAgentId);
    // Without a host the port is not checked, so an unused server section with a bad port does no
    // harm.
    if (!c.serverHost.empty()) {
        if (!validPort(c.serverPort)) {
            qvFail(error, "server.port 不合法: " + std::to_string(c.serverPort));
            return failed();
        }
        // Relies on agentName having been read at the top.
        if (c.serverAgentId.empty())
            c.serverAgentId = c.agentName;
    }
    r.i32("task.queues", c.taskQueues);
    r.i32("task.maxPending", c.taskMaxPending);
    r.i32("task.keepAlive", c.taskKeepAlive);
    r.i32("task.idleRecycleSec", c.taskIdleRecycleSec);
    // Values below 1 fall back to the default and large ones are capped, neither with an error: 0
    // and -3 become 4, 50 becomes 32, and 8 stays 8.
    if (c.taskQueues < 1) {
        c.taskQueues = kDefaultTaskQueues;
    } else if (c.taskQueues > kMaxTaskQueues) {
        qvWarning() << "task.queues 过大(>32), 已按 32 处理";
        c.taskQueues = kMaxTaskQueues;
    }
    // The last chance for a type error to surface: one recorded after the last rule check has not
    // stopped anything so far.
    if (!readTrustedDirs(root, c, error) || r.hasError())
        return failed();
    // Comes last because the profile must be final, whether it came from its own key, the
    // unrestricted switch or the caller. Without an explicit network.enabled, the network is off
    // under strict and on otherwise.
    if (!c.networkEnabledSet)
        c.networkEnabled = c.profile != ProfileStrict;
    return true;
}

// Writes the bots as a JSON array with the fallbacks already applied, so the reader of the text
// needs no knowledge of the config. No bots give an empty array.
std::string qvCliBotsJson(const QvCliConfig& config)
{
    Json::Value list(Json::arrayValue);
    for (const QvCliBotConfig& bot : config.bots) {
        Json::Value item(Json::objectValue);
        item["id"] = bot.id;
        item["name"] = bot.name.empty() ? bot.id : bot.name;
        item["description"] = bot.description;
        item["dir"] = bot.dir;
        item["model"] = bot.model;
        // Resolves the three states to a plain bool: unset takes the general memory setting, and
        // on or off overrides it.
        item["memory"] =
            bot.memory == QvCliBotConfig::MemoryUnset ? config.memoryEnabled : bot.memory == QvCliBotConfig::MemoryOn;
        // Made as an array up front, so a bot without tools gets [] and not null.
        Json::Value tools(Json::arrayValue);
        for (const std::string& tool : bot.tools)
            tools.append(tool);
        item["tools"] = tools;
        list.append(item);
    }
    return hubPackJsonText(list);
}

// Creates the file with the given text and returns 0, or prints the reason to stderr and returns
// 1. An existing file is never replaced.
int qvCliWriteNewConfig(const std::string& path, const std::string& text)
{
    if (QvFileInfo::exists(path)) {
        std::fprintf(stderr, "配置文件已存在: %s\n", path.c_str());
        return 1;
    }
    // Exclusive: a file that appeared since the check is not overwritten either. Owner-only,
    // since the tokens the operator fills in are secrets.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", errno == EEXIST ? "配置文件已存在" : "无法写入配置文件", path.c_str());
        return 1;
    }
    size_t written = 0;
    while (written < text.size()) {
        // write may take only part of the text, so each turn continues after the bytes already
        // written. Of 100 bytes with 60 taken, the next call offers the last 40.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A signal that interrupts the call before anything was written is no failure, so the same
        // piece is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Stopping at 0 as well keeps the loop from spinning without progress; the length check
        // below then reports the failure.
        if (n <= 0)
            break;
        written += size_t(n);
    }
    // Some write errors show up only at close, so its result counts too. The descriptor is closed
    // on the failure path as well.
    const bool closed = ::close(fd) == 0;
    if (written != text.size() || !closed) {
        std::fprintf(stderr, "写入配置文件失败: %s\n", path.c_str());
        return 1;
    }
    std::fprintf(stderr, "已生成默认配置文件: %s\n", path.c_str());
    return 0;
}
