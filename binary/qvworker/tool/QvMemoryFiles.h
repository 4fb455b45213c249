#pragma once

// The agent's memory on disk: one global Markdown file of long-lived conclusions and one file per
// local day under "daily/", both inside the memory directory. The memory tool writes them; the
// task engine reads the newest part of each into the first prompt of a task.
#include <string>

class QvMemoryFiles
{
public:
    enum Scope : int { Global = 0, Daily = 1 };

    // Directory as given (empty: memory not configured); global file normalised, by default
    // ".agent_memory.md" in the directory; a maximum of 0 or less keeps 8192.
    void setup(const std::string& dir, const std::string& file, int maximum);

    // Local date `offset` days from now, "%Y-%m-%d".
    static std::string dateText(int offset);
    std::string dailyFile(const std::string& date) const;
    std::string fileOf(Scope scope, const std::string& date) const;

    // Nothing but white space: a memory text with nothing to show.
    static bool isBlank(const std::string& text);
    // Whole file without a UTF-8 byte-order mark; false with empty content when it cannot be read.
    static bool readRaw(const std::string& path, std::string& content);
    // The newest part of a file, at most about maxBytes, for a prompt. `size` (may be null) gets the
    // length without trailing line breaks, `truncated` (may be null) whether older text was left out.
    std::string readMemory(Scope scope, const std::string& date, int* size, bool* truncated) const;
    // Replaces the whole file through a temporary file and a rename, creating the directory as
    // needed; a failure leaves the old file as it was.
    static bool writeAll(const std::string& path, const std::string& content, std::string& error);

    std::string memoryDir;
    std::string globalFile;
    int maxBytes = 8192;
};
