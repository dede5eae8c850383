// Arrow columns and their export through the C data interface.
#include "arrow_batch.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <new>

namespace halvo {

namespace {

// Raw allocations: thread-safe without the interpreter lock.
template <typename T>
T* raw_array(int64_t count) noexcept {
    // Rejects negative counts and any count whose byte size, count times sizeof(T), would pass
    // PY_SSIZE_T_MAX, so the size computed inside the allocator cannot overflow.
    if (count < 0 || static_cast<uint64_t>(count) > PY_SSIZE_T_MAX / sizeof(T)) {
        return nullptr;
    }
    // A count of zero still allocates one zeroed element, so a non-null result always means
    // success and callers test only for nullptr; every element starts zeroed, not constructed.
    return static_cast<T*>(PyMem_RawCalloc(count == 0 ? 1 : static_cast<size_t>(count), sizeof(T)));
}

// Copies a NUL-terminated string, terminator included, into raw memory; nullptr when the
// allocation fails.
char* raw_string(const char* text) noexcept {
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(PyMem_RawMalloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

}  // namespace

bool ArrowBuffer::reserve(int64_t bytes, int64_t keep) noexcept {
    // Keeps bytes + kAlignment within PY_SSIZE_T_MAX so the sum below cannot overflow; negative
    // sizes fail as well.
    if (bytes < 0 || bytes > PY_SSIZE_T_MAX - kAlignment) {
        return false;
    }
    // Over-allocates by kAlignment bytes so the data pointer can be rounded up inside the block;
    // base_ keeps the unrounded pointer, which is the one freed.
    void* base = PyMem_RawMalloc(static_cast<size_t>(bytes + kAlignment));
    if (base == nullptr) {
        return false;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(base);
    // Rounds up to the next multiple of 64: a block at 0x1008 gives data at 0x1040, 56 bytes in,
    // within the 64 spare bytes.
    uint8_t* data = reinterpret_cast<uint8_t*>((address + kAlignment - 1) & ~static_cast<uintptr_t>(kAlignment - 1));
    if (keep > 0 && data_ != nullptr) {
        // Copies at most the old capacity, so a `keep` larger than the old buffer copies only what
        // exists; this must happen before release() frees the old block.
        std::memcpy(data, data_, static_cast<size_t>(keep < capacity_ ? keep : capacity_));
    }
    release();
    base_ = base;
    data_ = data;
    capacity_ = bytes;
    return true;
}

// Leaves the buffer empty, so a second call does nothing harmful; the destructor and
// move-assignment rely on that.
void ArrowBuffer::release() noexcept {
    PyMem_RawFree(base_);
    base_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
}

// Columns live in raw memory set up by placement new, so children are destroyed by explicit
// destructor calls, recursively, before their array is freed; the three buffers free themselves in
// their own destructors.
ArrowColumn::~ArrowColumn() {
    PyMem_RawFree(name);
    for (int i = 0; i < n_children; ++i) {
        children[i].~ArrowColumn();
    }
    PyMem_RawFree(children);
}

// Copies exactly text_length bytes and appends the NUL, so `text` need not be terminated; the old
// name is freed only after the copy succeeds, leaving it unchanged on failure.
bool ArrowColumn::set_name(const char* text, size_t text_length) noexcept {
    char* copy = static_cast<char*>(PyMem_RawMalloc(text_length + 1));
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, text, text_length);
    copy[text_length] = '\0';
    PyMem_RawFree(name);
    name = copy;
    return true;
}

bool ArrowColumn::make_children(int count) noexcept {
    // raw_array gives zeroed but unconstructed memory, so each child is placement-constructed;
    // n_children is set only afterwards, so a failed allocation leaves the count as it was.
    children = raw_array<ArrowColumn>(count);
    if (children == nullptr) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        new (&children[i]) ArrowColumn();
    }
    n_children = count;
    return true;
}

bool ArrowColumn::set_null(int64_t index, int64_t rows) noexcept {
    // The bitmap is made on the first null with every bit set, so all other rows stay valid;
    // `rows` only sizes it, (rows + 7) / 8 bytes, e.g. 2 bytes for 10 rows.
    if (!validity) {
        const int64_t bytes = (rows + 7) / 8;
        if (!validity.reserve(bytes, 0)) {
            return false;
        }
        std::memset(validity.data(), 0xFF, static_cast<size_t>(bytes));
    }
    // Clears the row's bit, least significant bit first as Arrow orders them: row 10 is bit 2 of
    // byte 1, so byte 1 is ANDed with 0xFB.
    validity.data()[index >> 3] &= static_cast<uint8_t>(~(1U << (index & 7)));
    return true;
}

void ArrowColumn::finish(int64_t rows) noexcept {
    length = rows;
    // A column with no buffers can only hold nulls, so every row counts as null.
    if (n_buffers == 0) {  // the null type
        null_count = rows;
        return;
    }
    null_count = 0;
    // No bitmap means no row was ever set null, so the count stays zero.
    if (!validity) {
        return;
    }
    const uint8_t* bits = validity.data();
    int64_t present = 0;
    const int64_t whole_bytes = rows / 8;
    // Whole bytes are counted with popcount and the tail bit by bit, so bits past `rows` in the
    // last byte, still set by the memset, are never counted: for 10 rows byte 0 is popcounted,
    // then bits 0 and 1 of byte 1 are tested.
    for (int64_t i = 0; i < whole_bytes; ++i) {
        present += std::popcount(static_cast<unsigned>(bits[i]));
    }
    for (int64_t i = whole_bytes * 8; i < rows; ++i) {
        present += (bits[i >> 3] >> (i & 7)) & 1;
    }
    // Nulls are the rows whose bit is clear.
    null_count = rows - present;
}

BatchData* BatchData::create(int64_t column_count) noexcept {
    // The constructor is private, so the object is placement-constructed in raw memory here and
    // destroyed the same way in drop_reference; it starts with one reference.
    void* memory = PyMem_RawMalloc(sizeof(BatchData));
    if (memory == nullptr) {
        return nullptr;
    }
    BatchData* batch = new (memory) BatchData();
    batch->columns_ = raw_array<ArrowColumn>(column_count);
    if (batch->columns_ == nullptr) {
        // On failure the half-made batch is destroyed and freed directly, not through
        // drop_reference, since it has no constructed columns.
        batch->~BatchData();
        PyMem_RawFree(memory);
        return nullptr;
    }
    for (int64_t i = 0; i < column_count; ++i) {
        new (&batch->columns_[i]) ArrowColumn();
    }
    // Set only after every column is constructed, so the count always matches what the destructor
    // loop may touch.
    batch->column_count_ = column_count;
    return batch;
}

void BatchData::drop_reference() noexcept {
    // fetch_sub returns the count before the decrement, so only the holder that takes it from 1 to
    // 0 frees the batch; acq_rel makes every other holder's earlier accesses happen before the
    // destruction.
    if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Mirrors create: columns destroyed by hand, their array freed, then the object itself.
    for (int64_t i = 0; i < column_count_; ++i) {
        columns_[i].~ArrowColumn();
    }
    PyMem_RawFree(columns_);
    this->~BatchData();
    PyMem_RawFree(this);
}

namespace {

// Releases and frees the children of a node (an array's or a schema's),
// those a consumer moved out excepted: it releases them itself.
template <typename Struct>
void release_children(Struct** children, int64_t count) noexcept {
    for (int64_t i = 0; i < count; ++i) {
        // A null slot is a child whose allocation failed; a non-null child whose release is
        // nullptr still has its struct memory freed here.
        if (children[i] != nullptr) {
            release_if_owned(children[i]);
            PyMem_RawFree(children[i]);
        }
    }
    PyMem_RawFree(children);
}

// ---------------------------------------------------------------------------
// Arrays. Every node (the batch's struct array and each column or child)
// holds its own reference to the batch data, so each can be released on its
// own, in any order.

struct ArrayNode {
    // One reference to the batch, dropped when the node is released.
    BatchData* batch;
    // The ArrowArray's buffers pointer points into this array, so it stays valid until the node is
    // released; the pointers themselves point into the batch's columns.
    const void* buffers[3];
    // Raw-allocated ArrowArray structs owned by the node; a slot is null where its allocation
    // failed or was not reached.
    ArrowArray** children;
    int64_t n_children;
};

void release_array_node(ArrowArray* array) noexcept {
    auto* node = static_cast<ArrayNode*>(array->private_data);
    // Children go first, then the batch reference, whose drop may free the columns the buffers
    // point into, then the node; setting release to nullptr marks the struct released as the C
    // data interface requires.
    release_children(node->children, node->n_children);
    node->batch->drop_reference();
    PyMem_RawFree(node);
    array->release = nullptr;
}

// Makes `out` a node of `batch` with the given buffers and room for
// `n_children` children, which the caller then exports. False when memory
// runs out (nothing is held then).
bool start_array_node(BatchData* batch, ArrowArray* out, int64_t length, int64_t null_count,
                      int n_buffers, const void* const* buffers, int64_t n_children) noexcept {
    // Zeroed so that an unfinished node has null children and a null batch.
    auto* node = static_cast<ArrayNode*>(PyMem_RawCalloc(1, sizeof(ArrayNode)));
    if (node == nullptr) {
        return false;
    }
    // Zeroed slots let release_children skip children not yet allocated when a later export fails.
    node->children = raw_array<ArrowArray*>(n_children);
    if (node->children == nullptr) {
        PyMem_RawFree(node);
        return false;
    }
    // Only n_buffers entries are copied; the node has room for three, the most any column layout
    // uses.
    for (int i = 0; i < n_buffers; ++i) {
        node->buffers[i] = buffers[i];
    }
    node->n_children = n_children;
    node->batch = batch;
    // The reference is taken only after every allocation succeeded, so a false return holds
    // nothing and `out` is untouched; the array gets offset 0 and no dictionary.
    batch->add_reference();
    *out = ArrowArray{length, null_count, 0, n_buffers, n_children, node->buffers,
                      node->children, nullptr, release_array_node, node};
    return true;
}

bool export_column_array(BatchData* batch, const ArrowColumn& column, ArrowArray* out) noexcept {
    // Buffer order follows the Arrow layouts: validity first, then the values for fixed-width
    // types, or the offsets then the string bytes for utf8; a struct has only validity and the
    // null type none. Validity is nullptr when the column had no nulls.
    const void* buffers[3] = {column.validity.data(), nullptr, nullptr};
    if (column.n_buffers == 2) {
        buffers[1] = column.values.data();
    } else if (column.n_buffers == 3) {
        buffers[1] = column.offsets.data();
        buffers[2] = column.values.data();
    }
    if (!start_array_node(batch, out, column.length, column.null_count, column.n_buffers, buffers,
                          column.n_children)) {
        return false;
    }
    auto* node = static_cast<ArrayNode*>(out->private_data);
    // Each child node takes its own batch reference, so a consumer may move out a child and keep
    // it after releasing this node.
    for (int i = 0; i < column.n_children; ++i) {
        node->children[i] = static_cast<ArrowArray*>(PyMem_RawCalloc(1, sizeof(ArrowArray)));
        if (node->children[i] == nullptr || !export_column_array(batch, column.children[i], node->children[i])) {
            // Releasing the parent also releases the children already exported and frees the
            // failed slot, whose release is nullptr.
            release_array_node(out);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Schemas: each node owns copies of its strings.

struct SchemaNode {
    char* format;
    char* name;
    ArrowSchema** children;
    int64_t n_children;
};

void release_schema_node(ArrowSchema* schema) noexcept {
    auto* node = static_cast<SchemaNode*>(schema->private_data);
    release_children(node->children, node->n_children);
    // PyMem_RawFree ignores nullptr, which lets start_schema_node use this release after a failed
    // string copy.
    PyMem_RawFree(node->format);
    PyMem_RawFree(node->name);
    PyMem_RawFree(node);
    schema->release = nullptr;
}

bool start_schema_node(ArrowSchema* out, const char* format, const char* name, int64_t flags,
                       int64_t n_children) noexcept {
    auto* node = static_cast<SchemaNode*>(PyMem_RawCalloc(1, sizeof(SchemaNode)));
    if (node == nullptr) {
        return false;
    }
    node->format = raw_string(format);
    node->name = raw_string(name);
    node->children = raw_array<ArrowSchema*>(n_children);
    node->n_children = n_children;
    *out = ArrowSchema{node->format, node->name, nullptr, flags, n_children, node->children,
                       nullptr, release_schema_node, node};
    // `out` is filled before this check so that release_schema_node can serve as the single
    // cleanup path.
    if (node->format == nullptr || node->name == nullptr || node->children == nullptr) {
        // `children` may be nullptr here and holds nothing exported yet, so the count is zeroed
        // before the release walks it.
        node->n_children = 0;
        release_schema_node(out);
        return false;
    }
    return true;
}

bool export_column_schema(const ArrowColumn& column, ArrowSchema* out) noexcept {
    // A null name is exported as the empty string; every column is flagged nullable, whether or
    // not it has nulls.
    if (!start_schema_node(out, column.format, column.name != nullptr ? column.name : "", ARROW_FLAG_NULLABLE,
                           column.n_children)) {
        return false;
    }
    auto* node = static_cast<SchemaNode*>(out->private_data);
    // Recurses the same way export_column_array does, so the schema tree matches the array tree
    // node for node.
    for (int i = 0; i < column.n_children; ++i) {
        node->children[i] = static_cast<ArrowSchema*>(PyMem_RawCalloc(1, sizeof(ArrowSchema)));
        if (node->children[i] == nullptr || !export_column_schema(column.children[i], node->children[i])) {
            release_schema_node(out);
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

bool same_column(const ArrowColumn& a, const ArrowColumn& b) noexcept {
    // Compares format, name (null equal to empty) and child count, then children recursively;
    // lengths, nulls and buffers are not compared, so batches of different sizes share a schema.
    if (std::strcmp(a.format, b.format) != 0 || std::strcmp(a.name != nullptr ? a.name : "", b.name != nullptr ? b.name : "") != 0 ||
        a.n_children != b.n_children) {
        return false;
    }
    for (int i = 0; i < a.n_children; ++i) {
        if (!same_column(a.children[i], b.children[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool BatchData::same_schema(const BatchData& other) const noexcept {
    // Column counts first, so the loop never indexes past the other batch's columns.
    if (column_count_ != other.column_count_) {
        return false;
    }
    for (int64_t i = 0; i < column_count_; ++i) {
        if (!same_column(columns_[i], other.columns_[i])) {
            return false;
        }
    }
    return true;
}

bool BatchData::export_array(ArrowArray* out) noexcept {
    const void* no_validity[1] = {nullptr};
    // The batch's own struct array has one buffer, a null validity bitmap, no nulls, and `rows` as
    // its length.
    if (!start_array_node(this, out, rows, 0, 1, no_validity, column_count_)) {
        // start_array_node leaves `out` unchanged on failure; marking it released keeps the
        // promise that `out` is left released.
        out->release = nullptr;
        return false;
    }
    auto* node = static_cast<ArrayNode*>(out->private_data);
    for (int64_t i = 0; i < column_count_; ++i) {
        node->children[i] = static_cast<ArrowArray*>(PyMem_RawCalloc(1, sizeof(ArrowArray)));
        if (node->children[i] == nullptr || !export_column_array(this, columns_[i], node->children[i])) {
            release_array_node(out);
            return false;
        }
    }
    return true;
}

bool BatchData::export_schema(ArrowSchema* out) const noexcept {
    // A record batch travels as a struct array: one child per column.
    if (!start_schema_node(out, "+s", "", 0, column_count_)) {
        out->release = nullptr;
        return false;
    }
    auto* node = static_cast<SchemaNode*>(out->private_data);
    for (int64_t i = 0; i < column_count_; ++i) {
        node->children[i] = static_cast<ArrowSchema*>(PyMem_RawCalloc(1, sizeof(ArrowSchema)));
        if (node->children[i] == nullptr || !export_column_schema(columns_[i], node->children[i])) {
            release_schema_node(out);
            return false;
        }
    }
    return true;
}

}  // namespace halvo
