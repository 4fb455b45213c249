#pragma once

#include "QvCore/QvFile.h"
#include "QvCore/QvObject.h"
#include "QvNet/QvNetEvent.h"
#include "QvOTA/QvOTADriver.h"

#include <json/value.h>

#include <string>

class QvNetworkAccessManager;
class QvNetworkReply;

// b when a is empty; a + b when a ends with a slash or a backslash; else a + "/" + b.
std::string otaJoinPath(const std::string& a, const std::string& b);

// The default update driver for a program installed in a directory: the package goes to
// "ota/package.zip" beside the program, is checked for its size and its Ed25519 signature, and
// is handed to the outside updater "qvupdater" through a job file.
//
// Signatures: the description's "signature" is the Base64 form of the Ed25519 signature of the
// package's SHA-256 digest (the 32 digest bytes are the signed message, so that a package of any
// size is hashed as a stream). The public key is the one given to setPublicKey, else the PEM of
// the resource ":/QvOTA/publicKey"; without a key every package is refused.
class QvOTADriverNormal : public QvOTADriver, public QvObject
{
    QV_META_DECLARE

public:
    QvOTADriverNormal();
    ~QvOTADriverNormal() override;

    QvResult<void> verify(const QvOTAUpdateInfo& info) override;
    int64_t totalSize() override { return m_expectedSize; }
    bool begin(int64_t total) override;
    int64_t write(int64_t offset, const QvByteArray& data) override;
    bool finish() override;
    void cancel() override;
    void reboot() override;
    void markValid() override;
    bool isOTAReboot() override;
    void rollback() override;

    void uploadDiffInfo();
    void onReportFinished();

    // An Ed25519 public key in PEM; false, and the key as it was, for anything else.
    bool setPublicKey(const std::string& pem);
    // Trust for the report's https connection; certificates are verified whatever it says.
    void setSsl(const QvSSLConfig& config);

    static std::string otaDir();
    static std::string packagePath();
    static std::string updaterPath();
    static std::string otaFlagPath();
    static std::string jobPath();
    // Where the package is written until finish has checked it; only a checked package is renamed
    // to its final name.
    static std::string partPath(const std::string& packagePath);

private:
    bool verifySignature(const std::string& path);
    std::string publicKey() const;

    QvFile m_stream;
    std::string m_packagePath;
    int64_t m_expectedSize = 0;
    std::string m_version;
    std::string m_productId;
    std::string m_hwVersion;
    Json::Value m_raw;
    QvNetworkAccessManager* m_nam;
    QvNetworkReply* m_reportReply = nullptr;
    std::string m_publicKey;
};
