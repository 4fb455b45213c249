#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

// A parsed update description, as the update server sends it.
struct QvOTAUpdateInfo
{
    std::string version;
    std::string buildId;
    std::string productId;
    std::string hwVersion;
    std::string minVersion;
    std::string url; // the package
    int64_t size = 0; // package bytes, 64-bit: packages may pass 2 GiB
    std::string signature; // Base64 Ed25519 signature of the package's SHA-256 digest
    Json::Value raw; // the whole document ("reboot", "reportUrl" and any further keys)
    bool needUpdate = false;
};

// The description of the installed program.
struct QvOTAMeta
{
    std::string version;
    std::string productId;
    std::string hwVersion;
    int64_t upgradeTime = 0;
    std::string infoUrl;
    std::string data;
};

// The whole content of a file or ":/" resource; false when it cannot be opened.
bool otaReadWhole(const std::string& path, std::string* text);
