#pragma once
// The npm packages that the node peers of tests/peers require, installed beside them by
// scripts/deps.sh. A test whose peer needs one fails at once when it is missing, with a text that
// says so, rather than waiting on a peer that died at its first require().

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

// Empty when every package is installed; else the failure text.
inline std::string qvTestMissingNpmPackages(std::initializer_list<const char*> packages)
{
    std::string missing;
    for (const char* package : packages)
        if (!std::filesystem::exists(std::string(QV_TEST_PEERS "/node_modules/") + package + "/package.json"))
            missing += std::string(missing.empty() ? "" : ", ") + package;
    return missing.empty() ? missing
                           : "npm packages of the test peers are missing (" + missing
            + ") in tests/peers/node_modules: run bash scripts/deps.sh";
}

// Ends the test as failed when a package is missing.
#define QV_TEST_REQUIRE_NPM(...)                                                                                       \
    if (const std::string missingNpm = qvTestMissingNpmPackages({__VA_ARGS__}); !missingNpm.empty())                   \
    GTEST_FAIL() << missingNpm
