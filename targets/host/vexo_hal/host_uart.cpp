// The simulated UARTs and the DMA controller.
#include "vexo_hal/host_uart.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "kernel/kernel_host.h"
#include "vexo_hal/host.h"

namespace host_uart {

template <size_t N>
size_t ByteRing<N>::push(const uint8_t* data, size_t n) {
    n = std::min(n, space());
    for(size_t i = 0; i < n; i++) bytes_[(head_ + count_ + i) % N] = data[i];
    count_ += n;
    return n;
}

template <size_t N>
size_t ByteRing<N>::peek(uint8_t* out, size_t n) const {
    n = std::min(n, count_);
    for(size_t i = 0; i < n; i++) out[i] = bytes_[(head_ + i) % N];
    return n;
}

template <size_t N>
size_t ByteRing<N>::drop(size_t n) {
    n = std::min(n, count_);
    head_ = (head_ + n) % N;
    count_ -= n;
    return n;
}

template <size_t N>
uint8_t ByteRing<N>::pop() {
    if(count_ == 0) return 0;
    uint8_t byte = bytes_[head_];
    drop(1);
    return byte;
}

// --- Pacer ------------------------------------------------------------------------------

namespace {
// Credit a quiet line may save up: a short burst, as a FIFO would absorb.
constexpr uint64_t PACER_BURST_NS = 2000000;
} // namespace

void Pacer::set_baud(uint32_t baud) {
    bytes_per_second_ = baud / BITS_PER_BYTE;
    tokens_ = 0;
    last_ns_ = 0;
    started_ = false;
}

size_t Pacer::allowance(uint64_t now_ns) {
    if(!active()) return SIZE_MAX;
    double burst = double(bytes_per_second_) * double(PACER_BURST_NS) / 1e9;
    if(!started_) {
        tokens_ = burst;
        started_ = true;
    } else if(now_ns > last_ns_) {
        tokens_ = std::min(burst, tokens_ + double(now_ns - last_ns_) * double(bytes_per_second_) / 1e9);
    }
    last_ns_ = std::max(last_ns_, now_ns);
    return tokens_ >= 1 ? size_t(tokens_) : 0;
}

void Pacer::spend(size_t n) {
    if(active()) tokens_ -= double(n);
}

uint64_t Pacer::wait_ns(uint64_t now_ns) {
    if(allowance(now_ns) > 0) return 0;
    return uint64_t((1.0 - tokens_) * 1e9 / double(bytes_per_second_)) + 1;
}

// --- Clocks -------------------------------------------------------------------------------

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t kernel_clock_ns() {
    if(kernel_get_config()->clock == KernelClockReal) return monotonic_ns();
    return kernel_time() * 1000000ull;
}

// --- Port ---------------------------------------------------------------------------------

void Port::kick() {
    if(backend_) {
        backend_->kick();
    } else if(!flow_control_) {
        // Nothing on the line, and nothing to hold the port back: the bytes go nowhere.
        tx_consume(tx_pending());
    }
}

void Port::power_up(uint32_t baud) {
    powered_ = true;
    baud_ = baud;
    flow_control_ = false;
    rx_fifo_.clear();
    tx_fifo_.clear();
    rx_dma_ = {};
    tx_dma_ = {};
    kick();
}

void Port::power_down() {
    powered_ = false;
    flow_control_ = false;
    rx_fifo_.clear();
    tx_fifo_.clear();
    rx_dma_ = {};
    tx_dma_ = {};
}

void Port::set_flow_control(bool on) {
    flow_control_ = on;
    kick();
}

std::unique_ptr<Backend> Port::exchange_backend(std::unique_ptr<Backend> backend) {
    std::swap(backend_, backend);
    return backend;
}

size_t Port::tx_push(const uint8_t* data, size_t n) {
    if(!powered_) return 0;
    if(backend_ && tx_idle()) {
        if(size_t taken = backend_->write_through(data, n)) return taken;
    }
    size_t taken = tx_fifo_.push(data, n);
    if(taken) kick();
    return taken;
}

bool Port::tx_idle() const { return tx_fifo_.empty() && !tx_dma_.active; }

uint8_t Port::rx_pop() {
    if(rx_fifo_.empty()) return 0;
    uint8_t byte = rx_fifo_.pop();
    kick();
    return byte;
}

void Port::dma_tx_start(uint32_t channel, const uint8_t* buffer, size_t size) {
    tx_dma_.active = true;
    tx_dma_.channel = channel;
    tx_dma_.buffer = buffer;
    tx_dma_.size = size;
    tx_dma_.moved = 0;
    refill_tx_fifo();
    kick();
}

void Port::dma_rx_start(uint32_t channel, uint8_t* buffer, size_t size) {
    rx_dma_.active = true;
    rx_dma_.channel = channel;
    rx_dma_.buffer = buffer;
    rx_dma_.size = size;
    rx_dma_.count = 0;
    // Bytes that waited in the FIFO are the first of the transfer.
    size_t n = rx_fifo_.peek(buffer, size);
    rx_fifo_.drop(n);
    rx_dma_.count = n;
    if(rx_dma_.count == rx_dma_.size) {
        rx_dma_.active = false;
        dma_finish(channel);
    }
    kick();
}

void Port::clear_tx() {
    tx_fifo_.clear();
    refill_tx_fifo();
}

void Port::clear_rx() {
    rx_fifo_.clear();
    kick();
}

size_t Port::rx_room() const {
    if(!powered_) return 0;
    if(!flow_control_) return SIZE_MAX;
    size_t room = rx_fifo_.space();
    if(rx_dma_.active) room += rx_dma_.size - rx_dma_.count;
    return room;
}

size_t Port::deliver(const uint8_t* data, size_t n) {
    if(!powered_) return 0;
    size_t done = 0;
    if(rx_dma_.active) {
        size_t k = std::min(n, rx_dma_.size - rx_dma_.count);
        std::copy(data, data + k, rx_dma_.buffer + rx_dma_.count);
        rx_dma_.count += k;
        done += k;
        if(rx_dma_.count == rx_dma_.size) {
            rx_dma_.active = false;
            dma_finish(rx_dma_.channel);
        }
    }
    done += rx_fifo_.push(data + done, n - done);
    if(done < n && !flow_control_) {
        // Overrun: nobody held the sender back.
        rx_lost_ += n - done;
        done = n;
    }
    return done;
}

size_t Port::tx_pending() const {
    if(!powered_) return 0;
    size_t n = tx_fifo_.size();
    if(tx_dma_.active) n += tx_dma_.size - tx_dma_.moved;
    return n;
}

size_t Port::tx_peek(uint8_t* out, size_t n) const {
    if(!powered_) return 0;
    size_t k = tx_fifo_.peek(out, n);
    if(tx_dma_.active && k < n) {
        size_t more = std::min(n - k, tx_dma_.size - tx_dma_.moved);
        std::copy(tx_dma_.buffer + tx_dma_.moved, tx_dma_.buffer + tx_dma_.moved + more, out + k);
        k += more;
    }
    return k;
}

void Port::tx_consume(size_t n) {
    size_t from_fifo = tx_fifo_.drop(n);
    if(tx_dma_.active) tx_dma_.moved += std::min(n - from_fifo, tx_dma_.size - tx_dma_.moved);
    refill_tx_fifo();
}

// The DMA keeps the FIFO full; its transfer is done once its last byte is in the FIFO.
void Port::refill_tx_fifo() {
    if(!tx_dma_.active) return;
    tx_dma_.moved += tx_fifo_.push(tx_dma_.buffer + tx_dma_.moved, tx_dma_.size - tx_dma_.moved);
    if(tx_dma_.moved == tx_dma_.size) {
        tx_dma_.active = false;
        dma_finish(tx_dma_.channel);
    }
}

void Port::reset() {
    power_down();
    baud_ = 0;
    line_rate_ = false;
    rx_lost_ = 0;
}

namespace {

std::array<Port, VexoHalSerialIdMax> ports{Port(VexoHalSerialIdUsart0), Port(VexoHalSerialIdUart1),
                                           Port(VexoHalSerialIdUlpuart)};

std::atomic<uint32_t> dma_finished{0};
std::atomic<void (*)(void*)> dma_irq_handler{nullptr};

} // namespace

Port& port(VexoHalSerialId id) { return ports.at(id); }

Port* port_at(uintptr_t address) {
    for(Port& p : ports) {
        if(p.data_register() == address) return &p;
    }
    return nullptr;
}

// --- DMA controller -------------------------------------------------------------------------

void dma_finish(uint32_t channel) {
    dma_finished.fetch_or(1u << channel);
    if(auto handler = dma_irq_handler.load()) kernel_raise_irq(VEXO_HAL_IRQ_GPDMA, handler, nullptr);
}

uint32_t dma_take_finished() { return dma_finished.exchange(0); }

void dma_set_irq_handler(void (*handler)(void* context)) { dma_irq_handler = handler; }

void dma_start(uint32_t channel, const VexoHalDmaTransfer* transfer) {
    // Serial transfers only: bytes between memory and a port's data register.
    if(Port* p = port_at(transfer->dst_address); p && transfer->src_increment && !transfer->dst_increment) {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->dma_tx_start(channel, reinterpret_cast<const uint8_t*>(transfer->src_address), transfer->count);
        return;
    }
    if(Port* p = port_at(transfer->src_address); p && !transfer->src_increment && transfer->dst_increment) {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->dma_rx_start(channel, reinterpret_cast<uint8_t*>(transfer->dst_address), transfer->count);
        return;
    }
    // Memory to memory.
    std::copy_n(reinterpret_cast<const uint8_t*>(transfer->src_address), transfer->count,
                reinterpret_cast<uint8_t*>(transfer->dst_address));
    dma_finish(channel);
}

void reset_all() {
    for(Port& p : ports) {
        std::unique_ptr<Backend> old;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            p.reset();
            old = p.exchange_backend(nullptr);
        }
        old.reset();
    }
    dma_finished = 0;
    forget_intercom_path();
}

} // namespace host_uart
