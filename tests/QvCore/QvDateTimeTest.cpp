/*
 * Checks QvDateTime, a point in time held as milliseconds since the epoch and read or edited as
 * local calendar fields. Those fields depend on the process's TZ setting, so tests that compare
 * wall times hold a ZoneScope while their dates are built and read. Expected results come from
 * hand-worked dates or, around daylight saving changes, from python's mktime run on the same wall
 * times. Calendar steps (days, months, years) are told apart from elapsed-time steps (hours,
 * minutes, seconds), which differ when the clock changes in between.
 */
#include "QvCore/QvDateTime.h"
#include "QvCore/QvString.h"

#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Switches the process's local time zone for one test.
class ZoneScope
{
public:
    explicit ZoneScope(const char* zone)
    {
        // getenv returns a pointer into the environment that setenv may overwrite, so the old
        // value is copied into m_old before TZ is changed.
        const char* old = std::getenv("TZ");
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        setenv("TZ", zone, 1);
        // The C library caches its zone rules; tzset makes it read the new TZ at once.
        tzset();
    }
    ~ZoneScope()
    {
        // An unset TZ and a TZ set to some value select different zones, so the destructor puts
        // back whichever state it found, then reloads the rules.
        if (m_hadOld)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_hadOld = false;
    std::string m_old;
};

struct Fields
{
    int y, mo, d, h, mi, s;
};

// Leaves the milliseconds out, so tests that care about them ask for zzz themselves.
std::string fieldsOf(const QvDateTime& t) { return t.toString("yyyy-MM-dd HH:mm:ss"); }

// python's time.mktime with the flag -1, seconds since the epoch, for each wall time.
std::vector<int64_t> pythonMktime(const char* zone, const std::vector<Fields>& walls)
{
    std::string input;
    for (const Fields& f : walls)
        input += str_asprintf("%d %d %d %d %d %d\n", f.y, f.mo, f.d, f.h, f.mi, f.s);
    // TZ is changed in the python child only. The final -1 lets mktime decide whether daylight
    // saving applies; the two zeros before it are weekday and day of year, which mktime ignores.
    // The zone is pasted between single quotes and must contain none.
    std::string script = str_asprintf("import os, sys, time\nos.environ['TZ'] = '%s'\ntime.tzset()\n"
                                      "for line in sys.stdin:\n"
                                      "    y, mo, d, h, mi, s = map(int, line.split())\n"
                                      "    print(int(time.mktime((y, mo, d, h, mi, s, 0, 0, -1))))\n",
        zone);
    std::vector<int64_t> out;
    // The output ends in a newline, so skipping empty parts keeps one number for each wall time.
    for (const std::string& line : str_split(qvTestPython(script, input), "\n", Qv::SkipEmptyParts))
        out.push_back(str_toInt64(line));
    return out;
}

} // namespace

TEST(QvDateTime, EpochAndMilliseconds)
{
    ZoneScope utc("UTC");
    EXPECT_EQ(QvDateTime().toString("yyyy-MM-dd HH:mm:ss zzz"), "1970-01-01 00:00:00 000");
    // This instant is 14:04:18.123 UTC. Setting the hour rebuilds the time from its fields, and
    // the 123 milliseconds must survive that.
    QvDateTime t = QvDateTime::fromMSecsSinceEpoch(1765289058000LL + 123);
    EXPECT_EQ(t.toString("zzz"), "123");
    t.setHour(3);
    EXPECT_EQ(t.toMSecsSinceEpoch() % 1000, 123);
    EXPECT_EQ(t.hour(), 3);
    // Splitting has to round down: -1 ms is second -1 plus 999 ms, not second 0 minus 1 ms.
    EXPECT_EQ(QvDateTime::fromMSecsSinceEpoch(-1).toString("yyyy-MM-dd HH:mm:ss zzz"), "1969-12-31 23:59:59 999");
    QvDateTime now = QvDateTime::currentDateTime();
    EXPECT_GT(now.toMSecsSinceEpoch(), 1765289058000LL);
}

TEST(QvDateTime, FieldsInAZoneWithoutDaylightSaving)
{
    ZoneScope zone("Asia/Shanghai");
    QvDateTime t(2026, 12, 9, 14, 4, 18);
    EXPECT_EQ(t.year(), 2026);
    EXPECT_EQ(t.month(), 12);
    EXPECT_EQ(t.day(), 9);
    EXPECT_EQ(t.hour(), 14);
    EXPECT_EQ(t.minute(), 4);
    EXPECT_EQ(t.second(), 18);
    // 9 December 2026 is a Wednesday.
    EXPECT_EQ(t.weekDay(), 3);
    EXPECT_EQ(t.toMSecsSinceEpoch() % 1000, 0);
    EXPECT_EQ(t.toMSecsSinceEpoch(), 1796796258000LL); // date -d of that wall time
}

TEST(QvDateTime, CalendarNormalisation)
{
    ZoneScope zone("UTC");
    // The day is kept and then rolls over rather than being clipped: 31 February is 3 March in
    // 2026 and 2 March in the leap year 2024.
    EXPECT_EQ(fieldsOf(QvDateTime(2026, 1, 31, 10, 0, 0).addMonths(1)), "2026-03-03 10:00:00");
    EXPECT_EQ(fieldsOf(QvDateTime(2024, 1, 31, 10, 0, 0).addMonths(1)), "2024-03-02 10:00:00");
    EXPECT_EQ(fieldsOf(QvDateTime(2026, 3, 1, 10, 0, 0).addDays(-1)), "2026-02-28 10:00:00");
    EXPECT_EQ(fieldsOf(QvDateTime(2024, 3, 1, 10, 0, 0).addDays(-1)), "2024-02-29 10:00:00");
    QvDateTime t(2026, 5, 20, 8, 30, 0);
    // Month 13 becomes January of the next year. Day 0 is the day before the first, so 2030-01-20
    // turns into 2029-12-31. Minute 61 moves 08:30 to 09:01, and second -1 then steps back to
    // 09:00:59.
    t.setMonth(13);
    EXPECT_EQ(fieldsOf(t), "2027-01-20 08:30:00");
    t.setYear(2030);
    t.setDay(0);
    EXPECT_EQ(fieldsOf(t), "2029-12-31 08:30:00");
    t.setMinute(61);
    t.setSecond(-1);
    EXPECT_EQ(fieldsOf(t), "2029-12-31 09:00:59");
    EXPECT_EQ(fieldsOf(t.addYears(-1).addHours(15).addMinutes(1).addSeconds(1)), "2029-01-01 00:02:00");
}

TEST(QvDateTime, FormatPatterns)
{
    ZoneScope zone("UTC");
    // The constructor takes whole seconds, so the 7 ms are added through the epoch value.
    QvDateTime t = QvDateTime::fromMSecsSinceEpoch(QvDateTime(2026, 7, 4, 21, 5, 9).toMSecsSinceEpoch() + 7);
    EXPECT_EQ(t.toString("hh"), t.toString("HH"));
    EXPECT_EQ(t.toString("HH"), "21");
    // Only full-length patterns are replaced: a lone M or d stays as text, and of five y's the
    // first four become the year while the fifth is copied.
    EXPECT_EQ(t.toString("yyyy/M/d"), "2026/M/d");
    EXPECT_EQ(t.toString("yyyyy yy y"), "2026y yy y");
    EXPECT_EQ(t.toString("z zz zzz mm:ss MM dd"), "z zz 007 05:09 07 04");
    EXPECT_EQ(t.toString("yyyyMMdd"), "20260704");
    EXPECT_EQ(t.toString(""), "");
    // 400 days after the start of year 1 is in February of year 2, and yyyy prints that year
    // without leading zeros.
    EXPECT_EQ(QvDateTime::fromMSecsSinceEpoch(-62135596800000LL + 86400000LL * 400).toString("yyyy"), "2");
}

TEST(QvDateTime, MsecTo)
{
    QvDateTime a = QvDateTime::fromMSecsSinceEpoch(1000);
    QvDateTime b = a.addSeconds(5);
    EXPECT_EQ(a.msecTo(b), 5000);
    EXPECT_EQ(b.msecTo(a), -5000);
}

// Wall times in summer, in winter, in the spring gap and in the autumn overlap read back as
// the C library places them, the same as python's time.mktime with the flag -1.
TEST(QvDateTime, DaylightSavingAgreesWithPython)
{
    // 02:30 is skipped on 29 March in Berlin and on 8 March in New York; 02:30 on 25 October in
    // Berlin and 01:30 on 1 November in New York occur twice. Each of these is an ordinary time in
    // the other zone.
    const std::vector<Fields> walls = {{2026, 7, 15, 12, 0, 0}, {2026, 1, 15, 12, 0, 0}, {2026, 3, 29, 2, 30, 0},
        {2026, 3, 8, 2, 30, 0}, {2026, 10, 25, 2, 30, 0}, {2026, 11, 1, 1, 30, 0}, {2026, 6, 30, 23, 59, 59},
        {2026, 3, 29, 3, 0, 0}, {2026, 10, 25, 3, 0, 0}, {1999, 8, 1, 0, 0, 0}};
    for (const char* zoneName : {"Europe/Berlin", "America/New_York"}) {
        std::vector<int64_t> expected = pythonMktime(zoneName, walls);
        ASSERT_EQ(expected.size(), walls.size());
        ZoneScope zone(zoneName);
        for (size_t i = 0; i < walls.size(); ++i) {
            const Fields& f = walls[i];
            QvDateTime t(f.y, f.mo, f.d, f.h, f.mi, f.s);
            EXPECT_EQ(t.toMSecsSinceEpoch(), expected[i] * 1000) << zoneName << " #" << i;
        }
        // A summer wall time reads back unchanged.
        QvDateTime summer(2026, 7, 15, 12, 0, 0);
        EXPECT_EQ(fieldsOf(summer), "2026-07-15 12:00:00") << zoneName;
        QvDateTime copy = summer;
        // Editing a field must let the zone rules apply afresh: 12:30 taken as standard time would
        // read back as 13:30 in summer.
        copy.setMinute(30);
        EXPECT_EQ(fieldsOf(copy), "2026-07-15 12:30:00") << zoneName;
    }
}

// Calendar steps across a change keep the wall-clock hour; elapsed-time steps keep the elapsed time.
TEST(QvDateTime, StepsAcrossDaylightSavingChanges)
{
    {
        // Each zone has its own block, so the first is undone before the second is set.
        ZoneScope zone("Europe/Berlin");
        QvDateTime winter(2026, 3, 28, 12, 0, 0);
        EXPECT_EQ(fieldsOf(winter.addDays(1)), "2026-03-29 12:00:00");
        // The clock jumps from 02:00 to 03:00 that night, so noon to noon lasts 23 hours.
        EXPECT_EQ(winter.msecTo(winter.addDays(1)), 23 * 3600 * 1000LL);
        EXPECT_EQ(fieldsOf(winter.addMonths(1)), "2026-04-28 12:00:00");
        EXPECT_EQ(fieldsOf(QvDateTime(2026, 10, 24, 12, 0, 0).addDays(1)), "2026-10-25 12:00:00");
        EXPECT_EQ(fieldsOf(QvDateTime(2026, 6, 1, 9, 0, 0).addYears(1).addMonths(-6)), "2026-12-01 09:00:00");
        QvDateTime beforeGap(2026, 3, 29, 1, 30, 0);
        EXPECT_EQ(fieldsOf(beforeGap.addHours(1)), "2026-03-29 03:30:00");
        EXPECT_EQ(beforeGap.msecTo(beforeGap.addHours(1)), 3600 * 1000LL);
        EXPECT_EQ(beforeGap.msecTo(beforeGap.addMinutes(90)), 90 * 60 * 1000LL);
        EXPECT_EQ(beforeGap.msecTo(beforeGap.addSeconds(7200)), 7200 * 1000LL);
    }
    {
        ZoneScope zone("America/New_York");
        // Two elapsed hours after 00:30 is 01:30 standard time. Adding 2 to the hour field would
        // give 02:30, three hours later.
        QvDateTime t(2026, 11, 1, 0, 30, 0);
        EXPECT_EQ(t.msecTo(t.addHours(2)), 2 * 3600 * 1000LL);
        EXPECT_EQ(fieldsOf(QvDateTime(2026, 3, 7, 8, 15, 0).addDays(1)), "2026-03-08 08:15:00");
        QvDateTime m(2026, 2, 8, 8, 15, 0);
        m.setMonth(4);
        EXPECT_EQ(fieldsOf(m), "2026-04-08 08:15:00");
    }
}

TEST(QvDateTime, UtcWallTime)
{
    // No ZoneScope is needed, since these fields are read as UTC whatever the local zone is.
    EXPECT_EQ(QvDateTime::utcMSecsSinceEpoch(2023, 11, 14, 22, 13, 20), 1700000000000LL);
    EXPECT_EQ(QvDateTime::utcMSecsSinceEpoch(1970, 1, 1, 0, 0, 0), 0);
    // Out-of-range fields roll over, as in the local-time constructor.
    EXPECT_EQ(
        QvDateTime::utcMSecsSinceEpoch(2023, 13, 1, 0, 0, 0), QvDateTime::utcMSecsSinceEpoch(2024, 1, 1, 0, 0, 0));
}
