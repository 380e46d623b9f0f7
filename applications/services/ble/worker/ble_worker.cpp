// The BLE worker: the radio's events on the "BleWorker" thread, the GATT database, advertising,
// the connection and the bond.
#include "ble/worker/ble_worker.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "ble/worker/ble_advertise.h"
#include "ble/worker/ble_security.h"
#include "ble/worker/ble_worker_i.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/thread.h"
#include "vexo_hal/nwp_ble.h"

namespace {

constexpr const char* TAG = "BleWorker";
constexpr const char* TAG_UTIL = "BleUtil";
constexpr uint32_t STACK_SIZE = 3072;
constexpr const char* DEFAULT_NAME = "Nimbo";
constexpr uint16_t DEFAULT_PAYLOAD = 237;
// What one notification or indication carries on a new link until the peer exchanges the MTU
// (the default ATT MTU of 23 less the 3-byte header): a larger chunk would be cut short or
// refused by the radio, and a refused indication ends the link.
constexpr uint16_t DEFAULT_LINK_PAYLOAD = 20;
constexpr uint16_t APPEARANCE_UUID = 0x2A01;
constexpr uint16_t APPEARANCE_SEARCH_LIMIT = 30;
constexpr uint16_t SUBSCRIBE_LOG_HANDLE = 29;
// A peer's ATT transaction ends after this at the latest: no wait of ours lasts longer.
constexpr uint32_t ATT_TRANSACTION_MS = 30000;

enum : uint32_t {
    FlagStop = 0x1,
    FlagConnected = 0x4,
    FlagDisconnected = 0x8,
    FlagPhy = 0x10,
    FlagConnUpdate = 0x20,
    FlagDataLength = 0x40,
    FlagFeatures = 0x80,
    FlagMoreData = 0x100,
    FlagWrite = 0x200,
    FlagMtu = 0x800,
    FlagIndicationConfirm = 0x1000,
    FlagSmpResponse = 0x2000,
    FlagEncryptionStarted = 0x4000,
    FlagLtkRequest = 0x8000,
    FlagSecurityKeys = 0x10000,
    FlagAll = 0x1FFFF,
};

struct BleServiceEntry {
    uint16_t handle;
    BleServiceObject* service;
    uint16_t char_index;
};

constexpr size_t DICT_MAX = 32;

struct BleWorker {
    VexoThread* thread;
    // The radio's events for the thread; an event flag rather than the thread's own flags,
    // so that an event arriving while the thread is (re)started is kept.
    VexoEventFlag* events;
    VexoSemaphore* receive_sem;
    VexoSemaphore* indication_sem;
    VexoMutex* write_lock; // write_pending
    bool write_pending;    // a peer write holds receive_sem until the host confirms it
    volatile bool indication_waiting;
    volatile bool indication_confirmed; // else the wait ended with the link
    bool running;
    // The bond (security_data, pairing_info_available, pairing_in_progress) between the worker,
    // which pairs and saves, and "BleSrv", which forgets: a forgotten bond stays forgotten.
    VexoMutex* bond_lock;
    volatile uint8_t pairing_info_available;
    bool pairing_in_progress; // this link's Pairing Request was accepted; its keys are to be kept
    volatile bool connected;
    volatile BleWorkerState state;
    uint16_t max_payload_size;
    uint8_t device_found;
    uint8_t conn_params_updated;
    uint8_t remote_addr_type;
    char str_remote_address[BLE_ADDRESS_TEXT_SIZE];
    uint8_t remote_dev_address[NWP_BLE_ADDRESS_SIZE];
    NwpBlePhyEvent app_phy_update_complete;
    NwpBleDataLengthEvent data_length_update;
    NwpBleConnUpdateEvent event_conn_update_complete;
    NwpBleRemoteFeaturesEvent remote_dev_feature;
    NwpBleWriteEvent app_ble_write_event;
    NwpBleMtuEvent app_ble_mtu_event;
    NwpBleSmpEvent rsi_bt_event_smp_resp;
    NwpBleLtkRequestEvent ble_ltk_req;
    NwpBleEncryptionEvent encryption_event;
    NwpBleSecurityKeysEvent keys_event;
    BleSecurityData* security_data;
    BleAdvertiseContext advertise;
    std::array<BleServiceEntry, DICT_MAX> service_dict;
    size_t service_dict_count;
    BleConnectionChangedCallback on_connection_changed_cb;
    void* on_connection_changed_ctx;
};

BleWorker* worker = nullptr;

void raise(uint32_t flag) { vexo_event_flag_set(worker->events, flag); }

void dict_set(uint16_t handle, BleServiceObject* service, uint16_t char_index) {
    for(size_t i = 0; i < worker->service_dict_count; i++) {
        if(worker->service_dict[i].handle == handle) {
            worker->service_dict[i] = {handle, service, char_index};
            return;
        }
    }
    vexo_check(worker->service_dict_count < DICT_MAX);
    worker->service_dict[worker->service_dict_count++] = {handle, service, char_index};
}

const BleServiceEntry* dict_find(uint16_t handle) {
    for(size_t i = 0; i < worker->service_dict_count; i++)
        if(worker->service_dict[i].handle == handle) return &worker->service_dict[i];
    return nullptr;
}

void set_remote(const uint8_t address[NWP_BLE_ADDRESS_SIZE]) {
    memcpy(worker->remote_dev_address, address, NWP_BLE_ADDRESS_SIZE);
    ble_wire_address_text(address, worker->str_remote_address);
}

// Event callbacks, in the radio's context: copy, raise, return.

void on_enhanced_connection(const NwpBleConnectionEvent* event) {
    set_remote(event->dev_addr);
    worker->remote_addr_type = event->dev_addr_type;
    worker->max_payload_size = DEFAULT_LINK_PAYLOAD;
    raise(FlagConnected);
}

void on_disconnect(const NwpBleDisconnectEvent* event) {
    set_remote(event->dev_addr);
    // An indication in flight will never be confirmed now: the sender stops waiting, unconfirmed.
    if(worker->indication_waiting) (void)vexo_semaphore_release(worker->indication_sem);
    raise(FlagDisconnected);
}

void on_phy_update(const NwpBlePhyEvent* event) {
    vexo_log_print_format(VexoLogLevelWarn, TAG, "ble_worker_phy_update_complete_event");
    worker->app_phy_update_complete = *event;
    raise(FlagPhy);
}

void on_data_length(const NwpBleDataLengthEvent* event) {
    worker->data_length_update = *event;
    raise(FlagDataLength);
}

void on_conn_update(const NwpBleConnUpdateEvent* event) {
    worker->event_conn_update_complete = *event;
    raise(FlagConnUpdate);
}

void on_remote_features(const NwpBleRemoteFeaturesEvent* event) {
    worker->remote_dev_feature = *event;
    raise(FlagFeatures);
}

void on_more_data(uint16_t, const uint8_t*) { raise(FlagMoreData); }

void on_write(const NwpBleWriteEvent* event) {
    worker->app_ble_write_event = *event;
    raise(FlagWrite);
}

// The payload size follows the radio's MTU at once: a value sent meanwhile is cut where the
// radio cuts its notification.
void on_mtu(const NwpBleMtuEvent* event) {
    worker->app_ble_mtu_event = *event;
    worker->max_payload_size = uint16_t(event->mtu_size > 23 ? event->mtu_size - 3 : 20);
    raise(FlagMtu);
}

// The confirmation releases the sender at once: the worker thread may itself be waiting for
// the service whose value is being indicated.
void on_indication_confirm(uint16_t status, const uint8_t*) {
    if(status) vexo_log_print_format(VexoLogLevelWarn, TAG, "Indicate_CB: %d", int(status));
    if(worker->indication_waiting) {
        worker->indication_confirmed = status == 0;
        (void)vexo_semaphore_release(worker->indication_sem);
    }
    raise(FlagIndicationConfirm);
}

void on_smp_response(const NwpBleSmpEvent* event) {
    worker->rsi_bt_event_smp_resp = *event;
    raise(FlagSmpResponse);
}

void on_encrypt_started(const NwpBleEncryptionEvent* event) {
    worker->encryption_event = *event;
    raise(FlagEncryptionStarted);
}

void on_ltk_request(const NwpBleLtkRequestEvent* event) {
    worker->ble_ltk_req = *event;
    raise(FlagLtkRequest);
}

void on_security_keys(const NwpBleSecurityKeysEvent* event) {
    worker->keys_event = *event;
    raise(FlagSecurityKeys);
}

void on_gatt_error(uint16_t status, const NwpBleGattErrorEvent* event) {
    vexo_log_print_format(VexoLogLevelWarn, TAG, "Status: %04X, err: %04X, handle: %04X", unsigned(status),
                          unsigned(event->error), unsigned(event->handle));
}

#define NOTE_ONLY(name, text)                                                                                          \
    void name(uint16_t status, const uint8_t*) { vexo_log_print_format(VexoLogLevelWarn, TAG, text, unsigned(status)); }
NOTE_ONLY(on_char_services_resp, "rsi_ble_on_char_services_resp status: %04X")
NOTE_ONLY(on_execute_write, "Exec: %04X")
NOTE_ONLY(on_prepare_write, "Prep: %04X")
NOTE_ONLY(on_smp_failed, "rsi_ble_on_smp_failed status: %X")
NOTE_ONLY(on_remote_conn_params_request, "rsi_ble_on_remote_conn_params_request: %04X")
#undef NOTE_ONLY
#define NOTE_ONLY(name, text)                                                                                          \
    void name(uint16_t, const uint8_t*) { vexo_log_print_format(VexoLogLevelWarn, TAG, text); }
NOTE_ONLY(on_att_desc_resp, "rsi_ble_on_att_desc_resp_t")
NOTE_ONLY(on_sc_method, "rsi_ble_on_sc_method")
NOTE_ONLY(on_cli_smp_response, "ble_on_cli_smp_response_event")
NOTE_ONLY(on_smp_passkey, "rsi_ble_on_smp_passkey")
NOTE_ONLY(on_smp_request, "rsi_ble_on_smp_request")
NOTE_ONLY(on_directed_adv_report, "rsi_ble_on_directed_adv_report_event")
NOTE_ONLY(on_adv_report, "ble_worker_on_adv_report_event")
#undef NOTE_ONLY

void register_callbacks() {
    const NwpBleGapCallbacks gap{
        on_adv_report,          on_disconnect,          on_phy_update,  on_data_length,
        on_enhanced_connection, on_directed_adv_report, on_conn_update, on_remote_conn_params_request};
    rsi_ble_gap_register_callbacks(&gap);
    const NwpBleSmpCallbacks smp{on_smp_request,   on_smp_response,     on_smp_passkey,
                                 on_smp_failed,    on_encrypt_started,  on_ltk_request,
                                 on_security_keys, on_cli_smp_response, on_sc_method};
    rsi_ble_smp_register_callbacks(&smp);
    const NwpBleGapExtendedCallbacks gap_ext{on_remote_features, on_more_data};
    rsi_ble_gap_extended_register_callbacks(&gap_ext);
    const NwpBleGattCallbacks gatt{on_char_services_resp, on_att_desc_resp, on_write,      on_prepare_write,
                                   on_execute_write,      on_mtu,           on_gatt_error, on_indication_confirm};
    rsi_ble_gatt_register_callbacks(&gatt);
}

// Advertising.

// Directed to the bonded peer when `to_bond` and a bond is usable, else open.
bool start_advertising(bool to_bond) {
    BleSecurityKeysRecord keys{};
    {
        VexoMutexGuard guard(worker->bond_lock);
        to_bond = to_bond && worker->pairing_info_available;
        if(to_bond) keys = worker->security_data->irk;
    }
    NwpBleAdvertiseParams params{};
    params.status = 1;
    params.adv_type = NWP_BLE_ADV_TYPE_UNDIR_CONN;
    params.adv_int_min = 0x100;
    params.adv_int_max = 0x200;
    params.adv_channel_map = 7;
    params.filter_type = NWP_BLE_ADV_FILTER_ANY;
    params.own_addr_type = NWP_BLE_OWN_ADDR_PUBLIC;
    (void)rsi_ble_clear_acceptlist();
    if(to_bond) {
        params.filter_type = NWP_BLE_ADV_FILTER_ACCEPT_LIST;
        params.own_addr_type = NWP_BLE_OWN_ADDR_RPA_OR_RANDOM;
        params.direct_addr_type = keys.Identity_addr_type;
        memcpy(params.direct_addr, keys.Identity_addr, NWP_BLE_ADDRESS_SIZE);
        (void)rsi_ble_addto_acceptlist(keys.Identity_addr, keys.Identity_addr_type);
    }
    (void)ble_advertise_refresh_data(&worker->advertise);
    int32_t status = rsi_ble_start_advertising_with_values(&params);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to start advertising, error code : 0x%08lx", long(status));
        return false;
    }
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Start advertising...");
    return true;
}

bool stop_advertising() {
    if(worker->connected) {
        int32_t status = rsi_ble_disconnect(worker->remote_dev_address);
        if(status == NWP_STATUS_OK) {
            vexo_log_print_format(VexoLogLevelInfo, TAG, "Disconnected");
        } else {
            vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to disconnect, error code : 0x%08lx", long(status));
        }
    }
    int32_t status = rsi_ble_stop_advertising();
    if(status == NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelInfo, TAG, "Stop advertising...");
    } else {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to stop advertising, error code : 0x%08lx", long(status));
    }
    return true;
}

void report(bool connected, const char* address) {
    if(worker->on_connection_changed_cb)
        worker->on_connection_changed_cb(worker->on_connection_changed_ctx, connected, address);
}

// Peer writes and confirmations.

void answer_write(uint8_t cccd_value) {
    int32_t status = (worker->connected && (cccd_value & 0x2))
                         ? rsi_ble_indicate_confirm(worker->remote_dev_address)
                         : rsi_ble_gatt_write_response(worker->remote_dev_address, 0);
    if(status != NWP_STATUS_OK) vexo_log_print_format(VexoLogLevelWarn, TAG, "Recv fail %08lX", long(status));
}

// Lets the next peer write in; the one pending is over (answered, or its link is gone).
void end_pending_write() {
    VexoMutexGuard guard(worker->write_lock);
    if(!worker->write_pending) return;
    worker->write_pending = false;
    (void)vexo_semaphore_release(worker->receive_sem);
}

// A write to a characteristic's CCCD: the peer subscribes to what the characteristic offers
// (notifications of a notified value, indications of an indicated one) or to nothing. A Write
// Request is answered here; a Write Command, which has no answer, takes effect the same way.
// Returns false when `handle` is not a CCCD.
bool take_subscription(const BleServiceEntry& entry, const NwpBleWriteEvent& event, bool request) {
    BleServiceObject* service = entry.service;
    ble_service_lock(service);
    BleCharacteristicObject* characteristic = ble_service_get_characteristic(service, entry.char_index);
    if(!ble_characteristic_is_cccd_handle(characteristic, event.handle)) {
        ble_service_unlock(service);
        return false;
    }
    const uint8_t properties = ble_characteristic_get_config(characteristic)->char_properties;
    const unsigned offered =
        (properties & BleCharPropertyNotify ? 0x1u : 0u) | (properties & BleCharPropertyIndicate ? 0x2u : 0u);
    const unsigned bits =
        (event.length > 0 ? event.att_value[0] : 0u) | (event.length > 1 ? event.att_value[1] << 8 : 0u);
    const bool allowed = (bits & ~offered) == 0;
    if(allowed) ble_characteristic_set_cccd_value(characteristic, uint8_t(bits));
    ble_service_unlock(service);
    if(!allowed) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Subscription %04X on %04X refused", bits, unsigned(event.handle));
        if(request) {
            (void)rsi_ble_att_error_response(worker->remote_dev_address, event.handle, NWP_BLE_ATT_OPCODE_WRITE_REQUEST,
                                             NWP_BLE_ATT_ERROR_VALUE_NOT_ALLOWED);
        }
        return true;
    }
    if(request) (void)rsi_ble_gatt_write_response(worker->remote_dev_address, 0);
    if(event.handle == SUBSCRIBE_LOG_HANDLE) vexo_log_print_format(VexoLogLevelWarn, TAG, "Subscribed!");
    return true;
}

void handle_write() {
    const NwpBleWriteEvent event = worker->app_ble_write_event;
    const BleServiceEntry* entry = dict_find(event.handle);
    switch(event.pkt_type) {
    case NWP_BLE_WRITE_REQUEST:
        break;
    case NWP_BLE_WRITE_NOTIFICATION_EVENT:
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Notification event");
        return;
    case NWP_BLE_WRITE_INDICATION_EVENT:
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Indication event");
        return;
    case NWP_BLE_WRITE_COMMAND_EVENT:
        vexo_log_print_format(VexoLogLevelWarn, TAG, "CMD event");
        // A value written without response is not reported; a subscription is kept.
        if(entry) (void)take_subscription(*entry, event, false);
        return;
    default:
        return;
    }
    if(!entry) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Not found: %04X", unsigned(event.handle));
        (void)rsi_ble_gatt_write_response(worker->remote_dev_address, 0);
        return;
    }
    if(vexo_semaphore_acquire(worker->receive_sem, ATT_TRANSACTION_MS) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Write on %04X dropped: the previous one is unconfirmed",
                              unsigned(event.handle));
        return;
    }
    if(take_subscription(*entry, event, true)) {
        (void)vexo_semaphore_release(worker->receive_sem);
        return;
    }
    BleServiceObject* service = entry->service;
    bool queue_run = false;
    ble_service_lock(service);
    BleCharacteristicObject* characteristic = ble_service_get_characteristic(service, entry->char_index);
    if(ble_characteristic_set_data_from_remote(characteristic, event.att_value, event.length)) {
        // Answered when the host confirms (ble_worker_receive_confirm).
        VexoMutexGuard guard(worker->write_lock);
        worker->write_pending = true;
        queue_run = true;
    } else {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Write of %u bytes on %04X refused", unsigned(event.length),
                              unsigned(event.handle));
        (void)rsi_ble_att_error_response(worker->remote_dev_address, event.handle, NWP_BLE_ATT_OPCODE_WRITE_REQUEST,
                                         NWP_BLE_ATT_ERROR_INVALID_LENGTH);
        (void)vexo_semaphore_release(worker->receive_sem);
    }
    ble_service_unlock(service);
    if(queue_run) ble_service_enqueue_run(service);
}

// A pairing lasts as long as its link.
void end_pairing() {
    VexoMutexGuard guard(worker->bond_lock);
    worker->pairing_in_progress = false;
}

void handle_disconnected() {
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Disconnected, str_remote_address : %s", worker->str_remote_address);
    worker->device_found = 0;
    worker->conn_params_updated = 0;
    worker->connected = false;
    worker->max_payload_size = DEFAULT_PAYLOAD;
    end_pairing();
    end_pending_write();
    for(size_t i = 0; i < worker->service_dict_count; i++) {
        const BleServiceEntry& entry = worker->service_dict[i];
        ble_service_lock(entry.service);
        ble_characteristic_set_cccd_value(ble_service_get_characteristic(entry.service, entry.char_index), 0);
        ble_service_unlock(entry.service);
    }
    worker->state = start_advertising(true) ? BleWorkerStateAdvertising : BleWorkerStateError;
    memset(worker->str_remote_address, 0, sizeof(worker->str_remote_address));
    const char zero[BLE_ADDRESS_TEXT_SIZE] = {};
    report(false, zero);
}

void handle_ltk_request() {
    vexo_log_print_format(VexoLogLevelInfo, TAG, "BLEWorkerSmpLtkRequest");
    // The bond's key goes to the bonded peer only; any other central is not paired with us.
    const NwpBleLtkRequestEvent& request = worker->ble_ltk_req;
    bool bonded_peer = false;
    {
        VexoMutexGuard guard(worker->bond_lock);
        bonded_peer =
            worker->pairing_info_available &&
            ble_security_is_bonded_peer(worker->security_data, request.dev_addr, request.localediv, request.localrand);
        if(worker->pairing_info_available && !bonded_peer) {
            char text[BLE_ADDRESS_TEXT_SIZE];
            ble_wire_address_text(request.dev_addr, text);
            vexo_log_print_format(VexoLogLevelWarn, TAG, "LTK request from %s, not the bonded peer", text);
        }
        if(bonded_peer) {
            const BleEncryptionRecord& record = worker->security_data->ltk;
            uint8_t reply_type = uint8_t(1 | record.enabled | (record.sc_enable ? 0x80 : 0));
            int32_t status = rsi_ble_ltk_req_reply(worker->remote_dev_address, reply_type, record.localltk);
            if(status != NWP_STATUS_OK) {
                vexo_log_print_format(VexoLogLevelWarn, TAG, "ltk req reply cmd failed with reason = %lx",
                                      long(status));
            }
        }
    }
    if(bonded_peer) {
        vexo_log_print_format(VexoLogLevelInfo, TAG, "Paired device");
        report(worker->connected, worker->str_remote_address);
    } else {
        vexo_log_print_format(VexoLogLevelInfo, TAG, "Not paired device");
        int32_t status = rsi_ble_ltk_req_reply(worker->remote_dev_address, 0, nullptr);
        if(status != NWP_STATUS_OK) {
            vexo_log_print_format(VexoLogLevelWarn, TAG, "ltk negative req reply cmd failed with reason = %lx \n",
                                  long(status));
        }
    }
}

// A Pairing Request. While a bond is held only its peer may pair again (its new keys replace
// the bond's); anyone else would take the bond over, and is refused. Forgetting the bond is how
// another phone gets to pair.
void handle_pairing_request() {
    vexo_log_print_format(VexoLogLevelInfo, TAG, "BLEWorkerSmpResponse");
    const NwpBleSmpEvent& request = worker->rsi_bt_event_smp_resp;
    bool refused = false;
    {
        VexoMutexGuard guard(worker->bond_lock);
        refused = ble_security_rpa_present(worker->security_data) &&
                  !ble_security_is_bonded_address(worker->security_data, request.dev_addr);
        if(!refused) worker->pairing_in_progress = true;
    }
    if(refused) {
        char text[BLE_ADDRESS_TEXT_SIZE];
        ble_wire_address_text(request.dev_addr, text);
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Pairing request from %s refused: bonded to another peer", text);
        int32_t status = rsi_ble_smp_pair_failed(worker->remote_dev_address, NWP_BLE_SMP_REASON_PAIRING_NOT_SUPPORTED);
        if(status != NWP_STATUS_OK)
            vexo_log_print_format(VexoLogLevelWarn, TAG, "Pairing Failed not sent: %lX", long(status));
        return;
    }
    int32_t status = rsi_ble_smp_pair_response(worker->remote_dev_address, 3, 1);
    if(status != NWP_STATUS_OK) vexo_log_print_format(VexoLogLevelWarn, TAG, "Passkey Status: %lX", long(status));
}

void handle_security_keys() {
    vexo_log_print_format(VexoLogLevelInfo, TAG, "BLEWorkerSmpSecurityKeys");
    static_assert(sizeof(NwpBleSecurityKeysEvent) == sizeof(BleSecurityKeysRecord));
    BleSecurityKeysRecord keys;
    memcpy(&keys, &worker->keys_event, sizeof(keys));
    bool kept = false;
    bool saved = false;
    {
        VexoMutexGuard guard(worker->bond_lock);
        // Keys of a pairing the host forgot while it ran are not kept.
        kept = worker->pairing_in_progress;
        worker->pairing_in_progress = false;
        if(kept) {
            ble_security_set_rpa_data(worker->security_data, &keys);
            // One bond: the entry of a peer bonded before goes, or every new pairing would add one
            // until the radio's list is full and no bond could be saved any more.
            (void)ble_security_rpa_disable();
            const bool resolving = ble_security_rpa_enable(worker->security_data);
            if(resolving) worker->pairing_info_available = 1;
            saved = resolving && ble_security_save_data(worker->security_data);
        }
    }
    // The report waits for "BleSrv", which may itself wait for the bond: never under its lock.
    if(!kept) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Keys of a forgotten pairing dropped");
    } else if(saved) {
        report(worker->connected, worker->str_remote_address);
        vexo_log_print_format(VexoLogLevelInfo, TAG, "Security keys saved");
    } else {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to save Security");
    }
}

void handle_encryption_started() {
    vexo_log_print_format(VexoLogLevelInfo, TAG, "BLEWorkerSmpEncryptStarted");
    static_assert(sizeof(NwpBleEncryptionEvent) == sizeof(BleEncryptionRecord));
    BleEncryptionRecord record;
    memcpy(&record, &worker->encryption_event, sizeof(record));
    VexoMutexGuard guard(worker->bond_lock);
    // A bonded peer resuming encryption brings no new keys, nor does a pairing the host forgot
    // while it ran: the stored record stays as it is.
    if(!worker->pairing_in_progress) return;
    ble_security_set_pairing_data(worker->security_data, &record);
    if(ble_security_save_data(worker->security_data)) {
        vexo_log_print_format(VexoLogLevelInfo, TAG, "Security data saved");
    } else {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to save Security");
    }
}

int32_t worker_thread(void*) {
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Worker Thread Start");
    for(;;) {
        uint32_t flags = vexo_event_flag_wait(worker->events, FlagAll, VexoFlagWaitAny, VexoWaitForever);
        vexo_check(!(flags & 0x80000000u));
        if(flags & FlagIndicationConfirm) {
            // The sender was released by the callback itself.
        }
        if(flags & FlagWrite) handle_write();
        if(flags & FlagConnected) {
            vexo_log_print_format(VexoLogLevelInfo, TAG, "Connected, str_remote_address : %s",
                                  worker->str_remote_address);
            worker->state = BleWorkerStateConnected;
            worker->connected = true;
        }
        if(flags & FlagDisconnected) handle_disconnected();
        if(flags & FlagFeatures) {
            vexo_log_print_format(
                VexoLogLevelInfo, TAG, "Feature received is 0x%04X",
                unsigned(worker->remote_dev_feature.features[0] | worker->remote_dev_feature.features[1] << 8));
        }
        if(flags & FlagPhy) {
            vexo_log_print_format(VexoLogLevelInfo, TAG, "Tx Phy rate = 0x%x  and Rx Phy rate = 0x%x",
                                  worker->app_phy_update_complete.tx_phy, worker->app_phy_update_complete.rx_phy);
        }
        if(flags & FlagConnUpdate) {
            const NwpBleConnUpdateEvent& e = worker->event_conn_update_complete;
            vexo_log_print_format(VexoLogLevelInfo, TAG,
                                  "Connection parameters update completed \r\n Connection interval = %d, Latency = %d, "
                                  "Supervision Timeout = %d",
                                  e.conn_interval, e.conn_latency, e.timeout);
        }
        if(flags & FlagMtu) {
            const uint16_t mtu = worker->app_ble_mtu_event.mtu_size;
            vexo_log_print_format(VexoLogLevelInfo, TAG, "MTU size received from remote device(%s) is %u",
                                  worker->str_remote_address, unsigned(mtu));
            vexo_log_print_format(VexoLogLevelInfo, TAG, "Max payload size: %u", unsigned(worker->max_payload_size));
            int32_t status = rsi_ble_set_wo_resp_notify_buf_info(worker->remote_dev_address, 1, 1);
            if(status == NWP_STATUS_OK) {
                vexo_log_print_format(VexoLogLevelInfo, TAG,
                                      "Buffer configuration done for notify and set_att cmds buf mode = %d , max buff "
                                      "count =%d",
                                      1, 1);
            } else {
                vexo_log_print_format(VexoLogLevelWarn, TAG,
                                      "Failed to set the buffer configuration mode, error: 0x%08lx", long(status));
            }
        }
        if(flags & FlagStop) break;
        if(flags & FlagSmpResponse) handle_pairing_request();
        if(flags & FlagEncryptionStarted) handle_encryption_started();
        if(flags & FlagLtkRequest) handle_ltk_request();
        if(flags & FlagSecurityKeys) handle_security_keys();
    }
    stop_advertising();
    end_pending_write();
    end_pairing();
    worker->connected = false;
    worker->state = BleWorkerStateIdle;
    return 0;
}

// UUIDs in the radio's form.

NwpBleUuid prepare_uuid(const BleUuid& uuid, uint8_t size) {
    NwpBleUuid out{};
    out.size = size;
    if(size == 2) {
        out.val16 = uuid.value16;
    } else {
        const uint8_t* b = uuid.value128;
        out.val128.data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        out.val128.data2 = uint16_t(b[4] << 8 | b[5]);
        out.val128.data3 = uint16_t(b[6] << 8 | b[7]);
        const uint8_t d4[8] = {b[9], b[8], b[11], b[10], b[15], b[14], b[13], b[12]};
        memcpy(out.val128.data4, d4, 8);
    }
    return out;
}

// The UUID as ATT carries it: little-endian.
size_t uuid_le_bytes(const BleUuid& uuid, uint8_t size, uint8_t* out) {
    if(size == 2) {
        out[0] = uint8_t(uuid.value16);
        out[1] = uint8_t(uuid.value16 >> 8);
        return 2;
    }
    for(size_t i = 0; i < 16; i++) out[i] = uuid.value128[15 - i];
    return 16;
}

bool add_attribute(void* handler, uint16_t handle, const NwpBleUuid& type, uint8_t property, const uint8_t* data,
                   size_t size) {
    NwpBleAttribute attribute{};
    attribute.serv_handler = handler;
    attribute.handle = handle;
    attribute.att_type = type;
    attribute.property = property;
    attribute.config_bitmap = NWP_BLE_ATT_CONFIG_BITMAP;
    attribute.data_len = uint16_t(size < NWP_BLE_ATT_VALUE_MAX ? size : NWP_BLE_ATT_VALUE_MAX);
    if(attribute.data_len) memcpy(attribute.data, data, attribute.data_len);
    int32_t status = rsi_ble_add_attribute(&attribute);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Status: %04lX", long(status));
        return false;
    }
    return true;
}

// Searches the database from handle 1 for a characteristic with this 16-bit UUID.
bool find_value_handle_16(uint16_t uuid, uint16_t limit, uint16_t* out) {
    NwpBleLocalValue value{};
    bool in_service = false;
    for(uint16_t handle = 1; handle <= limit; handle++) {
        if(rsi_ble_get_local_att_value(handle, &value) != NWP_STATUS_OK || value.data_len == 0) continue;
        if(!in_service) {
            in_service = value.data_len == 2 || value.data_len == 16 || value.data_len == 32;
            continue;
        }
        if(value.data_len < 5) continue;
        const uint8_t properties = value.data[0];
        const uint16_t value_handle = uint16_t(value.data[1] | value.data[2] << 8);
        if(value.data_len - 3 == 2 && uint16_t(value.data[3] | value.data[4] << 8) == uuid) {
            *out = value_handle;
            return true;
        }
        if(value_handle <= handle) continue; // a declaration pointing backwards: not one
        handle = value_handle;
        if(properties & (BleCharPropertyNotify | BleCharPropertyIndicate)) handle++;
    }
    vexo_log_print_format(VexoLogLevelInfo, TAG_UTIL, "Exit");
    return false;
}

void hw_config() {
    worker->pairing_info_available = ble_security_init(worker->security_data) ? 1 : 0;
    uint8_t address[NWP_BLE_ADDRESS_SIZE] = {};
    int32_t status = rsi_bt_get_local_device_address(address);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Get local device address failed = 0x%08lx", long(status));
        vexo_crash("BLE local address unavailable");
    }
    char text[BLE_ADDRESS_TEXT_SIZE];
    ble_wire_address_text(address, text);
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Local device address %s", text);
    register_callbacks();
    status = rsi_bt_set_local_name(DEFAULT_NAME);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to set default local name, error code : 0x%08lx",
                              long(status));
    }
    ble_advertise_print_data(&worker->advertise);
    status = rsi_ble_set_random_address_with_value(address);
    if(status != NWP_STATUS_OK)
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to set address: %08lX", long(status));
}

// One indication, and the peer's confirmation of it within the ATT time-out. A peer that does
// not confirm is disconnected.
bool indicate(uint16_t handle, size_t size, const uint8_t* data) {
    // A confirmation left over from an indication that timed out must not count.
    (void)vexo_semaphore_acquire(worker->indication_sem, 0);
    worker->indication_confirmed = false;
    worker->indication_waiting = true;
    int32_t status = rsi_ble_indicate_value(worker->remote_dev_address, handle, uint16_t(size), data);
    const bool confirmed = status == NWP_STATUS_OK &&
                           vexo_semaphore_acquire(worker->indication_sem, ATT_TRANSACTION_MS) == VexoStatusOk &&
                           worker->indication_confirmed;
    worker->indication_waiting = false;
    if(!confirmed) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Indicate fail %08lX", long(status));
        if(worker->connected) (void)rsi_ble_disconnect(worker->remote_dev_address);
    }
    return confirmed;
}

} // namespace

void ble_worker_init(BleConnectionChangedCallback callback, void* context) {
    vexo_check(!worker);
    worker = static_cast<BleWorker*>(malloc(sizeof(BleWorker)));
    worker->state = BleWorkerStateIdle;
    worker->thread = vexo_thread_alloc_ex("BleWorker", STACK_SIZE, worker_thread, nullptr);
    worker->events = vexo_event_flag_alloc();
    worker->indication_sem = vexo_semaphore_alloc(1, 0);
    worker->receive_sem = vexo_semaphore_alloc(1, 1);
    worker->write_lock = vexo_mutex_alloc(VexoMutexTypeNormal);
    worker->bond_lock = vexo_mutex_alloc(VexoMutexTypeNormal);
    worker->max_payload_size = DEFAULT_PAYLOAD;
    worker->security_data = ble_security_alloc();
    ble_advertise_alloc(&worker->advertise);
    ble_advertise_set_name(&worker->advertise, DEFAULT_NAME);
    worker->on_connection_changed_cb = callback;
    worker->on_connection_changed_ctx = context;
    hw_config();
    uint16_t appearance = 0;
    if(find_value_handle_16(APPEARANCE_UUID, APPEARANCE_SEARCH_LIMIT, &appearance)) {
        const uint8_t value[2] = {0xC0, 0x00};
        (void)rsi_ble_set_local_att_value(appearance, sizeof(value), value);
    }
}

bool ble_worker_is_initialised(void) { return worker != nullptr; }

void ble_worker_testing_reset(void) { worker = nullptr; }

void ble_worker_start(void) {
    vexo_check(worker);
    if(worker->state != BleWorkerStateIdle) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "BLE not in Idle state, skip advertise start");
        return;
    }
    // Events of an earlier run are stale; the thread runs before the radio can report anything.
    vexo_event_flag_clear(worker->events, FlagAll);
    worker->running = true;
    vexo_thread_start(worker->thread);
    (void)start_advertising(true);
    worker->state = BleWorkerStateAdvertising;
}

void ble_worker_stop(void) {
    vexo_check(worker);
    if(!worker->running) return;
    raise(FlagStop);
    vexo_thread_join(worker->thread);
    worker->running = false;
    vexo_log_print_format(VexoLogLevelInfo, TAG, "BLE Stopped");
}

BleWorkerState ble_worker_get_state(void) {
    vexo_check(worker);
    return worker->state;
}

bool ble_worker_pairing_exists(void) {
    vexo_check(worker);
    VexoMutexGuard guard(worker->bond_lock);
    return ble_security_rpa_present(worker->security_data);
}

bool ble_worker_forget_pairing(void) {
    vexo_check(worker);
    const bool advertising = worker->state == BleWorkerStateAdvertising;
    if(advertising) stop_advertising();
    bool deleted = false;
    {
        VexoMutexGuard guard(worker->bond_lock);
        (void)ble_security_rpa_disable();
        deleted = ble_security_delete_data(worker->security_data);
        worker->pairing_info_available = 0;
        // A pairing under way keeps nothing now: the host was told the bond is gone.
        worker->pairing_in_progress = false;
    }
    if(advertising) (void)start_advertising(false);
    if(deleted) vexo_log_print_format(VexoLogLevelInfo, TAG, "Security data removed");
    return deleted;
}

void ble_worker_set_name(const char* name) {
    vexo_check(worker && name);
    const bool advertising = worker->state == BleWorkerStateAdvertising;
    if(advertising) stop_advertising();
    ble_advertise_set_name(&worker->advertise, name);
    int32_t status = rsi_bt_set_local_name(name);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Failed to set local name, error code : 0x%08lx", long(status));
    }
    // The same mode as before: a bonded device keeps advertising to its peer only, as its
    // status (Connectable) tells the host.
    if(advertising) (void)start_advertising(true);
}

bool ble_worker_register_service(BleServiceObject* service) {
    vexo_check(worker && service);
    const BleServiceDescriptor* config = ble_service_get_config(service);
    NwpBleUuid uuid = prepare_uuid(config->uuid, config->uuid_size);
    NwpBleServiceHandle added{};
    if(rsi_ble_add_service(&uuid, &added) != NWP_STATUS_OK) return false;
    ble_service_set_handle(service, added.serv_handler, added.start_handle);
    uint16_t h = added.start_handle;
    const NwpBleUuid declaration = prepare_uuid(BleUuid{0x2803, {}}, 2);
    const NwpBleUuid cccd_type = prepare_uuid(BleUuid{0x2902, {}}, 2);
    for(size_t i = 0; i < config->char_count; i++) {
        BleCharacteristicObject* characteristic = ble_service_get_characteristic(service, i);
        const BleCharacteristicDescriptor* c = ble_characteristic_get_config(characteristic);
        const uint16_t value_handle = uint16_t(h + 2);
        uint8_t decl[3 + 16];
        decl[0] = c->char_properties;
        decl[1] = uint8_t(value_handle);
        decl[2] = uint8_t(value_handle >> 8);
        size_t decl_size = 3 + uuid_le_bytes(c->uuid, c->uuid_size, decl + 3);
        (void)add_attribute(added.serv_handler, uint16_t(h + 1), declaration, BleCharPropertyRead, decl, decl_size);
        size_t size = 0;
        const uint8_t* data = ble_characteristic_get_data(characteristic, &size);
        (void)add_attribute(added.serv_handler, value_handle, prepare_uuid(c->uuid, c->uuid_size), c->char_properties,
                            data, size);
        ble_characteristic_set_handle(characteristic, value_handle);
        dict_set(value_handle, service, c->intercom_index);
        h = value_handle;
        if(c->char_properties & (BleCharPropertyNotify | BleCharPropertyIndicate)) {
            const uint8_t zero[2] = {0, 0};
            (void)add_attribute(added.serv_handler, uint16_t(h + 1), cccd_type,
                                BleCharPropertyRead | BleCharPropertyWrite, zero, sizeof(zero));
            h++;
            ble_characteristic_set_cccd_handle(characteristic, h);
            dict_set(h, service, c->intercom_index);
        }
    }
    return true;
}

bool ble_worker_send(uint16_t handle, size_t size, const uint8_t* data, uint8_t cccd_value) {
    vexo_check(worker && (data || size == 0));
    // The radio's copy first, whole (as much of it as an attribute holds): a peer reads the new
    // value from now on. The radio itself notifies a subscribed peer of its first piece.
    const size_t stored = size < NWP_BLE_ATT_VALUE_MAX ? size : NWP_BLE_ATT_VALUE_MAX;
    int32_t status = rsi_ble_set_local_att_value(handle, uint16_t(stored), data);
    if(status != NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Send fail %08lX", long(status));
        return false;
    }
    const bool indications = cccd_value & 0x2;
    if(!worker->connected || !(indications || (cccd_value & 0x1))) return true;
    const size_t payload = worker->max_payload_size;
    size_t sent = indications ? 0 : (stored < payload ? stored : payload);
    while(sent < size) {
        const size_t chunk = size - sent < payload ? size - sent : payload;
        if(indications) {
            if(!indicate(handle, chunk, data + sent)) return false;
        } else {
            status = rsi_ble_notify_value(worker->remote_dev_address, handle, uint16_t(chunk), data + sent);
            if(status != NWP_STATUS_OK) {
                vexo_log_print_format(VexoLogLevelWarn, TAG, "Send fail %08lX", long(status));
                return false;
            }
        }
        sent += chunk;
    }
    return true;
}

void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
    vexo_check(worker);
    (void)handle;
    {
        VexoMutexGuard guard(worker->write_lock);
        if(!worker->write_pending) {
            vexo_log_print_format(VexoLogLevelDebug, TAG, "No peer write to confirm");
            return;
        }
    }
    answer_write(cccd_value);
    end_pending_write();
}
