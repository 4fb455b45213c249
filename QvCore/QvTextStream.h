#pragma once

#include "QvCore/QvDebug.h"

#include <cstdint>
#include <string>

class QvFile;

// Line-oriented text over an open QvFile: reads lines ending in "\n", "\r\n" or "\r" in blocks
// of 4096 bytes; writes go straight to the file.
class QvTextStream
{
public:
    enum Codec { Local = 0, Utf8 = 1, Utf8WithBom = 2 };

    explicit QvTextStream(QvFile* file);
    virtual ~QvTextStream();
    QvTextStream(const QvTextStream&) = delete;
    QvTextStream& operator=(const QvTextStream&) = delete;

    void skipUTF8BOM();
    void setCodec(Codec c) { m_codec = c; }
    Codec codec() const { return m_codec; }

    std::string readLine();
    bool atEnd() const;
    std::string readAll();

    QvTextStream& operator<<(const std::string& text);
    QvTextStream& operator<<(Qv::EndFlag);
    void writeBomIfNeeded();

private:
    // Refills the block when it is used up; false at the end of the file.
    bool fillBlock();

    Codec m_codec = Utf8;
    bool m_bomHandled = false;
    QvFile* m_file = nullptr;
    std::string m_block;
    uint64_t m_blockPos = 0;
    std::string m_line;
};
