// Row location: the field metadata compiled into a plan (one FieldPlan per
// field, codecs resolved), and, for each row, where each field's bytes are:
// null bitmap, fixed offsets, the varying-field offset table, the guard of
// the field's type code. The object path and the column path both start here
// and differ only in where a located value goes.
#pragma once

#include "module_state.h"
#include "py_owned.h"
#include "row_bytes.h"
#include "text_codec.h"
#include "type_codes.h"

namespace halvo {

struct FieldDescriptor;

// The metadata arguments shared by the row decoders (after the data):
// six lists of per-field integers, four counts and the two codec names.
struct RowMetadata {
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

    // The checks that follow argument parsing: lists, and a numFields of 0
    // or more. False with TypeError or ValueError set.
    bool check() const noexcept;
};

// Everything about a field that does not depend on the row.
struct FieldPlan {
    Conversion conversion;  // None for fields that can hold no value whatever the row
    Guard guard;
    CodecRole codec;
    uint8_t null_mask;      // the field's bit in its bitmap byte; 0 when it is never null
    bool varying;           // `location` indexes the varying-field offset table
    int32_t width;          // bytes a Fixed guard takes
    int32_t parameter;      // text width in characters, or numeric scale
    int64_t null_byte;      // row offset of the field's bitmap byte
    int64_t location;       // byte offset of a fixed field, table index of a varying one
    int64_t size;           // fldsize: the extent of a TimeAndWord field
};

// The compiled form of a row layout: built once, read by any number of
// decodes (also at the same time, and re-entrantly); never changed after
// `build`.
class RowPlan {
public:
    // Reads the metadata and resolves the codecs. False with an exception
    // set: TypeError or OverflowError from a metadata item, MemoryError, or
    // an interruption raised by codec lookup.
    bool build(ModuleState& state, const RowMetadata& metadata) noexcept;

    ModuleState& state() const noexcept { return *state_; }
    Py_ssize_t field_count() const noexcept { return field_count_; }
    // Fields past the planned ones lie past the end of every metadata list:
    // they read as zeros (type code 0) and are always None.
    Py_ssize_t planned_count() const noexcept { return planned_count_; }
    const FieldPlan& field(Py_ssize_t index) const noexcept { return fields_[index]; }
    int64_t bitmap_length() const noexcept { return bitmap_length_; }
    int64_t fixed_fields_size() const noexcept { return fixed_fields_size_; }
    int64_t varying_table_length() const noexcept { return varying_table_length_; }
    const TextCodec& codec(CodecRole role) const noexcept {
        return role == CodecRole::Client ? client_codec_ : char_codec_;
    }

    int traverse(visitproc visit, void* arg) const noexcept;

    // Prepares what the column path needs beyond the object path: the byte
    // tables of single-byte codecs. Part of building: call it before the plan
    // is shared.
    void prepare_for_columns() noexcept {
        char_codec_.prepare_byte_table();
        client_codec_.prepare_byte_table();
    }

private:
    bool plan_more_fields(Py_ssize_t count) noexcept;
    bool plan_field(FieldPlan& plan, const FieldDescriptor& field, const RowMetadata& metadata) noexcept;
    bool resolve_codec(CodecRole role, const RowMetadata& metadata) noexcept;

    ModuleState* state_ = nullptr;
    PyMemArray<FieldPlan> fields_;
    Py_ssize_t planned_capacity_ = 0;
    Py_ssize_t planned_count_ = 0;
    Py_ssize_t field_count_ = 0;  // numFields: the length of every row
    int64_t bitmap_length_ = 0;
    int64_t fixed_fields_size_ = 0;
    int64_t varying_table_length_ = 0;  // the highest varying index a field uses, plus one
    TextCodec char_codec_;
    TextCodec client_codec_;
    bool char_codec_resolved_ = false;
    bool client_codec_resolved_ = false;
};

int64_t bitmap_length(int64_t numFields) noexcept;

// The start offsets of one row's varying fields. Scratch of one decode call:
// never shared between calls, so that a re-entrant call has its own.
// The start offsets of one row's varying fields: the first `walked` from the
// table, every later one `end` (where the walk stopped).
struct VaryingView {
    const int64_t* offsets;
    int64_t walked;
    int64_t end;

    int64_t offset(int64_t index) const noexcept { return index < walked ? offsets[index] : end; }
};

// Finds the varying-field offsets of one row. Each varying field starts with
// a 16-bit length that counts itself; the next field starts that many bytes
// later, rounded up to an even distance. The walk stops at the first length
// word that does not lie inside the row (or would lie before it), and at a
// length of 0, which would keep it in place: every later field starts where
// it stopped, and those fields fail their own guards or decode from there.
// Every step moves at least two bytes further and needs its length word
// inside the row, so a row of n bytes sets at most n / 2 + 1 entries.
inline VaryingView walk_varying_fields(int64_t fixed_fields_size, RowBytes row, int64_t* offsets, int64_t entries,
                                int64_t table_length) noexcept {
    int64_t current_voff = fixed_fields_size;
    int64_t j = 0;
    while (j < entries) {
        offsets[j++] = current_voff;
        if (j == table_length) {
            break;  // no field starts after the last one: its length is not needed
        }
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
    return {offsets, j, current_voff};
}



// The number of table entries a row of `row_size` bytes can set.
inline int64_t varying_entries(const RowPlan& plan, int64_t row_size) noexcept {
    const int64_t most = row_size / 2 + 1;
    return plan.varying_table_length() < most ? plan.varying_table_length() : most;
}

class VaryingOffsets {
public:
    // Makes room for the table of rows up to `longest_row` bytes, so that
    // `locate` allocates nothing for them. False (no exception set) when the
    // memory cannot be had.
    bool reserve(const RowPlan& plan, int64_t longest_row) noexcept;
    // Walks the row's varying area. False (no exception set) when the table
    // for a row this long cannot be allocated.
    bool locate(const RowPlan& plan, RowBytes row) noexcept;

    int64_t offset(int64_t index) const noexcept {
        return index < walked_ ? offsets_[index] : walk_end_offset_;
    }

private:
    ScratchArray<int64_t, 64> offsets_;
    int64_t walked_ = 0;           // entries set by the walk
    int64_t walk_end_offset_ = 0;  // where every later field starts
};

// Where a field's value is, in one row.
struct FieldBytes {
    enum class State : uint8_t {
        None,     // null by the bitmap, outside the row, or a field that holds no value
        Missing,  // its guard failed: too few bytes (a Bool is then False)
        Present,
    };
    State state;
    const uint8_t* bytes;  // Present: the field's bytes (a Prefixed body without its length)
    int64_t length;
};

// Where the value of a field with a conversion is in `row`, for a field whose
// guard is `G` (fields without a conversion are None whatever the row:
// callers skip them).
template <Guard G, typename Varying>
inline FieldBytes locate_guarded_field(const FieldPlan& field, RowBytes row, const Varying& varying) noexcept {
    constexpr FieldBytes none{FieldBytes::State::None, nullptr, 0};
    constexpr FieldBytes missing{FieldBytes::State::Missing, nullptr, 0};
    // A bitmap byte past the end of a short row is never read; such a field
    // is None. `null_byte` is never negative.
    if (field.null_mask != 0 &&
        (field.null_byte >= row.size || (row.data[field.null_byte] & field.null_mask) != 0)) {
        return none;
    }
    const int64_t data_off = field.varying ? varying.offset(field.location) : field.location;
    // One unsigned comparison rejects both a negative offset and one past the end.
    if (static_cast<uint64_t>(data_off) > static_cast<uint64_t>(row.size)) {
        return none;
    }
    if constexpr (G == Guard::Fixed) {
        if (const uint8_t* bytes = row.fixed(data_off, field.width)) {
            return {FieldBytes::State::Present, bytes, field.width};
        }
    } else if constexpr (G == Guard::Prefixed) {
        const PrefixedBody body = read_prefixed(row, data_off);
        if (body.status == PrefixedBody::Status::Present) {
            return {FieldBytes::State::Present, body.body, body.length};
        }
    } else {
        if (const uint8_t* bytes = row.fixed(data_off, field.size)) {
            return {FieldBytes::State::Present, bytes, field.size};
        }
    }
    return missing;
}

template <typename Varying>
inline FieldBytes locate_field(const FieldPlan& field, RowBytes row, const Varying& varying) noexcept {
    switch (field.guard) {
        case Guard::Fixed: return locate_guarded_field<Guard::Fixed>(field, row, varying);
        case Guard::Prefixed: return locate_guarded_field<Guard::Prefixed>(field, row, varying);
        case Guard::TimeAndWord: return locate_guarded_field<Guard::TimeAndWord>(field, row, varying);
    }
    return {FieldBytes::State::None, nullptr, 0};
}

// Row messages in a stream: the type byte 'Y', eight bytes this module does
// not interpret, the row data length (unsigned 32-bit, big-endian), the row
// data.
inline constexpr uint8_t kRowMessageType = 'Y';
inline constexpr int64_t kRowLengthOffset = 9;
inline constexpr int64_t kRowHeaderSize = 13;

// The framing of the whole row messages at the front of a stream: scanned
// once, before any row is decoded, so that Python code run by a conversion
// cannot change what the call decodes, whatever it writes to the buffer.
class RowFraming {
public:
    // Scans at most `max_rows` row messages. False (no exception set) when
    // the lengths cannot be stored.
    bool scan(RowBytes stream, int64_t bitmap_len, int64_t max_rows) noexcept;

    size_t count() const noexcept { return lengths_.size(); }
    // Bytes the scanned messages take.
    int64_t end() const noexcept { return end_; }
    // Why the scan stopped after the scanned messages.
    BatchStop stop() const noexcept { return stop_; }
    // The row data length of message `index`.
    int64_t row_length(size_t index) const noexcept { return lengths_[index]; }
    int64_t longest_row() const noexcept { return longest_row_; }

private:
    GrowingArray<uint32_t, 256> lengths_;
    int64_t end_ = 0;
    int64_t longest_row_ = 0;
    BatchStop stop_ = BatchStop::End;
};

// The row data of the scanned messages, in order.
class FramedRows {
public:
    FramedRows(RowBytes stream, const RowFraming& framing) noexcept : stream_(stream), framing_(framing) {}

    bool done() const noexcept { return next_ == framing_.count(); }
    // Bytes taken by the rows handed out so far.
    int64_t consumed() const noexcept { return position_; }
    RowBytes next() noexcept {
        const int64_t length = framing_.row_length(next_++);
        const RowBytes row{stream_.data + position_ + kRowHeaderSize, length};
        position_ += kRowHeaderSize + length;
        return row;
    }

private:
    RowBytes stream_;
    const RowFraming& framing_;
    size_t next_ = 0;
    int64_t position_ = 0;
};

}  // namespace halvo
