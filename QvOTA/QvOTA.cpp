/*
 * Drives an update as a state machine over one network reply at a time. queryOTAInfo fetches the
 * description, and onInfoFinished checks it and returns to Idle, from where startOTA can begin.
 * downloadChunk and onChunkFinished then alternate, one byte range after the other, each body
 * going to the driver before the next request, until the offset reaches the described size and
 * finishSuccess closes the run. Failures end in Failed, which only cancel leads back to Idle.
 */
#include "QvOTA/QvOTA.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"
#include "QvJson/QvJsonParse.h"
#include "QvNet/QvHttpRedirect.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "QvNet/QvNetworkReply.h"
#include "QvOTA/QvOTADriver.h"

#include <json/json.h>

#include <algorithm>
#include <utility>

namespace {

const char kMetaResource[] = ":/QvOTA/meta";

// A member that is present holds the given kind; jsoncpp throws on reading another.
bool isTextOrAbsent(const Json::Value& object, const char* key)
{
    return !object.isMember(key) || object[key].isString();
}

} // namespace

bool otaReadWhole(const std::string& path, std::string* text)
{
    QvFile file;
    if (!file.open(path, "rb"))
        return false;
    const QvByteArray bytes = file.readAll();
    text->assign(bytes.constData(), size_t(bytes.size()));
    return true;
}

QvOTA::QvOTA(QvObject* parent) : QvObject(parent), m_nam(new QvNetworkAccessManager(this)) {}

QvOTA::~QvOTA() { cancel(); }

void QvOTA::setChunkSize(int64_t size)
{
    // Zero and negative sizes keep the previous value: rangeHeader needs at least one byte per
    // chunk.
    if (size > 0)
        m_chunkSize = size;
}

void QvOTA::setSsl(const QvSSLConfig& config)
{
    QvSSLConfig verified = config;
    verified.skipVerify = false;
    m_nam->setSsl(verified);
}

bool QvOTA::isRunning() const { return m_state == QueryingInfo || m_state == Downloading || m_state == kReservedState; }

double QvOTA::progress() const
{
    if (m_state == Succeeded)
        return 1.0;
    // Guards the division against an unknown size, and hides the counters of an earlier run while
    // a new description is being fetched. Otherwise 30000 of 120000 bytes gives 0.25.
    if (m_totalSize <= 0 || m_state == QueryingInfo)
        return 0.0;
    return double(m_downloaded) / double(m_totalSize);
}

bool QvOTA::isAllowedScheme(const std::string& url) const
{
    // Lower-cased first, so "HTTPS" is accepted too; a URL without a scheme is refused.
    const std::string scheme = str_toLower(QvUrl(url).scheme());
    return scheme == "https" || (scheme == "http" && m_allowInsecureHttp);
}

void QvOTA::fail(const std::string& text)
{
    m_state = Failed;
    failed.emit(text);
}

void QvOTA::dropReply()
{
    // Clearing m_reply first makes the handler set by watch ignore this reply from now on.
    // Deletion is deferred because the handlers call this from within the reply's own finished
    // signal. Without a reply it does nothing, so repeated calls do no harm.
    QvNetworkReply* reply = m_reply;
    m_reply = nullptr;
    if (reply)
        reply->deleteLater();
}

void QvOTA::watch(QvNetworkReply* reply, void (QvOTA::*handler)())
{
    m_reply = reply;
    connect(&reply->finished, this, [this, reply, handler] {
        // A reply that was dropped or replaced no longer equals m_reply, so its late finish cannot
        // advance a newer request.
        if (reply == m_reply)
            (this->*handler)();
    });
}

void QvOTA::queryOTAInfo(const std::string& url)
{
    if (m_state != Idle)
        return;
    m_state = QueryingInfo;
    m_infoUrl = url;
    if (!isAllowedScheme(url)) {
        fail("insecure url refused: " + url);
        return;
    }
    watch(m_nam->get(QvNetworkRequest(url)), &QvOTA::onInfoFinished);
}

void QvOTA::onInfoFinished()
{
    if (m_reply->error() != QvNetworkReply::NoError) {
        // The text is copied before dropReply, which sets m_reply to null.
        const std::string why = m_reply->errorString();
        dropReply();
        fail("fetch info failed: " + why);
        return;
    }
    const QvByteArray body = m_reply->readAll();
    dropReply();
    QvOTAUpdateInfo info;
    if (!parseInfo(std::string(body.constData(), size_t(body.size())), info)) {
        fail("parse info failed");
        return;
    }
    if (info.url.empty()) {
        fail("info invalid: empty url");
        return;
    }
    if (!isAllowedScheme(info.url)) {
        fail("info invalid: insecure package url");
        return;
    }
    const std::string reportUrl = qvJsonText(info.raw, "reportUrl");
    if (!reportUrl.empty() && QvHttpRedirect::crossesOrigin(QvUrl(m_infoUrl), QvUrl(reportUrl))) {
        fail("info invalid: report url of another origin");
        return;
    }
    const QvResult<bool> checked = verify(info);
    if (checked.isError()) {
        fail(checked.errorMessage());
        return;
    }
    // Stored only after all checks passed: startOTA relies on m_info.url, and a refused
    // description leaves the former one in place. The state is Idle before the signal, so a
    // receiver may call startOTA directly.
    m_info = info;
    m_info.needUpdate = checked.value();
    m_state = Idle;
    infoReady.emit();
}

bool QvOTA::parseInfo(const std::string& text, QvOTAUpdateInfo& info)
{
    Json::Value doc;
    if (text.empty() || !qvJsonParse(text, doc) || !doc.isObject())
        return false;
    for (const char* key : {"version", "buildId", "productId", "hwVersion", "minVersion", "url", "signature"})
        if (!isTextOrAbsent(doc, key))
            return false;
    // Read through a const view because jsoncpp's non-const operator[] inserts a null member. The
    // isMember test below would then find "size" in every description and refuse those that leave
    // it out.
    const Json::Value& size = std::as_const(doc)["size"];
    if (doc.isMember("size") && (!size.isInt64() || size.asInt64() < 0))
        return false;
    info.version = qvJsonText(doc, "version");
    info.buildId = qvJsonText(doc, "buildId");
    info.productId = qvJsonText(doc, "productId");
    info.hwVersion = qvJsonText(doc, "hwVersion");
    info.minVersion = qvJsonText(doc, "minVersion");
    info.url = qvJsonText(doc, "url");
    info.size = doc.isMember("size") ? size.asInt64() : 0;
    info.signature = qvJsonText(doc, "signature");
    info.raw = doc;
    return true;
}

QvResult<QvOTAMeta> QvOTA::readCurrentMeta()
{
    std::string text;
    // The file beside the application is tried only when the resource cannot be opened; a resource
    // that opens but is empty ends in the error below.
    if (!otaReadWhole(kMetaResource, &text))
        otaReadWhole(QvPlatform::applicationDirPath() + "/ota/meta.json", &text);
    if (text.empty())
        return QvResult<QvOTAMeta>::Error(std::string("resource not found: ") + kMetaResource);
    Json::Value doc;
    std::string error;
    if (!qvJsonParse(text, doc, &error))
        return QvResult<QvOTAMeta>::Error("QvOTAMeta parse failed: " + error);
    if (!doc.isObject())
        return QvResult<QvOTAMeta>::Error("QvOTAMeta invalid format");
    QvOTAMeta meta;
    meta.version = qvJsonText(doc, "version");
    meta.productId = qvJsonText(doc, "productId");
    meta.hwVersion = qvJsonText(doc, "hwVersion");
    const Json::Value& upgradeTime = std::as_const(doc)["upgradeTime"];
    meta.upgradeTime = upgradeTime.isInt64() ? upgradeTime.asInt64() : 0;
    meta.infoUrl = qvJsonText(doc, "infoUrl");
    meta.data = qvJsonText(doc, "data");
    return QvResult<QvOTAMeta>::Ok(meta);
}

QvResult<bool> QvOTA::verify(const QvOTAUpdateInfo& info)
{
    // The driver's own check comes first, and its refusal stands whatever the current metadata
    // says.
    const QvResult<void> device = QvOTADriver::instance()->verify(info);
    if (device.isError())
        return QvResult<bool>::Error(device.errorCode(), device.errorMessage());
    const QvResult<QvOTAMeta> current = readCurrentMeta();
    if (current.isError()) {
        qvWarning().nospace().noquote() << "QvOTA: readCurrentMeta failed: " << current.errorMessage();
        // Unreadable metadata does not block an update: with nothing to compare against, the
        // description counts as one to install.
        return QvResult<bool>::Ok(true);
    }
    const QvOTAMeta& meta = current.value();
    // Tests equality, not order, so an older version also counts as an update. A match returns
    // before the product and hardware comparisons, which in turn apply only where both sides name
    // a value.
    if (!meta.version.empty() && meta.version == info.version) {
        qvDebug().nospace().noquote() << "QvOTA: already at version " << meta.version << ", skip";
        return QvResult<bool>::Ok(false);
    }
    if (!meta.productId.empty() && !info.productId.empty() && meta.productId != info.productId) {
        qvError().nospace().noquote() << "QvOTA: product mismatch, current=" << meta.productId
                                      << " target=" << info.productId;
        return QvResult<bool>::Error("product mismatch");
    }
    if (!meta.hwVersion.empty() && !info.hwVersion.empty() && meta.hwVersion != info.hwVersion) {
        qvError().nospace().noquote() << "QvOTA: hw version mismatch, current=" << meta.hwVersion
                                      << " target=" << info.hwVersion;
        return QvResult<bool>::Error("hw version mismatch");
    }
    return QvResult<bool>::Ok(true);
}

bool QvOTA::startOTA()
{
    // After a failed or finished run this returns false until cancel has put the state back to
    // Idle.
    if (m_state != Idle || m_info.url.empty())
        return false;
    m_retryCount = 0;
    startDownload();
    return true;
}

void QvOTA::cancel()
{
    // Dropped before the driver is cancelled, so no late chunk can be written afterwards. The
    // driver is told only if a download was under way.
    dropReply();
    if (m_state == Downloading || m_state == kReservedState)
        QvOTADriver::instance()->cancel();
    m_retryCount = 0;
    m_state = Idle;
}

void QvOTA::startDownload()
{
    m_nextOffset = 0;
    m_downloaded = 0;
    m_totalSize = m_info.size;
    m_state = Downloading;
    if (!QvOTADriver::instance()->begin(m_totalSize)) {
        fail("driver begin failed");
        return;
    }
    downloadChunk();
}

std::string QvOTA::rangeHeader(int64_t offset, int64_t chunkSize, int64_t total)
{
    // Written so that no sum passes the 64-bit range, however large the chunk.
    const int64_t end = chunkSize - 1 > total - 1 - offset ? total - 1 : offset + chunkSize - 1;
    return "bytes=" + std::to_string(offset) + "-" + std::to_string(end);
}

void QvOTA::downloadChunk()
{
    if (m_nextOffset >= m_totalSize) {
        finishSuccess();
        return;
    }
    QvNetworkRequest request(m_info.url);
    request.setRawHeader("Range", rangeHeader(m_nextOffset, m_chunkSize, m_totalSize));
    watch(m_nam->get(request), &QvOTA::onChunkFinished);
}

void QvOTA::onChunkFinished()
{
    if (m_reply->error() != QvNetworkReply::NoError) {
        const std::string text = "download failed: " + m_reply->errorString();
        dropReply();
        if (!retryDownload())
            fail(text);
        return;
    }
    const QvByteArray body = m_reply->readAll();
    dropReply();
    if (body.isEmpty()) {
        if (!retryDownload())
            fail("download empty chunk");
        return;
    }
    // The offset has not moved yet, so a retry requests the same range and writes at the same
    // place.
    if (QvOTADriver::instance()->write(m_nextOffset, body) < 0) {
        if (!retryDownload())
            fail("driver write failed");
        return;
    }
    // Advances by what arrived, not by what was requested: after 40000 bytes of a 65536-byte first
    // range, the next one starts at 40000.
    m_nextOffset += body.size();
    m_downloaded = m_nextOffset;
    progressChanged.emit(progress());
    // Each stored chunk restores the full retry budget, so the limit applies to consecutive
    // failures, not to the whole download.
    m_retryCount = 0;
    downloadChunk();
}

bool QvOTA::retryDownload()
{
    // With m_maxRetries 3 a chunk is requested up to four times: three failures raise the count to
    // 3, and the fourth returns false, leaving the caller to report its own error.
    if (m_retryCount >= m_maxRetries)
        return false;
    ++m_retryCount;
    dropReply();
    qvDebug().nospace() << "QvOTA retry chunk #" << m_retryCount << "/" << m_maxRetries;
    retrying.emit(m_retryCount);
    downloadChunk();
    return true;
}

void QvOTA::finishSuccess()
{
    if (!QvOTADriver::instance()->finish()) {
        fail("driver finish failed");
        return;
    }
    m_state = Succeeded;
    finished.emit();
    // The const view matters here too: an inserted null "reboot" would make isMember true and
    // suppress the default. Absent means reboot; when present, only a boolean true does. It comes
    // after finished, so receivers run before the device goes down.
    const Json::Value& reboot = std::as_const(m_info.raw)["reboot"];
    if (!m_info.raw.isMember("reboot") || (reboot.isBool() && reboot.asBool()))
        QvOTADriver::instance()->reboot();
}

void QvOTA::markValid() { QvOTADriver::instance()->markValid(); }
bool QvOTA::isOTAReboot() { return QvOTADriver::instance()->isOTAReboot(); }
void QvOTA::rollback() { QvOTADriver::instance()->rollback(); }
