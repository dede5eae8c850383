// Compiling the field metadata into a RowPlan, and walking a row's varying
// fields.
#include "row_location.h"

#include <algorithm>
#include <array>

#include "calendar.h"
#include "numeric.h"

namespace halvo {

// The six integers that describe one field.
struct FieldDescriptor {
    int64_t physField;
    int64_t fldtype;
    int64_t fldsize;
    int64_t fldtrueSz;
    int64_t fldoffset;
    int64_t fldfixedSz;
};

namespace {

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

// The six lists, in the order a field's items are read.
std::array<PyObject*, 6> metadata_lists(const RowMetadata& metadata) noexcept {
    return {metadata.py_field_physField, metadata.py_field_type,   metadata.py_field_size,
            metadata.py_field_trueSize,  metadata.py_field_offset, metadata.py_field_fixedSize};
}

// Field `index`, its items read in the order physField, type, size, trueSize,
// offset, fixedSize.
bool read_descriptor(const RowMetadata& metadata, Py_ssize_t index, FieldDescriptor& field) noexcept {
    return read_metadata_item(metadata.py_field_physField, index, field.physField) &&
           read_metadata_item(metadata.py_field_type, index, field.fldtype) &&
           read_metadata_item(metadata.py_field_size, index, field.fldsize) &&
           read_metadata_item(metadata.py_field_trueSize, index, field.fldtrueSz) &&
           read_metadata_item(metadata.py_field_offset, index, field.fldoffset) &&
           read_metadata_item(metadata.py_field_fixedSize, index, field.fldfixedSz);
}

// True while some metadata list has an item at `index`.
bool metadata_describes(const RowMetadata& metadata, Py_ssize_t index) noexcept {
    for (PyObject* list : metadata_lists(metadata)) {
        if (index < PyList_GET_SIZE(list)) {
            return true;
        }
    }
    return false;
}

Py_ssize_t longest_metadata_list(const RowMetadata& metadata) noexcept {
    Py_ssize_t longest = 0;
    for (PyObject* list : metadata_lists(metadata)) {
        longest = std::max(longest, PyList_GET_SIZE(list));
    }
    return longest;
}

// The bytes a Fixed guard takes for a field, or a value below 1 when the
// field can hold no value whatever the row.
int64_t fixed_width(const TypeCode& code, const FieldDescriptor& field) noexcept {
    switch (code.width_rule) {
        case Width::Constant:
            return code.width;
        case Width::Calendar:
            return calendar_width(field.fldsize);
        case Width::Timestamp:
            return field.fldsize >= 8 ? 8 : 0;
        case Width::Coefficient:
            return numeric_coefficient_width(static_cast<int32_t>(field.fldtrueSz));
        case Width::Declared:
            return static_cast<int32_t>(field.fldsize);  // text widths are 32-bit ints
    }
    return 0;
}

}  // namespace

int64_t bitmap_length(int64_t numFields) noexcept {
    return numFields / 8 + (numFields % 8 != 0 ? 1 : 0);
}

bool RowMetadata::check() const noexcept {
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

bool RowPlan::build(ModuleState& state, const RowMetadata& metadata) noexcept {
    state_ = &state;
    field_count_ = metadata.numFields;
    bitmap_length_ = halvo::bitmap_length(metadata.numFields);
    fixed_fields_size_ = metadata.fixedFieldsSize;
    // Only the fields some list describes are planned, so a huge numFields
    // with short lists costs nothing.
    if (!plan_more_fields(std::min<Py_ssize_t>(field_count_, longest_metadata_list(metadata)))) {
        return false;
    }
    // The descriptors are copied out of the lists before any row is decoded,
    // so Python code run by a conversion cannot change them. The lists are
    // measured again for every field: an item's __index__ may resize them.
    for (Py_ssize_t i = 0; i < field_count_ && metadata_describes(metadata, i); ++i) {
        FieldDescriptor field;
        if (!plan_more_fields(i + 1) || !read_descriptor(metadata, i, field) ||
            !plan_field(fields_[i], field, metadata)) {
            return false;
        }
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

bool RowPlan::resolve_codec(CodecRole role, const RowMetadata& metadata) noexcept {
    bool& resolved = role == CodecRole::Client ? client_codec_resolved_ : char_codec_resolved_;
    if (resolved) {
        return true;
    }
    TextCodec& codec = role == CodecRole::Client ? client_codec_ : char_codec_;
    if (!codec.resolve(*state_, role == CodecRole::Client ? metadata.client_enc : metadata.char_enc)) {
        return false;
    }
    resolved = true;
    return true;
}

// Fills `plan` for one field. A field that can hold no value whatever the
// row (a width that leaves nothing to read, a varying index outside the
// table, a codec that does not exist) gets Conversion::None. False with an
// exception set only when resolving a codec ended the call.
bool RowPlan::plan_field(FieldPlan& plan, const FieldDescriptor& field, const RowMetadata& metadata) noexcept {
    const TypeCode& code = type_code(field.fldtype);
    plan = FieldPlan{};
    plan.conversion = code.conversion;
    plan.guard = code.guard;
    plan.codec = code.codec;
    plan.size = field.fldsize;

    // A field has a null bit only inside the bitmap; the bitmap byte may still
    // lie past the end of a short row, which locate_field checks.
    const int64_t byte_idx = field.physField >> 3;
    if (metadata.nullsAllowed != 0 && byte_idx >= 0 && byte_idx < bitmap_length_) {
        plan.null_mask = static_cast<uint8_t>(1U << (field.physField & 7));
        plan.null_byte = 2 + byte_idx;
    }

    // A fixed field's byte offset is a 32-bit int. A varying field's offset is
    // its index in the varying-field table, and outside the table it has no
    // value. Without a table, a field flagged varying has a byte offset too.
    if (field.fldfixedSz != 0 || metadata.numVaryingFields <= 0) {
        plan.location = static_cast<int32_t>(field.fldoffset);
    } else if (field.fldoffset >= 0 && field.fldoffset < metadata.numVaryingFields) {
        plan.varying = true;
        plan.location = field.fldoffset;
    } else {
        plan.conversion = Conversion::None;
    }
    if (plan.conversion == Conversion::None) {
        return true;
    }

    switch (plan.guard) {
        case Guard::Fixed: {
            const int64_t width = fixed_width(code, field);
            if (width < 1) {
                plan.conversion = Conversion::None;
                return true;
            }
            plan.width = static_cast<int32_t>(width);
            break;
        }
        case Guard::TimeAndWord:
            if (field.fldsize < 5) {  // room for a time part and the 4-byte word
                plan.conversion = Conversion::None;
                return true;
            }
            break;
        case Guard::Prefixed:
            break;
    }
    if (plan.conversion == Conversion::Numeric) {
        plan.parameter = static_cast<int32_t>(field.fldsize & 0xFF);  // the scale
    } else if (plan.conversion == Conversion::PaddedText) {
        plan.parameter = static_cast<int32_t>(field.fldsize);  // the width in characters
    }
    if (code.codec != CodecRole::None) {
        if (!resolve_codec(code.codec, metadata)) {
            return false;
        }
        if (!codec(code.codec).usable()) {
            plan.conversion = Conversion::None;
            return true;
        }
    }
    if (plan.varying) {
        varying_table_length_ = std::max(varying_table_length_, plan.location + 1);
    }
    return true;
}

int RowPlan::traverse(visitproc visit, void* arg) const noexcept {
    if (int failed = char_codec_.traverse(visit, arg)) {
        return failed;
    }
    return client_codec_.traverse(visit, arg);
}

bool VaryingOffsets::reserve(const RowPlan& plan, int64_t longest_row) noexcept {
    return offsets_.reserve(static_cast<size_t>(varying_entries(plan, longest_row)));
}

bool VaryingOffsets::locate(const RowPlan& plan, RowBytes row) noexcept {
    const int64_t entries = varying_entries(plan, row.size);
    if (!offsets_.reserve(static_cast<size_t>(entries))) {
        return false;
    }
    const VaryingView view =
        walk_varying_fields(plan.fixed_fields_size(), row, offsets_.get(), entries, plan.varying_table_length());
    walked_ = view.walked;
    walk_end_offset_ = view.end;
    return true;
}

bool RowFraming::scan(RowBytes stream, int64_t bitmap_len, int64_t max_rows) noexcept {
    const uint8_t* const data = stream.data;
    const int64_t size = stream.size;
    int64_t end = end_;
    for (;;) {
        const int64_t left = size - end;  // 0 <= left: `end` only moves over whole messages
        if (left < kRowHeaderSize) {
            // Even one byte says whether a row message starts here.
            stop_ = left == 0 ? BatchStop::End
                              : data[end] == kRowMessageType ? BatchStop::Incomplete : BatchStop::NotRow;
            break;
        }
        const uint8_t* header = data + end;
        if (header[0] != kRowMessageType) {
            stop_ = BatchStop::NotRow;
            break;
        }
        const int64_t tup_len = read_u32_be(header + kRowLengthOffset);
        if (tup_len > left - kRowHeaderSize) {
            stop_ = BatchStop::Incomplete;
            break;
        }
        if (tup_len < bitmap_len) {
            stop_ = BatchStop::ShortRow;
            break;
        }
        if (static_cast<int64_t>(lengths_.size()) >= max_rows) {
            stop_ = BatchStop::Full;
            break;
        }
        if (!lengths_.push_back(static_cast<uint32_t>(tup_len))) {
            end_ = end;
            return false;
        }
        end += kRowHeaderSize + tup_len;
        longest_row_ = tup_len > longest_row_ ? tup_len : longest_row_;
    }
    end_ = end;
    return true;
}

}  // namespace halvo
