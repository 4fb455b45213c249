#pragma once
// Audio in the canonical 44-byte RIFF/WAVE layout (PCM or IEEE float; 8, 16 or 32 bits). The
// reader takes exactly that header and serves the data chunk in frames; the writer keeps the
// header's sizes right after every write, so a file never closed still reads whole.

#include "QvAudio/QvAudioFormat.h"
#include "QvCore/QvByteArray.h"
#include "QvCore/QvFile.h"

#include <string>

class QvWaveFile
{
public:
    QvWaveFile() = default;
    ~QvWaveFile();
    QvWaveFile(const QvWaveFile&) = delete;
    QvWaveFile& operator=(const QvWaveFile&) = delete;

    bool open(const std::string& path);
    bool create(const std::string& path, const QvAudioFormat& format);
    void close();
    bool isOpen() const { return m_file.isOpen(); }

    // At most `frames` frames of what is left of the data chunk.
    QvByteArray read(int frames);
    QvByteArray readAll();
    // Appends to the data chunk (write mode only); the byte count the file took.
    int write(const QvByteArray& data);

    void reset() { m_readPos = 0; }
    bool atEnd() const { return m_readPos >= m_dataSize; }
    QvAudioFormat format() const { return m_format; }
    int dataSize() const { return m_dataSize; }

private:
    bool parseHeader();
    bool writeHeader();
    QvByteArray readData(int64_t bytes);

    QvFile m_file;
    QvAudioFormat m_format;
    int m_dataSize = 0;
    int m_dataOffset = 0;
    int m_readPos = 0;
    bool m_writeMode = false;
};
