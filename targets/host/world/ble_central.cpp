// The simulated central: scanning, connecting, and a GATT client over real ATT.
#include "world/ble_central.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "bluetooth/l2cap.h"
#include "bluetooth/smp.h"
#include "kernel/kernel_host.h"

namespace {

const MediumBleAddress DEFAULT_IDENTITY{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, MEDIUM_BLE_ADDRESS_PUBLIC};
const BtKey DEFAULT_IRK = {0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
                           0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F};

struct Central {
    MediumBleAddress identity = DEFAULT_IDENTITY;
    BtKey irk = DEFAULT_IRK;
    bool use_private = false;
    MediumBleAddress own = DEFAULT_IDENTITY; // the address of the next (or current) connection
    uint32_t rpa_seed = 0x2A5A5;
    bool connected = false;
    bool encrypted = false;
    uint8_t disconnect_reason = 0;
    uint16_t mtu = ATT_DEFAULT_MTU;
    // The outstanding request and its answer.
    uint8_t request_opcode = 0;
    uint64_t request_deadline = 0;
    std::optional<AttPdu> response;
    uint8_t att_error = 0;
    bool auto_confirm = true;
    bool indication_waiting = false;
    std::vector<BleCentralValue> values;
    uint32_t malformed = 0;
    BleCentralBond bond;
    MediumBleAddress peer; // the address the device advertised under when we connected
    // The security manager: PDUs from the device wait here for ble_central_pair.
    std::vector<std::vector<uint8_t>> smp_in;
    uint64_t smp_random = 0xC0FFEE15C0FFEEull;
    uint8_t pairing_error = 0;
    uint32_t numeric = 0;
};

Central central;

void on_frame(void*, const uint8_t* frame, size_t size);
void on_encryption_changed(void*, bool encrypted, uint8_t);
void on_disconnected(void*, uint8_t reason);

const MediumBleCentral LINK{on_frame, on_encryption_changed, on_disconnected, nullptr};

void lost(uint8_t reason) {
    central.connected = false;
    central.encrypted = false;
    central.disconnect_reason = reason;
    central.indication_waiting = false;
    central.mtu = ATT_DEFAULT_MTU;
}

bool send_att(const AttPdu& pdu) {
    return medium_ble_send(MediumBleSide::Central, l2cap_encode(L2CAP_CID_ATT, att_encode(pdu)));
}

bool is_response_to(uint8_t request, const AttPdu& pdu) {
    if(pdu.opcode == AttOpErrorResponse) return pdu.request_opcode == request;
    return pdu.opcode == request + 1;
}

void on_frame(void*, const uint8_t* frame, size_t size) {
    uint16_t cid = 0;
    std::vector<uint8_t> payload;
    AttPdu pdu;
    if(l2cap_decode(frame, size, &cid, &payload) && cid == L2CAP_CID_SMP) {
        central.smp_in.push_back(std::move(payload));
        return;
    }
    if(cid != L2CAP_CID_ATT || !att_decode(payload, &pdu)) {
        central.malformed++;
        return;
    }
    if(pdu.opcode == AttOpHandleValueNotification || pdu.opcode == AttOpHandleValueIndication) {
        const bool indication = pdu.opcode == AttOpHandleValueIndication;
        central.values.push_back({pdu.handle, pdu.value, indication, kernel_time()});
        if(indication) {
            central.indication_waiting = true;
            if(central.auto_confirm) (void)ble_central_confirm();
        }
        return;
    }
    if(central.request_opcode && is_response_to(central.request_opcode, pdu)) {
        central.request_opcode = 0;
        central.response = pdu;
        return;
    }
    central.malformed++; // an answer to nothing asked
}

void on_encryption_changed(void*, bool encrypted, uint8_t) { central.encrypted = encrypted; }

void on_disconnected(void*, uint8_t reason) { lost(reason); }

// Sends a request; the answer is awaited with wait_response.
BleCentralStatus request(const AttPdu& pdu) {
    if(!central.connected) return BleCentralStatus::NotConnected;
    if(central.request_opcode && kernel_time() >= central.request_deadline) {
        // The last transaction was left to time out: ATT is over on this link.
        central.request_opcode = 0;
        medium_ble_disconnect(MediumBleSide::Central, MEDIUM_BLE_REASON_REMOTE_USER);
        lost(MEDIUM_BLE_REASON_REMOTE_USER);
        return BleCentralStatus::Timeout;
    }
    if(central.request_opcode) return BleCentralStatus::Busy;
    central.response.reset();
    central.request_opcode = pdu.opcode;
    central.request_deadline = kernel_time() + ATT_TRANSACTION_TIMEOUT_MS;
    if(!send_att(pdu)) {
        central.request_opcode = 0;
        return BleCentralStatus::NotConnected;
    }
    return BleCentralStatus::Ok;
}

// Waits up to `ms` (and never past the transaction's time-out) for the answer.
BleCentralStatus wait_response(AttPdu* out, uint32_t ms = ATT_TRANSACTION_TIMEOUT_MS) {
    const uint64_t until = kernel_time() + ms;
    for(;;) {
        if(central.response) {
            *out = *central.response;
            central.response.reset();
            if(out->opcode == AttOpErrorResponse) {
                central.att_error = out->error;
                return BleCentralStatus::AttError;
            }
            return BleCentralStatus::Ok;
        }
        if(!central.connected) {
            central.request_opcode = 0;
            return BleCentralStatus::Disconnected;
        }
        const uint64_t now = kernel_time();
        if(now >= central.request_deadline) {
            // A transaction that timed out ends ATT on this link.
            central.request_opcode = 0;
            medium_ble_disconnect(MediumBleSide::Central, MEDIUM_BLE_REASON_REMOTE_USER);
            lost(MEDIUM_BLE_REASON_REMOTE_USER);
            return BleCentralStatus::Timeout;
        }
        if(now >= until) return BleCentralStatus::Busy;
        kernel_task_delay(1);
    }
}

BleCentralStatus transact(const AttPdu& pdu, AttPdu* out) {
    BleCentralStatus s = request(pdu);
    return s == BleCentralStatus::Ok ? wait_response(out) : s;
}

std::string ad_name(const std::vector<uint8_t>& data) {
    std::string shortened;
    for(size_t at = 0; at < data.size();) {
        const size_t length = data[at];
        if(length == 0 || at + 1 + length > data.size()) break;
        const uint8_t type = data[at + 1];
        std::string text(data.begin() + long(at + 2), data.begin() + long(at + 1 + length));
        if(type == 0x09) return text;
        if(type == 0x08) shortened = text;
        at += 1 + length;
    }
    return shortened;
}

bool is_us(const MediumBleAddress& target) {
    if(target == central.identity) return true;
    return target.type == MEDIUM_BLE_ADDRESS_RANDOM && rpa_resolve(central.irk, target.bytes);
}

bool is_bonded_device(const MediumBleAddress& address) {
    if(!central.bond.valid) return false;
    if(address == central.bond.peer_identity) return true;
    return address.type == MEDIUM_BLE_ADDRESS_RANDOM && rpa_resolve(central.bond.peer_irk, address.bytes);
}

} // namespace

const char* ble_central_status_name(BleCentralStatus status) {
    switch(status) {
    case BleCentralStatus::Ok:
        return "ok";
    case BleCentralStatus::NotConnected:
        return "not connected";
    case BleCentralStatus::NotFound:
        return "not found";
    case BleCentralStatus::Refused:
        return "refused";
    case BleCentralStatus::AttError:
        return "ATT error";
    case BleCentralStatus::Timeout:
        return "no answer (time-out), disconnected";
    case BleCentralStatus::Disconnected:
        return "disconnected";
    case BleCentralStatus::Busy:
        return "busy";
    }
    return "?";
}

void ble_central_reset(void) { central = Central{}; }

void ble_central_set_identity(const MediumBleAddress& identity, const BtKey& irk) {
    central.identity = identity;
    central.irk = irk;
    if(!central.use_private) central.own = identity;
}

MediumBleAddress ble_central_identity(void) { return central.identity; }

MediumBleAddress ble_central_use_private_address(bool use) {
    central.use_private = use;
    if(use) {
        central.rpa_seed = central.rpa_seed * 69069u + 1u;
        central.own.bytes = rpa_generate(central.irk, central.rpa_seed >> 8);
        central.own.type = MEDIUM_BLE_ADDRESS_RANDOM;
    } else {
        central.own = central.identity;
    }
    return central.own;
}

std::vector<BleCentralAdvertiser> ble_central_scan(void) {
    std::vector<BleCentralAdvertiser> out;
    for(const MediumBleAdvertising& adv : medium_ble_scan()) {
        BleCentralAdvertiser a;
        a.address = adv.advertiser;
        a.connectable = adv.connectable;
        a.directed = adv.directed;
        a.for_us = !adv.directed || is_us(adv.target);
        a.bonded = is_bonded_device(adv.advertiser);
        a.data = adv.data;
        a.interval_min_us = uint32_t(adv.interval_min) * 625;
        a.interval_max_us = uint32_t(adv.interval_max) * 625;
        a.name = ad_name(adv.data);
        if(a.name.empty()) a.name = ad_name(adv.scan_response);
        out.push_back(std::move(a));
    }
    return out;
}

BleCentralStatus ble_central_connect(const std::string& target) {
    if(central.connected) return BleCentralStatus::Busy;
    std::array<uint8_t, 6> wanted{};
    const bool by_address = ble_central_address_parse(target, &wanted);
    for(const BleCentralAdvertiser& a : ble_central_scan()) {
        if(!target.empty() && a.name != target && !(by_address && a.address.bytes == wanted)) continue;
        if(!a.connectable) continue;
        if(!a.for_us) return BleCentralStatus::Refused; // directed at another central
        if(!medium_ble_connect(&LINK, central.own)) return BleCentralStatus::Refused;
        central.connected = true;
        central.peer = a.address;
        central.smp_in.clear();
        central.encrypted = false;
        central.mtu = ATT_DEFAULT_MTU;
        central.request_opcode = 0;
        central.response.reset();
        central.indication_waiting = false;
        return BleCentralStatus::Ok;
    }
    return BleCentralStatus::NotFound;
}

bool ble_central_connected(void) { return central.connected; }

void ble_central_disconnect(void) {
    if(!central.connected) return;
    medium_ble_disconnect(MediumBleSide::Central, MEDIUM_BLE_REASON_REMOTE_USER);
    lost(MEDIUM_BLE_REASON_REMOTE_USER);
}

uint8_t ble_central_disconnect_reason(void) { return central.disconnect_reason; }
uint8_t ble_central_att_error(void) { return central.att_error; }
uint16_t ble_central_mtu(void) { return central.mtu; }

BleCentralStatus ble_central_exchange_mtu(uint16_t mtu) {
    AttPdu pdu, answer;
    pdu.opcode = AttOpExchangeMtuRequest;
    pdu.mtu = mtu;
    BleCentralStatus s = transact(pdu, &answer);
    if(s != BleCentralStatus::Ok) return s;
    uint16_t agreed = std::min(mtu, answer.mtu);
    central.mtu = agreed < ATT_DEFAULT_MTU ? ATT_DEFAULT_MTU : agreed;
    return s;
}

BleCentralStatus ble_central_discover(std::vector<BleCentralService>* services) {
    services->clear();
    AttPdu pdu, answer;
    // Primary services.
    for(uint32_t start = 1; start <= 0xFFFF;) {
        pdu = AttPdu{};
        pdu.opcode = AttOpReadByGroupTypeRequest;
        pdu.start = uint16_t(start);
        pdu.end = 0xFFFF;
        pdu.type = att_uuid16(ATT_TYPE_PRIMARY_SERVICE);
        BleCentralStatus s = transact(pdu, &answer);
        if(s == BleCentralStatus::AttError && central.att_error == AttErrorAttributeNotFound) break;
        if(s != BleCentralStatus::Ok) return s;
        uint16_t last = 0;
        for(const AttAttributeData& d : answer.data) {
            BleCentralService service;
            service.start = d.handle;
            service.end = d.end;
            if(d.value.size() == 2 || d.value.size() == 16) {
                service.uuid.size = uint8_t(d.value.size());
                memcpy(service.uuid.bytes, d.value.data(), d.value.size());
            }
            last = std::max(last, d.end);
            services->push_back(service);
        }
        if(last < start) break; // a server going backwards
        start = uint32_t(last) + 1;
    }
    // Their characteristics, and the CCCD of each that notifies or indicates.
    for(BleCentralService& service : *services) {
        for(uint32_t start = service.start; start <= service.end;) {
            pdu = AttPdu{};
            pdu.opcode = AttOpReadByTypeRequest;
            pdu.start = uint16_t(start);
            pdu.end = service.end;
            pdu.type = att_uuid16(ATT_TYPE_CHARACTERISTIC);
            BleCentralStatus s = transact(pdu, &answer);
            if(s == BleCentralStatus::AttError && central.att_error == AttErrorAttributeNotFound) break;
            if(s != BleCentralStatus::Ok) return s;
            uint16_t last = 0;
            for(const AttAttributeData& d : answer.data) {
                last = std::max(last, d.handle);
                if(d.value.size() != 5 && d.value.size() != 19) continue;
                BleCentralCharacteristic c;
                c.declaration = d.handle;
                c.properties = d.value[0];
                c.value_handle = uint16_t(d.value[1] | d.value[2] << 8);
                c.uuid.size = uint8_t(d.value.size() - 3);
                memcpy(c.uuid.bytes, d.value.data() + 3, c.uuid.size);
                service.characteristics.push_back(c);
            }
            if(last < start) break;
            start = uint32_t(last) + 1;
        }
        auto& chars = service.characteristics;
        for(size_t i = 0; i < chars.size(); i++) {
            chars[i].end = i + 1 < chars.size() ? uint16_t(chars[i + 1].declaration - 1) : service.end;
            if(!(chars[i].properties & 0x30) || chars[i].end <= chars[i].value_handle) continue;
            pdu = AttPdu{};
            pdu.opcode = AttOpFindInformationRequest;
            pdu.start = uint16_t(chars[i].value_handle + 1);
            pdu.end = chars[i].end;
            BleCentralStatus s = transact(pdu, &answer);
            if(s == BleCentralStatus::AttError) continue;
            if(s != BleCentralStatus::Ok) return s;
            for(const AttInformation& info : answer.information)
                if(info.type == att_uuid16(ATT_TYPE_CCCD)) chars[i].cccd = info.handle;
        }
    }
    return BleCentralStatus::Ok;
}

BleCentralStatus ble_central_read(uint16_t handle, std::vector<uint8_t>* value) {
    value->clear();
    AttPdu pdu, answer;
    pdu.opcode = AttOpReadRequest;
    pdu.handle = handle;
    BleCentralStatus s = transact(pdu, &answer);
    if(s != BleCentralStatus::Ok) return s;
    *value = answer.value;
    while(answer.value.size() == size_t(central.mtu - 1) && value->size() < ATT_MAX_VALUE) {
        pdu = AttPdu{};
        pdu.opcode = AttOpReadBlobRequest;
        pdu.handle = handle;
        pdu.offset = uint16_t(value->size());
        s = transact(pdu, &answer);
        if(s == BleCentralStatus::AttError &&
           (central.att_error == AttErrorAttributeNotLong || central.att_error == AttErrorInvalidOffset))
            break;
        if(s != BleCentralStatus::Ok) return s;
        value->insert(value->end(), answer.value.begin(), answer.value.end());
    }
    return BleCentralStatus::Ok;
}

BleCentralStatus ble_central_write_begin(uint16_t handle, const std::vector<uint8_t>& data) {
    return request(att_handle_value(AttOpWriteRequest, handle, data));
}

BleCentralStatus ble_central_write_end(uint32_t ms) {
    if(!central.request_opcode && !central.response)
        return central.connected ? BleCentralStatus::NotFound : BleCentralStatus::NotConnected;
    AttPdu answer;
    return wait_response(&answer, ms);
}

BleCentralStatus ble_central_write(uint16_t handle, const std::vector<uint8_t>& data, bool with_response) {
    if(!with_response) {
        if(!central.connected) return BleCentralStatus::NotConnected;
        return send_att(att_handle_value(AttOpWriteCommand, handle, data)) ? BleCentralStatus::Ok
                                                                           : BleCentralStatus::NotConnected;
    }
    BleCentralStatus s = ble_central_write_begin(handle, data);
    return s == BleCentralStatus::Ok ? ble_central_write_end(ATT_TRANSACTION_TIMEOUT_MS) : s;
}

BleCentralStatus ble_central_subscribe(uint16_t cccd_handle, bool notify, bool indicate) {
    return ble_central_write(cccd_handle, {uint8_t((notify ? 1 : 0) | (indicate ? 2 : 0)), 0});
}

void ble_central_set_auto_confirm(bool confirm) { central.auto_confirm = confirm; }

bool ble_central_confirm(void) {
    if(!central.connected || !central.indication_waiting) return false;
    central.indication_waiting = false;
    AttPdu pdu;
    pdu.opcode = AttOpHandleValueConfirmation;
    return send_att(pdu);
}

bool ble_central_indication_waiting(void) { return central.indication_waiting; }
const std::vector<BleCentralValue>& ble_central_values(void) { return central.values; }
void ble_central_clear_values(void) { central.values.clear(); }
uint32_t ble_central_malformed(void) { return central.malformed; }

bool ble_central_send_att(const std::vector<uint8_t>& pdu) {
    return central.connected && medium_ble_send(MediumBleSide::Central, l2cap_encode(L2CAP_CID_ATT, pdu));
}

bool smp_random(void* context, uint8_t* out, size_t size) {
    // Deterministic, so that runs repeat; every pairing draws new keys and nonces from it.
    auto* x = static_cast<uint64_t*>(context);
    for(size_t i = 0; i < size; i++) {
        *x ^= *x << 13;
        *x ^= *x >> 7;
        *x ^= *x << 17;
        out[i] = uint8_t(*x >> 24);
    }
    return true;
}

// LE Secure Connections as a phone pairs: display and yes/no buttons, bonding, the identity keys
// both ways. The user accepts a numeric comparison (ble_central_pairing_numeric shows it).
BleCentralStatus ble_central_pair(void) {
    if(!central.connected) return BleCentralStatus::NotConnected;
    SmpConfig config;
    config.io_capability = SmpIoDisplayYesNo;
    config.auth_req = SMP_AUTH_BONDING | SMP_AUTH_SC | SMP_AUTH_MITM;
    config.irk = central.irk;
    config.identity = SmpAddress{central.identity.type, central.identity.bytes};
    config.random = smp_random;
    config.random_context = &central.smp_random;
    SmpSession* session = smp_session_alloc(SmpRoleInitiator, config, SmpAddress{central.own.type, central.own.bytes},
                                            SmpAddress{central.peer.type, central.peer.bytes});
    central.smp_in.clear();
    central.pairing_error = 0;
    central.numeric = 0;
    (void)smp_pair(session, kernel_time());
    std::optional<BleCentralStatus> result;
    bool encrypting = false;
    while(!result) {
        const uint64_t now = kernel_time();
        // The link encrypted before the device sent what followed (its keys).
        if(encrypting && central.encrypted) {
            encrypting = false;
            smp_encryption_changed(session, true, now);
        }
        for(size_t i = 0; i < central.smp_in.size(); i++) {
            const std::vector<uint8_t> pdu = central.smp_in[i];
            smp_receive(session, pdu.data(), pdu.size(), now);
        }
        central.smp_in.clear();
        smp_tick(session, now);
        SmpEvent e;
        while(smp_next_event(session, &e)) {
            switch(e.type) {
            case SmpEventSend:
                (void)medium_ble_send(MediumBleSide::Central, l2cap_encode(L2CAP_CID_SMP, e.pdu));
                break;
            case SmpEventNumericComparison:
                central.numeric = e.numeric;
                (void)smp_numeric_confirm(session, true, now);
                break;
            case SmpEventStartEncryption:
                // The link's encryption with the agreed key; the device's stack answers it.
                encrypting = medium_ble_start_encryption(e.ltk, 0, {});
                break;
            case SmpEventComplete:
                central.bond = BleCentralBond{};
                central.bond.valid = e.bond.bonded;
                central.bond.ltk = e.bond.ltk;
                central.bond.peer_irk = e.bond.peer_irk;
                central.bond.peer_identity = central.peer;
                if(e.bond.peer_identity_present)
                    central.bond.peer_identity =
                        MediumBleAddress{e.bond.peer_identity.address, e.bond.peer_identity.type};
                result = BleCentralStatus::Ok;
                break;
            case SmpEventFailed:
                central.pairing_error = e.timeout ? 0 : e.reason;
                result = e.timeout ? BleCentralStatus::Timeout : BleCentralStatus::Refused;
                if(e.timeout) {
                    // No more security on this link: a phone gives it up.
                    medium_ble_disconnect(MediumBleSide::Central, MEDIUM_BLE_REASON_REMOTE_USER);
                    lost(MEDIUM_BLE_REASON_REMOTE_USER);
                }
                break;
            default:
                break;
            }
        }
        if(!result && !central.connected) result = BleCentralStatus::Disconnected;
        if(!result) kernel_task_delay(1);
    }
    smp_session_free(session);
    return *result;
}

uint8_t ble_central_pairing_error(void) { return central.pairing_error; }

bool ble_central_send_smp(const std::vector<uint8_t>& pdu) {
    return central.connected && medium_ble_send(MediumBleSide::Central, l2cap_encode(L2CAP_CID_SMP, pdu));
}

std::vector<std::vector<uint8_t>> ble_central_take_smp(void) { return std::exchange(central.smp_in, {}); }
uint32_t ble_central_pairing_numeric(void) { return central.numeric; }

BleCentralStatus ble_central_resume_encryption(void) {
    if(!central.connected) return BleCentralStatus::NotConnected;
    if(!central.bond.valid) return BleCentralStatus::NotFound;
    if(!medium_ble_start_encryption(central.bond.ltk, central.bond.ediv, central.bond.rand))
        return BleCentralStatus::Busy;
    // The controller asks its host for the key: wait for the outcome.
    const uint64_t until = kernel_time() + ATT_TRANSACTION_TIMEOUT_MS;
    while(central.connected && !central.encrypted && kernel_time() < until) kernel_task_delay(1);
    if(central.encrypted) return BleCentralStatus::Ok;
    if(!central.connected) return BleCentralStatus::Refused;
    return BleCentralStatus::Timeout;
}

bool ble_central_encrypted(void) { return central.connected && central.encrypted; }
const BleCentralBond& ble_central_bond(void) { return central.bond; }
void ble_central_set_bond(const BleCentralBond& bond) { central.bond = bond; }

std::string ble_central_address_text(const std::array<uint8_t, 6>& a) {
    char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    return text;
}

bool ble_central_address_parse(const std::string& text, std::array<uint8_t, 6>* address) {
    if(text.size() != 17) return false;
    for(size_t i = 0; i < 6; i++) {
        if(i < 5 && text[i * 3 + 2] != ':') return false;
        unsigned value = 0;
        for(size_t k = 0; k < 2; k++) {
            const char c = text[i * 3 + k];
            if(!isxdigit(static_cast<unsigned char>(c))) return false;
            value = value * 16 + unsigned(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
        }
        (*address)[5 - i] = uint8_t(value);
    }
    return true;
}

const char* ble_central_uuid_name(const AttUuid& uuid) {
    struct Name {
        const char* uuid;
        const char* name;
    };
    static const Name NAMES[] = {
        {"1800", "Generic Access"},
        {"1801", "Generic Attribute"},
        {"2A00", "Device Name"},
        {"2A01", "Appearance"},
        {"2A05", "Service Changed"},
        {"180A", "Device Information"},
        {"2A25", "Serial Number"},
        {"2A27", "Hardware Revision"},
        {"2A26", "Software Revision"},
        {"180F", "Battery Service"},
        {"2A19", "Battery Level"},
        {"2BED", "Battery Status"},
        {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "Nordic UART"},
        {"6E400002-B5A3-F393-E0A9-E50E24DCCA9E", "Uart Rx"},
        {"6E400003-B5A3-F393-E0A9-E50E24DCCA9E", "Uart Tx"},
        {"6E400004-B5A3-F393-E0A9-E50E24DCCA9E", "Uart Cnt"},
        {"0000FFE0-0000-1000-8000-00805F9B34FB", "HM10 UART"},
        {"0000FFE2-0000-1000-8000-00805F9B34FB", "HM10 Rx"},
        {"0000FFE1-0000-1000-8000-00805F9B34FB", "HM10 Tx"},
        {"AF569D00-716A-452D-BE64-66E465766C29", "Device Events"},
        {"AF569D01-716A-452D-BE64-66E465766C29", "Event Flags"},
        {"2902", "Client Characteristic Configuration"},
    };
    const std::string text = att_uuid_text(uuid);
    for(const Name& n : NAMES)
        if(text == n.uuid) return n.name;
    return "";
}
