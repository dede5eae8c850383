// Text: the row conversions of the text type codes (fixed-width and
// length-prefixed), the standalone functions decode_str and decode_var_str,
// and the direct decoders for ASCII and UTF-8 that the codecs use.
#pragma once

#include <cstring>

#include "py_owned.h"
#include "row_bytes.h"
#include "text_codec.h"

namespace halvo {

inline bool is_ascii(const uint8_t* bytes, int64_t length) noexcept {
    uint64_t seen = 0;
    int64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        seen |= word;
    }
    for (; i < length; ++i) {
        seen |= bytes[i];
    }
    return (seen & 0x8080808080808080ULL) == 0;
}
// ASCII bytes as a str: a copy into a new compact string, no decoding.
PyObject* ascii_text(const uint8_t* bytes, int64_t length) noexcept;
// Strict UTF-8 decoding; malformed bytes raise the interpreter's own error.
PyObject* decode_utf8(const uint8_t* bytes, int64_t size) noexcept;
// True for the UTF-8 that strict decoding accepts (no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut-off sequence).
bool is_well_formed_utf8_beyond_ascii(const uint8_t* bytes, int64_t size) noexcept;
inline bool is_well_formed_utf8(const uint8_t* bytes, int64_t size) noexcept {
    return is_ascii(bytes, size) || is_well_formed_utf8_beyond_ascii(bytes, size);
}

// Text without its trailing U+0000 characters, filled with spaces to `width`
// characters (widths count characters, not bytes; longer text is never
// shortened). A new str, or nullptr with the exception set.
PyObject* padded_text_value(const uint8_t* bytes, int64_t length, int64_t width, const TextCodec& codec) noexcept;

PyObject* c_decode_str(PyObject* module, PyObject* args) noexcept;
PyObject* c_decode_var_str(PyObject* module, PyObject* args) noexcept;

}  // namespace halvo
