#pragma once

#include "QvCore/QvByteArray.h"

#include <cstdio>
#include <string>

struct QvResourceData;

// Handle on one disk file (a C stream, opened close-on-exec) or one read-only ":/" resource.
class QvFile
{
public:
    QvFile() = default;
    ~QvFile();
    QvFile(const QvFile&) = delete;
    QvFile& operator=(const QvFile&) = delete;

    bool open(std::string path, std::string mode);
    bool isOpen() const { return m_stream || m_resource; }
    void close();
    void flush();

    int size();
    bool atEnd() const;
    void seek(int pos);
    void seek(int offset, int whence);
    long tell();

    int write(const char* data, int len);
    int write(const QvByteArray& data);
    int read(char* buf, int maxLen);
    QvByteArray read(int maxLen);
    QvByteArray readAll();

    static bool exists(std::string path);
    static bool remove(std::string path);
    static bool rename(const std::string& from, const std::string& to, std::string* error = nullptr);
    static bool copy(const std::string& from, const std::string& to, bool force = false, std::string* error = nullptr);

private:
    FILE* m_stream = nullptr;
    const QvResourceData* m_resource = nullptr;
    int m_resourcePos = 0;
};
