/*
 * Takes a file in chunks over many requests and publishes it once it is proven whole. handle()
 * picks the operation from the query; init creates a session and its part file, chunks write at
 * their offsets and record the byte ranges, status reports the gaps, and complete checks the file,
 * renames it and drops the session. The sessions are shared by all requests, so each operation
 * holds m_lock from its start until it has answered, file work included. The private helper
 * openDir() takes no lock itself and counts on its caller holding it. Ranges are half-open byte
 * pairs, and mergeRange() keeps them in the form the other range methods depend on.
 */
#include "QvHttpServer/QvHttpUploadHandler.h"

#include "QvCore/QvCrypto.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvHttpServer/QvHttpUploadDir.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

QV_META_DEFINE(QvHttpUploadHandler, QvHttpHandler);

namespace {

// Decimal, signed 64-bit: leading white space and a sign pass, what follows the digits is
// ignored; false without digits or out of range.
bool parseDecimal(const std::string& text, long& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll() sets errno only on a range error, so an old ERANGE has to be cleared first.
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return false;
    value = static_cast<long>(parsed);
    return true;
}

// The object is left open: callers append their members and the closing brace.
std::string okHead() { return "{\"status\":\"ok\""; }

std::string quotedJson(const std::string& text) { return "\"" + QvHttpUploadHandler::jsonEscape(text) + "\""; }

// The MD5 of a whole open file, read in blocks; empty when a read fails.
std::string md5OfFile(int fd)
{
    QvCrypto::MD5_CTX ctx;
    QvCrypto::MD5_Init(&ctx);
    std::vector<char> block(1 << 20);
    for (off_t at = 0;;) {
        // Reading by position leaves the descriptor's own offset out of it, and a short read only
        // moves `at` by what arrived. An empty file ends at once and still yields a digest, so an
        // empty result means failure.
        const ssize_t n = ::pread(fd, block.data(), block.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::string();
        if (n == 0)
            break;
        QvCrypto::MD5_Update(&ctx, block.data(), static_cast<unsigned long>(n));
        at += n;
    }
    unsigned char digest[16];
    QvCrypto::MD5_Final(digest, &ctx);
    return QvHttpUploadHandler::toHex(QvByteArray(reinterpret_cast<const char*>(digest), 16));
}

// Has the form claim() expects of its placing step: 0, or the errno value, where EEXIST sends it
// on to the next variant.
int createEmpty(const QvHttpUploadDir& dir, const std::string& name)
{
    const int fd = dir.create(name);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

} // namespace

QvHttpUploadHandler::QvHttpUploadHandler() : QvHttpHandler(nullptr) {}

QvHttpUploadHandler::~QvHttpUploadHandler() = default;

void QvHttpUploadHandler::setUploadDir(const std::string& dir)
{
    // Only the setting changes here; openDir() notices the new path at the next init, while
    // existing sessions hold their own pointer to the old directory.
    QvMutexLocker locker(&m_lock);
    m_uploadDir = dir;
}

void QvHttpUploadHandler::setWriteMd5Sidecar(bool on)
{
    QvMutexLocker locker(&m_lock);
    m_writeMd5Sidecar = on;
}

void QvHttpUploadHandler::setMaxChunkSize(int64_t bytes)
{
    QvMutexLocker locker(&m_lock);
    m_maxChunk = bytes;
}

QvHttpUploadHandler::Operation QvHttpUploadHandler::operationOf(const QvHttpRequest& request)
{
    // Presence counts, not the value, and the order decides: "?init=0" is an init, and a request
    // with both "init" and "complete" is one too. What matches nothing and is no GET is taken as a
    // chunk.
    const auto& query = request.queryParams();
    if (query.count("init"))
        return Init;
    if (query.count("complete"))
        return Complete;
    if (query.count("status") || request.method() == QvHttpRequest::GET)
        return Status;
    return Chunk;
}

int64_t QvHttpUploadHandler::bodyCap(const QvHttpRequest& request, int64_t serverCap) const
{
    // Chunks get the handler's own limit in place of the server's, whether that is larger or
    // smaller; the other operations keep the server's.
    if (operationOf(request) != Chunk)
        return serverCap;
    QvMutexLocker locker(&m_lock);
    return m_maxChunk;
}

void QvHttpUploadHandler::handle(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const std::string& key = request.param("key");
    if (key.empty()) {
        sendError(client, request, 400, "missing route param <key>");
        return;
    }
    switch (operationOf(request)) {
    case Init: handleInit(client, request, key); break;
    case Complete: handleComplete(client, request, key); break;
    case Status: handleStatus(client, request, key); break;
    case Chunk: handleChunk(client, request, key); break;
    }
}

std::shared_ptr<QvHttpUploadDir> QvHttpUploadHandler::openDir()
{
    // Replacing m_dir does not close a directory that sessions still share; it closes with its
    // last holder. open() runs on every call, so a directory deleted in the meantime is made
    // again.
    if (!m_dir || m_dir->path() != m_uploadDir)
        m_dir = std::make_shared<QvHttpUploadDir>(m_uploadDir);
    return m_dir->open() ? m_dir : nullptr;
}

void QvHttpUploadHandler::handleInit(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& key)
{
    QvMutexLocker locker(&m_lock);
    const std::string& name = request.queryParam("name");
    // Built apart and stored only at the end, so an init that fails leaves the earlier session of
    // this key in the map.
    Session session;
    session.finalName = QvHttpUploadDir::sanitizeName(name.empty() ? key : name);
    const std::string& size = request.queryParam("size");
    // An unreadable size does not refuse the upload; it only counts as undeclared, which turns off
    // the size check at completion.
    if (!size.empty() && !parseDecimal(size, session.declaredSize))
        session.declaredSize = -1;
    session.expectedMd5 = request.queryParam("md5");

    session.dir = openDir();
    if (!session.dir) {
        sendError(client, request, 500, "cannot create part file");
        return;
    }
    // A new init of a running upload empties its own part file; any other part file is new,
    // so that keys cleaning to the same name, or a file left by an earlier run, stay apart.
    auto existing = m_sessions.find(key);
    // The same directory object is required, because the part name means something only inside the
    // directory it was claimed in.
    if (existing != m_sessions.end() && existing->second.dir == session.dir) {
        // When the old part file cannot be opened, partName stays empty and a new file is claimed
        // below.
        const int fd = session.dir->openFile(existing->second.partName);
        if (fd >= 0) {
            const bool emptied = ::ftruncate(fd, 0) == 0;
            ::close(fd);
            if (!emptied) {
                sendError(client, request, 500, "cannot create part file");
                return;
            }
            session.partName = existing->second.partName;
        }
    }
    if (session.partName.empty()) {
        const QvHttpUploadDir& dir = *session.dir;
        // The keys "a:b" and "ab" both clean to "ab"; the first gets "ab.part" and the second
        // "ab-1.part". The name used is remembered in the session, as it cannot be worked out from
        // the key again.
        session.partName = dir.claim(QvHttpUploadDir::sanitizeName(key) + ".part",
            [&dir](const std::string& candidate) { return createEmpty(dir, candidate); });
        if (session.partName.empty()) {
            sendError(client, request, 500, "cannot create part file");
            return;
        }
        // The part file of an upload restarted in another directory is abandoned.
        if (existing != m_sessions.end() && existing->second.dir != session.dir)
            existing->second.dir->remove(existing->second.partName);
    }
    session.partPath = session.dir->filePath(session.partName);
    // Copied out before the session is moved into the map.
    const long declared = session.declaredSize;
    // Replaces an earlier session of this key, whose ranges go with it, so the record starts as
    // empty as the part file.
    m_sessions[key] = std::move(session);
    sendJson(client, request, 200,
        okHead() + ",\"key\":" + quotedJson(key) + ",\"expectedSize\":" + std::to_string(declared) + "}");
}

void QvHttpUploadHandler::handleChunk(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& key)
{
    QvMutexLocker locker(&m_lock);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) {
        sendError(client, request, 400, "no session, call init first");
        return;
    }
    Session& session = it->second;
    long offset = 0;
    const std::string& offsetText = request.queryParam("offset");
    // An absent offset means 0, but one that cannot be read is refused, since a guess would
    // overwrite other bytes.
    if (!offsetText.empty() && (!parseDecimal(offsetText, offset) || offset < 0)) {
        sendError(client, request, 400, "invalid offset");
        return;
    }
    const QvByteArray& body = request.body();
    if (body.isEmpty()) {
        sendError(client, request, 400, "empty body");
        return;
    }
    // The file layer takes 64-bit positions: only an end past the signed 64-bit range is refused.
    if (offset > std::numeric_limits<long>::max() - body.size()) {
        sendError(client, request, 400, "invalid offset");
        return;
    }
    const std::string& crcText = request.queryParam("crc");
    // The checksum is read as hexadecimal and compared before the file is touched, so a damaged
    // chunk changes neither the part file nor the ranges and can simply be sent again.
    if (!crcText.empty()
        && static_cast<uint32_t>(std::strtoul(crcText.c_str(), nullptr, 16)) != crc32(body.constData(), body.size())) {
        sendError(client, request, 400, "chunk crc mismatch");
        return;
    }
    const QvHttpUploadDir& dir = *session.dir;
    int fd = dir.openFile(session.partName);
    if (fd < 0 && errno == ENOENT) // deleted behind the handler's back: made anew
        fd = dir.create(session.partName);
    if (fd < 0) {
        sendError(client, request, 500, "open part failed");
        return;
    }
    // Writing by position lets chunks come in any order; one that starts past the end of the file
    // leaves a gap, which the ranges keep track of.
    const bool written = QvHttpUploadDir::writeAll(fd, body.constData(), static_cast<size_t>(body.size()), offset);
    // Saved because close() may change errno.
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        // A position past what the file system can hold is the client's to change.
        if (writeError == EFBIG || writeError == EINVAL)
            sendError(client, request, 400, "invalid offset");
        else
            sendError(client, request, 500, "write incomplete");
        return;
    }
    // Recorded only after the whole chunk is written, so a failed write is still reported as
    // missing. A chunk sent twice merges into the same range and does not raise "received".
    mergeRange(session, offset, offset + body.size());
    sendJson(client, request, 200,
        okHead() + ",\"offset\":" + std::to_string(offset) + ",\"size\":" + std::to_string(body.size())
            + ",\"received\":" + std::to_string(receivedBytes(session)) + "}");
}

void QvHttpUploadHandler::handleStatus(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& key)
{
    QvMutexLocker locker(&m_lock);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) {
        sendError(client, request, 404, "no session");
        return;
    }
    const Session& session = it->second;
    // A part file that is gone gives -1, reported here as size 0.
    const long partSize = std::max<long>(0, session.dir->fileSize(session.partName));
    // Without a declared size the end is unknown, so only gaps inside the file show. A single
    // 50-byte chunk at offset 100 gives received 50, expected 150 and missing [[0,100]].
    const long expected = session.declaredSize >= 0 ? session.declaredSize : partSize;
    sendJson(client, request, 200,
        okHead() + ",\"key\":" + quotedJson(key) + ",\"received\":" + std::to_string(receivedBytes(session))
            + ",\"expected\":" + std::to_string(expected) + ",\"missing\":" + missingRangesJson(session, expected)
            + "}");
}

void QvHttpUploadHandler::handleComplete(
    QvHttpServerClient* client, const QvHttpRequest& request, const std::string& key)
{
    QvMutexLocker locker(&m_lock);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) {
        sendError(client, request, 400, "no session");
        return;
    }
    // Every failure below returns with the session still in place, so the client can send what is
    // missing and complete again.
    const Session& session = it->second;
    const QvHttpUploadDir& dir = *session.dir;
    const long partSize = std::max<long>(0, dir.fileSize(session.partName));
    if (session.declaredSize >= 0 && session.declaredSize != partSize) {
        sendError(client, request, 400, "size mismatch");
        return;
    }
    // The size alone proves little: 4 bytes written at offset 6 make a 10-byte file although the
    // first 6 bytes never came.
    if (!rangesCover(session, partSize)) {
        sendJson(client, request, 400,
            "{\"status\":\"error\",\"msg\":\"missing chunks\",\"missing\":" + missingRangesJson(session, partSize)
                + "}");
        return;
    }
    const int fd = dir.openFile(session.partName);
    if (fd < 0) {
        sendError(client, request, 500, "open part failed");
        return;
    }
    // Hashed from the stored file rather than from the chunks as they came, since these may arrive
    // out of order or overlap.
    const std::string md5 = md5OfFile(fd);
    ::close(fd);
    if (md5.empty()) {
        sendError(client, request, 500, "open part failed");
        return;
    }
    if (!session.expectedMd5.empty() && session.expectedMd5 != md5) {
        sendError(client, request, 400, "md5 mismatch");
        return;
    }
    int sidecar = -1;
    // The rename both tests the name and takes it, so two uploads with the same final name end up
    // as, say, "a.txt" and "a-1.txt". The sidecar is requested only when the setting is on.
    const std::string published = dir.claim(
        session.finalName,
        [&](const std::string& candidate) { return dir.renameNoReplace(session.partName, candidate); },
        m_writeMd5Sidecar ? &sidecar : nullptr);
    if (published.empty()) {
        sendError(client, request, 500, "rename failed");
        return;
    }
    // Still -1 when sidecars are off or this one could not be created; the file is published all
    // the same. The content is the bare hex digest, without file name or line end.
    if (sidecar >= 0) {
        QvHttpUploadDir::writeAll(sidecar, md5.data(), md5.size());
        ::close(sidecar);
    }
    // Built before the erase, because `session` and `dir` refer into the map entry and must not be
    // used after it. The answer below needs only local values.
    const std::string path = dir.filePath(published);
    m_sessions.erase(it);
    sendJson(client, request, 200,
        okHead() + ",\"md5\":\"" + md5 + "\",\"size\":" + std::to_string(partSize) + ",\"path\":" + quotedJson(path)
            + "}");
}

long QvHttpUploadHandler::receivedBytes(const Session& session)
{
    long total = 0;
    // A plain sum is right only because the ranges are disjoint: [0,10) and [20,25) give 15.
    for (const auto& [start, end] : session.receivedRanges)
        total += end - start;
    return total;
}

bool QvHttpUploadHandler::rangesCover(const Session& session, long total)
{
    // With nothing received only an empty file is complete, which lets a zero-byte upload finish
    // without a chunk.
    if (session.receivedRanges.empty())
        return total == 0;
    long covered = 0;
    for (const auto& [start, end] : session.receivedRanges) {
        // The ranges are sorted, so a start beyond what is covered is a gap no later range can
        // fill. With [0,5) and [7,9) the second start, 7, exceeds 5 and the answer is false.
        if (start > covered)
            return false;
        covered = end;
    }
    return total <= covered;
}

std::string QvHttpUploadHandler::missingRangesJson(const Session& session, long total)
{
    std::string json;
    auto emit = [&json](long from, long to) {
        // The first pair opens the outer array and later ones add a comma; the closing bracket
        // comes at the return.
        json += (json.empty() ? "[" : ",") + ("[" + std::to_string(from) + "," + std::to_string(to) + "]");
    };
    long covered = 0;
    for (const auto& [start, end] : session.receivedRanges) {
        if (covered < start)
            emit(covered, start);
        covered = std::max(covered, end);
    }
    // The tail after the last range. With [0,4) and [6,8) received of 10 bytes, the loop emits
    // [4,6] and this adds [8,10], giving [[4,6],[8,10]].
    if (covered < total)
        emit(covered, total);
    return json.empty() ? "[]" : json + "]";
}

void QvHttpUploadHandler::mergeRange(Session& session, long start, long end)
{
    // An empty range would add an entry that covers nothing.
    if (start >= end)
        return;
    auto& ranges = session.receivedRanges;
    ranges.emplace_back(start, end);
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<long, long>> merged;
    for (const auto& range : ranges) {
        // Equality joins ranges that merely touch: adding [5,10) to [0,5) and [10,15) leaves the
        // single range [0,15). The maximum matters when a range lies inside the one before, as
        // [2,4) in [0,10), which must not shorten it.
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    ranges = std::move(merged);
}

uint32_t QvHttpUploadHandler::crc32(const void* data, int len)
{
    if (len <= 0)
        return 0;
    // The leading colons select zlib's function; without them the name would mean this method.
    return static_cast<uint32_t>(::crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(len)));
}

std::string QvHttpUploadHandler::toHex(const QvByteArray& bytes)
{
    const QvByteArray hex = bytes.toHex();
    return std::string(hex.constData(), static_cast<size_t>(hex.size()));
}

std::string QvHttpUploadHandler::jsonEscape(const std::string& text)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for negative values
    // below 0x20 but pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kDigits[c >> 4];
                out += kDigits[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

void QvHttpUploadHandler::sendJson(
    QvHttpServerClient* client, const QvHttpRequest& request, int status, const std::string& json)
{
    QvHttpRespone respone;
    respone.setStatusCode(status);
    respone.setJson(json);
    client->response(std::move(respone), request);
}

void QvHttpUploadHandler::sendError(
    QvHttpServerClient* client, const QvHttpRequest& request, int status, const std::string& msg)
{
    // The message is escaped here, so callers pass plain text such as "missing route param <key>".
    sendJson(client, request, status, "{\"status\":\"error\",\"msg\":" + quotedJson(msg) + "}");
}
