#pragma once

#include "QvCore/QvByteArray.h"
#include "QvCore/QvResult.h"
#include "QvOTA/QvOTAUpdateInfo.h"

#include <cstdint>
#include <memory>

// The process-wide backend of over-the-air updates: checks a description against the device,
// stores the package chunk by chunk, finishes it and hands it over.
class QvOTADriver
{
public:
    virtual ~QvOTADriver() = default;

    virtual QvResult<void> verify(const QvOTAUpdateInfo& info) = 0;
    virtual int64_t totalSize() = 0;
    virtual bool begin(int64_t total) = 0;
    // Bytes stored at offset, or -1.
    virtual int64_t write(int64_t offset, const QvByteArray& data) = 0;
    // True only for a complete package that may be handed over.
    virtual bool finish() = 0;
    virtual void cancel() = 0;
    virtual void reboot() = 0;
    virtual void markValid() = 0;
    virtual bool isOTAReboot() = 0;
    virtual void rollback() = 0;

    static QvOTADriver* instance();
    // Takes the driver over; a replaced one is deleted.
    static void setInstance(QvOTADriver* driver);

private:
    static std::unique_ptr<QvOTADriver> s_instance;
};
