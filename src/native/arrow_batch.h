// Columns in Arrow's memory layout, shared by a batch object and every array
// exported from it, and their export through the Arrow C data interface.
// Everything here is allocated with the interpreter's raw allocator and is
// safe to release from any thread, with or without the interpreter lock:
// Arrow consumers release what they imported whenever they like.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "arrow_abi.h"

namespace halvo {

// Memory aligned to 64 bytes, as Arrow recommends. Move-only.
class ArrowBuffer {
public:
    static constexpr int64_t kAlignment = 64;

    ArrowBuffer() noexcept = default;
    ArrowBuffer(const ArrowBuffer&) = delete;
    ArrowBuffer& operator=(const ArrowBuffer&) = delete;
    ArrowBuffer(ArrowBuffer&& other) noexcept { swap(other); }
    ArrowBuffer& operator=(ArrowBuffer&& other) noexcept {
        ArrowBuffer old(static_cast<ArrowBuffer&&>(other));
        swap(old);
        return *this;
    }
    ~ArrowBuffer() { release(); }

    // Room for `bytes` bytes, the first `keep` of them kept; the rest is
    // zeroed. False when the memory cannot be had (the buffer is unchanged).
    bool reserve(int64_t bytes, int64_t keep) noexcept;
    void release() noexcept;

    uint8_t* data() const noexcept { return data_; }
    int64_t capacity() const noexcept { return capacity_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    void swap(ArrowBuffer& other) noexcept {
        void* base = base_;
        uint8_t* data = data_;
        int64_t capacity = capacity_;
        base_ = other.base_;
        data_ = other.data_;
        capacity_ = other.capacity_;
        other.base_ = base;
        other.data_ = data;
        other.capacity_ = capacity;
    }

    void* base_ = nullptr;
    uint8_t* data_ = nullptr;
    int64_t capacity_ = 0;
};

// The Arrow data of one array: a column, or a child of a struct column.
struct ArrowColumn {
    char format[16] = {};     // the Arrow format string, e.g. "l", "d:38,2", "+s"
    char* name = nullptr;     // owned, raw-allocated; NUL-terminated UTF-8
    int64_t length = 0;
    int64_t null_count = 0;
    int n_buffers = 0;        // 0 (null type), 1 (struct), 2 (fixed width), 3 (utf8)
    ArrowBuffer validity;     // empty when the column has no nulls
    ArrowBuffer values;       // fixed-width values, bits of a boolean, or the bytes of strings
    ArrowBuffer offsets;      // int32 offsets of strings
    int n_children = 0;
    ArrowColumn* children = nullptr;  // raw-allocated array of `n_children`

    ArrowColumn() noexcept = default;
    ArrowColumn(const ArrowColumn&) = delete;
    ArrowColumn& operator=(const ArrowColumn&) = delete;
    ~ArrowColumn();

    // Sets the name (copied); false when it cannot be stored.
    bool set_name(const char* text, size_t length) noexcept;
    // Allocates `count` children; false when they cannot be.
    bool make_children(int count) noexcept;
    // Marks row `index` null, making the validity bitmap on the first null.
    // False when the bitmap cannot be allocated.
    bool set_null(int64_t index, int64_t rows) noexcept;
    // Counts the nulls of the first `length` rows (after truncation too).
    void finish(int64_t rows) noexcept;
};

// The columns of one batch, reference-counted: the batch object holds one
// reference and every exported array node another, so that a child moved
// out by a consumer can outlive its parent.
class BatchData {
public:
    // A new batch of `column_count` empty columns, with one reference; nullptr
    // when it cannot be allocated.
    static BatchData* create(int64_t column_count) noexcept;

    void add_reference() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
    void drop_reference() noexcept;

    int64_t rows = 0;
    int64_t column_count() const noexcept { return column_count_; }
    ArrowColumn& column(int64_t index) noexcept { return columns_[index]; }
    const ArrowColumn& column(int64_t index) const noexcept { return columns_[index]; }

    // True when `other` has the same columns: names and types.
    bool same_schema(const BatchData& other) const noexcept;

    // Exports the batch as a struct array (one child per column) and its
    // schema. False when memory runs out; `out` is then left released.
    bool export_array(ArrowArray* out) noexcept;
    bool export_schema(ArrowSchema* out) const noexcept;

private:
    BatchData() noexcept = default;
    ~BatchData() = default;

    std::atomic<int64_t> references_{1};
    int64_t column_count_ = 0;
    ArrowColumn* columns_ = nullptr;
};

// Releases a struct that a consumer did not take, if it holds anything.
inline void release_if_owned(ArrowSchema* schema) noexcept {
    if (schema->release != nullptr) {
        schema->release(schema);
    }
}
inline void release_if_owned(ArrowArray* array) noexcept {
    if (array->release != nullptr) {
        array->release(array);
    }
}

}  // namespace halvo
