/*
 * Checks a date-time in one pass from left to right, without building a time value. The helpers
 * share a position that moves forward only when a piece matches, and the first mismatch ends the
 * check. Ranges are tested once the digits of a date, time or offset have been read.
 */
#include "updates/service/rfc3339.h"

#include <cstddef>

namespace velto::updates::service {
namespace {

// Reads exactly `count` digits at `at` and advances past them.
bool read_number(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    // The position never passes the end of the text, so this subtraction cannot wrap around.
    if (text.size() - at < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool expect(std::string_view text, std::size_t& at, char wanted, char alternative = '\0') {
    if (at >= text.size()) return false;
    const char c = text[at];
    if (c != wanted && (alternative == '\0' || c != alternative)) return false;
    ++at;
    return true;
}

int days_in_month(int year, int month) {
    static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not: both divide by 100, but only 2000 divides by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : k_days[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) {
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_number(text, at, 4, year) || !expect(text, at, '-') ||
        !read_number(text, at, 2, month) || !expect(text, at, '-') ||
        !read_number(text, at, 2, day)) {
        return false;
    }
    // The month is tested first because days_in_month uses it as an array index.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;

    if (!expect(text, at, 'T', 't') || !read_number(text, at, 2, hour) || !expect(text, at, ':') ||
        !read_number(text, at, 2, minute) || !expect(text, at, ':') ||
        !read_number(text, at, 2, second)) {
        return false;
    }
    // The hour of a leap second is left open, as a local time with an offset need not read
    // 23:59:60.
    if (hour > 23 || minute > 59 || second > 60 || (second == 60 && minute != 59)) return false;

    if (at < text.size() && text[at] == '.') {
        const std::size_t digits = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // A dot needs at least one digit after it, so "12:30:00.Z" fails here.
        if (at == digits) return false;
    }

    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) return at + 1 == text.size();
    if (!expect(text, at, '+', '-')) return false;
    int offset_hour = 0, offset_minute = 0;
    if (!read_number(text, at, 2, offset_hour) || !expect(text, at, ':') ||
        !read_number(text, at, 2, offset_minute)) {
        return false;
    }
    // The length test refuses trailing text, such as a space after "+02:00".
    return offset_hour <= 23 && offset_minute <= 59 && at == text.size();
}

}  // namespace velto::updates::service
