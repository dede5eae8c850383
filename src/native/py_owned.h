// Owners for the interpreter resources the module holds: object references,
// buffer views and scratch memory from the interpreter's allocator. Each is
// released by its destructor, so every exit path of a call cleans up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace halvo {

// One strong reference. Constructed from a new reference (or nullptr after a
// failed call); `release()` hands the reference over to the caller.
class OwnedRef {
public:
    OwnedRef() noexcept = default;
    explicit OwnedRef(PyObject* new_reference) noexcept : obj_(new_reference) {}
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : obj_(other.release()) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~OwnedRef() { Py_XDECREF(obj_); }

    // Takes a new reference to a borrowed object.
    static OwnedRef borrow(PyObject* borrowed) noexcept { return OwnedRef(Py_XNewRef(borrowed)); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    PyObject* release() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }

    void reset(PyObject* new_reference = nullptr) noexcept {
        PyObject* old = obj_;
        obj_ = new_reference;
        Py_XDECREF(old);
    }

private:
    PyObject* obj_ = nullptr;
};

// A buffer view filled by argument parsing ("y*"). The parser leaves the view
// empty when it fails, and releasing an empty view does nothing, so the
// destructor can release unconditionally.
class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { PyBuffer_Release(&view_); }

    Py_buffer* parser_slot() noexcept { return &view_; }
    const uint8_t* data() const noexcept { return static_cast<const uint8_t*>(view_.buf); }
    int64_t size() const noexcept { return view_.len; }

private:
    Py_buffer view_{};
};

// An array of trivially copyable values from the interpreter's allocator, so
// that tracemalloc sees it. Empty after a failed allocation.
template <typename T>
class PyMemArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PyMemArray() noexcept = default;
    PyMemArray(const PyMemArray&) = delete;
    PyMemArray& operator=(const PyMemArray&) = delete;
    ~PyMemArray() { PyMem_Free(items_); }

    // Allocates `count` items; false (no exception set) when that is impossible.
    bool allocate(size_t count) noexcept {
        PyMem_Free(items_);
        items_ = nullptr;
        if (count > PY_SSIZE_T_MAX / sizeof(T)) {
            return false;
        }
        // PyMem_Malloc(0) returns a unique pointer, so an empty array is not a failure.
        items_ = static_cast<T*>(PyMem_Malloc(count * sizeof(T)));
        return items_ != nullptr;
    }

    // Changes the size to `count` items, keeping the first ones; false (no
    // exception set, the array unchanged) when that is impossible.
    bool resize(size_t count) noexcept {
        if (count > PY_SSIZE_T_MAX / sizeof(T)) {
            return false;
        }
        T* items = static_cast<T*>(PyMem_Realloc(items_, count * sizeof(T)));
        if (items == nullptr) {
            return false;
        }
        items_ = items;
        return true;
    }

    T* get() const noexcept { return items_; }
    T& operator[](size_t i) const noexcept { return items_[i]; }

private:
    T* items_ = nullptr;
};

// Per-call scratch that lives on the stack up to `InlineCount` items and on
// the interpreter's heap beyond that.
template <typename T, size_t InlineCount>
class ScratchArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // False (no exception set) when the heap part cannot be allocated.
    bool reserve(size_t count) noexcept {
        if (count <= InlineCount) {
            items_ = inline_items_;
            return true;
        }
        if (!heap_.allocate(count)) {
            return false;
        }
        items_ = heap_.get();
        return true;
    }

    T* get() const noexcept { return items_; }
    T& operator[](size_t i) const noexcept { return items_[i]; }

private:
    T inline_items_[InlineCount];
    PyMemArray<T> heap_;
    T* items_ = inline_items_;
};

}  // namespace halvo
