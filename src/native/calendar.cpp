// Calendar arithmetic in the server's own wrapping 32-bit formulas, the
// datetime objects of the row conversions, and the standalone text functions.
#include "calendar.h"

#include <datetime.h>

#include <cstdio>

namespace halvo {

namespace {

// Seven int fields at their widest, 11 characters each, plus separators need 83 characters, which
// fit in the 96 bytes. For the formats used here, snprintf never truncates and its return is the
// exact length of the text.
template <typename... Fields>
PyObject* formatted_text(const char* format, Fields... fields) noexcept {
    char text[96];
    const int length = std::snprintf(text, sizeof text, format, fields...);
    return PyUnicode_FromStringAndSize(text, length);
}

// %04d counts the sign in its width, so year -1 prints as -001.
PyObject* date_text(CalendarDate date) noexcept {
    return formatted_text("%04d-%02d-%02d", date.year, date.month, date.day);
}

// The datetime module's C interface of this interpreter.
const PyDateTime_CAPI& datetime_api(const ModuleState& state) noexcept {
    // The state keeps the table as an untyped pointer, so it is cast back here; each interpreter
    // reads the table stored in its own state.
    return *static_cast<const PyDateTime_CAPI*>(state.datetime_api);
}

}  // namespace

// Returns a new datetime.date, or nullptr with the constructor's exception set when the day count
// lands outside years 1 to 9999. Unlike time_value, it never substitutes None.
PyObject* date_value(const ModuleState& state, const uint8_t* bytes, int width) noexcept {
    const CalendarDate date = date_of_day_count(read_signed_le(bytes, width));
    // The constructor rejects what is not a date between years 1 and 9999.
    const PyDateTime_CAPI& api = datetime_api(state);
    return api.Date_FromDate(date.year, date.month, date.day, api.DateType);
}

PyObject* time_value(const ModuleState& state, const uint8_t* bytes, int width) noexcept {
    const int64_t time_us = read_signed_le(bytes, width);
    // kUsecsPerDay itself is excluded, since it would need hour 24.
    if (time_us < 0 || time_us >= kUsecsPerDay) {
        return Py_NewRef(Py_None);  // datetime.time would reject the components
    }
    const TimeOfDay time = time2struct_c(time_us);
    const PyDateTime_CAPI& api = datetime_api(state);
    // A tzinfo of None makes the value naive.
    return api.Time_FromTime(static_cast<int>(time.hour), time.minute, time.second, time.usec, Py_None,
                             api.TimeType);
}

PyObject* timestamp_value(const ModuleState& state, const uint8_t* bytes) noexcept {
    const TimestampParts parts = split_timestamp(read_i64_le(bytes));
    // A negative jd gives None rather than reaching j2date_c.
    if (parts.jd < 0) {
        return Py_NewRef(Py_None);
    }
    const CalendarDate date = j2date_c(static_cast<int32_t>(parts.jd));
    const TimeOfDay time = time2struct_c(parts.time_us);
    const PyDateTime_CAPI& api = datetime_api(state);
    return api.DateTime_FromDateAndTime(date.year, date.month, date.day, static_cast<int>(time.hour),
                                        time.minute, time.second, time.usec, Py_None, api.DateTimeType);
}

namespace {

struct CalendarArgs {
    BytesArgument data;
    int offset;
    int fldlen;

    bool parse(PyObject* args, const char* format) noexcept {
        return PyArg_ParseTuple(args, format, &data.data, &data.size, &offset, &fldlen) != 0;
    }

    // The stored bytes of a day count or time of day, or nullptr when they
    // do not lie inside the data.
    const uint8_t* day_or_time_bytes() const noexcept {
        // A fldlen that calendar_width maps to 0 is treated like short data and yields the
        // fallback text.
        const int width = calendar_width(fldlen);
        return width == 0 ? nullptr : data.bytes().fixed(offset, width);
    }
};

}  // namespace

PyObject* c_parse_date(PyObject*, PyObject* args) noexcept {
    CalendarArgs call;
    if (!call.parse(args, "y#ii:parse_date")) {
        return nullptr;
    }
    const uint8_t* bytes = call.day_or_time_bytes();
    if (bytes == nullptr) {
        return PyUnicode_FromString("0001-01-01");
    }
    // The width is recomputed from the same fldlen, so it equals the width whose range was
    // checked.
    return date_text(date_of_day_count(read_signed_le(bytes, calendar_width(call.fldlen))));
}

PyObject* c_parse_time(PyObject*, PyObject* args) noexcept {
    CalendarArgs call;
    if (!call.parse(args, "y#ii:parse_time")) {
        return nullptr;
    }
    const uint8_t* bytes = call.day_or_time_bytes();
    if (bytes == nullptr) {
        return PyUnicode_FromString("00:00:00");
    }
    const TimeOfDay time = time2struct_c(read_signed_le(bytes, calendar_width(call.fldlen)));
    // Microseconds appear only when nonzero: 45296000000 microseconds give 12:34:56, and one more
    // gives 12:34:56.000001.
    if (time.usec != 0) {
        return formatted_text("%02lld:%02d:%02d.%06d", static_cast<long long>(time.hour), time.minute,
                              time.second, time.usec);
    }
    return formatted_text("%02lld:%02d:%02d", static_cast<long long>(time.hour), time.minute, time.second);
}

PyObject* c_parse_timestamp(PyObject*, PyObject* args) noexcept {
    CalendarArgs call;
    if (!call.parse(args, "y#ii:parse_timestamp")) {
        return nullptr;
    }
    static constexpr char kFallback[] = "0001-01-01 00:00:00.000000";
    // Only a width of exactly 8 bytes is rendered.
    const uint8_t* bytes = call.fldlen == 8 ? call.data.bytes().fixed(call.offset, 8) : nullptr;
    if (bytes == nullptr) {
        return PyUnicode_FromString(kFallback);
    }
    const TimestampParts parts = split_timestamp(read_i64_le(bytes));
    // A negative jd also gives the fallback text rather than an error.
    if (parts.jd < 0) {
        return PyUnicode_FromString(kFallback);
    }
    const CalendarDate date = j2date_c(static_cast<int32_t>(parts.jd));
    const TimeOfDay time = time2struct_c(parts.time_us);
    return formatted_text("%04d-%02d-%02d %02d:%02d:%02d.%06d", date.year, date.month, date.day,
                          static_cast<int>(time.hour), time.minute, time.second, time.usec);
}

}  // namespace halvo
