// The security toolbox of LE pairing: AES-128 (e), AES-CMAC, the LE Secure Connections
// functions f4, f5, f6, g2 and h6, and P-256 key pairs with their Diffie-Hellman key. Mbed TLS
// underneath. The address hash ah, built on e, is rpa_ah (bluetooth/rpa.h).
//
// Every key, nonce, point coordinate and address here is in the byte order of the SMP PDUs
// and the air: least significant octet first. Only smp_aes_cmac works on plain byte strings,
// as AES-CMAC itself is defined.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using SmpKey = std::array<uint8_t, 16>;

// A device address as f5 and f6 take it: its type (0 public, 1 random) and its six octets.
struct SmpAddress {
    uint8_t type;
    std::array<uint8_t, 6> address;
    bool operator==(const SmpAddress&) const = default;
};

// AES-CMAC (RFC 4493) of `length` bytes under a 128-bit key, all in the RFC's byte order.
void smp_aes_cmac(const uint8_t key[16], const uint8_t* message, size_t length, uint8_t mac[16]);

// e: AES-128 of one block.
SmpKey smp_e(const SmpKey& key, const SmpKey& plaintext);

// f4(U, V, X, Z): the confirm value of LE Secure Connections. U and V are public-key X
// coordinates (32 octets), X a nonce.
SmpKey smp_f4(const uint8_t u[32], const uint8_t v[32], const SmpKey& x, uint8_t z);

// f5(W, N1, N2, A1, A2): the MacKey and the LTK from the Diffie-Hellman key W (32 octets).
struct SmpF5Keys {
    SmpKey mac_key;
    SmpKey ltk;
};
SmpF5Keys smp_f5(const uint8_t w[32], const SmpKey& n1, const SmpKey& n2, const SmpAddress& a1, const SmpAddress& a2);

// f6(W, N1, N2, R, IOcap, A1, A2): the DHKey check value. `io_cap` is as sent: IO capability,
// OOB data flag, AuthReq (the last is the most significant octet).
SmpKey smp_f6(const SmpKey& w, const SmpKey& n1, const SmpKey& n2, const SmpKey& r, const uint8_t io_cap[3],
              const SmpAddress& a1, const SmpAddress& a2);

// g2(U, V, X, Y): the 32-bit value of numeric comparison; the six digits shown are it mod 10^6.
uint32_t smp_g2(const uint8_t u[32], const uint8_t v[32], const SmpKey& x, const SmpKey& y);
constexpr uint32_t smp_numeric_digits(uint32_t g2) { return g2 % 1000000u; }

// h6(W, keyID): key conversion; keyID is four ASCII octets read as a number ("lebr" is 0x6C656272).
SmpKey smp_h6(const SmpKey& w, uint32_t key_id);

// P-256 key pairs: the private key (32 octets) and the public key as the Public Key PDU
// carries it (X then Y, 32 octets each).
struct SmpP256KeyPair {
    std::array<uint8_t, 32> private_key;
    std::array<uint8_t, 64> public_key;
};

// Fills `size` bytes with randomness; false when none could be had.
typedef bool (*SmpRandom)(void* context, uint8_t* out, size_t size);

// A new key pair from the generator.
bool smp_p256_generate(SmpRandom random, void* context, SmpP256KeyPair* pair);
// The key pair of a given private key; false when the key is not in [1, n-1].
bool smp_p256_from_private(const uint8_t private_key[32], SmpP256KeyPair* pair);
// Whether a public key is a point of the curve (a peer's key must be, or its DHKey leaks ours).
bool smp_p256_public_valid(const uint8_t public_key[64]);
// DHKey: the X coordinate of private * peer's public. False when the peer's key is not on the curve.
bool smp_p256_dhkey(const uint8_t private_key[32], const uint8_t peer_public_key[64], uint8_t dhkey[32]);
