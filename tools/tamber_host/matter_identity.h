// A Matter test identity as the host tool makes it for development: setup codes with their
// SPAKE2+ verifier, a test attestation chain (PAA, PAI, and a DAC issued from the device's own
// certificate request), a certification declaration signed by a test signer, and the reading
// of the co-processor's key area that provisioning needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

namespace tamber_host::matter {

inline constexpr uint16_t kTestVendorId = 0xFFF1;
inline constexpr uint16_t kTestProductId = 0x8000;
// The PBKDF2 iteration count of the test identity: the least the protocol allows, so that
// commissioning stays quick on the chip. A production identity takes more.
inline constexpr uint32_t kTestIterations = 1000;
inline constexpr size_t kSaltSize = 32;
inline constexpr size_t kVerifierSize = 97; // w0 (32 bytes) and L (an uncompressed P-256 point)
inline constexpr size_t kMaxDacSize = 600;
inline constexpr size_t kMaxDeclarationSize = 512;
inline constexpr uint16_t kOnOffLightDeviceType = 0x0100;

// Fills the buffer with random bytes.
using Random = std::function<void(uint8_t* out, size_t size)>;
// The system's random generator.
void system_random(uint8_t* out, size_t size);

// Passcodes the protocol forbids: 00000000, 11111111 ... 99999999, 12345678, 87654321, and
// anything past 99999998.
bool passcode_allowed(uint32_t passcode);
uint32_t random_passcode(const Random& random);
uint16_t random_discriminator(const Random& random); // 12 bits

// w0 || L of the passcode (4 bytes little-endian) stretched by PBKDF2-HMAC-SHA256 to 80 bytes,
// each 40-byte half reduced modulo the P-256 group order, L = w1 * G. Empty on failure.
// On Mbed TLS here; the stack's crypto area has the same computation for the device, and the
// tool can take it from there once it is shared.
std::vector<uint8_t> spake2p_verifier(uint32_t passcode, const std::vector<uint8_t>& salt, uint32_t iterations);

// The onboarding texts for on-network commissioning: "MT:..." and the manual code, 4-3-4 digits.
struct OnboardingCodes {
    std::string qr;
    std::string manual;
};
// The on-network QR text ("MT:...") and the manual code grouped 4-3-4.
OnboardingCodes onboarding_codes(uint32_t passcode, uint16_t discriminator, uint16_t vendor_id, uint16_t product_id);

// GnuTLS objects with their owners.
struct PrivateKey {
    gnutls_privkey_t key = nullptr;
    ~PrivateKey();
};
struct Certificate {
    gnutls_x509_crt_t crt = nullptr;
    std::vector<uint8_t> der;
    ~Certificate();
};
struct PublicKey {
    gnutls_pubkey_t key = nullptr;
    ~PublicKey();
};

// A key and certificate of the tool: the PAA, the PAI, the declaration's signer.
struct Authority {
    std::unique_ptr<PrivateKey> key;
    std::unique_ptr<Certificate> cert;
    std::vector<uint8_t> key_id; // the certificate's subject key identifier
};

// A new P-256 key.
std::unique_ptr<PrivateKey> generate_key(std::string* error);
std::unique_ptr<PublicKey> public_key_of(const PrivateKey& key, std::string* error);
// The RFC 5280 key identifier: SHA-1 of the uncompressed point.
std::vector<uint8_t> key_identifier(const PublicKey& key);

enum class CertificateKind { Paa, Pai, Dac, DeclarationSigner };

// A certificate as the Matter attestation profile has it for `kind` (vendor and product ids in
// the subject, basic constraints, key usage, key identifiers), for `subject_key`, signed by
// `issuer` (null: self-signed with `self_key`). Valid from `not_before` with no defined end.
std::unique_ptr<Certificate> issue(CertificateKind kind, const std::string& common_name, const PublicKey& subject_key,
                                   const Authority* issuer, const PrivateKey* self_key, time_t not_before,
                                   const Random& random, std::string* error);

// The test chain's authorities, made anew.
bool make_authority(CertificateKind kind, const std::string& common_name, const Authority* issuer, time_t not_before,
                    const Random& random, Authority& out, std::string* error);

// The public key of a DER certificate request, once its signature checks out and it is P-256.
std::unique_ptr<PublicKey> request_public_key(const std::vector<uint8_t>& csr_der, std::string* error);

// PEM texts of certificates and keys, and back.
std::string certificate_pem(const Certificate& cert);
bool key_pem(const PrivateKey& key, std::string& out, std::string* error);
std::unique_ptr<Certificate> certificate_from_pem(const std::string& pem, std::string* error);
std::unique_ptr<PrivateKey> key_from_pem(const std::string& pem, std::string* error);
// Whether the certificate is for this key.
bool certificate_matches_key(const Certificate& cert, const PrivateKey& key);

// The declaration's content in Matter TLV: format version 1, the vendor, one product, the
// device type, a certificate id, security level and information 0, version 1, certification
// type 0 (development).
std::vector<uint8_t> declaration_content(uint16_t vendor_id, uint16_t product_id, uint32_t device_type);
// The CMS SignedData of the content: eContent, ECDSA-SHA256 by the signer, identified by its
// subject key identifier. Empty on failure.
std::vector<uint8_t> certification_declaration(const std::vector<uint8_t>& content, const Authority& signer,
                                               std::string* error);

// The records of a key area image that the key storage would serve, with where each starts.
struct KeyRecord {
    int partition = 0;
    uint32_t address = 0;
    uint32_t type = 0;
    uint32_t id = 0;
    std::vector<uint8_t> bytes; // the whole record: header and data
};
// Walks each partition to its first erased or unreadable header; records whose size or CRC is
// wrong are left out.
std::vector<KeyRecord> key_area_records(const std::vector<uint8_t>& image);
// Whether the record belongs to the Matter identity that provisioning writes: every item of
// types 13, 14 and 15, and the attestation key's public key and request (types 10 and 11, id 0)
// in the main partition.
bool is_identity_record(const KeyRecord& record);
// The image without the records `drop` picks, the others packed from each
// partition's start, erased space after them.
std::vector<uint8_t> key_area_without(const std::vector<uint8_t>& image,
                                      const std::function<bool(const KeyRecord&)>& drop);

// The data bytes a "crypto read" printed after "key_data:" (lines "OFFSET: xx xx ...").
std::vector<uint8_t> shell_key_data(const std::string& output);

} // namespace tamber_host::matter
