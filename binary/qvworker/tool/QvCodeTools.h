#pragma once

// Path rules that every file-touching part of the agent core shares. The normal form and the
// inside-root test are lexical (display, relative names); codeResolvePath adds the confinement
// check, which resolves symbolic links.
#include <string>
#include <vector>

// '/' as the only separator, no empty, "." or ".." components, no trailing '/' except "/" and a
// drive root. `escaped` (may be null) tells whether a ".." climbed above the start of the path.
std::string codeNormalizePath(const std::string& path, bool* escaped = nullptr);

// Every backslash becomes '/', nothing else changes.
std::string codeForwardSlashes(std::string path);

// A path beginning with '/' or with a drive prefix (second character ':').
bool codeIsAbsolutePath(const std::string& path);

// A configured root for the inside tests: normalised, and a drive root loses its '/' so that it
// contains what lies below it; "/" stays.
std::string codeNormalizeRoot(const std::string& root);

// Lexical: path equals root or lies below it; an empty root contains every path.
bool codeIsSubPath(const std::string& path, const std::string& root);

// Resolves a model's or peer's path against the workspace root and refuses anything outside it,
// also when a symbolic link inside the workspace leads out. On success only `resolved` is set, on
// failure only `error`.
bool codeResolvePath(const std::string& root, const std::string& path, std::string& resolved, std::string& error);

// Entry names of a workspace directory, sorted by name, directories with a trailing "/".
bool codeListDir(const std::string& root, const std::string& path, std::vector<std::string>& names, std::string& error);

// Platform path hooks: the identity on this system.
std::string codeBashPathToWindows(const std::string& path, const std::vector<std::string>& dirs);
bool codeLooksLikeBashPath(const std::string& path);
