// Key storage: write-once records in the NWP's key area.
#include <cstdlib>
#include <cstring>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>

#include "toolbox_quill/crc32.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo_hal/crypto.h"
#include "vexo_hal/crypto_config.h"
#include "vexo_hal/crypto_scan.h"
#include "vexo_hal/nwp_keys.h"

namespace {

constexpr const char* TAG = "VexoHalCryptoStorage";
constexpr const char* TAG_RNG = "RNG";
constexpr uint32_t HEADER_SIZE = VEXO_HAL_CRYPTO_HEADER_SIZE;
constexpr size_t CSR_BUFFER_SIZE = 2048;
constexpr size_t RANDOM_MAX = 1024;
constexpr int TRNG_ATTEMPTS = 10;
constexpr uint32_t CRC_SIZE = offsetof(VexoHalCryptoKeyHeader, crc32);

static_assert(VEXO_HAL_CRYPTO_AREA_SIZE == VEXO_HAL_NWP_KEY_AREA_SIZE);

struct Bounds {
    uint32_t start;
    uint32_t end; // records end before the partition's last address, so at most end - 1
};

Bounds bounds_of(VexoHalCryptoPartition partition) {
    vexo_check(partition < VexoHalCryptoPartitionMax);
    return partition == VexoHalCryptoPartitionMain ? Bounds{0x0000, 0x4000} : Bounds{0x4000, 0x5000};
}

bool flash_read(uint32_t address, void* buffer, uint32_t size) {
    VexoHalNwpStatus status = vexo_hal_nwp_key_area_read(address, buffer, size);
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to read from NWP flash: 0x%08lx\r\n", (unsigned long)status);
        return false;
    }
    return true;
}

bool flash_write(uint32_t address, const void* data, uint32_t size) {
    VexoHalNwpStatus status = vexo_hal_nwp_key_area_write(address, data, size);
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to write to NWP flash: 0x%08lx\r\n", (unsigned long)status);
        return false;
    }
    return true;
}

enum class Walk : uint8_t {
    Record,  // a whole record at `position`
    End,     // erased space at `position`: the end of the records
    NoRoom,  // no room for another header before the partition's end
    Overrun, // a record at `position` runs past the partition: nothing after it can be found
    Damaged, // neither a record nor erased space at `position`
    Error,   // the flash could not be read
};

// From `*position` to the next whole record, stepping over interrupted writes and records
// with a bad size, each with a warning (vexo_hal/crypto_scan.h has the rule).
Walk next_record(const Bounds& b, uint32_t* position, VexoHalCryptoKeyHeader* header) {
    uint32_t pos = *position;
    while(vexo_hal_crypto_scan_has_room(pos, b.end)) {
        *position = pos;
        if(!flash_read(pos, header, HEADER_SIZE)) return Walk::Error;
        VexoHalCryptoScanStep step = vexo_hal_crypto_scan_step(*header, pos, b.end);
        switch(step.slot) {
        case VexoHalCryptoSlotRecord:
            return Walk::Record;
        case VexoHalCryptoSlotErased:
            return Walk::End;
        case VexoHalCryptoSlotOverrun:
            vexo_log_print_format(VexoLogLevelWarn, TAG, "Record at 0x%04lx runs past the partition, skipped",
                                  (unsigned long)pos);
            return Walk::Overrun;
        case VexoHalCryptoSlotDamaged:
            vexo_log_print_format(VexoLogLevelError, TAG, "Damaged key storage at 0x%04lx: no record header",
                                  (unsigned long)pos);
            return Walk::Damaged;
        case VexoHalCryptoSlotInterrupted:
            vexo_log_print_format(VexoLogLevelWarn, TAG, "Interrupted record at 0x%04lx, skipped", (unsigned long)pos);
            break;
        case VexoHalCryptoSlotBadSize:
            vexo_log_print_format(VexoLogLevelWarn, TAG, "Record at 0x%04lx has a bad size %u, skipped",
                                  (unsigned long)pos, unsigned(header->size));
            break;
        }
        pos = step.next;
    }
    *position = pos;
    return Walk::NoRoom;
}

// Walks the partition's records from its start to the one of that type and id.
Walk find(const Bounds& b, uint32_t type, uint32_t id, uint32_t* position, VexoHalCryptoKeyHeader* header) {
    *position = b.start;
    for(;;) {
        Walk walk = next_record(b, position, header);
        if(walk != Walk::Record || (header->type == type && header->id == id)) return walk;
        *position += HEADER_SIZE + header->size;
    }
}

void key_reset_header(VexoHalCryptoKey* key) {
    memset(&key->header, 0, sizeof(key->header));
    key->header.magic_number = VEXO_HAL_CRYPTO_KEY_MAGIC;
    key->header.reserved = 0xFFFF;
    key->header.reserved1 = 0xFFFFFFFF;
}

// Loads the record at `address` whose header is `header`; its size was checked by the scan.
bool load(VexoHalCryptoKey* key, uint32_t address, const VexoHalCryptoKeyHeader& header) {
    memset(key->data, 0, key->length);
    key->header = header;
    key->address = address;
    return flash_read(address + HEADER_SIZE, key->data, header.size);
}

bool is_erased(uint32_t address, uint32_t size) {
    uint8_t chunk[64];
    while(size > 0) {
        uint32_t n = size < sizeof(chunk) ? size : uint32_t(sizeof(chunk));
        if(!flash_read(address, chunk, n)) return false;
        for(uint32_t i = 0; i < n; i++) {
            if(chunk[i] != 0xFF) return false;
        }
        address += n;
        size -= n;
    }
    return true;
}

// Key bytes in a buffer of the firmware heap that is zeroed before it goes back.
struct Scratch {
    uint8_t* data;
    size_t size;
    explicit Scratch(size_t n) : data(static_cast<uint8_t*>(calloc(1, n))), size(n) {}
    ~Scratch() {
        mbedtls_platform_zeroize(data, size);
        free(data);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

int rng(void*, unsigned char* out, size_t size) {
    while(size > 0) {
        size_t n = size < RANDOM_MAX ? size : RANDOM_MAX;
        if(vexo_hal_crypto_storage_gen_random_buf(out, n) != 0) return MBEDTLS_ERR_ECP_RANDOM_FAILED;
        out += n;
        size -= n;
    }
    return 0;
}

bool psa_ready() {
    psa_status_t status = psa_crypto_init();
    if(status != PSA_SUCCESS) {
        vexo_log_print_format(VexoLogLevelError, TAG, "PSA crypto library initialization failed with error: %ld",
                              long(status));
        return false;
    }
    vexo_log_print_format(VexoLogLevelDebug, TAG, "PSA crypto library initialization Success");
    return true;
}

// An ECDSA key pair in the PSA key store for as long as the guard lives.
struct PsaKey {
    mbedtls_svc_key_id_t id = MBEDTLS_SVC_KEY_ID_INIT;
    bool imported = false;
    bool import(const uint8_t* scalar, size_t size, psa_key_usage_t usage) {
        psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
        psa_set_key_bits(&attributes, size * 8);
        psa_set_key_usage_flags(&attributes, usage);
        psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
        psa_status_t status = psa_import_key(&attributes, scalar, size, &id);
        psa_reset_key_attributes(&attributes);
        if(status != PSA_SUCCESS) {
            vexo_log_print_format(VexoLogLevelError, TAG, "Import Key failed with error: status %ld", long(status));
            return false;
        }
        imported = true;
        vexo_log_print_format(VexoLogLevelDebug, TAG, "Import Key success");
        return true;
    }
    ~PsaKey() {
        if(!imported) return;
        psa_status_t status = psa_destroy_key(id);
        if(status != PSA_SUCCESS) {
            vexo_log_print_format(VexoLogLevelError, TAG, "Destroy Key failed with error : %ld", long(status));
        } else {
            vexo_log_print_format(VexoLogLevelDebug, TAG, "Destroy Key Success");
        }
    }
};

} // namespace

uint32_t vexo_hal_crypto_partition_start(VexoHalCryptoPartition partition) {
    return bounds_of(partition).start;
}

uint32_t vexo_hal_crypto_partition_size(VexoHalCryptoPartition partition) {
    Bounds b = bounds_of(partition);
    return b.end - b.start;
}

uint32_t vexo_hal_crypto_record_crc32(const VexoHalCryptoKeyHeader* header, const uint8_t* data) {
    vexo_check(header && data);
    static constexpr uint8_t ZEROS[VEXO_HAL_CRYPTO_KEY_DATA_SIZE] = {};
    size_t size = header->size < VEXO_HAL_CRYPTO_KEY_DATA_SIZE ? header->size : VEXO_HAL_CRYPTO_KEY_DATA_SIZE;
    uint32_t crc = crc32_calc_buffer(0, header, CRC_SIZE);
    crc = crc32_calc_buffer(crc, data, size);
    return crc32_calc_buffer(crc, ZEROS, VEXO_HAL_CRYPTO_KEY_DATA_SIZE - size);
}

const char* vexo_hal_crypto_key_type_name(uint32_t type) {
    static constexpr const char* NAMES[] = {
        "VexoHalCryptoKeyTypeAes128",         "VexoHalCryptoKeyTypeAes192",
        "VexoHalCryptoKeyTypeAes256",         "VexoHalCryptoKeyTypeHmacSha1",
        "VexoHalCryptoKeyTypeHmacSha256",     "VexoHalCryptoKeyTypeHmacSha384",
        "VexoHalCryptoKeyTypeHmacSha512",     "VexoHalCryptoKeyTypeEcdsaPriv224",
        "VexoHalCryptoKeyTypeEcdsaPriv256",   "VexoHalCryptoKeyTypeEcdsaPub224",
        "VexoHalCryptoKeyTypeEcdsaPub256",    "VexoHalCryptoKeyTypeCsrDerEcdsa256",
        "VexoHalCryptoKeyTypeCrtDerEcdsa256", "VexoHalCryptoKeyTypeMatterAttestation",
        "VexoHalCryptoKeyTypeMatterSetup",    "VexoHalCryptoKeyTypeMatterDeviceInfo",
    };
    if(type < sizeof(NAMES) / sizeof(NAMES[0])) return NAMES[type];
    if(type == VexoHalCryptoKeyTypeNone) return "VexoHalCryptoKeyTypeNone";
    return "Unknown type";
}

VexoHalCryptoKey* vexo_hal_crypto_storage_alloc(VexoHalCryptoPartition partition) {
    vexo_check(partition < VexoHalCryptoPartitionMax);
    auto* key = static_cast<VexoHalCryptoKey*>(calloc(1, sizeof(VexoHalCryptoKey)));
    key_reset_header(key);
    key->length = VEXO_HAL_CRYPTO_KEY_DATA_SIZE;
    key->data = static_cast<uint8_t*>(calloc(1, VEXO_HAL_CRYPTO_KEY_DATA_SIZE));
    key->partition = partition;
    key->address = VEXO_HAL_CRYPTO_ADDRESS_UNSET;
    return key;
}

void vexo_hal_crypto_storage_free(VexoHalCryptoKey* key) {
    vexo_check(key);
    mbedtls_platform_zeroize(key->data, key->length);
    mbedtls_platform_zeroize(&key->header, sizeof(key->header));
    free(key->data);
    free(key);
}

VexoHalCryptoStatus vexo_hal_crypto_storage_read(VexoHalCryptoKey* key, uint32_t type, uint32_t id) {
    vexo_check(key && key->data);
    uint32_t position = 0;
    VexoHalCryptoKeyHeader header;
    switch(find(bounds_of(key->partition), type, id, &position, &header)) {
    case Walk::Record:
        break;
    case Walk::End:
    case Walk::NoRoom:
    case Walk::Overrun:
        key->address = position;
        return VexoHalCryptoStatusNotFound;
    default:
        key->address = position;
        return VexoHalCryptoStatusFail;
    }
    if(!load(key, position, header)) return VexoHalCryptoStatusFail;
    if(vexo_hal_crypto_record_crc32(&key->header, key->data) != key->header.crc32) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Error: Key CRC32 mismatch for read key\r\n");
        return VexoHalCryptoStatusErrorCrc;
    }
    return VexoHalCryptoStatusOk;
}

VexoHalCryptoStatus vexo_hal_crypto_storage_write(VexoHalCryptoKey* key) {
    vexo_check(key && key->data);
    VexoHalCryptoKeyHeader& h = key->header;
    if(h.magic_number != VEXO_HAL_CRYPTO_KEY_MAGIC || key->length < h.size || h.size > VEXO_HAL_CRYPTO_KEY_DATA_SIZE) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Invalid key object");
        return VexoHalCryptoStatusFail;
    }
    // What goes on flash: the wrapped length when the key is to be wrapped. The room is
    // checked for that length, not the plain one.
    bool wrap = h.flags != VexoHalCryptoKeyFlagNone && (h.flags & VexoHalCryptoKeyFlagWrap);
    bool hmac = h.type >= VexoHalCryptoKeyTypeHmacSha1 && h.type <= VexoHalCryptoKeyTypeHmacSha512;
    uint32_t stored = h.size;
    if(wrap) stored = hmac ? (h.size / 16 + 1) * 16 : (h.size + 15) / 16 * 16;
    if(wrap && (h.size == 0 || stored > key->length)) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Key of %u bytes cannot be wrapped", unsigned(h.size));
        return VexoHalCryptoStatusFail;
    }

    uint32_t position = 0;
    VexoHalCryptoKeyHeader found;
    Bounds b = bounds_of(key->partition);
    switch(find(b, h.type, h.id, &position, &found)) {
    case Walk::Record:
        vexo_log_print_format(VexoLogLevelError, TAG, "Key with type %d and id 0x%08lx already exists", int(h.type),
                              (unsigned long)h.id);
        return VexoHalCryptoStatusDuplicate;
    case Walk::End:
    case Walk::NoRoom:
        break;
    case Walk::Overrun:
        position = b.end;
        break;
    default:
        return VexoHalCryptoStatusFail;
    }
    if(position + HEADER_SIZE + stored >= b.end) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Key exceeds storage limits");
        vexo_log_print_format(VexoLogLevelError, TAG, "No free space for key storage");
        return VexoHalCryptoStatusStorageFull;
    }
    if(!is_erased(position, HEADER_SIZE + stored)) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to find a clean place for key storage: %d",
                              int(VexoHalCryptoStatusFail));
        return VexoHalCryptoStatusFail;
    }

    if(wrap) {
        Scratch wrapped(key->length);
        if(hmac) {
            auto mode = VexoHalCryptoHmacShaMode(h.type - VexoHalCryptoKeyTypeHmacSha1);
            stored = uint32_t(vexo_hal_crypto_hmac_wrap_key(h.size, key->data, mode, wrapped.data, wrapped.size));
        } else {
            vexo_hal_crypto_wrap_key(stored, key->data, wrapped.data);
        }
        memset(key->data, 0, key->length);
        memcpy(key->data, wrapped.data, stored);
        h.size = uint16_t(stored);
    } else {
        memset(key->data + h.size, 0, key->length - h.size);
    }
    h.crc32 = 0;
    h.crc32 = vexo_hal_crypto_record_crc32(&h, key->data);

    // Everything but the magic first: a record only counts once the magic is whole.
    constexpr uint32_t MAGIC_SIZE = sizeof(h.magic_number);
    if(!flash_write(position + MAGIC_SIZE, reinterpret_cast<const uint8_t*>(&h) + MAGIC_SIZE, HEADER_SIZE - MAGIC_SIZE) ||
       !flash_write(position + HEADER_SIZE, key->data, h.size) || !flash_write(position, &h.magic_number, MAGIC_SIZE)) {
        return VexoHalCryptoStatusFail;
    }
    VexoHalCryptoKey* check = vexo_hal_crypto_storage_alloc(key->partition);
    bool same = flash_read(position, &check->header, HEADER_SIZE) && check->header.size == h.size &&
                flash_read(position + HEADER_SIZE, check->data, h.size) &&
                memcmp(&check->header, &h, HEADER_SIZE) == 0 && memcmp(check->data, key->data, key->length) == 0;
    vexo_hal_crypto_storage_free(check);
    if(!same) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to write key\r\n");
        return VexoHalCryptoStatusFailWrite;
    }
    key->address = position;
    return VexoHalCryptoStatusOk;
}

VexoHalCryptoStatus vexo_hal_crypto_storage_get_next_key(VexoHalCryptoKey* key) {
    vexo_check(key && key->data);
    Bounds b = bounds_of(key->partition);
    uint32_t position = b.start;
    if(key->address != VEXO_HAL_CRYPTO_ADDRESS_UNSET) {
        if(key->address < b.start || key->address >= b.end) return VexoHalCryptoStatusStorageFull;
        position = key->address + HEADER_SIZE + key->header.size;
    }
    if(!vexo_hal_crypto_scan_has_room(position, b.end)) return VexoHalCryptoStatusStorageFull;
    VexoHalCryptoKeyHeader header;
    switch(next_record(b, &position, &header)) {
    case Walk::Record:
        return load(key, position, header) ? VexoHalCryptoStatusOk : VexoHalCryptoStatusFail;
    case Walk::NoRoom:
        return VexoHalCryptoStatusStorageFull;
    case Walk::End:
    case Walk::Overrun:
        return VexoHalCryptoStatusNotFound;
    default:
        return VexoHalCryptoStatusFail;
    }
}

VexoHalCryptoStatus vexo_hal_crypto_storage_gen_asymmetric_pub_key(const VexoHalCryptoKey* private_key) {
    vexo_check(private_key && private_key->data);
    const VexoHalCryptoKeyHeader& h = private_key->header;
    size_t bits = h.type == VexoHalCryptoKeyTypeEcdsaPriv224   ? 224
                  : h.type == VexoHalCryptoKeyTypeEcdsaPriv256 ? 256
                                                               : 0;
    if(bits == 0 || h.size != bits / 8) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Not an ECDSA private key");
        return VexoHalCryptoStatusFail;
    }
    if(!psa_ready()) return VexoHalCryptoStatusFail;
    VexoHalCryptoKey* pub = vexo_hal_crypto_storage_alloc(private_key->partition);
    VexoHalCryptoStatus result = VexoHalCryptoStatusFail;
    {
        PsaKey imported;
        size_t length = 0;
        if(imported.import(private_key->data, h.size, PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH)) {
            psa_status_t status = psa_export_public_key(imported.id, pub->data, pub->length, &length);
            if(status != PSA_SUCCESS) {
                vexo_log_print_format(VexoLogLevelError, TAG,
                                      "Exporting a Public Key from Private key Failed with error: %ld", long(status));
            } else {
                vexo_log_print_format(VexoLogLevelDebug, TAG, "Export Public Key from Private Key Success");
                result = VexoHalCryptoStatusOk;
            }
        }
        if(result == VexoHalCryptoStatusOk) {
            pub->header.type = bits == 224 ? VexoHalCryptoKeyTypeEcdsaPub224 : VexoHalCryptoKeyTypeEcdsaPub256;
            pub->header.id = h.id;
            pub->header.flags = h.flags == VexoHalCryptoKeyFlagNone ? 0 : (h.flags & ~uint32_t(VexoHalCryptoKeyFlagWrap));
            pub->header.size = uint16_t(length);
        }
    }
    if(result == VexoHalCryptoStatusOk) result = vexo_hal_crypto_storage_write(pub);
    vexo_hal_crypto_storage_free(pub);
    return result;
}

VexoHalCryptoStatus vexo_hal_crypto_storage_gen_csr_der_ecdsa256(const VexoHalCryptoKey* private_key,
                                                                const char* subject_name) {
    vexo_check(private_key && private_key->data && subject_name);
    const VexoHalCryptoKeyHeader& h = private_key->header;
    bool wrapped = h.flags != VexoHalCryptoKeyFlagNone && (h.flags & VexoHalCryptoKeyFlagWrap);
    if(h.type != VexoHalCryptoKeyTypeEcdsaPriv256 || h.size != 32 || wrapped) {
        vexo_log_print_format(VexoLogLevelError, TAG, "A CSR needs a plain P-256 private key");
        return VexoHalCryptoStatusFail;
    }
    if(!psa_ready()) return VexoHalCryptoStatusFail;
    PsaKey imported;
    if(!imported.import(private_key->data, h.size,
                        PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH | PSA_KEY_USAGE_SIGN_MESSAGE |
                            PSA_KEY_USAGE_VERIFY_MESSAGE)) {
        return VexoHalCryptoStatusFail;
    }

    mbedtls_x509write_csr csr;
    mbedtls_x509write_csr_init(&csr);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    Scratch der(CSR_BUFFER_SIZE);
    VexoHalCryptoStatus result = VexoHalCryptoStatusFail;
    int r = mbedtls_x509write_csr_set_subject_name(&csr, subject_name);
    if(r != 0) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to set subject name for CSR: %d", r);
    } else {
        vexo_log_print_format(VexoLogLevelDebug, TAG, "Subject name set for CSR: %s", subject_name);
        // This Mbed TLS is built without PSA-backed opaque keys, so the writer signs with a
        // key context of the same scalar, which is zeroed with it.
        r = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
        mbedtls_ecp_keypair* ec = r == 0 ? mbedtls_pk_ec(pk) : nullptr;
        if(ec) r = mbedtls_ecp_read_key(MBEDTLS_ECP_DP_SECP256R1, ec, private_key->data, h.size);
        if(ec && r == 0) r = mbedtls_ecp_mul(&ec->grp, &ec->Q, &ec->d, &ec->grp.G, rng, nullptr);
        if(r != 0) {
            vexo_log_print_format(VexoLogLevelError, TAG, "Failed to setup key context for CSR: %d", r);
        } else {
            vexo_log_print_format(VexoLogLevelDebug, TAG, "Key context setup for CSR");
            mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
            mbedtls_x509write_csr_set_key(&csr, &pk);
            r = mbedtls_x509write_csr_der(&csr, der.data, der.size, rng, nullptr);
            if(r <= 0 || r > VEXO_HAL_CRYPTO_KEY_DATA_SIZE) {
                vexo_log_print_format(VexoLogLevelError, TAG, "Failed to generate CSR DER: %d", r);
            } else {
                vexo_log_print_format(VexoLogLevelDebug, TAG, "CSR DER generated successfully");
                result = VexoHalCryptoStatusOk;
            }
        }
    }
    mbedtls_pk_free(&pk);
    mbedtls_x509write_csr_free(&csr);
    if(result != VexoHalCryptoStatusOk) return result;

    VexoHalCryptoKey* record = vexo_hal_crypto_storage_alloc(private_key->partition);
    record->header.type = VexoHalCryptoKeyTypeCsrDerEcdsa256;
    record->header.id = h.id;
    record->header.flags = 0;
    record->header.size = uint16_t(r);
    memcpy(record->data, der.data + der.size - size_t(r), size_t(r)); // the writer fills from the end
    result = vexo_hal_crypto_storage_write(record);
    vexo_hal_crypto_storage_free(record);
    return result;
}

int vexo_hal_crypto_storage_gen_random_buf(uint8_t* buffer, size_t size) {
    if(!buffer || size == 0 || size > RANDOM_MAX) return 1;
    VexoHalNwpStatus status = vexo_hal_nwp_trng_entropy();
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG_RNG, "Failed to check TRNG entropy: 0x%08lx\r\n",
                              (unsigned long)status);
        return 1;
    }
    status = vexo_hal_nwp_trng_program_key(VEXO_HAL_CRYPTO_TRNG_KEY.data(), uint32_t(VEXO_HAL_CRYPTO_TRNG_KEY.size()));
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG_RNG, "Failed to program TRNG key: 0x%08lx\r\n",
                              (unsigned long)status);
        return 1;
    }
    for(int attempt = 0; attempt < TRNG_ATTEMPTS; attempt++) {
        status = vexo_hal_nwp_trng_get_random(buffer, uint32_t(size));
        if(status != VEXO_HAL_NWP_STATUS_TRNG_BUSY) break;
    }
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG_RNG, "Failed to get random numbers: 0x%08lx\r\n",
                              (unsigned long)status);
        return 1;
    }
    return 0;
}
