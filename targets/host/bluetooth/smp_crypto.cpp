// The pairing toolbox on Mbed TLS. The functions are defined on most-significant-first
// values; the PDUs carry them least significant first, so each input is reversed on the way in
// and each output on the way out.
#include "bluetooth/smp_crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/bignum.h>
#include <mbedtls/cmac.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Appends `size` octets of a least-significant-first value, most significant first.
void append_reversed(std::vector<uint8_t>& out, const uint8_t* value, size_t size) {
    // Walks from the last octet down, so the most significant octet is appended first; a size of 0
    // appends nothing. Example: {0x01, 0x02, 0x03} becomes 03 02 01.
    for(size_t i = size; i > 0; i--) out.push_back(value[i - 1]);
}

// The form f5 and f6 take an address in: the type octet, then the six address octets most
// significant first, seven octets in all.
void append_address(std::vector<uint8_t>& out, const SmpAddress& a) {
    out.push_back(a.type);
    append_reversed(out, a.address.data(), a.address.size());
}

// Flips the octet order of a 16-octet value. It turns PDU-order keys into the order Mbed TLS's AES
// and CMAC take, and turns results back.
SmpKey reversed(const SmpKey& key) {
    SmpKey out;
    std::reverse_copy(key.begin(), key.end(), out.begin());
    return out;
}

// AES-CMAC keyed by a least-significant-first key; the result least significant first too.
SmpKey cmac_le(const SmpKey& key, const std::vector<uint8_t>& message) {
    // The key is flipped into the library's order before the CMAC, and the MAC is flipped back so
    // callers can compare it directly with PDU values. The message must already be most
    // significant first, as append_reversed builds it.
    SmpKey k = reversed(key);
    SmpKey mac;
    smp_aes_cmac(k.data(), message.data(), message.size(), mac.data());
    return reversed(mac);
}

// Randomises the scalar multiplications against timing; the results do not depend on it.
int blinding(void*, unsigned char* out, size_t size) {
    // Loops because getrandom may return fewer bytes than asked. A zero or negative return becomes
    // Mbed TLS's random-failure code, which fails the scalar multiplication that asked for it.
    while(size) {
        ssize_t n = getrandom(out, size, 0);
        if(n <= 0) return MBEDTLS_ERR_ECP_RANDOM_FAILED;
        out += n;
        size -= size_t(n);
    }
    return 0;
}

// The curve, a scalar and a point, cleared whatever the way out.
struct P256 {
    // group is P-256, d a private scalar, q a peer's public point filled by read_public, and r a
    // computed public point that write_pair reads.
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_ecp_point r;
    // A curve that cannot be loaded leaves nothing to compute with, so the constructor aborts
    // rather than return a half-made object.
    P256() {
        mbedtls_ecp_group_init(&group);
        mbedtls_mpi_init(&d);
        mbedtls_ecp_point_init(&q);
        mbedtls_ecp_point_init(&r);
        if(mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) != 0) abort();
    }
    // Runs on every return path of the functions below, including their early false returns, and
    // frees in the reverse order of initialisation.
    ~P256() {
        mbedtls_ecp_point_free(&r);
        mbedtls_ecp_point_free(&q);
        mbedtls_mpi_free(&d);
        mbedtls_ecp_group_free(&group);
    }
    // Copies are deleted because the library's big numbers own heap storage that two copies would
    // both free.
    P256(const P256&) = delete;
    P256& operator=(const P256&) = delete;

    // Reads 32 least-significant-first octets and accepts only a scalar the library deems a valid
    // private key for the group; a zero key fails here.
    bool read_private(const uint8_t key[32]) {
        return mbedtls_mpi_read_binary_le(&d, key, 32) == 0 && mbedtls_ecp_check_privkey(&group, &d) == 0;
    }
    // A public key of the PDU into q, checked to be on the curve.
    bool read_public(const uint8_t key[64]) {
        // Setting Z to 1 makes the point affine, as the on-curve check needs. The check refuses
        // points off the curve and coordinates not below the field prime.
        return mbedtls_mpi_read_binary_le(&q.X, key, 32) == 0 && mbedtls_mpi_read_binary_le(&q.Y, key + 32, 32) == 0 &&
               mbedtls_mpi_lset(&q.Z, 1) == 0 && mbedtls_ecp_check_pubkey(&group, &q) == 0;
    }
    // Writes d, then r's X and Y, 32 least-significant-first octets each, with X at offset 0 and Y
    // at offset 32 of the public key. r must have been computed first.
    bool write_pair(SmpP256KeyPair* pair) {
        return mbedtls_mpi_write_binary_le(&d, pair->private_key.data(), 32) == 0 &&
               mbedtls_mpi_write_binary_le(&r.X, pair->public_key.data(), 32) == 0 &&
               mbedtls_mpi_write_binary_le(&r.Y, pair->public_key.data() + 32, 32) == 0;
    }
};

// Bridges SmpRandom's bool result to the int convention of Mbed TLS random callbacks: 0 on
// success, an error code otherwise. self points at the adapter.
struct RandomAdapter {
    SmpRandom random;
    void* context;
    static int call(void* self, unsigned char* out, size_t size) {
        auto* a = static_cast<RandomAdapter*>(self);
        return a->random(a->context, out, size) ? 0 : MBEDTLS_ERR_ECP_RANDOM_FAILED;
    }
};

} // namespace

void smp_aes_cmac(const uint8_t key[16], const uint8_t* message, size_t length, uint8_t mac[16]) {
    // CMAC runs over AES-128 as its block cipher; the key length is given in bits.
    const mbedtls_cipher_info_t* aes = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
    // Fails only for a cipher the library lacks, which the build would have found.
    if(!aes || mbedtls_cipher_cmac(aes, key, 128, message, length, mac) != 0) abort();
}

// Flips key and plaintext into AES's byte order, encrypts one block and flips the ciphertext back.
// Any library failure aborts.
SmpKey smp_e(const SmpKey& key, const SmpKey& plaintext) {
    SmpKey k = reversed(key), in = reversed(plaintext), out;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    if(mbedtls_aes_setkey_enc(&aes, k.data(), 128) != 0 ||
       mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in.data(), out.data()) != 0)
        abort();
    mbedtls_aes_free(&aes);
    return reversed(out);
}

// The message is U, V and Z, 65 octets: each 32-octet coordinate most significant first, then Z as
// one octet, keyed by the nonce X.
SmpKey smp_f4(const uint8_t u[32], const uint8_t v[32], const SmpKey& x, uint8_t z) {
    std::vector<uint8_t> m;
    append_reversed(m, u, 32);
    append_reversed(m, v, 32);
    m.push_back(z);
    return cmac_le(x, m);
}

SmpF5Keys smp_f5(const uint8_t w[32], const SmpKey& n1, const SmpKey& n2, const SmpAddress& a1, const SmpAddress& a2) {
    // SALT, most significant first.
    static constexpr uint8_t salt[16] = {0x6C, 0x88, 0x83, 0x91, 0xAA, 0xF5, 0xA5, 0x38,
                                         0x60, 0x37, 0x0B, 0xDB, 0x5A, 0x60, 0x83, 0xBE};
    // T is the CMAC keyed by the salt over W, most significant first. Each derive message is
    // counter, keyID, N1, N2, A1, A2 and Length: 1+4+16+16+7+7+2 = 53 octets.
    std::vector<uint8_t> dhkey;
    append_reversed(dhkey, w, 32);
    uint8_t t[16];
    smp_aes_cmac(salt, dhkey.data(), dhkey.size(), t);
    // T is already in the library's order, so derive calls smp_aes_cmac directly instead of
    // cmac_le and flips only the output.
    auto derive = [&](uint8_t counter) {
        std::vector<uint8_t> m{counter, 0x62, 0x74, 0x6C, 0x65}; // keyID "btle"
        append_reversed(m, n1.data(), 16);
        append_reversed(m, n2.data(), 16);
        append_address(m, a1);
        append_address(m, a2);
        m.push_back(0x01); // Length: 256 bits
        m.push_back(0x00);
        SmpKey out;
        smp_aes_cmac(t, m.data(), m.size(), out.data());
        return reversed(out);
    };
    // The brace order matches SmpF5Keys: mac_key comes from counter 0 and ltk from counter 1.
    SmpF5Keys keys{derive(0), derive(1)};
    // The intermediate key T is wiped from the stack before returning.
    memset(t, 0, sizeof t);
    return keys;
}

SmpKey smp_f6(const SmpKey& w, const SmpKey& n1, const SmpKey& n2, const SmpKey& r, const uint8_t io_cap[3],
              const SmpAddress& a1, const SmpAddress& a2) {
    // The message is N1, N2, R, IOcap, A1 and A2: 16+16+16+3+7+7 = 65 octets, each flipped to most
    // significant first. Flipping io_cap puts AuthReq, its last octet, first.
    std::vector<uint8_t> m;
    append_reversed(m, n1.data(), 16);
    append_reversed(m, n2.data(), 16);
    append_reversed(m, r.data(), 16);
    append_reversed(m, io_cap, 3);
    append_address(m, a1);
    append_address(m, a2);
    return cmac_le(w, m);
}

uint32_t smp_g2(const uint8_t u[32], const uint8_t v[32], const SmpKey& x, const SmpKey& y) {
    std::vector<uint8_t> m;
    append_reversed(m, u, 32);
    append_reversed(m, v, 32);
    append_reversed(m, y.data(), 16);
    // After cmac_le, mac[0] is the least significant octet, so the four lowest octets assemble
    // into the low 32 bits of the MAC.
    SmpKey mac = cmac_le(x, m);
    return uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24;
}

// The h6 message is just the key ID, most significant octet first; 0x6C656272 gives 6C 65 62 72.
SmpKey smp_h6(const SmpKey& w, uint32_t key_id) {
    std::vector<uint8_t> m{uint8_t(key_id >> 24), uint8_t(key_id >> 16), uint8_t(key_id >> 8), uint8_t(key_id)};
    return cmac_le(w, m);
}

// Mbed TLS draws the private scalar through the adapter. A false from the generator fails the call
// before anything is written to pair.
bool smp_p256_generate(SmpRandom random, void* context, SmpP256KeyPair* pair) {
    P256 p;
    RandomAdapter adapter{random, context};
    if(mbedtls_ecp_gen_keypair(&p.group, &p.d, &p.r, RandomAdapter::call, &adapter) != 0) return false;
    return p.write_pair(pair);
}

// The public key is d·G. Blinding only randomises the computation, but a getrandom failure still
// fails the call.
bool smp_p256_from_private(const uint8_t private_key[32], SmpP256KeyPair* pair) {
    P256 p;
    if(!p.read_private(private_key)) return false;
    if(mbedtls_ecp_mul(&p.group, &p.r, &p.d, &p.group.G, blinding, nullptr) != 0) return false;
    return p.write_pair(pair);
}

bool smp_p256_public_valid(const uint8_t public_key[64]) {
    P256 p;
    return p.read_public(public_key);
}

// Both keys are checked before the shared secret is computed. The && chain stops at the first
// failure, and z is freed either way.
bool smp_p256_dhkey(const uint8_t private_key[32], const uint8_t peer_public_key[64], uint8_t dhkey[32]) {
    P256 p;
    mbedtls_mpi z;
    mbedtls_mpi_init(&z);
    bool ok = p.read_private(private_key) && p.read_public(peer_public_key) &&
              mbedtls_ecdh_compute_shared(&p.group, &z, &p.q, &p.d, blinding, nullptr) == 0 &&
              mbedtls_mpi_write_binary_le(&z, dhkey, 32) == 0;
    mbedtls_mpi_free(&z);
    return ok;
}
