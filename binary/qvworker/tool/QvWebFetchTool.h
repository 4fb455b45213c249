#pragma once

// The "web_fetch" tool: downloads one http or https page and answers with its readable text
// (HTML and XML through QvHtmlText, other text as it is, any labelled charset turned into UTF-8).
// Answers arrive later, from the reply, exactly once per accepted call unless it is cancelled first.
#include "binary/qvworker/tool/QvCodeTool.h"

#include <map>
#include <memory>
#include <string>

class QvNetworkAccessManager;
class QvNetworkReply;

class QvWebFetchTool : public QvCodeTool
{
public:
    QvWebFetchTool();

    // Not owned; set before the first call.
    void setNetworkAccessManager(QvNetworkAccessManager* manager) { m_net = manager; }
    // Off by default: pages and redirects on loopback, private, link-local or the machine's own
    // addresses are refused.
    void setAllowPrivateTargets(bool allow) { m_allowPrivate = allow; }
    // The whole call, redirects included, in milliseconds: a server that keeps sending a little
    // at a time would otherwise hold it without end.
    void setDeadlineMs(long ms) { m_deadlineMs = ms; }

    void call(const ToolCall& call) override;
    void cancel(const std::string& id) override;

private:
    struct FetchCall
    {
        int id = 0;
        ToolCall call;
        int maxChars = 20000;
        QvNetworkReply* reply = nullptr;
    };
    using CallPtr = std::shared_ptr<FetchCall>;

    void handleReply(const CallPtr& call, QvNetworkReply* reply);
    void finishFetch(const CallPtr& call, bool ok, const std::string& text);

    QvNetworkAccessManager* m_net = nullptr;
    bool m_allowPrivate = false;
    long m_deadlineMs = 60000;
    std::map<int, CallPtr> m_calls;
    int m_counter = 0;
};
