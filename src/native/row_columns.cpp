// The column path. Each field's column type follows from its conversion; the
// rows are located by the same code as the object path, and each located
// value is written straight into its column's Arrow buffers.
#include "row_columns.h"

#include <algorithm>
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
            // Every buffer exists, the bytes too when all the strings are empty.
            if (!column.offsets.reserve((rows + 1) * 4, 0) || !column.values.reserve(0, 0)) {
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

// Whether `codec` (UTF-8 or a byte table) decodes `bytes`: read in place, for
// a text too long to be copied first.
bool decodes(const TextCodec& codec, const uint8_t* bytes, int64_t length) noexcept {
    const TextCodec::ByteTable* table = codec.byte_table();
    if (table == nullptr) {
        return is_well_formed_utf8(bytes, length);
    }
    for (int64_t i = 0; i < length; ++i) {
        if (table->length[bytes[i]] == 0) {
            return false;
        }
    }
    return true;
}

// Copies 8 to 16 bytes as two overlapping words, reading only the input's
// own bytes; returns the two words or-ed, for an ASCII check.
inline uint64_t copy_two_words(uint8_t* out, const uint8_t* in, int64_t length) noexcept {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, in, 8);
    std::memcpy(&tail, in + length - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + length - 8, &tail, 8);
    return head | tail;
}

// Copies `length` bytes; short lengths without a library call. Only the
// input's own bytes are read.
inline void copy_bytes(uint8_t* out, const uint8_t* in, int64_t length) noexcept {
    if (length >= 8 && length <= 16) {
        copy_two_words(out, in, length);
    } else if (length >= 4 && length < 8) {
        uint32_t head;
        uint32_t tail;
        std::memcpy(&head, in, 4);
        std::memcpy(&tail, in + length - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + length - 4, &tail, 4);
    } else if (length < 4) {
        for (int64_t i = 0; i < length; ++i) {
            out[i] = in[i];
        }
    } else {
        std::memcpy(out, in, static_cast<size_t>(length));
    }
}

// Copies `length` bytes and says whether they are all ASCII. Only the
// input's own bytes are read, once.
inline bool copy_ascii_bytes(uint8_t* out, const uint8_t* in, int64_t length) noexcept {
    if (length >= 8 && length <= 16) {
        return (copy_two_words(out, in, length) & 0x8080808080808080ULL) == 0;
    }
    copy_bytes(out, in, length);
    return is_ascii(out, length);
}

// Appends `bytes` as UTF-8 decoded by `codec` (UTF-8 or a byte table).
// Each input byte is read once: the bytes are copied first and checked in
// the copy, so a buffer changing meanwhile gives odd text, never bad UTF-8.
TextOutcome append_native_text(ArrowColumn& column, TextState& text, const TextCodec& codec,
                               const uint8_t* bytes, int64_t length, bool padded, int64_t width) noexcept {
    const int64_t start = text.size;
    const TextCodec::ByteTable* table = codec.byte_table();
    const int64_t most = table != nullptr ? 3 * length : length;
    if (start + length > kMaxStringBytes) {
        // Decoded, it would take at least `length` bytes: no room, unless the
        // codec rejects it, and a null takes none.
        return decodes(codec, bytes, length) ? TextOutcome::Refused : TextOutcome::Null;
    }
    if (!reserve_text(column, text, most)) {
        return TextOutcome::NoMemory;
    }
    uint8_t* out = column.values.data() + start;
    if (table == nullptr) {
        copy_bytes(out, bytes, length);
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
    if (length == 0) {
        return TextOutcome::Appended;  // the column may have no bytes buffer yet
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

// A page of rows, located once (each row's bytes and varying-field offsets),
// then filled column by column: a column's type is dispatched once per page,
// not once per value.
struct Page {
    int64_t first = 0;  // the batch index of the page's first row
    int64_t count = 0;
    RowBytes rows[256];
    VaryingView varying[256];
};
constexpr int64_t kPageRows = sizeof(Page::rows) / sizeof(Page::rows[0]);

// Fills the columns of a batch; the part that needs no Python code, which
// runs without the interpreter lock.
class ColumnFiller {
public:
    ColumnFiller(const RowPlan& plan, BatchData& batch, const ColumnPlan* columns, TextState* texts,
                 Span* const* spans, RowBytes stream, int64_t rows) noexcept
        : plan_(plan), batch_(batch), columns_(columns), texts_(texts), spans_(spans), stream_(stream), rows_(rows) {}

    // Fills rows until the framing's end or a row that is refused; returns
    // the rows taken and sets `consumed` to the bytes of their messages.
    // `varying_storage` holds `entries_per_row` offsets for each of
    // `page_rows` rows: enough for the longest row. Sets `error` when the batch cannot be made.
    int64_t fill(const RowFraming& framing, int64_t* varying_storage, int64_t entries_per_row, int64_t page_rows,
                 int64_t& consumed, FillError& error) noexcept;

private:
    // Fills rows [0, limit) of the page in one column; returns how many it
    // filled (fewer when a row is refused), or -1 when the batch fails.
    template <ColumnType Type, Guard G>
    int64_t fill_column(int64_t index, const ColumnPlan& plan, const Page& page, int64_t limit) noexcept;
    int64_t fill_column_of_type(int64_t index, const ColumnPlan& plan, const Page& page, int64_t limit) noexcept;
    int64_t fill_utf8_column(int64_t index, const FieldPlan& field, const Page& page, int64_t limit) noexcept;

    template <ColumnType Type>
    bool put(int64_t index, const ColumnPlan& plan, ArrowColumn& column, const FieldBytes& located,
             int64_t row) noexcept;
    template <ColumnType Type>
    bool put_null(int64_t index, const ColumnPlan& plan, ArrowColumn& column, int64_t row) noexcept;
    bool fail(FillError::Kind kind, int64_t column, int64_t row) noexcept {
        error_ = {kind, column, row};
        return false;
    }
    bool refuse() noexcept {
        refused_ = true;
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

template <ColumnType Type>
bool ColumnFiller::put_null(int64_t index, const ColumnPlan& plan, ArrowColumn& column, int64_t row) noexcept {
    if constexpr (Type == ColumnType::Text || Type == ColumnType::DecimalText) {
        end_text_row(column, texts_[index], row);
    } else if constexpr (Type == ColumnType::TimeTz) {
        std::memset(column.children[0].values.data() + 8 * row, 0, 8);
        std::memset(column.children[1].values.data() + 4 * row, 0, 4);
    } else if constexpr (Type != ColumnType::Bool) {  // a boolean's value bit stays 0
        std::memset(column.values.data() + plan.value_width * row, 0, static_cast<size_t>(plan.value_width));
    }
    if (!column.set_null(row, rows_)) {
        return fail(FillError::Kind::NoMemory, index, row);
    }
    return true;
}

template <int Width>
void store_le(uint8_t* values, int64_t row, const uint8_t* bytes) noexcept {
    // Little-endian in the row and in the column: the bytes as they are.
    std::memcpy(values + Width * row, bytes, Width);
}

template <ColumnType Type>
bool ColumnFiller::put(int64_t index, const ColumnPlan& plan, ArrowColumn& column, const FieldBytes& located,
                       int64_t row) noexcept {
    if (located.state != FieldBytes::State::Present) {
        if (Type == ColumnType::Bool && located.state == FieldBytes::State::Missing) {
            return true;  // a missing boolean byte is False, not null
        }
        return put_null<Type>(index, plan, column, row);
    }
    const uint8_t* bytes = located.bytes;
    uint8_t* values = column.values.data();
    if constexpr (Type == ColumnType::Bool) {
        values[row >> 3] |= static_cast<uint8_t>((bytes[0] == 1) << (row & 7));
    } else if constexpr (Type == ColumnType::Int8) {
        store_le<1>(values, row, bytes);
    } else if constexpr (Type == ColumnType::Int16) {
        store_le<2>(values, row, bytes);
    } else if constexpr (Type == ColumnType::Int32 || Type == ColumnType::Float32) {
        store_le<4>(values, row, bytes);
    } else if constexpr (Type == ColumnType::Int64 || Type == ColumnType::Float64) {
        store_le<8>(values, row, bytes);
    } else if constexpr (Type == ColumnType::Date32) {
        int32_t days;
        if (!date32_of_day_count(read_signed_le(bytes, plan.field->width), days)) {
            return put_null<Type>(index, plan, column, row);
        }
        std::memcpy(values + 4 * row, &days, 4);
    } else if constexpr (Type == ColumnType::Time64) {
        const int64_t time_us = read_signed_le(bytes, plan.field->width);
        if (!time64_of_count(time_us)) {
            return put_null<Type>(index, plan, column, row);
        }
        std::memcpy(values + 8 * row, &time_us, 8);
    } else if constexpr (Type == ColumnType::Timestamp) {
        int64_t since_1970;
        if (!timestamp_of_count(read_i64_le(bytes), since_1970)) {
            return put_null<Type>(index, plan, column, row);
        }
        std::memcpy(values + 8 * row, &since_1970, 8);
    } else if constexpr (Type == ColumnType::Decimal128) {
        const Coefficient coefficient = read_coefficient(bytes, plan.field->width);
        if (plan.field->width == 16 && !fits_38_digits(coefficient)) {
            return fail(FillError::Kind::TooManyDigits, index, row);
        }
        coefficient_to_le128(coefficient, values + 16 * row);
    } else if constexpr (Type == ColumnType::DecimalText) {
        char digits[kDecimalTextSize];
        const int length = decimal_text(read_coefficient(bytes, plan.field->width), plan.field->parameter, digits);
        TextState& text = texts_[index];
        switch (append_ascii(column, text, digits, length)) {
            case TextOutcome::Appended:
                end_text_row(column, text, row);
                break;
            case TextOutcome::Refused:
                return row == 0 ? fail(FillError::Kind::ValueTooLong, index, row) : refuse();
            default:
                return fail(FillError::Kind::NoMemory, index, row);
        }
    } else if constexpr (Type == ColumnType::Interval) {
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
    } else if constexpr (Type == ColumnType::TimeTz) {
        const TimeAndWord parts = read_time_and_word(bytes, located.length);
        // As halvo_raderare.types reads it: a time within one day, a zone of
        // less than a day, in seconds west of UTC.
        if (!time64_of_count(parts.time) || parts.word <= -86400 || parts.word >= 86400) {
            return put_null<Type>(index, plan, column, row);
        }
        const int32_t utc_offset = -parts.word;
        std::memcpy(column.children[0].values.data() + 8 * row, &parts.time, 8);
        std::memcpy(column.children[1].values.data() + 4 * row, &utc_offset, 4);
    } else if constexpr (Type == ColumnType::Text) {
        TextState& text = texts_[index];
        if (plan.codec->kind() == TextCodec::Kind::Utf8 && plan.field->conversion == Conversion::Text) {
            // The common case: UTF-8 as it is, copied, then checked in the copy.
            const int64_t length = located.length;
            if (text.size + length > kMaxStringBytes) {
                return row == 0 ? fail(FillError::Kind::ValueTooLong, index, row) : refuse();
            }
            if (text.size + length > column.values.capacity() && !reserve_text(column, text, length)) {
                return fail(FillError::Kind::NoMemory, index, row);
            }
            uint8_t* out = column.values.data() + text.size;
            if (!copy_ascii_bytes(out, bytes, length) && !is_well_formed_utf8_beyond_ascii(out, length)) {
                return put_null<Type>(index, plan, column, row);
            }
            text.size += length;
            end_text_row(column, text, row);
            return true;
        }
        const bool padded = plan.field->conversion == Conversion::PaddedText;
        switch (append_native_text(column, text, *plan.codec, bytes, located.length, padded, plan.field->parameter)) {
            case TextOutcome::Appended:
                end_text_row(column, text, row);
                break;
            case TextOutcome::Null:
                return put_null<Type>(index, plan, column, row);
            case TextOutcome::Refused:
                return row == 0 ? fail(FillError::Kind::ValueTooLong, index, row) : refuse();
            case TextOutcome::NoMemory:
                return fail(FillError::Kind::NoMemory, index, row);
        }
    }
    return true;
}

template <ColumnType Type, Guard G>
int64_t ColumnFiller::fill_column(int64_t index, const ColumnPlan& plan, const Page& page, int64_t limit) noexcept {
    ArrowColumn& column = batch_.column(index);
    // Local copies: the stores into the column's bytes could otherwise be
    // taken to change them, and force a reload of every member per value.
    const FieldPlan field = *plan.field;
    const ColumnPlan local_plan{plan.type, plan.value_width, &field, plan.codec, plan.needs_python};
    if constexpr (Type == ColumnType::Int8 || Type == ColumnType::Int16 || Type == ColumnType::Int32 ||
                  Type == ColumnType::Int64 || Type == ColumnType::Float32 || Type == ColumnType::Float64) {
        // The plain scalars: the bytes as they are, or null. A fixed field
        // (the common case) needs one comparison per row for its bytes.
        constexpr int width = Type == ColumnType::Int8 ? 1 : Type == ColumnType::Int16 ? 2
                              : Type == ColumnType::Int32 || Type == ColumnType::Float32 ? 4 : 8;
        uint8_t* const values = column.values.data();
        const int64_t first = page.first;
        if (!field.varying && field.location >= 0) {
            // Everything the loop needs in locals: nothing it calls can change them.
            const int64_t end = field.location + width;
            const int64_t location = field.location;
            const uint8_t null_mask = field.null_mask;
            // A field without a null bit reads the row's size for its byte:
            // never past the end, so the same test serves both.
            const int64_t null_byte = null_mask != 0 ? field.null_byte : INT64_MAX;
            const uint8_t mask = null_mask;
            for (int64_t k = 0; k < limit; ++k) {
                const RowBytes row = page.rows[k];
                const bool null_by_bitmap = null_byte < row.size && (row.data[null_byte] & mask) != 0;
                const bool bitmap_cut_off = mask != 0 && null_byte >= row.size;
                if (null_by_bitmap || bitmap_cut_off || row.size < end) {
                    if (!put_null<Type>(index, local_plan, column, first + k)) {
                        return -1;
                    }
                    continue;
                }
                store_le<width>(values, first + k, row.data + location);
            }
            return limit;
        }
        for (int64_t k = 0; k < limit; ++k) {
            const FieldBytes located = locate_guarded_field<G>(field, page.rows[k], page.varying[k]);
            const int64_t row = first + k;
            if (located.state == FieldBytes::State::Present) {
                store_le<width>(values, row, located.bytes);
            } else if (!put_null<Type>(index, local_plan, column, row)) {
                return -1;
            }
        }
        return limit;
    } else {
        if constexpr (Type == ColumnType::Bool) {
            if (!field.varying && field.location >= 0) {
                // As the plain scalars; a missing byte is False, not null.
                uint8_t* const values = column.values.data();
                const int64_t location = field.location;
                const uint8_t mask = field.null_mask;
                const int64_t null_byte = mask != 0 ? field.null_byte : INT64_MAX;
                for (int64_t k = 0; k < limit; ++k) {
                    const RowBytes row = page.rows[k];
                    const int64_t at = page.first + k;
                    if ((null_byte < row.size && (row.data[null_byte] & mask) != 0) ||
                        (mask != 0 && null_byte >= row.size) || location > row.size) {
                        if (!put_null<Type>(index, local_plan, column, at)) {
                            return -1;
                        }
                    } else if (location < row.size) {
                        values[at >> 3] |= static_cast<uint8_t>((row.data[location] == 1) << (at & 7));
                    }
                }
                return limit;
            }
        }
        if constexpr (Type == ColumnType::Text && G == Guard::Prefixed) {
            if (plan.codec->kind() == TextCodec::Kind::Utf8 && field.conversion == Conversion::Text) {
                return fill_utf8_column(index, field, page, limit);
            }
        }
        for (int64_t k = 0; k < limit; ++k) {
            const FieldBytes located = locate_guarded_field<G>(field, page.rows[k], page.varying[k]);
            if (!put<Type>(index, local_plan, column, located, page.first + k)) {
                return refused_ ? k : -1;
            }
        }
        return limit;
    }
}

// The common text column: length-prefixed UTF-8 as it is, copied and checked
// in the copy, the column's state kept in locals for the page.
int64_t ColumnFiller::fill_utf8_column(int64_t index, const FieldPlan& field, const Page& page,
                                       int64_t limit) noexcept {
    ArrowColumn& column = batch_.column(index);
    TextState& text = texts_[index];
    int64_t size = text.size;
    uint8_t* data = column.values.data();
    int64_t capacity = column.values.capacity();
    uint8_t* const offsets = column.offsets.data();
    const int64_t first = page.first;
    // The field's location and null bit in locals, as for the scalars.
    const int64_t location = field.location;
    const bool varying = field.varying;
    const uint8_t mask = field.null_mask;
    const int64_t null_byte = mask != 0 ? field.null_byte : INT64_MAX;
    for (int64_t k = 0; k < limit; ++k) {
        const RowBytes data_row = page.rows[k];
        const int64_t row = first + k;
        const uint8_t* body = nullptr;
        int64_t length = 0;
        if (!((null_byte < data_row.size && (data_row.data[null_byte] & mask) != 0) ||
              (mask != 0 && null_byte >= data_row.size))) {
            // The length word counts itself; an empty or overrunning text is null.
            const int64_t data_off = varying ? page.varying[k].offset(location) : location;
            if (static_cast<uint64_t>(data_off) <= static_cast<uint64_t>(data_row.size) &&
                data_row.size - data_off >= 2) {
                const int64_t total = read_u16_le(data_row.data + data_off);
                if (total > 2 && total <= data_row.size - data_off) {
                    body = data_row.data + data_off + 2;
                    length = total - 2;
                }
            }
        }
        if (body != nullptr) {
            if (size + length > kMaxStringBytes) {
                text.size = size;
                if (is_well_formed_utf8(body, length)) {  // a null would take no room
                    return row == 0 ? (fail(FillError::Kind::ValueTooLong, index, row), -1) : k;
                }
                const int32_t end = static_cast<int32_t>(size);
                std::memcpy(offsets + 4 * (row + 1), &end, 4);
                if (!column.set_null(row, rows_)) {
                    fail(FillError::Kind::NoMemory, index, row);
                    return -1;
                }
                continue;
            }
            if (size + length > capacity) {
                text.size = size;
                if (!reserve_text(column, text, length)) {
                    fail(FillError::Kind::NoMemory, index, row);
                    return -1;
                }
                data = column.values.data();
                capacity = column.values.capacity();
            }
            uint8_t* out = data + size;
            if (copy_ascii_bytes(out, body, length) || is_well_formed_utf8_beyond_ascii(out, length)) {
                size += length;
                const int32_t end = static_cast<int32_t>(size);
                std::memcpy(offsets + 4 * (row + 1), &end, 4);
                continue;
            }
        }
        const int32_t end = static_cast<int32_t>(size);
        std::memcpy(offsets + 4 * (row + 1), &end, 4);
        if (!column.set_null(row, rows_)) {
            text.size = size;
            fail(FillError::Kind::NoMemory, index, row);
            return -1;
        }
    }
    text.size = size;
    return limit;
}

int64_t ColumnFiller::fill_column_of_type(int64_t index, const ColumnPlan& plan, const Page& page,
                                          int64_t limit) noexcept {
    if (plan.needs_python) {
        // Decoded later, with the lock: only where its bytes are is kept now.
        for (int64_t k = 0; k < limit; ++k) {
            const FieldBytes located = locate_field(*plan.field, page.rows[k], page.varying[k]);
            spans_[index][page.first + k] = located.state == FieldBytes::State::Present
                                                ? Span{located.bytes - stream_.data, located.length}
                                                : Span{0, -1};
        }
        return limit;
    }
    switch (plan.type) {
        case ColumnType::Null: return limit;
        case ColumnType::Bool: return fill_column<ColumnType::Bool, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Int8: return fill_column<ColumnType::Int8, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Int16: return fill_column<ColumnType::Int16, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Int32: return fill_column<ColumnType::Int32, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Int64: return fill_column<ColumnType::Int64, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Float32: return fill_column<ColumnType::Float32, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Float64: return fill_column<ColumnType::Float64, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Date32: return fill_column<ColumnType::Date32, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Time64: return fill_column<ColumnType::Time64, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Timestamp: return fill_column<ColumnType::Timestamp, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Decimal128: return fill_column<ColumnType::Decimal128, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::DecimalText: return fill_column<ColumnType::DecimalText, Guard::Fixed>(index, plan, page, limit);
        case ColumnType::Interval: return fill_column<ColumnType::Interval, Guard::TimeAndWord>(index, plan, page, limit);
        case ColumnType::TimeTz: return fill_column<ColumnType::TimeTz, Guard::TimeAndWord>(index, plan, page, limit);
        case ColumnType::Text:
            return plan.field->guard == Guard::Prefixed
                       ? fill_column<ColumnType::Text, Guard::Prefixed>(index, plan, page, limit)
                       : fill_column<ColumnType::Text, Guard::Fixed>(index, plan, page, limit);
    }
    return limit;
}

int64_t ColumnFiller::fill(const RowFraming& framing, int64_t* varying_storage, int64_t entries_per_row,
                           int64_t page_rows, int64_t& consumed, FillError& error) noexcept {
    FramedRows framed(stream_, framing);
    const int64_t column_count = std::min<int64_t>(batch_.column_count(), plan_.planned_count());
    Page page;
    consumed = 0;
    while (!framed.done()) {
        const int64_t page_start = framed.consumed();
        page.count = 0;
        while (page.count < page_rows && !framed.done()) {
            const int64_t k = page.count++;
            page.rows[k] = framed.next();
            page.varying[k] = plan_.varying_table_length() > 0
                                  ? walk_varying_fields(plan_.fixed_fields_size(), page.rows[k],
                                                        varying_storage + k * entries_per_row,
                                                        varying_entries(plan_, page.rows[k].size),
                                                        plan_.varying_table_length())
                                  : VaryingView{nullptr, 0, 0};
        }
        // The page is filled column by column, yet it ends as row by row
        // decoding would: at the first row that a column refuses (the batch
        // ends before it) or that a column cannot hold (the batch fails with
        // the first such value in row order, then column order). So each
        // column after one of those is filled up to that row only.
        int64_t limit = page.count;
        FillError first_error;
        for (int64_t i = 0; i < column_count; ++i) {
            const ColumnPlan& plan = columns_[i];
            if (plan.field == nullptr) {
                continue;
            }
            refused_ = false;
            const int64_t filled = fill_column_of_type(i, plan, page, limit);
            if (filled < 0) {
                first_error = error_;  // at a row below `limit`: before any found so far
                limit = error_.row - page.first;
            } else if (filled < limit) {
                limit = filled;
                if (first_error.kind != FillError::Kind::None && first_error.row >= page.first + limit) {
                    first_error = FillError{};  // its row is not in the batch
                }
            }
        }
        if (first_error.kind != FillError::Kind::None) {
            error = first_error;
            return page.first;
        }
        if (limit < page.count) {
            // The row waits for the next batch: the rows before it are taken.
            consumed = page_start;
            for (int64_t k = 0; k < limit; ++k) {
                consumed += kRowHeaderSize + page.rows[k].size;
            }
            return page.first + limit;
        }
        consumed = framed.consumed();
        page.first += page.count;
    }
    return page.first;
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

// The part of a batch that needs no Python code, and so runs without the
// interpreter lock for a stream of some size: the framing, the column
// buffers, and the columns whose codecs need no Python. Every allocation here
// comes from the raw allocator.
struct NativeFill {
    RowFraming framing;
    PyMemArray<Span, true> span_storage;
    PyMemArray<int64_t, true> varying_storage;
    FillError error;  // NoMemory, or a value a column cannot hold
    int64_t taken = 0;
    int64_t consumed = 0;

    void run(const RowPlan& plan, BatchData& batch, ColumnPlan* columns, TextState* texts, Span** spans,
             RowBytes stream, int64_t max_rows) noexcept;
};

void NativeFill::run(const RowPlan& plan, BatchData& batch, ColumnPlan* columns, TextState* texts, Span** spans,
                     RowBytes stream, int64_t max_rows) noexcept {
    const FillError no_memory{FillError::Kind::NoMemory, 0, 0};
    if (!framing.scan(stream, plan.bitmap_length(), max_rows)) {
        error = no_memory;
        return;
    }
    const int64_t rows = static_cast<int64_t>(framing.count());
    const int64_t column_count = batch.column_count();
    int64_t python_count = 0;
    for (int64_t i = 0; i < column_count; ++i) {
        ArrowColumn& column = batch.column(i);
        if (!prepare_column(columns[i], column, rows)) {
            error = no_memory;
            return;
        }
        python_count += columns[i].needs_python ? 1 : 0;
        // Text decoded without Python rarely outgrows the rows it comes from:
        // room for them avoids copying as it grows (untouched room costs no
        // memory until written).
        if (column.n_buffers == 3 && !columns[i].needs_python && !column.values.reserve(framing.end(), 0)) {
            error = no_memory;
            return;
        }
    }
    // Where the values of the columns decoded with the lock lie: one span
    // per row and such column.
    const int64_t span_rows = std::max<int64_t>(rows, 1);
    if (python_count > 0 && !span_storage.allocate(static_cast<size_t>(python_count * span_rows))) {
        error = no_memory;
        return;
    }
    for (int64_t i = 0, next = 0; i < column_count; ++i) {
        if (columns[i].needs_python) {
            spans[i] = span_storage.get() + span_rows * next++;
        }
    }
    // Varying-field offsets of a page of rows, sized for the longest row.
    const int64_t entries_per_row = varying_entries(plan, framing.longest_row());
    const int64_t page_rows = std::clamp<int64_t>((int64_t{1} << 20) / std::max<int64_t>(entries_per_row, 1), 1, kPageRows);
    if (!varying_storage.allocate(static_cast<size_t>(page_rows * entries_per_row))) {
        error = no_memory;
        return;
    }
    ColumnFiller filler(plan, batch, columns, texts, spans, stream, rows);
    taken = filler.fill(framing, varying_storage.get(), entries_per_row, page_rows, consumed, error);
}

}  // namespace

bool decode_batch_columns(const RowPlan& plan, PyObject* names, RowBytes stream, int64_t max_rows,
                          ColumnBatch& out) noexcept {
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
    for (int64_t i = 0; i < column_count; ++i) {
        columns[i] = i < plan.planned_count() ? plan_column(plan, plan.field(i)) : ColumnPlan{};
        texts[i] = TextState{};
        spans[i] = nullptr;
    }
    NativeFill fill;
    if (stream.size >= kReleaseLockFromBytes) {
        Py_BEGIN_ALLOW_THREADS
        fill.run(plan, *batch, columns.get(), texts.get(), spans.get(), stream, max_rows);
        Py_END_ALLOW_THREADS
    } else {
        fill.run(plan, *batch, columns.get(), texts.get(), spans.get(), stream, max_rows);
    }
    const FillError& error = fill.error;
    const RowFraming& framing = fill.framing;
    const int64_t rows = static_cast<int64_t>(framing.count());
    int64_t taken = fill.taken;
    int64_t consumed = fill.consumed;
    bool python_columns = false;
    for (int64_t i = 0; i < column_count; ++i) {
        python_columns = python_columns || columns[i].needs_python;
    }
    if (error.kind != FillError::Kind::None) {
        raise_fill_error(error, plan);
        return false;
    }
    if (python_columns &&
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
