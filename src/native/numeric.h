// Scaled numerics: an integer coefficient of 4, 8 or 16 bytes (32-bit words,
// most significant first, each little-endian) and a scale; the value is
// coefficient * 10**-scale, as an exact decimal.Decimal.
#pragma once

#include "module_state.h"
#include "row_bytes.h"

namespace halvo {

// The coefficient bytes read for a declared length: 16 above 11, 4 for 4 to
// 7, and 8 otherwise.
constexpr int numeric_coefficient_width(int32_t chunk_len) noexcept {
    if (chunk_len > 11) {
        return 16;
    }
    return chunk_len / 4 == 1 ? 4 : 8;
}

// A coefficient as four 32-bit words, most significant first, two's complement.
struct Coefficient {
    uint32_t words[4];

    bool negative() const noexcept { return (words[0] >> 31) != 0; }
};

inline Coefficient read_coefficient(const uint8_t* bytes, int width) noexcept {
    if (width == 16) {
        return {{read_u32_le(bytes), read_u32_le(bytes + 4), read_u32_le(bytes + 8),
                 read_u32_le(bytes + 12)}};
    }
    // The 8-byte layout puts the high word first; the 4-byte one is a plain
    // little-endian value. Both are sign-extended to 128 bits.
    const uint64_t value = width == 4 ? static_cast<uint64_t>(static_cast<int64_t>(read_i32_le(bytes)))
                                      : (static_cast<uint64_t>(read_u32_le(bytes)) << 32) |
                                            read_u32_le(bytes + 4);
    const uint32_t sign_words = (value >> 63) != 0 ? 0xFFFFFFFFU : 0U;
    return {{sign_words, sign_words, static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value)}};
}

// The coefficient as decimal128 holds it: 16 bytes, little-endian two's complement.
inline void coefficient_to_le128(const Coefficient& coefficient, uint8_t* out) noexcept {
    for (int word = 0; word < 4; ++word) {
        const uint32_t value = coefficient.words[3 - word];
        for (int byte = 0; byte < 4; ++byte) {
            out[4 * word + byte] = static_cast<uint8_t>(value >> (8 * byte));
        }
    }
}

// True when the coefficient has at most 38 digits, as decimal128(38, s) holds.
bool fits_38_digits(const Coefficient& coefficient) noexcept;

// The text str() gives for the Decimal coefficient * 10**-scale (scale 0 or
// more), written to `out`, which has room for kDecimalTextSize bytes; returns
// its length.
inline constexpr int kDecimalTextSize = 320;
int decimal_text(const Coefficient& coefficient, int64_t scale, char* out) noexcept;

// The value of a coefficient of `width` bytes (4, 8 or 16) and a scale: a
// Decimal (exact for a scale of 0 or more; a negative scale multiplies under
// the current decimal context), or the unscaled int without the decimal module.
PyObject* numeric_value(const ModuleState& state, const uint8_t* bytes, int width, int64_t scale) noexcept;

PyObject* c_format_numeric(PyObject* module, PyObject* args) noexcept;

}  // namespace halvo
