#pragma once

// The pattern operators of `${...}` on a value: prefix and suffix removal and replacement. Pure
// functions over a shared matching budget, so a long value stays bounded and cancellable.
#include "binary/qvworker/tool/QvShellPattern.h"

#include <string>

namespace qvsh {

// `${v#p}` `${v##p}` (suffix false) and `${v%p}` `${v%%p}` (suffix true).
std::string removeAffix(
    const std::string& value, const std::string& pattern, bool suffix, bool longest, GlobBudget& budget);
// `${v/p/r}` and, with `all`, `${v//p/r}`: the longest match at the leftmost position is replaced.
std::string replacePattern(
    const std::string& value, const std::string& pattern, const std::string& replacement, bool all, GlobBudget& budget);

} // namespace qvsh
