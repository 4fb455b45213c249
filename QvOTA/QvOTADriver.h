#pragma once

// The process-wide backend of over-the-air updates.
class QvOTADriver
{
public:
    virtual ~QvOTADriver() = default;

    static QvOTADriver* instance();
    static void setInstance(QvOTADriver* driver);

private:
    static QvOTADriver* s_instance;
};
