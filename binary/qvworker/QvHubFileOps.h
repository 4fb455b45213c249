#pragma once

// The server's file browser on this agent's machine: the file-system requests of the hub ("list",
// "read", "create", "rename", "delete") answered through the workspace file operations. Unlike
// the bare operations, every path is confined to the agent's root and trusted directories, links
// resolved: the hub may be reached by more people than the agent's own user.
#include "binary/qvworker/QvHubLink.h"
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <cstdint>
#include <string>
#include <vector>

class QvHubFileOps
{
public:
    // configFile names the agent's configuration file (it holds the hub token): never served.
    QvHubFileOps(const std::string& rootDir, const std::vector<TrustedDir>& trustedDirs, const std::string& configFile);

    // One request; the outputs are reset first, data stays empty on failure.
    bool onHubFs(const std::string& op, const std::string& body, std::string& data, int64_t& size, int64_t& mtime,
        bool& truncated, std::string& error) const;
    // onHubFs packed for QvHubLink::onFsRequest.
    QvHubLink::FsResult handle(const std::string& op, const std::string& body) const;

private:
    // Whether path lies in the root or a trusted directory (a writable one when write is set).
    bool inZone(const std::string& path, bool write) const;
    // Whether a root named by a request is the agent's root or one of its writable trusted directories.
    bool isWritableRoot(const std::string& root) const;
    bool isConfigFile(const std::string& path) const;
    bool readFile(const std::string& path, int64_t limit, std::string& data, int64_t& size, int64_t& mtime,
        bool& truncated, std::string& error) const;

    std::string m_root;
    std::vector<TrustedDir> m_trusted;
    std::string m_configFile;
};
