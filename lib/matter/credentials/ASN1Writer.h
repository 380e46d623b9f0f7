// A small DER writer for the X.509 forms of our certificates: elements are appended to a fixed
// buffer, and a constructed element's length is filled in when it ends. The first failure (no
// room, too deep) sticks, so a run of writes is checked once at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip::ASN1 {

// Universal tags and the context-specific forms X.509 uses.
inline constexpr uint8_t kTag_Boolean = 0x01;
inline constexpr uint8_t kTag_Integer = 0x02;
inline constexpr uint8_t kTag_BitString = 0x03;
inline constexpr uint8_t kTag_OctetString = 0x04;
inline constexpr uint8_t kTag_ObjectId = 0x06;
inline constexpr uint8_t kTag_UTF8String = 0x0C;
inline constexpr uint8_t kTag_PrintableString = 0x13;
inline constexpr uint8_t kTag_IA5String = 0x16;
inline constexpr uint8_t kTag_UTCTime = 0x17;
inline constexpr uint8_t kTag_GeneralizedTime = 0x18;
inline constexpr uint8_t kTag_Sequence = 0x30;
inline constexpr uint8_t kTag_Set = 0x31;
constexpr uint8_t ContextConstructed(uint8_t n) { return uint8_t(0xA0 | n); }
constexpr uint8_t ContextPrimitive(uint8_t n) { return uint8_t(0x80 | n); }

class ASN1Writer {
public:
    void Init(MutableByteSpan buf);

    // A constructed element whose contents follow; ends with EndConstructed.
    void StartConstructed(uint8_t tag);
    // An OCTET STRING or BIT STRING (unused bits 0) that wraps DER written next.
    void StartEncapsulated(uint8_t tag);
    void EndConstructed() { EndEncapsulated(); }
    void EndEncapsulated();

    void PutElement(uint8_t tag, const uint8_t* data, size_t len);
    void PutElement(uint8_t tag, ByteSpan data) { PutElement(tag, data.data(), data.size()); }
    // A non-negative integer, minimal.
    void PutInteger(uint64_t value);
    // An INTEGER whose content bytes are given as they are (a certificate's serial number).
    void PutIntegerBytes(ByteSpan content) { PutElement(kTag_Integer, content); }
    void PutBoolean(bool value);
    // A BIT STRING of named bits (bit 0 first, as the low bit of `bits`), without trailing zeros.
    void PutNamedBits(uint32_t bits);
    // Bytes already in DER.
    void PutRaw(ByteSpan der);

    CHIP_ERROR Status() const { return mError; }
    size_t GetLengthWritten() const { return mLength; }

private:
    static constexpr size_t kMaxDepth = 8;
    // A length in the long form with two bytes is set aside, then shortened at the end.
    static constexpr size_t kLengthRoom = 3;

    void Append(const uint8_t* data, size_t len);
    void PutHeader(uint8_t tag, size_t len);

    uint8_t* mBuf = nullptr;
    size_t mCapacity = 0;
    size_t mLength = 0;
    size_t mOpen[kMaxDepth] = {}; // where each open element's length goes
    size_t mDepth = 0;
    CHIP_ERROR mError = CHIP_NO_ERROR;
};

} // namespace chip::ASN1
