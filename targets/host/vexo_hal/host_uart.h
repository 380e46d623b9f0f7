// The simulated UARTs and DMA controller of the host target (host code, not firmware).
//
// A port is a receive FIFO, a transmit FIFO and one DMA transfer per direction, behind one
// lock. Whatever backs the port (an in-process peer, a pseudo-terminal, a socket, a file)
// moves bytes in and out through the port's line side; the firmware side is the driver in
// serial.cpp. Completions are raised as the DMA interrupt, never called directly, so they
// always run on the simulated processor in interrupt context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vexo_hal/dma.h"
#include "vexo_hal/serial.h"

namespace host_uart {

constexpr size_t RX_FIFO_DEPTH = 32;
constexpr size_t TX_FIFO_DEPTH = 16;
constexpr uint32_t BITS_PER_BYTE = 10; // 8N1

template <size_t N>
class ByteRing {
public:
    size_t size() const { return count_; }
    size_t space() const { return N - count_; }
    bool empty() const { return count_ == 0; }
    size_t push(const uint8_t* data, size_t n);
    // Copies up to n bytes from the front, leaving them in place.
    size_t peek(uint8_t* out, size_t n) const;
    size_t drop(size_t n);
    uint8_t pop();
    void clear() { head_ = count_ = 0; }

private:
    std::array<uint8_t, N> bytes_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

// Spends a line's bytes at its baud rate; without a rate everything passes at once.
class Pacer {
public:
    void set_baud(uint32_t baud);
    bool active() const { return bytes_per_second_ != 0; }
    size_t allowance(uint64_t now_ns);
    void spend(size_t n);
    // Time until one more byte is allowed.
    uint64_t wait_ns(uint64_t now_ns);

private:
    uint64_t bytes_per_second_ = 0;
    double tokens_ = 0;
    uint64_t last_ns_ = 0;
    bool started_ = false;
};

class Port;

// What a port is connected to.
class Backend {
public:
    virtual ~Backend() = default;
    // The port has bytes to send or room for bytes. Called with the port's lock held, from
    // the simulated processor (a thread or an interrupt).
    virtual void kick() = 0;
    // Host I/O threads raise interrupts for this backend.
    virtual bool external() const { return false; }
    // A backend that takes bytes at once (a file) may take a polled transmission whole
    // while the transmit FIFO is empty; returns the bytes taken. Port's lock held.
    virtual size_t write_through(const uint8_t*, size_t) { return 0; }
};

class Port {
public:
    explicit Port(VexoHalSerialId id) : id_(id) {}

    // Everything below is called with `mutex` held.
    std::mutex mutex;

    VexoHalSerialId id() const { return id_; }
    bool powered() const { return powered_; }
    uint32_t baud() const { return baud_; }
    bool flow_control() const { return flow_control_; }
    bool line_rate() const { return line_rate_; }
    Backend* backend() const { return backend_.get(); }

    void power_up(uint32_t baud);
    void power_down();
    void set_baud(uint32_t baud) { baud_ = baud; }
    void set_flow_control(bool on);
    void set_line_rate(bool on) { line_rate_ = on; }
    // Returns the previous backend, to be destroyed once the lock is released (its threads
    // take the lock).
    std::unique_ptr<Backend> exchange_backend(std::unique_ptr<Backend> backend);

    // Firmware side.
    size_t tx_push(const uint8_t* data, size_t n); // polled transmission; bytes taken
    bool tx_idle() const;                          // FIFO empty, no transfer running
    bool rx_available() const { return !rx_fifo_.empty(); }
    uint8_t rx_pop();
    void dma_tx_start(uint32_t channel, const uint8_t* buffer, size_t size);
    void dma_rx_start(uint32_t channel, uint8_t* buffer, size_t size);
    void clear_tx();
    void clear_rx();

    // Line side.
    // Bytes the port accepts now: room in the running reception and the FIFO. Without flow
    // control the port never holds the peer back (bytes beyond the room are lost).
    size_t rx_room() const;
    // Returns the bytes taken (all of them without flow control; some may be lost).
    size_t deliver(const uint8_t* data, size_t n);
    size_t tx_pending() const;
    size_t tx_peek(uint8_t* out, size_t n) const;
    void tx_consume(size_t n);
    uint64_t rx_lost() const { return rx_lost_; }

    // Data register address: the DMA controller's way to name the port.
    uintptr_t data_register() const { return reinterpret_cast<uintptr_t>(&data_register_); }

    void reset();

private:
    void kick();
    void refill_tx_fifo();

    VexoHalSerialId id_;
    bool powered_ = false;
    uint32_t baud_ = 0;
    bool flow_control_ = false;
    bool line_rate_ = false;
    std::unique_ptr<Backend> backend_;
    ByteRing<RX_FIFO_DEPTH> rx_fifo_;
    ByteRing<TX_FIFO_DEPTH> tx_fifo_;
    struct {
        bool active = false;
        uint32_t channel = 0;
        uint8_t* buffer = nullptr;
        size_t size = 0;
        size_t count = 0;
    } rx_dma_;
    struct {
        bool active = false;
        uint32_t channel = 0;
        const uint8_t* buffer = nullptr;
        size_t size = 0;
        size_t moved = 0; // bytes handed to the FIFO
    } tx_dma_;
    uint64_t rx_lost_ = 0;
    uint8_t data_register_ = 0;
};

Port& port(VexoHalSerialId id);
// The port whose data register is at `address`, or null.
Port* port_at(uintptr_t address);

// Nanoseconds on the monotonic clock; on the kernel's clock (virtual or real).
uint64_t monotonic_ns();
uint64_t kernel_clock_ns();

// DMA controller: a channel's transfer finished (any host thread or fiber).
void dma_finish(uint32_t channel);
// Channels finished since the last call; the DMA interrupt's handler takes them.
uint32_t dma_take_finished();
// The handler the DMA interrupt runs (the firmware's dispatcher).
void dma_set_irq_handler(void (*handler)(void* context));
void dma_start(uint32_t channel, const VexoHalDmaTransfer* transfer);

// Back to power-on: backends closed, their threads ended, ports idle.
void reset_all();
// Part of reset_all: the intercom's path is forgotten.
void forget_intercom_path();

} // namespace host_uart
