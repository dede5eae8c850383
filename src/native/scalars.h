// Boxing of the fixed-width scalars, shared by the standalone parsers and the
// row conversions. Each reads exactly its width from `p`.
#pragma once

#include "row_bytes.h"

namespace halvo {

inline PyObject* int8_value(const uint8_t* p) noexcept {
    return PyLong_FromLong(static_cast<int8_t>(p[0]));
}

inline PyObject* int16_value(const uint8_t* p) noexcept {
    return PyLong_FromLong(static_cast<int16_t>(read_u16_le(p)));
}

inline PyObject* int32_value(const uint8_t* p) noexcept {
    return PyLong_FromLong(read_i32_le(p));
}

inline PyObject* int64_value(const uint8_t* p) noexcept {
    return PyLong_FromLongLong(read_i64_le(p));
}

inline PyObject* float32_value(const uint8_t* p) noexcept {
    return PyFloat_FromDouble(std::bit_cast<float>(read_u32_le(p)));
}

inline PyObject* float64_value(const uint8_t* p) noexcept {
    return PyFloat_FromDouble(std::bit_cast<double>(static_cast<uint64_t>(read_i64_le(p))));
}

inline PyObject* bool_value(const uint8_t* p) noexcept {
    return Py_NewRef(p[0] == 1 ? Py_True : Py_False);
}

}  // namespace halvo
