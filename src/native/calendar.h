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

// Row conversions. `width` is the stored width of a day count or time of
// day, 1 to 8 bytes; a timestamp is always 8 bytes.
PyObject* date_value(const ModuleState& state, const uint8_t* bytes, int width) noexcept;
PyObject* time_value(const ModuleState& state, const uint8_t* bytes, int width) noexcept;
PyObject* timestamp_value(const ModuleState& state, const uint8_t* bytes) noexcept;

PyObject* c_parse_date(PyObject* module, PyObject* args) noexcept;
PyObject* c_parse_time(PyObject* module, PyObject* args) noexcept;
PyObject* c_parse_timestamp(PyObject* module, PyObject* args) noexcept;

}  // namespace halvo
