#include "QvCore/QvAssert.h"

#include "QvCore/QvLogManager.h"

void qvassert_log(const char* file, int line, const char* expression)
{
    QvLogManager::instance()->logFmt(0, 4, "%s(%d): %s", file, line, expression);
}
