// Matter TLV tags: none (anonymous), a context number meaningful inside its container, or a
// number within a profile (vendor id and profile number; the common profile is 0).
#pragma once

#include <cstdint>

namespace chip::TLV {

inline constexpr uint32_t kCommonProfileId = 0;
// The reader's and writer's ImplicitProfileId when no profile is implied.
inline constexpr uint32_t kProfileIdNotSpecified = 0xFFFF'FFFF;

class Tag {
public:
    enum class Kind : uint8_t { kAnonymous, kContext, kProfile };

    constexpr Tag() = default; // anonymous
    constexpr bool operator==(const Tag&) const = default;

    constexpr Kind GetKind() const { return mKind; }
    constexpr uint32_t ProfileId() const { return mProfileId; }
    constexpr uint32_t Number() const { return mNumber; }

private:
    friend constexpr Tag ContextTag(uint8_t number);
    friend constexpr Tag ProfileTag(uint32_t profileId, uint32_t number);
    constexpr Tag(Kind kind, uint32_t profileId, uint32_t number) : mKind(kind), mProfileId(profileId), mNumber(number) {}

    Kind mKind = Kind::kAnonymous;
    uint32_t mProfileId = 0;
    uint32_t mNumber = 0;
};

constexpr Tag AnonymousTag() { return Tag(); }
constexpr Tag ContextTag(uint8_t number) { return Tag(Tag::Kind::kContext, 0, number); }
constexpr Tag ProfileTag(uint32_t profileId, uint32_t number) { return Tag(Tag::Kind::kProfile, profileId, number); }
constexpr Tag ProfileTag(uint16_t vendorId, uint16_t profileNum, uint32_t number) {
    return ProfileTag(uint32_t(vendorId) << 16 | profileNum, number);
}
constexpr Tag CommonTag(uint32_t number) { return ProfileTag(kCommonProfileId, number); }

constexpr bool IsContextTag(Tag tag) { return tag.GetKind() == Tag::Kind::kContext; }
constexpr bool IsProfileTag(Tag tag) { return tag.GetKind() == Tag::Kind::kProfile; }
// The number of a context or profile tag.
constexpr uint32_t TagNumFromTag(Tag tag) { return tag.Number(); }
constexpr uint32_t ProfileIdFromTag(Tag tag) { return tag.ProfileId(); }
constexpr uint16_t VendorIdFromTag(Tag tag) { return uint16_t(tag.ProfileId() >> 16); }
constexpr uint16_t ProfileNumFromTag(Tag tag) { return uint16_t(tag.ProfileId()); }

} // namespace chip::TLV
