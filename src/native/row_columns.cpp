// The column path. Each field's column type follows from its conversion; the
// rows are located by the same code as the object path, and each located
// value is written straight into its column's Arrow buffers.
#include "row_columns.h"

#include <bit>
#include <climits>
#include <cstdio>

#include "calendar.h"
#include "failures.h"
#include "interval.h"
#include "numeric.h"
#include "text.h"

namespace halvo {

static_assert(std::endian::native == std::endian::little,
              "Arrow buffers are native-endian; the column path writes little-endian values");

namespace {

enum class ColumnType : uint8_t {
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    Float32,
    Float64,
    Date32,
    Time64,
    Timestamp,
    Decimal128,   // decimal128(38, scale) for scales up to 38
    DecimalText,  // the exact text of a numeric whose scale decimal128 cannot hold
    Interval,     // month_day_nano
    TimeTz,       // struct<time: time64[us], utc_offset: int32 seconds>
    Text,         // utf8
};

constexpr int kMaxDecimal128Scale = 38;
constexpr int64_t kMaxStringBytes = INT32_MAX;  // utf8 offsets are 32-bit

struct ColumnPlan {
    ColumnType type = ColumnType::Null;
    int value_width = 0;               // bytes per value in the values buffer
    const FieldPlan* field = nullptr;  // nullptr for the null type
    const TextCodec* codec = nullptr;  // text: the field's codec
    bool needs_python = false;         // text whose codec has no decoder without Python
};

ColumnPlan plan_column(const RowPlan& plan, const FieldPlan& field) noexcept {
    ColumnPlan column;
    column.field = &field;
    switch (field.conversion) {
        case Conversion::None: column.field = nullptr; return column;
        case Conversion::Bool: column.type = ColumnType::Bool; return column;
        case Conversion::Int8: column.type = ColumnType::Int8; column.value_width = 1; return column;
        case Conversion::Int16: column.type = ColumnType::Int16; column.value_width = 2; return column;
        case Conversion::Int32: column.type = ColumnType::Int32; column.value_width = 4; return column;
        case Conversion::Int64: column.type = ColumnType::Int64; column.value_width = 8; return column;
        case Conversion::Float32: column.type = ColumnType::Float32; column.value_width = 4; return column;
        case Conversion::Float64: column.type = ColumnType::Float64; column.value_width = 8; return column;
        case Conversion::Date: column.type = ColumnType::Date32; column.value_width = 4; return column;
        case Conversion::Time: column.type = ColumnType::Time64; column.value_width = 8; return column;
        case Conversion::Timestamp: column.type = ColumnType::Timestamp; column.value_width = 8; return column;
        case Conversion::Numeric:
            if (field.parameter <= kMaxDecimal128Scale) {
                column.type = ColumnType::Decimal128;
                column.value_width = 16;
            } else {
                column.type = ColumnType::DecimalText;
            }
            return column;
        case Conversion::Interval: column.type = ColumnType::Interval; column.value_width = 16; return column;
        case Conversion::TimeTz: column.type = ColumnType::TimeTz; return column;
        case Conversion::Text:
        case Conversion::PaddedText: {
            column.type = ColumnType::Text;
            column.codec = &plan.codec(field.codec);
            column.needs_python = column.codec->kind() != TextCodec::Kind::Utf8 && column.codec->byte_table() == nullptr;
            return column;
        }
    }
    column.field = nullptr;
    return column;
}

void set_format(ArrowColumn& column, const char* format) noexcept {
    std::snprintf(column.format, sizeof column.format, "%s", format);
}

// Formats and buffers for `rows` rows. False when memory runs out.
bool prepare_column(const ColumnPlan& plan, ArrowColumn& column, int64_t rows) noexcept {
    switch (plan.type) {
        case ColumnType::Null: set_format(column, "n"); column.n_buffers = 0; return true;
        case ColumnType::Bool:
            set_format(column, "b");
            column.n_buffers = 2;
            if (!column.values.reserve((rows + 7) / 8, 0)) {
                return false;
            }
            std::memset(column.values.data(), 0, static_cast<size_t>((rows + 7) / 8));
            return true;
        case ColumnType::Int8: set_format(column, "c"); break;
        case ColumnType::Int16: set_format(column, "s"); break;
        case ColumnType::Int32: set_format(column, "i"); break;
        case ColumnType::Int64: set_format(column, "l"); break;
        case ColumnType::Float32: set_format(column, "f"); break;
        case ColumnType::Float64: set_format(column, "g"); break;
        case ColumnType::Date32: set_format(column, "tdD"); break;
        case ColumnType::Time64: set_format(column, "ttu"); break;
        case ColumnType::Timestamp: set_format(column, "tsu:"); break;
        case ColumnType::Decimal128:
            std::snprintf(column.format, sizeof column.format, "d:38,%d", static_cast<int>(plan.field->parameter));
            break;
        case ColumnType::Interval: set_format(column, "tin"); break;
        case ColumnType::DecimalText:
        case ColumnType::Text:
            set_format(column, "u");
            column.n_buffers = 3;
            if (!column.offsets.reserve((rows + 1) * 4, 0)) {
                return false;
            }
            std::memset(column.offsets.data(), 0, 4);
            return true;
        case ColumnType::TimeTz:
            set_format(column, "+s");
            column.n_buffers = 1;
            if (!column.make_children(2) || !column.children[0].set_name("time", 4) ||
                !column.children[1].set_name("utc_offset", 10)) {
                return false;
            }
            set_format(column.children[0], "ttu");
            set_format(column.children[1], "i");
            column.children[0].n_buffers = column.children[1].n_buffers = 2;
            return column.children[0].values.reserve(rows * 8, 0) && column.children[1].values.reserve(rows * 4, 0);
    }
    column.n_buffers = 2;
    return column.values.reserve(rows * plan.value_width, 0);
}

// Why a batch cannot be made, found while the lock is released and raised
// once it is held again.
struct FillError {
    enum class Kind : uint8_t { None, NoMemory, TooManyDigits, IntervalOverflow, ValueTooLong };
    Kind kind = Kind::None;
    int64_t column = 0;
    int64_t row = 0;
};

enum class TextOutcome : uint8_t { Appended, Null, Refused, NoMemory };

// A utf8 column being filled: its bytes so far.
struct TextState {
    int64_t size = 0;
};

// Room for `extra` more bytes of text; false when memory runs out.
bool reserve_text(ArrowColumn& column, const TextState& text, int64_t extra) noexcept {
    const int64_t needed = text.size + extra;
    if (needed <= column.values.capacity()) {
        return true;
    }
    const int64_t grown = std::max<int64_t>({needed, 2 * column.values.capacity(), 4096});
    return column.values.reserve(grown, text.size) || column.values.reserve(needed, text.size);
}

// Ends row `row` of a text column at `text.size`.
void end_text_row(ArrowColumn& column, const TextState& text, int64_t row) noexcept {
    const int32_t end = static_cast<int32_t>(text.size);
    std::memcpy(column.offsets.data() + 4 * (row + 1), &end, 4);
}

// Strips trailing U+0000 from the text appended since `start` and fills it
// with spaces to `width` characters.
TextOutcome pad_text(ArrowColumn& column, TextState& text, int64_t start, int64_t width) noexcept {
    uint8_t* data = column.values.data();
    while (text.size > start && data[text.size - 1] == 0) {
        --text.size;  // in UTF-8 a zero byte is always U+0000
    }
    int64_t characters = 0;
    for (int64_t i = start; i < text.size; ++i) {
        characters += (data[i] & 0xC0) != 0x80;
    }
    if (characters >= width) {
        return TextOutcome::Appended;
    }
    const int64_t spaces = width - characters;
    if (text.size + spaces > kMaxStringBytes) {
        return TextOutcome::Refused;
    }
    if (!reserve_text(column, text, spaces)) {
        return TextOutcome::NoMemory;
    }
    std::memset(column.values.data() + text.size, ' ', static_cast<size_t>(spaces));
    text.size += spaces;
    return TextOutcome::Appended;
}

// Appends `bytes` as UTF-8 decoded by `codec` (UTF-8 or a byte table).
// Each input byte is read once: the bytes are copied first and checked in
// the copy, so a buffer changing meanwhile gives odd text, never bad UTF-8.
TextOutcome append_native_text(ArrowColumn& column, TextState& text, const TextCodec& codec,
                               const uint8_t* bytes, int64_t length, bool padded, int64_t width) noexcept {
    const int64_t start = text.size;
    const TextCodec::ByteTable* table = codec.byte_table();
    const int64_t most = table != nullptr ? 3 * length : length;
    if (start + std::min(most, length) > kMaxStringBytes) {
        return TextOutcome::Refused;
    }
    if (!reserve_text(column, text, most)) {
        return TextOutcome::NoMemory;
    }
    uint8_t* out = column.values.data() + start;
    if (table == nullptr) {
        std::memcpy(out, bytes, static_cast<size_t>(length));
        if (!is_well_formed_utf8(out, length)) {
            return TextOutcome::Null;
        }
        text.size += length;
    } else {
        uint8_t* cursor = out;
        for (int64_t i = 0; i < length; ++i) {
            const uint8_t byte = bytes[i];
            const uint8_t size = table->length[byte];
            if (size == 0) {
                return TextOutcome::Null;  // a byte the codec rejects
            }
            std::memcpy(cursor, table->utf8[byte], 3);  // room for 3 per byte was reserved
            cursor += size;
        }
        text.size += cursor - out;
    }
    if (text.size > kMaxStringBytes) {
        text.size = start;
        return TextOutcome::Refused;
    }
    if (padded) {
        const TextOutcome outcome = pad_text(column, text, start, width);
        if (outcome != TextOutcome::Appended) {
            text.size = start;
            return outcome;
        }
    }
    return TextOutcome::Appended;
}

TextOutcome append_ascii(ArrowColumn& column, TextState& text, const char* chars, int64_t length) noexcept {
    if (text.size + length > kMaxStringBytes) {
        return TextOutcome::Refused;
    }
    if (!reserve_text(column, text, length)) {
        return TextOutcome::NoMemory;
    }
    std::memcpy(column.values.data() + text.size, chars, static_cast<size_t>(length));
    text.size += length;
    return TextOutcome::Appended;
}

// Where the bytes of a value decoded later, with the lock, lie in the stream:
// `length` -1 for a value that is null.
struct Span {
    int64_t start;
    int64_t length;
};

// Fills the columns of a batch, row by row; the part that needs no Python code.
class ColumnFiller {
public:
    ColumnFiller(const RowPlan& plan, BatchData& batch, const ColumnPlan* columns, TextState* texts,
                 Span* const* spans, RowBytes stream, int64_t rows) noexcept
        : plan_(plan), batch_(batch), columns_(columns), texts_(texts), spans_(spans), stream_(stream), rows_(rows) {}

    // Fills rows until the framing's end or a row that is refused; returns
    // the rows taken. Sets `error` when the batch cannot be made.
    int64_t fill(const RowFraming& framing, VaryingOffsets& varying, int64_t& consumed, FillError& error) noexcept;

private:
    // False when the row is refused (set `refused_`) or fails (sets `error_`).
    bool put(int64_t column, const ColumnPlan& plan, const FieldBytes& located, int64_t row) noexcept;
    bool put_null(ArrowColumn& column, const ColumnPlan& plan, int64_t row) noexcept;
    bool fail(FillError::Kind kind, int64_t column, int64_t row) noexcept {
        error_ = {kind, column, row};
        return false;
    }

    const RowPlan& plan_;
    BatchData& batch_;
    const ColumnPlan* columns_;
    TextState* texts_;
    Span* const* spans_;
    RowBytes stream_;
    int64_t rows_;
    bool refused_ = false;
    FillError error_;
};

bool ColumnFiller::put_null(ArrowColumn& column, const ColumnPlan& plan, int64_t row) noexcept {
    switch (plan.type) {
        case ColumnType::Null:
            return true;
        case ColumnType::Bool:
            break;  // the value bit stays 0
        case ColumnType::Text:
        case ColumnType::DecimalText:
            end_text_row(column, texts_[&plan - columns_], row);
            break;
        case ColumnType::TimeTz:
            std::memset(column.children[0].values.data() + 8 * row, 0, 8);
            std::memset(column.children[1].values.data() + 4 * row, 0, 4);
            break;
        default:
            std::memset(column.values.data() + plan.value_width * row, 0, static_cast<size_t>(plan.value_width));
            break;
    }
    if (!column.set_null(row, rows_)) {
        return fail(FillError::Kind::NoMemory, &plan - columns_, row);
    }
    return true;
}

bool ColumnFiller::put(int64_t index, const ColumnPlan& plan, const FieldBytes& located, int64_t row) noexcept {
    ArrowColumn& column = batch_.column(index);
    if (plan.needs_python) {
        // Decoded later, with the lock: only where its bytes are is kept now.
        spans_[index][row] = located.state == FieldBytes::State::Present
                                 ? Span{located.bytes - stream_.data, located.length}
                                 : Span{0, -1};
        return true;
    }
    if (located.state != FieldBytes::State::Present) {
        if (plan.type == ColumnType::Bool && located.state == FieldBytes::State::Missing) {
            return true;  // a missing boolean byte is False, not null
        }
        return put_null(column, plan, row);
    }
    const uint8_t* bytes = located.bytes;
    uint8_t* values = column.values.data();
    switch (plan.type) {
        case ColumnType::Null:
            return true;
        case ColumnType::Bool:
            values[row >> 3] |= static_cast<uint8_t>((bytes[0] == 1) << (row & 7));
            return true;
        case ColumnType::Int8:
        case ColumnType::Int16:
        case ColumnType::Int32:
        case ColumnType::Int64:
        case ColumnType::Float32:
        case ColumnType::Float64:
            // Little-endian in the row and in the column: the bytes as they are.
            std::memcpy(values + plan.value_width * row, bytes, static_cast<size_t>(plan.value_width));
            return true;
        case ColumnType::Date32: {
            int32_t days;
            if (!date32_of_day_count(read_signed_le(bytes, plan.field->width), days)) {
                return put_null(column, plan, row);
            }
            std::memcpy(values + 4 * row, &days, 4);
            return true;
        }
        case ColumnType::Time64: {
            const int64_t time_us = read_signed_le(bytes, plan.field->width);
            if (!time64_of_count(time_us)) {
                return put_null(column, plan, row);
            }
            std::memcpy(values + 8 * row, &time_us, 8);
            return true;
        }
        case ColumnType::Timestamp: {
            int64_t since_1970;
            if (!timestamp_of_count(read_i64_le(bytes), since_1970)) {
                return put_null(column, plan, row);
            }
            std::memcpy(values + 8 * row, &since_1970, 8);
            return true;
        }
        case ColumnType::Decimal128: {
            const Coefficient coefficient = read_coefficient(bytes, plan.field->width);
            if (plan.field->width == 16 && !fits_38_digits(coefficient)) {
                return fail(FillError::Kind::TooManyDigits, index, row);
            }
            coefficient_to_le128(coefficient, values + 16 * row);
            return true;
        }
        case ColumnType::DecimalText: {
            char digits[kDecimalTextSize];
            const int length = decimal_text(read_coefficient(bytes, plan.field->width), plan.field->parameter, digits);
            TextState& text = texts_[index];
            switch (append_ascii(column, text, digits, length)) {
                case TextOutcome::Appended:
                    end_text_row(column, text, row);
                    return true;
                case TextOutcome::Refused:
                    refused_ = true;
                    return false;
                default:
                    return fail(FillError::Kind::NoMemory, index, row);
            }
        }
        case ColumnType::Interval: {
            const TimeAndWord parts = read_time_and_word(bytes, located.length);
            int64_t nanoseconds;
            if (__builtin_mul_overflow(parts.time, int64_t{1000}, &nanoseconds)) {
                return fail(FillError::Kind::IntervalOverflow, index, row);
            }
            const int32_t months = parts.word;
            const int32_t days = 0;
            uint8_t* value = values + 16 * row;
            std::memcpy(value, &months, 4);
            std::memcpy(value + 4, &days, 4);
            std::memcpy(value + 8, &nanoseconds, 8);
            return true;
        }
        case ColumnType::TimeTz: {
            const TimeAndWord parts = read_time_and_word(bytes, located.length);
            // As halvo_raderare.types reads it: a time within one day, a zone
            // of less than a day, in seconds west of UTC.
            if (!time64_of_count(parts.time) || parts.word <= -86400 || parts.word >= 86400) {
                return put_null(column, plan, row);
            }
            const int32_t utc_offset = -parts.word;
            std::memcpy(column.children[0].values.data() + 8 * row, &parts.time, 8);
            std::memcpy(column.children[1].values.data() + 4 * row, &utc_offset, 4);
            return true;
        }
        case ColumnType::Text: {
            TextState& text = texts_[index];
            const bool padded = plan.field->conversion == Conversion::PaddedText;
            switch (append_native_text(column, text, *plan.codec, bytes, located.length, padded, plan.field->parameter)) {
                case TextOutcome::Appended:
                    end_text_row(column, text, row);
                    return true;
                case TextOutcome::Null:
                    return put_null(column, plan, row);
                case TextOutcome::Refused:
                    if (row == 0) {
                        return fail(FillError::Kind::ValueTooLong, index, row);
                    }
                    refused_ = true;
                    return false;
                case TextOutcome::NoMemory:
                    return fail(FillError::Kind::NoMemory, index, row);
            }
            return true;
        }
    }
    return true;
}

int64_t ColumnFiller::fill(const RowFraming& framing, VaryingOffsets& varying, int64_t& consumed,
                           FillError& error) noexcept {
    FramedRows framed(stream_, framing);
    const int64_t column_count = batch_.column_count();
    const Py_ssize_t planned = plan_.planned_count();
    int64_t row = 0;
    for (; !framed.done(); ++row) {
        const int64_t row_start = framed.consumed();
        const RowBytes data = framed.next();
        if (plan_.varying_table_length() > 0) {
            varying.locate(plan_, data);  // reserved for the longest row: allocates nothing
        }
        for (int64_t i = 0; i < column_count && i < planned; ++i) {
            const ColumnPlan& plan = columns_[i];
            if (plan.field == nullptr) {
                continue;
            }
            if (!put(i, plan, locate_field(*plan.field, data, varying), row)) {
                if (refused_ && row > 0) {
                    consumed = row_start;  // the row waits for the next batch
                    return row;
                }
                error = error_.kind != FillError::Kind::None ? error_ : FillError{FillError::Kind::ValueTooLong, i, row};
                return row;
            }
        }
        consumed = framed.consumed();
    }
    return row;
}

// The second pass, with the lock held: text columns whose codec needs
// Python code. False with an exception set; `taken` shrinks when a value
// would take a column past what its offsets address.
bool fill_python_columns(BatchData& batch, const ColumnPlan* columns, TextState* texts,
                         Span* const* spans, RowBytes stream, int64_t& taken, const RowFraming& framing,
                         int64_t& consumed) noexcept {
    for (int64_t index = 0; index < batch.column_count(); ++index) {
        const ColumnPlan& column_plan = columns[index];
        if (column_plan.field == nullptr || !column_plan.needs_python) {
            continue;
        }
        ArrowColumn& column = batch.column(index);
        TextState& text = texts[index];
        for (int64_t row = 0; row < taken; ++row) {
            const Span span = spans[index][row];
            OwnedRef value;
            if (span.length >= 0) {
                const uint8_t* bytes = stream.data + span.start;
                value = OwnedRef(column_plan.field->conversion == Conversion::PaddedText
                                     ? padded_text_value(bytes, span.length, column_plan.field->parameter,
                                                         *column_plan.codec)
                                     : column_plan.codec->decode(bytes, span.length));
                if (!value) {
                    if (failure_ends_call()) {
                        return false;
                    }
                    PyErr_Clear();  // bytes the codec rejects: null, as the object path's None
                }
            }
            if (!value) {
                end_text_row(column, text, row);
                if (!column.set_null(row, framing.count())) {
                    PyErr_NoMemory();
                    return false;
                }
                continue;
            }
            Py_ssize_t length;
            const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), &length);
            if (utf8 == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                    return false;
                }
                PyErr_Clear();
                PyErr_Format(PyExc_ValueError,
                             "column %lld, row %lld: the text decoded by its codec holds a lone surrogate, "
                             "which an Arrow string (UTF-8) cannot hold",
                             static_cast<long long>(index), static_cast<long long>(row));
                return false;
            }
            switch (append_ascii(column, text, utf8, length)) {
                case TextOutcome::Appended:
                    end_text_row(column, text, row);
                    break;
                case TextOutcome::Refused:
                    if (row == 0) {
                        PyErr_Format(PyExc_ValueError,
                                     "column %lld, row 0: a text of %zd bytes is longer than an Arrow string "
                                     "column can address (2**31 - 1 bytes)",
                                     static_cast<long long>(index), length);
                        return false;
                    }
                    // This row and the ones after it wait for the next batch.
                    taken = row;
                    consumed = 0;
                    for (int64_t k = 0; k < row; ++k) {
                        consumed += kRowHeaderSize + framing.row_length(static_cast<size_t>(k));
                    }
                    break;
                default:
                    PyErr_NoMemory();
                    return false;
            }
        }
    }
    return true;
}

void raise_fill_error(const FillError& error, const RowPlan& plan) noexcept {
    const long long column = error.column;
    const long long row = error.row;
    switch (error.kind) {
        case FillError::Kind::None:
        case FillError::Kind::NoMemory:
            PyErr_NoMemory();
            return;
        case FillError::Kind::TooManyDigits:
            PyErr_Format(PyExc_ValueError,
                         "column %lld, row %lld: the numeric has more than the 38 digits of an Arrow "
                         "decimal128(38, %d)",
                         column, row, static_cast<int>(plan.field(error.column).parameter));
            return;
        case FillError::Kind::IntervalOverflow:
            PyErr_Format(PyExc_ValueError,
                         "column %lld, row %lld: the interval's microseconds overflow the 64-bit "
                         "nanoseconds of an Arrow month_day_nano interval",
                         column, row);
            return;
        case FillError::Kind::ValueTooLong:
            PyErr_Format(PyExc_ValueError,
                         "column %lld, row %lld: the text is longer than an Arrow string column can "
                         "address (2**31 - 1 bytes)",
                         column, row);
            return;
    }
}

// Column names: the given ones, or field0, field1...
bool name_columns(BatchData& batch, PyObject* names) noexcept {
    for (int64_t i = 0; i < batch.column_count(); ++i) {
        if (names != Py_None) {
            Py_ssize_t length;
            const char* name = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(names, i), &length);
            if (name == nullptr || !batch.column(i).set_name(name, static_cast<size_t>(length))) {
                return name != nullptr ? (PyErr_NoMemory(), false) : false;
            }
        } else {
            char name[32];
            const int length = std::snprintf(name, sizeof name, "field%lld", static_cast<long long>(i));
            if (!batch.column(i).set_name(name, static_cast<size_t>(length))) {
                PyErr_NoMemory();
                return false;
            }
        }
    }
    return true;
}

// Filling without the lock pays off only past a few pages of rows.
constexpr int64_t kReleaseLockFromBytes = 32 * 1024;

}  // namespace

bool decode_batch_columns(const RowPlan& plan, PyObject* names, RowBytes stream, int64_t max_rows,
                          ColumnBatch& out) noexcept {
    RowFraming framing;
    if (!framing.scan(stream, plan.bitmap_length(), max_rows)) {
        PyErr_NoMemory();
        return false;
    }
    const int64_t rows = static_cast<int64_t>(framing.count());
    const int64_t column_count = plan.field_count();
    BatchData* batch = BatchData::create(column_count);
    if (batch == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    out.data = batch;
    if (!name_columns(*batch, names)) {
        return false;
    }
    PyMemArray<ColumnPlan> columns;
    PyMemArray<TextState> texts;
    PyMemArray<Span*> spans;
    if (!columns.allocate(static_cast<size_t>(column_count)) || !texts.allocate(static_cast<size_t>(column_count)) ||
        !spans.allocate(static_cast<size_t>(column_count))) {
        PyErr_NoMemory();
        return false;
    }
    int64_t python_count = 0;
    for (int64_t i = 0; i < column_count; ++i) {
        columns[i] = i < plan.planned_count() ? plan_column(plan, plan.field(i)) : ColumnPlan{};
        texts[i] = TextState{};
        spans[i] = nullptr;
        if (!prepare_column(columns[i], batch->column(i), rows)) {
            PyErr_NoMemory();
            return false;
        }
        python_count += columns[i].needs_python ? 1 : 0;
    }
    // Where the values of the columns decoded with the lock lie: one span
    // per row and such column.
    PyMemArray<Span, true> span_storage;
    const int64_t span_rows = std::max<int64_t>(rows, 1);
    if (python_count > 0 && !span_storage.allocate(static_cast<size_t>(python_count * span_rows))) {
        PyErr_NoMemory();
        return false;
    }
    for (int64_t i = 0, next = 0; i < column_count; ++i) {
        if (columns[i].needs_python) {
            spans[i] = span_storage.get() + span_rows * next++;
        }
    }
    VaryingOffsets varying;
    if (!varying.reserve(plan, framing.longest_row())) {
        PyErr_NoMemory();
        return false;
    }

    ColumnFiller filler(plan, *batch, columns.get(), texts.get(), spans.get(), stream, rows);
    FillError error;
    int64_t consumed = 0;
    int64_t taken;
    if (framing.end() >= kReleaseLockFromBytes) {
        Py_BEGIN_ALLOW_THREADS
        taken = filler.fill(framing, varying, consumed, error);
        Py_END_ALLOW_THREADS
    } else {
        taken = filler.fill(framing, varying, consumed, error);
    }
    if (error.kind != FillError::Kind::None) {
        raise_fill_error(error, plan);
        return false;
    }
    if (python_count > 0 &&
        !fill_python_columns(*batch, columns.get(), texts.get(), spans.get(), stream, taken, framing, consumed)) {
        return false;
    }
    for (int64_t i = 0; i < column_count; ++i) {
        ArrowColumn& column = batch->column(i);
        column.finish(taken);
        for (int c = 0; c < column.n_children; ++c) {
            column.children[c].finish(taken);
        }
    }
    batch->rows = taken;
    out.consumed = consumed;
    out.stop = taken < rows ? BatchStop::Full : framing.stop();
    return true;
}

}  // namespace halvo
