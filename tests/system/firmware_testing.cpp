// Test support for whole-system tests.
#include "firmware_testing.h"

#include <gtest/gtest.h>

#include "firmware.h"
#include "nvm/nvm_testing.h"
#include "nwp/crypto_engine.h"
#include "nwp/flash_area.h"
#include "testing/harness.h"
#include "testing/lwip_state.h"
#include "vexo/kernel/kernel.h"
#include "vexo_hal/host_serial.h"
#include "world/board.h"

namespace {

// Blocks on the log port forever and appends whatever arrives, up to 512 bytes per read. It never
// returns, which is why it runs as a party of its own.
void drain_log(FirmwareTest& firmware) {
    uint8_t buffer[512];
    for(;;) {
        size_t n = vexo_hal_host_serial_peer_read(firmware.log_port, buffer, sizeof(buffer), VexoWaitForever);
        firmware.log.append(reinterpret_cast<const char*>(buffer), n);
    }
}

} // namespace

void firmware_test_run(FirmwareTest& firmware, const std::function<void(FirmwareTest&)>& host,
                       const std::function<void()>& before_boot) {
    lwip_state_reset(); // a boot after another in this process starts from the reset state
    TamberTestOptions options;
    options.start_reaper = false; // the firmware's "Init" is the reaper
    // The first party sets up the serial peers and the board, then boots. The second runs the
    // simulated host and afterwards resets the store.
    tamber_test_run_party(
        [&] {
            vexo_hal_host_serial_reset();
            // The intercom is on USART0 and the log on the ULP UART. The log port's buffer is
            // raised to 1 << 20 = 1,048,576 bytes so output is held while the reader lags.
            firmware.intercom = vexo_hal_host_serial_connect_peer(VexoHalSerialIdUsart0);
            firmware.log_port = vexo_hal_host_serial_connect_peer(VexoHalSerialIdUlpuart);
            vexo_hal_host_serial_peer_set_capacity(firmware.log_port, 1u << 20);
            // Started before firmware_prepare so the boot's first lines are captured.
            tamber_test_party("LogReader", [&] { drain_log(firmware); });
            // A blank key area and a crypto engine that repeats itself from run to run.
            nwp_flash_area_close();
            nwp_crypto_engine_reset();
            nwp_crypto_engine_set_seed(1);
            // The board is reset first. Then board_at_boot and before_boot run in that order, so
            // controls held at power-up are already set when firmware_prepare runs.
            board_reset(BoardSwitchOff);
            if(firmware.board_at_boot) firmware.board_at_boot();
            if(before_boot) before_boot();
            firmware_prepare();
        },
        [&] {
            host(firmware);
            // The store is opened once per boot; the next boot in this process opens it again.
            nvm_testing_reset();
        },
        options);
}

// The members are initialised in declaration order, so transport exists before link takes it, and
// link before the session.
RemoteShell::RemoteShell(FirmwareTest& firmware)
    : transport(firmware.intercom), link(transport), session(std::make_unique<host_link::CliSession>(link)) {}

// Gives up without an expectation if sync fails. A failed open is recorded as a non-fatal
// expectation carrying the error text, and its result is returned.
bool RemoteShell::open() {
    if(!link.sync()) return false;
    std::string error;
    bool opened = session->open(2000, &error);
    EXPECT_TRUE(opened) << error;
    return opened;
}

// Clearing output makes needle searches and `from` offsets start from the new connection's text
// only.
bool RemoteShell::reconnect() {
    session = std::make_unique<host_link::CliSession>(link);
    output.clear();
    return open();
}

bool RemoteShell::type(const std::string& keys) {
    return session->send_input(reinterpret_cast<const uint8_t*>(keys.data()), keys.size());
}

// Takes pending messages before each check so text already received is found without pumping.
// Disconnect and deadline are tested only after the search, so the final output is still searched
// once.
bool RemoteShell::read_until(const std::string& needle, uint32_t timeout_ms, size_t from) {
    uint64_t deadline = transport.now_ms() + timeout_ms;
    for(;;) {
        session->take_messages(output);
        if(output.find(needle, from) != std::string::npos) return true;
        if(session->peer_disconnected() || transport.now_ms() >= deadline) return false;
        link.pump(10);
    }
}

void RemoteShell::read_for(uint32_t ms) {
    uint64_t deadline = transport.now_ms() + ms;
    while(transport.now_ms() < deadline) {
        link.pump(10);
        session->take_messages(output);
    }
}
