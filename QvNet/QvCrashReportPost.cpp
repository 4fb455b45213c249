/*
 * Posts a crash report as plain text from a thread of its own, trying up to three times with a
 * pause between. Each attempt blocks in a local event loop until its reply finishes, and m_reply
 * is set only meanwhile so that the destructor can end it early.
 */
#include "QvNet/QvCrashReportPost.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvByteArray.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvEventLoop.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "QvNet/QvNetworkReply.h"
#include "QvNet/QvNetworkRequest.h"

#include <algorithm>

namespace {

constexpr int kAttempts = 3;
// How often a pause looks for a request to stop.
constexpr int kRetryPauseSliceMs = 50;

} // namespace

ReportThread::ReportThread(const std::string& url, const std::string& reportText, QvObject* parent)
    : QvThread(parent), m_url(url), m_reportText(reportText)
{}

ReportThread::~ReportThread()
{
    // The request to stop comes first, so that the closed reply is not followed by another
    // attempt. The wait keeps the members alive until run has returned.
    requestInterruption();
    runOnThread(this, [this] {
        if (m_reply)
            m_reply->close();
    });
    wait();
}

void ReportThread::run()
{
    QvNetworkAccessManager manager(nullptr);
    for (int i = 0; i < kAttempts; ++i) {
        if (i > 0)
            pause();
        if (isRequestInterruption())
            return;
        if (attempt(manager))
            return;
    }
    qvWarning("send crash report failed");
}

bool ReportThread::attempt(QvNetworkAccessManager& manager)
{
    QvNetworkRequest request(m_url);
    request.setHeader(QvNetworkRequest::ContentTypeHeader, "text/plain");
    QvNetworkReply* reply = manager.post(request, str_toUtf8(m_reportText));
    reply->setTimeOut(m_replyTimeOutMs);
    bool sent = false;
    QvEventLoop loop;
    connect(
        &reply->finished,
        [&] {
            // NotFinished counts as sent too, so it causes no retry.
            sent = reply->error() == QvNetworkReply::NoError || reply->error() == QvNetworkReply::NotFinished;
            loop.quit();
        },
        Qv::Direct);
    m_reply = reply;
    loop.exec();
    m_reply = nullptr;
    return sent;
}

void ReportThread::pause()
{
    // A delay of 120 sleeps 50, 50 and 20 ms.
    for (int left = m_retryDelayMs; left > 0 && !isRequestInterruption(); left -= kRetryPauseSliceMs)
        QvThread::msleep(std::min(left, kRetryPauseSliceMs));
}

void QvCrashReportPost::post(const std::string& url, const QvCrashReport& report)
{
    auto* thread = new ReportThread(url, QvCrashReportManager::instance()->makeReport(report), qvApp);
    thread->start();
}
