#pragma once

// Runs a script in a shell whose state starts afresh in `dir`.
#include "binary/qvworker/tool/QvShell.h"

#include <string>

inline QvShell::Result qvTestShellExec(QvShell& sh, const std::string& script, const std::string& dir = "")
{
    sh.resetState(dir);
    return sh.exec(script);
}
