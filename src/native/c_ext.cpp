// The module frame: the method table, the initialiser, `hello` and the
// fixed-width scalar parsers.
#include "c_ext.h"

#include "py_owned.h"
#include "rows.h"
#include "values.h"

namespace halvo {
namespace {

PyObject* c_hello(PyObject*, PyObject*) noexcept {
    return PyUnicode_FromString("Hello from C extension!");
}

// The bytes of a scalar parser's argument `data` at `offset`: `width` bytes,
// or nullptr when they do not all lie inside the data (a negative offset
// included). False when the arguments do not parse.
bool scalar_bytes(PyObject* args, const char* format, int width, const uint8_t*& bytes) noexcept {
    const char* data;
    Py_ssize_t data_len;
    int offset;
    if (!PyArg_ParseTuple(args, format, &data, &data_len, &offset)) {
        return false;
    }
    bytes = RowBytes{reinterpret_cast<const uint8_t*>(data), data_len}.fixed(offset, width);
    return true;
}

// A parser of one fixed-width scalar: the value boxed by `box`, or the zero
// value made by `zero` when the data is too short.
template <const char* format, int width, PyObject* (*box)(const uint8_t*), PyObject* (*zero)()>
PyObject* scalar_parser(PyObject*, PyObject* args) noexcept {
    const uint8_t* bytes;
    if (!scalar_bytes(args, format, width, bytes)) {
        return nullptr;
    }
    return bytes != nullptr ? box(bytes) : zero();
}

PyObject* zero_int() noexcept { return PyLong_FromLong(0); }
PyObject* zero_float() noexcept { return PyFloat_FromDouble(0.0); }
PyObject* false_value() noexcept { return Py_NewRef(Py_False); }

constexpr char kParseInt8[] = "y#i:parse_int8";
constexpr char kParseInt16[] = "y#i:parse_int16";
constexpr char kParseInt32[] = "y#i:parse_int32";
constexpr char kParseInt64[] = "y#i:parse_int64";
constexpr char kParseFloat32[] = "y#i:parse_float32";
constexpr char kParseFloat64[] = "y#i:parse_float64";
constexpr char kParseBool[] = "y#i:parse_bool";

PyMethodDef CExtMethods[] = {
    {"hello", c_hello, METH_VARARGS, nullptr},
    {"decode_str", c_decode_str, METH_VARARGS, nullptr},
    {"decode_var_str", c_decode_var_str, METH_VARARGS, nullptr},
    {"parse_int8", scalar_parser<kParseInt8, 1, int8_value, zero_int>, METH_VARARGS, nullptr},
    {"parse_int16", scalar_parser<kParseInt16, 2, int16_value, zero_int>, METH_VARARGS, nullptr},
    {"parse_int32", scalar_parser<kParseInt32, 4, int32_value, zero_int>, METH_VARARGS, nullptr},
    {"parse_int64", scalar_parser<kParseInt64, 8, int64_value, zero_int>, METH_VARARGS, nullptr},
    {"parse_float32", scalar_parser<kParseFloat32, 4, float32_value, zero_float>, METH_VARARGS, nullptr},
    {"parse_float64", scalar_parser<kParseFloat64, 8, float64_value, zero_float>, METH_VARARGS, nullptr},
    {"parse_bool", scalar_parser<kParseBool, 1, bool_value, false_value>, METH_VARARGS, nullptr},
    {"parse_date", c_parse_date, METH_VARARGS, nullptr},
    {"parse_time", c_parse_time, METH_VARARGS, nullptr},
    {"parse_timestamp", c_parse_timestamp, METH_VARARGS, nullptr},
    {"format_numeric", c_format_numeric, METH_VARARGS, nullptr},
    {"process_tavix_row", c_process_tavix_row, METH_VARARGS, nullptr},
    {"process_tavix_batch", c_process_tavix_batch, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Single-phase initialisation: the module keeps its few caches in
// process-wide statics.
PyModuleDef c_ext_module = {
    PyModuleDef_HEAD_INIT,
    "c_ext",      // m_name
    nullptr,      // m_doc
    -1,           // m_size
    CExtMethods,  // m_methods
    nullptr,      // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

constexpr int kModuleApiVersion = 1013;

}  // namespace
}  // namespace halvo

PyMODINIT_FUNC PyInit_c_ext(void) {
    halvo::OwnedRef module(PyModule_Create2(&halvo::c_ext_module, halvo::kModuleApiVersion));
    if (!module) {
        return nullptr;
    }
    // Dates and times cannot be made without the datetime C interface.
    if (!halvo::import_datetime_api()) {
        return nullptr;
    }
    // Without the decimal module, numerics decode to plain integers.
    halvo::import_decimal_type();
    return module.release();
}
