#pragma once

// How the task engine writes long texts into its log lines: on one line, cut at a byte limit
// without splitting a character, with the full size noted.
#include <string>

// Tabs, line feeds and carriage returns become blanks.
std::string logOneLine(const std::string& text);
// A text of at most `limit` bytes whole; a longer one cut at the start of the last code point
// that begins before byte `limit` (or at the first invalid sequence).
std::string utf8CutAtByteLimit(const std::string& text, int limit);
// name + "[" + size + " 字节] " + the first part of the text on one line, " …" when cut.
std::string logTextLine(const std::string& name, const std::string& text);
// The whole text on one line, or its head and tail around " … " with the size noted.
std::string logSummary(const std::string& text, int limit);
// One line of the agent log (module 1, info).
void agentLog(const std::string& line);
