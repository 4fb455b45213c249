#pragma once

// The hint that follows every refusal of a write outside the places a terminal may write.
#include <string>

inline const std::string kWriteHint = "(写只允许工作区、终端自己的临时目录 $TMPDIR, 或被标记为可写的授信目录): ";
