#include "QvHttpServer/QvHttpFormUploadHandler.h"

#include "QvCore/QvCrypto.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvHttpServer/QvHttpUploadDir.h"
#include "QvHttpServer/QvHttpUploadHandler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

QV_META_DEFINE(QvHttpFormUploadHandler, QvHttpHandler);

namespace {

// The body goes to the parser in slices, so the parser never holds more than one.
constexpr int kFeedSlice = 64 * 1024;

std::string quoted(const std::string& text) { return "\"" + QvHttpUploadHandler::jsonEscape(text) + "\""; }

// One request's parts as they are stored, and what to take back when it fails.
class FormUpload
{
public:
    FormUpload(QvHttpUploadDir& dir, bool sidecars) : m_dir(dir), m_sidecars(sidecars) {}
    ~FormUpload()
    {
        closeFiles();
        if (!m_done)
            for (const std::string& name : m_created)
                m_dir.remove(name);
    }

    bool begin(QvHttpMultipartParser& parser, const QvHttpMultipartParser::Part& part)
    {
        m_isFile = !part.fileName.empty();
        m_isField = !m_isFile && !part.name.empty();
        m_fieldName = part.name;
        m_value.clear();
        if (!m_isFile)
            return true;
        if (!m_dir.open())
            return refuse(parser);
        m_cleaned = QvHttpUploadDir::sanitizeName(part.fileName);
        int* sidecar = m_sidecars ? &m_sidecarFd : nullptr;
        m_stored = m_dir.claim(
            m_cleaned,
            [this](const std::string& candidate) {
                m_fd = m_dir.create(candidate);
                return m_fd >= 0 ? 0 : errno;
            },
            sidecar);
        if (m_stored.empty())
            return refuse(parser);
        m_created.push_back(m_stored);
        if (m_sidecarFd >= 0)
            m_created.push_back(m_stored + ".md5");
        QvCrypto::MD5_Init(&m_md5);
        return true;
    }

    bool data(QvHttpMultipartParser& parser, const char* bytes, size_t length)
    {
        if (m_isField)
            m_value.append(bytes, length);
        if (!m_isFile)
            return true;
        QvCrypto::MD5_Update(&m_md5, bytes, static_cast<unsigned long>(length));
        return QvHttpUploadDir::writeAll(m_fd, bytes, length) || refuse(parser);
    }

    bool end(QvHttpMultipartParser& parser)
    {
        if (m_isField) {
            m_fields += (m_fields.empty() ? "" : ",") + quoted(m_fieldName) + ":" + quoted(m_value);
            return true;
        }
        if (!m_isFile)
            return true;
        struct stat st;
        const bool stored = ::fstat(m_fd, &st) == 0 && ::close(m_fd) == 0;
        m_fd = -1;
        if (!stored)
            return refuse(parser);
        unsigned char digest[16];
        QvCrypto::MD5_Final(digest, &m_md5);
        const std::string md5 = QvHttpUploadHandler::toHex(QvByteArray(reinterpret_cast<const char*>(digest), 16));
        if (m_sidecarFd >= 0) {
            QvHttpUploadDir::writeAll(m_sidecarFd, md5.data(), md5.size());
            ::close(m_sidecarFd);
            m_sidecarFd = -1;
        }
        m_files += std::string(m_files.empty() ? "" : ",") + "{\"name\":" + quoted(m_cleaned)
            + ",\"size\":" + std::to_string(st.st_size) + ",\"md5\":\"" + md5
            + "\",\"path\":" + quoted(m_dir.filePath(m_stored)) + "}";
        return true;
    }

    // The files stay: the upload succeeded.
    std::string summary()
    {
        m_done = true;
        return "{\"status\":\"ok\",\"files\":[" + m_files + "],\"fields\":{" + m_fields + "}}";
    }

private:
    bool refuse(QvHttpMultipartParser& parser)
    {
        parser.fail(500, "cannot write file");
        return false;
    }
    void closeFiles()
    {
        for (int* fd : {&m_fd, &m_sidecarFd})
            if (*fd >= 0)
                ::close(std::exchange(*fd, -1));
    }

    QvHttpUploadDir& m_dir; // opened at the first file part
    const bool m_sidecars;
    bool m_isFile = false;
    bool m_isField = false;
    std::string m_fieldName;
    std::string m_value;
    std::string m_cleaned;
    std::string m_stored;
    int m_fd = -1;
    int m_sidecarFd = -1;
    QvCrypto::MD5_CTX m_md5;
    std::vector<std::string> m_created;
    std::string m_files;
    std::string m_fields;
    bool m_done = false;
};

} // namespace

QvHttpFormUploadHandler::QvHttpFormUploadHandler() : QvHttpHandler(nullptr) {}

QvHttpFormUploadHandler::~QvHttpFormUploadHandler() = default;

void QvHttpFormUploadHandler::setUploadDir(const std::string& dir) { m_uploadDir = dir; }

void QvHttpFormUploadHandler::setWriteMd5Sidecar(bool on) { m_writeMd5Sidecar = on; }

int64_t QvHttpFormUploadHandler::bodyCap(const QvHttpRequest& request, int64_t serverCap) const
{
    return request.method() == QvHttpRequest::POST ? m_maxBody : serverCap;
}

void QvHttpFormUploadHandler::handle(QvHttpServerClient* client, const QvHttpRequest& request)
{
    auto refuse = [&](int status, const std::string& msg) {
        QvHttpUploadHandler::sendError(client, request, status, msg);
    };
    if (request.method() != QvHttpRequest::POST)
        return refuse(405, "method not allowed, use POST");
    if (request.contentType().find("multipart/form-data") == std::string::npos)
        return refuse(400, "expect Content-Type: multipart/form-data");
    const QvByteArray& body = request.body();
    if (body.isEmpty())
        return refuse(400, "empty body");
    if (body.size() > m_maxBody) // a head filter raised the cap past the handler's
        return refuse(413, "body too large");
    const std::string boundary = QvHttpMultipartParser::boundaryOf(request.contentType());
    if (boundary.empty())
        return refuse(400, "missing boundary in Content-Type");
    if (!m_dir || m_dir->path() != m_uploadDir)
        m_dir = std::make_unique<QvHttpUploadDir>(m_uploadDir);

    QvHttpMultipartParser parser(boundary, m_limits);
    FormUpload upload(*m_dir, m_writeMd5Sidecar);
    parser.onPartBegin = [&](const QvHttpMultipartParser::Part& part) { return upload.begin(parser, part); };
    parser.onPartData = [&](const char* data, size_t length) { return upload.data(parser, data, length); };
    parser.onPartEnd = [&] { return upload.end(parser); };
    for (int at = 0; at < body.size() && !parser.failed(); at += kFeedSlice)
        parser.feed(body.constData() + at, static_cast<size_t>(std::min(kFeedSlice, body.size() - at)));
    if (!parser.finish())
        return refuse(parser.status(), parser.errorString());
    QvHttpUploadHandler::sendJson(client, request, 200, upload.summary());
}
