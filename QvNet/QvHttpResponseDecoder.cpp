#include "QvNet/QvHttpResponseDecoder.h"

#include "QvCore/QvString.h"

#include <climits>
#include <cstdlib>

namespace {

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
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
    : m_maxBody(maxBody)
{
}

QvHttpResponseDecoder::~QvHttpResponseDecoder() = default;

void QvHttpResponseDecoder::reset()
{
    m_recv.clear();
    m_chunkBuffer.clear();
    m_head = QvNetHttpHead();
    m_rawHead.clear();
    m_headers.clear();
    m_setCookies.clear();
    m_location.clear();
    m_contentEncoding.clear();
    m_headLen = 0;
    m_contentLength = -1;
    m_chunked = false;
    m_readUntilClose = false;
    m_responseClose = false;
    m_done = false;
    m_decompressor.reset();
}

void QvHttpResponseDecoder::fail(Step& step, Outcome outcome)
{
    step.outcome = outcome;
    step.complete = false;
    m_done = true;
    m_decompressor.reset();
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

QvHttpResponseDecoder::Step QvHttpResponseDecoder::feed(const char* data, size_t len)
{
    Step step;
    if (m_done)
        return step;
    if (m_chunked) {
        appendChunk(data, len, step);
        return step;
    }
    m_recv.append(data, int(len));
    while (!m_done) {
        if (m_headLen == 0) {
            parseHead(step);
            if (m_headLen == 0 || m_done)
                break;
            if (m_chunked) {
                QvByteArray rest = m_recv.mid(int(m_headLen));
                m_recv.clear();
                if (!rest.isEmpty())
                    appendChunk(rest.constData(), size_t(rest.size()), step);
                break;
            }
        }
        const int status = m_head.status;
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
            if (bodyBytes > m_maxBody)
                fail(step, TooLarge);
            break;
        }
    }
    return step;
}

void QvHttpResponseDecoder::parseHead(Step& step)
{
    long n = qvNetParseHttpHead(m_recv.constData(), size_t(m_recv.size()), &m_head);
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
    const bool http10 = m_head.protocol == "HTTP/1.0";
    if (const std::string* te = m_head.header("Transfer-Encoding")) {
        if (http10 || str_toLower(str_trimmed(*te)) != "chunked") {
            fail(step, EncodingFailure);
            return;
        }
        m_chunked = true;
        if (!isSuccess(m_head.status)) {
            fail(step, HttpFailure);  // ends before the headers are taken over
            return;
        }
    }
    m_rawHead.assign(m_recv.constData(), size_t(m_headLen));
    m_headers.clear();
    m_setCookies.clear();
    for (const auto& h : m_head.headers) {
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

    const std::string* location = m_head.header("Location");
    m_location = location ? *location : std::string();

    m_contentEncoding.clear();
    if (const std::string* ce = m_head.header("Content-Encoding")) {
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
    if (const std::string* cl = m_head.header("Content-Length")) {
        // The head parser accepted it, so it is one non-negative decimal number.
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
    auto framingError = [&](Outcome outcome) {
        if (appended)
            step.readyReads++;
        m_chunkBuffer.remove(0, int(pos));
        fail(step, outcome);
    };
    while (n - pos > 2) {
        size_t d = 0;
        while (pos + d < n && isHex(b[pos + d]))
            ++d;
        if ((pos + d == n && d <= 8) || (pos + d + 1 == n && b[pos + d] == '\r' && d <= 8))
            break;  // size line still incomplete
        if (d == 0 || d > 8 || pos + d + 1 >= n || b[pos + d] != '\r' || b[pos + d + 1] != '\n')
            return framingError(FramingFailure);
        unsigned long size = std::strtoul(std::string(b + pos, d).c_str(), nullptr, 16);
        if (size > unsigned(INT_MAX))
            return framingError(FramingFailure);
        if (int64_t(size) > m_maxBody)
            return framingError(TooLarge);
        const size_t need = d + 2 + size + 2;
        if (n - pos < need)
            break;
        if (b[pos + d + 2 + size] != '\r' || b[pos + d + 2 + size + 1] != '\n')
            return framingError(FramingFailure);
        if (size == 0) {
            if (d != 1)
                return framingError(FramingFailure);
            if (appended)
                step.readyReads++;
            pos += need;
            m_chunkBuffer.remove(0, int(pos));
            if (!m_contentEncoding.empty()) {
                if (m_decompressor) {
                    step.body.append(m_decompressor->finish());
                    if (m_decompressor->isFailed() || !m_decompressor->isEnded()) {
                        fail(step, EncodingFailure);  // corrupt or truncated
                        return;
                    }
                }
                step.readyReads++;
            }
            step.outcome = Success;
            step.complete = true;
            m_done = true;
            m_decompressor.reset();
            return;
        }
        QvByteArray piece(b + pos + d + 2, int(size));
        if (!m_contentEncoding.empty()) {
            if (!m_decompressor) {
                QvCompressAlgorithm algorithm = GZip;
                algorithmFor(m_contentEncoding, &algorithm);
                m_decompressor = std::make_unique<QvDecompressStream>(algorithm, LONG_MAX);
            }
            QvByteArray out = m_decompressor->write(piece);
            if (m_decompressor->isFailed()) {
                pos += need;
                return framingError(EncodingFailure);
            }
            if (!out.isEmpty()) {
                step.body.append(out);
                appended = true;
            }
        } else {
            step.body.append(piece);
            appended = true;
        }
        pos += need;
    }
    if (appended)
        step.readyReads++;
    m_chunkBuffer.remove(0, int(pos));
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
    QvByteArray body = m_recv.mid(int(m_headLen));
    m_recv.clear();
    if (!decodeWhole(m_contentEncoding, body, m_maxBody)) {
        fail(step, EncodingFailure);
        return step;
    }
    // A head followed by no body at all is a valid empty response.
    step.replaceBody = true;
    step.body = std::move(body);
    m_done = true;
    if (isSuccess(m_head.status)) {
        step.readyReads = 1;
        step.outcome = Success;
    } else {
        step.outcome = HttpFailure;
    }
    return step;
}
