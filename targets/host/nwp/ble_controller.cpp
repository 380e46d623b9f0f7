// The simulated network processor's Bluetooth LE side: the operations the firmware calls, the
// ATT server on the attribute database, advertising, connection filtering and encryption on the
// simulated air.
#include "nwp/ble_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "bluetooth/att.h"
#include "bluetooth/l2cap.h"
#include "bluetooth/rpa.h"
#include "bluetooth/smp.h"
#include "kernel/kernel_host.h"
#include "nwp/crypto_engine.h"
#include "nwp/nwp_host.h"
#include "world/medium.h"

namespace {

struct Callbacks {
    NwpBleGapCallbacks gap{};
    NwpBleGapExtendedCallbacks gap_ext{};
    NwpBleSmpCallbacks smp{};
    NwpBleGattCallbacks gatt{};
};

BleControllerState state;
Callbacks callbacks;
std::map<std::string, int32_t> failures;
int service_handlers = 0;
std::vector<uint8_t> write_value; // the pending write request's value
// The value was set since the pending write request came: the write, older, must not undo it.
bool write_overtaken = false;
uint16_t ltk_request_ediv = 0; // what the central's encryption start named
std::array<uint8_t, 8> ltk_request_rand{};
MediumBleAddress air_address; // the address the current advertising (and so the link) uses

// The security manager of the link: a responder session, made at the central's first SMP PDU.
struct Pairing {
    SmpSession* session = nullptr;
    bool request_pending = false; // the firmware has not answered the Pairing Request yet
    bool ltk_ready = false;       // the central encrypts next, with this key
    BleKey ltk{};
};
Pairing pairing;

NwpBleUuid uuid16(uint16_t value) {
    NwpBleUuid u{};
    u.size = 2;
    u.val16 = value;
    return u;
}

// The radio's form of a UUID as ATT carries it.
AttUuid att_uuid_of(const NwpBleUuid& u) {
    if(u.size == 2) return att_uuid16(u.val16);
    const uint8_t canonical[16] = {uint8_t(u.val128.data1 >> 24),
                                   uint8_t(u.val128.data1 >> 16),
                                   uint8_t(u.val128.data1 >> 8),
                                   uint8_t(u.val128.data1),
                                   uint8_t(u.val128.data2 >> 8),
                                   uint8_t(u.val128.data2),
                                   uint8_t(u.val128.data3 >> 8),
                                   uint8_t(u.val128.data3),
                                   u.val128.data4[1],
                                   u.val128.data4[0],
                                   u.val128.data4[3],
                                   u.val128.data4[2],
                                   u.val128.data4[7],
                                   u.val128.data4[6],
                                   u.val128.data4[5],
                                   u.val128.data4[4]};
    return att_uuid128_canonical(canonical);
}

bool is_type(const BleControllerAttribute& a, uint16_t type) { return a.type.size == 2 && a.type.val16 == type; }

void add(uint16_t handle, uint16_t type, uint8_t property, std::vector<uint8_t> value) {
    state.attributes.push_back(BleControllerAttribute{handle, uuid16(type), property, std::move(value)});
}

// GAP (Device Name, Appearance) and GATT (Service Changed) services, as a stack starts with.
void add_builtin_services() {
    add(1, 0x2800, 0x02, {0x00, 0x18});
    add(2, 0x2803, 0x02, {0x02, 0x03, 0x00, 0x00, 0x2A});
    add(3, 0x2A00, 0x02, {});
    add(4, 0x2803, 0x02, {0x02, 0x05, 0x00, 0x01, 0x2A});
    add(5, 0x2A01, 0x02, {0x00, 0x00});
    add(6, 0x2800, 0x02, {0x01, 0x18});
    add(7, 0x2803, 0x02, {0x20, 0x08, 0x00, 0x05, 0x2A});
    add(8, 0x2A05, 0x20, {0, 0, 0, 0});
    add(9, 0x2902, 0x0A, {0, 0});
}

BleControllerAttribute* find_attribute(uint16_t handle) {
    for(auto& a : state.attributes)
        if(a.handle == handle) return &a;
    return nullptr;
}

int32_t failure(const char* operation) {
    auto it = failures.find(operation);
    return it == failures.end() ? NWP_STATUS_OK : it->second;
}

uint16_t last_handle() {
    uint16_t last = 0;
    for(const auto& a : state.attributes) last = std::max(last, a.handle);
    return last;
}

bool is_peer(const uint8_t address[NWP_BLE_ADDRESS_SIZE]) {
    return state.connected && memcmp(address, state.peer.data(), NWP_BLE_ADDRESS_SIZE) == 0;
}

// The CCCD that follows a characteristic's value, when the value is notified or indicated.
uint16_t cccd_value(uint16_t value_handle) {
    BleControllerAttribute* next = find_attribute(uint16_t(value_handle + 1));
    if(!next || !is_type(*next, 0x2902) || next->value.size() < 2) return 0;
    return uint16_t(next->value[0] | (next->value[1] << 8));
}

void send_att(const AttPdu& pdu) {
    (void)medium_ble_send(MediumBleSide::Peripheral, l2cap_encode(L2CAP_CID_ATT, att_encode(pdu)));
}

void send_error(uint8_t request, uint16_t handle, uint8_t error) {
    send_att(att_error_response(request, handle, error));
}

void end_pairing() {
    smp_session_free(pairing.session);
    pairing.session = nullptr;
    pairing.request_pending = false;
    pairing.ltk_ready = false;
    pairing.ltk = BleKey{};
}

void drop_connection() {
    end_pairing();
    state.connected = false;
    state.encrypted = false;
    state.write_pending = false;
    state.indication_pending = false;
    state.mtu = ATT_DEFAULT_MTU;
    // Subscriptions last for one connection; the firmware resets its own.
    for(auto& a : state.attributes)
        if(is_type(a, 0x2902)) a.value.assign(2, 0);
}

void tell_disconnected(uint8_t reason) {
    NwpBleDisconnectEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.reason = reason;
    drop_connection();
    if(callbacks.gap.on_disconnect) callbacks.gap.on_disconnect(&event);
}

bool key_set(const BleKey& key) {
    return std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; });
}

const BleControllerResolvingEntry* resolving_entry_of_identity(const BleAddress& identity) {
    for(const auto& entry : state.resolving_list)
        if(entry.identity == identity) return &entry;
    return nullptr;
}

// Network privacy: a peer that gave its IRK is heard only under private addresses; its identity
// address in the air is someone else's, or a peer that may not be accepted that way.
bool identity_hidden(const MediumBleAddress& address) {
    if(!state.address_resolution) return false;
    for(const auto& entry : state.resolving_list) {
        if(entry.identity == address.bytes && entry.address_type == address.type && key_set(entry.peer_irk) &&
           entry.privacy_mode == NWP_BLE_PRIVACY_MODE_NETWORK)
            return true;
    }
    return false;
}

// Keys, nonces and private addresses: none may be guessed from an earlier boot or another device.
void random_fill(void* out, size_t size) {
    if(nwp_crypto_engine_random(static_cast<uint8_t*>(out), size)) return;
    fprintf(stderr, "nwp: the BLE controller has no random numbers\n");
    abort();
}

uint32_t next_random() {
    uint32_t value = 0;
    random_fill(&value, sizeof(value));
    return value;
}

// What the air hears of the current advertising.
void publish_advertising() {
    if(!state.advertising) {
        medium_ble_advertise(nullptr);
        return;
    }
    const NwpBleAdvertiseParams& p = state.advertise_params;
    MediumBleAdvertising adv;
    adv.advertiser.bytes = state.local_address;
    adv.advertiser.type = MEDIUM_BLE_ADDRESS_PUBLIC;
    if(p.own_addr_type == NWP_BLE_OWN_ADDR_RPA_OR_RANDOM) {
        adv.advertiser.type = MEDIUM_BLE_ADDRESS_RANDOM;
        adv.advertiser.bytes = state.address_resolution && key_set(state.local_irk)
                                   ? rpa_generate(state.local_irk, next_random())
                                   : state.random_address;
    }
    air_address = adv.advertiser;
    BleAddress direct;
    memcpy(direct.data(), p.direct_addr, NWP_BLE_ADDRESS_SIZE);
    if(p.filter_type == NWP_BLE_ADV_FILTER_ACCEPT_LIST && direct != BleAddress{}) {
        // Advertising meant for the bonded peer: a private peer is named by a new address of its own.
        adv.directed = true;
        adv.target.bytes = direct;
        adv.target.type = p.direct_addr_type;
        const BleControllerResolvingEntry* entry = resolving_entry_of_identity(direct);
        if(state.address_resolution && entry && key_set(entry->peer_irk)) {
            adv.target.bytes = rpa_generate(entry->peer_irk, next_random());
            adv.target.type = MEDIUM_BLE_ADDRESS_RANDOM;
        }
    }
    adv.data = state.advertise_data;
    adv.interval_min = p.adv_int_min;
    adv.interval_max = p.adv_int_max;
    adv.channel_map = p.adv_channel_map;
    medium_ble_advertise(&adv);
}

// --- The ATT server ----------------------------------------------------------------------

bool readable(const BleControllerAttribute& a) { return a.property & 0x02; }

// Read permission, then the value from `offset`, at most `limit` bytes.
std::vector<uint8_t> value_part(const BleControllerAttribute& a, size_t offset, size_t limit) {
    if(offset >= a.value.size()) return {};
    return std::vector<uint8_t>(a.value.begin() + long(offset),
                                a.value.begin() + long(offset + std::min(limit, a.value.size() - offset)));
}

// The last handle of the service whose declaration is at `handle`.
uint16_t group_end(uint16_t handle) {
    uint16_t end = handle;
    for(const auto& a : state.attributes) {
        if(a.handle <= handle) continue;
        if(is_type(a, 0x2800) || is_type(a, 0x2801)) break;
        end = a.handle;
    }
    return end;
}

bool range_valid(const AttPdu& r) { return r.start != 0 && r.start <= r.end; }

void find_information(const AttPdu& r) {
    if(!range_valid(r)) return send_error(r.opcode, r.start, AttErrorInvalidHandle);
    AttPdu out;
    out.opcode = AttOpFindInformationResponse;
    size_t room = state.mtu - 2;
    for(const auto& a : state.attributes) {
        if(a.handle < r.start || a.handle > r.end) continue;
        const AttUuid type = att_uuid_of(a.type);
        if(!out.information.empty() && type.size != out.information[0].type.size) break;
        if(room < 2u + type.size) break;
        room -= 2 + type.size;
        out.information.push_back({a.handle, type});
    }
    if(out.information.empty()) return send_error(r.opcode, r.start, AttErrorAttributeNotFound);
    send_att(out);
}

void find_by_type_value(const AttPdu& r) {
    if(!range_valid(r)) return send_error(r.opcode, r.start, AttErrorInvalidHandle);
    AttPdu out;
    out.opcode = AttOpFindByTypeValueResponse;
    const size_t max = (state.mtu - 1) / 4;
    const uint16_t type = att_uuid_value16(r.type);
    for(const auto& a : state.attributes) {
        if(a.handle < r.start || a.handle > r.end || !is_type(a, type) || a.value != r.value) continue;
        if(out.ranges.size() >= max) break;
        const bool group = type == 0x2800 || type == 0x2801;
        out.ranges.push_back({a.handle, group ? group_end(a.handle) : a.handle});
    }
    if(out.ranges.empty()) return send_error(r.opcode, r.start, AttErrorAttributeNotFound);
    send_att(out);
}

void read_by_type(const AttPdu& r, bool group) {
    if(!range_valid(r)) return send_error(r.opcode, r.start, AttErrorInvalidHandle);
    if(group && !(r.type == att_uuid16(0x2800) || r.type == att_uuid16(0x2801)))
        return send_error(r.opcode, r.start, AttErrorUnsupportedGroupType);
    AttPdu out;
    out.opcode = group ? AttOpReadByGroupTypeResponse : AttOpReadByTypeResponse;
    const size_t head = group ? 4 : 2;
    const size_t limit = std::min<size_t>(state.mtu - 2 - head, 255 - head);
    size_t room = state.mtu - 2;
    for(const auto& a : state.attributes) {
        if(a.handle < r.start || a.handle > r.end || !(att_uuid_of(a.type) == r.type)) continue;
        if(!readable(a)) {
            if(out.data.empty()) return send_error(r.opcode, a.handle, AttErrorReadNotPermitted);
            break;
        }
        std::vector<uint8_t> value = value_part(a, 0, limit);
        if(!out.data.empty() && value.size() != out.data[0].value.size()) break;
        if(room < head + value.size()) break;
        room -= head + value.size();
        out.data.push_back({a.handle, uint16_t(group ? group_end(a.handle) : 0), std::move(value)});
    }
    if(out.data.empty()) return send_error(r.opcode, r.start, AttErrorAttributeNotFound);
    send_att(out);
}

void read(const AttPdu& r) {
    const BleControllerAttribute* a = find_attribute(r.handle);
    if(!a) return send_error(r.opcode, r.handle, AttErrorInvalidHandle);
    if(!readable(*a)) return send_error(r.opcode, r.handle, AttErrorReadNotPermitted);
    if(r.opcode == AttOpReadBlobRequest && r.offset > a->value.size())
        return send_error(r.opcode, r.handle, AttErrorInvalidOffset);
    AttPdu out;
    out.opcode = r.opcode == AttOpReadRequest ? AttOpReadResponse : AttOpReadBlobResponse;
    out.value = value_part(*a, r.offset, state.mtu - 1);
    send_att(out);
}

// A subscription asks only for what its characteristic's properties offer: notifications
// (bit 0) of a notified value, indications (bit 1) of an indicated one; other bits are reserved.
bool subscription_allowed(uint16_t cccd_handle, const std::vector<uint8_t>& value) {
    const BleControllerAttribute* characteristic = find_attribute(uint16_t(cccd_handle - 1));
    const uint8_t properties = characteristic ? characteristic->property : 0;
    const uint16_t allowed = uint16_t((properties & 0x10 ? 0x1 : 0) | (properties & 0x20 ? 0x2 : 0));
    const uint16_t bits = uint16_t(value[0] | value[1] << 8);
    return (bits & ~allowed) == 0;
}

void write(const AttPdu& r) {
    const bool request = r.opcode == AttOpWriteRequest;
    BleControllerAttribute* a = find_attribute(r.handle);
    uint8_t error = 0;
    if(!a) {
        error = AttErrorInvalidHandle;
    } else if(!(a->property & (request ? 0x08 : 0x0C))) {
        error = AttErrorWriteNotPermitted;
    } else if(r.value.size() > NWP_BLE_WRITE_VALUE_MAX || (is_type(*a, 0x2902) && r.value.size() != 2)) {
        error = AttErrorInvalidAttributeValueLength;
    } else if(is_type(*a, 0x2902) && !subscription_allowed(r.handle, r.value)) {
        error = AttErrorValueNotAllowed;
    }
    if(error) {
        if(request) send_error(r.opcode, r.handle, error);
        return;
    }
    // A subscription is the server's to keep: notifications depend on it. A command cannot be
    // refused and takes effect at once; a request, when the firmware accepts it.
    if(is_type(*a, 0x2902) && !request) a->value = r.value;
    if(request) {
        state.write_pending = true;
        state.write_handle = r.handle;
        write_value = r.value;
        write_overtaken = false;
    }
    NwpBleWriteEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.handle = r.handle;
    event.pkt_type = request ? NWP_BLE_WRITE_REQUEST : NWP_BLE_WRITE_COMMAND_EVENT;
    event.length = uint8_t(r.value.size());
    if(!r.value.empty()) memcpy(event.att_value, r.value.data(), r.value.size());
    if(callbacks.gatt.on_write) callbacks.gatt.on_write(&event);
}

void exchange_mtu(const AttPdu& r) {
    AttPdu out;
    out.opcode = AttOpExchangeMtuResponse;
    out.mtu = BLE_CONTROLLER_SERVER_MTU;
    send_att(out);
    state.mtu = std::clamp<uint16_t>(std::min(r.mtu, BLE_CONTROLLER_SERVER_MTU), ATT_DEFAULT_MTU, ATT_MAX_MTU);
    NwpBleMtuEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.mtu_size = state.mtu;
    if(callbacks.gatt.on_mtu) callbacks.gatt.on_mtu(&event);
}

void att_received(const std::vector<uint8_t>& bytes) {
    AttPdu r;
    if(!att_decode(bytes, &r)) {
        state.malformed_pdus++;
        // A request gets an error; a broken command or confirmation is dropped.
        if(!bytes.empty() && !(bytes[0] & ATT_OPCODE_COMMAND_FLAG) && bytes[0] != AttOpHandleValueConfirmation)
            send_error(bytes[0], 0, AttErrorInvalidPdu);
        return;
    }
    if(r.opcode == AttOpHandleValueConfirmation) {
        if(!state.indication_pending) return; // nothing to confirm
        state.indication_pending = false;
        if(callbacks.gatt.on_indication_confirm) callbacks.gatt.on_indication_confirm(0, state.peer.data());
        return;
    }
    // One request at a time: a client that does not wait for the answer gets none.
    if(state.write_pending && !(r.opcode & ATT_OPCODE_COMMAND_FLAG)) return;
    switch(r.opcode) {
    case AttOpExchangeMtuRequest:
        return exchange_mtu(r);
    case AttOpFindInformationRequest:
        return find_information(r);
    case AttOpFindByTypeValueRequest:
        return find_by_type_value(r);
    case AttOpReadByTypeRequest:
        return read_by_type(r, false);
    case AttOpReadByGroupTypeRequest:
        return read_by_type(r, true);
    case AttOpReadRequest:
    case AttOpReadBlobRequest:
        return read(r);
    case AttOpWriteRequest:
    case AttOpWriteCommand:
        return write(r);
    default:
        // Responses and notifications are a client's; other requests this server does not serve.
        if(r.opcode & ATT_OPCODE_COMMAND_FLAG) return;
        if(r.opcode == AttOpErrorResponse || r.opcode == AttOpHandleValueNotification ||
           r.opcode == AttOpHandleValueIndication || (r.opcode & 1))
            return;
        return send_error(r.opcode, 0, AttErrorRequestNotSupported);
    }
}

// --- The security manager ----------------------------------------------------------------

void encryption_started(bool secure_connections, uint16_t ediv, const uint8_t rand[8], const BleKey& ltk);

bool smp_random(void*, uint8_t* out, size_t size) { return nwp_crypto_engine_random(out, size); }

// The stack's identity key: the one the firmware gave back from its bond, else a random one of
// the controller's own, made at first need and kept while it runs (a bond keeps it further).
const BleKey& local_irk() {
    while(!key_set(state.local_irk)) random_fill(state.local_irk.data(), state.local_irk.size());
    return state.local_irk;
}

SmpAddress smp_address(const MediumBleAddress& a) { return SmpAddress{a.type, a.bytes}; }

// A completed bonding: the firmware gets the keys the central distributed, with ours.
void security_keys(const SmpBond& bond) {
    if(!bond.bonded) return; // nothing to keep
    NwpBleSecurityKeysEvent keys{};
    memcpy(keys.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    memcpy(keys.local_irk, local_irk().data(), 16);
    memcpy(keys.remote_irk, bond.peer_irk.data(), 16);
    // With Secure Connections no long-term key travels: the remote key fields stay zero.
    const SmpAddress identity =
        bond.peer_identity_present ? bond.peer_identity : smp_address(medium_ble_central_address());
    keys.Identity_addr_type = identity.type;
    memcpy(keys.Identity_addr, identity.address.data(), NWP_BLE_ADDRESS_SIZE);
    keys.dev_addr_type = state.peer_type;
    if(callbacks.smp.on_security_keys) callbacks.smp.on_security_keys(&keys);
}

// Carries out what the session asks for.
void smp_events() {
    SmpEvent e;
    while(pairing.session && smp_next_event(pairing.session, &e)) {
        switch(e.type) {
        case SmpEventSend:
            (void)medium_ble_send(MediumBleSide::Peripheral, l2cap_encode(L2CAP_CID_SMP, e.pdu));
            break;
        case SmpEventPairingRequest: {
            // The firmware decides: rsi_ble_smp_pair_response answers.
            pairing.request_pending = true;
            NwpBleSmpEvent request{};
            memcpy(request.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
            request.io_capability = e.features.io_capability;
            request.auth_req = e.features.auth_req;
            if(callbacks.smp.on_smp_response) callbacks.smp.on_smp_response(&request);
            break;
        }
        case SmpEventLtkReady:
            pairing.ltk_ready = true;
            pairing.ltk = e.ltk;
            break;
        case SmpEventComplete:
            security_keys(e.bond);
            break;
        case SmpEventFailed:
            state.smp_failures++;
            pairing.request_pending = false;
            pairing.ltk_ready = false;
            if(callbacks.smp.on_smp_failed) callbacks.smp.on_smp_failed(e.reason, state.peer.data());
            break;
        default:
            break;
        }
    }
}

void smp_received(const std::vector<uint8_t>& pdu) {
    const uint64_t now = kernel_time();
    if(!pairing.session) {
        SmpConfig config;
        config.irk = local_irk();
        config.identity = SmpAddress{MEDIUM_BLE_ADDRESS_PUBLIC, state.local_address};
        config.random = smp_random;
        pairing.session = smp_session_alloc(SmpRoleResponder, config, smp_address(medium_ble_central_address()),
                                            smp_address(air_address));
    }
    smp_tick(pairing.session, now);
    smp_receive(pairing.session, pdu.data(), pdu.size(), now);
    smp_events();
}

void smp_encryption(bool encrypted) {
    if(!pairing.session) return;
    smp_encryption_changed(pairing.session, encrypted, kernel_time());
    smp_events();
}

// --- The air -----------------------------------------------------------------------------

bool on_connect_request(void*, const MediumBleAddress& central) {
    if(!state.advertising || state.connected) return false;
    BleAddress seen = central.bytes;
    uint8_t seen_type = central.type;
    if(central.type == MEDIUM_BLE_ADDRESS_RANDOM && rpa_is_resolvable(central.bytes) && state.address_resolution) {
        for(const auto& entry : state.resolving_list) {
            if(rpa_resolve(entry.peer_irk, central.bytes)) {
                seen = entry.identity;
                seen_type = entry.address_type;
                break;
            }
        }
    } else if(identity_hidden(central)) {
        state.refused_connections++;
        return false;
    }
    if(state.advertise_params.filter_type == NWP_BLE_ADV_FILTER_ACCEPT_LIST &&
       std::find(state.accept_list.begin(), state.accept_list.end(), seen) == state.accept_list.end()) {
        state.refused_connections++;
        return false;
    }
    state.advertising = false;
    state.connected = true;
    state.peer = seen;
    state.peer_type = seen_type;
    state.mtu = ATT_DEFAULT_MTU;
    NwpBleConnectionEvent event{};
    memcpy(event.dev_addr, seen.data(), NWP_BLE_ADDRESS_SIZE);
    event.dev_addr_type = seen_type;
    if(callbacks.gap.on_enhanced_connection) callbacks.gap.on_enhanced_connection(&event);
    return true;
}

void on_frame(void*, const uint8_t* frame, size_t size) {
    if(!state.connected) return;
    uint16_t cid = 0;
    std::vector<uint8_t> payload;
    if(!l2cap_decode(frame, size, &cid, &payload)) {
        state.malformed_pdus++;
        return;
    }
    if(cid == L2CAP_CID_ATT) {
        att_received(payload);
    } else if(cid == L2CAP_CID_SMP) {
        smp_received(payload);
    }
}

void on_encryption_request(void*, uint16_t ediv, const std::array<uint8_t, 8>& rand) {
    if(!state.connected) return;
    if(pairing.ltk_ready && ediv == 0 && rand == std::array<uint8_t, 8>{}) {
        // The encryption that completes a pairing uses the key just agreed: the stack answers
        // it itself, and tells the firmware once the link is encrypted.
        pairing.ltk_ready = false;
        if(!medium_ble_encryption_reply(&pairing.ltk)) return smp_encryption(false);
        encryption_started(true, 0, rand.data(), pairing.ltk);
        return smp_encryption(true);
    }
    ltk_request_ediv = ediv;
    ltk_request_rand = rand;
    NwpBleLtkRequestEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.localediv = ediv;
    memcpy(event.localrand, rand.data(), 8);
    if(callbacks.smp.on_ltk_request) callbacks.smp.on_ltk_request(&event);
}

void encryption_started(bool secure_connections, uint16_t ediv, const uint8_t rand[8], const BleKey& ltk) {
    state.encrypted = true;
    NwpBleEncryptionEvent record{};
    memcpy(record.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    record.enabled = 1;
    record.sc_enable = secure_connections ? 1 : 0;
    record.localediv = ediv;
    memcpy(record.localrand, rand, 8);
    memcpy(record.localltk, ltk.data(), 16);
    record.dev_addr_type = state.peer_type;
    if(callbacks.smp.on_encrypt_started) callbacks.smp.on_encrypt_started(&record);
}

void on_disconnected(void*, uint8_t reason) {
    if(state.connected) tell_disconnected(reason);
}

const MediumBlePeripheral PERIPHERAL{on_connect_request, on_frame, on_encryption_request, on_disconnected, nullptr};

} // namespace

void ble_controller_reset(void) {
    state = BleControllerState{};
    nwp_host_ble_address(state.local_address.data()); // derived from the device identity
    callbacks = Callbacks{};
    failures.clear();
    service_handlers = 0;
    write_value.clear();
    write_overtaken = false;
    end_pairing();
    air_address = MediumBleAddress{};
    add_builtin_services();
    medium_ble_reset();
    medium_ble_set_peripheral(&PERIPHERAL);
}

const BleControllerState& ble_controller_state(void) { return state; }

std::vector<uint8_t> ble_controller_value(uint16_t handle) {
    BleControllerAttribute* a = find_attribute(handle);
    return a ? a->value : std::vector<uint8_t>{};
}

uint16_t ble_controller_find(uint16_t type16, uint16_t from) {
    for(const auto& a : state.attributes)
        if(a.handle >= from && is_type(a, type16)) return a.handle;
    return 0;
}

uint16_t ble_controller_find_value_128(const uint8_t uuid[16]) {
    const AttUuid want = att_uuid128_canonical(uuid);
    for(const auto& a : state.attributes)
        if(a.type.size == 16 && att_uuid_of(a.type) == want) return a.handle;
    return 0;
}

void ble_controller_fail(const std::string& operation, int32_t status) {
    if(status == NWP_STATUS_OK) {
        failures.erase(operation);
    } else {
        failures[operation] = status;
    }
}

void ble_controller_gatt_error(uint16_t status, uint16_t handle, uint16_t error) {
    NwpBleGattErrorEvent event{};
    memcpy(event.dev_addr, state.peer.data(), NWP_BLE_ADDRESS_SIZE);
    event.handle = handle;
    event.error = error;
    if(callbacks.gatt.on_gatt_error) callbacks.gatt.on_gatt_error(status, &event);
}

// Identity.

int32_t rsi_bt_get_local_device_address(uint8_t address[NWP_BLE_ADDRESS_SIZE]) {
    if(int32_t s = failure("local_address")) return s;
    nwp_host_ble_address(state.local_address.data()); // the identity may have been set since power-on
    memcpy(address, state.local_address.data(), NWP_BLE_ADDRESS_SIZE);
    return NWP_STATUS_OK;
}

int32_t rsi_bt_set_local_name(const char* name) {
    if(!name) return NWP_BLE_STATUS_INVALID_PARAMETER;
    state.local_name = name;
    if(BleControllerAttribute* a = find_attribute(3)) a->value.assign(name, name + strlen(name));
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_random_address_with_value(const uint8_t address[NWP_BLE_ADDRESS_SIZE]) {
    memcpy(state.random_address.data(), address, NWP_BLE_ADDRESS_SIZE);
    return NWP_STATUS_OK;
}

void rsi_ble_gap_register_callbacks(const NwpBleGapCallbacks* c) { callbacks.gap = *c; }
void rsi_ble_gap_extended_register_callbacks(const NwpBleGapExtendedCallbacks* c) { callbacks.gap_ext = *c; }
void rsi_ble_smp_register_callbacks(const NwpBleSmpCallbacks* c) { callbacks.smp = *c; }
void rsi_ble_gatt_register_callbacks(const NwpBleGattCallbacks* c) { callbacks.gatt = *c; }

// GATT server.

int32_t rsi_ble_add_service(const NwpBleUuid* uuid, NwpBleServiceHandle* out) {
    if(!uuid || !out || (uuid->size != 2 && uuid->size != 16)) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = failure("add_service")) return s;
    uint16_t handle = uint16_t(last_handle() + 1);
    std::vector<uint8_t> value;
    if(uuid->size == 2) {
        value = {uint8_t(uuid->val16), uint8_t(uuid->val16 >> 8)};
    } else {
        const AttUuid le = att_uuid_of(*uuid);
        value.assign(le.bytes, le.bytes + 16);
    }
    add(handle, 0x2800, 0x02, value);
    out->serv_handler = reinterpret_cast<void*>(uintptr_t(++service_handlers));
    out->start_handle = handle;
    return NWP_STATUS_OK;
}

int32_t rsi_ble_add_attribute(const NwpBleAttribute* attribute) {
    if(!attribute || attribute->data_len > NWP_BLE_ATT_VALUE_MAX) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = failure("add_attribute")) return s;
    if(find_attribute(attribute->handle) || attribute->handle == 0) return NWP_BLE_STATUS_INVALID_HANDLE;
    state.attributes.push_back(
        BleControllerAttribute{attribute->handle, attribute->att_type, attribute->property,
                               std::vector<uint8_t>(attribute->data, attribute->data + attribute->data_len)});
    std::sort(state.attributes.begin(), state.attributes.end(),
              [](const auto& a, const auto& b) { return a.handle < b.handle; });
    return NWP_STATUS_OK;
}

int32_t rsi_ble_get_local_att_value(uint16_t handle, NwpBleLocalValue* out) {
    BleControllerAttribute* a = find_attribute(handle);
    if(!a || !out) return NWP_BLE_STATUS_INVALID_HANDLE;
    out->handle = handle;
    out->data_len = uint16_t(std::min(a->value.size(), NWP_BLE_ATT_VALUE_MAX));
    memcpy(out->data, a->value.data(), out->data_len);
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t length, const uint8_t* data) {
    BleControllerAttribute* a = find_attribute(handle);
    if(!a || (length && !data) || length > NWP_BLE_ATT_VALUE_MAX) return NWP_BLE_STATUS_INVALID_HANDLE;
    if(int32_t s = failure("set_local")) return s;
    a->value.assign(data, data + length);
    if(state.write_pending && state.write_handle == handle) write_overtaken = true;
    if(state.connected && (cccd_value(handle) & 0x1)) {
        // A notification carries at most MTU - 3 bytes.
        size_t n = std::min<size_t>(length, size_t(state.mtu - 3));
        send_att(att_handle_value(AttOpHandleValueNotification, handle, std::vector<uint8_t>(data, data + n)));
    }
    return NWP_STATUS_OK;
}

// Advertising.

int32_t rsi_ble_set_advertise_data(const uint8_t* data, uint16_t length) {
    if(!data || length > NWP_BLE_ADV_DATA_MAX) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = failure("set_advertise_data")) return s;
    state.advertise_data.assign(data, data + length);
    publish_advertising();
    return NWP_STATUS_OK;
}

int32_t rsi_ble_start_advertising_with_values(const NwpBleAdvertiseParams* params) {
    if(!params) return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(int32_t s = failure("start_advertising")) return s;
    if(state.connected) return NWP_BLE_STATUS_BUSY; // one connection: no advertising beside it
    state.advertising = true;
    state.advertise_params = *params;
    state.advertising_starts++;
    medium_ble_set_peripheral(&PERIPHERAL);
    publish_advertising();
    return NWP_STATUS_OK;
}

int32_t rsi_ble_stop_advertising(void) {
    state.advertising = false;
    publish_advertising();
    return NWP_STATUS_OK;
}

int32_t rsi_ble_clear_acceptlist(void) {
    state.accept_list.clear();
    return NWP_STATUS_OK;
}

int32_t rsi_ble_addto_acceptlist(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t) {
    BleAddress a;
    memcpy(a.data(), address, NWP_BLE_ADDRESS_SIZE);
    state.accept_list.push_back(a);
    return NWP_STATUS_OK;
}

// The connection.

int32_t rsi_ble_disconnect(const uint8_t address[NWP_BLE_ADDRESS_SIZE]) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    state.disconnects_by_device++;
    medium_ble_disconnect(MediumBleSide::Peripheral, MEDIUM_BLE_REASON_LOCAL_HOST);
    tell_disconnected(MEDIUM_BLE_REASON_LOCAL_HOST);
    return NWP_STATUS_OK;
}

namespace {

// Ends the pending write request: a Write Response, or the firmware's ATT error.
int32_t answer_write(const uint8_t address[NWP_BLE_ADDRESS_SIZE], bool accepted, uint8_t opcode, uint8_t error) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    if(!state.write_pending) return NWP_BLE_STATUS_INVALID_PARAMETER;
    state.write_pending = false;
    if(accepted) {
        BleControllerAttribute* a = find_attribute(state.write_handle);
        // The database keeps what the peer wrote, as the radio keeps values it was given, unless
        // the firmware set a newer value while the write waited for its answer.
        if(a && !write_overtaken && write_value.size() <= NWP_BLE_ATT_VALUE_MAX) a->value = write_value;
        AttPdu response;
        response.opcode = AttOpWriteResponse;
        send_att(response);
    } else {
        send_error(opcode, state.write_handle, error);
    }
    return NWP_STATUS_OK;
}

} // namespace

int32_t rsi_ble_gatt_write_response(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t) {
    return answer_write(address, true, 0, 0);
}

int32_t rsi_ble_att_error_response(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint16_t, uint8_t opcode,
                                   uint8_t error) {
    return answer_write(address, false, opcode, error);
}

int32_t rsi_ble_indicate_confirm(const uint8_t address[NWP_BLE_ADDRESS_SIZE]) {
    return answer_write(address, true, 0, 0);
}

namespace {

// What a notification or an indication needs: the peer, the attribute, a value that fits the MTU.
int32_t value_pdu_status(const char* operation, const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint16_t handle,
                         uint16_t length, const uint8_t* data) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    if(int32_t s = failure(operation)) return s;
    if(!find_attribute(handle) || (length && !data)) return NWP_BLE_STATUS_INVALID_HANDLE;
    if(length > state.mtu - 3) return NWP_BLE_STATUS_INVALID_PARAMETER;
    return NWP_STATUS_OK;
}

} // namespace

int32_t rsi_ble_notify_value(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint16_t handle, uint16_t length,
                             const uint8_t* data) {
    if(int32_t s = value_pdu_status("notify", address, handle, length, data)) return s;
    send_att(att_handle_value(AttOpHandleValueNotification, handle, std::vector<uint8_t>(data, data + length)));
    return NWP_STATUS_OK;
}

int32_t rsi_ble_indicate_value(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint16_t handle, uint16_t length,
                               const uint8_t* data) {
    if(int32_t s = value_pdu_status("indicate", address, handle, length, data)) return s;
    if(state.indication_pending) return NWP_BLE_STATUS_BUSY;
    state.indication_pending = true;
    send_att(att_handle_value(AttOpHandleValueIndication, handle, std::vector<uint8_t>(data, data + length)));
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t, uint8_t) {
    return is_peer(address) ? NWP_STATUS_OK : NWP_BLE_STATUS_NOT_CONNECTED;
}

// Security.

int32_t rsi_ble_smp_pair_response(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t io_capability, uint8_t mitm) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    state.pair_responses++;
    if(!pairing.session || !pairing.request_pending) return NWP_BLE_STATUS_INVALID_PARAMETER;
    pairing.request_pending = false;
    const uint64_t now = kernel_time();
    smp_tick(pairing.session, now); // the central may have given up meanwhile
    const uint8_t auth_req = uint8_t(SMP_AUTH_BONDING | SMP_AUTH_SC | (mitm ? SMP_AUTH_MITM : 0));
    const bool answered = smp_respond(pairing.session, io_capability, auth_req, now);
    smp_events();
    return answered ? NWP_STATUS_OK : NWP_BLE_STATUS_INVALID_PARAMETER;
}

int32_t rsi_ble_smp_pair_failed(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t reason) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    if(!pairing.session || !pairing.request_pending) return NWP_BLE_STATUS_INVALID_PARAMETER;
    pairing.request_pending = false;
    const bool refused = smp_reject(pairing.session, reason, kernel_time());
    smp_events();
    return refused ? NWP_STATUS_OK : NWP_BLE_STATUS_INVALID_PARAMETER;
}

int32_t rsi_ble_ltk_req_reply(const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t reply_type, const uint8_t* ltk) {
    if(!is_peer(address)) return NWP_BLE_STATUS_NOT_CONNECTED;
    BleControllerLtkReply reply{reply_type, {}};
    const bool positive = (reply_type & 1) && ltk;
    if(positive) memcpy(reply.ltk.data(), ltk, 16);
    state.ltk_replies.push_back(reply);
    if(!positive) {
        // The link fails encryption and goes down; the firmware hears of the disconnection.
        (void)medium_ble_encryption_reply(nullptr);
        return NWP_STATUS_OK;
    }
    if(medium_ble_encryption_reply(&reply.ltk))
        encryption_started((reply_type & 0x80) != 0, ltk_request_ediv, ltk_request_rand.data(), reply.ltk);
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_local_irk_value(const uint8_t irk[16]) {
    if(int32_t s = failure("set_irk")) return s;
    memcpy(state.local_irk.data(), irk, 16);
    return NWP_STATUS_OK;
}

int32_t rsi_ble_get_resolving_list_size(uint8_t* size) {
    *size = 8;
    return NWP_STATUS_OK;
}

int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t address_type, const uint8_t address[NWP_BLE_ADDRESS_SIZE],
                           const uint8_t peer_irk[16], const uint8_t local_irk[16]) {
    if(int32_t s = failure("resolvlist")) return s;
    if(process_type == NWP_BLE_RESOLVLIST_CLEAR) {
        state.resolving_list.clear();
        return NWP_STATUS_OK;
    }
    if(process_type != NWP_BLE_RESOLVLIST_ADD || !address || !peer_irk || !local_irk)
        return NWP_BLE_STATUS_INVALID_PARAMETER;
    if(state.resolving_list.size() >= 8) return NWP_BLE_STATUS_NO_SPACE;
    BleControllerResolvingEntry entry{address_type, {}, {}, {}};
    memcpy(entry.identity.data(), address, NWP_BLE_ADDRESS_SIZE);
    memcpy(entry.peer_irk.data(), peer_irk, 16);
    memcpy(entry.local_irk.data(), local_irk, 16);
    state.resolving_list.push_back(entry);
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t rpa_timeout_s) {
    if(int32_t s = failure("resolution")) return s;
    state.address_resolution = enable != 0;
    state.rpa_timeout_s = rpa_timeout_s;
    return NWP_STATUS_OK;
}

int32_t rsi_ble_set_privacy_mode(uint8_t address_type, const uint8_t address[NWP_BLE_ADDRESS_SIZE], uint8_t mode) {
    if(int32_t s = failure("privacy")) return s;
    if(!address || (mode != NWP_BLE_PRIVACY_MODE_NETWORK && mode != NWP_BLE_PRIVACY_MODE_DEVICE))
        return NWP_BLE_STATUS_INVALID_PARAMETER;
    for(auto& entry : state.resolving_list) {
        if(entry.address_type == address_type && memcmp(entry.identity.data(), address, NWP_BLE_ADDRESS_SIZE) == 0) {
            entry.privacy_mode = mode;
            return NWP_STATUS_OK;
        }
    }
    return NWP_BLE_STATUS_INVALID_PARAMETER; // the peer is not in the resolving list
}

namespace {

// Power-on state for the firmware process; tests reset it between boots.
const bool powered_on = (ble_controller_reset(), true);

} // namespace
