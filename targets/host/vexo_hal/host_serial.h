// What backs the serial ports of the host target: a pseudo-terminal, a Unix socket or an
// existing terminal device for the intercom, standard output or a file for the log, and an
// in-process peer for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo_hal/serial.h"

typedef struct {
    // "pty" (a new pseudo-terminal), "unix:PATH" (a listening socket), "none", or the path
    // of an existing terminal device (the host tool's pseudo-terminal, a real UART).
    const char* intercom;
    // A symlink made to the pseudo-terminal, so that peers find it under a stable name.
    const char* intercom_link;
    // Do not return from vexo_hal_host_serial_open until a peer has opened the
    // pseudo-terminal or connected to the socket: the link's synchronisation window is
    // short, and on the device the host is always there first.
    bool wait_for_host;
    // Null: standard output.
    const char* log_file;
    // Pace the intercom at its baud rate (10 bits a byte), as the chip's line would.
    bool line_rate;
} VexoHalHostSerialConfig;

// Defaults: a new pseudo-terminal for the intercom, the log on standard output.
VexoHalHostSerialConfig vexo_hal_host_serial_config_default(void);

// Opens the backends before the firmware boots, printing the intercom's path on standard
// error. False, with a message on standard error, when one cannot be opened.
bool vexo_hal_host_serial_open(const VexoHalHostSerialConfig* config);

// The intercom's pseudo-terminal or socket path, or "" when it has none.
const char* vexo_hal_host_serial_intercom_path(void);

// Paces a port at the baud rate its owner programmed (off by default).
void vexo_hal_host_serial_set_line_rate(VexoHalSerialId id, bool on);

// Back to power-on: backends closed, ports, DMA and serial control forgotten (a new boot).
void vexo_hal_host_serial_reset(void);

// The in-process peer: the other end of a port, driven by a simulated party. Reads and
// writes wait on the kernel's clock (virtual in tests), so they are for parties only.
typedef struct VexoHalHostSerialPeer VexoHalHostSerialPeer;

// Replaces the port's backend. The peer lives until the next reset.
VexoHalHostSerialPeer* vexo_hal_host_serial_connect_peer(VexoHalSerialId id);
// Waits up to timeout_ms (VexoWaitForever: no bound) for bytes the port sent; returns 1 to
// size bytes, or 0 on time-out.
size_t vexo_hal_host_serial_peer_read(VexoHalHostSerialPeer* peer, uint8_t* buffer, size_t size,
                                      uint32_t timeout_ms);
// Writes what the port's flow control lets through within timeout_ms; returns that count.
size_t vexo_hal_host_serial_peer_write(VexoHalHostSerialPeer* peer, const uint8_t* data, size_t size,
                                       uint32_t timeout_ms);
// How much the peer takes in before it holds the port back (its CTS); 4096 by default.
// A test that stops reading and sets a small capacity is a host that is stuck.
void vexo_hal_host_serial_peer_set_capacity(VexoHalHostSerialPeer* peer, size_t bytes);
// Bytes received and not read yet.
size_t vexo_hal_host_serial_peer_pending(VexoHalHostSerialPeer* peer);
