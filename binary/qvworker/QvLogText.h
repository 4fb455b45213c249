#pragma once

// Shaping of long texts for one-line output (log lines, tool texts that quote chat messages), and
// the agent log they go to.
#include <cstddef>
#include <string>

// Tabs, line feeds and carriage returns become blanks; nothing else changes.
std::string logOneLine(std::string text);
// A text longer than limit is cut at the start of the last code point that begins before byte
// limit (so always shorter than limit), or at an invalid sequence before that.
std::string utf8CutAtByteLimit(const std::string& text, size_t limit);
// At most limit bytes: the text on one line; longer: head + " … " + tail + "[共 N 字节]".
std::string logSummary(const std::string& text, size_t limit);
// name + "[" + size + " 字节] " + the first 200 bytes of the text on one line, " …" when cut.
std::string logTextLine(const std::string& name, const std::string& text);
// One line of the agent log (module 1, info).
void agentLog(const std::string& line);
