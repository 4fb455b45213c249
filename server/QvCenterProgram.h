#pragma once
// What qvcenter does once its command line is parsed: the one-shot modes (version, default
// configuration, configuration check) or the whole start sequence and the main loop.

#include <string>

struct QvCenterOptions
{
    std::string configPath; // empty: config.json beside the program
    bool init = false;
    bool check = false;
    bool version = false;
};

// The program's exit code.
int qvCenterRun(const QvCenterOptions& options);
// Writes the default configuration (with a fresh hub token) unless the file exists.
int qvCenterInitConfig(const std::string& path);
