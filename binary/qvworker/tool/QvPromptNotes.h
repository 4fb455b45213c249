#pragma once

// Fixed texts for the model: how the project's script runtime differs from Node, and how the
// agent's terminal runs commands. Both end with a line feed.
#include <string>

std::string qvTsRuntimeNotes();
std::string qvTerminalRunNotes();
