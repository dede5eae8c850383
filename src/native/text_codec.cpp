// Resolving a codec name once per plan: the names of UTF-8, Latin-1 and ASCII
// are recognised without a lookup; any other name goes to the codec registry,
// whose answer is remembered per CodecInfo in the module state.
#include "text_codec.h"

#include <algorithm>
#include <cstring>

#include "failures.h"
#include "module_state.h"
#include "text.h"

namespace halvo {

namespace {

bool equals_normalized(const char* name, const char* canonical) noexcept {
    // Case and the separators '-', '_' and ' ' do not matter in codec names.
    for (;; ++name, ++canonical) {
        char c = *name;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '-' || c == ' ') {
            c = '_';
        }
        if (c != *canonical) {
            return false;
        }
        if (c == '\0') {
            return true;
        }
    }
}

// True when `object` is a str equal to the ASCII `expected`.
bool is_text_equal(PyObject* object, const char* expected) noexcept {
    return object != nullptr && PyUnicode_Check(object) &&
           PyUnicode_CompareWithASCIIString(object, expected) == 0;
}

// An attribute that may be missing: empty when it is (no exception set);
// `failed` when the lookup failed any other way (the exception is left set).
struct OptionalAttribute {
    OwnedRef value;
    bool failed;
};

OptionalAttribute optional_attribute(PyObject* object, const char* name) noexcept {
    PyObject* value = nullptr;
    const int found = PyObject_GetOptionalAttrString(object, name, &value);
    return {OwnedRef(value), found < 0};
}

// The outcome of a probe that makes several lookups: Failed means one of them
// failed for another reason than absence, and its exception is left set.
enum class Probe : uint8_t { Found, Absent, Failed };

// Finds the decoding table of a single-byte codec generated from a charmap,
// as the standard library's `encodings` modules are: its decoder is the
// `decode` method of the module's `Codec` class, which decodes through the
// module's 256-character `decoding_table`.
Probe probe_charmap_table(PyObject* decoder, OwnedRef& table) noexcept {
    if (!PyMethod_Check(decoder)) {
        return Probe::Absent;
    }
    PyObject* codec_type = reinterpret_cast<PyObject*>(Py_TYPE(PyMethod_GET_SELF(decoder)));
    const OptionalAttribute module_name = optional_attribute(codec_type, "__module__");
    if (module_name.failed) {
        return Probe::Failed;
    }
    if (!module_name.value || !PyUnicode_Check(module_name.value.get())) {
        return Probe::Absent;
    }
    const char* name = PyUnicode_AsUTF8(module_name.value.get());
    if (name == nullptr) {
        return Probe::Failed;
    }
    static constexpr char kStandardCodecs[] = "encodings.";
    if (std::strncmp(name, kStandardCodecs, sizeof kStandardCodecs - 1) != 0) {
        return Probe::Absent;
    }
    OwnedRef module(PyImport_GetModule(module_name.value.get()));
    if (!module) {
        return PyErr_Occurred() ? Probe::Failed : Probe::Absent;
    }
    const OptionalAttribute codec_class = optional_attribute(module.get(), "Codec");
    if (codec_class.failed || !codec_class.value) {
        return codec_class.failed ? Probe::Failed : Probe::Absent;
    }
    const OptionalAttribute codec_decode = optional_attribute(codec_class.value.get(), "decode");
    if (codec_decode.failed) {
        return Probe::Failed;
    }
    OptionalAttribute decoding_table = optional_attribute(module.get(), "decoding_table");
    if (decoding_table.failed) {
        return Probe::Failed;
    }
    PyObject* found = decoding_table.value.get();
    if (codec_decode.value.get() != PyMethod_GET_FUNCTION(decoder) || found == nullptr ||
        !PyUnicode_CheckExact(found) || PyUnicode_GET_LENGTH(found) != 256) {
        return Probe::Absent;
    }
    table = std::move(decoding_table.value);
    return Probe::Found;
}

bool table_maps_ascii_to_itself(PyObject* table) noexcept {
    const int kind = PyUnicode_KIND(table);
    const void* chars = PyUnicode_DATA(table);
    for (Py_UCS4 byte = 0; byte < 128; ++byte) {
        if (PyUnicode_READ(kind, chars, byte) != byte) {
            return false;
        }
    }
    return true;
}

// The registry's CodecInfo for `name`, or empty with the registry's exception set.
OwnedRef lookup_codec(ModuleState& state, const char* name) noexcept {
    OwnedRef text(PyUnicode_FromString(name));
    return OwnedRef(text ? PyObject_CallOneArg(state.codecs_lookup.get(), text.get()) : nullptr);
}

}  // namespace

bool TextCodec::resolve(ModuleState& state, const char* name) noexcept {
    charmap_.reset();
    name_.reset();
    ascii_compatible_ = false;
    if (equals_normalized(name, "utf_8") || equals_normalized(name, "utf8")) {
        kind_ = Kind::Utf8;
    } else if (equals_normalized(name, "latin_1") || equals_normalized(name, "latin1") ||
               equals_normalized(name, "iso_8859_1") || equals_normalized(name, "iso8859_1")) {
        kind_ = Kind::Latin1;
    } else if (equals_normalized(name, "ascii") || equals_normalized(name, "us_ascii")) {
        kind_ = Kind::Ascii;
    } else if (!resolve_through_registry(state, name)) {
        return false;
    }
    ascii_compatible_ = kind_ == Kind::Utf8 || kind_ == Kind::Latin1 || kind_ == Kind::Ascii ||
                        (kind_ == Kind::Charmap && table_maps_ascii_to_itself(charmap_.get()));
    return true;
}

// Any other spelling is looked up in the codec registry. The standard UTF-8,
// Latin-1 and ASCII codecs under another alias take their direct decoders;
// a name that is unknown, or names a codec that is not a text encoding, makes
// the codec unusable, as decoding with it would fail. False, with the
// exception set, only for a failure that ends the call.
bool TextCodec::resolve_through_registry(ModuleState& state, const char* name) noexcept {
    OwnedRef info = lookup_codec(state, name);
    if (!info) {
        if (failure_ends_call()) {
            return false;
        }
        PyErr_Clear();  // an unknown codec is not an error of the call: its fields are None
        kind_ = Kind::Unusable;
        return true;
    }
    if (const CodecCache::Entry* known = state.codec_cache.find(info.get())) {
        kind_ = known->kind;
        charmap_ = OwnedRef::borrow(known->charmap.get());
    } else if (classify_registry_codec(state, info.get())) {
        state.codec_cache.remember(info.get(), kind_, charmap_.get());
    } else if (failure_ends_call()) {
        return false;
    } else {
        // A lookup failed on the way: this plan decodes through the
        // interpreter's codec machinery, which is always exact, and nothing
        // is remembered.
        PyErr_Clear();
        charmap_.reset();
        kind_ = Kind::Generic;
    }
    if (kind_ == Kind::Generic) {
        name_ = OwnedRef(PyUnicode_FromString(name));
        if (!name_) {
            return false;
        }
    }
    return true;
}

// Sets the kind of a codec the registry knows. False, with the exception set,
// when a lookup failed for another reason than a missing attribute.
bool TextCodec::classify_registry_codec(ModuleState& state, PyObject* info) noexcept {
    // The interpreter refuses codecs marked as not text encodings.
    const OptionalAttribute is_text = optional_attribute(info, "_is_text_encoding");
    if (is_text.failed) {
        return false;
    }
    if (is_text.value) {
        const int truth = PyObject_IsTrue(is_text.value.get());
        if (truth < 0) {
            return false;
        }
        if (truth == 0) {
            kind_ = Kind::Unusable;
            return true;
        }
    }
    // The registry hands out (encode, decode, reader, writer) tuples.
    if (!PyTuple_Check(info) || PyTuple_GET_SIZE(info) < 2) {
        kind_ = Kind::Generic;
        return true;
    }
    PyObject* decoder = PyTuple_GET_ITEM(info, 1);
    const OptionalAttribute canonical = optional_attribute(info, "name");
    if (canonical.failed) {
        return false;
    }
    static constexpr struct {
        const char* name;
        Kind kind;
    } direct_codecs[] = {{"utf-8", Kind::Utf8}, {"iso8859-1", Kind::Latin1}, {"ascii", Kind::Ascii}};
    for (const auto& direct : direct_codecs) {
        if (!is_text_equal(canonical.value.get(), direct.name)) {
            continue;
        }
        // Only the standard codec itself, not another registered under its name.
        OwnedRef standard = lookup_codec(state, direct.name);
        if (!standard) {
            return false;
        }
        if (PyTuple_Check(standard.get()) && PyTuple_GET_SIZE(standard.get()) >= 2 &&
            PyTuple_GET_ITEM(standard.get(), 1) == decoder) {
            kind_ = direct.kind;
            return true;
        }
    }
    switch (probe_charmap_table(decoder, charmap_)) {
        case Probe::Found:
            kind_ = Kind::Charmap;
            return true;
        case Probe::Absent:
            kind_ = Kind::Generic;
            return true;
        case Probe::Failed:
            break;
    }
    return false;
}

bool TextCodec::prepare_byte_table() noexcept {
    if (has_byte_table_) {
        return true;
    }
    for (int byte = 0; byte < 256; ++byte) {
        Py_UCS4 character;
        switch (kind_) {
            case Kind::Latin1:
                character = static_cast<Py_UCS4>(byte);
                break;
            case Kind::Ascii:
                character = byte < 0x80 ? static_cast<Py_UCS4>(byte) : 0xFFFE;
                break;
            case Kind::Charmap:
                // U+FFFE marks a byte the table leaves undefined.
                character = PyUnicode_READ_CHAR(charmap_.get(), byte);
                break;
            default:
                return false;
        }
        uint8_t* utf8 = byte_table_.utf8[byte];
        byte_table_.code[byte] = static_cast<uint16_t>(character);
        if (character == 0xFFFE) {
            byte_table_.length[byte] = 0;
        } else if (character < 0x80) {
            byte_table_.length[byte] = 1;
            utf8[0] = static_cast<uint8_t>(character);
        } else if (character < 0x800) {
            byte_table_.length[byte] = 2;
            utf8[0] = static_cast<uint8_t>(0xC0 | (character >> 6));
            utf8[1] = static_cast<uint8_t>(0x80 | (character & 0x3F));
        } else if (character < 0x10000 && (character < 0xD800 || character > 0xDFFF)) {
            byte_table_.length[byte] = 3;
            utf8[0] = static_cast<uint8_t>(0xE0 | (character >> 12));
            utf8[1] = static_cast<uint8_t>(0x80 | ((character >> 6) & 0x3F));
            utf8[2] = static_cast<uint8_t>(0x80 | (character & 0x3F));
        } else {
            return false;  // a character beyond three UTF-8 bytes, or a surrogate: decoded by Python
        }
    }
    has_byte_table_ = true;
    return true;
}

namespace {

// Decodes through a byte table: a pass for the widest character, a pass to
// write them. nullptr (no exception set) when a byte has no character: the
// interpreter's decoder then raises its own error.
template <typename Char>
void write_table_characters(const TextCodec::ByteTable& table, const uint8_t* bytes, int64_t length,
                            Char* out) noexcept {
    for (int64_t i = 0; i < length; ++i) {
        out[i] = static_cast<Char>(table.code[bytes[i]]);
    }
}

PyObject* decode_with_table(const TextCodec::ByteTable& table, const uint8_t* bytes, int64_t length,
                            bool& undefined) noexcept {
    Py_UCS4 widest = 0;
    for (int64_t i = 0; i < length; ++i) {
        const uint8_t byte = bytes[i];
        if (table.length[byte] == 0) {
            undefined = true;
            return nullptr;
        }
        widest = std::max<Py_UCS4>(widest, table.code[byte]);
    }
    PyObject* text = PyUnicode_New(length, widest);
    if (text == nullptr || length == 0) {
        return text;  // the empty string is shared: never write to it
    }
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: write_table_characters(table, bytes, length, PyUnicode_1BYTE_DATA(text)); break;
        case PyUnicode_2BYTE_KIND: write_table_characters(table, bytes, length, PyUnicode_2BYTE_DATA(text)); break;
        default: write_table_characters(table, bytes, length, PyUnicode_4BYTE_DATA(text)); break;
    }
    return text;
}

}  // namespace

PyObject* TextCodec::decode(const uint8_t* bytes, int64_t length) const noexcept {
    if (ascii_compatible_ && is_ascii(bytes, length)) {
        return ascii_text(bytes, length);
    }
    const char* chars = reinterpret_cast<const char*>(bytes);
    switch (kind_) {
        case Kind::Utf8:
            return decode_utf8(bytes, length);
        case Kind::Latin1:
            return PyUnicode_DecodeLatin1(chars, length, nullptr);
        case Kind::Ascii:
            return PyUnicode_DecodeASCII(chars, length, nullptr);
        case Kind::Charmap:
            if (has_byte_table_) {
                bool undefined = false;
                PyObject* text = decode_with_table(byte_table_, bytes, length, undefined);
                if (!undefined) {
                    return text;
                }
            }
            return PyUnicode_DecodeCharmap(chars, length, charmap_.get(), nullptr);
        case Kind::Generic: {
            const char* name = PyUnicode_AsUTF8(name_.get());
            return name != nullptr ? PyUnicode_Decode(chars, length, name, nullptr) : nullptr;
        }
        case Kind::Unusable:
            break;
    }
    return Py_NewRef(Py_None);
}

}  // namespace halvo
