// Matter TLV: the element types an application sees, and the control byte's two halves as
// they appear on the wire (upper three bits: how the tag is written; lower five: the type).
#pragma once

#include <cstdint>

namespace chip::TLV {

enum TLVType : int8_t {
    kTLVType_NotSpecified = -1,
    kTLVType_SignedInteger = 0x00,
    kTLVType_UnsignedInteger = 0x04,
    kTLVType_Boolean = 0x08,
    kTLVType_FloatingPointNumber = 0x0A,
    kTLVType_UTF8String = 0x0C,
    kTLVType_ByteString = 0x10,
    kTLVType_Null = 0x14,
    kTLVType_Structure = 0x15,
    kTLVType_Array = 0x16,
    kTLVType_List = 0x17,
};

constexpr bool TLVTypeIsContainer(TLVType type) {
    return type == kTLVType_Structure || type == kTLVType_Array || type == kTLVType_List;
}

// The control byte's lower five bits. Sized types come in four widths (1, 2, 4, 8 bytes of
// value or of length), the width's code (0 to 3) added to the first of the four.
enum class TLVElementType : uint8_t {
    Int8 = 0x00,
    UInt8 = 0x04,
    BooleanFalse = 0x08,
    BooleanTrue = 0x09,
    FloatingPointNumber32 = 0x0A,
    FloatingPointNumber64 = 0x0B,
    UTF8String_1ByteLength = 0x0C,
    ByteString_1ByteLength = 0x10,
    Null = 0x14,
    Structure = 0x15,
    Array = 0x16,
    List = 0x17,
    EndOfContainer = 0x18,
};
inline constexpr uint8_t kTLVTypeMask = 0x1F;

// The control byte's upper three bits.
enum class TLVTagControl : uint8_t {
    Anonymous = 0x00,
    ContextSpecific = 0x20,
    CommonProfile_2Bytes = 0x40,
    CommonProfile_4Bytes = 0x60,
    ImplicitProfile_2Bytes = 0x80,
    ImplicitProfile_4Bytes = 0xA0,
    FullyQualified_6Bytes = 0xC0,
    FullyQualified_8Bytes = 0xE0,
};
inline constexpr uint8_t kTLVTagControlMask = 0xE0;
inline constexpr uint8_t kTLVTagControlShift = 5;

} // namespace chip::TLV
