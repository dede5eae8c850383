// Calendar values: dates (day counts from 2000-01-01), times of day
// (microseconds from midnight) and timestamps (microseconds from 2000-01-01
// 00:00:00, no zone), as row conversions and as the standalone text functions.
#pragma once

#include "module_state.h"
#include "row_bytes.h"

namespace halvo {

// The stored width of a day count or time of day: 8 bytes for a declared
// width of 8 or more, else the declared width; 0 for a width below 1, which
// stores nothing that can be read.
constexpr int calendar_width(int64_t declared) noexcept {
    return declared < 1 ? 0 : declared > 8 ? 8 : static_cast<int>(declared);
}

// The server's calendar arithmetic: its integer formulas, in signed 32-bit
// arithmetic that wraps as the server's does.

constexpr int32_t kJulianDayOf2000 = 2451545;
constexpr int64_t kUsecsPerDay = 86400000000LL;
constexpr int64_t kUsecsPerSecond = 1000000LL;

// Signed 32-bit arithmetic that wraps modulo 2^32: sums and products are
// formed on unsigned values and converted back (modular since C++20).
constexpr int32_t add32(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t sub32(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t mul32(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

struct CalendarDate {
    int32_t year;
    int32_t month;
    int32_t day;
};

// Julian day number to proleptic Gregorian date (Fliegel and Van Flandern).
// Outside the days -4900-03-01 to 1465002-10-17 the fields are not a date;
// they are passed on as the wrapping 32-bit formulas give them. Every divisor
// is positive, so the truncating divisions cannot overflow.
constexpr CalendarDate j2date_c(int32_t jd) noexcept {
    int32_t l = add32(jd, 68569);
    const int32_t n = mul32(4, l) / 146097;
    l = sub32(l, add32(mul32(146097, n), 3) / 4);
    const int32_t i = mul32(4000, add32(l, 1)) / 1461001;
    l = add32(sub32(l, mul32(1461, i) / 4), 31);
    const int32_t j = mul32(80, l) / 2447;
    const int32_t day = sub32(l, mul32(2447, j) / 80);
    l = j / 11;
    const int32_t month = sub32(add32(j, 2), mul32(12, l));
    const int32_t year = add32(add32(mul32(100, sub32(n, 49)), i), l);
    return {year, month, day};
}

// The day count is the low 32 bits of the value read.
constexpr CalendarDate date_of_day_count(int64_t days) noexcept {
    return j2date_c(add32(static_cast<int32_t>(days), kJulianDayOf2000));
}

struct TimeOfDay {
    int64_t hour;  // not reduced modulo 24
    int32_t minute;
    int32_t second;
    int32_t usec;
};

// Splits a microsecond count; divisions truncate, so for a negative count
// every non-zero component is negative.
constexpr TimeOfDay time2struct_c(int64_t time_us) noexcept {
    const int64_t total_seconds = time_us / kUsecsPerSecond;
    const int64_t total_minutes = total_seconds / 60;
    return {total_minutes / 60, static_cast<int32_t>(total_minutes % 60),
            static_cast<int32_t>(total_seconds % 60), static_cast<int32_t>(time_us % kUsecsPerSecond)};
}

struct TimestampParts {
    int64_t jd;       // Julian day number; always within 32 bits
    int64_t time_us;  // 0 <= time_us < one day
};

constexpr TimestampParts split_timestamp(int64_t timestamp) noexcept {
    int64_t date_part = timestamp / kUsecsPerDay;
    int64_t time_us = timestamp - date_part * kUsecsPerDay;
    if (time_us < 0) {
        time_us += kUsecsPerDay;
        date_part -= 1;
    }
    return {date_part + kJulianDayOf2000, time_us};
}

// The same values as Arrow columns hold them. Each gives false exactly where
// the row conversion gives None (or the datetime constructor refuses the
// fields): a column's value is null exactly where the object is None.

// True for the fields datetime.date accepts: years 1 to 9999, real dates.
constexpr bool is_datetime_date(const CalendarDate& date) noexcept {
    if (date.year < 1 || date.year > 9999 || date.month < 1 || date.month > 12 || date.day < 1) {
        return false;
    }
    constexpr int8_t kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
    return date.day <= kDaysInMonth[date.month - 1] + (date.month == 2 && leap ? 1 : 0);
}

// Days from 1970-01-01 to a proleptic Gregorian date (years 1 to 9999).
constexpr int32_t days_from_1970(const CalendarDate& date) noexcept {
    const int32_t year = date.year - (date.month <= 2 ? 1 : 0);
    const int32_t era = year / 400;  // years are positive here
    const int32_t year_of_era = year - era * 400;
    const int32_t day_of_year = (153 * (date.month + (date.month > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
    const int32_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// A stored day count as days from 1970-01-01 (date32).
constexpr bool date32_of_day_count(int64_t days, int32_t& out) noexcept {
    // Days 0001-01-01 to 9999-12-31 in the count's low 32 bits map directly;
    // any other count goes through the server's formulas, whose wrapped
    // fields may still be a date.
    const int32_t low = static_cast<int32_t>(days);
    if (low >= -730119 && low <= 2921939) {
        out = low + 10957;
        return true;
    }
    const CalendarDate date = date_of_day_count(days);
    if (!is_datetime_date(date)) {
        return false;
    }
    out = days_from_1970(date);
    return true;
}

// A stored time of day as microseconds from midnight (time64[us]).
constexpr bool time64_of_count(int64_t time_us) noexcept {
    return time_us >= 0 && time_us < kUsecsPerDay;
}

// Microseconds from 2000-01-01 00:00:00 to 1970 and to the ends of years 1 and 9999.
constexpr int64_t kUsecs1970To2000 = 946684800000000LL;
constexpr int64_t kFirstTimestamp = -63082281600000000LL;              // 0001-01-01 00:00:00
constexpr int64_t kLastTimestamp = 252455615999999999LL;               // 9999-12-31 23:59:59.999999

// A stored timestamp as microseconds from 1970-01-01 (timestamp[us]).
constexpr bool timestamp_of_count(int64_t timestamp, int64_t& out) noexcept {
    if (timestamp < kFirstTimestamp || timestamp > kLastTimestamp) {
        return false;  // datetime.datetime refuses years outside 1 to 9999
    }
    out = timestamp + kUsecs1970To2000;
    return true;
}

// Row conversions. `width` is the stored width of a day count or time of
// day, 1 to 8 bytes; a timestamp is always 8 bytes.
PyObject* date_value(const ModuleState& state, const uint8_t* bytes, int width) noexcept;
PyObject* time_value(const ModuleState& state, const uint8_t* bytes, int width) noexcept;
PyObject* timestamp_value(const ModuleState& state, const uint8_t* bytes) noexcept;

PyObject* c_parse_date(PyObject* module, PyObject* args) noexcept;
PyObject* c_parse_time(PyObject* module, PyObject* args) noexcept;
PyObject* c_parse_timestamp(PyObject* module, PyObject* args) noexcept;

}  // namespace halvo
