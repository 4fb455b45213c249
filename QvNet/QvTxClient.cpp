/*
 * Drains the call tracer's records in rounds and posts them as lines that each hold one JSON
 * array. run() owns the network manager and repeats take, format, send and pause until
 * interrupted, while syncSend() turns the asynchronous reply into a blocking call with a local
 * event loop. The manager exists only while run() is active, so syncSend() returns false outside
 * it.
 */
#include "QvNet/QvTxClient.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvEventLoop.h"
#include "QvCore/QvString.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "QvNet/QvNetworkReply.h"
#include "QvNet/QvNetworkRequest.h"

#include <algorithm>

namespace {

constexpr int kIntervalMs = 1000;
// How often a pause looks for a request to stop.
constexpr int kIntervalPauseSliceMs = 50;
constexpr int kReplyTimeOutMs = 10000;
constexpr int kStopWaitMs = 30000;

// A JSON string: every control byte escaped, and bytes of broken UTF-8 as code points of their
// own, so the line is valid JSON whatever the name holds.
std::string jsonQuoted(const std::string& text)
{
    const bool utf8 = str_is_utf8(text);
    std::string out = "\"";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (b < 0x20 || (b >= 0x80 && !utf8))
            out += str_asprintf("\\u%04x", b);
        else
            out += c;
    }
    return out + "\"";
}

} // namespace

QvTxClient::QvTxClient(const std::string& url, QvObject* parent) : QvThread(parent), m_url(url) {}

QvTxClient::~QvTxClient()
{
    requestInterruption();
    // The interruption flag is set before this: syncSend() refuses an upload not yet begun, and
    // one already waiting in its event loop is closed here, on the thread that owns m_reply.
    runOnThread(this, [this] {
        if (m_reply)
            m_reply->close();
    });
    if (!wait(kStopWaitMs)) {
        qvError() << "QvTxClient did not stop, left running";
        detach();
    }
}

void QvTxClient::run()
{
    QvNetworkAccessManager manager(nullptr);
    m_manager = &manager;
    m_nameIds.clear();
    while (!isRequestInterruption()) {
        const std::vector<QvTxTraceLog> records = QvTxManager::instance()->takeRecords();
        if (!records.empty())
            syncSend(formatRecords(records));
        // The pause follows the upload, so a round lasts one second plus the time spent sending.
        pause(kIntervalMs);
    }
    m_manager = nullptr;
}

void QvTxClient::pause(int ms)
{
    // A pause of 120 ms is slept as 50, 50 and 20, so a stop request is noticed after about one
    // slice.
    for (int left = ms; left > 0 && !isRequestInterruption(); left -= kIntervalPauseSliceMs)
        QvThread::msleep(std::min(left, kIntervalPauseSliceMs));
}

QvByteArray QvTxClient::formatRecords(const std::vector<QvTxTraceLog>& records)
{
    std::string text;
    for (const QvTxTraceLog& r : records) {
        if (r.kind == 0)
            continue;
        // The first record named "load" gives [1,500,7,{"id":0,"value":"load"},2] and a later one
        // [1,600,7,0,3], with the bare number in place of the name. Kinds other than 1 end after
        // tid, as in [2,700,7].
        text += "[" + std::to_string(r.kind) + "," + std::to_string(r.tick) + "," + std::to_string(r.tid);
        if (r.kind == 1) {
            const std::string name = r.name ? std::string(r.name, size_t(r.nameLen)) : std::string();
            auto it = m_nameIds.find(name);
            if (it == m_nameIds.end()) {
                // Names are only added during run(), so the map's size is the next free number,
                // starting at 0.
                const int id = int(m_nameIds.size());
                m_nameIds.emplace(name, id);
                text += ",{\"id\":" + std::to_string(id) + ",\"value\":" + jsonQuoted(name) + "}";
            } else {
                text += "," + std::to_string(it->second);
            }
            text += "," + std::to_string(r.stackDepth);
        }
        text += "]\n";
    }
    return str_toUtf8(text);
}

bool QvTxClient::syncSend(const QvByteArray& data)
{
    if (!m_manager || isRequestInterruption())
        return false;
    QvNetworkReply* reply = m_manager->post(QvNetworkRequest(m_url), data);
    reply->setTimeOut(kReplyTimeOutMs);
    reply->setRedirectPolicy(QvNetworkReply::RedirectSameOrigin);
    bool sent = false;
    std::string failure;
    QvEventLoop loop;
    connect(
        &reply->finished,
        [&] {
            sent = reply->error() == QvNetworkReply::NoError || reply->error() == QvNetworkReply::NotFinished;
            if (!sent)
                failure = reply->errorString();
            // Deletion is deferred because the reply is still emitting this very signal.
            reply->deleteLater();
            loop.quit();
        },
        Qv::Direct);
    m_reply = reply;
    loop.exec();
    m_reply = nullptr;
    if (!sent)
        qvWarning().noquote() << "QvTxClient send failed" << failure;
    return sent;
}
