#pragma once
// Sends a crash report's text to an HTTP endpoint from a thread of its own, retrying.

#include "QvCore/QvCrashReport.h"
#include "QvCore/QvThread.h"

#include <string>

class QvNetworkAccessManager;
class QvNetworkReply;

// Posts one report text in up to three attempts; a child of the application object.
class ReportThread : public QvThread
{
public:
    ReportThread(const std::string& url, const std::string& reportText, QvObject* parent);
    // Cancels the attempt in flight or the pause before the next one, then joins the thread.
    ~ReportThread() override;

    void run() override;

    // 10000 ms each unless a test shortens them.
    void setRetryDelayMs(int ms) { m_retryDelayMs = ms; }
    void setReplyTimeOutMs(int ms) { m_replyTimeOutMs = ms; }

private:
    bool attempt(QvNetworkAccessManager& manager);
    void pause();

    std::string m_url;
    std::string m_reportText;
    int m_retryDelayMs = 10000;
    int m_replyTimeOutMs = 10000;
    QvNetworkReply* m_reply = nullptr; // the attempt in flight; used on this thread only
};

class QvCrashReportPost
{
public:
    // Formats the report here, then posts it from a new ReportThread.
    static void post(const std::string& url, const QvCrashReport& report);
};
