/*
 * Converts between a millisecond count since the Unix epoch and calendar fields, using the C
 * library's tm structure. The count is the sole state: reading a field expands it to local time,
 * and changing one expands it, edits the tm, and folds it back through mktime. Since tm holds
 * nothing finer than a second, the milliseconds are split off and added again around that round
 * trip.
 */
#include "QvCore/QvDateTime.h"

#include "QvCore/QvString.h"

#include <chrono>
#include <ctime>

namespace {

// Floor division, so instants before the epoch keep a millisecond part of 0 to 999.
int64_t wholeSeconds(int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

// Pairs with the floor division above: for -1 ms the whole second is -1, leaving -1 + 1000 = 999.
int msPart(int64_t ms) { return static_cast<int>(ms - wholeSeconds(ms) * 1000); }

// localtime_r fills the caller's own tm, so threads do not share a static result buffer.
tm localFields(int64_t ms)
{
    time_t seconds = static_cast<time_t>(wholeSeconds(ms));
    tm fields{};
    localtime_r(&seconds, &fields);
    return fields;
}

// No range check here: mktime and timegm carry the excess over, so month 13 of 2023 becomes
// January 2024. The daylight saving flag stays 0 unless the caller changes it.
tm calendarFields(int year, int month, int day, int hour, int minute, int second)
{
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return fields;
}

} // namespace

QvDateTime::QvDateTime(int year, int month, int day, int hour, int minute, int second)
{
    tm fields = calendarFields(year, month, day, hour, minute, second);
    // Let the C library decide whether daylight saving is in force at that wall time.
    fields.tm_isdst = -1;
    m_ms = static_cast<int64_t>(mktime(&fields)) * 1000;
}

// timegm applies no zone or daylight saving, so 2 January 1970 at midnight gives 86400000 on every
// machine.
int64_t QvDateTime::utcMSecsSinceEpoch(int year, int month, int day, int hour, int minute, int second)
{
    tm fields = calendarFields(year, month, day, hour, minute, second);
    return static_cast<int64_t>(timegm(&fields)) * 1000;
}

int64_t QvDateTime::currentMSecsSinceEpoch()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

QvDateTime QvDateTime::currentDateTime() { return fromMSecsSinceEpoch(currentMSecsSinceEpoch()); }

QvDateTime QvDateTime::fromMSecsSinceEpoch(int64_t ms)
{
    QvDateTime dt;
    dt.m_ms = ms;
    return dt;
}

// Each getter converts the instant afresh; tm counts years from 1900 and months from 0.
int QvDateTime::year() const { return localFields(m_ms).tm_year + 1900; }

int QvDateTime::month() const { return localFields(m_ms).tm_mon + 1; }

int QvDateTime::day() const { return localFields(m_ms).tm_mday; }

int QvDateTime::hour() const { return localFields(m_ms).tm_hour; }

int QvDateTime::minute() const { return localFields(m_ms).tm_min; }

int QvDateTime::second() const { return localFields(m_ms).tm_sec; }

int QvDateTime::weekDay() const { return localFields(m_ms).tm_wday; }

// Calendar changes let the C library decide daylight saving for the new wall time; changes of
// elapsed time keep the flag of the start, so an hour added is an hour elapsed.
template <typename Change>
QvDateTime QvDateTime::changed(Dst dst, Change change) const
{
    tm fields = localFields(m_ms);
    change(fields);
    if (dst == Dst::Recompute)
        fields.tm_isdst = -1;
    // Restores the milliseconds tm could not carry; without this, any change would round the
    // instant down to a whole second.
    return fromMSecsSinceEpoch(static_cast<int64_t>(mktime(&fields)) * 1000 + msPart(m_ms));
}

void QvDateTime::setYear(int year)
{
    *this = changed(Dst::Recompute, [=](tm& f) { f.tm_year = year - 1900; });
}

void QvDateTime::setMonth(int month)
{
    *this = changed(Dst::Recompute, [=](tm& f) { f.tm_mon = month - 1; });
}

// Day 0 normalises to the last day of the previous month.
void QvDateTime::setDay(int day)
{
    *this = changed(Dst::Recompute, [=](tm& f) { f.tm_mday = day; });
}

void QvDateTime::setHour(int hour)
{
    *this = changed(Dst::Recompute, [=](tm& f) { f.tm_hour = hour; });
}

void QvDateTime::setMinute(int minute)
{
    *this = changed(Dst::Recompute, [=](tm& f) { f.tm_min = minute; });
}

void QvDateTime::setSecond(int second)
{
    *this = changed(Dst::Recompute, [=](tm& f) { f.tm_sec = second; });
}

QvDateTime QvDateTime::addYears(int n) const
{
    return changed(Dst::Recompute, [=](tm& f) { f.tm_year += n; });
}

// The day is not clamped to the new month: 31 January plus one month becomes 31 February, which
// normalises to 2 or 3 March.
QvDateTime QvDateTime::addMonths(int n) const
{
    return changed(Dst::Recompute, [=](tm& f) { f.tm_mon += n; });
}

QvDateTime QvDateTime::addDays(int n) const
{
    return changed(Dst::Recompute, [=](tm& f) { f.tm_mday += n; });
}

// Noon plus 24 hours across the start of daylight saving reads 13:00, whereas addDays(1) stays at
// noon.
QvDateTime QvDateTime::addHours(int n) const
{
    return changed(Dst::Keep, [=](tm& f) { f.tm_hour += n; });
}

QvDateTime QvDateTime::addMinutes(int n) const
{
    return changed(Dst::Keep, [=](tm& f) { f.tm_min += n; });
}

QvDateTime QvDateTime::addSeconds(int n) const
{
    return changed(Dst::Keep, [=](tm& f) { f.tm_sec += n; });
}

std::string QvDateTime::toString(const std::string& format) const
{
    tm f = localFields(m_ms);
    std::string out;
    out.reserve(format.size() + 8);
    size_t i = 0;
    // compare clips at the end of the format, so a cut-off pattern such as a final "yy" fails to
    // match and is copied as text.
    auto at = [&](const char* pattern) {
        return format.compare(i, std::char_traits<char>::length(pattern), pattern) == 0;
    };
    // Case separates MM (month) from mm (minute). There is no escaping, so literal text containing
    // "ss" is replaced too, and "MMM" in March yields "03M".
    while (i < format.size()) {
        if (at("yyyy")) {
            out += std::to_string(f.tm_year + 1900);
            i += 4;
        } else if (at("MM")) {
            out += str_asprintf("%02d", f.tm_mon + 1);
            i += 2;
        } else if (at("dd")) {
            out += str_asprintf("%02d", f.tm_mday);
            i += 2;
        } else if (at("HH") || at("hh")) {
            out += str_asprintf("%02d", f.tm_hour);
            i += 2;
        } else if (at("mm")) {
            out += str_asprintf("%02d", f.tm_min);
            i += 2;
        } else if (at("ss")) {
            out += str_asprintf("%02d", f.tm_sec);
            i += 2;
        } else if (at("zzz")) {
            out += str_asprintf("%03d", msPart(m_ms));
            i += 3;
        } else {
            out += format[i++];
        }
    }
    return out;
}
