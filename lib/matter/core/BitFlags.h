// A set of flags of one enumeration, kept in the enumeration's storage type.
#pragma once

#include <type_traits>

namespace chip {

template <typename FlagsEnum, typename StorageType = std::underlying_type_t<FlagsEnum>>
class BitFlags {
public:
    static_assert(sizeof(StorageType) >= sizeof(FlagsEnum), "the storage must hold every flag");
    using IntegerType = StorageType;

    constexpr BitFlags() = default;
    template <typename... More>
    constexpr BitFlags(FlagsEnum flag, More... more) : mValue(Bits(flag, more...)) {}
    constexpr explicit BitFlags(StorageType raw) : mValue(raw) {}

    constexpr BitFlags& Set(FlagsEnum flag, bool isSet = true) {
        return isSet ? SetRaw(StorageType(mValue | Bits(flag))) : Clear(flag);
    }
    constexpr BitFlags& Set(BitFlags other) { return SetRaw(StorageType(mValue | other.mValue)); }
    constexpr BitFlags& Clear(FlagsEnum flag) { return SetRaw(StorageType(mValue & ~Bits(flag))); }
    constexpr BitFlags& Clear(BitFlags other) { return SetRaw(StorageType(mValue & ~other.mValue)); }
    constexpr BitFlags& ClearAll() { return SetRaw(0); }

    constexpr bool Has(FlagsEnum flag) const { return (mValue & Bits(flag)) != 0; }
    // Every one of the flags given.
    template <typename... More>
    constexpr bool HasAll(FlagsEnum flag, More... more) const {
        const StorageType bits = Bits(flag, more...);
        return (mValue & bits) == bits;
    }
    constexpr bool HasAny() const { return mValue != 0; }
    template <typename... More>
    constexpr bool HasAny(FlagsEnum flag, More... more) const {
        return (mValue & Bits(flag, more...)) != 0;
    }
    // No flag outside those given.
    template <typename... More>
    constexpr bool HasOnly(FlagsEnum flag, More... more) const {
        return (mValue & ~Bits(flag, more...)) == 0;
    }

    constexpr StorageType Raw() const { return mValue; }
    constexpr BitFlags& SetRaw(StorageType raw) {
        mValue = raw;
        return *this;
    }

    constexpr bool operator==(const BitFlags& other) const { return mValue == other.mValue; }
    constexpr bool operator!=(const BitFlags& other) const { return mValue != other.mValue; }
    constexpr BitFlags operator|(const BitFlags& other) const { return BitFlags(StorageType(mValue | other.mValue)); }
    constexpr BitFlags operator&(const BitFlags& other) const { return BitFlags(StorageType(mValue & other.mValue)); }

private:
    template <typename... More>
    static constexpr StorageType Bits(FlagsEnum flag, More... more) {
        return StorageType((StorageType(flag) | ... | StorageType(more)));
    }

    StorageType mValue = 0;
};

} // namespace chip
