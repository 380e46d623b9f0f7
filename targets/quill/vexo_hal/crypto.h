// Key storage in the NWP's key area, and the crypto engine's ECDSA, key wrapping and random
// numbers.
//
// Records are packed back to back from a partition's first address: a 28-byte header, then
// `size` data bytes. They are write-once: a type and id is stored once; removing keys means
// erasing the area. Log tags: "VexoHalCryptoStorage", "Crypto", "RNG". Key bytes never reach
// the log.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint32_t {
    VexoHalCryptoKeyTypeAes128 = 0,
    VexoHalCryptoKeyTypeAes192 = 1,
    VexoHalCryptoKeyTypeAes256 = 2,
    VexoHalCryptoKeyTypeHmacSha1 = 3,
    VexoHalCryptoKeyTypeHmacSha256 = 4,
    VexoHalCryptoKeyTypeHmacSha384 = 5,
    VexoHalCryptoKeyTypeHmacSha512 = 6,
    VexoHalCryptoKeyTypeEcdsaPriv224 = 7,
    VexoHalCryptoKeyTypeEcdsaPriv256 = 8,
    VexoHalCryptoKeyTypeEcdsaPub224 = 9,
    VexoHalCryptoKeyTypeEcdsaPub256 = 10,
    VexoHalCryptoKeyTypeCsrDerEcdsa256 = 11,
    VexoHalCryptoKeyTypeCrtDerEcdsa256 = 12,
    VexoHalCryptoKeyTypeMatterAttestation = 13,
    VexoHalCryptoKeyTypeMatterSetup = 14,
    VexoHalCryptoKeyTypeMatterDeviceInfo = 15,
    VexoHalCryptoKeyTypeNone = 0xFFFFFFFF,
} VexoHalCryptoKeyType;

typedef enum : uint8_t {
    VexoHalCryptoPartitionMain = 0, // 0x0000 to 0x3FFF
    VexoHalCryptoPartitionUser = 1, // 0x4000 to 0x4FFF
    VexoHalCryptoPartitionMax = 2,
} VexoHalCryptoPartition;

typedef enum : uint32_t {
    VexoHalCryptoKeyFlagWrap = 1,
    VexoHalCryptoKeyFlagNone = 0xFFFFFFFF,
} VexoHalCryptoKeyFlag;

typedef enum : uint8_t {
    VexoHalCryptoStatusOk = 0,
    VexoHalCryptoStatusFail = 1,
    VexoHalCryptoStatusFailWrite = 2,
    VexoHalCryptoStatusStorageFull = 3,
    VexoHalCryptoStatusDuplicate = 4,
    VexoHalCryptoStatusNotFound = 5,
    VexoHalCryptoStatusErrorCrc = 6,
} VexoHalCryptoStatus;

constexpr uint32_t VEXO_HAL_CRYPTO_KEY_MAGIC = 0x54414D42;
constexpr uint32_t VEXO_HAL_CRYPTO_ADDRESS_UNSET = 0xFFFFFFFF;
constexpr uint16_t VEXO_HAL_CRYPTO_KEY_DATA_SIZE = 996;
constexpr uint32_t VEXO_HAL_CRYPTO_AREA_SIZE = 0x5000;

// The stored header, little-endian on flash.
struct __attribute__((packed)) VexoHalCryptoKeyHeader {
    uint32_t magic_number;
    uint16_t reserved;
    uint16_t size;
    uint32_t type;
    uint32_t flags;
    uint32_t id;
    uint32_t reserved1;
    uint32_t crc32; // over bytes 0..23 and the 996-byte data buffer, zero past `size`
};
static_assert(sizeof(VexoHalCryptoKeyHeader) == 28);
static_assert(offsetof(VexoHalCryptoKeyHeader, magic_number) == 0);
static_assert(offsetof(VexoHalCryptoKeyHeader, reserved) == 4);
static_assert(offsetof(VexoHalCryptoKeyHeader, size) == 6);
static_assert(offsetof(VexoHalCryptoKeyHeader, type) == 8);
static_assert(offsetof(VexoHalCryptoKeyHeader, flags) == 12);
static_assert(offsetof(VexoHalCryptoKeyHeader, id) == 16);
static_assert(offsetof(VexoHalCryptoKeyHeader, reserved1) == 20);
static_assert(offsetof(VexoHalCryptoKeyHeader, crc32) == 24);

typedef struct {
    VexoHalCryptoKeyHeader header;
    uint16_t length; // capacity of data: always 996
    uint8_t* data;
    VexoHalCryptoPartition partition;
    uint32_t address; // of the record on flash; VEXO_HAL_CRYPTO_ADDRESS_UNSET until located
} VexoHalCryptoKey;

typedef enum : uint8_t {
    VexoHalCryptoEcdsaModeSha256 = 0,
    VexoHalCryptoEcdsaModeSha384 = 1,
    VexoHalCryptoEcdsaModeSha512 = 2,
} VexoHalCryptoEcdsaMode;

typedef enum : uint8_t {
    VexoHalCryptoWrappingModeOff = 0,
    VexoHalCryptoWrappingModeOn = 1,
} VexoHalCryptoWrappingMode;

typedef enum : uint8_t {
    VexoHalCryptoHmacShaModeSha1 = 0,
    VexoHalCryptoHmacShaModeSha256 = 1,
    VexoHalCryptoHmacShaModeSha384 = 2,
    VexoHalCryptoHmacShaModeSha512 = 3,
} VexoHalCryptoHmacShaMode;

// Partition bounds: first address and size in bytes.
uint32_t vexo_hal_crypto_partition_start(VexoHalCryptoPartition partition);
uint32_t vexo_hal_crypto_partition_size(VexoHalCryptoPartition partition);
// The enumerator's name as text ("VexoHalCryptoKeyTypeEcdsaPriv256"), or "Unknown type".
const char* vexo_hal_crypto_key_type_name(uint32_t type);

// The CRC-32 a record stores: over header bytes 0..23 and the 996-byte data buffer, whose
// bytes past `size` count as zero (a size beyond the buffer counts as the whole buffer).
uint32_t vexo_hal_crypto_record_crc32(const VexoHalCryptoKeyHeader* header, const uint8_t* data);

// Storage. A bad partition stops the system; everything on flash is untrusted.
VexoHalCryptoKey* vexo_hal_crypto_storage_alloc(VexoHalCryptoPartition partition);
// Zeroes the data and the header before releasing them.
void vexo_hal_crypto_storage_free(VexoHalCryptoKey* key);
// Finds the record of that type and id in the key's partition and loads it (CRC checked).
[[nodiscard]] VexoHalCryptoStatus vexo_hal_crypto_storage_read(VexoHalCryptoKey* key, uint32_t type, uint32_t id);
// Adds the key as a new record, wrapped first when its flags ask for it.
[[nodiscard]] VexoHalCryptoStatus vexo_hal_crypto_storage_write(VexoHalCryptoKey* key);
// Loads the first record (address unset) or the one after `address`; no CRC check.
[[nodiscard]] VexoHalCryptoStatus vexo_hal_crypto_storage_get_next_key(VexoHalCryptoKey* key);
// Stores the public key of an unwrapped ECDSA private key record under the same id.
[[nodiscard]] VexoHalCryptoStatus vexo_hal_crypto_storage_gen_asymmetric_pub_key(const VexoHalCryptoKey* private_key);
// Stores a DER PKCS#10 request signed by an unwrapped 32-byte P-256 key, under its id.
[[nodiscard]] VexoHalCryptoStatus vexo_hal_crypto_storage_gen_csr_der_ecdsa256(const VexoHalCryptoKey* private_key,
                                                                              const char* subject_name);
// 1 to 1024 bytes from the engine's TRNG: 0 on success, 1 on failure.
[[nodiscard]] int vexo_hal_crypto_storage_gen_random_buf(uint8_t* buffer, size_t size);

// Engine.
typedef struct VexoHalCryptoEcdsa VexoHalCryptoEcdsa;
// Null for a key size the engine does not take ("Invalid key size").
VexoHalCryptoEcdsa* vexo_hal_crypto_ecdsa_sign_init(VexoHalCryptoEcdsaMode mode, const uint8_t* private_key,
                                                    size_t key_size, VexoHalCryptoWrappingMode wrapping_mode);
VexoHalCryptoEcdsa* vexo_hal_crypto_ecdsa_verify_init(VexoHalCryptoEcdsaMode mode, const uint8_t* public_key,
                                                      size_t key_size);
// `signature_size` holds the room on entry (80 is enough for P-256) and the DER length on return.
[[nodiscard]] bool vexo_hal_crypto_ecdsa_sign(VexoHalCryptoEcdsa* handle, const uint8_t* message, size_t length,
                                              uint8_t* signature, size_t* signature_size);
[[nodiscard]] bool vexo_hal_crypto_ecdsa_verify(VexoHalCryptoEcdsa* handle, const uint8_t* message, size_t length,
                                                const uint8_t* signature, size_t signature_size);
// Zeroes and frees.
void vexo_hal_crypto_ecdsa_deinit(VexoHalCryptoEcdsa* handle);
// Wrap `size` bytes (a multiple of 16) into `out`; a failure of the engine stops the system.
void vexo_hal_crypto_wrap_key(size_t size, const uint8_t* key, uint8_t* out);
// Wrap with padding; returns the wrapped length (at most `out_size`).
size_t vexo_hal_crypto_hmac_wrap_key(size_t size, const uint8_t* key, VexoHalCryptoHmacShaMode hmac_mode, uint8_t* out,
                                     size_t out_size);
