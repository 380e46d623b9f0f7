// The whole firmware booted in a test, with a simulated host on the intercom and the log
// port read by a party of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host_link/cli_session.h"
#include "host_link/link.h"
#include "testing/intercom_testing.h"

struct FirmwareTest {
    VexoHalHostSerialPeer* intercom = nullptr;
    VexoHalHostSerialPeer* log_port = nullptr;
    std::string log; // everything the log port sent
    // Runs before the firmware boots, on a board just reset (switch at Off): controls held at
    // power-up.
    std::function<void()> board_at_boot;
};

// Boots the firmware as from reset and runs `host` as the simulated host. `before_boot` runs
// where the firmware's main would, just before the boot (threads started there run once the
// scheduler does).
void firmware_test_run(FirmwareTest& firmware, const std::function<void(FirmwareTest&)>& host,
                       const std::function<void()>& before_boot = {});

// A synchronised link with the remote shell's channel open and a shell spawned.
struct RemoteShell {
    explicit RemoteShell(FirmwareTest& firmware);
    PeerTransport transport;
    host_link::Link link;
    std::unique_ptr<host_link::CliSession> session;
    std::string output; // everything the shell printed so far

    bool open();
    // A new connection on the same link, after the previous one ended.
    bool reconnect();
    bool type(const std::string& keys);
    // Reads until the output holds `needle` (after `from`), the co-processor disconnects or
    // timeout_ms pass. True when found.
    bool read_until(const std::string& needle, uint32_t timeout_ms = 2000, size_t from = 0);
    // Reads for `ms` milliseconds.
    void read_for(uint32_t ms);
};
