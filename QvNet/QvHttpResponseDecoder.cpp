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
    m_responseClose = false;
    m_done = false;
    m_decompressor.reset();
    m_decodeCap = 0;
    m_decodedBytes = 0;
    m_errorBodyBytes = 0;
}

bool QvHttpResponseDecoder::failedStatus() const { return m_headLen > 0 && !isSuccess(m_head->status); }

bool QvHttpResponseDecoder::capErrorBody(Step& step, int from)
{
    if (!failedStatus())
        return false;
    const int64_t added = step.body.size() - from;
    if (m_errorBodyBytes + added <= kMaxErrorBody) {
        m_errorBodyBytes += added;
        return false;
    }
    step.body.resize(int(from + (kMaxErrorBody - m_errorBodyBytes)));
    m_errorBodyBytes = kMaxErrorBody;
    step.readyReads = 0;
    fail(step, HttpFailure);
    return true;
}

void QvHttpResponseDecoder::fail(Step& step, Outcome outcome)
{
    step.outcome = outcome;
    step.complete = false;
    m_done = true;
    m_decompressor.reset();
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

QvHttpResponseDecoder::Outcome QvHttpResponseDecoder::decodePiece(const char* data, size_t len, Step& step)
{
    if (m_contentEncoding.empty()) {
        step.body.append(data, int(len));
        return Running;
    }
    if (!m_decompressor) {
        QvCompressAlgorithm algorithm = GZip;
        algorithmFor(m_contentEncoding, &algorithm);
        // Bounded by the body cap, so that a small bomb cannot inflate past it.
        m_decodeCap = std::clamp<int64_t>(m_maxBody, 1, INT_MAX);
        m_decompressor = std::make_unique<QvDecompressStream>(algorithm, long(m_decodeCap));
    }
    QvByteArray out = m_decompressor->write(QvByteArray(data, int(len)));
    m_decodedBytes += out.size();
    step.body.append(out);
    return m_decompressor->isFailed() ? decodingFailure() : Running;
}

QvHttpResponseDecoder::Outcome QvHttpResponseDecoder::finishDecoding(Step& step)
{
    if (!m_decompressor)
        return Running;
    QvByteArray out = m_decompressor->finish();
    m_decodedBytes += out.size();
    step.body.append(out);
    // Corrupt, truncated, or past the cap.
    if (m_decompressor->isFailed() || !m_decompressor->isEnded())
        return decodingFailure();
    m_decompressor.reset();
    return Running;
}

QvHttpResponseDecoder::Outcome QvHttpResponseDecoder::decodingFailure() const
{
    return m_decodedBytes >= m_decodeCap ? TooLarge : EncodingFailure;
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
    m_recv.append(data, int(len));
    while (!m_done) {
        if (m_headLen == 0) {
            parseHead(step);
            if (m_headLen == 0 || m_done)
                break;
            // Room for the announced body at once (the cap bounds it), not regrown piece by piece.
            if (m_contentLength > 0)
                m_recv.reserve(int(m_headLen + m_contentLength));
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
            if (bodyBytes < m_contentLength)
                break;
            // In place: a large body is not copied a second time.
            QvByteArray body;
            body.swap(m_recv);
            body.remove(0, int(m_headLen));
            body.resize(int(m_contentLength));
            if (!decodeWhole(m_contentEncoding, body, m_maxBody)) {
                fail(step, EncodingFailure);
                break;
            }
            step.replaceBody = true;
            step.body = std::move(body);
            step.complete = true;
            m_done = true;
            if (isRedirectStatus(status) && !m_location.empty()) {
                step.outcome = Redirect;
            } else if (!isSuccess(status)) {
                step.outcome = HttpFailure;
                if (step.body.size() > kMaxErrorBody)
                    step.body.resize(kMaxErrorBody);
            } else {
                step.readyReads = 1;
                step.outcome = Success;
            }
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
        // The head parser accepted it: non-negative decimal numbers, all equal.
        unsigned long long value = std::strtoull(cl->c_str(), nullptr, 10);
        if (value > uint64_t(m_maxBody) || value > uint64_t(INT_MAX - m_headLen)) {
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
        if (int64_t(size) > m_maxBody)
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
                const int before = step.body.size();
                if (Outcome failure = finishDecoding(step); failure != Running)
                    return fail(step, failure);
                if (announce)
                    step.readyReads++;
                if (capErrorBody(step, before))
                    return;
            }
            step.outcome = announce ? Success : HttpFailure;
            step.complete = true;
            m_done = true;
            return;
        }
        const size_t need = size_t(line) + size + 2;
        if (n - pos < need)
            break;
        if (b[pos + need - 2] != '\r' || b[pos + need - 1] != '\n')
            return stop(FramingFailure);
        const int before = step.body.size();
        Outcome decoded = decodePiece(b + pos + line, size, step);
        appended = appended || step.body.size() > before;
        pos += need;
        if (decoded != Running)
            return stop(decoded);
        if (capErrorBody(step, before)) {
            m_chunkBuffer.clear();
            return;
        }
    }
    if (appended && announce)
        step.readyReads++;
    m_chunkBuffer.remove(0, int(pos));
}

void QvHttpResponseDecoder::appendUntilClose(const char* data, size_t len, Step& step)
{
    if (len == 0)
        return;
    const int before = step.body.size();
    if (Outcome failure = decodePiece(data, len, step); failure != Running)
        return fail(step, failure);
    if (capErrorBody(step, before))
        return;
    // A failed status keeps its body unannounced until the end, as with Content-Length.
    if (!step.body.isEmpty() && isSuccess(m_head->status)) {
        step.readyReads = 1;
        m_delivered = true;
    }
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
    if (Outcome failure = finishDecoding(step); failure != Running) {
        fail(step, failure);
        return step;
    }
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
