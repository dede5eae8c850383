// Value conversions: text, calendar values, scaled numerics, intervals and
// times with zone. Each row conversion returns a new reference to the value,
// a new reference to None when its guard fails, or nullptr with an exception
// set when an interpreter call failed.
#pragma once

#include "c_ext.h"
#include "py_owned.h"

namespace halvo {

// Fetches the interpreter facilities the conversions need. `import_datetime_api`
// fails with an exception set; a missing `decimal` module is not an error.
bool import_datetime_api() noexcept;
void import_decimal_type() noexcept;

// A codec named by the caller, resolved once per call (what the codec registry
// says of a codec is remembered for the process). UTF-8, Latin-1 and ASCII
// decode directly; single-byte codecs of the standard library decode
// through their charmap table; any other codec goes through the interpreter's
// codec machinery. Decoding is always strict.
class TextCodec {
public:
    enum class Kind : uint8_t { Utf8, Latin1, Ascii, Charmap, Generic, Unusable };

    // Never fails: a name that names no text codec makes `usable()` false.
    void resolve(const char* name) noexcept;
    bool usable() const noexcept { return kind_ != Kind::Unusable; }
    // True when the codec decodes every ASCII byte to the same character.
    bool ascii_compatible() const noexcept { return ascii_compatible_; }
    // Strict decoding: a new str, or nullptr with the codec's exception set.
    PyObject* decode(const uint8_t* bytes, int64_t length) const noexcept;

private:
    void resolve_through_registry(const char* name) noexcept;
    bool classify_registry_codec(PyObject* info) noexcept;

    Kind kind_ = Kind::Unusable;
    bool ascii_compatible_ = false;
    const char* name_ = nullptr;  // owned by the call's argument tuple
    OwnedRef charmap_;            // the codec's 256-character decoding table
};

// Text fields. Fixed-width text is `width` bytes; it and padded
// length-prefixed text lose their trailing U+0000 characters and are filled
// with spaces to `width` characters.
PyObject* fixed_text_value(const uint8_t* bytes, int32_t width, const TextCodec& codec) noexcept;
PyObject* prefixed_text_value(RowBytes row, int64_t offset, const TextCodec& codec) noexcept;
PyObject* padded_prefixed_text_value(RowBytes row, int64_t offset, int32_t width,
                                     const TextCodec& codec) noexcept;

// The stored width of a day count or time of day: 8 bytes for a declared
// width of 8 or more, else the declared width; 0 for a width below 1, which
// stores nothing that can be read.
constexpr int calendar_width(int64_t declared) noexcept {
    return declared < 1 ? 0 : declared > 8 ? 8 : static_cast<int>(declared);
}

// Calendar fields. `width` is the stored width of a day count or time of day,
// 1 to 8 bytes; a timestamp is always 8 bytes.
PyObject* date_value(const uint8_t* bytes, int width) noexcept;
PyObject* time_value(const uint8_t* bytes, int width) noexcept;
PyObject* timestamp_value(const uint8_t* bytes) noexcept;

// Scaled numerics: a coefficient of `width` bytes (4, 8 or 16) and a scale of
// 0 or more.
int numeric_coefficient_width(int32_t chunk_len) noexcept;
PyObject* numeric_value(const uint8_t* bytes, int width, int64_t scale) noexcept;

// Intervals and times with zone: a time part followed by a 32-bit word, in a
// field of `fldsize` bytes.
PyObject* interval_value(RowBytes row, int64_t offset, int64_t fldsize) noexcept;
PyObject* timetz_value(RowBytes row, int64_t offset, int64_t fldsize) noexcept;

// Standalone functions of the module.
PyObject* c_decode_str(PyObject* self, PyObject* args) noexcept;
PyObject* c_decode_var_str(PyObject* self, PyObject* args) noexcept;
PyObject* c_parse_date(PyObject* self, PyObject* args) noexcept;
PyObject* c_parse_time(PyObject* self, PyObject* args) noexcept;
PyObject* c_parse_timestamp(PyObject* self, PyObject* args) noexcept;
PyObject* c_format_numeric(PyObject* self, PyObject* args) noexcept;

}  // namespace halvo
