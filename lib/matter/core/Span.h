// Non-owning views of contiguous memory: the stack's way to pass buffers with their length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "matter/core/CHIPError.h"

namespace chip {

template <class T>
class Span {
public:
    using pointer = T*;

    constexpr Span() = default;
    constexpr Span(T* data, size_t size) : mData(size ? data : nullptr), mSize(data ? size : 0) {}
    template <size_t N>
    constexpr explicit Span(T (&array)[N]) : Span(array, N) {}
    template <class U, size_t N, class = std::enable_if_t<std::is_same_v<std::remove_const_t<T>, std::remove_const_t<U>>>>
    constexpr Span(std::array<U, N>& array) : Span(array.data(), N) {}
    template <class U, size_t N, class = std::enable_if_t<std::is_const_v<T> && std::is_same_v<std::remove_const_t<T>, U>>>
    constexpr Span(const std::array<U, N>& array) : Span(array.data(), N) {}
    // A mutable span converts to a const one.
    template <class U, class = std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>>>
    constexpr Span(const Span<U>& other) : Span(other.data(), other.size()) {}

    constexpr T* data() const { return mData; }
    constexpr size_t size() const { return mSize; }
    constexpr bool empty() const { return mSize == 0; }
    constexpr T* begin() const { return mData; }
    constexpr T* end() const { return mData + mSize; }
    constexpr T& operator[](size_t index) const { return mData[index]; }
    constexpr T& front() const { return mData[0]; }

    // Same length and bytes.
    template <class U>
    bool data_equal(const Span<U>& other) const {
        static_assert(sizeof(T) == sizeof(U));
        return mSize == other.size() && (mSize == 0 || std::memcmp(mData, other.data(), mSize * sizeof(T)) == 0);
    }

    // A view of `length` elements from `offset`; clamped to this span (an empty span past its end).
    constexpr Span SubSpan(size_t offset, size_t length) const {
        if(offset > mSize) return Span();
        if(length > mSize - offset) length = mSize - offset;
        return Span(mData + offset, length);
    }
    constexpr Span SubSpan(size_t offset) const { return offset > mSize ? Span() : SubSpan(offset, mSize - offset); }

    // Shortens the view (a larger size is a caller's bug and is ignored).
    constexpr void reduce_size(size_t size) {
        if(size <= mSize) mSize = size;
        if(mSize == 0) mData = nullptr;
    }

private:
    T* mData = nullptr;
    size_t mSize = 0;
};

template <class T, size_t N>
class FixedSpan {
public:
    constexpr FixedSpan() = default;
    constexpr explicit FixedSpan(T* data) : mData(data) {}
    template <class U, class = std::enable_if_t<std::is_same_v<std::remove_const_t<T>, std::remove_const_t<U>>>>
    constexpr FixedSpan(U (&array)[N]) : mData(array) {}
    template <class U, class = std::enable_if_t<std::is_same_v<std::remove_const_t<T>, std::remove_const_t<U>>>>
    constexpr FixedSpan(std::array<U, N>& array) : mData(array.data()) {}
    template <class U, class = std::enable_if_t<std::is_const_v<T> && std::is_same_v<std::remove_const_t<T>, U>>>
    constexpr FixedSpan(const std::array<U, N>& array) : mData(array.data()) {}

    constexpr T* data() const { return mData; }
    static constexpr size_t size() { return N; }
    constexpr bool empty() const { return mData == nullptr; }
    constexpr T* begin() const { return mData; }
    constexpr T* end() const { return mData + N; }
    constexpr T& operator[](size_t index) const { return mData[index]; }
    constexpr operator Span<T>() const { return Span<T>(mData, N); }
    template <class U = T, class = std::enable_if_t<!std::is_const_v<U>>>
    constexpr operator Span<const U>() const { return Span<const U>(mData, N); }

    template <class U>
    bool data_equal(const Span<U>& other) const {
        return Span<T>(mData, N).data_equal(other);
    }

private:
    T* mData = nullptr;
};

using ByteSpan = Span<const uint8_t>;
using MutableByteSpan = Span<uint8_t>;
using CharSpan = Span<const char>;
using MutableCharSpan = Span<char>;
template <size_t N>
using FixedByteSpan = FixedSpan<const uint8_t, N>;
template <size_t N>
using MutableFixedByteSpan = FixedSpan<uint8_t, N>;

// A CharSpan over a NUL-terminated text (or a string literal, without its terminator).
inline CharSpan CharSpanFromCString(const char* text) { return CharSpan(text, text ? std::strlen(text) : 0); }
template <size_t N>
constexpr CharSpan CharSpanFromLiteral(const char (&literal)[N]) {
    return CharSpan(literal, N - 1);
}

// Copies `from` into the buffer behind `to` and shrinks `to` to the copied length; a buffer too
// small leaves `to` as it was and answers CHIP_ERROR_BUFFER_TOO_SMALL.
template <class T>
inline CHIP_ERROR CopySpanToMutableSpan(Span<const T> from, Span<T>& to) {
    if(from.size() > to.size()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    if(!from.empty()) std::memmove(to.data(), from.data(), from.size() * sizeof(T));
    to.reduce_size(from.size());
    return CHIP_NO_ERROR;
}
inline CHIP_ERROR CopyCharSpanToMutableCharSpan(CharSpan from, MutableCharSpan& to) {
    return CopySpanToMutableSpan<char>(from, to);
}

// A span that points at data and is not empty.
template <class T>
inline bool IsSpanUsable(const Span<T>& span) {
    return span.data() != nullptr && !span.empty();
}

} // namespace chip
