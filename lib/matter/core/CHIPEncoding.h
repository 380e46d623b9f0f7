// Byte order on the wire. Matter is little-endian throughout; big-endian serves the few
// foreign formats the stack meets (DER lengths, IPv6, the crypto primitives' big numbers).
// Every access is byte by byte, so the pointers need no alignment.
#pragma once

#include <cstdint>

namespace chip::Encoding {

inline uint8_t Get8(const uint8_t* p) { return p[0]; }
inline void Put8(uint8_t* p, uint8_t v) { p[0] = v; }
inline uint8_t Read8(const uint8_t*& p) { return *p++; }
inline void Write8(uint8_t*& p, uint8_t v) { *p++ = v; }

namespace detail {
template <typename T, T (*Get)(const uint8_t*)>
T Read(const uint8_t*& p) {
    const T v = Get(p);
    p += sizeof(T);
    return v;
}
template <typename T, void (*Put)(uint8_t*, T)>
void Write(uint8_t*& p, T v) {
    Put(p, v);
    p += sizeof(T);
}
} // namespace detail

namespace LittleEndian {

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }

inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    Put16(p, uint16_t(v));
    Put16(p + 2, uint16_t(v >> 16));
}
inline void Put64(uint8_t* p, uint64_t v) {
    Put32(p, uint32_t(v));
    Put32(p + 4, uint32_t(v >> 32));
}

// The Read/Write forms advance the pointer past what they touched.
inline uint16_t Read16(const uint8_t*& p) { return detail::Read<uint16_t, Get16>(p); }
inline uint32_t Read32(const uint8_t*& p) { return detail::Read<uint32_t, Get32>(p); }
inline uint64_t Read64(const uint8_t*& p) { return detail::Read<uint64_t, Get64>(p); }
inline void Write16(uint8_t*& p, uint16_t v) { detail::Write<uint16_t, Put16>(p, v); }
inline void Write32(uint8_t*& p, uint32_t v) { detail::Write<uint32_t, Put32>(p, v); }
inline void Write64(uint8_t*& p, uint64_t v) { detail::Write<uint64_t, Put64>(p, v); }

} // namespace LittleEndian

namespace BigEndian {

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) << 32 | uint64_t(Get32(p + 4)); }

inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
    Put16(p, uint16_t(v >> 16));
    Put16(p + 2, uint16_t(v));
}
inline void Put64(uint8_t* p, uint64_t v) {
    Put32(p, uint32_t(v >> 32));
    Put32(p + 4, uint32_t(v));
}

inline uint16_t Read16(const uint8_t*& p) { return detail::Read<uint16_t, Get16>(p); }
inline uint32_t Read32(const uint8_t*& p) { return detail::Read<uint32_t, Get32>(p); }
inline uint64_t Read64(const uint8_t*& p) { return detail::Read<uint64_t, Get64>(p); }
inline void Write16(uint8_t*& p, uint16_t v) { detail::Write<uint16_t, Put16>(p, v); }
inline void Write32(uint8_t*& p, uint32_t v) { detail::Write<uint32_t, Put32>(p, v); }
inline void Write64(uint8_t*& p, uint64_t v) { detail::Write<uint64_t, Put64>(p, v); }

} // namespace BigEndian

} // namespace chip::Encoding
