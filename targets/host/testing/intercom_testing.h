// Test support: the firmware's intercom with a simulated host on the other end of its port.
//
//   tamber_test_run_party(
//       [&] { peer = intercom_testing_boot(); },          // the firmware's boot
//       [&] { PeerTransport t(peer); host_link::Link link(t); link.sync(); ... });  // the host
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host_link/transport.h"
#include "vexo_hal/host_serial.h"

// Before the scheduler: a fresh serial layer with an in-process peer on the host-link port,
// serial control, and the services "IntercomWatchdogSrv" and "IntercomSrv" started as the
// firmware's boot starts them. Returns the peer, for the host's party.
VexoHalHostSerialPeer* intercom_testing_boot(void);

// The services alone, on whatever backs the port (before the scheduler, or from a thread).
void intercom_testing_start_services(void);

// A firmware thread (priority Normal) running `body`; it may return.
void intercom_testing_start_thread(const char* name, std::function<void()> body);

// From a party: waits on the kernel's clock, a tick at a time, until `done` holds; false
// after timeout_ms.
bool intercom_testing_wait_until(const std::function<bool()>& done, uint32_t timeout_ms);

// The host link's byte stream over the in-process peer, on the kernel's clock.
class PeerTransport final : public host_link::Transport {
public:
    explicit PeerTransport(VexoHalHostSerialPeer* peer) : peer_(peer) {}
    size_t read(uint8_t* buf, size_t n, uint32_t timeout_ms) override;
    size_t write(const uint8_t* buf, size_t n, uint32_t timeout_ms) override;
    uint64_t now_ms() override;

private:
    VexoHalHostSerialPeer* peer_;
};

// Everything the firmware logs from now on (from the boot step or a thread), optionally also on
// standard error, where a death test can match it. It stays registered for the rest of the
// runtime's life, so it must outlive the test run (keep it in a std::optional outside).
class LogCapture {
public:
    explicit LogCapture(bool mirror_to_stderr = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& text() const { return text_; }
    bool contains(std::string_view needle) const { return text_.find(needle) != std::string::npos; }
    // Tick of the first log line holding `needle`, or -1.
    long tick_of(std::string_view needle) const;

private:
    static void handler(const uint8_t* data, size_t size, void* context);
    std::string text_;
    bool mirror_;
};
