// The bond in the flash store and the radio's address resolution for it.
#include "ble/worker/ble_security.h"

#include <cstdlib>
#include <cstring>

#include "nvm/nvm.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"
#include "vexo/core/string.h"
#include "vexo_hal/nwp_ble.h"

namespace {

constexpr const char* TAG = "BleSecurity";
constexpr uint16_t RPA_TIMEOUT_S = 900;
constexpr uint8_t PRIVACY_MODE_NETWORK = 0;

// Holds the record "nvm" for a scope.
class NvmRecord {
public:
    NvmRecord() : nvm_(static_cast<Nvm*>(vexo_record_open("nvm"))) {}
    ~NvmRecord() { vexo_record_close("nvm"); }
    NvmRecord(const NvmRecord&) = delete;
    NvmRecord& operator=(const NvmRecord&) = delete;
    Nvm* get() const { return nvm_; }

private:
    Nvm* nvm_;
};

void cat_address(VexoString* text, const uint8_t address[6]) {
    char buffer[BLE_ADDRESS_TEXT_SIZE];
    ble_wire_address_text(address, buffer);
    vexo_string_cat_str(text, buffer);
}

// Addresses and flags only: key material never reaches the log.
void log_bond(const BleSecurityData* data) {
    VexoString* text = vexo_string_alloc();
    vexo_string_printf(text, "Dev addr type: %02X", data->irk.dev_addr_type);
    vexo_string_cat_str(text, "\r\nDev addr: ");
    cat_address(text, data->irk.dev_addr);
    vexo_string_cat_printf(text, "\r\nIdentity addr type: %02X", data->irk.Identity_addr_type);
    vexo_string_cat_str(text, "\r\nIdentity addr: ");
    cat_address(text, data->irk.Identity_addr);
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Privacy:\r\n%s", vexo_string_get_cstr(text));
    vexo_string_printf(text, "Encryption: %02X, sc: %02X addr type: %02X", data->ltk.enabled, data->ltk.sc_enable,
                       data->ltk.dev_addr_type);
    vexo_string_cat_str(text, "\r\nDev addr: ");
    cat_address(text, data->ltk.dev_addr);
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Pairing:\r\n%s", vexo_string_get_cstr(text));
    vexo_string_free(text);
}

bool all_zero(const uint8_t* bytes, size_t size) {
    for(size_t i = 0; i < size; i++)
        if(bytes[i]) return false;
    return true;
}

} // namespace

BleSecurityData* ble_security_alloc(void) {
    auto* data = static_cast<BleSecurityData*>(malloc(sizeof(BleSecurityData)));
    memset(data, 0, sizeof(*data));
    return data;
}

void ble_security_free(BleSecurityData* data) {
    vexo_check(data);
    free(data);
}

bool ble_security_init(BleSecurityData* data) {
    vexo_check(data);
    ble_security_load_data(data);
    return ble_security_rpa_init(data);
}

bool ble_security_load_data(BleSecurityData* data) {
    vexo_check(data);
    memset(data, 0, sizeof(*data));
    NvmRecord nvm;
    size_t size = 0;
    if(!nvm_exists(nvm.get(), BLE_SECURITY_NVM_KEY, &size)) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Security data missing");
        return false;
    }
    if(size != sizeof(BleSecurityData)) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Wrong entity size %d != %d", int(size),
                              int(sizeof(BleSecurityData)));
        return false;
    }
    BleSecurityData loaded;
    if(!nvm_read(nvm.get(), BLE_SECURITY_NVM_KEY, &loaded, sizeof(loaded))) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to read security data");
        return false;
    }
    *data = loaded;
    log_bond(data);
    return true;
}

bool ble_security_save_data(const BleSecurityData* data) {
    vexo_check(data);
    NvmRecord nvm;
    bool saved = nvm_write(nvm.get(), BLE_SECURITY_NVM_KEY, data, sizeof(*data));
    log_bond(data);
    return saved;
}

bool ble_security_delete_data(BleSecurityData* data) {
    vexo_check(data);
    NvmRecord nvm;
    bool deleted = nvm_delete(nvm.get(), BLE_SECURITY_NVM_KEY);
    memset(data, 0, sizeof(*data));
    return deleted;
}

void ble_security_get_rpa_data(const BleSecurityData* data, BleSecurityKeysRecord* out) {
    vexo_check(data && out);
    *out = data->irk;
}

void ble_security_set_rpa_data(BleSecurityData* data, const BleSecurityKeysRecord* in) {
    vexo_check(data && in);
    data->irk = *in;
}

void ble_security_get_pairing_data(const BleSecurityData* data, BleEncryptionRecord* out) {
    vexo_check(data && out);
    *out = data->ltk;
}

void ble_security_set_pairing_data(BleSecurityData* data, const BleEncryptionRecord* in) {
    vexo_check(data && in);
    data->ltk = *in;
}

bool ble_security_rpa_present(const BleSecurityData* data) {
    vexo_check(data);
    return !all_zero(data->irk.local_irk, sizeof(data->irk.local_irk));
}

bool ble_security_is_bonded_address(const BleSecurityData* data, const uint8_t address[6]) {
    vexo_check(data && address);
    const BleSecurityKeysRecord& keys = data->irk;
    const uint8_t* bonded = all_zero(keys.Identity_addr, sizeof(keys.Identity_addr)) ? data->ltk.dev_addr
                                                                                      : keys.Identity_addr;
    return memcmp(address, bonded, 6) == 0;
}

bool ble_security_is_bonded_peer(const BleSecurityData* data, const uint8_t address[6], uint16_t ediv,
                                 const uint8_t rand[8]) {
    vexo_check(rand);
    return ble_security_is_bonded_address(data, address) && ediv == data->ltk.localediv &&
           memcmp(rand, data->ltk.localrand, sizeof(data->ltk.localrand)) == 0;
}

bool ble_security_rpa_init(const BleSecurityData* data) {
    vexo_check(data);
    if(!ble_security_rpa_present(data)) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "IRK not present");
        return false;
    }
    int32_t status = rsi_ble_set_local_irk_value(data->irk.local_irk);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to set IRK: %08lX", long(status));
        return false;
    }
    bool enabled = ble_security_rpa_enable(data);
    if(enabled) {
        vexo_log_print_format(VexoLogLevelInfo, TAG, "RPA init done");
    } else {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "RPA init failed");
    }
    return enabled;
}

bool ble_security_rpa_enable(const BleSecurityData* data) {
    vexo_check(data);
    uint8_t size = 0;
    int32_t status = rsi_ble_get_resolving_list_size(&size);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to get resolving list size: 0x%08lx", long(status));
        return false;
    }
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Resolving list size: %d", int(size));
    status = rsi_ble_resolvlist(NWP_BLE_RESOLVLIST_ADD, data->irk.Identity_addr_type, data->irk.Identity_addr,
                                data->irk.remote_irk, data->irk.local_irk);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "rsi_ble_resolvlist status: 0x%08lx", long(status));
        return false;
    }
    status = rsi_ble_set_addr_resolution_enable(1, RPA_TIMEOUT_S);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "line %d -> status: 0x%lx", 255, long(status));
        return false;
    }
    status = rsi_ble_set_privacy_mode(data->irk.Identity_addr_type, data->irk.Identity_addr, PRIVACY_MODE_NETWORK);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "line %d -> status: 0x%lx", 263, long(status));
        return false;
    }
    return true;
}

bool ble_security_rpa_disable(void) {
    int32_t status = rsi_ble_set_addr_resolution_enable(0, RPA_TIMEOUT_S);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "line %d -> status: 0x%lx", 278, long(status));
        return false;
    }
    const uint8_t zero_address[NWP_BLE_ADDRESS_SIZE] = {};
    const uint8_t zero_key[16] = {};
    status = rsi_ble_resolvlist(NWP_BLE_RESOLVLIST_CLEAR, 0, zero_address, zero_key, zero_key);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Unable to clear resolvlist %08lX", long(status));
        return false;
    }
    vexo_log_print_format(VexoLogLevelInfo, TAG, "RPA disabled");
    return true;
}
