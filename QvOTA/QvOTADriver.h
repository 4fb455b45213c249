#pragma once

#include <memory>

// The process-wide backend of over-the-air updates.
class QvOTADriver
{
public:
    virtual ~QvOTADriver() = default;

    static QvOTADriver* instance();
    static void setInstance(QvOTADriver* driver);

private:
    static std::unique_ptr<QvOTADriver> s_instance;
};
