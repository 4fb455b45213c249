#pragma once

// The process-wide registry through which a program offers tools of its own to every agent
// task: a factory per tool name. Any thread may register, unregister and create.
#include <functional>
#include <string>

class QvAgentTool;
class QvObject;

// Makes a new tool without parent; the argument is the creator's context (the task object).
using QvCliExtraToolFactory = std::function<QvAgentTool*(QvObject* parent)>;

// Replaces a factory of the same name; an empty name or factory is ignored.
void qvRegisterCliExtraTool(const std::string& name, const QvCliExtraToolFactory& factory);
void qvUnregisterCliExtraTool(const std::string& name);
// A new tool the caller owns, or null when the name has no factory.
QvAgentTool* qvCreateCliExtraTool(const std::string& name, QvObject* parent);
