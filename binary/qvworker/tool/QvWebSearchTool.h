#pragma once

// The "web_search" tool: one GET per search source (a URL template with "{q}"), read as a JSON
// result list or an RSS feed, failing over to the next source. Answers arrive later, from the
// reply, exactly once per accepted call unless it is cancelled first.
#include "binary/qvworker/tool/QvCodeTool.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class QvNetworkAccessManager;
class QvNetworkReply;

class QvWebSearchTool : public QvCodeTool
{
public:
    QvWebSearchTool();

    void setSearchUrlTemplate(const std::string& urlTemplate) { m_urlTemplate = urlTemplate; }
    // Not owned; set before the first call.
    void setNetworkAccessManager(QvNetworkAccessManager* manager) { m_net = manager; }
    // Off by default: sources and redirects on loopback, private or link-local addresses are refused.
    void setAllowPrivateTargets(bool allow) { m_allowPrivate = allow; }

    void call(const ToolCall& call) override;
    void cancel(const std::string& id) override;

private:
    struct SearchCall
    {
        int id = 0;
        ToolCall call;
        std::string query;
        int numResults = 5;
        std::vector<std::string> sources;
        std::string currentSource;
        std::string failures;
        QvNetworkReply* reply = nullptr;
    };
    using CallPtr = std::shared_ptr<SearchCall>;

    void runNextSearch(const CallPtr& call);
    void failOverSearch(const CallPtr& call, const std::string& text);
    void handleReply(const CallPtr& call, QvNetworkReply* reply);
    void parseSearch(const CallPtr& call, const std::string& body);
    void finishSearch(const CallPtr& call, bool ok, const std::string& text);

    QvNetworkAccessManager* m_net = nullptr;
    std::string m_urlTemplate;
    bool m_allowPrivate = false;
    std::map<int, CallPtr> m_calls;
    int m_counter = 0;
};
