/*
 * Collects streamed values into one text buffer and hands it to the log sink when the stream ends.
 * The handles are cheap copies around shared data, so spacing, quoting and text set through one
 * copy hold for the others. Values are turned into strings and pass through append, which drops
 * them when the level is off and places the blanks. The printf-style functions format first and
 * then send the result down the same path as a single item.
 */
#include "QvCore/QvDebug.h"

#include "QvCore/QvLogSink.h"
#include "QvCore/QvString.h"

#include <json/writer.h>

#include <cstdarg>

namespace {

// Appends a word with no blank before it, whatever the space mode.
QvDebug glued(QvDebug d, const char* word)
{
    // The mode lives in the shared data, so it must be put back or the caller's stream would stay
    // without blanks.
    bool space = d.isSpace();
    d.setSpace(false);
    d << word;
    d.setSpace(space);
    return d;
}

void logFormatted(int level, const char* fmt, va_list args)
{
    // Passing a const char* picks the overload that does not quote. The temporary handle dies at
    // the end of the next statement, which writes the record.
    std::string text = str_vasprintf(fmt, args);
    QvDebug(level) << text.c_str();
}

} // namespace

QvDebug::QvDebug(int level) : m_data(std::make_shared<QvDebugData>())
{
    m_data->level = level;
    m_data->enabled = qvLogEnabled(level);
}

QvDebug::~QvDebug()
{
    // The body runs before m_data is released, so the last handle still counts itself and sees 1.
    if (m_data.use_count() == 1 && m_data->enabled)
        qvLogWrite(0, m_data->level, m_data->text);
}

QvDebug QvDebug::nospace()
{
    m_data->space = false;
    return *this;
}

QvDebug QvDebug::space()
{
    m_data->space = true;
    return *this;
}

QvDebug QvDebug::noquote()
{
    m_data->quote = false;
    return *this;
}

QvDebug QvDebug::quote()
{
    m_data->quote = true;
    return *this;
}

void QvDebug::append(const std::string& s)
{
    if (!m_data->enabled)
        return;
    // The blank goes before an item, not after it, so the record has no stray blank at either end:
    // 5 and then "x" give "5 x".
    if (m_data->space && !m_data->text.empty())
        m_data->text += ' ';
    m_data->text += s;
}

QvDebug& QvDebug::operator<<(bool v)
{
    append(v ? "true" : "false");
    return *this;
}

QvDebug& QvDebug::operator<<(int v)
{
    append(std::to_string(v));
    return *this;
}

QvDebug& QvDebug::operator<<(unsigned int v)
{
    append(std::to_string(v));
    return *this;
}

QvDebug& QvDebug::operator<<(long v)
{
    append(std::to_string(v));
    return *this;
}

QvDebug& QvDebug::operator<<(unsigned long v)
{
    append(std::to_string(v));
    return *this;
}

QvDebug& QvDebug::operator<<(long long v)
{
    append(std::to_string(v));
    return *this;
}

QvDebug& QvDebug::operator<<(unsigned long long v)
{
    append(std::to_string(v));
    return *this;
}

QvDebug& QvDebug::operator<<(float v) { return *this << static_cast<double>(v); }

QvDebug& QvDebug::operator<<(double v)
{
    // Six decimals are printed, so 1.5 becomes "1.500000".
    append(str_asprintf("%f", v));
    return *this;
}

QvDebug& QvDebug::operator<<(const void* p)
{
    append(str_asprintf("%p", p));
    return *this;
}

QvDebug& QvDebug::operator<<(Qv::EndFlag)
{
    // The newline is an item like the others: with spacing on, "a", the flag and "b" give "a \n
    // b".
    append("\n");
    return *this;
}

QvDebug& QvDebug::operator<<(const char* s)
{
    append(s);
    return *this;
}

QvDebug& QvDebug::operator<<(const std::string& s)
{
    append(m_data->quote ? "\"" + str_escape(s) + "\"" : s);
    return *this;
}

QvDebug operator<<(QvDebug d, const QvOptional<void>& o) { return glued(d, o.isSome() ? "Some" : "None"); }

QvDebug operator<<(QvDebug d, const QvResult<void>& r) { return glued(d, r.isOk() ? "Ok" : "Error"); }

QvDebug operator<<(QvDebug d, const Json::Value& value)
{
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    // write returns a std::string, so the JSON is escaped and quoted unless noquote was set.
    d << writer.write(value);
    return d;
}

QvDebug qvDebug() { return QvDebug(0); }

QvDebug qvInfo() { return QvDebug(1); }

QvDebug qvWarning() { return QvDebug(2); }

QvDebug qvError() { return QvDebug(3); }

// A va_list has to be started and ended in the variadic function itself, hence a macro that
// repeats the body.
#define QV_DEBUG_PRINTF(name, level)                                                                                   \
    void name(const char* fmt, ...)                                                                                    \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, fmt);                                                                                           \
        logFormatted(level, fmt, args);                                                                                \
        va_end(args);                                                                                                  \
    }

QV_DEBUG_PRINTF(qvDebug, 0)
QV_DEBUG_PRINTF(qvInfo, 1)
QV_DEBUG_PRINTF(qvWarning, 2)
QV_DEBUG_PRINTF(qvError, 3)

#undef QV_DEBUG_PRINTF
