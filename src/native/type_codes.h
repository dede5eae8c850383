// The type code table: what each code of the row format turns a field's bytes
// into, and how many of them. Adding a type code is one row here (and one in
// the pure-Python twin's table).
#pragma once

#include <cstdint>

namespace halvo {

// The value a field's bytes become.
enum class Conversion : uint8_t {
    None,        // no conversion: the field is always None
    Float64,     // IEEE 754 double
    Float32,     // IEEE 754 single, widened exactly
    Int8,
    Int16,
    Int32,
    Int64,
    Bool,        // True only for the byte 1; a missing byte is False
    Date,        // day count from 2000-01-01
    Time,        // microseconds from midnight
    Timestamp,   // microseconds from 2000-01-01 00:00:00
    Numeric,     // scaled coefficient
    Interval,    // time part and month count
    TimeTz,      // time part and zone
    Text,        // decoded text
    PaddedText,  // decoded text, trailing U+0000 dropped, filled with spaces to the declared width
};

// How the field's bytes are found from its start; a field whose bytes do not
// lie inside the row fails its guard.
enum class Guard : uint8_t {
    Fixed,        // `width` bytes
    Prefixed,     // a 16-bit length that counts itself, then a non-empty body
    TimeAndWord,  // `fldsize` bytes: a time part, then a 32-bit word
};

// Where a Fixed guard's width comes from.
enum class Width : uint8_t {
    Constant,     // the table's `width`
    Calendar,     // the declared size, 1 to 8 (8 bytes for more); none below 1
    Timestamp,    // 8 bytes, for a declared size of 8 or more; none below
    Coefficient,  // 4, 8 or 16 bytes, chosen by the storage size
    Declared,     // the declared size as a 32-bit int; none below 1
};

// Which of the call's two codecs a text code decodes with.
enum class CodecRole : uint8_t { None, Char, Client };

struct TypeCode {
    Conversion conversion;
    Guard guard;
    Width width_rule;
    uint8_t width;
    CodecRole codec;
};

inline constexpr TypeCode kNoConversion{Conversion::None, Guard::Fixed, Width::Constant, 0, CodecRole::None};

namespace type_code_rows {
constexpr TypeCode fixed(Conversion c, uint8_t width) { return {c, Guard::Fixed, Width::Constant, width, CodecRole::None}; }
constexpr TypeCode sized(Conversion c, Width rule) { return {c, Guard::Fixed, rule, 0, CodecRole::None}; }
constexpr TypeCode text(CodecRole codec) { return {Conversion::Text, Guard::Prefixed, Width::Constant, 0, codec}; }
constexpr TypeCode time_and_word(Conversion c) { return {c, Guard::TimeAndWord, Width::Constant, 0, CodecRole::None}; }
}  // namespace type_code_rows

// Indexed by type code; codes past the end have no conversion either.
inline constexpr TypeCode kTypeCodes[] = {
    /*  0 */ kNoConversion,
    /*  1 */ kNoConversion,
    /*  2 */ type_code_rows::fixed(Conversion::Float64, 8),
    /*  3 */ type_code_rows::fixed(Conversion::Int32, 4),
    /*  4 */ type_code_rows::fixed(Conversion::Float32, 4),
    /*  5 */ kNoConversion,
    /*  6 */ type_code_rows::sized(Conversion::Date, Width::Calendar),
    /*  7 */ type_code_rows::sized(Conversion::Numeric, Width::Coefficient),
    /*  8 */ type_code_rows::sized(Conversion::Time, Width::Calendar),
    /*  9 */ type_code_rows::sized(Conversion::Timestamp, Width::Timestamp),
    /* 10 */ type_code_rows::time_and_word(Conversion::Interval),
    /* 11 */ type_code_rows::time_and_word(Conversion::TimeTz),
    /* 12 */ type_code_rows::fixed(Conversion::Bool, 1),
    /* 13 */ type_code_rows::fixed(Conversion::Int8, 1),
    /* 14 */ kNoConversion,
    /* 15 */ {Conversion::PaddedText, Guard::Fixed, Width::Declared, 0, CodecRole::Char},
    /* 16 */ type_code_rows::text(CodecRole::Char),
    /* 17 */ kNoConversion,
    /* 18 */ type_code_rows::text(CodecRole::Char),
    /* 19 */ type_code_rows::fixed(Conversion::Int16, 2),
    /* 20 */ type_code_rows::fixed(Conversion::Int64, 8),
    /* 21 */ type_code_rows::text(CodecRole::Char),
    /* 22 */ type_code_rows::text(CodecRole::Char),
    /* 23 */ type_code_rows::text(CodecRole::Char),
    /* 24 */ kNoConversion,
    /* 25 */ {Conversion::PaddedText, Guard::Prefixed, Width::Constant, 0, CodecRole::Client},
    /* 26 */ type_code_rows::text(CodecRole::Client),
    /* 27 */ kNoConversion,
    /* 28 */ kNoConversion,
    /* 29 */ kNoConversion,
    /* 30 */ type_code_rows::text(CodecRole::Char),
    /* 31 */ type_code_rows::text(CodecRole::Char),
    /* 32 */ type_code_rows::text(CodecRole::Char),
    /* 33 */ type_code_rows::text(CodecRole::Char),
};

constexpr const TypeCode& type_code(int64_t code) noexcept {
    constexpr int64_t count = sizeof kTypeCodes / sizeof kTypeCodes[0];
    return code >= 0 && code < count ? kTypeCodes[code] : kNoConversion;
}

}  // namespace halvo
