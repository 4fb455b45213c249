#pragma once

// Enumerations of the framework's own namespace.
namespace Qv {

// What str_split does with empty parts; any non-zero value skips them.
enum SplitBehavior : int { KeepEmptyParts = 0, SkipEmptyParts = 1 };

// End-of-line manipulator of the debug and text streams.
enum EndFlag { endl };

} // namespace Qv
