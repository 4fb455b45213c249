/*
 * Builds two descriptive texts from macros the build may define, each on its first call, and hands
 * out pointers into static strings that stay unchanged.
 */
#include "QvCore/QvBuildInfo.h"

#include "QvCore/QvString.h"

#include <string>

#ifndef QV_GIT_BRANCH
#define QV_GIT_BRANCH ""
#endif
#ifndef QV_GIT_COMMIT
#define QV_GIT_COMMIT ""
#endif
#ifndef QV_BUILD_TIME
// The fallback is the compile time of this source, so it stays old until this source is compiled
// again.
#define QV_BUILD_TIME __DATE__ " " __TIME__
#endif

namespace {

// Needs a non-null pointer, as it reads the first character.
std::string orUnknown(const char* value) { return *value ? std::string(value) : std::string("unknown"); }

std::string sourceTree() { return "branch:" + orUnknown(QV_GIT_BRANCH) + ", commit:" + orUnknown(QV_GIT_COMMIT); }

} // namespace

const char* qvBuildInfo()
{
    // Function-local statics give the one-time initialisation concurrent first callers need.
    static const std::string text = sourceTree() + ", built:" + QV_BUILD_TIME + " UTC, platform:Linux x86_64";
    return text.c_str();
}

const char* qvVersion()
{
    static const std::string text = sourceTree() + " (modules: "
        + str_join({"QvCore", "QvJson", "QvNet", "QvFrp", "QvSerialPort", "QvGpio", "QvSensor", "QvCoroutine",
                       "QvAgent", "QvCamera", "QvCrashReport", "QvModbus", "QvOTA"},
            ",")
        + ", MG_TLS=2(OpenSSL), MG_ARCH=1(UNIX))";
    return text.c_str();
}
