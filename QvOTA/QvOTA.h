#pragma once

#include "QvCore/QvObject.h"
#include "QvCore/QvResult.h"
#include "QvCore/QvSignal.h"
#include "QvNet/QvNetEvent.h"
#include "QvOTA/QvOTAUpdateInfo.h"

#include <cstdint>
#include <string>

class QvNetworkAccessManager;
class QvNetworkReply;

// One over-the-air update run: fetches the update description, checks it, downloads the package
// in byte ranges with retries into the installed QvOTADriver, and has the driver finish it and
// hand it over.
//
// Only https is used, with the server's certificate verified (against the system's trust store,
// or the authority given to setSsl); plain http only once setAllowInsecureHttp(true) allows it,
// for tests. A description's package URL must be https on the same terms, and its "reportUrl"
// must have the description's own origin.
class QvOTA : public QvObject
{
public:
    enum State { Idle = 0, QueryingInfo = 1, Downloading = 2, Succeeded = 4, Failed = 5 };

    QvSignal<> infoReady{this};
    QvSignal<double> progressChanged{this};
    QvSignal<const std::string&> failed{this};
    QvSignal<> finished{this};
    QvSignal<int> retrying{this};

    explicit QvOTA(QvObject* parent = nullptr);
    ~QvOTA() override;

    void queryOTAInfo(const std::string& url);
    bool startOTA();
    void cancel();
    void stopOTA() { cancel(); }

    void setChunkSize(int64_t size);
    void setMaxRetries(int n) { m_maxRetries = n < 0 ? 0 : n; }
    int maxRetries() const { return m_maxRetries; }
    // Trust for the https connections; certificates are verified whatever it says.
    void setSsl(const QvSSLConfig& config);
    void setAllowInsecureHttp(bool allow) { m_allowInsecureHttp = allow; }
    bool allowInsecureHttp() const { return m_allowInsecureHttp; }

    bool isRunning() const;
    State state() const { return State(m_state); }
    const QvOTAUpdateInfo& info() const { return m_info; }
    double progress() const;

    QvResult<bool> verify(const QvOTAUpdateInfo& info);
    bool parseInfo(const std::string& text, QvOTAUpdateInfo& info);
    static QvResult<QvOTAMeta> readCurrentMeta();
    // The "Range" value of the chunk at offset: "bytes=" offset "-" the chunk's last byte.
    static std::string rangeHeader(int64_t offset, int64_t chunkSize, int64_t total);

    void markValid();
    bool isOTAReboot();
    void rollback();

    void onInfoFinished();
    void onChunkFinished();
    void startDownload();
    void downloadChunk();
    bool retryDownload();
    void finishSuccess();

private:
    // Reserved: no operation enters it, yet it counts as running.
    static constexpr int kReservedState = 3;

    void fail(const std::string& text);
    void dropReply();
    // Whether the URL's scheme may be used: https, or http when allowed.
    bool isAllowedScheme(const std::string& url) const;
    // The reply's finished signal reaches handler only while the client still waits for it.
    void watch(QvNetworkReply* reply, void (QvOTA::*handler)());

    QvNetworkAccessManager* m_nam;
    QvNetworkReply* m_reply = nullptr;
    int m_state = Idle;
    QvOTAUpdateInfo m_info;
    int64_t m_chunkSize = 65536;
    int64_t m_totalSize = 0;
    int64_t m_nextOffset = 0;
    int64_t m_downloaded = 0;
    int m_retryCount = 0;
    int m_maxRetries = 3;
    std::string m_infoUrl;
    bool m_allowInsecureHttp = false;
};
