// A data-model value that may be null (a nullable attribute or field): null is a value of its
// own, unlike a missing Optional. Reading the value of a null is a caller's bug and stops the
// system.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "matter/core/Optional.h"

namespace chip::app::DataModel {

inline constexpr NullOptionalType NullNullable = NullOptional;

template <class T>
class Nullable {
public:
    constexpr Nullable() = default; // null
    constexpr Nullable(NullOptionalType) {}
    constexpr explicit Nullable(const T& value) : mValue(value) {}
    template <class... Args>
    constexpr explicit Nullable(std::in_place_t, Args&&... args) : mValue(std::in_place, std::forward<Args>(args)...) {}

    constexpr bool IsNull() const { return !mValue.has_value(); }
    void SetNull() { mValue.reset(); }
    template <class... Args>
    T& SetNonNull(Args&&... args) {
        return mValue.emplace(std::forward<Args>(args)...);
    }

    const T& Value() const& {
        VerifyOrDie(!IsNull());
        return *mValue;
    }
    T& Value() & {
        VerifyOrDie(!IsNull());
        return *mValue;
    }
    const T& ValueOr(const T& fallback) const { return IsNull() ? fallback : *mValue; }
    std::optional<T> std_optional() const { return mValue; }

    bool operator==(const Nullable& other) const { return mValue == other.mValue; }
    bool operator!=(const Nullable& other) const { return !(*this == other); }
    bool operator==(const T& value) const { return !IsNull() && *mValue == value; }
    bool operator!=(const T& value) const { return !(*this == value); }

private:
    std::optional<T> mValue;
};

template <class T>
constexpr Nullable<std::decay_t<T>> MakeNullable(T&& value) {
    return Nullable<std::decay_t<T>>(std::in_place, std::forward<T>(value));
}

} // namespace chip::app::DataModel
