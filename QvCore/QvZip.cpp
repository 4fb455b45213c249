/*
 * Writes zip archives from a queue of entries and reads them back, both through libzip. The add
 * calls only queue; zip() expands the queue into a flat plan and registers a source for each file,
 * and the data flows when zip_close() pulls those sources, which share one WriteProgress for
 * counting, cancelling and naming a failed entry. Reading needs open() first. Extraction to
 * memory, to a sink or to disk runs through readEntry(), which charges the bytes to the caller's
 * budget; unzip() spends one budget on the whole archive.
 */
#include "QvCore/QvZip.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvSaveFile.h"
#include "QvCore/QvString.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_map>

namespace {

using VoidResult = QvResult<void>;

VoidResult zipError(const std::string& text) { return VoidResult::Error(text); }

std::string joinPath(const std::string& a, const std::string& b)
{
    // An empty prefix gives the bare name, so what lies directly in an added folder gets no
    // leading "/".
    if (a.empty())
        return b;
    if (a.back() == '/' || a.back() == '\\')
        return a + b;
    return a + "/" + b;
}

// Whole-name wildcard match, byte by byte and case-sensitive. A pattern byte equal to the name
// byte is taken literally before it counts as a wildcard.
bool nameFilterMatch(const std::string& name, const std::string& pattern)
{
    size_t i = 0, j = 0;
    // Only the latest "*" is remembered. On a mismatch it swallows one more byte of the name and
    // matching resumes behind it: for "a*b" and "axbb" the star takes "x", then "xb", and the last
    // "b" matches. No recursion is needed.
    size_t starPattern = std::string::npos, starName = 0;
    while (i < name.size()) {
        if (j < pattern.size() && (pattern[j] == name[i] || pattern[j] == '?')) {
            ++i;
            ++j;
        } else if (j < pattern.size() && pattern[j] == '*') {
            starPattern = ++j;
            starName = i;
        } else if (starPattern != std::string::npos) {
            i = ++starName;
            j = starPattern;
        } else {
            return false;
        }
    }
    // The name is used up; stars left in the pattern may stand for nothing, anything else left
    // means no match.
    while (j < pattern.size() && pattern[j] == '*')
        ++j;
    return j == pattern.size();
}

// Sizes declared by an archive may be anything up to 2^64 - 1; sums of them stop at the top.
int64_t addCapped(int64_t sum, uint64_t size)
{
    // Comparing with the room left avoids the overflow that adding first would cause: with a sum 5
    // below the maximum, a size of 10 gives the maximum. The sum must not be negative.
    return size >= uint64_t(INT64_MAX - sum) ? INT64_MAX : sum + int64_t(size);
}

// One entry of the archive to be written, after folders have been expanded. Files on disk carry
// sourcePath, entries from memory carry data, directories neither. The size serves progress alone;
// how much is written depends on what the source yields.
struct Planned
{
    bool isDir = false;
    bool fromDisk = false;
    std::string name;
    std::string sourcePath;
    QvByteArray data;
    uint64_t size = 0;
};

// Depth first, each directory's entry before its contents; `onPath` holds the resolved
// directories being walked, so a link back up the tree ends the descent instead of looping.
void walkFolder(const std::string& folder, const std::string& prefix, bool recursive,
    const std::vector<std::string>& filters, std::set<std::string>& onPath, std::vector<Planned>& out)
{
    // The resolved path is compared, not the one walked, as a link gives the same directory a
    // different name at each round.
    const std::string resolved = QvFileInfo::resolvedPath(folder);
    if (resolved.empty() || !onPath.insert(resolved).second)
        return;
    for (const QvFileInfo& info : QvDir(folder).entryInfoList(7, 0)) {
        const std::string n = info.fileName();
        if (info.isDir()) {
            // Name filters apply to files only. A directory gets its entry even when the walk is
            // not recursive or none of its files pass.
            Planned dir;
            dir.isDir = true;
            dir.name = joinPath(prefix, n) + "/";
            out.push_back(std::move(dir));
            if (recursive)
                walkFolder(joinPath(folder, n), joinPath(prefix, n), true, filters, onPath, out);
            continue;
        }
        bool keep = filters.empty();
        for (const std::string& f : filters)
            keep = keep || nameFilterMatch(n, f);
        if (!keep)
            continue;
        Planned file;
        file.fromDisk = true;
        file.name = joinPath(prefix, n);
        file.sourcePath = joinPath(folder, n);
        file.size = static_cast<uint64_t>(std::max<int64_t>(info.size(), 0));
        out.push_back(std::move(file));
    }
    // Taken out again on the way up: only ancestors block a descent, so a directory reached
    // through two separate links is walked both times.
    onPath.erase(resolved);
}

// Progress of one zip() call. libzip reads entry data only while the archive is closed,
// in entry order, so each entry's source reports itself when it has been read whole.
struct WriteProgress
{
    QvZipProgress callback;
    const std::vector<Planned>* plan = nullptr;
    long total = 0;
    long done = 0;
    size_t reported = 0; // entries before this index have been counted
    bool canceled = false;
    std::string failedEntry;

    // Counts every entry before `end` (directories have no source of their own).
    void reportUpTo(size_t end)
    {
        // The index only moves forward, so a source opened or closed more than once is not counted
        // again. With a directory at 0 and a file at 1, opening the file counts the directory and
        // closing it after the last byte counts the file. Once the callback returns false, nothing
        // further is reported.
        for (; reported < end && !canceled; ++reported) {
            done += static_cast<long>((*plan)[reported].size);
            if (callback && !callback(done, total))
                canceled = true;
        }
    }
};

// Data of one planned file entry, handed to libzip as a source callback.
struct EntrySource
{
    // Both pointers are borrowed from zip(): the plan must not change or move while a source may
    // still be used.
    WriteProgress* progress;
    size_t index;
    const Planned* entry;
    QvFile file;
    int memoryPos = 0;
    bool atEnd = false;
    time_t mtime;
    zip_error_t error;

    // Entries from memory are stamped with the current time, files with their own modification
    // time where one is known.
    EntrySource(WriteProgress* p, size_t i) : progress(p), index(i), entry(&(*p->plan)[i]), mtime(time(nullptr))
    {
        zip_error_init(&error);
        if (entry->fromDisk) {
            QvFileInfo info(entry->sourcePath);
            // Milliseconds become whole seconds: 1500 gives 1.
            if (info.lastModified() > 0)
                mtime = static_cast<time_t>(info.lastModified() / 1000);
        }
    }
    ~EntrySource() { zip_error_fini(&error); }

    zip_int64_t refuse(int code)
    {
        zip_error_set(&error, code, 0);
        // Keeps the first entry that failed, so that zip() can name it. Cancelling is no failure
        // of the entry and leaves the name empty.
        if (code != ZIP_ER_CANCELLED && progress->failedEntry.empty())
            progress->failedEntry = entry->name;
        return -1;
    }

    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // Directories before this entry have no source to report them, so they are counted
            // here; the callback may cancel at this point, before the file is opened.
            progress->reportUpTo(index);
            if (progress->canceled)
                return refuse(ZIP_ER_CANCELLED);
            // Every open starts from the first byte again, as libzip may open a source more than
            // once.
            memoryPos = 0;
            atEnd = false;
            if (entry->fromDisk && !file.open(entry->sourcePath, "rb"))
                return refuse(ZIP_ER_OPEN);
            return 0;
        case ZIP_SOURCE_READ: {
            // libzip asks with a 64-bit length, while the file and the byte array count in int.
            int want = static_cast<int>(std::min<zip_uint64_t>(len, INT_MAX));
            int got;
            if (entry->fromDisk) {
                got = file.read(static_cast<char*>(data), want);
            } else {
                got = std::min(want, entry->data.size() - memoryPos);
                std::memcpy(data, entry->data.constData() + memoryPos, static_cast<size_t>(got));
                memoryPos += got;
            }
            // Only a read that yields nothing marks the end. If libzip closes the source earlier,
            // the entry is not reported as done.
            atEnd = got == 0;
            return got;
        }
        case ZIP_SOURCE_CLOSE:
            file.close();
            if (atEnd)
                progress->reportUpTo(index + 1);
            return 0;
        case ZIP_SOURCE_STAT: {
            // Only the time is marked as valid. The size is left open, so libzip takes it from the
            // data it reads.
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->mtime = mtime;
            st->valid |= ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&error, data, len);
        // Nothing is deleted here: zip() owns the object through its list of sources.
        case ZIP_SOURCE_FREE: return 0;
        case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_READABLE;
        default: zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        // libzip hands back the pointer given to zip_source_function(), which must be the
        // EntrySource itself.
        return static_cast<EntrySource*>(self)->command(data, len, cmd);
    }
};

QvResult<std::vector<QvZipEntry>> listArchive(zip_t* za)
{
    std::vector<QvZipEntry> entries;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        // Entries without a readable name are left out, so a position in the list need not be the
        // entry's index in the archive.
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            continue;
        QvZipEntry e;
        e.name = st.name;
        e.size = st.size;
        e.compressedSize = st.comp_size;
        // Directories are told by the trailing "/" of the name, the form in which the writer
        // stores them too.
        e.isDir = !e.name.empty() && e.name.back() == '/';
        e.crc32 = st.crc;
        e.mtime = static_cast<int64_t>(st.mtime);
        e.method = st.comp_method;
        entries.push_back(std::move(e));
    }
    return QvResult<std::vector<QvZipEntry>>::Ok(std::move(entries));
}

// Reads one entry whole, handing each piece to `sink`; libzip checks the CRC-32 at the end, but
// not that the entry yields the size it declares. The bytes read are taken from `budget`: an
// entry that declares more, or yields more whatever it declares, fails.
template <typename Sink>
bool readEntry(zip_t* za, zip_uint64_t index, uint64_t& budget, Sink sink)
{
    zip_stat_t st;
    // A declared size over the budget fails before any data is unpacked. Without a declared size
    // the loop below decides.
    if (zip_stat_index(za, index, 0, &st) != 0 || ((st.valid & ZIP_STAT_SIZE) && st.size > budget))
        return false;
    zip_file_t* f = zip_fopen_index(za, index, 0);
    if (!f)
        return false;
    char buf[65536];
    zip_int64_t n;
    bool ok = true;
    while (ok && (n = zip_fread(f, buf, sizeof buf)) > 0) {
        // The budget is tested first, so a piece that exceeds it never reaches the sink. With
        // 100000 bytes left, a piece of 65536 passes and leaves 34464; a second one of that size
        // fails. Pieces handed over before a failure are not taken back.
        ok = static_cast<uint64_t>(n) <= budget && sink(buf, static_cast<int>(n));
        budget -= ok ? static_cast<uint64_t>(n) : 0;
    }
    // A negative count is a read or checksum error, zero the regular end.
    ok = ok && n == 0;
    // zip_fclose() stands first so that the entry is closed after a failure as well.
    return zip_fclose(f) == 0 && ok;
}

// Absolute names and ".." components are refused whatever lies on the disk.
bool isSafeEntryName(std::string name)
{
    // Backslashes count as separators here, so "a\..\b" is refused like "a/../b".
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name[0] == '/')
        return false;
    // Whole components are compared: "a..b" passes, "a/../b" does not.
    for (const std::string& part : str_split(name, "/", Qv::KeepEmptyParts))
        if (part == "..")
            return false;
    return true;
}

} // namespace

// ---- writer ----

struct QvZip::Impl
{
    // One add call as it was made. Files and folders on disk are looked at only when plan() runs,
    // so changes up to then are picked up.
    struct Pending
    {
        int kind = 0; // 0 bytes, 1 file, 2 empty directory, 3 folder tree
        std::string name;
        std::string sourcePath;
        QvByteArray data;
        bool recursive = true;
        std::vector<std::string> nameFilters;
    };

    QvZipProgress callback;
    std::vector<Pending> pending;

    std::vector<Planned> plan() const
    {
        std::vector<Planned> out;
        for (const Pending& p : pending) {
            if (p.kind == 3) {
                // A fresh set for each queued folder, so adding the same folder twice walks it
                // twice. Its contents are named relative to the folder, whose own name does not
                // appear.
                std::set<std::string> onPath;
                walkFolder(p.sourcePath, "", p.recursive, p.nameFilters, onPath, out);
                continue;
            }
            Planned e;
            e.isDir = p.kind == 2;
            e.fromDisk = p.kind == 1;
            e.name = p.name;
            e.sourcePath = p.sourcePath;
            e.data = p.data;
            // The slash is what marks the entry as a directory when the archive is listed.
            if (e.isDir && !e.name.empty() && e.name.back() != '/')
                e.name += '/';
            if (e.fromDisk)
                e.size = static_cast<uint64_t>(std::max<int64_t>(QvFileInfo(e.sourcePath).size(), 0));
            else if (!e.isDir)
                e.size = static_cast<uint64_t>(e.data.size());
            out.push_back(std::move(e));
        }
        return out;
    }
};

QvZip::QvZip() : d(std::make_unique<Impl>()) {}

QvZip::~QvZip() = default;

void QvZip::setProgressCallback(std::function<bool(long, long)> callback) { d->callback = std::move(callback); }

void QvZip::addFile(const std::string& name, const QvByteArray& data)
{
    Impl::Pending p;
    p.kind = 0;
    p.name = name;
    p.data = data;
    d->pending.push_back(std::move(p));
}

void QvZip::addFile(const std::string& name, const std::string& sourcePath)
{
    Impl::Pending p;
    p.kind = 1;
    p.name = name;
    p.sourcePath = sourcePath;
    d->pending.push_back(std::move(p));
}

void QvZip::addDirectory(const std::string& name)
{
    Impl::Pending p;
    p.kind = 2;
    p.name = name;
    d->pending.push_back(std::move(p));
}

void QvZip::addFolder(const std::string& path, bool recursive, const std::vector<std::string>& nameFilters)
{
    Impl::Pending p;
    p.kind = 3;
    p.sourcePath = path;
    p.recursive = recursive;
    p.nameFilters = nameFilters;
    d->pending.push_back(std::move(p));
}

// Counts add calls: a folder is one here, however many entries it expands to.
int QvZip::entryCount() const { return static_cast<int>(d->pending.size()); }

QvResult<void> QvZip::zip(const std::string& path, int level)
{
    const std::vector<Planned> plan = d->plan();
    // Also reached when entries were queued but the added folders turned out to hold nothing that
    // passes the filters.
    if (plan.empty())
        return zipError("QvCompress: no entries to zip");

    // The plan and this object must outlive the archive handle, since the sources point into both
    // until it is closed or discarded.
    WriteProgress progress;
    progress.callback = d->callback;
    progress.plan = &plan;
    for (const Planned& e : plan)
        progress.total += static_cast<long>(e.size);

    // libzip writes the file only when closing: create it now so a bad path fails here.
    QvFile probe;
    if (!probe.open(path, "wb"))
        return zipError("QvCompress: cannot create zip: " + path);
    probe.close();
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    if (!za) {
        QvFile::remove(path);
        return zipError("QvCompress: cannot create zip: " + path);
    }

    // A negative level means libzip's own choice, 0 stores without compression, and anything over
    // 9 counts as 9.
    const int effective = level < 0 ? -1 : std::min(level, 9);
    std::vector<std::unique_ptr<EntrySource>> sources;
    VoidResult result = VoidResult::Ok();
    for (size_t i = 0; i < plan.size() && result.isOk(); ++i) {
        const Planned& e = plan[i];
        zip_int64_t index;
        if (e.isDir) {
            index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // Catches a missing source before any data is written; otherwise it would show only
            // while the archive is being closed.
            if (e.fromDisk && !QvFileInfo(e.sourcePath).isFile()) {
                result = zipError("QvCompress: failed to add entry: " + e.name);
                break;
            }
            // Held by pointer, since libzip keeps the address and the vector moves its elements as
            // it grows.
            sources.push_back(std::make_unique<EntrySource>(&progress, i));
            zip_source_t* src = zip_source_function(za, &EntrySource::callback, sources.back().get());
            index = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
            // libzip takes over the source only when adding succeeds; after a failure it is still
            // ours to free.
            if (index < 0 && src)
                zip_source_free(src);
            if (index >= 0)
                zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                    effective == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                    effective < 0 ? 0 : static_cast<zip_uint32_t>(effective));
        }
        if (index < 0)
            result = zipError("QvCompress: failed to add entry: " + e.name);
    }

    if (result.isOk()) {
        // All entry data is read and compressed inside this call, which runs the progress callback
        // through the sources. Cancelling is tested before the failed entry, because it makes the
        // call fail as well.
        if (zip_close(za) == 0) {
            za = nullptr;
            // Directories behind the last file have no later source to count them.
            progress.reportUpTo(plan.size());
        } else if (progress.canceled) {
            result = zipError("QvCompress: zip canceled");
        } else if (!progress.failedEntry.empty()) {
            result = zipError("QvCompress: failed to add entry: " + progress.failedEntry);
        } else {
            result = zipError("QvCompress: failed to finalize zip");
        }
        // The callback may say stop at the very last report, when the archive is already complete;
        // that still counts as cancelled.
        if (result.isOk() && progress.canceled)
            result = zipError("QvCompress: zip canceled");
    }
    // A failed zip_close() leaves the handle open, so it is released here along with those never
    // closed. This comes before the removal, and before the sources go out of scope.
    if (za)
        zip_discard(za);
    if (!result.isOk())
        QvDir().remove(path);
    return result;
}

QvResult<std::vector<QvZipEntry>> QvZip::list(const std::string& path)
{
    QvUnZip reader;
    QvResult<void> opened = reader.open(path);
    if (!opened.isOk())
        return QvResult<std::vector<QvZipEntry>>::Error(opened.errorMessage());
    return reader.list();
}

// ---- reader ----

struct QvUnZip::Impl
{
    QvZipProgress callback;
    zip_t* za = nullptr;
    int64_t extractLimit = kQvUnZipDefaultExtractLimit;
    int64_t memoryLimit = kQvUnZipDefaultMemoryLimit;

    // Names with ASCII letters folded, to the first index holding each: the reader's own
    // case-blind search walks every entry per look-up.
    std::unordered_map<std::string, zip_int64_t> byFoldedName;
    bool indexed = false;

    // Folds A to Z alone and leaves other bytes as they are, so UTF-8 names stay intact but
    // accented letters must match in case.
    static std::string folded(std::string name)
    {
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return name;
    }

    zip_int64_t locate(const std::string& name)
    {
        if (!za)
            return -1;
        // The table is built at the first look-up, so an archive that is only listed does not pay
        // for it.
        if (!indexed) {
            const zip_int64_t count = zip_get_num_entries(za, 0);
            byFoldedName.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
            // emplace() keeps what is there: of "A.txt" at 0 and "a.txt" at 3, either spelling
            // finds 0.
            for (zip_int64_t i = 0; i < count; ++i)
                if (const char* stored = zip_get_name(za, static_cast<zip_uint64_t>(i), 0))
                    byFoldedName.emplace(folded(stored), i);
            indexed = true;
        }
        auto it = byFoldedName.find(folded(name));
        return it == byFoldedName.end() ? -1 : it->second;
    }

    // The archive was opened for reading, so there is nothing to write back and discarding is
    // enough. The table goes with it, as its indexes mean nothing in another archive.
    void forget()
    {
        if (za)
            zip_discard(za);
        za = nullptr;
        byFoldedName.clear();
        indexed = false;
    }

    // Extracts beside `path` first and renames over it, so a failure never leaves a
    // partial file or destroys the one that was there.
    // `sync` off: the caller syncs once after the last file.
    VoidResult toFile(
        zip_uint64_t index, const std::string& name, const std::string& path, uint64_t& budget, bool sync = true)
    {
        size_t slash = path.find_last_of("/\\");
        // A slash at position 0 is the root, which needs no creating.
        if (slash != std::string::npos && slash > 0)
            QvDir().mkpath(path.substr(0, slash));
        // The entry replaces the file only once it is whole on the disk.
        QvSaveFile out(path);
        out.setSyncOnCommit(sync);
        // The order matters: commit() runs only after the entry was read to its end and every
        // piece was written in full.
        const bool ok = out.open()
            && readEntry(za, index, budget, [&out](const char* p, int n) { return out.write(p, n) == n; })
            && out.commit();
        if (!ok)
            return zipError("QvCompress: extract failed: " + name);
        return VoidResult::Ok();
    }
};

QvUnZip::QvUnZip() : d(std::make_unique<Impl>()) {}

QvUnZip::~QvUnZip() { close(); }

void QvUnZip::setProgressCallback(std::function<bool(long, long)> callback) { d->callback = std::move(callback); }

// Zero or a negative value brings back the default; there is no setting for "no limit".
void QvUnZip::setExtractLimit(int64_t bytes) { d->extractLimit = bytes > 0 ? bytes : kQvUnZipDefaultExtractLimit; }

void QvUnZip::setMemoryExtractLimit(int64_t bytes) { d->memoryLimit = bytes > 0 ? bytes : kQvUnZipDefaultMemoryLimit; }

QvResult<void> QvUnZip::open(const std::string& path)
{
    // The previous archive is closed even if the new one cannot be opened; the object then holds
    // none.
    close();
    d->za = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
    if (!d->za)
        return zipError("QvCompress: cannot open zip: " + path);
    return VoidResult::Ok();
}

void QvUnZip::close() { d->forget(); }

bool QvUnZip::isOpen() const { return d->za != nullptr; }

// Blind to ASCII case, and false when no archive is open. The first call may build the name table,
// although the method is const.
bool QvUnZip::contains(const std::string& name) const { return d->locate(name) >= 0; }

QvResult<std::vector<QvZipEntry>> QvUnZip::list()
{
    if (!d->za)
        return QvResult<std::vector<QvZipEntry>>::Error("QvCompress: archive not open");
    return listArchive(d->za);
}

QvResult<QvByteArray> QvUnZip::extractToMemory(const std::string& name)
{
    QvByteArray out;
    zip_stat_t st;
    // A missing entry or a closed archive only skips the reservation here; extractToSink() below
    // reports the error.
    const zip_int64_t index = d->locate(name);
    // The recorded size only sizes the first allocation: reading stops at the limit anyway.
    if (index >= 0 && zip_stat_index(d->za, static_cast<zip_uint64_t>(index), 0, &st) == 0
        && (st.valid & ZIP_STAT_SIZE))
        out.reserve(static_cast<int>(std::min<zip_uint64_t>({st.size, uint64_t(INT_MAX), 64u * 1024 * 1024})));
    QvResult<void> read = extractToSink(name, [&out](const char* p, int n) {
        out.append(p, n);
        return true;
    });
    if (!read)
        return QvResult<QvByteArray>::Error(read.errorMessage());
    return QvResult<QvByteArray>::Ok(std::move(out));
}

// The sink gets the entry in pieces of up to 64 KiB and stops the extraction by returning false,
// which is reported as a failure. The memory limit applies here too, although nothing is
// collected.
QvResult<void> QvUnZip::extractToSink(const std::string& name, const std::function<bool(const char*, int)>& sink)
{
    if (!d->za)
        return zipError("QvCompress: archive not open");
    const zip_int64_t index = d->locate(name);
    if (index < 0)
        return zipError("QvCompress: entry not found: " + name);
    // An array holds at most INT_MAX bytes.
    uint64_t budget = static_cast<uint64_t>(std::min<int64_t>(d->memoryLimit, INT_MAX));
    if (!readEntry(d->za, static_cast<zip_uint64_t>(index), budget, sink))
        return zipError("QvCompress: extract failed: " + name);
    return VoidResult::Ok();
}

QvResult<void> QvUnZip::extractToFile(const std::string& name, const std::string& path)
{
    if (!d->za)
        return zipError("QvCompress: archive not open");
    zip_int64_t index = d->locate(name);
    if (index < 0)
        return zipError("QvCompress: entry not found: " + name);
    // Each call starts with the full limit for files; the memory limit plays no part.
    uint64_t budget = static_cast<uint64_t>(d->extractLimit);
    return d->toFile(static_cast<zip_uint64_t>(index), name, path, budget);
}

QvResult<void> QvUnZip::unzip(const std::string& dir)
{
    if (!d->za)
        return zipError("QvCompress: archive not open");
    // listArchive() has no error result, so the value can be taken unchecked.
    const std::vector<QvZipEntry> entries = listArchive(d->za).value();
    // An archive that declares more than the limit is refused before anything is written.
    int64_t total = 0, done = 0;
    // With a limit of 100 and entries of 60, 30 and 20 the sum goes 60, 90, 110, and the third
    // entry is named in the error.
    for (const QvZipEntry& e : entries) {
        if (e.isDir)
            continue;
        total = addCapped(total, e.size);
        if (total > d->extractLimit)
            return zipError("QvCompress: extract failed: " + e.name);
    }
    QvDir().mkpath(dir);
    // What the entries really yield counts against the limit too, whatever they declare.
    uint64_t budget = static_cast<uint64_t>(d->extractLimit);
    // The budget is shared by all entries, so each file leaves less for the next. When an entry
    // fails or the callback cancels, files already extracted stay in place.
    for (const QvZipEntry& e : entries) {
        std::string dest = joinPath(dir, e.name);
        // The name is judged by its text first, then the destination against the target directory,
        // both before anything is created for this entry.
        if (!isSafeEntryName(e.name) || !QvFileInfo::isInsideRoot(dest, dir))
            return zipError("QvCompress: extract failed: " + e.name);
        if (e.isDir) {
            // A directory's name ends in a slash, which is cut off to pass on the plain path.
            if (!dest.empty() && (dest.back() == '/' || dest.back() == '\\'))
                dest.pop_back();
            QvDir().mkpath(dest);
        } else {
            // By name, as the archive's own listing gives it (a case-blind lookup could pick a twin).
            zip_int64_t index = zip_name_locate(d->za, e.name.c_str(), 0);
            VoidResult r = index < 0 ? zipError("QvCompress: extract failed: " + e.name)
                                     : d->toFile(static_cast<zip_uint64_t>(index), e.name, dest, budget, false);
            if (!r.isOk())
                return r;
            // Counts the declared size, as the total does, so that the last report reaches the
            // total.
            done = addCapped(done, e.size);
        }
        // Reported after directories too, with an unchanged count, so cancelling works there as
        // well.
        if (d->callback && !d->callback(done, total))
            return zipError("QvCompress: unzip canceled");
    }
    // One sync for the whole tree in place of one per file.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // syncfs() flushes the whole file system that holds dir, which covers the files written with
    // sync off. If dir cannot be opened or flushed, the extraction counts as failed.
    const bool synced = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!synced)
        return zipError("QvCompress: extract failed: " + dir);
    return VoidResult::Ok();
}
