// The simulated network processor's data frames from the air: the medium hands over every frame
// for the station in kernel context, the radio keeps it in one of a few receive buffers, and a
// thread of the driver's priority gives each to the firmware's receive hook, as the chip maker's
// library does on the chip: a descriptor, then the Ethernet frame, freed once the hook returns.
#include <cstring>

#include "kernel/kernel_host.h"
#include "nwp/nwp_host.h"
#include "vexo/core/check.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"
#include "vexo/kernel/objects.h"
#include "world/medium.h"

struct sl_wifi_buffer {
    uint16_t length; // bytes used in data
    uint8_t data[SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE + NWP_HOST_DATA_FRAME_MAX];
};

namespace {

// Receive buffers of the radio: a frame that finds none free is lost, as on the chip.
constexpr uint32_t RX_BUFFERS = 16;
constexpr VexoThreadPriority RX_THREAD_PRIORITY = VexoThreadPriority(26);

struct Rx {
    sl_wifi_buffer buffers[RX_BUFFERS];
    KernelQueue free;  // sl_wifi_buffer*
    KernelQueue ready; // sl_wifi_buffer*, in arrival order
    uint8_t free_storage[RX_BUFFERS * sizeof(sl_wifi_buffer*)];
    uint8_t ready_storage[RX_BUFFERS * sizeof(sl_wifi_buffer*)];
    VexoThread* thread = nullptr;
    MediumMac station{};
};

Rx rx;
NwpHostDataCounters counters;

bool queue(KernelQueue* q, sl_wifi_buffer* buffer) {
    if(!kernel_in_isr()) return kernel_queue_send(q, &buffer, 0);
    bool woken = false;
    bool sent = kernel_queue_send_from_isr(q, &buffer, &woken);
    kernel_yield_from_isr(woken);
    return sent;
}

sl_wifi_buffer* take_free() {
    sl_wifi_buffer* buffer = nullptr;
    bool woken = false;
    bool got = kernel_in_isr() ? kernel_queue_receive_from_isr(&rx.free, &buffer, &woken)
                               : kernel_queue_receive(&rx.free, &buffer, 0);
    return got ? buffer : nullptr;
}

// Kernel context, never blocks: the bytes go straight into a free receive buffer.
bool receive(const uint8_t* header, size_t header_size, const uint8_t* bytes, size_t size) {
    sl_wifi_buffer* buffer = header_size + size > sizeof(sl_wifi_buffer::data) ? nullptr : take_free();
    if(!buffer) {
        counters.rx_dropped++;
        return false;
    }
    if(header_size) memcpy(buffer->data, header, header_size);
    if(size) memcpy(buffer->data + header_size, bytes, size);
    buffer->length = uint16_t(header_size + size);
    vexo_check(queue(&rx.ready, buffer)); // as many places as buffers
    return true;
}

void from_air(void*, const uint8_t* frame, size_t length) {
    if(!nwp_host_wifi_associated() || length > NWP_HOST_DATA_FRAME_MAX) {
        counters.rx_dropped++;
        return;
    }
    uint8_t descriptor[SL_SI91X_DATA_FRAME_DESCRIPTOR_SIZE] = {};
    descriptor[SL_SI91X_DATA_FRAME_LENGTH_OFFSET] = uint8_t(length);
    descriptor[SL_SI91X_DATA_FRAME_LENGTH_OFFSET + 1] = uint8_t(length >> 8);
    if(receive(descriptor, sizeof descriptor, frame, length)) counters.rx_frames++;
}

int32_t rx_thread(void*) {
    for(;;) {
        sl_wifi_buffer* buffer = nullptr;
        if(!kernel_queue_receive(&rx.ready, &buffer, KERNEL_WAIT_FOREVER)) continue;
        sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, buffer);
        vexo_check(kernel_queue_send(&rx.free, &buffer, 0));
    }
}

} // namespace

void nwp_data_frames_start(const sl_mac_address_t& mac) {
    if(rx.thread) medium_set_data_receiver(rx.station, nullptr, nullptr); // a new boot
    kernel_queue_init(&rx.free, rx.free_storage, RX_BUFFERS, sizeof(sl_wifi_buffer*));
    kernel_queue_init(&rx.ready, rx.ready_storage, RX_BUFFERS, sizeof(sl_wifi_buffer*));
    for(sl_wifi_buffer& buffer : rx.buffers) {
        sl_wifi_buffer* p = &buffer;
        kernel_queue_send(&rx.free, &p, 0);
    }
    counters = NwpHostDataCounters{};
    std::copy(std::begin(mac.octet), std::end(mac.octet), rx.station.begin());
    medium_set_data_receiver(rx.station, from_air, nullptr);
    rx.thread = vexo_thread_alloc_ex("SlRxThread", 2048, rx_thread, nullptr);
    vexo_thread_set_priority(rx.thread, RX_THREAD_PRIORITY);
    vexo_thread_start(rx.thread);
}

NwpHostDataCounters& nwp_data_counters(void) { return counters; }
const NwpHostDataCounters& nwp_host_data_counters(void) { return counters; }

bool nwp_host_receive_raw(const uint8_t* bytes, size_t size) { return rx.thread && receive(nullptr, 0, bytes, size); }

void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length) {
    if(!buffer || offset > buffer->length) {
        if(data_length) *data_length = 0;
        return nullptr;
    }
    if(data_length) *data_length = uint16_t(buffer->length - offset);
    return buffer->data + offset;
}
