#pragma once

// Where the zone tests put directories that lie outside the temporary directories (which hold
// the terminals' own writable ones): the build tree, unless it lies in one of them (a checkout under /tmp), then
// the home directory. Empty when neither will do.
#include "binary/qvworker/tool/QvCodeTools.h"
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <algorithm>
#include <cstdlib>
#include <string>

inline std::string qvTestBaseOutsideTemps()
{
    const auto& temps = zoneTempDirs();
    auto inTemp = [&](const std::string& dir) {
        return std::any_of(temps.begin(), temps.end(), [&](const std::string& t) { return codeIsSubPath(dir, t); });
    };
    std::string base = QV_TEST_BINARY_DIR;
    if (inTemp(base))
        base = std::getenv("HOME") ? std::getenv("HOME") : "";
    return base.empty() || inTemp(base) ? std::string() : base;
}
