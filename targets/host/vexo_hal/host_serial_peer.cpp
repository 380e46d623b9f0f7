// The in-process peer of a port: a simulated party on the other end of the line. Everything
// runs on the simulated processor (fibers), so waiting is done on kernel wait lists and the
// port's lock is never contended.
#include <algorithm>
#include <vector>

#include "kernel/kernel_host.h"
#include "vexo_hal/host_serial.h"
#include "vexo_hal/host_uart.h"

using host_uart::Port;

namespace {

constexpr size_t PEER_CAPACITY_DEFAULT = 4096;
constexpr size_t MOVE_CHUNK = 1024;

// Bytes in arrival order, with the read side at `head`.
class ByteQueue {
public:
    size_t size() const { return bytes_.size() - head_; }
    void push(const uint8_t* data, size_t n) { bytes_.insert(bytes_.end(), data, data + n); }
    size_t pop(uint8_t* out, size_t n) {
        n = std::min(n, size());
        std::copy_n(bytes_.begin() + std::ptrdiff_t(head_), n, out);
        head_ += n;
        if(head_ > 4096 && head_ * 2 > bytes_.size()) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(head_));
            head_ = 0;
        }
        return n;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
};

} // namespace

struct VexoHalHostSerialPeer final : host_uart::Backend {
    explicit VexoHalHostSerialPeer(Port* port) : port(port) {
        kernel_wait_list_init(&readers);
        kernel_wait_list_init(&writers);
    }

    void kick() override { pump(); }

    bool paced() const { return port->line_rate() && port->baud() != 0; }

    // Moves what the line lets through from the port to the inbox and wakes whoever
    // waits for bytes or for room. The port's lock is held.
    void pump() {
        if(paced()) {
            if(!to_peer.active()) to_peer.set_baud(port->baud());
        } else if(to_peer.active()) {
            to_peer.set_baud(0);
        }
        bool moved = false;
        for(;;) {
            size_t room = capacity > inbox.size() ? capacity - inbox.size() : 0;
            size_t on_line = std::min(port->tx_pending(), to_peer.allowance(host_uart::kernel_clock_ns()));
            // Without flow control the port sends whatever the peer can take; the rest is lost.
            size_t n = std::min({on_line, port->flow_control() ? room : on_line, MOVE_CHUNK});
            if(n == 0) break;
            uint8_t chunk[MOVE_CHUNK];
            port->tx_peek(chunk, n);
            port->tx_consume(n);
            to_peer.spend(n);
            inbox.push(chunk, std::min(n, room));
            moved = true;
        }
        if(moved) kernel_wake_one(&readers);
        if(port->rx_room() > 0) kernel_wake_one(&writers);
    }

    Port* port;
    ByteQueue inbox;
    size_t capacity = PEER_CAPACITY_DEFAULT;
    KernelWaitList readers;
    KernelWaitList writers;
    host_uart::Pacer to_peer;
    host_uart::Pacer from_peer;
    KernelTask* line = nullptr;
};

namespace {

// A paced line moves bytes as time passes, whether or not the peer looks.
void line_party(void* context) {
    auto* peer = static_cast<VexoHalHostSerialPeer*>(context);
    for(;;) {
        kernel_task_delay(1);
        std::lock_guard<std::mutex> lock(peer->port->mutex);
        peer->pump();
    }
}

void start_line(VexoHalHostSerialPeer* peer) {
    if(!peer->line) peer->line = kernel_party_create("Line", line_party, peer);
}

// A wait bounded to the next step of a paced line.
uint32_t step(VexoHalHostSerialPeer* peer, uint32_t left) {
    return peer->paced() ? std::min<uint32_t>(left, 1) : left;
}

} // namespace

VexoHalHostSerialPeer* vexo_hal_host_serial_connect_peer(VexoHalSerialId id) {
    Port& port = host_uart::port(id);
    auto peer = std::make_unique<VexoHalHostSerialPeer>(&port);
    VexoHalHostSerialPeer* result = peer.get();
    std::unique_ptr<host_uart::Backend> old;
    bool paced;
    {
        std::lock_guard<std::mutex> lock(port.mutex);
        old = port.exchange_backend(std::move(peer));
        paced = port.line_rate();
    }
    // Creating a party may switch fibers: never under the port's lock.
    if(paced) start_line(result);
    return result;
}

size_t vexo_hal_host_serial_peer_read(VexoHalHostSerialPeer* peer, uint8_t* buffer, size_t size,
                                      uint32_t timeout_ms) {
    if(size == 0) return 0;
    uint64_t deadline = kernel_deadline(timeout_ms);
    for(;;) {
        {
            std::lock_guard<std::mutex> lock(peer->port->mutex);
            peer->pump();
            size_t got = peer->inbox.pop(buffer, size);
            if(got) {
                peer->pump(); // room for what the port still holds
                return got;
            }
        }
        uint32_t left = kernel_remaining(deadline);
        if(left == 0) return 0;
        kernel_wait(&peer->readers, step(peer, left));
    }
}

size_t vexo_hal_host_serial_peer_write(VexoHalHostSerialPeer* peer, const uint8_t* data, size_t size,
                                       uint32_t timeout_ms) {
    uint64_t deadline = kernel_deadline(timeout_ms);
    size_t done = 0;
    for(;;) {
        {
            std::lock_guard<std::mutex> lock(peer->port->mutex);
            Port* port = peer->port;
            if(peer->paced()) {
                if(!peer->from_peer.active()) peer->from_peer.set_baud(port->baud());
            } else if(peer->from_peer.active()) {
                peer->from_peer.set_baud(0);
            }
            size_t n = std::min(size - done, peer->from_peer.allowance(host_uart::kernel_clock_ns()));
            n = port->deliver(data + done, n);
            peer->from_peer.spend(n);
            done += n;
        }
        if(done == size) return done;
        uint32_t left = kernel_remaining(deadline);
        if(left == 0) return done;
        kernel_wait(&peer->writers, step(peer, left));
    }
}

void vexo_hal_host_serial_peer_set_capacity(VexoHalHostSerialPeer* peer, size_t bytes) {
    std::lock_guard<std::mutex> lock(peer->port->mutex);
    peer->capacity = bytes;
    peer->pump();
}

size_t vexo_hal_host_serial_peer_pending(VexoHalHostSerialPeer* peer) {
    std::lock_guard<std::mutex> lock(peer->port->mutex);
    return peer->inbox.size();
}

void vexo_hal_host_serial_set_line_rate(VexoHalSerialId id, bool on) {
    Port& port = host_uart::port(id);
    VexoHalHostSerialPeer* peer = nullptr;
    {
        std::lock_guard<std::mutex> lock(port.mutex);
        port.set_line_rate(on);
        peer = dynamic_cast<VexoHalHostSerialPeer*>(port.backend());
    }
    if(on && peer) start_line(peer);
}
