/*
 * Routes clock, allocation and environment calls to an installed driver, or to the C library and
 * steady clock when there is none. The one shared state is g_driver, read without a lock, so it
 * must be settled before other threads call in. The executable's paths do not pass through the
 * driver.
 */
#include "QvCore/QvPlatform.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Owned here: setInstance deletes it when another driver or null takes its place.
QvPlatformWrapper* g_driver = nullptr;

std::string readExecutablePath()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // A result that fills the buffer may have been cut.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf - 1))
        return std::string();
    // readlink writes no terminator, so the count sets the length. At most 4095 bytes are
    // requested and 4095 is refused, so the longest accepted path has 4094.
    return std::string(buf, static_cast<size_t>(n));
}

} // namespace

void* QvPlatformWrapper::malloc(size_t size) { return std::malloc(size); }

void QvPlatformWrapper::free(void* p) { std::free(p); }

int QvPlatformWrapper::fflush(void* file) { return std::fflush(static_cast<FILE*>(file)); }

// Calls the system function directly; QvPlatform::getEnv would come back to this driver and
// recurse without end.
std::string QvPlatformWrapper::getEnv(const std::string& name) { return QvPlatform::systemGetEnv(name); }

bool QvPlatformWrapper::setEnv(const std::string& name, const std::string& value)
{
    return QvPlatform::systemSetEnv(name, value);
}

void QvPlatform::setInstance(QvPlatformWrapper* driver)
{
    // Without this test, setting the same driver again would delete it and keep the dead pointer.
    if (driver == g_driver)
        return;
    if (g_driver && driver)
        qvWarning("QvPlatformWrapper instance already set, replacing old driver");
    delete g_driver;
    g_driver = driver;
}

QvPlatformWrapper* QvPlatform::instance() { return g_driver; }

// Memory must be freed under the driver that allocated it, so a driver change must not fall
// between malloc and free.
void* QvPlatform::malloc(size_t size) { return g_driver ? g_driver->malloc(size) : std::malloc(size); }

void QvPlatform::free(void* p)
{
    if (g_driver)
        g_driver->free(p);
    else
        std::free(p);
}

std::string QvPlatform::getEnv(const std::string& name)
{
    return g_driver ? g_driver->getEnv(name) : systemGetEnv(name);
}

bool QvPlatform::setEnv(const std::string& name, const std::string& value)
{
    return g_driver ? g_driver->setEnv(name, value) : systemSetEnv(name, value);
}

std::string QvPlatform::systemGetEnv(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    // An unset variable and an empty one both read as an empty string.
    return value ? std::string(value) : std::string();
}

bool QvPlatform::systemSetEnv(const std::string& name, const std::string& value)
{
    if (name.empty())
        return false;
    // An empty value removes the variable. The last argument of setenv below lets a new value
    // replace an old one.
    if (value.empty())
        return unsetenv(name.c_str()) == 0;
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::string QvPlatform::platform() { return "linux"; }

int64_t QvPlatform::getTickCountNs()
{
    if (g_driver)
        return g_driver->getTickCountNs();
    using namespace std::chrono;
    // Counts from an arbitrary start, so only differences between two readings mean anything.
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Division drops the remainder: 1999999 ns gives 1 ms.
int64_t QvPlatform::getTickCountMs() { return getTickCountNs() / 1000000; }

std::string QvPlatform::applicationFilePath() { return readExecutablePath(); }

std::string QvPlatform::applicationDirPath()
{
    std::string path = readExecutablePath();
    size_t slash = path.rfind('/');
    // "/opt/app/run" gives "/opt/app"; an empty path stays empty.
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string QvPlatform::applicationTmpPath()
{
    QV_ASSERT_X(false, "0");
    return std::string();
}
