// A value that may be absent (an optional field of a message, a parameter not given).
// Reading the value of an empty Optional is a caller's bug and stops the system.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "matter/core/CHIPError.h"

namespace chip {

struct NullOptionalType {
    explicit constexpr NullOptionalType(int) {}
};
inline constexpr NullOptionalType NullOptional{0};

template <class T>
class Optional {
public:
    constexpr Optional() = default;
    constexpr Optional(NullOptionalType) {}
    constexpr explicit Optional(const T& value) : mValue(value) {}
    template <class... Args>
    constexpr explicit Optional(std::in_place_t, Args&&... args) : mValue(std::in_place, std::forward<Args>(args)...) {}

    template <class... Args>
    T& Emplace(Args&&... args) {
        return mValue.emplace(std::forward<Args>(args)...);
    }
    void SetValue(const T& value) { mValue = value; }
    void SetValue(T&& value) { mValue = std::move(value); }
    void ClearValue() { mValue.reset(); }

    constexpr bool HasValue() const { return mValue.has_value(); }
    const T& Value() const& {
        VerifyOrDie(HasValue());
        return *mValue;
    }
    T& Value() & {
        VerifyOrDie(HasValue());
        return *mValue;
    }
    const T& ValueOr(const T& fallback) const { return HasValue() ? *mValue : fallback; }
    std::optional<T> std_optional() const { return mValue; }

    bool operator==(const Optional& other) const { return mValue == other.mValue; }
    bool operator!=(const Optional& other) const { return !(*this == other); }
    bool operator==(const T& value) const { return HasValue() && *mValue == value; }
    bool operator!=(const T& value) const { return !(*this == value); }

    static Optional Missing() { return Optional(); }

private:
    std::optional<T> mValue;
};

template <class T>
constexpr Optional<std::decay_t<T>> MakeOptional(T&& value) {
    return Optional<std::decay_t<T>>(std::in_place, std::forward<T>(value));
}
template <class T, class... Args>
constexpr Optional<T> MakeOptional(Args&&... args) {
    return Optional<T>(std::in_place, std::forward<Args>(args)...);
}

} // namespace chip
