// The module c_ext: its sixteen functions, `hello`, the fixed-width scalar
// parsers and the two row decoders, with per-interpreter state
// (multi-phase initialisation).
#include <cstring>

#include "calendar.h"
#include "module_state.h"
#include "numeric.h"
#include "py_owned.h"
#include "row_location.h"
#include "row_objects.h"
#include "scalars.h"
#include "text.h"

namespace halvo {
namespace {

// Both arguments are ignored, so any positional arguments are accepted; the result is a new str,
// or nullptr with an exception set.
PyObject* c_hello(PyObject*, PyObject*) noexcept {
    return PyUnicode_FromString("Hello from C extension!");
}

// The bytes of a scalar parser's argument `data` at `offset`: `width` bytes,
// or nullptr when they do not all lie inside the data (a negative offset
// included). False when the arguments do not parse.
bool scalar_bytes(PyObject* args, const char* format, int width, const uint8_t*& bytes) noexcept {
    // The "y#" code fills this with a pointer into the bytes-like argument and its length; the
    // pointer borrows the argument's memory and is used only during this call.
    BytesArgument data;
    int offset;
    if (!PyArg_ParseTuple(args, format, &data.data, &data.size, &offset)) {
        return false;
    }
    // For example, parse_int32 on 5 bytes at offset 2 has only 3 bytes left, so bytes becomes
    // nullptr. Returning true means only that the arguments parsed, whatever the range.
    bytes = data.bytes().fixed(offset, width);
    return true;
}

// A parser of one fixed-width scalar: the value boxed by `box`, or the zero
// value made by `zero` when the data is too short.
template <const char* format, int width, PyObject* (*box)(const uint8_t*), PyObject* (*zero)()>
PyObject* scalar_parser(PyObject*, PyObject* args) noexcept {
    // Each instantiation is its own function with the METH_VARARGS signature, so the method table
    // lists one per scalar type. bytes is read only after scalar_bytes returned true, and that
    // path always assigns it.
    const uint8_t* bytes;
    if (!scalar_bytes(args, format, width, bytes)) {
        return nullptr;
    }
    // Short data is not an error: no exception is set, and parse_int16 on a single byte returns 0
    // rather than raising.
    return bytes != nullptr ? box(bytes) : zero();
}

PyObject* zero_int() noexcept { return PyLong_FromLong(0); }
PyObject* zero_float() noexcept { return PyFloat_FromDouble(0.0); }
PyObject* false_value() noexcept { return Py_NewRef(Py_False); }

// "y#i" takes a bytes-like object as pointer and length, then a C int offset; the text after the
// colon names the function in argument errors. As constexpr arrays with internal linkage, these
// can be non-type template arguments of scalar_parser.
constexpr char kParseInt8[] = "y#i:parse_int8";
constexpr char kParseInt16[] = "y#i:parse_int16";
constexpr char kParseInt32[] = "y#i:parse_int32";
constexpr char kParseInt64[] = "y#i:parse_int64";
constexpr char kParseFloat32[] = "y#i:parse_float32";
constexpr char kParseFloat64[] = "y#i:parse_float64";
constexpr char kParseBool[] = "y#i:parse_bool";

// The arguments of both row decoders: the data, then the metadata.
struct RowCallArgs {
    BufferView data;
    RowMetadata metadata;

    // Parses and checks the arguments; false with an exception set.
    bool parse(PyObject* args, const char* format) noexcept {
        // When the fast path declines, it leaves no exception and no buffer held. PyArg_ParseTuple
        // then reads all thirteen arguments afresh, overwrites whatever the fast path stored and
        // raises its own error on bad input.
        RowMetadata& m = metadata;
        if (!parse_usual_kinds(args) &&
            !PyArg_ParseTuple(args, format, data.parser_slot(), &m.py_field_type, &m.py_field_size,
                              &m.py_field_trueSize, &m.py_field_offset, &m.py_field_fixedSize,
                              &m.py_field_physField, &m.numFields, &m.nullsAllowed, &m.fixedFieldsSize,
                              &m.numVaryingFields, &m.char_enc, &m.client_enc)) {
            return false;
        }
        return metadata.check();
    }

    // The view points into the held buffer, so it is valid only while this object lives.
    RowBytes bytes() const noexcept { return {data.data(), data.size()}; }

private:
    // Reads the arguments the way the tuple parser would when each is of its
    // usual kind (small plain ints, str without NUL, a contiguous buffer),
    // without interpreting a format per call. Returns false, holding nothing
    // and with no exception set, when any argument needs the parser's rules:
    // the parser then reads them all and raises its own errors.
    bool parse_usual_kinds(PyObject* args) noexcept {
        // Thirteen items in the order of the format: the data at 0, the six lists at 1 to 6, the
        // four ints at 7 to 10 and the two codec names at 11 and 12. Any other count is left to
        // the parser's error.
        if (PyTuple_GET_SIZE(args) != 13) {
            return false;
        }
        PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
        RowMetadata& m = metadata;
        int* const counts[] = {&m.numFields, &m.nullsAllowed, &m.fixedFieldsSize, &m.numVaryingFields};
        for (int i = 0; i < 4; ++i) {
            // Items 7 to 10 go to numFields, nullsAllowed, fixedFieldsSize and numVaryingFields,
            // in that order. A bool, an int subclass or a large int is not read here, since the
            // "i" code has its own rules for those.
            auto* number = reinterpret_cast<PyLongObject*>(items[7 + i]);
            // A compact int holds at most 30 bits, so it always fits an int.
            if (!PyLong_CheckExact(number) || !PyUnstable_Long_IsCompact(number)) {
                return false;
            }
            *counts[i] = static_cast<int>(PyUnstable_Long_CompactValue(number));
        }
        const char** const codec_names[] = {&m.char_enc, &m.client_enc};
        for (int i = 0; i < 2; ++i) {
            Py_ssize_t length;
            // PyUnicode_AsUTF8AndSize keeps the UTF-8 form cached in the str object, so the
            // pointer stays valid as long as the argument does. A str that cannot be encoded, such
            // as one with a lone surrogate, fails with an exception.
            const char* name = PyUnicode_CheckExact(items[11 + i])
                                   ? PyUnicode_AsUTF8AndSize(items[11 + i], &length)
                                   : nullptr;
            // An embedded NUL makes strlen shorter than length: four characters with the third a
            // NUL give strlen 2. The "s" code rejects such a string, so the parser is left to
            // raise that ValueError.
            if (name == nullptr || std::strlen(name) != static_cast<size_t>(length)) {
                // Clears the encoding error if one was set; for a non-str or an embedded NUL there
                // is none, and the call has no effect.
                PyErr_Clear();
                return false;
            }
            *codec_names[i] = name;
        }
        // The six list arguments are stored as borrowed objects, as the "O" code would store them,
        // with no type check at this point.
        PyObject** const lists[] = {&m.py_field_type, &m.py_field_size, &m.py_field_trueSize,
                                    &m.py_field_offset, &m.py_field_fixedSize, &m.py_field_physField};
        for (int i = 0; i < 6; ++i) {
            *lists[i] = items[1 + i];
        }
        // The buffer last: once taken, nothing else can send the call to the parser.
        if (PyObject_GetBuffer(items[0], data.parser_slot(), PyBUF_SIMPLE) != 0) {
            // The error is cleared so that the parser, retrying with "y*", raises its own message
            // for this argument.
            PyErr_Clear();
            return false;
        }
        // "y*" demands a C-contiguous buffer. A buffer that is not contiguous is released before
        // declining, so only the parser's own acquisition is held after the retry.
        if (!PyBuffer_IsContiguous(data.parser_slot(), 'C')) {
            PyBuffer_Release(data.parser_slot());
            return false;
        }
        return true;
    }
};

void raise_short_bitmap() noexcept {
    PyErr_SetString(PyExc_ValueError, "data too short for bitmap");
}

}  // namespace

// The two row decoders have external names, so that profilers find them.
PyObject* c_process_tavix_row(PyObject* module, PyObject* args) noexcept;
PyObject* c_process_tavix_batch(PyObject* module, PyObject* args) noexcept;

PyObject* c_process_tavix_row(PyObject* module, PyObject* args) noexcept {
    RowCallArgs call;
    if (!call.parse(args, "y*OOOOOOiiiiss:process_tavix_row")) {
        return nullptr;
    }
    // row points into call's buffer, so call must outlive decode_row_objects, as it does in this
    // scope.
    const RowBytes row = call.bytes();
    // This check comes before the plan is built, so a row too short for the null bitmap of
    // numFields fields raises this ValueError even when building the plan would also fail.
    if (row.size < bitmap_length(call.metadata.numFields)) {
        raise_short_bitmap();
        return nullptr;
    }
    RowPlan plan;
    // A plan is built from the module's per-interpreter state on every call. A false return is
    // passed up as nullptr, so build must leave an exception set.
    if (!plan.build(module_state(module), call.metadata)) {
        return nullptr;
    }
    // Scratch storage for decode_row_objects; nothing in it is read after the call, whose list or
    // nullptr is returned as is.
    VaryingOffsets varying;
    return decode_row_objects(plan, row, varying);
}

PyObject* c_process_tavix_batch(PyObject* module, PyObject* args) noexcept {
    RowCallArgs call;
    if (!call.parse(args, "y*OOOOOOiiiiss:process_tavix_batch")) {
        return nullptr;
    }
    // No bitmap check comes before decoding here: data may hold several messages, and a short row
    // is found only by the decoder, which reports it in batch.stop.
    RowPlan plan;
    if (!plan.build(module_state(module), call.metadata)) {
        return nullptr;
    }
    ObjectBatch batch;
    // A false return is passed up as nullptr; on success, batch.stop tells how the scan ended and
    // batch.consumed how far it got.
    if (!decode_batch_objects(plan, call.bytes(), true, batch)) {
        return nullptr;
    }
    // A whole row message too short for its bitmap fails the call: the rows
    // before it are dropped.
    if (batch.stop == BatchStop::ShortRow) {
        raise_short_bitmap();
        return nullptr;
    }
    OwnedRef bytes_consumed(PyLong_FromLongLong(batch.consumed));
    if (!bytes_consumed) {
        return nullptr;
    }
    // PyTuple_Pack takes its own reference to each item, so the tuple does not depend on
    // batch.rows or bytes_consumed staying alive.
    return PyTuple_Pack(2, batch.rows.get(), bytes_consumed.get());
}

namespace {


// Each text opens with a signature line ended by "--" and a blank line, which CPython exposes as
// __text_signature__ for inspect. The "/" marks every parameter positional-only, as METH_VARARGS
// passes them.
PyDoc_STRVAR(hello_doc, "hello($module, /, *args)\n--\n\nA greeting; the arguments are ignored.");
PyDoc_STRVAR(decode_str_doc,
             "decode_str($module, data, offset, length, encoding, /)\n--\n\n"
             "The `length` bytes of `data` at `offset`, decoded strictly with the codec `encoding`.\n"
             "ValueError when the range runs past the data.");
PyDoc_STRVAR(decode_var_str_doc,
             "decode_var_str($module, data, offset, encoding, /)\n--\n\n"
             "The body of the length-prefixed text at `offset` (a 16-bit little-endian length that\n"
             "counts itself), decoded strictly; '' when there is no body.");
PyDoc_STRVAR(parse_int8_doc, "parse_int8($module, data, offset, /)\n--\n\n"
                             "The signed 8-bit integer at `offset`; 0 when the data is too short.");
PyDoc_STRVAR(parse_int16_doc, "parse_int16($module, data, offset, /)\n--\n\n"
                              "The signed 16-bit little-endian integer at `offset`; 0 when the data is too short.");
PyDoc_STRVAR(parse_int32_doc, "parse_int32($module, data, offset, /)\n--\n\n"
                              "The signed 32-bit little-endian integer at `offset`; 0 when the data is too short.");
PyDoc_STRVAR(parse_int64_doc, "parse_int64($module, data, offset, /)\n--\n\n"
                              "The signed 64-bit little-endian integer at `offset`; 0 when the data is too short.");
PyDoc_STRVAR(parse_float32_doc, "parse_float32($module, data, offset, /)\n--\n\n"
                                "The little-endian IEEE 754 single at `offset`, widened exactly; 0.0 when the\n"
                                "data is too short.");
PyDoc_STRVAR(parse_float64_doc, "parse_float64($module, data, offset, /)\n--\n\n"
                                "The little-endian IEEE 754 double at `offset`; 0.0 when the data is too short.");
PyDoc_STRVAR(parse_bool_doc, "parse_bool($module, data, offset, /)\n--\n\n"
                             "True when the byte at `offset` is 1; False for any other byte or short data.");
PyDoc_STRVAR(parse_date_doc, "parse_date($module, data, offset, fldlen, /)\n--\n\n"
                             "The date stored at `offset` (a day count from 2000-01-01 in `fldlen` bytes) as\n"
                             "'YYYY-MM-DD'; '0001-01-01' when it cannot be read.");
PyDoc_STRVAR(parse_time_doc, "parse_time($module, data, offset, fldlen, /)\n--\n\n"
                             "The time of day stored at `offset` (microseconds from midnight in `fldlen` bytes)\n"
                             "as 'HH:MM:SS[.ffffff]'; '00:00:00' when it cannot be read.");
PyDoc_STRVAR(parse_timestamp_doc, "parse_timestamp($module, data, offset, fldlen, /)\n--\n\n"
                                  "The timestamp stored at `offset` (microseconds from 2000-01-01 00:00:00) as\n"
                                  "'YYYY-MM-DD HH:MM:SS.ffffff'; only a `fldlen` of 8 is rendered, anything else\n"
                                  "gives '0001-01-01 00:00:00.000000'.");
PyDoc_STRVAR(format_numeric_doc,
             "format_numeric($module, data, offset, chunk_len, scale, /)\n--\n\n"
             "The scaled numeric at `offset`: a coefficient of 4, 8 or 16 bytes chosen by `chunk_len`,\n"
             "times 10**-scale, as a decimal.Decimal (the plain coefficient without the decimal\n"
             "module). ValueError when the coefficient runs past the data.");
PyDoc_STRVAR(process_tavix_row_doc,
             "process_tavix_row($module, data, py_field_type, py_field_size, py_field_trueSize,\n"
             "                  py_field_offset, py_field_fixedSize, py_field_physField, numFields,\n"
             "                  nullsAllowed, fixedFieldsSize, numVaryingFields, char_enc, client_enc, /)\n"
             "--\n\n"
             "Decodes one row (all of `data`) into a list of `numFields` values. A field that\n"
             "cannot be converted is None. ValueError when the row is shorter than its null bitmap.");
PyDoc_STRVAR(process_tavix_batch_doc,
             "process_tavix_batch($module, data, py_field_type, py_field_size, py_field_trueSize,\n"
             "                    py_field_offset, py_field_fixedSize, py_field_physField, numFields,\n"
             "                    nullsAllowed, fixedFieldsSize, numVaryingFields, char_enc, client_enc, /)\n"
             "--\n\n"
             "Decodes the whole row messages at the front of `data`: returns (rows, bytes_consumed).\n"
             "Stops at an incomplete message or one that is not a row. ValueError, and no rows, when\n"
             "a whole row message is shorter than its null bitmap.");

// The table ends with the all-null sentinel CPython looks for. Each scalar_parser instantiation
// pairs a byte width with its box and zero functions, so parse_int16 reads 2 bytes and gives 0 on
// short data.
PyMethodDef c_ext_methods[] = {
    {"hello", c_hello, METH_VARARGS, hello_doc},
    {"decode_str", c_decode_str, METH_VARARGS, decode_str_doc},
    {"decode_var_str", c_decode_var_str, METH_VARARGS, decode_var_str_doc},
    {"parse_int8", scalar_parser<kParseInt8, 1, int8_value, zero_int>, METH_VARARGS, parse_int8_doc},
    {"parse_int16", scalar_parser<kParseInt16, 2, int16_value, zero_int>, METH_VARARGS, parse_int16_doc},
    {"parse_int32", scalar_parser<kParseInt32, 4, int32_value, zero_int>, METH_VARARGS, parse_int32_doc},
    {"parse_int64", scalar_parser<kParseInt64, 8, int64_value, zero_int>, METH_VARARGS, parse_int64_doc},
    {"parse_float32", scalar_parser<kParseFloat32, 4, float32_value, zero_float>, METH_VARARGS, parse_float32_doc},
    {"parse_float64", scalar_parser<kParseFloat64, 8, float64_value, zero_float>, METH_VARARGS, parse_float64_doc},
    {"parse_bool", scalar_parser<kParseBool, 1, bool_value, false_value>, METH_VARARGS, parse_bool_doc},
    {"parse_date", c_parse_date, METH_VARARGS, parse_date_doc},
    {"parse_time", c_parse_time, METH_VARARGS, parse_time_doc},
    {"parse_timestamp", c_parse_timestamp, METH_VARARGS, parse_timestamp_doc},
    {"format_numeric", c_format_numeric, METH_VARARGS, format_numeric_doc},
    {"process_tavix_row", c_process_tavix_row, METH_VARARGS, process_tavix_row_doc},
    {"process_tavix_batch", c_process_tavix_batch, METH_VARARGS, process_tavix_batch_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Py_mod_exec runs module_state_exec on each new module object after its state block is allocated;
// the list ends with the zero slot.
PyModuleDef_Slot c_ext_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_state_exec)},
    // Every interpreter has its own state, so sub-interpreters with their own
    // GIL may import the module. Free-threading is not declared: it is untested.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyDoc_STRVAR(c_ext_doc,
             "Native row decoder of the halvo_raderare driver: the server's binary row format to\n"
             "Python values. The pure-Python twin halvo_raderare.fallback has the same functions.");

// An m_size of sizeof(ModuleState) gives each module object its own zero-filled state block. The
// traverse, clear and free hooks let the garbage collector visit and drop the references that
// state holds.
PyModuleDef c_ext_module = {
    PyModuleDef_HEAD_INIT,
    "c_ext",
    c_ext_doc,
    sizeof(ModuleState),
    c_ext_methods,
    c_ext_slots,
    module_state_traverse,
    module_state_clear,
    module_state_free,
};

}  // namespace
}  // namespace halvo

// PyModuleDef_Init returns the definition rather than a module, which selects multi-phase
// initialisation: each import in each interpreter creates its own module object and state.
PyMODINIT_FUNC PyInit_c_ext(void) {
    return PyModuleDef_Init(&halvo::c_ext_module);
}
