#pragma once

// Reports a failed check as a fatal record of log module 0; the log sink then aborts the
// process. Returns only when logging has already been torn down at exit.
void qvassert_log(const char* file, int line, const char* expression);

// Checks that stay on in every build: a failed check is a programming error.
#define QV_ASSERT(cond) ((cond) ? (void)0 : qvassert_log(__FILE__, __LINE__, #cond))
// The same with the text to report given explicitly (a message, or "0" for unreachable code).
#define QV_ASSERT_X(cond, text) ((cond) ? (void)0 : qvassert_log(__FILE__, __LINE__, text))
