// The "crypto" command.
#include "crypto/crypto_command.h"

#include <cstdio>
#include <cstring>

#include "cli/args.h"
#include "toolbox_quill/strint.h"
#include "vexo/core/record.h"
#include "vexo/core/string.h"
#include "vexo_hal/crypto.h"
#include "vexo_hal/crypto_scan.h"
#include "vexo_hal/nwp_keys.h"

namespace {

constexpr size_t DUMP_BLOCK = 1024;
constexpr size_t BYTES_PER_LINE = 32;
constexpr const char* DEFAULT_SUBJECT = "CN=Default Subject, O=Default Org, C=Default Country";
constexpr const char* USAGE_PARTITION = "<partition> 0-partition_main, 1-partition_user\r\n";

void print_help() {
    printf("Usage:\r\n");
    printf("crypto <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\tcrypto wipe <partition> Clear crypto storage.\r\n");
    printf("\tcrypto dump Dump crypto storage.\r\n");
    printf("\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r\n");
    printf("\tcrypto write <partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in Byte> Write key to NWP flash\r\n");
    printf("\tcrypto gen <partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash\r\n");
    printf("\tcrypto gen_csr <partition> <id: in HEX> <flags: in HEX> <subject_name> Generate CSR from NWP flash\r\n");
    printf("\tcrypto list <partition> List keys from NWP flash\r\n");
    printf("\t\t<partition> 0-partition_main, 1-partition_user.\r\n");
}

void ret(bool ok) {
    printf("RET: %d\r\n", ok ? 0 : 1);
}

// The usage line of a subcommand, then the failure.
void usage(const char* command, const char* text, VexoString* args) {
    cli_print_usage(command, text, vexo_string_get_cstr(args));
    ret(false);
}

bool read_partition(VexoString* args, VexoHalCryptoPartition* partition) {
    int32_t value = -1;
    if(!args_read_int_and_trim(args, &value) || value < 0 || value >= VexoHalCryptoPartitionMax) return false;
    *partition = VexoHalCryptoPartition(value);
    return true;
}

bool read_decimal(VexoString* args, uint32_t* out) {
    int32_t value = -1;
    if(!args_read_int_and_trim(args, &value) || value < 0) return false;
    *out = uint32_t(value);
    return true;
}

// A whole word of hexadecimal digits (with or without 0x).
bool read_hex(VexoString* args, uint32_t* out) {
    VexoString* word = vexo_string_alloc();
    bool ok = args_read_string_and_trim(args, word);
    if(ok) {
        char* end = nullptr;
        const char* text = vexo_string_get_cstr(word);
        ok = strint_to_uint32(text, &end, out, 16) == StrintParseNoError && end && *end == '\0';
    }
    vexo_string_free(word);
    return ok;
}

// Whether a record's bytes may be printed: public keys, requests, certificates, and the
// Matter items that are neither keys nor the secrets of commissioning. Everything else
// (symmetric and private keys, the attestation key, the setup passcode and its SPAKE2+
// verifier, types this build does not know) is shown only as the engine wrapped it.
bool is_public(uint32_t type, uint32_t id) {
    enum : uint32_t { SETUP_SALT = 0, SETUP_ITERATIONS = 2, SETUP_DISCRIMINATOR = 3, ATTESTATION_DAC = 1,
                      ATTESTATION_PAI = 2 };
    switch(type) {
    case VexoHalCryptoKeyTypeEcdsaPub224:
    case VexoHalCryptoKeyTypeEcdsaPub256:
    case VexoHalCryptoKeyTypeCsrDerEcdsa256:
    case VexoHalCryptoKeyTypeCrtDerEcdsa256:
    case VexoHalCryptoKeyTypeMatterDeviceInfo:
        return true;
    case VexoHalCryptoKeyTypeMatterAttestation:
        return id == ATTESTATION_DAC || id == ATTESTATION_PAI;
    case VexoHalCryptoKeyTypeMatterSetup:
        return id == SETUP_SALT || id == SETUP_ITERATIONS || id == SETUP_DISCRIMINATOR;
    default:
        return false;
    }
}

bool is_wrapped(uint32_t flags) {
    return flags != VexoHalCryptoKeyFlagNone && (flags & VexoHalCryptoKeyFlagWrap);
}

const char* status_text(VexoHalCryptoStatus status) {
    switch(status) {
    case VexoHalCryptoStatusFail:
        return "Fail";
    case VexoHalCryptoStatusFailWrite:
        return "Write error";
    case VexoHalCryptoStatusStorageFull:
        return "Storage full";
    case VexoHalCryptoStatusDuplicate:
        return "Duplicate key";
    case VexoHalCryptoStatusNotFound:
        return "Key not found";
    case VexoHalCryptoStatusErrorCrc:
        return "CRC error";
    default:
        return "Unknown error";
    }
}

bool status_line(VexoHalCryptoPartition partition, uint32_t type, uint32_t id, const char* operation,
                 VexoHalCryptoStatus status) {
    if(status == VexoHalCryptoStatusOk) {
        printf("Key %d:%d:%lX %s SUCCESS\r\nRET: 0\r\n", int(partition), int(type), (unsigned long)id, operation);
        return true;
    }
    printf("Key %d:%d:%lX %s ERROR: %s\r\nRET: 1\r\n", int(partition), int(type), (unsigned long)id, operation,
           status_text(status));
    return false;
}

// Bytes not marked in `shown` (when given) print as "**".
void print_bytes(const uint8_t* data, size_t size, size_t offset, const bool* shown) {
    for(size_t i = 0; i < size; i++) {
        if(i % BYTES_PER_LINE == 0) printf("%08lx: ", (unsigned long)(offset + i));
        if(shown && !shown[i]) {
            printf("** ");
        } else {
            printf("%02x ", data[i]);
        }
        if(i % BYTES_PER_LINE == BYTES_PER_LINE - 1 || i + 1 == size) printf("\r\n");
    }
}

// Marks what a dump may show: the headers of whole records, the data of those that are
// public or wrapped, and erased space after the last record. The rest (interrupted writes,
// records failing their CRC, whatever follows damage) is not known to be public.
void mark_shown(bool* shown) {
    VexoHalCryptoKey* key = vexo_hal_crypto_storage_alloc(VexoHalCryptoPartitionMain);
    for(int p = 0; p < VexoHalCryptoPartitionMax; p++) {
        const uint32_t start = vexo_hal_crypto_partition_start(VexoHalCryptoPartition(p));
        const uint32_t end = start + vexo_hal_crypto_partition_size(VexoHalCryptoPartition(p));
        uint32_t position = start;
        bool walking = true;
        while(walking && vexo_hal_crypto_scan_has_room(position, end)) {
            VexoHalCryptoKeyHeader& h = key->header;
            if(vexo_hal_nwp_key_area_read(position, &h, sizeof(h)) != VEXO_HAL_NWP_STATUS_OK) {
                walking = false; // the dump's own read reports it
                break;
            }
            const VexoHalCryptoScanStep step = vexo_hal_crypto_scan_step(h, position, end);
            if(step.slot == VexoHalCryptoSlotErased) break;
            walking = step.slot != VexoHalCryptoSlotOverrun && step.slot != VexoHalCryptoSlotDamaged;
            if(step.slot == VexoHalCryptoSlotRecord &&
               vexo_hal_nwp_key_area_read(position + sizeof(h), key->data, h.size) == VEXO_HAL_NWP_STATUS_OK) {
                memset(key->data + h.size, 0, key->length - h.size);
                if(vexo_hal_crypto_record_crc32(&h, key->data) == h.crc32) {
                    const bool data_shown = is_public(h.type, h.id) || is_wrapped(h.flags);
                    memset(shown + position, true, sizeof(h) + (data_shown ? h.size : 0));
                }
            }
            position = step.next;
        }
        if(!walking) continue;
        // Erased to the partition's end, as the storage leaves it: shown.
        bool erased = true;
        uint8_t chunk[64];
        for(uint32_t a = position; erased && a < end; a += sizeof(chunk)) {
            const uint32_t n = end - a < sizeof(chunk) ? end - a : uint32_t(sizeof(chunk));
            erased = vexo_hal_nwp_key_area_read(a, chunk, n) == VEXO_HAL_NWP_STATUS_OK;
            for(uint32_t i = 0; erased && i < n; i++) erased = chunk[i] == 0xFF;
        }
        if(erased) memset(shown + position, true, end - position);
    }
    vexo_hal_crypto_storage_free(key);
}

void dump() {
    static bool shown[VEXO_HAL_NWP_KEY_AREA_SIZE]; // the command runs once at a time
    memset(shown, 0, sizeof(shown));
    mark_shown(shown);
    uint8_t block[DUMP_BLOCK];
    bool ok = true;
    for(uint32_t address = 0; address < VEXO_HAL_NWP_KEY_AREA_SIZE; address += DUMP_BLOCK) {
        printf("Read data from NWP flash address:: 0x%08lx\r\n", (unsigned long)address);
        VexoHalNwpStatus status = vexo_hal_nwp_key_area_read(address, block, sizeof(block));
        if(status != VEXO_HAL_NWP_STATUS_OK) {
            printf("Error: Failed to read from NWP flash:: 0x%08lx\r\n", (unsigned long)status);
            ok = false;
            break;
        }
        print_bytes(block, sizeof(block), address, shown + address);
    }
    memset(block, 0, sizeof(block));
    ret(ok);
}

void wipe(VexoString* args) {
    VexoHalCryptoPartition partition;
    if(!read_partition(args, &partition)) return usage("crypto wipe", USAGE_PARTITION, args);
    const char* name = partition == VexoHalCryptoPartitionMain ? "partition_main" : "partition_user";
    VexoHalNwpStatus status = vexo_hal_nwp_key_area_erase(vexo_hal_crypto_partition_start(partition),
                                                          vexo_hal_crypto_partition_size(partition));
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        printf("Error: Failed to wipe NWP flash %s: 0x%08lx\r\n", name, (unsigned long)status);
        return ret(false);
    }
    printf("Wipe NWP flash %s\r\n", name);
    ret(true);
}

// The rest of a write's line holds key material: an error names the command, not the line.
void write_usage(const char* text, VexoString* args) {
    cli_print_usage("crypto write", text, "write");
    vexo_string_reset(args);
    ret(false);
}

void write(VexoString* args) {
    const char* text = "<partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in byte>\r\n";
    VexoHalCryptoPartition partition;
    if(!read_partition(args, &partition)) return write_usage(USAGE_PARTITION, args);
    uint32_t type, id, flags, size;
    if(!read_decimal(args, &type) || !read_hex(args, &id) || !read_hex(args, &flags) || !read_decimal(args, &size)) {
        return write_usage(text, args);
    }
    if(size > VEXO_HAL_CRYPTO_KEY_DATA_SIZE) return write_usage("<size> of range\r\n", args);
    VexoHalCryptoKey* key = vexo_hal_crypto_storage_alloc(partition);
    if(!args_read_hex_bytes(args, key->data, size) || size == 0) {
        vexo_hal_crypto_storage_free(key);
        return write_usage(text, args);
    }
    key->header.type = type;
    key->header.id = id;
    key->header.flags = flags;
    key->header.size = uint16_t(size);
    VexoHalCryptoStatus status = vexo_hal_crypto_storage_write(key);
    vexo_hal_crypto_storage_free(key);
    // The command line carried the key: scrub it.
    vexo_string_reset(args);
    status_line(partition, type, id, "write", status);
}

void read(VexoString* args) {
    VexoHalCryptoPartition partition;
    if(!read_partition(args, &partition)) return usage("crypto read", USAGE_PARTITION, args);
    uint32_t type, id;
    if(!read_decimal(args, &type) || !read_hex(args, &id)) {
        return usage("crypto read", "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n", args);
    }
    VexoHalCryptoKey* key = vexo_hal_crypto_storage_alloc(partition);
    VexoHalCryptoStatus status = vexo_hal_crypto_storage_read(key, type, id);
    if(status == VexoHalCryptoStatusOk) {
        const VexoHalCryptoKeyHeader& h = key->header;
        printf("partition: %d\r\n", int(partition));
        printf("magic_number: 0x%08lx\r\n", (unsigned long)h.magic_number);
        printf("key_reserved: 0x%04X\r\n", unsigned(h.reserved));
        printf("key_size: %d\r\n", int(h.size));
        printf("key_type: %ld\r\n", long(h.type));
        printf("key_type_name: %s\r\n", vexo_hal_crypto_key_type_name(h.type));
        printf("key_flags: 0x%08lX\r\n", (unsigned long)h.flags);
        printf("key_id: 0x%08lX\r\n", (unsigned long)h.id);
        printf("key_reserved1: 0x%08lX\r\n", (unsigned long)h.reserved1);
        printf("key_crc32: 0x%08lX\r\n", (unsigned long)h.crc32);
        printf("key_data:\r\n");
        if(!is_public(h.type, h.id) && !is_wrapped(h.flags)) {
            printf("(secret key material, not shown)\r\n");
        } else {
            print_bytes(key->data, h.size, 0, nullptr);
        }
    }
    vexo_hal_crypto_storage_free(key);
    status_line(partition, type, id, "read", status);
}

size_t key_size_of(uint32_t type) {
    switch(type) {
    case VexoHalCryptoKeyTypeAes128:
        return 16;
    case VexoHalCryptoKeyTypeAes192:
        return 24;
    case VexoHalCryptoKeyTypeAes256:
        return 32;
    case VexoHalCryptoKeyTypeHmacSha1:
        return 20;
    case VexoHalCryptoKeyTypeHmacSha256:
        return 32;
    case VexoHalCryptoKeyTypeHmacSha384:
        return 48;
    case VexoHalCryptoKeyTypeHmacSha512:
        return 64;
    case VexoHalCryptoKeyTypeEcdsaPriv224:
        return 28;
    case VexoHalCryptoKeyTypeEcdsaPriv256:
        return 32;
    default:
        return 0;
    }
}

bool fill_random(VexoHalCryptoKey* key, size_t size) {
    int error = vexo_hal_crypto_storage_gen_random_buf(key->data, size);
    if(error != 0) {
        printf("Error: Failed to generate random buffer:: %d\r\n", error);
        ret(false);
        return false;
    }
    key->header.size = uint16_t(size);
    return true;
}

void gen(VexoString* args) {
    VexoHalCryptoPartition partition;
    if(!read_partition(args, &partition)) return usage("crypto gen", USAGE_PARTITION, args);
    uint32_t type, id, flags;
    if(!read_decimal(args, &type) || !read_hex(args, &id) || !read_hex(args, &flags)) {
        return usage("crypto gen", "<partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\n",
                     args);
    }
    size_t size = key_size_of(type);
    if(size == 0) {
        printf("Error: Unsupported key type: %ld\r\n", long(type));
        return ret(false);
    }
    VexoHalCryptoKey* key = vexo_hal_crypto_storage_alloc(partition);
    key->header.type = type;
    key->header.id = id;
    key->header.flags = flags;
    if(fill_random(key, size)) {
        VexoHalCryptoStatus status = VexoHalCryptoStatusOk;
        if(type == VexoHalCryptoKeyTypeEcdsaPriv224 || type == VexoHalCryptoKeyTypeEcdsaPriv256) {
            status = vexo_hal_crypto_storage_gen_asymmetric_pub_key(key);
            printf(status == VexoHalCryptoStatusOk ? "Generated public key successfully\r\n"
                                                   : "Error: Failed to generate public key\r\n");
        }
        if(status == VexoHalCryptoStatusOk) {
            status = vexo_hal_crypto_storage_write(key);
            printf(status == VexoHalCryptoStatusOk ? "Generated private key successfully\r\n"
                                                   : "Error: Failed to generate private key\r\n");
        }
        status_line(partition, type, id, "write", status);
    }
    vexo_hal_crypto_storage_free(key);
}

// An optional "--type 13" before the subject: the private key is stored as the Matter
// attestation key (its public key and request keep types 10 and 11). Type 8 is the default.
bool read_private_type(VexoString* args, uint32_t* type) {
    constexpr const char* OPTION = "--type";
    const char* rest = vexo_string_get_cstr(args);
    const size_t n = strlen(OPTION);
    if(strncmp(rest, OPTION, n) != 0 || (rest[n] != ' ' && rest[n] != '\0')) return true;
    VexoString* word = vexo_string_alloc();
    bool ok = args_read_string_and_trim(args, word) && read_decimal(args, type) &&
              (*type == VexoHalCryptoKeyTypeEcdsaPriv256 || *type == VexoHalCryptoKeyTypeMatterAttestation);
    vexo_string_free(word);
    return ok;
}

void gen_csr(VexoString* args) {
    VexoHalCryptoPartition partition;
    if(!read_partition(args, &partition)) return usage("crypto gen_csr", USAGE_PARTITION, args);
    uint32_t id, flags;
    if(!read_hex(args, &id) || !read_hex(args, &flags)) {
        return usage("crypto gen_csr",
                     "<partition> <id: in HEX> <flags: in HEX> <subject_name> Generate CSR from NWP flash.\r\n", args);
    }
    uint32_t private_type = VexoHalCryptoKeyTypeEcdsaPriv256;
    if(!read_private_type(args, &private_type)) {
        return usage("crypto gen_csr", "<partition> <id: in HEX> <flags: in HEX> [--type 8|13] <subject_name>\r\n", args);
    }
    const char* subject = vexo_string_get_cstr(args);
    if(*subject == '\0') {
        printf("Warning: Subject name is required for CSR generation\r\n");
        subject = DEFAULT_SUBJECT;
        printf("Using default subject name: %s\r\n", subject);
    }
    VexoHalCryptoKey* key = vexo_hal_crypto_storage_alloc(partition);
    key->header.type = VexoHalCryptoKeyTypeEcdsaPriv256;
    key->header.id = id;
    key->header.flags = flags;
    if(fill_random(key, 32)) {
        VexoHalCryptoStatus status = vexo_hal_crypto_storage_gen_asymmetric_pub_key(key);
        uint32_t type = VexoHalCryptoKeyTypeEcdsaPub256;
        printf(status == VexoHalCryptoStatusOk ? "Generated public key successfully\r\n"
                                               : "Error: Failed to generate public key\r\n");
        if(status == VexoHalCryptoStatusOk) {
            type = VexoHalCryptoKeyTypeCsrDerEcdsa256;
            status = vexo_hal_crypto_storage_gen_csr_der_ecdsa256(key, subject);
            printf(status == VexoHalCryptoStatusOk ? "Generated CSR successfully\r\n" : "Error: Failed to generate CSR\r\n");
        }
        if(status == VexoHalCryptoStatusOk) {
            type = private_type;
            key->header.type = private_type;
            key->header.flags = (flags == VexoHalCryptoKeyFlagNone ? 0 : flags) | VexoHalCryptoKeyFlagWrap;
            status = vexo_hal_crypto_storage_write(key);
            printf(status == VexoHalCryptoStatusOk ? "Generated private key successfully\r\n"
                                                   : "Error: Failed to generate private key\r\n");
        }
        status_line(partition, type, id, "write", status);
    }
    vexo_hal_crypto_storage_free(key);
}

void list(VexoString* args) {
    VexoHalCryptoPartition partition;
    if(!read_partition(args, &partition)) return usage("crypto list", USAGE_PARTITION, args);
    printf("\t<part>\t<type>\t<id>\r\n");
    VexoHalCryptoKey* key = vexo_hal_crypto_storage_alloc(partition);
    for(;;) {
        VexoHalCryptoStatus status = vexo_hal_crypto_storage_get_next_key(key);
        if(status == VexoHalCryptoStatusOk) {
            printf("key:\t%d\t%d\t0x%08lX\r\n", int(partition), int(key->header.type), (unsigned long)key->header.id);
            continue;
        }
        if(status == VexoHalCryptoStatusNotFound || status == VexoHalCryptoStatusStorageFull) {
            ret(true);
        } else {
            status_line(partition, key->header.type, key->header.id, "read", status);
        }
        break;
    }
    vexo_hal_crypto_storage_free(key);
}

} // namespace

void crypto_command(PipeSide*, VexoString* args, void*) {
    vexo_record_open("wifi"); // the NWP is up once the Wi-Fi service is
    VexoString* cmd = vexo_string_alloc();
    if(!args_read_string_and_trim(args, cmd)) {
        print_help();
        ret(false);
    } else if(vexo_string_cmp_str(cmd, "dump") == 0) {
        dump();
    } else if(vexo_string_cmp_str(cmd, "wipe") == 0) {
        wipe(args);
    } else if(vexo_string_cmp_str(cmd, "write") == 0) {
        write(args);
    } else if(vexo_string_cmp_str(cmd, "read") == 0) {
        read(args);
    } else if(vexo_string_cmp_str(cmd, "gen") == 0) {
        gen(args);
    } else if(vexo_string_cmp_str(cmd, "gen_csr") == 0) {
        gen_csr(args);
    } else if(vexo_string_cmp_str(cmd, "list") == 0) {
        list(args);
    } else {
        print_help();
        ret(false);
    }
    vexo_string_free(cmd);
    vexo_record_close("wifi");
}
