#pragma once
// The connection to one MCP server: JSON-RPC 2.0 over a child process's standard input and
// output (one message per line) or POSTed to an HTTP endpoint (answered with JSON or with
// server-sent events). Every start runs the handshake (discovery, then the tool list) and ends
// in sigReady, successful or not. Once ready the client offers the server's tools as agent
// tools, which it owns (children of the client), in the order the server listed them. Agents
// only reference a client: the component that started it owns it and may destroy it while
// agents still list its tools. A later handshake keeps the tool objects whose names stay and
// updates their definitions, so that agents holding them keep working.

#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QvAgentTool;
class QvNetworkAccessManager;
class QvNetworkReply;
class QvProcess;
class QvTimer;

class QvMcpClient : public QvObject
{
    QV_META_DECLARE

public:
    using Callback = std::function<void(bool ok, const Json::Value& value)>;
    enum Transport : int { None = 0, Stdio = 1, Http = 2 };

    // One request sent and not yet answered.
    struct Pending
    {
        Callback callback;
        QvTimer* timer = nullptr; // a child of the client
    };

    explicit QvMcpClient(QvObject* parent = nullptr);
    ~QvMcpClient() override;

    QvSignal<> sigReady{this};

    // The child gets PATH, HOME and LANG of this process plus these variables, nothing else.
    void setEnvironment(const std::map<std::string, std::string>& variables) { m_environment = variables; }
    // Prepares the server's process just before it starts (confinement, limits, directory); false,
    // with the reason, fails the start.
    using ProcessSetup = std::function<bool(QvProcess& process, std::string& error)>;
    void setProcessSetup(ProcessSetup setup) { m_processSetup = std::move(setup); }
    bool startProcess(const std::string& program, const std::vector<std::string>& arguments, int timeoutMs);
    bool startHttp(const std::string& url, int timeoutMs);
    void close();
    bool cancel(int requestId, const std::string& reason);
    void waitForFinished();

    bool isReady() const { return m_ready; }
    int transport() const { return m_transport; }
    std::string errorString() const { return m_errorString; }
    std::string serverName() const { return m_serverName; }
    std::string serverVersion() const { return m_serverVersion; }
    std::string protocolVersion() const { return m_protocolVersion; }

    void setToolPrefix(const std::string& prefix) { m_toolPrefix = prefix; }
    std::string toolPrefix() const { return m_toolPrefix; }
    void setCallTimeout(int ms) { m_callTimeout = ms; }
    int callTimeout() const { return m_callTimeout; }
    std::string makeLocalName(const std::string& remote) const;
    std::string remoteToolName(const std::string& local) const;
    const std::vector<QvAgentTool*>& tools() const { return m_tools; }
    QvAgentTool* tool(const std::string& name) const;
    void callTool(const std::string& name, const Json::Value& arguments, Callback callback);

    // The request machinery, used by the handshake and the tools.
    int sendRequest(const std::string& method, const Json::Value& params, Callback callback, int timeoutMs,
        const std::string& protocolVersion);
    Json::Value makeRequest(const std::string& method, const Json::Value& params, const std::string& protocolVersion);
    bool sendRaw(const std::string& text);
    void handleMessage(const Json::Value& message);
    void finishPending(int id, bool ok, const Json::Value& value);
    void clearPending(bool notify);
    bool prepareConnect();
    void setFailed(const std::string& text);
    void abortConnect(const std::string& text);

    // A text fit for the log: user-info, query and fragment of a URL, and the values of
    // arguments that name a secret (token, key, password, secret, auth), become "***".
    static std::string redactUrl(const std::string& url);
    static std::vector<std::string> redactArguments(const std::vector<std::string>& arguments);

protected:
    // The handshake.
    void beginNegotiate();
    void onDiscoverDone(bool ok, const Json::Value& value);
    void onInitializeDone(bool ok, const Json::Value& value);
    void onToolsDone(bool ok, const Json::Value& value);

    bool m_ready = false;
    std::vector<QvAgentTool*> m_tools;

private:
    void onProcessOutput();
    void onProcessErrorOutput();
    void onHttpReply(QvNetworkReply* reply);
    void onRecvText(const std::string& text);
    void onRequestTimeout(int id);
    // Reads the server's identity and version out of a discovery or initialize result.
    void readServerInfo(const Json::Value& result);
    void releaseTimer(QvTimer* timer);
    // Drops the HTTP exchange of this request, so that its late end cannot fail the connection.
    void dropHttpReply(int id);

    int m_transport = None;
    QvProcess* m_process = nullptr; // a child
    QvNetworkAccessManager* m_manager = nullptr; // a child
    std::string m_url;
    int m_nextId = 1;
    std::map<int, Pending> m_pending;
    std::string m_lineBuffer;
    size_t m_lineScanned = 0; // bytes of the line buffer known to hold no line end
    bool m_finished = false;
    std::string m_errorString;
    std::map<std::string, std::string> m_nameMap;
    std::string m_toolPrefix;
    int m_callTimeout = 120000;
    int m_handshakeTimeout = 10000;
    std::string m_serverName;
    std::string m_serverVersion;
    std::string m_protocolVersion;
    std::map<std::string, std::string> m_environment;
    ProcessSetup m_processSetup;
    // The session an initialize handshake over HTTP opened; empty without one.
    std::string m_sessionId;
    // The discovery request while it is pending; 0 otherwise.
    int m_discoverId = 0;
    // HTTP exchanges in flight and the request each carries (0 for a notification).
    std::map<QvNetworkReply*, int> m_httpReplies;
    bool m_destroying = false;
};
