/*
 * Stores the files of multipart/form-data POST requests in the upload directory and answers with a
 * JSON summary. A body comes either in pieces, with its Upload kept in m_uploads by client from
 * beginBody() until handle(), or whole in handle(); both ways go through start(), feed() and
 * finish(). The parser's callbacks drive FormUpload, which writes the files and collects the JSON.
 * A failure on the way is recorded in the parser, and refused() turns it into the error answer
 * once the files are removed.
 */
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

std::string jsonString(const std::string& text) { return "\"" + QvHttpUploadHandler::jsonEscape(text) + "\""; }

} // namespace

// One request's parts as they are stored, and what to take back when it fails.
class QvHttpFormUploadHandler::FormUpload
{
public:
    FormUpload(QvHttpUploadDir& dir, bool sidecars) : m_dir(dir), m_sidecars(sidecars) {}
    ~FormUpload()
    {
        // Descriptors are closed first; then, unless summary() has run, the files created for this
        // request are removed, sidecars included.
        closeFiles();
        if (!m_done)
            for (const std::string& name : m_created)
                m_dir.remove(name);
    }

    bool begin(QvHttpMultipartParser& parser, const QvHttpMultipartParser::Part& part)
    {
        // A part with a file name is a file, one with only a name is a field. A part with neither
        // is accepted and its bytes are dropped.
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
        // The callback keeps the new file's descriptor in m_fd and reports 0 or errno. The name
        // returned is the one stored under, which need not equal m_cleaned; an empty one means
        // failure.
        m_stored = m_dir.claim(
            m_cleaned,
            [this](const std::string& candidate) {
                m_fd = m_dir.create(candidate);
                return m_fd >= 0 ? 0 : errno;
            },
            sidecar);
        if (m_stored.empty())
            return refuse(parser);
        // Noted as soon as the file exists, so that a failure in a later part takes this one back
        // too.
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
        // Hashed as the bytes arrive, so the stored file need not be read again for its digest.
        QvCrypto::MD5_Update(&m_md5, bytes, static_cast<unsigned long>(length));
        return QvHttpUploadDir::writeAll(m_fd, bytes, length) || refuse(parser);
    }

    bool end(QvHttpMultipartParser& parser)
    {
        if (m_isField) {
            // The comma goes before every entry but the first: fields a=1 and b=2 give
            // "a":"1","b":"2", and summary() adds the braces.
            m_fields += (m_fields.empty() ? "" : ",") + jsonString(m_fieldName) + ":" + jsonString(m_value);
            return true;
        }
        if (!m_isFile)
            return true;
        struct stat st;
        // The size must be read while the descriptor is open. The result of close() counts as
        // well, since some write errors show up only there.
        const bool stored = ::fstat(m_fd, &st) == 0 && ::close(m_fd) == 0;
        // A closed number must be forgotten, or closeFiles() would close it again when it may
        // already belong to another file.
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
        // "name" is the cleaned name the client sent, "path" the place where the file really lies,
        // so the two can end differently.
        m_files += std::string(m_files.empty() ? "" : ",") + "{\"name\":" + jsonString(m_cleaned)
            + ",\"size\":" + std::to_string(st.st_size) + ",\"md5\":\"" + md5
            + "\",\"path\":" + jsonString(m_dir.filePath(m_stored)) + "}";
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
        // The status and text wait in the parser until refused() sends them; the false result
        // travels back through the callback.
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

// One request being stored: its head, for answers before the body's end, the parser and the
// parts it met.
struct QvHttpFormUploadHandler::Upload
{
    Upload(const QvHttpRequest& head, std::shared_ptr<QvHttpUploadDir> directory, const std::string& boundary,
        const QvHttpMultipartParser::Limits& limits, bool sidecars)
        : request(head), dir(std::move(directory)), parser(boundary, limits), parts(*dir, sidecars)
    {
        // The callbacks hold this object's address, so an Upload must stay where it was built.
        // Passing its unique_ptr around, as the handler does, does not move it.
        parser.onPartBegin = [this](const QvHttpMultipartParser::Part& part) { return parts.begin(parser, part); };
        parser.onPartData = [this](const char* data, size_t length) { return parts.data(parser, data, length); };
        parser.onPartEnd = [this] { return parts.end(parser); };
    }

    // The parser holds no more than one slice of what it is given.
    void feed(const char* data, int64_t length)
    {
        // Counts the whole piece even if the parser stops partway, because refused() and finish()
        // judge the body's size by this total.
        received += length;
        // 150000 bytes go in as 65536, 65536 and 18928; after a failure the remaining slices are
        // skipped.
        for (int64_t at = 0; at < length && !parser.failed(); at += kFeedSlice)
            parser.feed(data + at, static_cast<size_t>(std::min<int64_t>(kFeedSlice, length - at)));
    }

    QvHttpRequest request;
    std::shared_ptr<QvHttpUploadDir> dir; // before `parts`, which stores into it
    QvHttpMultipartParser parser;
    FormUpload parts;
    int64_t received = 0;
};

QvHttpFormUploadHandler::QvHttpFormUploadHandler() : QvHttpHandler(nullptr) {}

// Uploads still streaming take their files with them.
QvHttpFormUploadHandler::~QvHttpFormUploadHandler() = default;

void QvHttpFormUploadHandler::setUploadDir(const std::string& dir) { m_uploadDir = dir; }

void QvHttpFormUploadHandler::setWriteMd5Sidecar(bool on) { m_writeMd5Sidecar = on; }

int64_t QvHttpFormUploadHandler::bodyCap(const QvHttpRequest& request, int64_t serverCap) const
{
    // Other methods keep the server's cap, as start() answers them with 405 anyway.
    return request.method() == QvHttpRequest::POST ? m_maxBody : serverCap;
}

bool QvHttpFormUploadHandler::takesBodyPieces(const QvHttpRequest& request) const
{
    return request.method() == QvHttpRequest::POST;
}

std::unique_ptr<QvHttpFormUploadHandler::Upload> QvHttpFormUploadHandler::start(
    QvHttpServerClient* client, const QvHttpRequest& request, const QvByteArray* wholeBody)
{
    // Answers at once and yields null, so a caller that gets null has nothing left to send.
    auto refuse = [&](int status, const std::string& msg) {
        QvHttpUploadHandler::sendError(client, request, status, msg);
        return nullptr;
    };
    if (request.method() != QvHttpRequest::POST)
        return refuse(405, "method not allowed, use POST");
    if (request.contentType().find("multipart/form-data") == std::string::npos)
        return refuse(400, "expect Content-Type: multipart/form-data");
    // wholeBody is null when the body comes in pieces; its size is not known yet, and refused()
    // and finish() make these two checks later.
    if (wholeBody && wholeBody->isEmpty())
        return refuse(400, "empty body");
    if (wholeBody && wholeBody->size() > m_maxBody) // a head filter raised the cap past the handler's
        return refuse(413, "body too large");
    const std::string boundary = QvHttpMultipartParser::boundaryOf(request.contentType());
    if (boundary.empty())
        return refuse(400, "missing boundary in Content-Type");
    // The directory object is shared by uploads until the configured path changes. Uploads already
    // running hold their own reference and go on in the old one.
    if (!m_dir || m_dir->path() != m_uploadDir)
        m_dir = std::make_shared<QvHttpUploadDir>(m_uploadDir);
    return std::make_unique<Upload>(request, m_dir, boundary, m_limits, m_writeMd5Sidecar);
}

bool QvHttpFormUploadHandler::refused(QvHttpServerClient* client, std::unique_ptr<Upload>& upload)
{
    // Tested after the bytes were fed, against what really arrived, so files already written for
    // an oversized body are removed below.
    if (upload->received > m_maxBody)
        upload->parser.fail(413, "body too large");
    if (!upload->parser.failed())
        return false;
    // The request, status and text are taken out first because reset() destroys the upload that
    // holds them.
    const QvHttpRequest request = std::move(upload->request);
    const int status = upload->parser.status();
    const std::string msg = upload->parser.errorString();
    upload.reset(); // its files go before the answer
    QvHttpUploadHandler::sendError(client, request, status, msg);
    return true;
}

void QvHttpFormUploadHandler::finish(
    QvHttpServerClient* client, const QvHttpRequest& request, std::unique_ptr<Upload> upload)
{
    if (upload->received == 0) // a chunked body of no bytes
        return QvHttpUploadHandler::sendError(client, request, 400, "empty body");
    upload->parser.finish();
    // Ending the parse can itself fail, so the parser is checked once more before success is
    // reported.
    if (refused(client, upload))
        return;
    // summary() also marks the files as kept, so it must come only after the last check that can
    // refuse the upload.
    QvHttpUploadHandler::sendJson(client, request, 200, upload->parts.summary());
}

void QvHttpFormUploadHandler::beginBody(QvHttpServerClient* client, const QvHttpRequest& request)
{
    // A null result was already answered; with no entry in the map, later pieces from this client
    // are ignored.
    if (std::unique_ptr<Upload> upload = start(client, request, nullptr))
        m_uploads[client] = std::move(upload);
}

void QvHttpFormUploadHandler::bodyPiece(QvHttpServerClient* client, const char* data, int length)
{
    auto it = m_uploads.find(client);
    if (it == m_uploads.end())
        return;
    it->second->feed(data, length);
    // refused() has emptied the pointer by now; erasing the entry makes the rest of this body fall
    // through the lookup above.
    if (refused(client, it->second))
        m_uploads.erase(it);
}

// Erasing the entry destroys the Upload, which closes and removes the files it had created.
void QvHttpFormUploadHandler::bodyFailed(QvHttpServerClient* client) { m_uploads.erase(client); }

void QvHttpFormUploadHandler::handle(QvHttpServerClient* client, const QvHttpRequest& request)
{
    auto it = m_uploads.find(client);
    if (it != m_uploads.end()) { // its body came in pieces
        // Taken out of the map before finishing, so no entry is left for this client whether the
        // upload succeeds or is refused.
        std::unique_ptr<Upload> upload = std::move(it->second);
        m_uploads.erase(it);
        return finish(client, request, std::move(upload));
    }
    std::unique_ptr<Upload> upload = start(client, request, &request.body());
    if (!upload)
        return;
    // A body that came whole passes through the same slicing, and finish() makes the size and
    // parse checks for it.
    upload->feed(request.body().constData(), request.body().size());
    finish(client, request, std::move(upload));
}
