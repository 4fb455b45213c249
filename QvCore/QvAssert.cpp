/*
 * Joins place and expression into one text, such as main.cpp(12): x > 0.
 */
#include "QvCore/QvAssert.h"

#include "QvCore/QvLogSink.h"

#include <string>

void qvassert_log(const char* file, int line, const char* expression)
{
    qvLogWrite(0, QvLogLevel::Fatal, std::string(file) + "(" + std::to_string(line) + "): " + expression);
}
