// The Matter test identity: Mbed TLS for the SPAKE2+ verifier, GnuTLS for keys, requests and
// certificates, a small DER writer for the declaration's CMS.
#include "matter_identity.h"

#include "matter/core/setup_payload/OnboardingCodesUtil.h"

#include <sys/random.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include <gnutls/crypto.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include "vexo_hal/crypto.h"

namespace tamber_host::matter {
namespace {

// Appends byte by byte: g++ 12's optimiser misreads vector::insert of short ranges as overflows.
void append(std::vector<uint8_t>& out, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.reserve(out.size() + size);
    for(size_t i = 0; i < size; i++) out.push_back(bytes[i]);
}

void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) { append(out, bytes.begin(), bytes.size()); }

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) { append(out, bytes.data(), bytes.size()); }

bool fail(std::string* error, const std::string& text) {
    if(error) *error = text;
    return false;
}

std::string gnutls_text(const char* what, int code) { return std::string(what) + ": " + gnutls_strerror(code); }

struct Datum {
    gnutls_datum_t d{nullptr, 0};
    ~Datum() { gnutls_free(d.data); }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(d.data, d.data + d.size); }
};

gnutls_datum_t view(const std::vector<uint8_t>& bytes) {
    return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), unsigned(bytes.size())};
}

gnutls_datum_t view(const std::string& text) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), unsigned(text.size())};
}

// 9999-12-31 23:59:59 UTC, written 99991231235959Z: "no well-defined expiration".
constexpr time_t kNoWellDefinedExpiration = 253402300799;

// The attribute types of the Matter vendor and product ids in a certificate's subject.
constexpr const char* kOidVendorId = "1.3.6.1.4.1.37244.2.1";
constexpr const char* kOidProductId = "1.3.6.1.4.1.37244.2.2";

// "FFF1" as a DER UTF8String: the form the attestation profile gives those attributes.
std::vector<uint8_t> utf8_hex_id(uint16_t id) {
    char text[5];
    snprintf(text, sizeof text, "%04X", unsigned(id));
    std::vector<uint8_t> der = {0x0C, 4};
    append(der, text, 4);
    return der;
}

// A minimal DER writer: what the declaration's CMS needs.
namespace der {

using Bytes = std::vector<uint8_t>;

Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const size_t n = content.size();
    if(n < 0x80) {
        out.push_back(uint8_t(n));
    } else if(n <= 0xFF) {
        append(out, {0x81, uint8_t(n)});
    } else {
        append(out, {0x82, uint8_t(n >> 8), uint8_t(n)});
    }
    append(out, content);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for(const Bytes& p : parts) append(out, p);
    return out;
}

Bytes sequence(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }
Bytes small_integer(uint8_t value) { return tlv(0x02, {value}); }
Bytes octets(const Bytes& content) { return tlv(0x04, content); }
Bytes explicit0(const Bytes& content) { return tlv(0xA0, content); }
Bytes implicit0_octets(const Bytes& content) { return tlv(0x80, content); }

const Bytes kOidSignedData = tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}); // 1.2.840.113549.1.7.2
const Bytes kOidData = tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01});       // 1.2.840.113549.1.7.1
const Bytes kOidSha256 = tlv(0x06, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01});     // 2.16.840.1.101.3.4.2.1
const Bytes kOidEcdsaSha256 = tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02});      // 1.2.840.10045.4.3.2

} // namespace der

// Matter TLV: what the declaration's content needs (context tags, unsigned integers of the
// smallest width, one-byte-length UTF-8 strings, an array).
namespace tlv {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kContextTag = 0x20;
constexpr uint8_t kStructure = 0x15;
constexpr uint8_t kArray = 0x16;
constexpr uint8_t kEnd = 0x18;
constexpr uint8_t kUtf8OneByteLength = 0x0C;

// An unsigned integer, anonymous (tag < 0) or with a context tag.
void uint(Bytes& out, int tag, uint64_t value) {
    uint8_t width_code = 0x04;
    size_t width = 1;
    if(value > 0xFFFFFFFFu) {
        width_code = 0x07;
        width = 8;
    } else if(value > 0xFFFF) {
        width_code = 0x06;
        width = 4;
    } else if(value > 0xFF) {
        width_code = 0x05;
        width = 2;
    }
    out.push_back(uint8_t(width_code | (tag >= 0 ? kContextTag : 0)));
    if(tag >= 0) out.push_back(uint8_t(tag));
    for(size_t i = 0; i < width; i++) out.push_back(uint8_t(value >> (8 * i)));
}

void utf8(Bytes& out, uint8_t tag, const std::string& text) {
    append(out, {uint8_t(kUtf8OneByteLength | kContextTag), tag, uint8_t(text.size())});
    append(out, text.data(), text.size());
}

} // namespace tlv

} // namespace

void system_random(uint8_t* out, size_t size) {
    while(size > 0) {
        const ssize_t n = getrandom(out, size, 0);
        if(n < 0) {
            if(errno == EINTR) continue;
            abort(); // no entropy: nothing here may go on without it
        }
        out += n;
        size -= size_t(n);
    }
}

bool passcode_allowed(uint32_t passcode) {
    if(passcode == 0 || passcode > 99999998 || passcode == 12345678 || passcode == 87654321) return false;
    return passcode % 11111111 != 0; // 11111111 ... 88888888
}

uint32_t random_passcode(const Random& random) {
    for(;;) {
        uint8_t b[4];
        random(b, sizeof b);
        const uint32_t value = (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) &
                               0x07FFFFFF; // 27 bits: just above 99999998, so few draws are thrown away
        if(passcode_allowed(value)) return value;
    }
}

uint16_t random_discriminator(const Random& random) {
    uint8_t b[2];
    random(b, sizeof b);
    return uint16_t((b[0] | b[1] << 8) & 0x0FFF);
}

std::vector<uint8_t> spake2p_verifier(uint32_t passcode, const std::vector<uint8_t>& salt, uint32_t iterations) {
    const uint8_t pin[4] = {uint8_t(passcode), uint8_t(passcode >> 8), uint8_t(passcode >> 16), uint8_t(passcode >> 24)};
    uint8_t ws[80];
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    bool ok = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) == 0 &&
              mbedtls_pkcs5_pbkdf2_hmac(&md, pin, sizeof pin, salt.data(), salt.size(), iterations, sizeof ws, ws) == 0;
    mbedtls_md_free(&md);

    mbedtls_ecp_group group;
    mbedtls_ecp_point l;
    mbedtls_mpi w0s, w1s, w0, w1;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&l);
    for(mbedtls_mpi* m : {&w0s, &w1s, &w0, &w1}) mbedtls_mpi_init(m);
    std::vector<uint8_t> verifier(kVerifierSize);
    size_t l_size = 0;
    ok = ok && mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
         mbedtls_mpi_read_binary(&w0s, ws, 40) == 0 && mbedtls_mpi_read_binary(&w1s, ws + 40, 40) == 0 &&
         mbedtls_mpi_mod_mpi(&w0, &w0s, &group.N) == 0 && mbedtls_mpi_mod_mpi(&w1, &w1s, &group.N) == 0 &&
         mbedtls_ecp_mul(&group, &l, &w1, &group.G, nullptr, nullptr) == 0 &&
         mbedtls_mpi_write_binary(&w0, verifier.data(), 32) == 0 &&
         mbedtls_ecp_point_write_binary(&group, &l, MBEDTLS_ECP_PF_UNCOMPRESSED, &l_size, verifier.data() + 32, 65) == 0 &&
         l_size == 65;
    for(mbedtls_mpi* m : {&w0s, &w1s, &w0, &w1}) mbedtls_mpi_free(m);
    mbedtls_ecp_point_free(&l);
    mbedtls_ecp_group_free(&group);
    memset(ws, 0, sizeof ws);
    if(!ok) verifier.clear();
    return verifier;
}

OnboardingCodes onboarding_codes(uint32_t passcode, uint16_t discriminator, uint16_t vendor_id, uint16_t product_id) {
    chip::PayloadContents payload;
    payload.vendorID = vendor_id;
    payload.productID = product_id;
    payload.rendezvousInformation.SetValue(chip::RendezvousInformationFlags(chip::RendezvousInformationFlag::kOnNetwork));
    payload.discriminator.SetLongValue(discriminator);
    payload.setUpPINCode = passcode;
    OnboardingCodes codes;
    char qr[256];
    chip::MutableCharSpan qr_span(qr, sizeof qr);
    if(chip::GetQRCode(qr_span, payload) == CHIP_NO_ERROR) codes.qr.assign(qr_span.data(), qr_span.size());
    char manual[32];
    chip::MutableCharSpan manual_span(manual, sizeof manual);
    if(chip::GetManualPairingCode(manual_span, payload) == CHIP_NO_ERROR) {
        // Grouped 4-3-4 as people type it.
        const std::string digits(manual_span.data(), manual_span.size());
        codes.manual = digits.size() == 11 ? digits.substr(0, 4) + "-" + digits.substr(4, 3) + "-" + digits.substr(7) : digits;
    }
    return codes;
}

PrivateKey::~PrivateKey() {
    if(key) gnutls_privkey_deinit(key);
}

Certificate::~Certificate() {
    if(crt) gnutls_x509_crt_deinit(crt);
}

PublicKey::~PublicKey() {
    if(key) gnutls_pubkey_deinit(key);
}

std::unique_ptr<PrivateKey> generate_key(std::string* error) {
    auto key = std::make_unique<PrivateKey>();
    int r = gnutls_privkey_init(&key->key);
    if(r == 0) {
        r = gnutls_privkey_generate(key->key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    }
    if(r != 0) {
        fail(error, gnutls_text("cannot make a P-256 key", r));
        return nullptr;
    }
    return key;
}

std::unique_ptr<PublicKey> public_key_of(const PrivateKey& key, std::string* error) {
    auto pub = std::make_unique<PublicKey>();
    int r = gnutls_pubkey_init(&pub->key);
    if(r == 0) r = gnutls_pubkey_import_privkey(pub->key, key.key, 0, 0);
    if(r != 0) {
        fail(error, gnutls_text("cannot take a key's public half", r));
        return nullptr;
    }
    return pub;
}

namespace {

// The uncompressed point of a P-256 public key; empty for any other key.
std::vector<uint8_t> p256_point(gnutls_pubkey_t key) {
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    Datum x, y;
    if(gnutls_pubkey_export_ecc_raw2(key, &curve, &x.d, &y.d, GNUTLS_EXPORT_FLAG_NO_LZ) != 0 ||
       curve != GNUTLS_ECC_CURVE_SECP256R1 || x.d.size > 32 || y.d.size > 32) {
        return {};
    }
    std::vector<uint8_t> point(65, 0);
    point[0] = 0x04;
    memcpy(point.data() + 1 + 32 - x.d.size, x.d.data, x.d.size);
    memcpy(point.data() + 33 + 32 - y.d.size, y.d.data, y.d.size);
    return point;
}

} // namespace

std::vector<uint8_t> key_identifier(const PublicKey& key) {
    const std::vector<uint8_t> point = p256_point(key.key);
    if(point.empty()) return {};
    std::vector<uint8_t> id(20);
    if(gnutls_hash_fast(GNUTLS_DIG_SHA1, point.data(), point.size(), id.data()) != 0) return {};
    return id;
}

std::unique_ptr<Certificate> issue(CertificateKind kind, const std::string& common_name, const PublicKey& subject_key,
                                   const Authority* issuer, const PrivateKey* self_key, time_t not_before,
                                   const Random& random, std::string* error) {
    auto cert = std::make_unique<Certificate>();
    if(const int r = gnutls_x509_crt_init(&cert->crt); r != 0) {
        fail(error, gnutls_text("cannot make a certificate", r));
        return nullptr;
    }
    gnutls_x509_crt_t crt = cert->crt;
    // The first failure is the one reported; the steps after it do nothing.
    int r = 0;
    auto step = [&](int result, const char* what) {
        if(r == 0 && result != 0) {
            r = result;
            fail(error, gnutls_text(what, result));
        }
    };
    const bool ca = kind == CertificateKind::Paa || kind == CertificateKind::Pai;
    uint8_t serial[8];
    random(serial, sizeof serial);
    serial[0] = uint8_t((serial[0] & 0x7F) | 0x01); // positive, and eight bytes long
    step(gnutls_x509_crt_set_version(crt, 3), "version");
    step(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial number");
    step(gnutls_x509_crt_set_activation_time(crt, not_before), "validity");
    step(gnutls_x509_crt_set_expiration_time(crt, kNoWellDefinedExpiration), "validity");
    step(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(), unsigned(common_name.size())),
         "subject");
    // The PAA may name its vendor, the PAI must (and may name the product), the DAC names both.
    if(kind != CertificateKind::DeclarationSigner) {
        const std::vector<uint8_t> vendor = utf8_hex_id(kTestVendorId);
        step(gnutls_x509_crt_set_dn_by_oid(crt, kOidVendorId, 1, vendor.data(), unsigned(vendor.size())), "vendor id");
    }
    if(kind == CertificateKind::Pai || kind == CertificateKind::Dac) {
        const std::vector<uint8_t> product = utf8_hex_id(kTestProductId);
        step(gnutls_x509_crt_set_dn_by_oid(crt, kOidProductId, 1, product.data(), unsigned(product.size())), "product id");
    }
    step(gnutls_x509_crt_set_pubkey(crt, subject_key.key), "public key");
    step(gnutls_x509_crt_set_basic_constraints(crt, ca ? 1 : 0, kind == CertificateKind::Paa ? 1 : ca ? 0 : -1),
         "basic constraints");
    const unsigned usage = ca ? GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN : GNUTLS_KEY_DIGITAL_SIGNATURE;
    step(gnutls_x509_crt_set_key_usage(crt, usage), "key usage");
    const std::vector<uint8_t> skid = key_identifier(subject_key);
    if(r == 0 && skid.empty()) {
        r = -1;
        fail(error, "the subject's key is not a P-256 key");
    }
    step(gnutls_x509_crt_set_subject_key_id(crt, skid.data(), skid.size()), "subject key identifier");
    const std::vector<uint8_t>& akid = issuer ? issuer->key_id : skid;
    step(gnutls_x509_crt_set_authority_key_id(crt, akid.data(), akid.size()), "authority key identifier");
    if(r == 0) {
        step(gnutls_x509_crt_privkey_sign(crt, issuer ? issuer->cert->crt : crt, issuer ? issuer->key->key : self_key->key,
                                          GNUTLS_DIG_SHA256, 0),
             "cannot sign the certificate");
    }
    Datum out;
    step(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out.d), "cannot encode the certificate");
    if(r != 0) return nullptr;
    cert->der = out.bytes();
    return cert;
}

bool make_authority(CertificateKind kind, const std::string& common_name, const Authority* issuer, time_t not_before,
                    const Random& random, Authority& out, std::string* error) {
    out.key = generate_key(error);
    if(!out.key) return false;
    std::unique_ptr<PublicKey> pub = public_key_of(*out.key, error);
    if(!pub) return false;
    out.cert = issue(kind, common_name, *pub, issuer, out.key.get(), not_before, random, error);
    if(!out.cert) return false;
    out.key_id = key_identifier(*pub);
    return true;
}

std::unique_ptr<PublicKey> request_public_key(const std::vector<uint8_t>& csr_der, std::string* error) {
    gnutls_x509_crq_t crq = nullptr;
    if(gnutls_x509_crq_init(&crq) != 0) {
        fail(error, "cannot read the certificate request");
        return nullptr;
    }
    const gnutls_datum_t datum = view(csr_der);
    auto pub = std::make_unique<PublicKey>();
    int r = gnutls_x509_crq_import(crq, &datum, GNUTLS_X509_FMT_DER);
    if(r != 0) {
        fail(error, gnutls_text("the certificate request does not parse", r));
    } else if((r = gnutls_x509_crq_verify(crq, 0)) < 0) {
        fail(error, gnutls_text("the certificate request's signature does not verify", r));
    } else if((r = gnutls_pubkey_init(&pub->key)) != 0 || (r = gnutls_pubkey_import_x509_crq(pub->key, crq, 0)) != 0) {
        fail(error, gnutls_text("the certificate request's key does not parse", r));
    } else if(p256_point(pub->key).empty()) {
        r = -1;
        fail(error, "the certificate request's key is not a P-256 key");
    }
    gnutls_x509_crq_deinit(crq);
    if(r != 0) return nullptr;
    return pub;
}

std::string certificate_pem(const Certificate& cert) {
    Datum out;
    if(gnutls_x509_crt_export2(cert.crt, GNUTLS_X509_FMT_PEM, &out.d) != 0) return "";
    return std::string(reinterpret_cast<const char*>(out.d.data), out.d.size);
}

bool key_pem(const PrivateKey& key, std::string& out, std::string* error) {
    gnutls_x509_privkey_t x509 = nullptr;
    Datum pem;
    int r = gnutls_privkey_export_x509(key.key, &x509);
    if(r == 0) r = gnutls_x509_privkey_export2_pkcs8(x509, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pem.d);
    if(x509) gnutls_x509_privkey_deinit(x509);
    if(r != 0) return fail(error, gnutls_text("cannot encode a key", r));
    out.assign(reinterpret_cast<const char*>(pem.d.data), pem.d.size);
    return true;
}

std::unique_ptr<Certificate> certificate_from_pem(const std::string& pem, std::string* error) {
    auto cert = std::make_unique<Certificate>();
    const gnutls_datum_t datum = view(pem);
    Datum der;
    int r = gnutls_x509_crt_init(&cert->crt);
    if(r == 0) r = gnutls_x509_crt_import(cert->crt, &datum, GNUTLS_X509_FMT_PEM);
    if(r == 0) r = gnutls_x509_crt_export2(cert->crt, GNUTLS_X509_FMT_DER, &der.d);
    if(r != 0) {
        fail(error, gnutls_text("not a certificate", r));
        return nullptr;
    }
    cert->der = der.bytes();
    return cert;
}

std::unique_ptr<PrivateKey> key_from_pem(const std::string& pem, std::string* error) {
    auto key = std::make_unique<PrivateKey>();
    const gnutls_datum_t datum = view(pem);
    int r = gnutls_privkey_init(&key->key);
    if(r == 0) r = gnutls_privkey_import_x509_raw(key->key, &datum, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if(r != 0) {
        fail(error, gnutls_text("not a private key", r));
        return nullptr;
    }
    return key;
}

bool certificate_matches_key(const Certificate& cert, const PrivateKey& key) {
    PublicKey from_cert;
    std::unique_ptr<PublicKey> from_key = public_key_of(key, nullptr);
    if(!from_key || gnutls_pubkey_init(&from_cert.key) != 0 || gnutls_pubkey_import_x509(from_cert.key, cert.crt, 0) != 0) {
        return false;
    }
    const std::vector<uint8_t> a = p256_point(from_cert.key);
    return !a.empty() && a == p256_point(from_key->key);
}

std::vector<uint8_t> declaration_content(uint16_t vendor_id, uint16_t product_id, uint32_t device_type) {
    std::vector<uint8_t> out{tlv::kStructure};
    tlv::uint(out, 0, 1); // format version
    tlv::uint(out, 1, vendor_id);
    append(out, {uint8_t(tlv::kArray | tlv::kContextTag), 2});
    tlv::uint(out, -1, product_id);
    out.push_back(tlv::kEnd);
    tlv::uint(out, 3, device_type);
    tlv::utf8(out, 4, "CSA00000SWC00000-00"); // certificate id: a test one, in its 19-character form
    tlv::uint(out, 5, 0);                     // security level
    tlv::uint(out, 6, 0);                     // security information
    tlv::uint(out, 7, 1);                     // version number
    tlv::uint(out, 8, 0);                     // certification type: development and test
    out.push_back(tlv::kEnd);
    return out;
}

std::vector<uint8_t> certification_declaration(const std::vector<uint8_t>& content, const Authority& signer,
                                               std::string* error) {
    const gnutls_datum_t data = view(content);
    Datum signature;
    const int r = gnutls_privkey_sign_data(signer.key->key, GNUTLS_DIG_SHA256, 0, &data, &signature.d);
    if(r != 0) {
        fail(error, gnutls_text("cannot sign the certification declaration", r));
        return {};
    }
    using namespace der;
    const Bytes sha256 = sequence({kOidSha256});
    const Bytes signer_info = sequence({small_integer(3), implicit0_octets(signer.key_id), sha256,
                                        sequence({kOidEcdsaSha256}), octets(signature.bytes())});
    const Bytes signed_data = sequence({small_integer(3), set({sha256}),
                                        sequence({kOidData, explicit0(octets(content))}), set({signer_info})});
    return sequence({kOidSignedData, explicit0(signed_data)});
}

std::vector<KeyRecord> key_area_records(const std::vector<uint8_t>& image) {
    std::vector<KeyRecord> records;
    constexpr uint32_t kHeader = sizeof(VexoHalCryptoKeyHeader);
    struct Bounds {
        uint32_t start, end;
    };
    const Bounds partitions[] = {{0x0000, 0x4000}, {0x4000, 0x5000}};
    for(int p = 0; p < 2; p++) {
        const uint32_t end = partitions[p].end;
        if(image.size() < end) break;
        for(uint32_t pos = partitions[p].start; pos + kHeader < end;) {
            VexoHalCryptoKeyHeader h;
            memcpy(&h, image.data() + pos, kHeader);
            if(h.magic_number != VEXO_HAL_CRYPTO_KEY_MAGIC || pos + kHeader + h.size >= end) break;
            if(h.size <= VEXO_HAL_CRYPTO_KEY_DATA_SIZE) {
                static const uint8_t zeros[VEXO_HAL_CRYPTO_KEY_DATA_SIZE] = {};
                uLong crc = crc32(0, image.data() + pos, offsetof(VexoHalCryptoKeyHeader, crc32));
                crc = crc32(crc, image.data() + pos + kHeader, h.size);
                crc = crc32(crc, zeros, VEXO_HAL_CRYPTO_KEY_DATA_SIZE - h.size);
                if(uint32_t(crc) == h.crc32) {
                    records.push_back(KeyRecord{p, pos, h.type, h.id,
                                                std::vector<uint8_t>(image.begin() + pos, image.begin() + pos + kHeader + h.size)});
                }
            }
            pos += kHeader + h.size;
        }
    }
    return records;
}

bool is_identity_record(const KeyRecord& record) {
    if(record.partition != VexoHalCryptoPartitionMain) return false;
    switch(record.type) {
    case VexoHalCryptoKeyTypeMatterAttestation:
    case VexoHalCryptoKeyTypeMatterSetup:
    case VexoHalCryptoKeyTypeMatterDeviceInfo:
        return true;
    case VexoHalCryptoKeyTypeEcdsaPub256:
    case VexoHalCryptoKeyTypeCsrDerEcdsa256:
        return record.id == 0;
    default:
        return false;
    }
}

std::vector<uint8_t> key_area_without(const std::vector<uint8_t>& image,
                                      const std::function<bool(const KeyRecord&)>& drop) {
    std::vector<uint8_t> out(image.size(), 0xFF);
    uint32_t next[2] = {0x0000, 0x4000};
    for(const KeyRecord& record : key_area_records(image)) {
        if(drop(record)) continue;
        uint32_t& at = next[record.partition];
        memcpy(out.data() + at, record.bytes.data(), record.bytes.size());
        at += uint32_t(record.bytes.size());
    }
    return out;
}

std::vector<uint8_t> shell_key_data(const std::string& output) {
    std::vector<uint8_t> bytes;
    const size_t from = output.find("key_data:");
    if(from == std::string::npos) return bytes;
    size_t at = output.find('\n', from);
    while(at != std::string::npos) {
        const size_t start = at + 1;
        const size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        at = end;
        if(!line.empty() && line.back() == '\r') line.pop_back();
        // "00000020: 3a 0f ...": an offset, a colon, then bytes; anything else ends the data.
        if(line.size() < 10 || line[8] != ':' || line.find_first_not_of("0123456789abcdef") != 8) break;
        size_t word = line.find_first_not_of(' ', 9);
        while(word != std::string::npos) {
            const size_t word_end = line.find(' ', word);
            const std::string pair = line.substr(word, word_end == std::string::npos ? std::string::npos : word_end - word);
            if(pair.size() != 2 || pair.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
            bytes.push_back(uint8_t(std::stoul(pair, nullptr, 16)));
            word = word_end == std::string::npos ? word_end : line.find_first_not_of(' ', word_end);
        }
    }
    return bytes;
}

} // namespace tamber_host::matter
