#pragma once
// Flat buffers in and out of the shard functions: inputs read through the buffer protocol
// (C-contiguous: bytes, or an array of the element type), outputs made as bytes that the Python side
// views with numpy.frombuffer. No NumPy C API is needed for either.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "python/owned_ref.hpp"
#include "python/python.hpp"

namespace vantrel::shard {

// A C-contiguous buffer of T, held for the view's lifetime.
template <class T>
class BufferIn {
public:
    // Returns false with a Python exception set when `object` is no such buffer.
    bool open(PyObject* object, const char* what) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        open_ = true;
        // Bytes made by bytes_of, or an array of exactly T.
        const bool raw = view_.itemsize == 1 && (view_.format == nullptr || std::strcmp(view_.format, "B") == 0) &&
                         view_.len % static_cast<Py_ssize_t>(sizeof(T)) == 0;
        const bool typed = view_.itemsize == static_cast<Py_ssize_t>(sizeof(T)) &&
                           view_.format != nullptr && native_code(view_.format);
        if (!raw && !typed) {
            PyErr_Format(PyExc_TypeError, "%s: expected a contiguous buffer of %zu-byte %s", what,
                         sizeof(T), kind());
            return false;
        }
        return true;
    }
    ~BufferIn() {
        if (open_) PyBuffer_Release(&view_);
    }

    std::span<const T> values() const {
        return {static_cast<const T*>(view_.buf), static_cast<std::size_t>(view_.len) / sizeof(T)};
    }

private:
    // One type code, bare or with a native byte-order prefix (arrays that crossed a pickle
    // say "=Q" where a fresh one says "L").
    static bool native_code(const char* format) {
        const bool little = std::endian::native == std::endian::little;
        if (format[0] == '@' || format[0] == '=' || (format[0] == '<' && little) ||
            (format[0] == '>' && !little))
            ++format;
        return std::strlen(format) == 1 && format_matches(format[0]);
    }

    static bool format_matches(char f) {
        if constexpr (std::is_same_v<T, float>) return f == 'f';
        else if constexpr (std::is_same_v<T, double>) return f == 'd';
        else if constexpr (std::is_same_v<T, std::uint32_t>) return f == 'I' || (f == 'L' && sizeof(long) == 4);
        else if constexpr (std::is_same_v<T, std::uint64_t>) return f == 'Q' || (f == 'L' && sizeof(long) == 8);
        else if constexpr (std::is_same_v<T, std::int64_t>) return f == 'q' || (f == 'l' && sizeof(long) == 8);
        else return false;
    }
    static const char* kind() {
        if constexpr (std::is_floating_point_v<T>) return "floats";
        else if constexpr (std::is_signed_v<T>) return "signed integers";
        else return "unsigned integers";
    }

    Py_buffer view_{};
    bool open_ = false;
};

// A new bytes object holding the values.
template <class T>
PyObject* bytes_of(std::span<const T> values) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                     static_cast<Py_ssize_t>(values.size_bytes()));
}

}  // namespace vantrel::shard
