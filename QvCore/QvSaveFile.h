#pragma once

#include "QvCore/QvByteArray.h"
#include "QvCore/QvFile.h"

#include <string>

// Writes a whole file by replacement: the data goes to a fresh temporary file beside the target,
// and commit() syncs it and renames it over the target. Until commit() succeeds the target stays
// as it was; a failed or abandoned save removes the temporary file. A symbolic link at the target
// path is replaced by the new file, never written through.
class QvSaveFile
{
public:
    explicit QvSaveFile(const std::string& path);
    ~QvSaveFile(); // cancel() unless committed
    QvSaveFile(const QvSaveFile&) = delete;
    QvSaveFile& operator=(const QvSaveFile&) = delete;

    // Creates the temporary file; it takes the permission bits of a regular file it will replace,
    // or 0600 for an owner-only file.
    bool open();
    void setOwnerOnly(bool ownerOnly) { m_ownerOnly = ownerOnly; }
    // Off: commit renames without syncing first, for a caller that writes many files and syncs
    // once after the last (a crash may then leave a replaced file empty).
    void setSyncOnCommit(bool sync) { m_syncOnCommit = sync; }
    bool isOpen() const { return m_file.isOpen(); }
    // A short count fails the save: commit() then replaces nothing.
    int write(const char* data, int len);
    int write(const QvByteArray& data);
    // Syncs, closes and renames the temporary file over the target; false leaves the target as it
    // was and removes the temporary file.
    bool commit();
    // Drops what was written; the target stays as it was.
    void cancel();

    const std::string& fileName() const { return m_path; }
    const std::string& errorString() const { return m_error; }

private:
    bool fail(const std::string& what, const std::string& reason);

    std::string m_path;
    std::string m_temp;
    QvFile m_file;
    bool m_writeFailed = false;
    bool m_ownerOnly = false;
    bool m_syncOnCommit = true;
    std::string m_error;
};
