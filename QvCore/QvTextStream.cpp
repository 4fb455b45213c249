/*
 * Reads lines through a block buffer and writes text directly to a QvFile that the stream does not
 * own. m_blockPos marks the next unread byte of m_block, and fillBlock() fetches more once it
 * reaches the end. readAll() and the writers work on the file itself, past that block.
 */
#include "QvCore/QvTextStream.h"

#include "QvCore/QvByteArray.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvString.h"

namespace {

constexpr int BlockSize = 4096;
const char Bom[3] = {'\xEF', '\xBB', '\xBF'};

} // namespace

QvTextStream::QvTextStream(QvFile* file) : m_file(file)
{
    m_block.reserve(BlockSize);
    m_line.reserve(BlockSize);
    // Only an empty file can still get a byte order mark. It waits for the first write, which
    // leaves time to call setCodec().
    if (m_file->size() != 0) {
        m_bomHandled = true;
        skipUTF8BOM();
    }
}

QvTextStream::~QvTextStream() = default;

void QvTextStream::skipUTF8BOM()
{
    char head[3];
    if (m_file->read(head, 3) == 3 && head[0] == Bom[0] && head[1] == Bom[1] && head[2] == Bom[2]) {
        m_codec = Utf8WithBom;
        return;
    }
    // The bytes were text, or fewer than three: back to the start, so they are read again.
    m_file->seek(0);
}

bool QvTextStream::fillBlock()
{
    if (m_blockPos < m_block.size())
        return true;
    const QvByteArray chunk = m_file->read(BlockSize);
    m_block.assign(chunk.constData(), size_t(chunk.size()));
    m_blockPos = 0;
    return !m_block.empty();
}

std::string QvTextStream::readLine()
{
    m_line.clear();
    while (fillBlock()) {
        const char c = m_block[m_blockPos++];
        if (c == '\n')
            break;
        // The "\n" of a "\r\n" may lie in the next block, so fillBlock() is asked before looking;
        // at the end of the file a lone "\r" ends the line.
        if (c == '\r') {
            if (fillBlock() && m_block[m_blockPos] == '\n')
                ++m_blockPos;
            break;
        }
        m_line.push_back(c);
    }
    return m_line;
}

bool QvTextStream::atEnd() const { return m_blockPos >= m_block.size() && m_file->atEnd(); }

std::string QvTextStream::readAll() { return str_fromUtf8(m_file->readAll()); }

QvTextStream& QvTextStream::operator<<(const std::string& text)
{
    if (!m_file)
        return *this;
    writeBomIfNeeded();
    const std::string bytes = m_codec == Local ? str_utf8_to_local(text) : text;
    m_file->write(bytes.data(), int(bytes.size()));
    return *this;
}

QvTextStream& QvTextStream::operator<<(Qv::EndFlag)
{
    if (!m_file)
        return *this;
    writeBomIfNeeded();
    m_file->write("\n", 1);
    return *this;
}

void QvTextStream::writeBomIfNeeded()
{
    if (m_bomHandled)
        return;
    // Set whatever the codec, so a later setCodec() cannot put a mark in the middle of the text.
    m_bomHandled = true;
    if (m_codec == Utf8WithBom && m_file)
        m_file->write(Bom, 3);
}
