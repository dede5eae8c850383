// Row decoding: the field metadata becomes a per-call plan, then each row is
// located field by field (null bitmap, fixed offsets, varying-field offset
// table) and each field goes to the conversion of its type code.
#include "rows.h"

#include <algorithm>
#include <cstring>

#include "c_ext.h"
#include "py_owned.h"
#include "values.h"

namespace halvo {

namespace {

// Row messages in a stream: the type byte 'Y', eight bytes this module does
// not interpret, the row data length (unsigned 32-bit, big-endian), the row data.
constexpr uint8_t kRowMessageType = 'Y';
constexpr int64_t kRowLengthOffset = 9;
constexpr int64_t kRowHeaderSize = 13;

// Varying-field offsets up to this count live on the stack.
constexpr size_t kInlineVaryingFields = 64;

// What a field's type code turns its bytes into. Codes without a conversion
// map to AlwaysNone, and so do fields that cannot hold a value whatever the
// row (a width below 1, a varying index outside the table, an unknown codec).
enum class FieldKind : uint8_t {
    AlwaysNone,
    Float64,           // 2
    Int32,             // 3
    Float32,           // 4
    Date,              // 6
    Numeric,           // 7
    Time,              // 8
    Timestamp,         // 9
    Interval,          // 10
    TimeTz,            // 11
    Bool,              // 12
    Int8,              // 13
    FixedText,         // 15
    CharText,          // 16, 18, 21, 22, 23, 30, 31, 32, 33
    Int16,             // 19
    Int64,             // 20
    PaddedClientText,  // 25
    ClientText,        // 26
};

FieldKind kind_of_type_code(int64_t fldtype) noexcept {
    switch (fldtype) {
        case 2: return FieldKind::Float64;
        case 3: return FieldKind::Int32;
        case 4: return FieldKind::Float32;
        case 6: return FieldKind::Date;
        case 7: return FieldKind::Numeric;
        case 8: return FieldKind::Time;
        case 9: return FieldKind::Timestamp;
        case 10: return FieldKind::Interval;
        case 11: return FieldKind::TimeTz;
        case 12: return FieldKind::Bool;
        case 13: return FieldKind::Int8;
        case 15: return FieldKind::FixedText;
        case 16: case 18: case 21: case 22: case 23:
        case 30: case 31: case 32: case 33: return FieldKind::CharText;
        case 19: return FieldKind::Int16;
        case 20: return FieldKind::Int64;
        case 25: return FieldKind::PaddedClientText;
        case 26: return FieldKind::ClientText;
        default: return FieldKind::AlwaysNone;
    }
}

// The six integers that describe one field.
struct FieldDescriptor {
    int64_t physField;
    int64_t fldtype;
    int64_t fldsize;
    int64_t fldtrueSz;
    int64_t fldoffset;
    int64_t fldfixedSz;
};

// Everything about a field that does not depend on the row, resolved once per call.
struct FieldPlan {
    FieldKind kind;
    uint8_t null_mask;   // the field's bit in its bitmap byte; 0 when it is never null
    bool varying;        // `location` indexes the varying-field offset table
    uint8_t width;       // bytes read by the fixed-width kinds
    int32_t parameter;   // text width in characters, or numeric scale
    int64_t null_byte;   // row offset of the field's bitmap byte
    int64_t location;    // byte offset of a fixed field, table index of a varying one
    int64_t size;        // fldsize, for intervals and times with zone
};

int64_t bitmap_length(int numFields) noexcept {
    return numFields / 8 + (numFields % 8 != 0 ? 1 : 0);
}

// The arguments shared by both row decoders.
struct RowCallArgs {
    BufferView data;
    PyObject* py_field_type = nullptr;
    PyObject* py_field_size = nullptr;
    PyObject* py_field_trueSize = nullptr;
    PyObject* py_field_offset = nullptr;
    PyObject* py_field_fixedSize = nullptr;
    PyObject* py_field_physField = nullptr;
    int numFields = 0;
    int nullsAllowed = 0;
    int fixedFieldsSize = 0;
    int numVaryingFields = 0;
    const char* char_enc = nullptr;
    const char* client_enc = nullptr;

    // Parses and checks the arguments; false with an exception set.
    bool parse(PyObject* args, const char* format) noexcept {
        if (!parse_usual_kinds(args) &&
            !PyArg_ParseTuple(args, format, data.parser_slot(), &py_field_type, &py_field_size,
                              &py_field_trueSize, &py_field_offset, &py_field_fixedSize,
                              &py_field_physField, &numFields, &nullsAllowed, &fixedFieldsSize,
                              &numVaryingFields, &char_enc, &client_enc)) {
            return false;
        }
        for (PyObject* list : {py_field_type, py_field_size, py_field_trueSize, py_field_offset,
                               py_field_fixedSize, py_field_physField}) {
            if (!PyList_Check(list)) {
                PyErr_SetString(PyExc_TypeError, "field metadata must be lists");
                return false;
            }
        }
        if (numFields < 0) {
            PyErr_Format(PyExc_ValueError, "numFields must not be negative, got %d", numFields);
            return false;
        }
        return true;
    }

    RowBytes bytes() const noexcept { return {data.data(), data.size()}; }

private:
    // Reads the arguments the way the tuple parser would when each is of its
    // usual kind (small plain ints, str without NUL, a contiguous buffer),
    // without interpreting a format per call. Returns false, holding nothing
    // and with no exception set, when any argument needs the parser's rules:
    // the parser then reads them all and raises its own errors.
    bool parse_usual_kinds(PyObject* args) noexcept {
        if (PyTuple_GET_SIZE(args) != 13) {
            return false;
        }
        PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
        int* const counts[] = {&numFields, &nullsAllowed, &fixedFieldsSize, &numVaryingFields};
        for (int i = 0; i < 4; ++i) {
            auto* number = reinterpret_cast<PyLongObject*>(items[7 + i]);
            // A compact int holds at most 30 bits, so it always fits an int.
            if (!PyLong_CheckExact(number) || !PyUnstable_Long_IsCompact(number)) {
                return false;
            }
            *counts[i] = static_cast<int>(PyUnstable_Long_CompactValue(number));
        }
        const char** const codec_names[] = {&char_enc, &client_enc};
        for (int i = 0; i < 2; ++i) {
            Py_ssize_t length;
            const char* name = PyUnicode_CheckExact(items[11 + i])
                                   ? PyUnicode_AsUTF8AndSize(items[11 + i], &length)
                                   : nullptr;
            if (name == nullptr || std::strlen(name) != static_cast<size_t>(length)) {
                PyErr_Clear();
                return false;
            }
            *codec_names[i] = name;
        }
        PyObject** const lists[] = {&py_field_type, &py_field_size, &py_field_trueSize,
                                    &py_field_offset, &py_field_fixedSize, &py_field_physField};
        for (int i = 0; i < 6; ++i) {
            *lists[i] = items[1 + i];
        }
        // The buffer last: once taken, nothing else can send the call to the parser.
        if (PyObject_GetBuffer(items[0], data.parser_slot(), PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            return false;
        }
        if (!PyBuffer_IsContiguous(data.parser_slot(), 'C')) {
            PyBuffer_Release(data.parser_slot());
            return false;
        }
        return true;
    }
};

// A metadata item that is not a plain inline int: converted through
// __index__, which may run Python code.
bool read_metadata_object(PyObject* borrowed, int64_t& value) noexcept {
    const OwnedRef item = OwnedRef::borrow(borrowed);  // kept alive while __index__ runs
    value = PyLong_AsLongLong(item.get());
    return !(value == -1 && PyErr_Occurred());
}

// Item `index` of a metadata list as a signed 64-bit integer, 0 beyond the
// end of the list. False with the interpreter's TypeError or OverflowError
// when the item is not an integer of that range.
inline bool read_metadata_item(PyObject* list, Py_ssize_t index, int64_t& value) noexcept {
    // Checked on every read: an item's __index__ can run code that shrinks the list.
    if (index >= PyList_GET_SIZE(list)) {
        value = 0;
        return true;
    }
    PyObject* item = PyList_GET_ITEM(list, index);
    // The common case: a plain int small enough to be stored inline, which
    // runs no code and cannot fail.
    if (PyLong_CheckExact(item) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
        value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item));
        return true;
    }
    return read_metadata_object(item, value);
}

bool read_descriptor(const RowCallArgs& call, Py_ssize_t index, FieldDescriptor& field) noexcept {
    return read_metadata_item(call.py_field_physField, index, field.physField) &&
           read_metadata_item(call.py_field_type, index, field.fldtype) &&
           read_metadata_item(call.py_field_size, index, field.fldsize) &&
           read_metadata_item(call.py_field_trueSize, index, field.fldtrueSz) &&
           read_metadata_item(call.py_field_offset, index, field.fldoffset) &&
           read_metadata_item(call.py_field_fixedSize, index, field.fldfixedSz);
}

// Creates a list of `length` empty slots that the garbage collector does not
// see until it is filled: conversions may run Python code in between.
PyObject* new_unfilled_list(Py_ssize_t length) noexcept {
    PyObject* list = PyList_New(length);
    if (list != nullptr) {
        PyObject_GC_UnTrack(list);
    }
    return list;
}

PyObject* filled_list(PyObject* list) noexcept {
    PyObject_GC_Track(list);
    return list;
}

// The decoding plan of one call: a FieldPlan per field, the codecs, and the
// scratch table of varying-field offsets reused by every row.
class RowPlan {
public:
    // False with an exception set (TypeError or OverflowError from the
    // metadata, MemoryError).
    bool build(const RowCallArgs& call) noexcept;

    // Makes room for the varying-field offsets of rows up to `longest_row`
    // bytes. False (no exception set) when that memory cannot be had.
    bool reserve_varying_offsets(int64_t longest_row) noexcept;

    int64_t bitmap_length() const noexcept { return bitmap_length_; }

    // The row's values as a new list, or nullptr with an exception set:
    // MemoryError, or an exception that is not an Exception (such as
    // KeyboardInterrupt) raised by Python code a conversion ran. Fields that
    // cannot be converted are None; they never fail the row.
    PyObject* decode(RowBytes row) noexcept;

private:
    bool plan_more_fields(Py_ssize_t count) noexcept;
    FieldPlan plan_field(const FieldDescriptor& field, const RowCallArgs& call) noexcept;
    void plan_null_bit(FieldPlan& plan, const FieldDescriptor& field, int nullsAllowed) const noexcept;
    void plan_conversion(FieldPlan& plan, const FieldDescriptor& field, const RowCallArgs& call) noexcept;
    const TextCodec& char_codec(const RowCallArgs& call) noexcept;
    const TextCodec& client_codec(const RowCallArgs& call) noexcept;
    void locate_varying_fields(RowBytes row) noexcept;
    int64_t varying_field_offset(int64_t index) const noexcept {
        return index < walked_ ? var_offsets_[index] : walk_end_offset_;
    }
    PyObject* field_value(const FieldPlan& field, RowBytes row) const noexcept;
    PyObject* convert(const FieldPlan& field, RowBytes row, int64_t data_off) const noexcept;

    // Fields past the end of every metadata list are described by zeros: type
    // code 0, which is always None. Only the fields before them are planned,
    // so a huge numFields with short lists costs nothing.
    PyMemArray<FieldPlan> fields_;
    Py_ssize_t planned_capacity_ = 0;
    Py_ssize_t planned_count_ = 0;
    Py_ssize_t field_count_ = 0;  // numFields: the length of every row
    int64_t bitmap_length_ = 0;
    int64_t fixed_fields_size_ = 0;
    // The highest varying index a field uses, plus one.
    int64_t varying_table_length_ = 0;
    // Offsets of the varying fields of the current row: the first `walked_`
    // entries; every later one is `walk_end_offset_`.
    ScratchArray<int64_t, kInlineVaryingFields> var_offsets_;
    int64_t varying_capacity_ = 0;
    int64_t walked_ = 0;
    int64_t walk_end_offset_ = 0;
    TextCodec char_codec_;
    TextCodec client_codec_;
    bool char_codec_resolved_ = false;
    bool client_codec_resolved_ = false;
};

void plan_location(FieldPlan& plan, const FieldDescriptor& field, int numVaryingFields) noexcept;

// True while some metadata list has an item at `index`.
bool metadata_describes(const RowCallArgs& call, Py_ssize_t index) noexcept {
    for (PyObject* list : {call.py_field_type, call.py_field_size, call.py_field_trueSize,
                           call.py_field_offset, call.py_field_fixedSize, call.py_field_physField}) {
        if (index < PyList_GET_SIZE(list)) {
            return true;
        }
    }
    return false;
}

Py_ssize_t longest_metadata_list(const RowCallArgs& call) noexcept {
    Py_ssize_t longest = 0;
    for (PyObject* list : {call.py_field_type, call.py_field_size, call.py_field_trueSize,
                           call.py_field_offset, call.py_field_fixedSize, call.py_field_physField}) {
        longest = std::max(longest, PyList_GET_SIZE(list));
    }
    return longest;
}

bool RowPlan::build(const RowCallArgs& call) noexcept {
    field_count_ = call.numFields;
    bitmap_length_ = halvo::bitmap_length(call.numFields);
    fixed_fields_size_ = call.fixedFieldsSize;
    if (!plan_more_fields(std::min<Py_ssize_t>(field_count_, longest_metadata_list(call)))) {
        return false;
    }
    // The descriptors are copied out of the lists before any conversion runs,
    // so Python code run by a conversion cannot change them. The lists are
    // measured again for every field: an item's __index__ may resize them.
    for (Py_ssize_t i = 0; i < field_count_ && metadata_describes(call, i); ++i) {
        FieldDescriptor field;
        if (!plan_more_fields(i + 1) || !read_descriptor(call, i, field)) {
            return false;
        }
        fields_[i] = plan_field(field, call);
        planned_count_ = i + 1;
    }
    return true;
}

// Makes room for at least `count` field plans; false with MemoryError set.
bool RowPlan::plan_more_fields(Py_ssize_t count) noexcept {
    if (count <= planned_capacity_) {
        return true;
    }
    const Py_ssize_t capacity = std::min(field_count_, std::max(count, 2 * planned_capacity_));
    if (!fields_.resize(static_cast<size_t>(capacity))) {
        PyErr_NoMemory();
        return false;
    }
    planned_capacity_ = capacity;
    return true;
}

// Every step of the walk over a row's varying fields moves at least two bytes
// further and needs its length word inside the row, so a row of n bytes sets
// at most n / 2 + 1 entries.
bool RowPlan::reserve_varying_offsets(int64_t longest_row) noexcept {
    varying_capacity_ = std::min(varying_table_length_, longest_row / 2 + 1);
    return var_offsets_.reserve(static_cast<size_t>(varying_capacity_));
}

const TextCodec& RowPlan::char_codec(const RowCallArgs& call) noexcept {
    if (!char_codec_resolved_) {
        char_codec_.resolve(call.char_enc);
        char_codec_resolved_ = true;
    }
    return char_codec_;
}

const TextCodec& RowPlan::client_codec(const RowCallArgs& call) noexcept {
    if (!client_codec_resolved_) {
        client_codec_.resolve(call.client_enc);
        client_codec_resolved_ = true;
    }
    return client_codec_;
}

FieldPlan RowPlan::plan_field(const FieldDescriptor& field, const RowCallArgs& call) noexcept {
    FieldPlan plan{};
    plan.kind = kind_of_type_code(field.fldtype);
    plan.size = field.fldsize;
    plan_null_bit(plan, field, call.nullsAllowed);
    plan_location(plan, field, call.numVaryingFields);
    if (plan.kind != FieldKind::AlwaysNone) {
        plan_conversion(plan, field, call);
    }
    if (plan.varying && plan.kind != FieldKind::AlwaysNone) {
        varying_table_length_ = std::max(varying_table_length_, plan.location + 1);
    }
    return plan;
}

// A field has a null bit only inside the bitmap; the bitmap byte may still
// lie past the end of a short row, which the row walk checks.
void RowPlan::plan_null_bit(FieldPlan& plan, const FieldDescriptor& field, int nullsAllowed) const noexcept {
    const int64_t byte_idx = field.physField >> 3;
    if (nullsAllowed != 0 && byte_idx >= 0 && byte_idx < bitmap_length_) {
        plan.null_mask = static_cast<uint8_t>(1U << (field.physField & 7));
        plan.null_byte = 2 + byte_idx;
    }
}

// A fixed field's byte offset is a 32-bit int. A varying field's offset is
// its index in the varying-field table, and outside the table it has no
// value. Without a table, a field flagged varying has a byte offset too.
void plan_location(FieldPlan& plan, const FieldDescriptor& field, int numVaryingFields) noexcept {
    if (field.fldfixedSz != 0 || numVaryingFields <= 0) {
        plan.location = static_cast<int32_t>(field.fldoffset);
    } else if (field.fldoffset >= 0 && field.fldoffset < numVaryingFields) {
        plan.varying = true;
        plan.location = field.fldoffset;
    } else {
        plan.kind = FieldKind::AlwaysNone;
    }
}

// The constants of the field's conversion. A field that can hold no value
// whatever the row (a width that leaves nothing to read, a codec that does
// not exist) becomes AlwaysNone.
void RowPlan::plan_conversion(FieldPlan& plan, const FieldDescriptor& field, const RowCallArgs& call) noexcept {
    const auto none_unless = [&plan](bool has_value) {
        if (!has_value) {
            plan.kind = FieldKind::AlwaysNone;
        }
    };
    // Text widths are 32-bit ints.
    const int32_t text_width = static_cast<int32_t>(field.fldsize);
    switch (plan.kind) {
        case FieldKind::Float64:
        case FieldKind::Int64:
            plan.width = 8;
            break;
        case FieldKind::Int32:
        case FieldKind::Float32:
            plan.width = 4;
            break;
        case FieldKind::Int16:
            plan.width = 2;
            break;
        case FieldKind::Bool:
        case FieldKind::Int8:
            plan.width = 1;
            break;
        case FieldKind::Timestamp:
            plan.width = 8;
            none_unless(field.fldsize >= 8);
            break;
        case FieldKind::Date:
        case FieldKind::Time:
            plan.width = static_cast<uint8_t>(calendar_width(field.fldsize));
            none_unless(plan.width >= 1);
            break;
        case FieldKind::Numeric:
            plan.width = static_cast<uint8_t>(numeric_coefficient_width(static_cast<int32_t>(field.fldtrueSz)));
            plan.parameter = static_cast<int32_t>(field.fldsize & 0xFF);  // the scale
            break;
        case FieldKind::Interval:
        case FieldKind::TimeTz:
            none_unless(field.fldsize >= 5);  // a time part and a 4-byte word
            break;
        case FieldKind::FixedText:
            plan.parameter = text_width;
            none_unless(text_width >= 1 && char_codec(call).usable());
            break;
        case FieldKind::CharText:
            none_unless(char_codec(call).usable());
            break;
        case FieldKind::PaddedClientText:
            plan.parameter = text_width;
            none_unless(client_codec(call).usable());
            break;
        case FieldKind::ClientText:
            none_unless(client_codec(call).usable());
            break;
        case FieldKind::AlwaysNone:
            break;
    }
}

// Finds the varying-field offsets of one row. Each varying field starts with
// a 16-bit length that counts itself; the next field starts that many bytes
// later, rounded up to an even distance. The walk stops at the first length
// word that does not lie inside the row (or would lie before it), and at a
// length of 0, which would keep it in place: every later field starts where
// it stopped, and those fields fail their own guards or decode from there.
void RowPlan::locate_varying_fields(RowBytes row) noexcept {
    const int64_t entries = std::min(varying_table_length_, varying_capacity_);
    int64_t current_voff = fixed_fields_size_;
    int64_t j = 0;
    while (j < entries) {
        var_offsets_[j++] = current_voff;
        const uint8_t* length_word = row.fixed(current_voff, 2);
        if (length_word == nullptr) {
            break;
        }
        const int64_t vlen = read_u16_le(length_word);
        if (vlen == 0) {
            break;
        }
        current_voff += vlen + (vlen & 1);
    }
    walked_ = j;
    walk_end_offset_ = current_voff;
}

PyObject* RowPlan::decode(RowBytes row) noexcept {
    if (varying_table_length_ > 0) {
        locate_varying_fields(row);
    }
    OwnedRef values(new_unfilled_list(field_count_));
    if (!values) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < planned_count_; ++i) {
        PyObject* value = field_value(fields_[i], row);
        if (value == nullptr) {
            return nullptr;  // the list's empty slots are released as such
        }
        PyList_SET_ITEM(values.get(), i, value);
    }
    for (Py_ssize_t i = planned_count_; i < field_count_; ++i) {
        PyList_SET_ITEM(values.get(), i, Py_NewRef(Py_None));
    }
    return filled_list(values.release());
}

PyObject* RowPlan::field_value(const FieldPlan& field, RowBytes row) const noexcept {
    if (field.null_mask != 0) {
        // A bitmap byte past the end of the row is never read (`null_byte` is
        // never negative).
        if (field.null_byte >= row.size || (row.data[field.null_byte] & field.null_mask) != 0) {
            return Py_NewRef(Py_None);
        }
    }
    // One unsigned comparison rejects both a negative offset and one past the end.
    const int64_t data_off = field.varying ? varying_field_offset(field.location) : field.location;
    if (static_cast<uint64_t>(data_off) > static_cast<uint64_t>(row.size)) {
        return Py_NewRef(Py_None);
    }
    PyObject* value = convert(field, row, data_off);
    if (value == nullptr) {
        // A field that cannot be converted is None; it never fails the row.
        // An interruption (KeyboardInterrupt, SystemExit) is not a failure of
        // the field and ends the call.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return nullptr;
        }
        PyErr_Clear();
        return Py_NewRef(Py_None);
    }
    return value;
}

// A fixed-width scalar boxed by `box`, or None when its bytes do not fit.
template <PyObject* (*box)(const uint8_t*)>
PyObject* fixed_scalar(RowBytes row, int64_t data_off, int width) noexcept {
    const uint8_t* bytes = row.fixed(data_off, width);
    return bytes != nullptr ? box(bytes) : Py_NewRef(Py_None);
}

PyObject* RowPlan::convert(const FieldPlan& field, RowBytes row, int64_t data_off) const noexcept {
    switch (field.kind) {
        case FieldKind::Int32: return fixed_scalar<int32_value>(row, data_off, 4);
        case FieldKind::Int64: return fixed_scalar<int64_value>(row, data_off, 8);
        case FieldKind::Int16: return fixed_scalar<int16_value>(row, data_off, 2);
        case FieldKind::Int8: return fixed_scalar<int8_value>(row, data_off, 1);
        case FieldKind::Float64: return fixed_scalar<float64_value>(row, data_off, 8);
        case FieldKind::Float32: return fixed_scalar<float32_value>(row, data_off, 4);
        case FieldKind::Bool:
            // A missing byte is False, not None.
            return row.holds(data_off) ? bool_value(row.data + data_off) : Py_NewRef(Py_False);
        case FieldKind::CharText:
            return prefixed_text_value(row, data_off, char_codec_);
        case FieldKind::ClientText:
            return prefixed_text_value(row, data_off, client_codec_);
        case FieldKind::PaddedClientText:
            return padded_prefixed_text_value(row, data_off, field.parameter, client_codec_);
        case FieldKind::FixedText: {
            const uint8_t* bytes = row.fixed(data_off, field.parameter);
            return bytes != nullptr ? fixed_text_value(bytes, field.parameter, char_codec_)
                                    : Py_NewRef(Py_None);
        }
        case FieldKind::Date:
        case FieldKind::Time: {
            const uint8_t* bytes = row.fixed(data_off, field.width);
            if (bytes == nullptr) {
                return Py_NewRef(Py_None);
            }
            return field.kind == FieldKind::Date ? date_value(bytes, field.width)
                                                 : time_value(bytes, field.width);
        }
        case FieldKind::Timestamp: {
            const uint8_t* bytes = row.fixed(data_off, 8);
            return bytes != nullptr ? timestamp_value(bytes) : Py_NewRef(Py_None);
        }
        case FieldKind::Numeric: {
            const uint8_t* bytes = row.fixed(data_off, field.width);
            return bytes != nullptr ? numeric_value(bytes, field.width, field.parameter)
                                    : Py_NewRef(Py_None);
        }
        case FieldKind::Interval:
            return interval_value(row, data_off, field.size);
        case FieldKind::TimeTz:
            return timetz_value(row, data_off, field.size);
        case FieldKind::AlwaysNone:
            break;
    }
    return Py_NewRef(Py_None);
}

// The complete row messages at the front of a stream.
struct RowMessages {
    Py_ssize_t count = 0;
    int64_t end = 0;            // bytes they occupy
    int64_t longest_row = 0;    // the longest row data among them
    bool row_too_short = false; // a complete message whose row cannot hold the bitmap
};

RowMessages find_row_messages(RowBytes stream, int64_t bitmap_len) noexcept {
    RowMessages found;
    while (const uint8_t* header = stream.fixed(found.end, kRowHeaderSize)) {
        if (header[0] != kRowMessageType) {
            break;
        }
        const int64_t tup_len = read_u32_be(header + kRowLengthOffset);
        if (stream.fixed(found.end + kRowHeaderSize, tup_len) == nullptr) {
            break;  // incomplete: left to the caller
        }
        if (tup_len < bitmap_len) {
            found.row_too_short = true;
            break;
        }
        ++found.count;
        found.end += kRowHeaderSize + tup_len;
        found.longest_row = std::max(found.longest_row, tup_len);
    }
    return found;
}

void raise_short_bitmap() noexcept {
    PyErr_SetString(PyExc_ValueError, "data too short for bitmap");
}

}  // namespace

PyObject* c_process_tavix_row(PyObject*, PyObject* args) noexcept {
    RowCallArgs call;
    if (!call.parse(args, "y*OOOOOOiiiiss:process_tavix_row")) {
        return nullptr;
    }
    const RowBytes row = call.bytes();
    if (row.size < bitmap_length(call.numFields)) {
        raise_short_bitmap();
        return nullptr;
    }
    RowPlan plan;
    if (!plan.build(call)) {
        return nullptr;
    }
    if (!plan.reserve_varying_offsets(row.size)) {
        return PyErr_NoMemory();
    }
    return plan.decode(row);
}

PyObject* c_process_tavix_batch(PyObject*, PyObject* args) noexcept {
    RowCallArgs call;
    if (!call.parse(args, "y*OOOOOOiiiiss:process_tavix_batch")) {
        return nullptr;
    }
    RowPlan plan;
    if (!plan.build(call)) {
        return nullptr;
    }
    // The framing is checked before any row is decoded, so a row too short
    // for its bitmap fails the call without converting the rows before it.
    const RowBytes stream = call.bytes();
    const RowMessages messages = find_row_messages(stream, plan.bitmap_length());
    if (messages.row_too_short) {
        raise_short_bitmap();
        return nullptr;
    }
    if (!plan.reserve_varying_offsets(messages.longest_row)) {
        return PyErr_NoMemory();
    }
    OwnedRef rows(new_unfilled_list(messages.count));
    if (!rows) {
        return nullptr;
    }
    int64_t message = 0;
    for (Py_ssize_t i = 0; i < messages.count; ++i) {
        const int64_t tup_len = read_u32_be(stream.data + message + kRowLengthOffset);
        PyObject* values = plan.decode({stream.data + message + kRowHeaderSize, tup_len});
        if (values == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(rows.get(), i, values);
        message += kRowHeaderSize + tup_len;
    }
    filled_list(rows.get());
    OwnedRef bytes_consumed(PyLong_FromLongLong(messages.end));
    if (!bytes_consumed) {
        return nullptr;
    }
    return PyTuple_Pack(2, rows.get(), bytes_consumed.get());
}

}  // namespace halvo
