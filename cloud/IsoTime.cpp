/*
 * Converts between millisecond timestamps and ISO 8601 text without the C library's time zone
 * functions. parseIsoMs checks a date and an optional time and offset by scanning the text by
 * hand, then turns the calendar date into a day count. formatIsoMs splits milliseconds into days
 * and time of day, then turns the day count back into a date. Both rely on the same pair of
 * day-count conversions over a year that starts in March.
 */
#include "cloud/IsoTime.h"

#include <chrono>
#include <cstdio>

namespace tavo_cloud {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day at the end of the year. Eras of 400 years
    // (146097 days, 400 * 365 + 97) are floored, so years before 0 work too. Trace 1970-01-01: y
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: day 0 gives 1970, 1, 1, and negative counts are floored into the
// previous era.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12; parseIsoMs checks the month before it calls this.
unsigned daysInMonth(int64_t y, unsigned m) {
    constexpr unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDaysInMonth[m - 1];
}

// Reads exactly n decimal digits at pos.
bool digits(const std::string& s, size_t& pos, size_t n, int& out) {
    if (pos + n > s.size())
        return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool expect(const std::string& s, size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

} // namespace

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<int64_t> parseIsoMs(const std::string& s) {
    size_t pos = 0;
    int year = 0, month = 0, day = 0;
    if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !digits(s, pos, 2, day))
        return std::nullopt;
    // Checks the day against the real month length, so 2023-02-29 is refused while 2024-02-29
    // passes.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month))
        return std::nullopt;
    int hour = 0, minute = 0, second = 0, millis = 0;
    int64_t offsetMinutes = 0;
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')
            return std::nullopt;
        ++pos;
        if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute))
            return std::nullopt;
        if (expect(s, pos, ':')) {
            if (!digits(s, pos, 2, second))
                return std::nullopt;
            // Digits past the third are read and dropped, and a shorter fraction is scaled up:
            // ".5" gives 500 ms and ".1239" gives 123.
            if (expect(s, pos, '.') || expect(s, pos, ',')) {
                size_t n = 0;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                    if (n < 3)
                        millis = millis * 10 + (s[pos] - '0');
                    ++n;
                    ++pos;
                }
                if (n == 0)
                    return std::nullopt;
                for (; n < 3; ++n)
                    millis *= 10;
            }
        }
        // A second of 60 is let through and simply rolls into the next minute.
        if (hour > 23 || minute > 59 || second > 60)
            return std::nullopt;
        if (pos < s.size()) {
            if (s[pos] == 'Z' || s[pos] == 'z') {
                ++pos;
            } else if (s[pos] == '+' || s[pos] == '-') {
                const int sign = s[pos] == '-' ? -1 : 1;
                ++pos;
                int oh = 0, om = 0;
                if (!digits(s, pos, 2, oh))
                    return std::nullopt;
                // The colon is optional, and the minutes may be missing when the text ends after
                // the hours: "+01", "+0130" and "+01:30" all parse.
                expect(s, pos, ':');
                if (pos < s.size() && !digits(s, pos, 2, om))
                    return std::nullopt;
                if (oh > 23 || om > 59)
                    return std::nullopt;
                // The offset is subtracted below to reach UTC, so "10:00+02:00" gives 08:00Z.
                offsetMinutes = sign * (oh * 60 + om);
            } else {
                return std::nullopt;
            }
        }
        if (pos != s.size())
            return std::nullopt;
    }
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Date-only texts arrive here with every time field zero, meaning midnight UTC. Example
    // "1970-01-01T00:00:00.5+01:00": days 0, seconds -3600, result -3599500.
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return seconds * 1000 + millis;
}

std::string formatIsoMs(int64_t ms) {
    // C++ division truncates toward zero, so a negative remainder is moved into the previous day.
    // For example, -1 ms becomes day -1 at 86399999 ms and is printed 1969-12-31T23:59:59.999Z.
    int64_t days = ms / 86400000;
    int64_t rest = ms % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y),
                  m, d, static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                  static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
    return buf;
}

} // namespace tavo_cloud
