// Byte-level synchronisation before the first frame: both ends exchange 0x55 until each has
// seen one, then a single 0xAA, so the next byte on the line starts a frame.
#include "intercom/intercom_i.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"

const IntercomSyncSequence intercom_sync_sequences[2] = {
    {0x55, true},
    {0xAA, false},
};

bool intercom_sync_sequence(VexoHalSerialHandle* serial, const IntercomSyncSequence* sequence) {
    vexo_check(serial && sequence);
    uint32_t start = vexo_get_tick();
    bool leader_pending = true;
    while(vexo_get_tick() - start < INTERCOM_SYNC_TIMEOUT_MS) {
        if(leader_pending) {
            if(vexo_hal_serial_tx(serial, &sequence->leader, 1, INTERCOM_SYNC_BYTE_TIMEOUT_MS) != 1) continue;
            intercom_tap_sync_byte(IntercomTapDirectionToHost, sequence->leader);
            if(!sequence->repeat_leader) leader_pending = false;
        }
        if(!vexo_hal_serial_tx_wait_complete(serial, INTERCOM_SYNC_BYTE_TIMEOUT_MS)) continue;
        if(!vexo_hal_serial_rx_available(serial)) continue;
        uint8_t byte = vexo_hal_serial_rx(serial);
        intercom_tap_sync_byte(IntercomTapDirectionFromHost, byte);
        if(byte == sequence->leader) return true;
    }
    return false;
}

bool intercom_sync_serial(VexoHalSerialHandle* serial) {
    return intercom_sync_sequence(serial, &intercom_sync_sequences[0]) &&
           intercom_sync_sequence(serial, &intercom_sync_sequences[1]);
}
