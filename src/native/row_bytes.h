// Byte readers and the bounds guard that every read of a row or byte string
// goes through: shared by the module entry points, row location and the value
// conversions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <cstdint>

namespace halvo {

// All values of the row format are little-endian and may start at any byte.
// The readers assemble them from single bytes: no alignment is assumed and no
// signed arithmetic can overflow (conversions to signed types are modular).

inline uint16_t read_u16_le(const uint8_t* p) noexcept {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t read_u32_le(const uint8_t* p) noexcept {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline int32_t read_i32_le(const uint8_t* p) noexcept {
    return static_cast<int32_t>(read_u32_le(p));
}

inline int64_t read_i64_le(const uint8_t* p) noexcept {
    const uint64_t high = read_u32_le(p + 4);
    return static_cast<int64_t>((high << 32) | read_u32_le(p));
}

inline uint32_t read_u32_be(const uint8_t* p) noexcept {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// A signed value stored in `width` bytes (1 to 8), sign-extended from its top
// bit. Only the `width` bytes are read.
inline int64_t read_signed_le(const uint8_t* p, int width) noexcept {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    const int unused_bits = 64 - 8 * width;
    // Move the value's sign bit to bit 63 and back with an arithmetic shift.
    return static_cast<int64_t>(value << unused_bits) >> unused_bits;
}

// The bytes of a row or of a byte-string argument. Every read goes through one
// of its guards, which work in 64 bits so that no offset sum can overflow.
struct RowBytes {
    const uint8_t* data;
    int64_t size;

    // The `width` bytes at `offset`, or nullptr when any of them lies outside.
    const uint8_t* fixed(int64_t offset, int64_t width) const noexcept {
        // Unsigned comparisons: a negative offset or width is huge there.
        // Once 0 <= offset <= size, size - offset is the room left.
        if (static_cast<uint64_t>(offset) > static_cast<uint64_t>(size) ||
            static_cast<uint64_t>(width) > static_cast<uint64_t>(size - offset)) {
            return nullptr;
        }
        return data + offset;
    }

    bool holds(int64_t offset) const noexcept { return offset >= 0 && offset < size; }
};

// A "y#" argument of a standalone function: bytes that need no release.
struct BytesArgument {
    const char* data = nullptr;
    Py_ssize_t size = 0;

    RowBytes bytes() const noexcept { return {reinterpret_cast<const uint8_t*>(data), size}; }
};

// A length-prefixed value: a 16-bit little-endian length that counts itself,
// then the body.
struct PrefixedBody {
    enum class Status : uint8_t { NoPrefix, Empty, Overrun, Present };
    Status status;
    const uint8_t* body;
    int64_t length;
};

inline PrefixedBody read_prefixed(RowBytes bytes, int64_t offset) noexcept {
    const uint8_t* prefix = bytes.fixed(offset, 2);
    if (prefix == nullptr) {
        return {PrefixedBody::Status::NoPrefix, nullptr, 0};
    }
    const int64_t total_len = read_u16_le(prefix);
    if (total_len <= 2) {
        return {PrefixedBody::Status::Empty, nullptr, 0};
    }
    if (bytes.fixed(offset, total_len) == nullptr) {
        return {PrefixedBody::Status::Overrun, nullptr, 0};
    }
    return {PrefixedBody::Status::Present, prefix + 2, total_len - 2};
}

}  // namespace halvo
