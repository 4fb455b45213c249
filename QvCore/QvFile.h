#pragma once

#include "QvCore/QvByteArray.h"

#include <cstdint>
#include <cstdio>
#include <string>

struct QvResourceData;

// Handle on one disk file (a C stream, opened close-on-exec) or one read-only ":/" resource.
class QvFile
{
public:
    // Open flags beside the C stream mode; they apply to disk files only.
    enum OpenFlag {
        NoFollow = 1, // a symbolic link as the last component fails the open (O_NOFOLLOW)
        Exclusive = 2, // the file must not exist yet, not even as a dangling link (O_EXCL)
        NonBlock = 4, // a FIFO or device neither blocks the open nor the reads (O_NONBLOCK)
    };

    QvFile() = default;
    ~QvFile();
    QvFile(const QvFile&) = delete;
    QvFile& operator=(const QvFile&) = delete;

    bool open(std::string path, std::string mode, int flags = 0);
    bool isOpen() const { return m_stream || m_resource; }
    // False when the stream failed at any point since it was opened (a write the disk refused
    // included) or when fclose fails; the object is closed either way.
    bool close();
    // False when the buffered data could not be handed to the system (a full disk, a write error).
    bool flush();
    // flush() and fsync(): true once the data is on the storage.
    bool sync();

    int64_t size();
    bool atEnd() const;
    bool seek(int64_t pos);
    bool seek(int64_t offset, int whence);
    int64_t tell();

    int write(const char* data, int len);
    int write(const QvByteArray& data);
    int read(char* buf, int maxLen);
    QvByteArray read(int maxLen);
    QvByteArray readAll();

    // The reason of the last failure of open, write, flush, sync or close; errno holds its code
    // right after the failing call.
    const std::string& errorString() const { return m_error; }

    static bool exists(std::string path);
    static bool remove(std::string path);
    static bool rename(const std::string& from, const std::string& to, std::string* error = nullptr);
    // Writes the destination through QvSaveFile: a failed copy leaves an existing one as it was.
    static bool copy(const std::string& from, const std::string& to, bool force = false, std::string* error = nullptr);

private:
    bool failWith(int error);

    FILE* m_stream = nullptr;
    const QvResourceData* m_resource = nullptr;
    int m_resourcePos = 0;
    bool m_writeFailed = false; // data written since the open may not have reached the file
    std::string m_error;
};

// What the user is told of a write refused for want of room (ENOSPC, EDQUOT, a full SQLite
// database): one wording wherever it is reported.
const char* qvDiskFullText();
