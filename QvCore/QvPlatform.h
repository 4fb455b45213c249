#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Driver interface of the platform services a port would replace. Only the clock, allocation and
// the environment are reached through it; the stdio and file-system slots exist for drivers that
// route those too.
class QvPlatformWrapper
{
public:
    virtual ~QvPlatformWrapper() = default;

    virtual int64_t getTickCountNs() = 0;
    virtual void* malloc(size_t size);
    virtual void free(void* p);
    virtual void* fopen(const char* path, const char* mode) = 0;
    virtual int fclose(void* file) = 0;
    virtual size_t fread(void* buf, size_t size, void* file) = 0;
    virtual size_t fwrite(const void* buf, size_t size, void* file) = 0;
    virtual int fflush(void* file);
    virtual int fseek(void* file, long offset, int whence) = 0;
    virtual long ftell(void* file) = 0;
    virtual bool fileExists(const char* path) = 0;
    virtual bool removeFile(const char* path) = 0;
    virtual bool renameFile(const char* from, const char* to) = 0;
    virtual bool makeDir(const char* path) = 0;
    virtual bool removeDir(const char* path) = 0;
    virtual void sleepMs(int ms) = 0;
    virtual int64_t currentThreadId() = 0;
    virtual int64_t currentProcessId() = 0;
    virtual std::string getEnv(const std::string& name);
    virtual bool setEnv(const std::string& name, const std::string& value);
};

// Static facade: each call goes to the installed driver, else straight to Linux.
class QvPlatform
{
public:
    // Takes ownership; the previous driver is deleted. Start-up and shut-down call only.
    static void setInstance(QvPlatformWrapper* driver);
    static QvPlatformWrapper* instance();

    static void* malloc(size_t size);
    static void free(void* p);
    static std::string getEnv(const std::string& name);
    static bool setEnv(const std::string& name, const std::string& value);
    static std::string platform();
    static int64_t getTickCountNs();
    static int64_t getTickCountMs();
    static std::string applicationFilePath();
    static std::string applicationDirPath();
    static std::string applicationTmpPath();

    // The Linux services behind the facade, used when no driver is installed.
    static std::string systemGetEnv(const std::string& name);
    static bool systemSetEnv(const std::string& name, const std::string& value);
};
