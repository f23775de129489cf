/*
 * Converts between the XML date text of property lists and a count of seconds since
 * 2001-01-01T00:00:00Z, held as a double in Date. parse reads the text two digits at a time,
 * checks the calendar with daysInMonth and turns the date into seconds through daysFromCivil.
 * format rounds with wholeSeconds, splits the result into days and seconds of the day, and maps
 * the days back with civilFromDays. carriable limits both directions to years 1 through 9999,
 * using bounds computed once from daysFromCivil.
 */
#include "plist_date.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qv::plist::dates {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the previous year, so a leap day falls at the end of
    // its year; 2000-02-29 is worked as month 2 of year 1999.
    y -= m <= 2;
    // Floors for negative years too: y = -1 gives (-400) / 400 = -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1: m = 3 gives 0, m = 1 gives 1532 / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 go back to the following civil year, undoing the shift in daysFromCivil.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
unsigned daysInMonth(std::int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12; parse checks the month before calling.
    return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

const std::int64_t kReferenceDays = daysFromCivil(2001, 1, 1);
const std::int64_t kFirstSecond = (daysFromCivil(1, 1, 1) - kReferenceDays) * kSecondsPerDay;
// The last second of 9999-12-31, so the range covers years 1 to 9999 inclusive.
const std::int64_t kLastSecond = (daysFromCivil(10000, 1, 1) - kReferenceDays) * kSecondsPerDay - 1;

// Two ASCII digits at pos.
bool twoDigits(std::string_view text, std::size_t pos, unsigned& out) {
    // Checked before indexing, so a short text fails instead of reading past its end.
    if (pos + 2 > text.size()) return false;
    const char a = text[pos], b = text[pos + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    out = static_cast<unsigned>((a - '0') * 10 + (b - '0'));
    return true;
}

// Whole seconds of a date, with its fraction rounded to microseconds first
// as plistlib does, so that 0.9999999 counts as the next second.
double wholeSeconds(double seconds) {
    double whole = std::floor(seconds);
    // For 12.9999999, 999999.9 rounds to 1000000, so the result is 13; for -0.0000001, the floor
    // is -1 and the fraction rounds up, giving 0.
    if (std::nearbyint((seconds - whole) * 1e6) >= 1e6) whole += 1;
    return whole;
}

}  // namespace

bool parse(std::string_view text, Date& out) {
    // Zeros by default, so a date without a time means midnight.
    unsigned century = 0, yy = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::size_t pos = 0;
    if (!twoDigits(text, 0, century) || !twoDigits(text, 2, yy)) return false;
    pos = 4;
    // Advances pos only when the separator and both digits match, so a failed optional field
    // leaves pos on that character for the 'Z' check.
    auto field = [&](char separator, unsigned& value) {
        if (pos >= text.size() || text[pos] != separator || !twoDigits(text, pos + 1, value)) return false;
        pos += 3;
        return true;
    };
    if (!field('-', month) || !field('-', day)) return false;
    // The time may stop after the hour or the minute: "2001-01-01T12Z" gives 12:00:00.
    if (field('T', hour) && field(':', minute)) field(':', second);
    if (pos >= text.size() || text[pos] != 'Z') return false;
    const std::int64_t year = century * 100 + yy;
    // A year of 0000 and days such as 2001-02-29 fail here.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    const std::int64_t seconds =
        (daysFromCivil(year, month, day) - kReferenceDays) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    out.seconds = static_cast<double>(seconds);
    return true;
}

bool carriable(Date when) {
    if (!std::isfinite(when.seconds)) return false;
    const double whole = wholeSeconds(when.seconds);
    // Compared after rounding, so 9999-12-31T23:59:59.9999999 is refused.
    return whole >= static_cast<double>(kFirstSecond) && whole <= static_cast<double>(kLastSecond);
}

bool format(Date when, std::string& out) {
    if (!carriable(when)) return false;
    const auto total = static_cast<std::int64_t>(wholeSeconds(when.seconds));
    std::int64_t days = total / kSecondsPerDay;
    std::int64_t rest = total % kSecondsPerDay;
    // Division truncates toward zero, so negative totals are moved down one day: -1 gives day -1
    // with 86399 seconds, 2000-12-31T23:59:59.
    if (rest < 0) rest += kSecondsPerDay, --days;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days + kReferenceDays, year, month, day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(year), month, day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    out = buf;
    return true;
}

}  // namespace qv::plist::dates
