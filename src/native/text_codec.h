// Codecs named by the caller, resolved once per plan: UTF-8, Latin-1 and ASCII
// decode directly, the standard library's single-byte codecs through their
// charmap table, any other codec through the interpreter's codec machinery.
// Decoding is always strict.
#pragma once

#include "py_owned.h"

namespace halvo {

struct ModuleState;

class TextCodec {
public:
    enum class Kind : uint8_t { Utf8, Latin1, Ascii, Charmap, Generic, Unusable };

    // Resolves `name`. A name that names no text codec makes `usable()`
    // false; false is returned, with the exception set, only for a failure
    // that ends the call (no memory, an interruption).
    bool resolve(ModuleState& state, const char* name) noexcept;

    bool usable() const noexcept { return kind_ != Kind::Unusable; }
    Kind kind() const noexcept { return kind_; }
    // True when the codec decodes every ASCII byte to the same character.
    bool ascii_compatible() const noexcept { return ascii_compatible_; }
    // The 256 characters of a single-byte codec (Kind::Charmap), else nullptr.
    PyObject* charmap() const noexcept { return charmap_.get(); }
    // Strict decoding: a new str, or nullptr with the codec's exception set.
    PyObject* decode(const uint8_t* bytes, int64_t length) const noexcept;

    int traverse(visitproc visit, void* arg) const noexcept {
        Py_VISIT(charmap_.get());
        return 0;
    }

    // For the column path, which decodes without the interpreter: each
    // byte's character as UTF-8, for the codecs that map one byte to one
    // character (Latin-1, ASCII, the single-byte tables). A length of 0 marks
    // a byte the codec rejects.
    struct ByteTable {
        uint8_t length[256];    // of the character's UTF-8; 0 for a byte the codec rejects
        uint8_t utf8[256][3];
        uint16_t code[256];     // the character itself
    };
    // Builds the table once; false (no exception set) when the codec has
    // none: UTF-8, which has a decoder of its own, and the codecs that need
    // Python code. With the table, decode() uses it too.
    bool prepare_byte_table() noexcept;
    const ByteTable* byte_table() const noexcept { return has_byte_table_ ? &byte_table_ : nullptr; }

private:
    bool resolve_through_registry(ModuleState& state, const char* name) noexcept;
    bool classify_registry_codec(ModuleState& state, PyObject* info) noexcept;

    Kind kind_ = Kind::Unusable;
    bool ascii_compatible_ = false;
    OwnedRef name_;     // the codec name as a str, for the interpreter's codec machinery
    OwnedRef charmap_;  // the decoding table of a single-byte codec
    bool has_byte_table_ = false;
    ByteTable byte_table_;
};

// What the codec registry said of codecs already resolved, by the CodecInfo
// object it returned. The registry keeps one CodecInfo per codec until the
// codec is unregistered, so the same object always decodes the same way; a
// codec registered anew comes with a new object. The oldest entry gives way
// when the cache is full.
class CodecCache {
public:
    struct Entry {
        OwnedRef info;
        TextCodec::Kind kind = TextCodec::Kind::Unusable;
        OwnedRef charmap;
    };

    const Entry* find(PyObject* info) const noexcept {
        for (const Entry& entry : entries_) {
            if (entry.info.get() == info) {
                return &entry;
            }
        }
        return nullptr;
    }

    // Stores an entry in place of the oldest. The evicted references are
    // released only once the slot holds the new entry: releasing them may run
    // Python code (a __del__) that resolves codecs and so comes back here.
    void remember(PyObject* info, TextCodec::Kind kind, PyObject* charmap) noexcept {
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % kCapacity;
        OwnedRef old_info = std::move(entry.info);
        OwnedRef old_charmap = std::move(entry.charmap);
        entry.info = OwnedRef::borrow(info);
        entry.kind = kind;
        entry.charmap = OwnedRef::borrow(charmap);
    }

    int traverse(visitproc visit, void* arg) const noexcept {
        for (const Entry& entry : entries_) {
            Py_VISIT(entry.info.get());
            Py_VISIT(entry.charmap.get());
        }
        return 0;
    }

    // Empties the cache; the references go only after every slot is empty.
    void clear() noexcept {
        OwnedRef released[2 * kCapacity];
        for (size_t i = 0; i < kCapacity; ++i) {
            released[2 * i] = std::move(entries_[i].info);
            released[2 * i + 1] = std::move(entries_[i].charmap);
        }
    }

private:
    static constexpr size_t kCapacity = 8;
    Entry entries_[kCapacity];
    size_t next_ = 0;
};

}  // namespace halvo
