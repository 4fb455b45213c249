#pragma once
// Takes one POST of a "multipart/form-data" body: every part with a file name is stored in
// the upload directory under its cleaned name (a "-n" variant when that is taken, never over
// an existing file) with its MD5 and an ".md5" sidecar; every other named part is a text
// field. The answer is one JSON summary. A POST's body is taken as it arrives and its parts
// written as the parser meets them, so memory holds no more than a slice of it; an upload that
// fails (a part cut off before the final boundary, a cap passed, a write that fails, the peer
// gone) leaves none of its files behind, and one refused before its body's end is answered at
// once. Keeps nothing between requests.

#include "QvHttpServer/QvHttpHandler.h"
#include "QvHttpServer/QvHttpMultipartParser.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class QvByteArray;
class QvHttpUploadDir;

class QvHttpFormUploadHandler : public QvHttpHandler
{
    QV_META_DECLARE

public:
    QvHttpFormUploadHandler();
    ~QvHttpFormUploadHandler() override;

    void setUploadDir(const std::string& dir);
    void setWriteMd5Sidecar(bool on);
    // Caps of one request: its body (256 MiB by default; a longer one gets 413 before it is
    // read), its number of parts (1000; 413) and the header bytes of one part (16 KiB; 400).
    void setMaxBodySize(int64_t bytes) { m_maxBody = bytes; }
    void setMaxParts(int parts) { m_limits.maxParts = parts; }
    void setMaxPartHeadSize(int bytes) { m_limits.maxHeadBytes = bytes; }

    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override;
    int64_t bodyCap(const QvHttpRequest& request, int64_t serverCap) const override;
    bool takesBodyPieces(const QvHttpRequest& request) const override;
    void beginBody(QvHttpServerClient* client, const QvHttpRequest& request) override;
    void bodyPiece(QvHttpServerClient* client, const char* data, int length) override;
    void bodyFailed(QvHttpServerClient* client) override;

private:
    class FormUpload;
    struct Upload;
    // A request's upload, or null once it has been refused; wholeBody for a body held whole.
    std::unique_ptr<Upload> start(
        QvHttpServerClient* client, const QvHttpRequest& request, const QvByteArray* wholeBody);
    // Answers a failed upload, after its files are gone; false while it goes on.
    bool refused(QvHttpServerClient* client, std::unique_ptr<Upload>& upload);
    void finish(QvHttpServerClient* client, const QvHttpRequest& request, std::unique_ptr<Upload> upload);

    std::string m_uploadDir = "uploads";
    bool m_writeMd5Sidecar = true;
    int64_t m_maxBody = 256 * 1024 * 1024;
    QvHttpMultipartParser::Limits m_limits;
    std::shared_ptr<QvHttpUploadDir> m_dir; // opened once per directory setting; uploads streaming keep theirs
    std::map<QvHttpServerClient*, std::unique_ptr<Upload>> m_uploads; // bodies being taken, per connection
};
