#pragma once

// The pure steps of word expansion: brace expansion of a word's raw text and the decoding of
// `$'...'` escapes. The rest of expansion reads the shell's state and lives in `QvShell`.
#include <cstddef>
#include <string>
#include <vector>

namespace qvsh {

// Brace expansion stops after this many sweeps, or once a sweep leaves more words than the limit;
// one sequence produces no more values than the limit either.
constexpr int kBraceMaxSweeps = 32;
constexpr size_t kBraceMaxWords = 4096;

// The words a raw word text stands for after brace expansion (the text itself when it has no
// expandable group).
std::vector<std::string> braceExpand(const std::string& text);

// The bytes of the text between `$'` and `'`.
std::string decodeAnsiC(const std::string& text);

} // namespace qvsh
