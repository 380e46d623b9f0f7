// The Bluetooth LE part of the air: one peripheral's advertising and its one link with a
// central. The link carries L2CAP frames as they are and keeps its encryption state.
#include <optional>

#include "world/medium.h"

namespace {

struct Air {
    std::optional<MediumBlePeripheral> peripheral;
    std::optional<MediumBleAdvertising> advertising;
    std::optional<MediumBleCentral> central; // the connected central
    MediumBleAddress central_address;
    bool encrypted = false;
    bool encryption_pending = false;
    std::array<uint8_t, 16> central_ltk{};
};

Air& air() {
    static Air a;
    return a;
}

// Ends the link; the side that did not end it hears why.
void drop(MediumBleSide from, uint8_t reason) {
    Air& a = air();
    if(!a.central) return;
    const MediumBleCentral central = *a.central;
    a.central.reset();
    a.encrypted = false;
    a.encryption_pending = false;
    if(from == MediumBleSide::Central) {
        if(a.peripheral && a.peripheral->on_disconnected) a.peripheral->on_disconnected(a.peripheral->context, reason);
    } else if(central.on_disconnected) {
        central.on_disconnected(central.context, reason);
    }
}

} // namespace

void medium_ble_reset(void) { air() = Air{}; }

void medium_ble_set_peripheral(const MediumBlePeripheral* peripheral) {
    Air& a = air();
    if(!peripheral) {
        drop(MediumBleSide::Peripheral, MEDIUM_BLE_REASON_SUPERVISION_TIMEOUT);
        a.peripheral.reset();
        a.advertising.reset();
        return;
    }
    a.peripheral = *peripheral;
}

void medium_ble_advertise(const MediumBleAdvertising* advertising) {
    if(advertising) {
        air().advertising = *advertising;
    } else {
        air().advertising.reset();
    }
}

std::vector<MediumBleAdvertising> medium_ble_scan(void) {
    if(!air().advertising) return {};
    return {*air().advertising};
}

bool medium_ble_connect(const MediumBleCentral* central, const MediumBleAddress& own) {
    Air& a = air();
    if(!central || a.central || !a.peripheral || !a.advertising || !a.advertising->connectable) return false;
    if(!a.peripheral->on_connect_request || !a.peripheral->on_connect_request(a.peripheral->context, own)) return false;
    a.advertising.reset();
    a.central = *central;
    a.central_address = own;
    a.encrypted = false;
    return true;
}

bool medium_ble_connected(void) { return air().central.has_value(); }

MediumBleAddress medium_ble_central_address(void) { return air().central_address; }

bool medium_ble_send(MediumBleSide from, const std::vector<uint8_t>& frame) {
    Air& a = air();
    if(!a.central || !a.peripheral) return false;
    if(from == MediumBleSide::Central) {
        if(a.peripheral->on_frame) a.peripheral->on_frame(a.peripheral->context, frame.data(), frame.size());
    } else {
        const MediumBleCentral central = *a.central;
        if(central.on_frame) central.on_frame(central.context, frame.data(), frame.size());
    }
    return true;
}

bool medium_ble_start_encryption(const std::array<uint8_t, 16>& ltk, uint16_t ediv, const std::array<uint8_t, 8>& rand) {
    Air& a = air();
    if(!a.central || !a.peripheral || a.encryption_pending) return false;
    a.encryption_pending = true;
    a.central_ltk = ltk;
    if(a.peripheral->on_encryption_request) a.peripheral->on_encryption_request(a.peripheral->context, ediv, rand);
    return true;
}

bool medium_ble_encryption_reply(const std::array<uint8_t, 16>* ltk) {
    Air& a = air();
    if(!a.central || !a.encryption_pending) return false;
    a.encryption_pending = false;
    if(!ltk) {
        const MediumBleCentral central = *a.central;
        if(central.on_encryption_changed) central.on_encryption_changed(central.context, false, MEDIUM_BLE_REASON_KEY_MISSING);
        // Without a key the central gives up on the link: both sides see it go.
        if(a.central && a.peripheral && a.peripheral->on_disconnected)
            a.peripheral->on_disconnected(a.peripheral->context, MEDIUM_BLE_REASON_KEY_MISSING);
        drop(MediumBleSide::Peripheral, MEDIUM_BLE_REASON_KEY_MISSING);
        return false;
    }
    if(*ltk != a.central_ltk) {
        // The two sides encrypt with different keys: the first packet fails its check.
        if(a.peripheral && a.peripheral->on_disconnected)
            a.peripheral->on_disconnected(a.peripheral->context, MEDIUM_BLE_REASON_MIC_FAILURE);
        drop(MediumBleSide::Peripheral, MEDIUM_BLE_REASON_MIC_FAILURE);
        return false;
    }
    a.encrypted = true;
    const MediumBleCentral central = *a.central;
    if(central.on_encryption_changed) central.on_encryption_changed(central.context, true, 0);
    return true;
}

bool medium_ble_encrypted(void) { return air().central && air().encrypted; }

void medium_ble_disconnect(MediumBleSide from, uint8_t reason) { drop(from, reason); }
