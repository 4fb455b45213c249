#pragma once

// Counting live processes by their command line, for the tests of what a run leaves behind.
#include "tests/common/QvTestFile.h"

#include <dirent.h>
#include <string>

// Processes whose command line (arguments joined by blanks) holds `marker` and `also`.
inline int qvTestProcessesWith(const std::string& marker, const std::string& also = std::string())
{
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string cmdline = qvTestReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
        for (char& c : cmdline)
            if (c == '\0')
                c = ' ';
        if (cmdline.find(marker) != std::string::npos && cmdline.find(also) != std::string::npos)
            ++count;
    }
    closedir(proc);
    return count;
}
