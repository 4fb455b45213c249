/*
 * Fills the server's settings from a JSON file, and produces the default file and a readable
 * report of the loaded settings. Most settings go through findMember, which tries the nested form
 * first and then a flat key at the root. The scalar readers leave their target alone when the
 * value is absent or of the wrong type, so what the caller's config already held acts as the
 * default. Relative paths are then resolved against the configuration file's directory. A failed
 * loadConfig may leave the config partly filled, so callers must not use it.
 */
#include "server/QvCliServerConfig.h"

#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvLogManager.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"
#include "QvJson/QvJsonParse.h"
#include "QvJson/QvJsonStream.h"
#include "binary/qvworker/QvErrorText.h"

#include <climits>
#include <cmath>

namespace {

// Both slash kinds and a drive prefix count on every platform: "/data", "\data" and "D:\data" are
// absolute, "certs/server.crt" is not. For an empty string p[0] is the terminating zero, so the
// answer is false.
bool isAbsolute(const std::string& p) { return p[0] == '/' || p[0] == '\\' || (p.size() >= 2 && p[1] == ':'); }

void trimTrailingSlashes(std::string& text)
{
    // Removes the whole run: "/qv//" becomes "/qv", and a text of slashes alone becomes empty.
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
}

void readAgents(const Json::Value& root, std::vector<QvCliServerAgentConfig>& agents)
{
    const Json::Value* list = findMember(root, "", "agents", "agents");
    if (!list || !list->isArray())
        return;
    for (const Json::Value& element : *list) {
        // Elements that are not objects are skipped without failing the load.
        if (!element.isObject())
            continue;
        QvCliServerAgentConfig entry;
        QvJsonStream stream(&element);
        stream.readMemberDefault("name", entry.name, std::string());
        // Only a real JSON bool is taken. Without the member the entry keeps its built-in value;
        // another type puts the stream into its error state.
        if (!stream.isError() && element.isMember("enabled")) {
            if (element["enabled"].isBool())
                entry.enabled = element["enabled"].asBool();
            else
                stream.setErrorString("value not bool");
        }
        stream.readMemberDefault("dir", entry.dir, std::string());
        readStringArray(element, "tools", entry.tools);
        readStringArray(element, "args", entry.args);
        // An entry without a name is dropped, and the remaining agents still load.
        if (!entry.name.empty())
            agents.push_back(entry);
    }
}

} // namespace

const Json::Value* findMember(
    const Json::Value& root, const std::string& section, const std::string& path, const std::string& flatKey)
{
    // The nested form wins. With section "http" and path "auth.maxFails" the walk goes root, http,
    // auth, maxFails; one missing step abandons it and falls through to the flat key. A nested
    // value of the wrong type is still returned, so the flat key is not consulted then.
    if (!section.empty() && root.isMember(section) && root[section].isObject()) {
        const Json::Value* current = &root[section];
        bool found = true;
        for (const std::string& component : str_split(path, ".")) {
            if (!current->isObject() || !current->isMember(component)) {
                found = false;
                break;
            }
            // The pointer leads into root's own tree, so a result is valid only while root lives
            // and stays unmodified.
            current = &(*current)[component];
        }
        if (found)
            return current;
    }
    // An empty flatKey means that the setting has no flat form, as with fs.roots.
    if (!flatKey.empty() && root.isMember(flatKey))
        return &root[flatKey];
    return nullptr;
}

void readBool(
    const Json::Value& root, const std::string& section, const std::string& path, const std::string& flatKey, bool& out)
{
    const Json::Value* value = findMember(root, section, path, flatKey);
    if (value && value->isBool())
        out = value->asBool();
}

void readInt(
    const Json::Value& root, const std::string& section, const std::string& path, const std::string& flatKey, int& out)
{
    const Json::Value* value = findMember(root, section, path, flatKey);
    // A bool is refused explicitly, so that true cannot be read as the number 1.
    if (!value || !value->isNumeric() || value->isBool())
        return;
    // asInt throws outside the int range, so the range is settled here.
    const double number = std::trunc(value->asDouble());
    // Out-of-range numbers are clamped and fractions were cut toward zero above: 3000000000 gives
    // 2147483647, 8088.9 gives 8088 and -1.5 gives -1.
    if (number >= double(INT_MAX))
        out = INT_MAX;
    else if (number <= double(INT_MIN))
        out = INT_MIN;
    else
        out = static_cast<int>(number);
}

void readString(const Json::Value& root, const std::string& section, const std::string& path,
    const std::string& flatKey, std::string& out)
{
    const Json::Value* value = findMember(root, section, path, flatKey);
    if (value && value->isString())
        out = value->asString();
}

void readStringArray(const Json::Value& object, const char* name, std::vector<std::string>& out)
{
    // An absent or wrongly typed member leaves out as it was. Valid elements are appended, so a
    // caller wanting a replacement must pass an empty vector.
    if (!object.isMember(name) || !object[name].isArray())
        return;
    for (const Json::Value& element : object[name]) {
        QvJsonStream stream(&element);
        std::string text;
        stream >> text;
        // Empty elements and those the stream cannot read as text are left out; the rest keep
        // their order.
        if (!stream.isError() && !text.empty())
            out.push_back(text);
    }
}

std::string pathJoin(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    // Avoids a doubled separator: "conf/" and "a.json" give "conf/a.json", the same as "conf" and
    // "a.json".
    if (a.back() == '/' || a.back() == '\\')
        return a + b;
    return a + "/" + b;
}

std::string resolvePath(const std::string& base, const std::string& p)
{
    // An empty path stays empty, so that an unset directory remains recognisable and does not turn
    // into the base directory.
    if (p.empty())
        return std::string();
    return isAbsolute(p) ? p : pathJoin(base, p);
}

bool loadConfig(const std::string& path, QvCliServerConfig& config, std::string& err)
{
    QvFile file;
    if (!file.open(path, "rb"))
        return qvFail(err, "配置文件不存在或无法打开: " + path);
    const QvByteArray bytes = file.readAll();
    // Built with an explicit length, so a zero byte in the file does not cut the text short before
    // parsing.
    const std::string text(bytes.constData(), static_cast<size_t>(bytes.size()));
    Json::Value root;
    std::string parseError;
    if (!qvJsonParse(text, root, &parseError))
        return qvFail(err, "配置文件 JSON 解析失败: " + parseError);
    // The lookups below ask root for members by name, which the JSON library supports only on
    // objects.
    if (!root.isObject())
        return qvFail(err, "配置文件根必须是 JSON 对象");

    readString(root, "http", "bind", "httpBind", config.httpBind);
    readInt(root, "http", "port", "httpPort", config.httpPort);
    readBool(root, "http", "ssl.enabled", "httpSslEnabled", config.sslEnabled);
    readBool(root, "http", "trustProxy", "httpTrustProxy", config.trustProxy);
    if (const Json::Value* proxies = findMember(root, "http", "trustedProxies", "httpTrustedProxies");
        proxies && proxies->isArray()) {
        // A given array replaces the earlier list, so an empty array clears it; elements that are
        // not strings, or are empty, are skipped.
        config.trustedProxies.clear();
        for (const Json::Value& proxy : *proxies)
            if (proxy.isString() && !proxy.asString().empty())
                config.trustedProxies.push_back(proxy.asString());
    }
    readInt(root, "http", "maxConnections", "httpMaxConnections", config.httpMaxConnections);
    readInt(root, "http", "maxConnectionsPerPeer", "httpMaxConnectionsPerPeer", config.httpMaxConnectionsPerPeer);
    readInt(root, "http", "streamBacklogBytes", "httpStreamBacklogBytes", config.httpStreamBacklogBytes);
    readInt(root, "http", "maxConnectionsPerUser", "httpMaxConnectionsPerUser", config.httpMaxConnectionsPerUser);
    readString(root, "http", "publicBase", "httpPublicBase", config.publicBase);
    trimTrailingSlashes(config.publicBase);
    readInt(root, "http", "auth.maxFails", "httpAuthMaxFails", config.authMaxFails);
    readInt(root, "http", "auth.banSeconds", "httpAuthBanSec", config.authBanSec);
    // The limits are corrected without an error: maxFails of 0 becomes 1, and banSeconds of -5
    // becomes 0.
    config.authMaxFails = std::max(config.authMaxFails, 1);
    config.authBanSec = std::max(config.authBanSec, 0);
    readString(root, "http", "ssl.certFile", "httpSslCert", config.sslCert);
    readString(root, "http", "ssl.keyFile", "httpSslKey", config.sslKey);
    readInt(root, "http", "chat.memberDailyQuota", "httpChatMemberDailyQuota", config.chatMemberDailyQuota);
    readInt(root, "http", "chat.maxMessageBytes", "httpChatMaxMessageBytes", config.chatMaxMessageBytes);
    readInt(root, "http", "chat.maxReplyBytes", "httpChatMaxReplyBytes", config.chatMaxReplyBytes);
    readInt(root, "http", "chat.turnTimeoutMs", "httpChatTurnTimeoutMs", config.chatTurnTimeoutMs);
    readBool(root, "http", "testPages", "httpTestPages", config.testPages);
    // Checked after reading, so an empty string in the file gets the default name too. It is still
    // relative here and is resolved with the other paths below.
    if (config.sslCert.empty())
        config.sslCert = "certs/server.crt";
    if (config.sslKey.empty())
        config.sslKey = "certs/server.key";

    // "conf/config.json" gives the base "conf". A bare "config.json" gives an empty base, and
    // relative paths then stay relative to the working directory.
    const size_t slash = path.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? std::string() : path.substr(0, slash);
    // Unlike the directories below, an empty logFile is not copied; the earlier value remains.
    if (root.isMember("logFile") && root["logFile"].isString() && !root["logFile"].asString().empty())
        config.logFile = resolvePath(base, root["logFile"].asString());
    readBool(root, "", "logRotateDaily", "logRotateDaily", config.logRotateDaily);
    readString(root, "", "dataDir", "dataDir", config.dataDir);
    readString(root, "", "sitesDir", "sitesDir", config.sitesDir);
    // Runs after all of these settings were read, so values from the file and defaults are
    // resolved alike; absolute ones pass unchanged.
    config.dataDir = resolvePath(base, config.dataDir);
    config.sitesDir = resolvePath(base, config.sitesDir);
    config.sslCert = resolvePath(base, config.sslCert);
    config.sslKey = resolvePath(base, config.sslKey);

    readString(root, "hub", "bind", "hubBind", config.hubBind);
    readInt(root, "hub", "port", "hubPort", config.hubPort);
    readString(root, "hub", "token", "hubToken", config.hubToken);
    readInt(root, "hub", "maxHandshaking", "hubMaxHandshaking", config.hubMaxHandshaking);
    readInt(root, "hub", "maxHandshakingPerPeer", "hubMaxHandshakingPerPeer", config.hubMaxHandshakingPerPeer);
    // Needs both ports already read. The two must differ even when their bind addresses do: 8090
    // beside 8088 passes, 8088 twice fails the load.
    if (config.hubPort < 1 || config.hubPort > 65535 || config.hubPort == config.httpPort)
        return qvFail(err, "hub.port 不合法(不能等于 http.port): " + std::to_string(config.hubPort));

    readAgents(root, config.agents);
    // Has no flat form. Roots are appended in file order, each resolved like the other paths.
    if (const Json::Value* roots = findMember(root, "fs", "roots", ""); roots && roots->isArray())
        for (const Json::Value& dir : *roots)
            if (dir.isString() && !dir.asString().empty())
                config.fsRoots.push_back(resolvePath(base, dir.asString()));
    config.configFile = path;
    return true;
}

std::string qvServerDefaultConfigText(const std::string& hubToken)
{
    // The token is inserted as it is, so it must hold no character that JSON would need escaped,
    // such as a quote or a backslash. The ports 8088 and 8090 differ, as loadConfig demands.
    return "{\n"
           "    \"logFile\": \"\",\n"
           "    \"logRotateDaily\": false,\n"
           "    \"dataDir\": \"\",\n"
           "    \"sitesDir\": \"\",\n"
           "    \"http\": {\n"
           "        \"bind\": \"127.0.0.1\",\n"
           "        \"port\": 8088,\n"
           "        \"trustProxy\": false,\n"
           "        \"publicBase\": \"\",\n"
           "        \"auth\": {\"maxFails\": 5, \"banSeconds\": 300},\n"
           "        \"ssl\": {\n"
           "            \"enabled\": true,\n"
           "            \"certFile\": \"certs/server.crt\",\n"
           "            \"keyFile\": \"certs/server.key\"\n"
           "        }\n"
           "    },\n"
           "    \"hub\": {\n"
           "        \"bind\": \"0.0.0.0\",\n"
           "        \"port\": 8090,\n"
           "        \"token\": \""
        + hubToken
        + "\"\n"
          "    },\n"
          "    \"agents\": [\n"
          "        {\n"
          "            \"name\": \"agent-1\",\n"
          "            \"enabled\": true,\n"
          "            \"args\": [\"-c\", \"agent1.json\"],\n"
          "            \"dir\": \"\"\n"
          "        }\n"
          "    ]\n"
          "}\n";
}

std::string qvServerLogDir(const QvCliServerConfig& config)
{
    // The fallback lies under the program's directory, whereas a relative logFile was resolved
    // against the configuration file's.
    return qvLogDirOf(config.logFile, QvPlatform::applicationDirPath() + "/data/logs");
}

std::string qvServerConfigReport(const std::string& path, const QvCliServerConfig& config)
{
    const char* scheme = config.sslEnabled ? "https" : "http";
    std::string out = str_asprintf("配置文件: %s\n", path.c_str());
    out += "  角色      qvworker 管理服务器(控制面 + 后台网页 + agent 监管)\n";
    out += str_asprintf("  网页      %s://%s:%d\n", scheme, config.httpBind.c_str(), config.httpPort);
    // Whether the certificate and key exist is looked up only with TLS on, and a missing file is
    // reported without stopping anything.
    if (config.sslEnabled) {
        out += str_asprintf("    TLS     证书=%s[%s]  私钥=%s[%s]  单向(不认证客户端)\n", config.sslCert.c_str(),
            QvFileInfo::exists(config.sslCert) ? "在" : "缺失", config.sslKey.c_str(),
            QvFileInfo::exists(config.sslKey) ? "在" : "缺失");
    } else {
        out += "    ⚠ HTTPS 已关闭: 明文 HTTP(仅限完全可信的隔离网络)\n";
    }
    const std::string auth = "账号密码(users 表 PBKDF2; 随机 session token 只做缓存, cookie qv_user; 来源: cookie / "
                             "X-QV-Token / Bearer; 登录失败 5 分钟内 "
        + std::to_string(config.authMaxFails) + " 次封 " + std::to_string(config.authBanSec) + " 秒)";
    out += str_asprintf("    鉴权     %s\n", auth.c_str());
    out += str_asprintf("    客户端IP %s\n",
        config.trustProxy ? "取自 X-Forwarded-For(确认端口只对反向代理可达, 否则可被伪造)"
                          : "TCP 对端(不信任 X-Forwarded-For)");
    out += str_asprintf(
        "    对外基址 %s\n", config.publicBase.empty() ? "(未配置: 按请求 Host 现拼)" : config.publicBase.c_str());
    // Only whether a token is set is printed; its value stays out of the report.
    out += str_asprintf("  控制面    hub(QvNet) %s:%d  token=%s\n", config.hubBind.c_str(), config.hubPort,
        config.hubToken.empty() ? "(无)" : "(已启用)");
    // With daily rotation the name shown is the pattern "Server-yyyyMMdd.log", otherwise plain
    // "Server.log".
    out += str_asprintf("  日志      %s/Server%s.log%s\n", qvServerLogDir(config).c_str(),
        config.logRotateDaily ? "-yyyyMMdd" : "", config.logRotateDaily ? "  (按天轮转)" : "");
    if (config.agents.empty()) {
        out += "  Agents    无(不管理任何 qvworker)\n";
        return out;
    }
    out += str_asprintf("  Agents    %d 个:\n", static_cast<int>(config.agents.size()));
    for (const QvCliServerAgentConfig& agent : config.agents) {
        // Without args the hint about the default config.json is shown and the joined list adds
        // nothing; otherwise the args appear separated by spaces.
        out += str_asprintf("    - %s  %s  [inproc] %s%s\n", agent.name.c_str(), agent.enabled ? "[自启]" : "[手动]",
            agent.args.empty() ? "(默认 config.json)" : "", str_join(agent.args, " ").c_str());
    }
    return out;
}
