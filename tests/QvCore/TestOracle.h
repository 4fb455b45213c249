#pragma once

#include "QvCore/QvByteArray.h"
#include "tests/common/QvTestUtil.h"

#include <string>

// Outside programs as oracles: run a shell command, compare bytes.
namespace QvTestOracle {

struct Outcome
{
    std::string output;
    int status = -1; // as waitpid reports it
};

// Standard output of a shell command, unchanged, and its wait status.
inline Outcome runRaw(const std::string& command)
{
    Outcome result;
    result.output = qvTestRun(command, &result.status);
    return result;
}

// Standard output without the trailing line break.
inline std::string run(const std::string& command)
{
    std::string out = qvTestRun(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

inline std::string shellQuote(const std::string& word) { return qvTestShellQuote(word); }

// Deterministic filler so failures reproduce.
inline QvByteArray pattern(int size, unsigned seed = 1)
{
    QvByteArray out;
    out.resize(size);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        out.data()[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

} // namespace QvTestOracle
