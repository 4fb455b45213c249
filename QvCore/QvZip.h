#pragma once

// Zip archives: QvZip collects entries and writes them in one call, QvUnZip reads one archive.
// Errors are QvResult errors with code 1 and texts beginning "QvCompress: ".

#include "QvCore/QvByteArray.h"
#include "QvCore/QvCompress.h"
#include "QvCore/QvResult.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct QvZipEntry
{
    std::string name;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    bool isDir = false;
    uint32_t crc32 = 0;
    int64_t mtime = 0;
    int method = 0; // 0 stored, 8 deflate
};

// Caps against archives that inflate far beyond their own size (a bomb in a document or package).
inline constexpr int64_t kQvUnZipDefaultExtractLimit = int64_t(4) << 30;
inline constexpr int64_t kQvUnZipDefaultMemoryLimit = kQvDecompressDefaultMaxOutput;

// Called between entries with byte counts; returning false cancels the running operation.
using QvZipProgress = std::function<bool(long done, long total)>;

class QvZip
{
public:
    QvZip();
    ~QvZip();
    QvZip(const QvZip&) = delete;
    QvZip& operator=(const QvZip&) = delete;

    void setProgressCallback(std::function<bool(long, long)> callback);
    void addFile(const std::string& name, const QvByteArray& data);
    // The file is read only when zip() runs.
    void addFile(const std::string& name, const std::string& sourcePath);
    void addDirectory(const std::string& name);
    // The folder's contents go to the top level of the archive; walked only when zip() runs.
    void addFolder(const std::string& path, bool recursive, const std::vector<std::string>& nameFilters);

    // Writes every pending entry into a new archive; a failed call leaves no file behind.
    QvResult<void> zip(const std::string& path, int level);
    QvResult<std::vector<QvZipEntry>> list(const std::string& path);
    int entryCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

class QvUnZip
{
public:
    QvUnZip();
    ~QvUnZip();
    QvUnZip(const QvUnZip&) = delete;
    QvUnZip& operator=(const QvUnZip&) = delete;

    void setProgressCallback(std::function<bool(long, long)> callback);
    // Bytes one unzip() (all entries together) or extractToFile() may write; 0 or less restores
    // kQvUnZipDefaultExtractLimit. An archive declaring more is refused before anything is written.
    void setExtractLimit(int64_t bytes);
    // Bytes one extractToMemory() or extractToSink() may give (never above INT_MAX); 0 or less restores
    // kQvUnZipDefaultMemoryLimit.
    void setMemoryExtractLimit(int64_t bytes);
    QvResult<void> open(const std::string& path);
    void close();
    bool isOpen() const;

    // Names match whole, ASCII letters without regard to case.
    bool contains(const std::string& name) const;
    QvResult<std::vector<QvZipEntry>> list();
    QvResult<QvByteArray> extractToMemory(const std::string& name);
    // Hands the entry to sink piece by piece as it inflates, so it never stands whole in memory;
    // sink returning false cancels. A failure may come after pieces were handed over.
    QvResult<void> extractToSink(const std::string& name, const std::function<bool(const char* data, int size)>& sink);
    // Creates the missing parent directories; an existing file is replaced only once the
    // entry has been extracted whole.
    QvResult<void> extractToFile(const std::string& name, const std::string& path);
    // Every entry lands inside dir: absolute names, ".." components and destinations that a
    // symbolic link would lead out of dir are refused.
    QvResult<void> unzip(const std::string& dir);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
