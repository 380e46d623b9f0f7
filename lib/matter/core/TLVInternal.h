// What the TLV reader and writer share about the wire form; not for the stack's other code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/TLVTypes.h"

namespace chip::TLV::Internal {

// Bytes of the tag, by the control byte's tag control (its upper three bits).
inline constexpr uint8_t kTagBytes[8] = {0, 1, 2, 4, 2, 4, 6, 8};

constexpr size_t TagBytes(uint8_t controlByte) { return kTagBytes[controlByte >> kTLVTagControlShift]; }

constexpr bool IsValidElementType(uint8_t type) { return type <= uint8_t(TLVElementType::EndOfContainer); }

// Whether the type's value field holds a string's length (the string's bytes follow it).
constexpr bool HasLengthField(uint8_t type) {
    return type >= uint8_t(TLVElementType::UTF8String_1ByteLength) && type < uint8_t(TLVElementType::Null);
}

// Bytes of the value or length field that follows the tag.
constexpr size_t FieldBytes(uint8_t type) {
    if(type < uint8_t(TLVElementType::BooleanFalse) || HasLengthField(type)) return size_t(1) << (type & 0x03);
    if(type == uint8_t(TLVElementType::FloatingPointNumber32)) return 4;
    if(type == uint8_t(TLVElementType::FloatingPointNumber64)) return 8;
    return 0; // booleans, null, containers and their end
}

} // namespace chip::TLV::Internal
