#pragma once

// A platform driver for tests: every slot the framework leaves unused is inert, so a test
// overrides only the clock or environment it wants to control.
#include "QvCore/QvPlatform.h"

class QvTestPlatform : public QvPlatformWrapper
{
public:
    void* fopen(const char*, const char*) override { return nullptr; }
    int fclose(void*) override { return 0; }
    size_t fread(void*, size_t, void*) override { return 0; }
    size_t fwrite(const void*, size_t, void*) override { return 0; }
    int fseek(void*, long, int) override { return 0; }
    long ftell(void*) override { return 0; }
    bool fileExists(const char*) override { return false; }
    bool removeFile(const char*) override { return false; }
    bool renameFile(const char*, const char*) override { return false; }
    bool makeDir(const char*) override { return false; }
    bool removeDir(const char*) override { return false; }
    void sleepMs(int) override {}
    int64_t currentThreadId() override { return 0; }
    int64_t currentProcessId() override { return 0; }
};
