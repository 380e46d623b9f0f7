// The crypto backup server.
#include "crypto_backup/crypto_backup.h"

#include <cstdlib>
#include <cstring>

#include "crypto_backup/wire.h"
#include "intercom/frame.h"
#include "intercom/intercom.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"
#include "vexo_hal/nwp_keys.h"

namespace {

constexpr const char* TAG = "CryptoBackupServer";
constexpr uint32_t THREAD_STACK = 2048;
constexpr uint32_t PACE_MS = 10;
// A command that finds another one running waits this long, well inside the 900 ms the
// intercom watchdog gives a receive callback, and is then refused.
constexpr uint32_t BUSY_WAIT_MS = 300;

static_assert(CRYPTO_BACKUP_AREA_SIZE == VEXO_HAL_NWP_KEY_AREA_SIZE);

struct CryptoBackupServer {
    IntercomChannel* intercom_ch;
    VexoSemaphore* access_semaphore;
    size_t buffer_size;
    uint8_t* buffer;
    // Commands turned away while one ran, answered Nack by it after its own answers. Counted
    // and drained under the lock, and the semaphore is released under it with none left, so
    // a command turned away just as the running one ends is still answered by it.
    VexoMutex* refused_lock;
    uint32_t refused;
};

CryptoBackupServer server{};

void send(CryptoBackupCmd cmd, const uint8_t* data, uint32_t data_size) {
    CryptoBackupEvent event = crypto_backup_event(cmd, 0, data, data_size);
    if(intercom_tx(server.intercom_ch, &event, sizeof(event), VexoWaitForever) != sizeof(event)) {
        vexo_crash("Failed to send data");
    }
    memset(&event, 0, sizeof(event));
}

void read_area() {
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Get command received");
    send(CryptoBackupCmdAsk, nullptr, 0);
    vexo_delay_ms(PACE_MS);
    uint8_t block[CRYPTO_BACKUP_BLOCK_SIZE];
    int packets = 0;
    for(uint32_t address = 0; address < CRYPTO_BACKUP_AREA_SIZE; address += CRYPTO_BACKUP_BLOCK_SIZE) {
        VexoHalNwpStatus status = vexo_hal_nwp_key_area_read(address, block, sizeof(block));
        if(status != VEXO_HAL_NWP_STATUS_OK) {
            vexo_log_print_format(VexoLogLevelError, TAG, "Failed to read from NWP flash: 0x%08lx", (unsigned long)status);
            break;
        }
        send(CryptoBackupCmdRead, block, sizeof(block));
        packets++;
        vexo_log_print_format(VexoLogLevelTrace, TAG, "Transmitted %d packets, %ld  bytes", packets,
                              long(address + CRYPTO_BACKUP_BLOCK_SIZE));
        vexo_delay_ms(PACE_MS);
    }
    memset(block, 0, sizeof(block));
}

void write_area(const CryptoBackupEvent& event, size_t data_received) {
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Set command received");
    uint32_t size = event.data_size;
    if(size > CRYPTO_BACKUP_BLOCK_SIZE || size > data_received || event.address > CRYPTO_BACKUP_AREA_SIZE ||
       size > CRYPTO_BACKUP_AREA_SIZE - event.address) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Write of %lu bytes at 0x%08lx refused", (unsigned long)size,
                              (unsigned long)event.address);
        send(CryptoBackupCmdNack, nullptr, 0);
        return;
    }
    VexoHalNwpStatus status = vexo_hal_nwp_key_area_write(event.address, event.data, size);
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to write to NWP flash: 0x%08lx", (unsigned long)status);
        send(CryptoBackupCmdNack, nullptr, 0);
        return;
    }
    // Programming only clears bits: over anything but erased space the flash may now hold
    // neither the old bytes nor the new ones.
    bool same = true;
    uint8_t back[64]; // in pieces: the thread's stack also holds the command and its answer
    for(uint32_t at = 0; same && at < size; at += sizeof(back)) {
        const uint32_t n = size - at < sizeof(back) ? size - at : uint32_t(sizeof(back));
        same = vexo_hal_nwp_key_area_read(event.address + at, back, n) == VEXO_HAL_NWP_STATUS_OK &&
               memcmp(back, event.data + at, n) == 0;
    }
    memset(back, 0, sizeof(back));
    if(!same) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Write of %lu bytes at 0x%08lx reads back otherwise",
                              (unsigned long)size, (unsigned long)event.address);
        send(CryptoBackupCmdNack, nullptr, 0);
        return;
    }
    send(CryptoBackupCmdAsk, nullptr, 0);
}

void wipe_area() {
    vexo_log_print_format(VexoLogLevelDebug, TAG, "User Data Wipe command received");
    VexoHalNwpStatus status = vexo_hal_nwp_key_area_erase(0, CRYPTO_BACKUP_AREA_SIZE);
    if(status != VEXO_HAL_NWP_STATUS_OK) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Failed to wipe NWP flash: 0x%08lx", (unsigned long)status);
        send(CryptoBackupCmdNack, nullptr, 0);
        return;
    }
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Wiped NWP flash");
    send(CryptoBackupCmdAsk, nullptr, 0);
}

int32_t command_thread(void*) {
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Start");
    vexo_record_open("wifi"); // the NWP is up once the Wi-Fi service is
    CryptoBackupEvent event;
    size_t data_received = 0;
    if(!crypto_backup_parse(server.buffer, server.buffer_size, &event, &data_received)) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Command of %zu bytes is too short", server.buffer_size);
        send(CryptoBackupCmdError, nullptr, 0);
    } else {
        vexo_log_print_format(VexoLogLevelDebug, TAG, "Cmd: %d", int(event.cmd));
        switch(event.cmd) {
        case CryptoBackupCmdRead:
            read_area();
            break;
        case CryptoBackupCmdWrite:
            write_area(event, data_received);
            break;
        case CryptoBackupCmdNwpInit:
            vexo_log_print_format(VexoLogLevelDebug, TAG, "NWP Init command received");
            send(CryptoBackupCmdAsk, nullptr, 0);
            break;
        case CryptoBackupCmdNwpDeinit:
            vexo_log_print_format(VexoLogLevelDebug, TAG, "NWP Deinit command received");
            send(CryptoBackupCmdAsk, nullptr, 0);
            break;
        case CryptoBackupCmdUserDataWipe:
            wipe_area();
            break;
        default:
            vexo_log_print_format(VexoLogLevelError, TAG, "Unknown command: %d", int(event.cmd));
            send(CryptoBackupCmdError, nullptr, 0);
            break;
        }
    }
    memset(&event, 0, sizeof(event));
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Stopping thread");
    vexo_record_close("wifi");
    memset(server.buffer, 0, server.buffer_size);
    free(server.buffer);
    server.buffer = nullptr;
    server.buffer_size = 0;
    for(;;) {
        uint32_t refused = 0;
        {
            VexoMutexGuard guard(server.refused_lock);
            refused = server.refused;
            server.refused = 0;
            if(refused == 0) {
                vexo_check(vexo_semaphore_release(server.access_semaphore) == VexoStatusOk);
                break;
            }
        }
        for(; refused > 0; refused--) send(CryptoBackupCmdNack, nullptr, 0);
    }
    return 0;
}

void on_thread_state(VexoThread* thread, VexoThreadState state, void*) {
    vexo_check(thread);
    if(state != VexoThreadStateStopped) return;
    vexo_thread_free(thread);
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Stop");
}

// Whether the command may run now; otherwise it is counted for the running one to refuse.
bool admit() {
    if(vexo_semaphore_acquire(server.access_semaphore, BUSY_WAIT_MS) == VexoStatusOk) return true;
    VexoMutexGuard guard(server.refused_lock);
    // The running command may have ended since the wait gave up.
    if(vexo_semaphore_acquire(server.access_semaphore, 0) == VexoStatusOk) return true;
    server.refused++;
    return false;
}

// Receive thread: one command at a time; its copy goes to a thread of its own.
void on_frame(const void* data, size_t data_size, void*) {
    if(!admit()) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Busy, command refused");
        return;
    }
    server.buffer_size = data_size;
    server.buffer = static_cast<uint8_t*>(malloc(data_size ? data_size : 1));
    if(data_size) memcpy(server.buffer, data, data_size);
    VexoThread* thread = vexo_thread_alloc_ex("CryptoBackup", THREAD_STACK, command_thread, nullptr);
    vexo_thread_set_state_callback(thread, on_thread_state);
    vexo_log_print_format(VexoLogLevelTrace, TAG, "Starting thread");
    vexo_thread_start(thread);
}

} // namespace

void crypto_backup_server_init(void) {
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Server Init");
    server.access_semaphore = vexo_semaphore_alloc(1, 1);
    server.refused_lock = vexo_mutex_alloc(VexoMutexTypeNormal);
    // Restore blocks carry keys: a post-mortem dump leaves them out.
    intercom_dump_hide(IntercomChannelIdCryptoBackup, CRYPTO_BACKUP_HEADER_SIZE, CRYPTO_BACKUP_BLOCK_SIZE);
    auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    server.intercom_ch = intercom_channel_open(intercom, IntercomChannelIdCryptoBackup, on_frame, nullptr);
}
