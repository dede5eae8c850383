// Owners for the interpreter resources the module holds: object references,
// buffer views and scratch memory from the interpreter's allocator. Each is
// released by its destructor, so every exit path of a call cleans up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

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

// A buffer view, released by the destructor. Filled either by argument
// parsing ("y*"), which leaves it empty when it fails, or by `acquire`.
// Releasing an empty view does nothing. Move-only: a moved-from view is empty.
class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    BufferView(BufferView&& other) noexcept : view_(other.view_) { other.view_ = Py_buffer{}; }
    BufferView& operator=(BufferView&& other) noexcept {
        if (this != &other) {
            PyBuffer_Release(&view_);
            view_ = other.view_;
            other.view_ = Py_buffer{};
        }
        return *this;
    }
    ~BufferView() { PyBuffer_Release(&view_); }

    // Takes a read view of the bytes of `object`, which must offer a
    // C-contiguous buffer. False with the interpreter's TypeError otherwise.
    bool acquire(PyObject* object) noexcept {
        PyBuffer_Release(&view_);
        if (PyBytes_CheckExact(object)) {
            // Immutable, and kept alive by the caller for the call: read in
            // place, with nothing to release.
            view_ = Py_buffer{};
            view_.buf = PyBytes_AS_STRING(object);
            view_.len = PyBytes_GET_SIZE(object);
            return true;
        }
        if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) {
            return false;
        }
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            PyBuffer_Release(&view_);
            PyErr_Format(PyExc_TypeError, "a contiguous buffer is required, not '%.100s'",
                         Py_TYPE(object)->tp_name);
            return false;
        }
        return true;
    }

    Py_buffer* parser_slot() noexcept { return &view_; }
    const uint8_t* data() const noexcept { return static_cast<const uint8_t*>(view_.buf); }
    int64_t size() const noexcept { return view_.len; }

private:
    Py_buffer view_{};
};

// An array of trivially copyable values from the interpreter's allocator, so
// that tracemalloc sees it. Empty after a failed allocation. The raw
// allocator (`Raw`) may be used without the interpreter lock.
template <typename T, bool Raw = false>
class PyMemArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PyMemArray() noexcept = default;
    PyMemArray(const PyMemArray&) = delete;
    PyMemArray& operator=(const PyMemArray&) = delete;
    ~PyMemArray() { free_items(items_); }

    // Allocates `count` items; false (no exception set) when that is impossible.
    bool allocate(size_t count) noexcept {
        free_items(items_);
        items_ = nullptr;
        if (count > PY_SSIZE_T_MAX / sizeof(T)) {
            return false;
        }
        // A zero-byte allocation returns a unique pointer, so an empty array is not a failure.
        items_ = static_cast<T*>(Raw ? PyMem_RawMalloc(count * sizeof(T)) : PyMem_Malloc(count * sizeof(T)));
        return items_ != nullptr;
    }

    // Changes the size to `count` items, keeping the first ones; false (no
    // exception set, the array unchanged) when that is impossible.
    bool resize(size_t count) noexcept {
        if (count > PY_SSIZE_T_MAX / sizeof(T)) {
            return false;
        }
        T* items = static_cast<T*>(Raw ? PyMem_RawRealloc(items_, count * sizeof(T))
                                       : PyMem_Realloc(items_, count * sizeof(T)));
        if (items == nullptr) {
            return false;
        }
        items_ = items;
        return true;
    }

    T* get() const noexcept { return items_; }
    T& operator[](size_t i) const noexcept { return items_[i]; }

    void swap(PyMemArray& other) noexcept { std::swap(items_, other.items_); }

private:
    static void free_items(T* items) noexcept {
        if constexpr (Raw) {
            PyMem_RawFree(items);
        } else {
            PyMem_Free(items);
        }
    }

    T* items_ = nullptr;
};

// Per-call scratch that lives on the stack up to `InlineCount` items and on
// the interpreter's raw heap beyond that (usable without the interpreter
// lock). Its contents are not kept when it grows.
// Not movable: it may point into itself.
template <typename T, size_t InlineCount>
class ScratchArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    ScratchArray() noexcept = default;
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;

    // Makes room for `count` items; false (no exception set) when the heap
    // part cannot be allocated. Grows geometrically, so that rows of slowly
    // growing sizes do not reallocate each time.
    bool reserve(size_t count) noexcept {
        if (count <= capacity_) {
            return true;
        }
        size_t wanted = std::max(count, 2 * capacity_);
        if (!heap_.allocate(wanted)) {
            wanted = count;
            if (!heap_.allocate(wanted)) {
                // The old heap part is gone: fall back to the inline items.
                items_ = inline_items_;
                capacity_ = InlineCount;
                return false;
            }
        }
        items_ = heap_.get();
        capacity_ = wanted;
        return true;
    }

    T* get() const noexcept { return items_; }
    T& operator[](size_t i) const noexcept { return items_[i]; }

private:
    T inline_items_[InlineCount];
    PyMemArray<T, true> heap_;
    T* items_ = inline_items_;
    size_t capacity_ = InlineCount;
};

// A growing array that keeps its items: on the stack up to `InlineCount`
// items, on the interpreter's raw heap beyond that (usable without the
// interpreter lock). Not movable: it may point
// into itself.
template <typename T, size_t InlineCount>
class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowingArray() noexcept = default;
    GrowingArray(const GrowingArray&) = delete;
    GrowingArray& operator=(const GrowingArray&) = delete;

    // Appends `item`; false (no exception set) when there is no memory for it.
    bool push_back(const T& item) noexcept {
        if (size_ == capacity_ && !grow()) {
            return false;
        }
        items_[size_++] = item;
        return true;
    }

    size_t size() const noexcept { return size_; }
    const T& operator[](size_t i) const noexcept { return items_[i]; }

private:
    bool grow() noexcept {
        const size_t capacity = 2 * capacity_;
        PyMemArray<T, true> larger;
        if (!larger.allocate(capacity)) {
            return false;
        }
        std::memcpy(larger.get(), items_, size_ * sizeof(T));
        heap_.swap(larger);
        items_ = heap_.get();
        capacity_ = capacity;
        return true;
    }

    T inline_items_[InlineCount];
    PyMemArray<T, true> heap_;
    T* items_ = inline_items_;
    size_t size_ = 0;
    size_t capacity_ = InlineCount;
};

}  // namespace halvo
