// Text values: ASCII and UTF-8 decoded in this module, stripping and padding
// of fixed-width text, and the standalone text functions.
#include "text.h"

#include <algorithm>
#include <cstring>

namespace halvo {

// ASCII bytes as a str: a copy into a new compact string, no decoding.
PyObject* ascii_text(const uint8_t* bytes, int64_t length) noexcept {
    PyObject* text = PyUnicode_New(length, 127);
    if (text != nullptr && length != 0) {  // the empty string is shared: never write to it
        std::memcpy(PyUnicode_1BYTE_DATA(text), bytes, static_cast<size_t>(length));
    }
    return text;
}

// UTF-8 in two passes: the first checks that the bytes are well-formed and
// finds the length in characters and the widest character, the second writes
// the characters at the width of the string that holds them. Well-formed means
// what the interpreter's strict decoder accepts: no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut-off sequence.

namespace {

struct Utf8Scan {
    bool well_formed;
    int64_t length;
    Py_UCS4 max_char;
};

Utf8Scan scan_utf8(const uint8_t* bytes, int64_t size) noexcept {
    Utf8Scan scan{true, 0, 0};
    int64_t i = 0;
    while (i < size) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            scan.max_char = std::max<Py_UCS4>(scan.max_char, lead);
            ++scan.length;
            ++i;
            continue;
        }
        // The second byte's range depends on the lead byte; later ones are 80..BF.
        int64_t width;
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        Py_UCS4 code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            width = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            code = lead & 0x0F;
            low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            code = lead & 0x07;
            low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
            high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else {
            return {false, 0, 0};
        }
        if (width > size - i || bytes[i + 1] < low || bytes[i + 1] > high) {
            return {false, 0, 0};
        }
        for (int64_t k = 1; k < width; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return {false, 0, 0};
            }
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        scan.max_char = std::max(scan.max_char, code);
        ++scan.length;
        i += width;
    }
    return scan;
}

// Writes the `count` characters of UTF-8 that the scan found well-formed.
// Every step checks that its bytes are there, so bytes changed since the scan
// (only another thread could) give wrong characters, never a read or write
// outside the input or the string.
template <typename Char>
void write_utf8(const uint8_t* bytes, int64_t size, Char* out, int64_t count) noexcept {
    const uint8_t* const end = bytes + size;
    Char* const out_end = out + count;
    while (out < out_end) {
        const int64_t left = end - bytes;
        const Py_UCS4 lead = left > 0 ? *bytes : 0;
        if (left <= 0) {
            *out++ = 0;
        } else if (lead < 0x80) {
            *out++ = static_cast<Char>(lead);
            bytes += 1;
        } else if (lead < 0xE0 && left >= 2) {
            *out++ = static_cast<Char>(((lead & 0x1F) << 6) | (bytes[1] & 0x3F));
            bytes += 2;
        } else if (lead < 0xF0 && left >= 3) {
            *out++ = static_cast<Char>(((lead & 0x0F) << 12) | ((bytes[1] & 0x3F) << 6) | (bytes[2] & 0x3F));
            bytes += 3;
        } else if (left >= 4) {
            *out++ = static_cast<Char>(((lead & 0x07) << 18) | ((bytes[1] & 0x3FU) << 12) |
                                       ((bytes[2] & 0x3F) << 6) | (bytes[3] & 0x3F));
            bytes += 4;
        } else {
            *out++ = 0;
            bytes = end;
        }
    }
}

}  // namespace

bool is_well_formed_utf8_beyond_ascii(const uint8_t* bytes, int64_t size) noexcept {
    return scan_utf8(bytes, size).well_formed;
}

// Strict UTF-8 decoding. Bytes that are not well-formed go to the
// interpreter's decoder, which raises its own UnicodeDecodeError.
PyObject* decode_utf8(const uint8_t* bytes, int64_t size) noexcept {
    const Utf8Scan scan = scan_utf8(bytes, size);
    if (!scan.well_formed) {
        return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes), size, nullptr);
    }
    PyObject* text = PyUnicode_New(scan.length, scan.max_char);
    if (text == nullptr || scan.length == 0) {
        return text;  // the empty string is shared: never write to it
    }
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            write_utf8(bytes, size, PyUnicode_1BYTE_DATA(text), scan.length);
            break;
        case PyUnicode_2BYTE_KIND:
            write_utf8(bytes, size, PyUnicode_2BYTE_DATA(text), scan.length);
            break;
        default:
            write_utf8(bytes, size, PyUnicode_4BYTE_DATA(text), scan.length);
            break;
    }
    return text;
}

namespace {

int64_t length_without_trailing_zero_bytes(const uint8_t* bytes, int64_t length) noexcept {
    while (length > 0 && bytes[length - 1] == 0) {
        --length;
    }
    return length;
}

// ASCII bytes followed by spaces up to `width` characters, in one allocation.
PyObject* padded_ascii_text(const uint8_t* bytes, int64_t length, int64_t width) noexcept {
    const int64_t total = std::max(length, width);
    PyObject* text = PyUnicode_New(total, 127);
    if (text == nullptr || total == 0) {
        return text;  // the empty string is a shared object and must not be written to
    }
    Py_UCS1* chars = PyUnicode_1BYTE_DATA(text);
    std::memcpy(chars, bytes, static_cast<size_t>(length));
    std::memset(chars + length, ' ', static_cast<size_t>(total - length));
    return text;
}

// `text` without its trailing U+0000 characters: a new reference, `text`
// itself when there are none; nullptr with MemoryError set.
PyObject* str_rstrip_null(PyObject* text) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* chars = PyUnicode_DATA(text);
    Py_ssize_t new_length = length;
    while (new_length > 0 && PyUnicode_READ(kind, chars, new_length - 1) == 0) {
        --new_length;
    }
    if (new_length == length) {
        return Py_NewRef(text);
    }
    return PyUnicode_Substring(text, 0, new_length);
}

// `text` followed by spaces up to `width` characters: a new reference, `text`
// itself when it is long enough; nullptr with MemoryError set.
PyObject* str_ljust_spaces(PyObject* text, Py_ssize_t width) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length >= width) {
        return Py_NewRef(text);
    }
    OwnedRef result(PyUnicode_New(width, PyUnicode_MAX_CHAR_VALUE(text)));
    if (!result || PyUnicode_CopyCharacters(result.get(), 0, text, 0, length) < 0 ||
        PyUnicode_Fill(result.get(), length, width - length, ' ') < 0) {
        return nullptr;
    }
    return result.release();
}

}  // namespace

PyObject* padded_text_value(const uint8_t* bytes, int64_t length, int64_t width, const TextCodec& codec) noexcept {
    // Bytes that are all ASCII need no codec when the codec maps ASCII to itself.
    if (codec.ascii_compatible() && is_ascii(bytes, length)) {
        return padded_ascii_text(bytes, length_without_trailing_zero_bytes(bytes, length), width);
    }
    OwnedRef decoded(codec.decode(bytes, length));
    if (!decoded) {
        return nullptr;
    }
    OwnedRef trimmed(str_rstrip_null(decoded.get()));
    return trimmed ? str_ljust_spaces(trimmed.get(), width) : nullptr;
}

PyObject* c_decode_str(PyObject*, PyObject* args) noexcept {
    BytesArgument data;
    int offset;
    int length;
    const char* encoding;
    if (!PyArg_ParseTuple(args, "y#iis:decode_str", &data.data, &data.size, &offset, &length, &encoding)) {
        return nullptr;
    }
    const uint8_t* bytes = data.bytes().fixed(offset, length);
    if (bytes == nullptr) {
        PyErr_SetString(PyExc_ValueError, "offset + length exceeds data");
        return nullptr;
    }
    return PyUnicode_Decode(reinterpret_cast<const char*>(bytes), length, encoding, nullptr);
}

PyObject* c_decode_var_str(PyObject*, PyObject* args) noexcept {
    BytesArgument data;
    int offset;
    const char* encoding;
    if (!PyArg_ParseTuple(args, "y#is:decode_var_str", &data.data, &data.size, &offset, &encoding)) {
        return nullptr;
    }
    const PrefixedBody field = offset < 0 ? PrefixedBody{PrefixedBody::Status::Overrun, nullptr, 0}
                                          : read_prefixed(data.bytes(), offset);
    switch (field.status) {
        case PrefixedBody::Status::NoPrefix:
        case PrefixedBody::Status::Empty:
            return PyUnicode_New(0, 0);
        case PrefixedBody::Status::Overrun:
            PyErr_SetString(PyExc_ValueError, "var str length exceeds data");
            return nullptr;
        case PrefixedBody::Status::Present:
            break;
    }
    return PyUnicode_Decode(reinterpret_cast<const char*>(field.body), field.length, encoding, nullptr);
}

}  // namespace halvo
