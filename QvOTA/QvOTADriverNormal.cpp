/*
 * Stores an update package beside the program, checks it, and hands it to a separate updater
 * process. verify keeps the description, begin opens an empty part file, write fills it by offset,
 * and finish checks size and signature before giving the file its final name. reboot then writes a
 * job file, starts the updater and ends the process. The calls must come in that order, because
 * finish takes the signature from what verify stored and the expected size from what begin stored.
 * The network is used only for the report sent after a successful finish.
 */
#include "QvOTA/QvOTADriverNormal.h"

#include "QvCore/QvCrypto.h"
#include "QvCore/QvDateTime.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvProcess.h"
#include "QvCore/QvZip.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "QvNet/QvNetworkReply.h"
#include "QvOTA/QvOTA.h"

#include <json/json.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <unistd.h>
#include <utility>

QV_META_DEFINE(QvOTADriverNormal, QvObject);

namespace {

const char kFlagText[] = "update\n";
const char kKeyResource[] = ":/QvOTA/publicKey";
// An Ed25519 signature is two 32-byte halves; verifySignature refuses any other length before
// OpenSSL sees it.
constexpr int kEd25519SignatureSize = 64;

// The Ed25519 public key of a PEM text; null when it holds none.
EVP_PKEY* readEd25519Key(const std::string& pem)
{
    // The BIO reads the caller's text in place without copying it, so pem must stay unchanged
    // until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // PEM_read_bio_PUBKEY also accepts other key types, such as RSA, so the type is tested
    // separately.
    if (key && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later TLS call on
    // this thread could take them for its own.
    ERR_clear_error();
    return key;
}

// True only when the signature matches; a bad key, a failed allocation and a mismatch all give
// false. The key is parsed anew on each call and freed here.
bool ed25519Verify(const std::string& pem, const QvByteArray& message, const QvByteArray& signature)
{
    EVP_PKEY* key = readEd25519Key(pem);
    if (!key)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest type must be null because Ed25519 does its own hashing and works only in the
    // one-shot form. The results are compared with 1 because OpenSSL may report errors as negative
    // numbers, which would count as true.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()),
               size_t(signature.size()), reinterpret_cast<const unsigned char*>(message.constData()),
               size_t(message.size()))
            == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return ok;
}

// An empty indentation makes the writer put the whole document on one line.
std::string compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// Writes the whole text to path, truncating; false when the file cannot be written.
bool writeWholeFile(const std::string& path, const std::string& text)
{
    QvFile file;
    if (!file.open(path, "wb"))
        return false;
    file.write(text.data(), int(text.size()));
    return file.close();
}

// A file that cannot be opened counts as 0 bytes, the same as an empty one.
int64_t fileSize(const std::string& path)
{
    QvFile file;
    return file.open(path, "rb") ? file.size() : 0;
}

} // namespace

std::string otaJoinPath(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (a.back() == '/' || a.back() == '\\')
        return a + b;
    return a + "/" + b;
}

QvOTADriverNormal::QvOTADriverNormal() : QvObject(nullptr), m_nam(new QvNetworkAccessManager(this)) {}

// A part file of an unfinished download stays on disk; the next begin removes it.
QvOTADriverNormal::~QvOTADriverNormal()
{
    m_stream.close();
    if (m_reportReply)
        m_reportReply->deleteLater();
}

std::string QvOTADriverNormal::otaDir() { return otaJoinPath(QvPlatform::applicationDirPath(), "ota"); }
std::string QvOTADriverNormal::packagePath() { return otaJoinPath(otaDir(), "package.zip"); }
std::string QvOTADriverNormal::updaterPath() { return otaJoinPath(QvPlatform::applicationDirPath(), "qvupdater"); }
std::string QvOTADriverNormal::otaFlagPath() { return otaJoinPath(otaDir(), "update_flag.txt"); }
std::string QvOTADriverNormal::jobPath() { return otaJoinPath(otaDir(), "job.json"); }
std::string QvOTADriverNormal::partPath(const std::string& packagePath) { return packagePath + ".part"; }

// The key is parsed only as a test and freed at once; the PEM text is what is kept.
bool QvOTADriverNormal::setPublicKey(const std::string& pem)
{
    EVP_PKEY* key = readEd25519Key(pem);
    if (!key)
        return false;
    EVP_PKEY_free(key);
    m_publicKey = pem;
    return true;
}

void QvOTADriverNormal::setSsl(const QvSSLConfig& config)
{
    QvSSLConfig verified = config;
    verified.skipVerify = false;
    m_nam->setSsl(verified);
}

// The resource is read again on each call while no key has been set. An empty result makes
// verifySignature refuse the package.
std::string QvOTADriverNormal::publicKey() const
{
    if (!m_publicKey.empty())
        return m_publicKey;
    std::string pem;
    otaReadWhole(kKeyResource, &pem);
    return pem;
}

// Keeps the parts of the description that later steps need: verifySignature reads m_raw, and
// uploadDiffInfo reads all four fields. They are stored before the updater is looked for, so an
// Error still replaces the previous description.
QvResult<void> QvOTADriverNormal::verify(const QvOTAUpdateInfo& info)
{
    m_version = info.version;
    m_productId = info.productId;
    m_hwVersion = info.hwVersion;
    m_raw = info.raw;
    const std::string updater = updaterPath();
    if (!QvFile::exists(updater))
        return QvResult<void>::Error("updater not found: " + updater);
    return QvResult<void>::Ok();
}

// A total of 0 or less means the size is unknown, and finish then skips its size check.
bool QvOTADriverNormal::begin(int64_t total)
{
    m_expectedSize = total;
    m_packagePath = packagePath();
    const std::string dir = otaDir();
    if (!QvDir(dir).exists() && !QvDir().mkpath(dir)) {
        qvError() << "QvOTADriverNormal: create ota dir failed" << dir;
        return false;
    }
    // The earlier stream is closed and both old files are removed before the new part file is
    // opened, so a package from a previous download cannot be taken for this one.
    m_stream.close();
    QvFile::remove(m_packagePath);
    const std::string part = partPath(m_packagePath);
    QvFile::remove(part);
    if (!m_stream.open(part, "wb")) {
        qvError() << "QvOTADriverNormal: open package failed" << part;
        return false;
    }
    return true;
}

// Chunks may come in any order or be repeated, since each one is placed by its offset. For
// example, 1024 bytes at offset 4096 return 1024, and the next chunk belongs at 5120. An empty
// chunk returns 0, and a short write counts as a failure.
int64_t QvOTADriverNormal::write(int64_t offset, const QvByteArray& data)
{
    if (!m_stream.isOpen() || offset < 0 || !m_stream.seek(offset))
        return -1;
    if (!data.isEmpty() && m_stream.write(data) != data.size())
        return -1;
    return data.size();
}

bool QvOTADriverNormal::verifySignature(const std::string& path)
{
    // The const operator[] returns null for a missing key, where the non-const one would insert it
    // into m_raw. It may not be used on an array or a string, hence the isObject test.
    const Json::Value& member = m_raw.isObject() ? std::as_const(m_raw)["signature"] : Json::Value::nullSingleton();
    const std::string text = member.isString() ? member.asString() : std::string();
    if (text.empty()) {
        qvError() << "QvOTADriverNormal: package has no signature, refused";
        return false;
    }
    const std::string key = publicKey();
    if (key.empty()) {
        qvError() << "QvOTADriverNormal: no public key configured, package refused";
        return false;
    }
    const QvByteArray signature = QvByteArray::fromBase64(QvByteArray(text.data(), int(text.size())));
    const QvByteArray digest = QvCrypto::hashFile(QvCrypto::HashSha256, path);
    // The tests run from cheap to costly. An empty digest is refused here so that it never becomes
    // the message to be verified.
    if (signature.size() != kEd25519SignatureSize || digest.isEmpty() || !ed25519Verify(key, digest, signature)) {
        qvError() << "QvOTADriverNormal: package signature does not verify, refused" << path;
        return false;
    }
    return true;
}

// Each failure returns before the rename, so the final name appears only after all checks. The
// part file is left in place then, until cancel or the next begin removes it.
bool QvOTADriverNormal::finish()
{
    // The stream is closed before the file is measured and hashed, since bytes still buffered
    // would be missing from both. A stream that is not open counts as written.
    const bool written = !m_stream.isOpen() || m_stream.close();
    const std::string part = partPath(m_packagePath);
    if (!written) {
        qvError() << "QvOTADriverNormal: write package failed" << part;
        return false;
    }
    if (m_expectedSize > 0) {
        QvFile package;
        if (!package.open(part, "rb")) {
            qvError() << "QvOTADriverNormal: open downloaded package failed" << part;
            return false;
        }
        const int64_t size = package.size();
        if (size != m_expectedSize) {
            qvError() << "QvOTADriverNormal: package size mismatch, expect" << (long long)m_expectedSize << "got"
                      << (long long)size;
            return false;
        }
    }
    if (!verifySignature(part))
        return false;
    std::string why;
    if (!QvFile::rename(part, m_packagePath, &why)) {
        qvError() << "QvOTADriverNormal: rename package failed" << m_packagePath << why;
        return false;
    }
    // The report is sent without waiting, and its outcome does not change the result of finish.
    uploadDiffInfo();
    return true;
}

// Removes a finished package as well as a partial one. Before the first begin m_packagePath is
// empty and there is nothing to delete.
void QvOTADriverNormal::cancel()
{
    m_stream.close();
    if (!m_packagePath.empty()) {
        QvFile::remove(partPath(m_packagePath));
        QvFile::remove(m_packagePath);
    }
    // With the pointer cleared, onReportFinished returns early and a later uploadDiffInfo may send
    // a new report.
    if (m_reportReply) {
        m_reportReply->deleteLater();
        m_reportReply = nullptr;
    }
    m_expectedSize = 0;
}

// Does nothing without a "reportUrl" in the description or while an earlier report is still
// running. A package that cannot be read as a zip is still reported, with an empty file list.
void QvOTADriverNormal::uploadDiffInfo()
{
    const Json::Value& member = m_raw.isObject() ? std::as_const(m_raw)["reportUrl"] : Json::Value::nullSingleton();
    const std::string reportUrl = member.isString() ? member.asString() : std::string();
    if (reportUrl.empty() || m_reportReply)
        return;
    Json::Value report(Json::objectValue);
    Json::Value files(Json::arrayValue);
    QvUnZip zip;
    if (zip.open(m_packagePath).isOk()) {
        QvResult<std::vector<QvZipEntry>> entries = zip.list();
        if (entries.isOk()) {
            for (const QvZipEntry& e : entries.value()) {
                Json::Value file(Json::objectValue);
                file["compressedSize"] = Json::UInt64(e.compressedSize);
                file["name"] = e.name;
                file["size"] = Json::UInt64(e.size);
                files.append(file);
            }
        }
    }
    const QvResult<QvOTAMeta> meta = QvOTA::readCurrentMeta();
    report["files"] = files;
    report["fromVersion"] = meta.isOk() ? meta.value().version : std::string();
    report["hwVersion"] = m_hwVersion;
    report["packageSize"] = Json::Int64(fileSize(m_packagePath));
    report["productId"] = m_productId;
    // Milliseconds become whole seconds: 1700000000123 is sent as 1700000000.
    report["time"] = Json::Int64(QvDateTime::currentMSecsSinceEpoch() / 1000);
    report["toVersion"] = m_version;
    report["type"] = "ota_diff";
    const std::string text = compactJson(report);
    QvNetworkRequest request(reportUrl);
    request.setHeader(QvNetworkRequest::ContentTypeHeader, "application/json");
    m_reportReply = m_nam->post(request, QvByteArray(text.data(), int(text.size())));
    connect(&m_reportReply->finished, this, &QvOTADriverNormal::onReportFinished);
}

void QvOTADriverNormal::onReportFinished()
{
    if (!m_reportReply)
        return;
    if (m_reportReply->error() == QvNetworkReply::NoError)
        qvDebug() << "QvOTADriverNormal: diff info uploaded";
    else
        qvWarning() << "QvOTADriverNormal: upload diff info failed:" << m_reportReply->errorString();
    // The reply is still emitting its finished signal here, so its deletion is deferred.
    m_reportReply->deleteLater();
    m_reportReply = nullptr;
}

// Returns only on failure, when the job cannot be written or the updater cannot be started; the
// program then goes on running.
void QvOTADriverNormal::reboot()
{
    // This file is what isOTAReboot finds in the next run, until markValid or rollback removes it.
    writeWholeFile(otaFlagPath(), kFlagText);
    Json::Value job(Json::objectValue);
    job["appDir"] = QvPlatform::applicationDirPath();
    job["appFile"] = QvPlatform::applicationFilePath();
    // m_packagePath is empty when begin has not run in this process; the package is then expected
    // at its default place.
    job["package"] = m_packagePath.empty() ? packagePath() : m_packagePath;
    job["restart"] = true;
    const std::string jobFile = jobPath();
    // The job must be complete before the updater starts, because its path is the only argument
    // the updater gets.
    if (!writeWholeFile(jobFile, compactJson(job))) {
        qvError() << "QvOTADriverNormal: write job failed" << jobFile;
        return;
    }
    const std::string updater = updaterPath();
    if (!QvProcess::startDetached(updater, {jobFile}, std::string())) {
        qvError() << "QvOTADriverNormal: start updater failed" << updater;
        return;
    }
    // _exit runs no atexit handlers or static destructors and does not flush stdio, so buffered
    // output has to be flushed first.
    qvDebug() << "QvOTADriverNormal: updater started" << updater << ", exiting";
    // The updater replaces this program: it ends now, without returning to its loop.
    std::fflush(nullptr);
    ::_exit(0);
}

void QvOTADriverNormal::markValid()
{
    const std::string flag = otaFlagPath();
    if (QvFile::remove(flag))
        qvDebug() << "QvOTADriverNormal: OTA reboot flag cleared" << flag;
}

// Only whether the flag file can be opened counts; its content is not read.
bool QvOTADriverNormal::isOTAReboot()
{
    QvFile flag;
    return flag.open(otaFlagPath(), "rb");
}

// Restores no files; it only makes isOTAReboot answer false from now on.
void QvOTADriverNormal::rollback()
{
    QvFile::remove(otaFlagPath());
    qvWarning() << "QvOTADriverNormal: rollback not supported, flag cleared";
}
