/*
 * Declares a log stream whose copies share one buffer, together with the functions that open it at
 * levels 0 to 3. Without arguments such a function returns a stream to write into; with a format
 * string it logs one message at once.
 */
#pragma once

#include "QvCore/QvNamespace.h"
#include "QvCore/QvOptional.h"
#include "QvCore/QvResult.h"

#include <memory>
#include <string>

namespace Json {
class Value;
}

// Streaming front end of the log manager: the collected text becomes one record of module 0
// when the last copy of the handle goes. Whether it logs is decided once, at construction.
class QvDebug
{
public:
    struct QvDebugData
    {
        // These defaults hold until the constructor sets level and enabled; blanks and quotes
        // start switched on.
        int level = 0;
        bool space = true;
        bool quote = true;
        bool enabled = false;
        std::string text;
    };

    explicit QvDebug(int level);
    ~QvDebug();
    // Declaring the copies keeps the compiler from adding moves, so no handle is left with an
    // empty m_data, which the destructor reads unchecked.
    QvDebug(const QvDebug&) = default;
    QvDebug& operator=(const QvDebug&) = default;

    QvDebug nospace();
    QvDebug space();
    QvDebug noquote();
    QvDebug quote();
    bool isSpace() const { return m_data->space; }
    void setSpace(bool on) { m_data->space = on; }
    bool isQuote() const { return m_data->quote; }
    void setQuote(bool on) { m_data->quote = on; }

    void append(const std::string& s);

    QvDebug& operator<<(bool v);
    QvDebug& operator<<(int v);
    QvDebug& operator<<(unsigned int v);
    QvDebug& operator<<(long v);
    QvDebug& operator<<(unsigned long v);
    QvDebug& operator<<(long long v);
    QvDebug& operator<<(unsigned long long v);
    QvDebug& operator<<(float v);
    QvDebug& operator<<(double v);
    QvDebug& operator<<(const void* p);
    QvDebug& operator<<(Qv::EndFlag);
    // Without this overload a literal would convert to const void* and print as an address.
    QvDebug& operator<<(const char* s);
    QvDebug& operator<<(const std::string& s);

private:
    std::shared_ptr<QvDebugData> m_data;
};

// Taking the stream by value lets a temporary be passed, and the copy still writes to the same
// buffer.
QvDebug operator<<(QvDebug d, const QvOptional<void>& o);
QvDebug operator<<(QvDebug d, const QvResult<void>& r);
QvDebug operator<<(QvDebug d, const Json::Value& value);

QvDebug qvDebug();
QvDebug qvInfo();
QvDebug qvWarning();
QvDebug qvError();
void qvDebug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void qvInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void qvWarning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void qvError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
