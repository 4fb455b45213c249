#pragma once
// Uploads the call tracer's records from a thread of its own, once a second, as text lines by
// HTTP POST.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTxManager.h"

#include <map>
#include <string>
#include <vector>

class QvNetworkAccessManager;
class QvNetworkReply;

class QvTxClient : public QvThread
{
public:
    // An https URL is sent with the certificate verified; a redirect is followed only to the
    // same scheme, host and port.
    QvTxClient(const std::string& url, QvObject* parent = nullptr);
    // Stops the upload in flight or the pause, then joins the thread (30 s at most).
    ~QvTxClient() override;

    void run() override;
    bool syncSend(const QvByteArray& data);

    // The upload lines of these records; a name gets its number (and its text) at its first
    // line only, for the life of run().
    QvByteArray formatRecords(const std::vector<QvTxTraceLog>& records);

private:
    void pause(int ms);

    std::string m_url;
    QvNetworkAccessManager* m_manager = nullptr; // made by run(), on this thread
    QvNetworkReply* m_reply = nullptr; // the upload in flight; used on this thread only
    std::map<std::string, int> m_nameIds;
};
