#pragma once
// What qvworker does once its command line is parsed: write the default configuration, print the
// effective one, or start the agent host on the main thread and run the main loop.

#include <string>

struct QvCliConfig;

struct QvWorkerOptions
{
    std::string configPath; // empty: config.json beside the program
    bool init = false;
    bool check = false;
};

// The program's exit code: 1 on a configuration or start-up error (--check too, after its
// printout), 2 without "server.host".
int qvWorkerRun(const QvWorkerOptions& options);
// The configuration file: the given path as it is, else config.json in the program's directory.
std::string qvWorkerConfigPath(const std::string& configured);
// The text --init writes; it names no bot and holds no secret.
const std::string& qvWorkerDefaultConfigText();
// Creates the file with the default text, readable by its owner only; an existing file is never
// touched. The exit code, after the line it printed.
int qvWorkerInitConfig(const std::string& path);
// An empty root becomes the folder "workspace" beside the program (made at start), which does not
// hold the configuration beside the program; true when it did.
bool qvWorkerDefaultWorkspace(QvCliConfig& config);
// The --check printout of a loaded configuration; it shows no token, key or password.
std::string qvWorkerConfigReport(const std::string& path, const QvCliConfig& config, bool defaultRoot);
