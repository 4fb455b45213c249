#pragma once

#include <cstdint>
#include <string>

// An instant in milliseconds since the Unix epoch whose calendar fields are read, set and added
// in the process's local time zone through the C library.
class QvDateTime
{
public:
    QvDateTime() = default;
    // The instant of that local wall time, 0 ms; out-of-range fields are normalised.
    QvDateTime(int year, int month, int day, int hour, int minute, int second);

    static int64_t currentMSecsSinceEpoch();
    static QvDateTime currentDateTime();
    static QvDateTime fromMSecsSinceEpoch(int64_t ms);
    // The instant of that wall time in UTC (protocol dates); out-of-range fields are normalised.
    static int64_t utcMSecsSinceEpoch(int year, int month, int day, int hour, int minute, int second);

    int64_t toMSecsSinceEpoch() const { return m_ms; }
    void setMSecsSinceEpoch(int64_t ms) { m_ms = ms; }

    int year() const;
    int month() const;
    int day() const;
    int hour() const;
    int minute() const;
    int second() const;
    int weekDay() const; // 0 Sunday to 6 Saturday

    void setYear(int year);
    void setMonth(int month);
    void setDay(int day);
    void setHour(int hour);
    void setMinute(int minute);
    void setSecond(int second);

    QvDateTime addYears(int n) const;
    QvDateTime addMonths(int n) const;
    QvDateTime addDays(int n) const;
    QvDateTime addHours(int n) const;
    QvDateTime addMinutes(int n) const;
    QvDateTime addSeconds(int n) const;

    int64_t msecTo(const QvDateTime& other) const { return other.m_ms - m_ms; }

    // Patterns yyyy, MM, dd, HH (or hh, both 24-hour), mm, ss, zzz; other characters are copied.
    std::string toString(const std::string& format) const;

private:
    enum class Dst { Recompute, Keep };

    template <typename Change>
    QvDateTime changed(Dst dst, Change change) const;

    int64_t m_ms = 0;
};
