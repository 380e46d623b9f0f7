// The TLS crypto server's messages on channel 7, both directions: a 12-byte header and up
// to 800 bytes of data. Header-only, shared with the host tools.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

enum TlsCryptoCmd : uint32_t {
    TlsCryptoSignRequest = 0,
    TlsCryptoSignResponse = 1,
    TlsCryptoCertRequest = 2,
    TlsCryptoCertResponse = 3,
    TlsCryptoError = 0xFFFFFFFF,
};

constexpr size_t TLS_CRYPTO_DATA_MAX = 800;
constexpr size_t TLS_CRYPTO_SIGNATURE_MAX = 80;
constexpr uint8_t TLS_CRYPTO_KEY_SLOTS = 2;
// Key records of a slot in the main partition: the private key and the certificate.
constexpr uint32_t TLS_CRYPTO_KEY_ID_BASE = 0x10;

struct __attribute__((packed)) TlsCryptoMessageHeader {
    uint32_t type;      // TlsCryptoCmd, little-endian
    uint32_t data_size; // little-endian
    uint8_t key_slot;
    uint8_t padding[3];
};
static_assert(sizeof(TlsCryptoMessageHeader) == 12);
static_assert(offsetof(TlsCryptoMessageHeader, type) == 0);
static_assert(offsetof(TlsCryptoMessageHeader, data_size) == 4);
static_assert(offsetof(TlsCryptoMessageHeader, key_slot) == 8);

struct __attribute__((packed)) TlsCryptoMessageGeneric {
    TlsCryptoMessageHeader header;
    uint8_t data[TLS_CRYPTO_DATA_MAX];
};
static_assert(sizeof(TlsCryptoMessageGeneric) == 812);
static_assert(offsetof(TlsCryptoMessageGeneric, data) == 12);

constexpr uint32_t tls_crypto_le32(uint32_t value) {
    if constexpr(std::endian::native == std::endian::little) {
        return value;
    } else {
        return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
    }
}

constexpr TlsCryptoMessageHeader tls_crypto_header(TlsCryptoCmd type, uint32_t data_size, uint8_t key_slot) {
    return TlsCryptoMessageHeader{tls_crypto_le32(type), tls_crypto_le32(data_size), key_slot, {0, 0, 0}};
}

// Reads a whole message: false unless `size` is exactly the header plus its data_size and
// data_size is at most 800.
inline bool tls_crypto_parse(const uint8_t* bytes, size_t size, TlsCryptoMessageHeader* header, const uint8_t** data) {
    if(size < sizeof(TlsCryptoMessageHeader)) return false;
    memcpy(header, bytes, sizeof(*header));
    header->type = tls_crypto_le32(header->type);
    header->data_size = tls_crypto_le32(header->data_size);
    if(header->data_size > TLS_CRYPTO_DATA_MAX || size != sizeof(TlsCryptoMessageHeader) + header->data_size) {
        return false;
    }
    *data = bytes + sizeof(TlsCryptoMessageHeader);
    return true;
}
