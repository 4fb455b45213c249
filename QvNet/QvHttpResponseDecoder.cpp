#include "QvNet/QvHttpResponseDecoder.h"

#include "QvCore/QvString.h"
#include "QvNet/engine/QvNetHttpHead.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

bool isSuccess(int status) { return status >= 200 && status <= 299; }

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A size line (digits, extensions, CR LF) or a trailer section longer than these is refused.
constexpr size_t kMaxChunkLineBytes = 4096;
constexpr size_t kMaxTrailerBytes = 64 * 1024;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Length of the chunk size line at p: its hex digits (counted in `digits`), any extensions
// (";" name, optionally "=" and a token or quoted text, blanks around each part) and CR LF.
// 0 while the line is incomplete, -1 when it is malformed.
long chunkLineLength(const char* p, size_t len, size_t* digits)
{
    const size_t n = std::min(len, kMaxChunkLineBytes);
    const long incomplete = len >= kMaxChunkLineBytes ? -1 : 0;
    size_t i = 0;
    while (i < n && isHex(p[i]))
        ++i;
    *digits = i;
    auto skipBlanks = [&] {
        while (i < n && isBlank(p[i]))
            ++i;
    };
    auto token = [&] {
        size_t start = i;
        while (i < n && qvNetIsHttpTokenChar(p[i]))
            ++i;
        return i > start;
    };
    if (i > 8)
        return -1;
    if (i == n)
        return incomplete;
    if (i == 0)
        return -1;
    for (;;) {
        skipBlanks();
        if (i == n)
            return incomplete;
        if (p[i] == '\r') {
            if (i + 1 == n)
                return incomplete;
            return p[i + 1] == '\n' ? long(i + 2) : -1;
        }
        if (p[i] != ';')
            return -1;
        ++i;
        skipBlanks();
        if (!token())
            return i == n ? incomplete : -1;
        skipBlanks();
        if (i == n)
            return incomplete;
        if (p[i] != '=')
            continue;
        ++i;
        skipBlanks();
        if (i == n)
            return incomplete;
        if (p[i] != '"') {
            if (!token())
                return i == n ? incomplete : -1;
            continue;
        }
        for (++i;; ++i) {
            if (i >= n)
                return incomplete;
            if (p[i] == '"')
                break;
            if (p[i] == '\\' && ++i == n)
                return incomplete;
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (c != '\t' && (c < 0x20 || c == 0x7f))
                return -1;
        }
        ++i;
    }
}

// gzip/x-gzip and deflate are decoded; "" stands for identity; false for anything else.
bool algorithmFor(const std::string& encoding, QvCompressAlgorithm* algorithm)
{
    if (encoding == "gzip" || encoding == "x-gzip")
        *algorithm = GZip;
    else if (encoding == "deflate")
        *algorithm = Zlib;
    else
        return false;
    return true;
}

} // namespace

QvHttpResponseDecoder::QvHttpResponseDecoder(int64_t maxBody)
    : m_maxBody(maxBody), m_head(std::make_unique<QvNetHttpHead>())
{}

int QvHttpResponseDecoder::statusCode() const { return m_head->status; }

QvHttpResponseDecoder::~QvHttpResponseDecoder() = default;

void QvHttpResponseDecoder::reset()
{
    m_recv.clear();
    m_chunkBuffer.clear();
    *m_head = QvNetHttpHead();
    m_rawHead.clear();
    m_headers.clear();
    m_setCookies.clear();
    m_location.clear();
    m_contentEncoding.clear();
    m_headLen = 0;
    m_contentLength = -1;
    m_chunked = false;
    m_readUntilClose = false;
    m_delivered = false;
    m_streamed = false;
    m_responseClose = false;
    m_done = false;
    m_decompressor.reset();
    m_decodeCap = 0;
    m_bodyBytes = 0;
    m_truncated = false;
    m_held.clear();
    m_bodyConsumed = 0;
}

bool QvHttpResponseDecoder::failedStatus() const { return m_headLen > 0 && !isSuccess(m_head->status); }

int64_t QvHttpResponseDecoder::cutAt() const
{
    // A failed status's streamed body is not read past its bound: it ends there as at a set cut.
    if (!(m_chunked || m_readUntilClose) || !failedStatus())
        return m_truncateAt;
    return m_truncateAt > 0 ? std::min<int64_t>(m_truncateAt, kMaxErrorBody) : kMaxErrorBody;
}

void QvHttpResponseDecoder::fail(Step& step, Outcome outcome)
{
    step.outcome = outcome;
    step.complete = false;
    m_done = true;
    m_decompressor.reset();
    m_held.clear();
    if (outcome == TooLarge) {
        // Nothing of a body past the cap is handed on.
        step.body.clear();
        step.readyReads = 0;
    }
}

bool QvHttpResponseDecoder::decodeWhole(const std::string& contentEncoding, QvByteArray& body, int64_t maxBody)
{
    if (contentEncoding.empty() || contentEncoding == "identity")
        return true;
    QvCompressAlgorithm algorithm;
    if (!algorithmFor(contentEncoding, &algorithm))
        return false;
    auto result = qvDecompressBlock(body, algorithm, long(maxBody));
    if (!result)
        return false;
    body = std::move(result).value();
    return true;
}

void QvHttpResponseDecoder::startDecompressor()
{
    if (m_decompressor)
        return;
    QvCompressAlgorithm algorithm = GZip;
    algorithmFor(m_contentEncoding, &algorithm);
    // Bounded by the caps, so that a small bomb cannot inflate past them; one byte past the
    // cut is enough to know that the body goes on.
    int64_t cap = m_maxBody;
    if (const int64_t cutSize = cutAt(); cutSize > 0 && cutSize < cap)
        cap = cutSize + 1;
    m_decodeCap = std::clamp<int64_t>(cap, 1, INT_MAX);
    m_decompressor = std::make_unique<QvDecompressStream>(algorithm, m_decodeCap);
}

QvHttpResponseDecoder::Outcome QvHttpResponseDecoder::decodePiece(const char* data, size_t len, QvByteArray& out)
{
    if (m_contentEncoding.empty()) {
        out.append(data, int(len));
        return afterDecoded(out, int64_t(len), false);
    }
    startDecompressor();
    QvByteArray piece = m_decompressor->write(QvByteArray(data, int(len)));
    out.append(piece);
    return afterDecoded(out, piece.size(), m_decompressor->isFailed());
}

QvHttpResponseDecoder::Outcome QvHttpResponseDecoder::finishDecoding(QvByteArray& out)
{
    if (!m_decompressor)
        return Running;
    QvByteArray piece = m_decompressor->finish();
    out.append(piece);
    // Corrupt, truncated, or past the cap.
    const bool failed = m_decompressor->isFailed() || !m_decompressor->isEnded();
    m_decompressor.reset();
    return afterDecoded(out, piece.size(), failed);
}

QvHttpResponseDecoder::Outcome QvHttpResponseDecoder::afterDecoded(QvByteArray& out, int64_t added, bool failed)
{
    m_bodyBytes += added;
    const int64_t cutSize = cutAt();
    if (cutSize > 0 && m_bodyBytes > cutSize) {
        // What went past the cut is at the end of `out`: at most the bytes just added.
        out.resize(int(out.size() - (m_bodyBytes - cutSize)));
        m_bodyBytes = cutSize;
        m_truncated = true;
        m_decompressor.reset();
        return Running;
    }
    if (!failed)
        return Running;
    return m_bodyBytes >= m_decodeCap ? TooLarge : EncodingFailure;
}

void QvHttpResponseDecoder::endWithBody(Step& step, QvByteArray body, bool complete)
{
    const int status = m_head->status;
    step.replaceBody = true;
    step.complete = complete;
    m_done = true;
    if (isRedirectStatus(status) && !m_location.empty()) {
        step.outcome = Redirect;
    } else if (!isSuccess(status)) {
        step.outcome = HttpFailure;
        // Read to its end, so that the connection serves on, but only its start is kept.
        if (body.size() > kMaxErrorBody) {
            body.resize(kMaxErrorBody);
            m_truncated = true;
        }
    } else {
        step.readyReads = 1;
        step.outcome = Success;
    }
    step.body = std::move(body);
    step.truncated = m_truncated;
}

void QvHttpResponseDecoder::endTruncated(Step& step)
{
    step.truncated = true;
    step.complete = false;
    step.outcome = isSuccess(m_head->status) ? Success : HttpFailure;
    m_done = true;
    m_decompressor.reset();
}

QvHttpResponseDecoder::Step QvHttpResponseDecoder::feed(const char* data, size_t len)
{
    Step step;
    if (m_done)
        return step;
    if (m_chunked) {
        appendChunk(data, len, step);
        return step;
    }
    if (m_readUntilClose) {
        appendUntilClose(data, len, step);
        return step;
    }
    if (m_streamed) {
        streamBody(data, len, step);
        return step;
    }
    m_recv.append(data, int(len));
    while (!m_done) {
        if (m_headLen == 0) {
            parseHead(step);
            if (m_headLen == 0 || m_done)
                break;
            if (m_streamed) {
                QvByteArray rest = m_recv.mid(int(m_headLen));
                m_recv.clear();
                streamBody(rest.constData(), size_t(rest.size()), step);
                break;
            }
            // Room for the announced body at once (the caps bound it), not regrown piece by piece.
            if (m_contentLength > 0 && m_contentEncoding.empty())
                m_recv.reserve(int(m_headLen + heldOf(m_contentLength)));
            if (m_chunked) {
                QvByteArray rest = m_recv.mid(int(m_headLen));
                m_recv.clear();
                if (!rest.isEmpty())
                    appendChunk(rest.constData(), size_t(rest.size()), step);
                break;
            }
        }
        const int status = m_head->status;
        const int64_t bodyBytes = int64_t(m_recv.size()) - m_headLen;
        if (m_contentLength >= 0) {
            if (!m_contentEncoding.empty()) {
                feedEncodedBody(step);
                break;
            }
            // A body announced longer than the cut ends once the bytes up to the cut are here.
            const int64_t keep = heldOf(m_contentLength);
            if (bodyBytes < keep)
                break;
            // In place: a large body is not copied a second time.
            QvByteArray body;
            body.swap(m_recv);
            body.remove(0, int(m_headLen));
            body.resize(int(keep));
            m_bodyBytes = keep;
            m_truncated = keep < m_contentLength;
            endWithBody(step, std::move(body), !m_truncated);
        } else if (status >= 100 && status <= 199) {
            // An interim head: the final response follows, possibly in the same piece.
            m_recv.remove(0, int(m_headLen));
            m_headLen = 0;
        } else if (status == 204 || status == 304) {
            m_recv.clear();
            step.replaceBody = true;
            step.complete = true;
            step.outcome = Success;
            m_done = true;
        } else {
            m_readUntilClose = true;
            QvByteArray rest = m_recv.mid(int(m_headLen));
            m_recv.clear();
            appendUntilClose(rest.constData(), size_t(rest.size()), step);
            break;
        }
    }
    return step;
}

void QvHttpResponseDecoder::streamBody(const char* data, size_t len, Step& step)
{
    const int64_t keep = heldOf(m_contentLength);
    const int64_t take = std::min(int64_t(len), keep - m_bodyBytes);
    if (take > 0) {
        step.body.append(data, int(take));
        m_bodyBytes += take;
        step.readyReads = 1;
        m_delivered = true;
    }
    if (m_bodyBytes < keep)
        return;
    // Announced once at least, so that an empty body is seen too.
    step.readyReads = 1;
    m_truncated = keep < m_contentLength;
    step.truncated = m_truncated;
    step.outcome = Success;
    step.complete = !m_truncated;
    m_done = true;
}

int64_t QvHttpResponseDecoder::heldOf(int64_t contentLength) const
{
    return m_truncateAt > 0 ? std::min(contentLength, m_truncateAt) : contentLength;
}

void QvHttpResponseDecoder::feedEncodedBody(Step& step)
{
    // Decoded as it arrives, so that only the decoded bytes are held, and no more of them
    // than the caps allow; handed on whole once the body ends or is cut.
    const int64_t available = int64_t(m_recv.size()) - m_headLen;
    const int64_t take = std::min(available, m_contentLength - m_bodyConsumed);
    startDecompressor(); // also for an empty body, which is no valid encoding either
    Outcome outcome = Running;
    if (take > 0)
        outcome = decodePiece(m_recv.constData() + m_headLen, size_t(take), m_held);
    m_bodyConsumed += take;
    m_recv.resize(int(m_headLen));
    if (outcome == Running && !m_truncated && m_bodyConsumed == m_contentLength)
        outcome = finishDecoding(m_held);
    if (outcome != Running) {
        fail(step, outcome);
        return;
    }
    if (!m_truncated && m_bodyConsumed < m_contentLength)
        return;
    QvByteArray body;
    body.swap(m_held);
    endWithBody(step, std::move(body), !m_truncated);
}

void QvHttpResponseDecoder::parseHead(Step& step)
{
    long n = qvNetParseHttpHead(m_recv.constData(), size_t(m_recv.size()), m_head.get());
    if (n < 0) {
        fail(step, FramingFailure);
        return;
    }
    if (n == 0)
        return;
    m_headLen = n;
    afterHead(step);
}

void QvHttpResponseDecoder::afterHead(Step& step)
{
    const bool http10 = m_head->protocol == "HTTP/1.0";
    // Several Transfer-Encoding lines make one list, as if they were one line.
    std::string transferEncoding;
    bool hasTransferEncoding = false;
    for (const auto& h : m_head->headers) {
        if (str_toLower(h.name) == "transfer-encoding") {
            transferEncoding += (hasTransferEncoding ? ", " : "") + h.value;
            hasTransferEncoding = true;
        }
    }
    if (hasTransferEncoding) {
        if (http10 || str_toLower(str_trimmed(transferEncoding)) != "chunked") {
            fail(step, EncodingFailure);
            return;
        }
        // Chunked framing wins over a Content-Length beside it.
        m_chunked = true;
    }
    m_rawHead.assign(m_recv.constData(), size_t(m_headLen));
    m_headers.clear();
    m_setCookies.clear();
    for (const auto& h : m_head->headers) {
        std::string name = str_toLower(h.name);
        std::string value = str_trimmed(h.value);
        if (name == "set-cookie")
            m_setCookies.push_back(value);
        bool replaced = false;
        for (auto& entry : m_headers) {
            if (entry.first == name) {
                entry.second = value;
                replaced = true;
            }
        }
        if (!replaced)
            m_headers.emplace_back(name, value);
    }
    step.headStored = true;

    std::string connection;
    for (const auto& entry : m_headers)
        if (entry.first == "connection")
            connection = entry.second;
    m_responseClose = http10 ? connection != "keep-alive" : connection == "close";

    const std::string* location = m_head->header("Location");
    m_location = location ? *location : std::string();

    m_contentEncoding.clear();
    if (const std::string* ce = m_head->header("Content-Encoding")) {
        std::string encoding = str_toLower(str_trimmed(*ce));
        QvCompressAlgorithm algorithm;
        if (encoding != "identity" && !algorithmFor(encoding, &algorithm)) {
            fail(step, EncodingFailure);
            return;
        }
        if (encoding != "identity")
            m_contentEncoding = encoding;
    }

    m_contentLength = -1;
    if (m_chunked)
        return;
    if (const std::string* cl = m_head->header("Content-Length")) {
        // The head parser accepted it: non-negative decimal numbers, all equal. Only the part
        // before a cut is held.
        unsigned long long value = std::strtoull(cl->c_str(), nullptr, 10);
        const uint64_t held = m_truncateAt > 0 ? std::min<uint64_t>(value, uint64_t(m_truncateAt)) : value;
        // A plain body of a success is handed on piece by piece and never held whole here: the
        // reply's own cap bounds what its reader leaves unread.
        m_streamed = m_contentEncoding.empty() && isSuccess(m_head->status);
        const bool tooLarge = value > uint64_t(INT64_MAX)
            || (!m_streamed && (held > uint64_t(m_maxBody) || held > uint64_t(INT_MAX - m_headLen)));
        if (tooLarge) {
            m_streamed = false;
            fail(step, TooLarge);
            return;
        }
        m_contentLength = int64_t(value);
    }
}

void QvHttpResponseDecoder::appendChunk(const char* data, size_t len, Step& step)
{
    m_chunkBuffer.append(data, int(len));
    const char* b = m_chunkBuffer.constData();
    const size_t n = size_t(m_chunkBuffer.size());
    size_t pos = 0;
    bool appended = false;
    // Only a success announces its body.
    const bool announce = !failedStatus();
    // What was appended before a failure is still announced; the consumed bytes go.
    auto stop = [&](Outcome outcome) {
        if (appended && announce)
            step.readyReads++;
        m_chunkBuffer.remove(0, int(pos));
        fail(step, outcome);
    };
    auto cut = [&] {
        if (appended && announce)
            step.readyReads++;
        m_chunkBuffer.clear();
        endTruncated(step);
    };
    while (pos < n) {
        size_t d = 0;
        const long line = chunkLineLength(b + pos, n - pos, &d);
        if (line == 0)
            break; // size line still incomplete
        if (line < 0)
            return stop(FramingFailure);
        unsigned long size = std::strtoul(std::string(b + pos, d).c_str(), nullptr, 16);
        if (size > unsigned(INT_MAX))
            return stop(FramingFailure);
        // A plain chunk that runs past the cut ends the body once the bytes up to the cut are
        // here, so it is never held whole.
        const int64_t cutSize = cutAt();
        const bool cutsHere = m_contentEncoding.empty() && cutSize > 0 && m_bodyBytes + int64_t(size) > cutSize;
        if (int64_t(size) > m_maxBody && !cutsHere)
            return stop(TooLarge);
        if (size == 0) {
            if (d != 1)
                return stop(FramingFailure);
            // Trailer fields are checked and dropped: the head has already been applied.
            std::vector<QvNetHttpHeader> trailer;
            long t = qvNetParseHttpFields(b + pos + line, n - pos - size_t(line), kMaxTrailerBytes, &trailer);
            if (t == 0)
                break;
            if (t < 0)
                return stop(FramingFailure);
            if (appended && announce)
                step.readyReads++;
            pos += size_t(line) + size_t(t);
            m_chunkBuffer.remove(0, int(pos));
            if (!m_contentEncoding.empty()) {
                if (Outcome failure = finishDecoding(step.body); failure != Running)
                    return fail(step, failure);
                if (announce)
                    step.readyReads++;
            }
            step.truncated = m_truncated;
            step.outcome = announce ? Success : HttpFailure;
            step.complete = true;
            m_done = true;
            return;
        }
        if (cutsHere) {
            const size_t room = size_t(cutSize - m_bodyBytes);
            if (n - pos - size_t(line) < room)
                break;
            step.body.append(b + pos + line, int(room));
            m_bodyBytes = cutSize;
            m_truncated = true;
            appended = appended || room > 0;
            return cut();
        }
        const size_t need = size_t(line) + size + 2;
        if (n - pos < need)
            break;
        if (b[pos + need - 2] != '\r' || b[pos + need - 1] != '\n')
            return stop(FramingFailure);
        const int before = step.body.size();
        Outcome decoded = decodePiece(b + pos + line, size, step.body);
        appended = appended || step.body.size() > before;
        pos += need;
        if (decoded != Running)
            return stop(decoded);
        if (m_truncated)
            return cut();
    }
    if (appended && announce)
        step.readyReads++;
    m_chunkBuffer.remove(0, int(pos));
}

void QvHttpResponseDecoder::appendUntilClose(const char* data, size_t len, Step& step)
{
    if (len == 0)
        return;
    if (Outcome failure = decodePiece(data, len, step.body); failure != Running)
        return fail(step, failure);
    // A failed status keeps its body unannounced until the end, as with Content-Length.
    if (!step.body.isEmpty() && isSuccess(m_head->status)) {
        step.readyReads = 1;
        m_delivered = true;
    }
    if (m_truncated)
        endTruncated(step);
}

QvHttpResponseDecoder::Step QvHttpResponseDecoder::finishAtClose()
{
    Step step;
    if (m_done)
        return step;
    if (m_chunked || !m_readUntilClose) {
        fail(step, FramingFailure);
        return step;
    }
    if (Outcome failure = finishDecoding(step.body); failure != Running) {
        fail(step, failure);
        return step;
    }
    step.truncated = m_truncated;
    m_done = true;
    if (isSuccess(m_head->status)) {
        // Announced once at least, so that an empty body is seen as a Content-Length: 0 one is.
        step.readyReads = !step.body.isEmpty() || !m_delivered ? 1 : 0;
        step.outcome = Success;
    } else {
        step.outcome = HttpFailure;
    }
    return step;
}
