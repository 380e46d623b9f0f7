// The serial port driver of the host target. The chip's port registers are the simulated
// UARTs of host_uart; polled waits spend simulated processor time (a busy wait), so a
// polling loop moves the virtual clock on and lets the peer run, as on the chip.
#include "vexo_hal/serial.h"

#include "kernel/kernel_host.h"
#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo_hal/dma.h"
#include "vexo_hal/dma_i.h"
#include "vexo_hal/host.h"
#include "vexo_hal/host_serial.h"
#include "vexo_hal/host_uart.h"

namespace {

// One look at a status register, as a polling loop would take.
constexpr uint32_t POLL_STEP_US = 10;

struct VexoHalSerialResources {
    bool has_dma;
    uint32_t rx_dma_channel;
    uint32_t tx_dma_channel;
    uint32_t irq;
};

constexpr VexoHalSerialResources RESOURCES[VexoHalSerialIdMax] = {
    {true, VEXO_HAL_DMA_CHANNEL_USART0_RX, VEXO_HAL_DMA_CHANNEL_USART0_TX, VEXO_HAL_IRQ_USART0},
    {false, 0, 0, VEXO_HAL_IRQ_UART1},
    {false, 0, 0, VEXO_HAL_IRQ_ULPSS_UART},
};

struct VexoHalSerial {
    VexoHalSerialHandle* handle;
    VexoHalSerialRxCallback rx_callback;
    VexoHalSerialTxCallback tx_callback;
    void* rx_callback_context;
    void* tx_callback_context;
};

VexoHalSerial serials[VexoHalSerialIdMax];

VexoHalSerialId checked_id(VexoHalSerialHandle* handle) {
    vexo_check(handle && handle->id < VexoHalSerialIdMax);
    return handle->id;
}

host_uart::Port& port_of(VexoHalSerialHandle* handle) { return host_uart::port(checked_id(handle)); }

void dma_rx_done(uint32_t, void* context) {
    auto* serial = static_cast<VexoHalSerial*>(context);
    if(serial->handle && serial->rx_callback) {
        serial->rx_callback(serial->handle, VexoHalSerialRxEventData, serial->rx_callback_context);
    }
}

void dma_tx_done(uint32_t, void* context) {
    auto* serial = static_cast<VexoHalSerial*>(context);
    if(serial->handle && serial->tx_callback) {
        serial->tx_callback(serial->handle, VexoHalSerialTxEventComplete, serial->tx_callback_context);
    }
}

bool expired(uint32_t start, VexoWait timeout) {
    return timeout != VexoWaitForever && vexo_get_tick() - start >= timeout;
}

} // namespace

void vexo_hal_serial_init(VexoHalSerialHandle* handle, uint32_t baud) {
    vexo_check(handle);
    if(handle->id >= VexoHalSerialIdMax) vexo_crash("Invalid serial id");
    VexoHalSerial& serial = serials[handle->id];
    vexo_check(serial.handle == nullptr);
    serial.handle = handle;
    const VexoHalSerialResources& resources = RESOURCES[handle->id];
    if(resources.has_dma) {
        vexo_hal_dma_set_callback(resources.rx_dma_channel, dma_rx_done, &serial);
        vexo_hal_dma_set_callback(resources.tx_dma_channel, dma_tx_done, &serial);
    }
    host_uart::Port& port = port_of(handle);
    bool external;
    {
        std::lock_guard<std::mutex> lock(port.mutex);
        port.power_up(baud);
        external = port.backend() && port.backend()->external();
    }
    if(external) kernel_set_external_io(true);
}

void vexo_hal_serial_deinit(VexoHalSerialHandle* handle) {
    host_uart::Port& port = port_of(handle);
    {
        std::lock_guard<std::mutex> lock(port.mutex);
        port.power_down();
    }
    serials[handle->id].handle = nullptr;
}

bool vexo_hal_serial_is_baud_rate_supported(VexoHalSerialHandle* handle, uint32_t baud_rate) {
    checked_id(handle);
    return baud_rate >= VEXO_HAL_SERIAL_BAUD_MIN && baud_rate <= VEXO_HAL_SERIAL_BAUD_MAX;
}

void vexo_hal_serial_set_baud_rate(VexoHalSerialHandle* handle, uint32_t baud_rate) {
    host_uart::Port& port = port_of(handle);
    std::lock_guard<std::mutex> lock(port.mutex);
    port.set_baud(baud_rate);
}

void vexo_hal_serial_set_hw_flow_control(VexoHalSerialHandle* handle, VexoHalSerialHwFlowControl flow_control) {
    vexo_check(flow_control == VexoHalSerialHwFlowControlNone || flow_control == VexoHalSerialHwFlowControlRtsCts);
    host_uart::Port& port = port_of(handle);
    std::lock_guard<std::mutex> lock(port.mutex);
    port.set_flow_control(flow_control == VexoHalSerialHwFlowControlRtsCts);
}

void vexo_hal_serial_set_tx_callback(VexoHalSerialHandle* handle, VexoHalSerialTxCallback callback, void* context) {
    VexoHalSerial& serial = serials[checked_id(handle)];
    VexoCriticalSection critical;
    serial.tx_callback = callback;
    serial.tx_callback_context = context;
}

void vexo_hal_serial_set_rx_callback(VexoHalSerialHandle* handle, VexoHalSerialRxCallback callback, void* context) {
    VexoHalSerial& serial = serials[checked_id(handle)];
    VexoCriticalSection critical;
    serial.rx_callback = callback;
    serial.rx_callback_context = context;
}

size_t vexo_hal_serial_tx(VexoHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, VexoWait timeout) {
    vexo_check(buffer && buffer_size > 0);
    host_uart::Port& port = port_of(handle);
    uint32_t start = vexo_get_tick();
    size_t written = 0;
    for(;;) {
        {
            std::lock_guard<std::mutex> lock(port.mutex);
            written += port.tx_push(buffer + written, buffer_size - written);
        }
        if(written == buffer_size || expired(start, timeout)) return written;
        kernel_busy_wait_us(POLL_STEP_US);
    }
}

bool vexo_hal_serial_tx_wait_complete(VexoHalSerialHandle* handle, VexoWait timeout) {
    host_uart::Port& port = port_of(handle);
    uint32_t start = vexo_get_tick();
    for(;;) {
        {
            std::lock_guard<std::mutex> lock(port.mutex);
            if(port.tx_idle()) return true;
        }
        if(expired(start, timeout)) return false;
        kernel_busy_wait_us(POLL_STEP_US);
    }
}

bool vexo_hal_serial_rx_available(VexoHalSerialHandle* handle) {
    host_uart::Port& port = port_of(handle);
    bool available;
    {
        std::lock_guard<std::mutex> lock(port.mutex);
        available = port.rx_available();
    }
    if(!available) kernel_busy_wait_us(POLL_STEP_US);
    return available;
}

uint8_t vexo_hal_serial_rx(VexoHalSerialHandle* handle) {
    host_uart::Port& port = port_of(handle);
    std::lock_guard<std::mutex> lock(port.mutex);
    return port.rx_pop();
}

void vexo_hal_serial_dma_tx(VexoHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size) {
    vexo_check(buffer && buffer_size > 0 && buffer_size <= VEXO_HAL_SERIAL_DMA_MAX);
    const VexoHalSerialResources& resources = RESOURCES[checked_id(handle)];
    vexo_check(resources.has_dma);
    VexoHalDmaTransfer transfer{};
    transfer.src_address = reinterpret_cast<uintptr_t>(buffer);
    transfer.dst_address = port_of(handle).data_register();
    transfer.count = uint32_t(buffer_size);
    transfer.type = VexoHalDmaTypeSimple;
    transfer.src_width = VexoHalDmaWidth8;
    transfer.src_increment = true;
    transfer.dst_width = VexoHalDmaWidth8;
    transfer.dst_increment = false;
    vexo_hal_dma_transfer_start(resources.tx_dma_channel, &transfer);
}

void vexo_hal_serial_dma_rx_start(VexoHalSerialHandle* handle, uint8_t* buffer, size_t buffer_size) {
    vexo_check(buffer && buffer_size > 0 && buffer_size <= VEXO_HAL_SERIAL_DMA_MAX);
    const VexoHalSerialResources& resources = RESOURCES[checked_id(handle)];
    vexo_check(resources.has_dma);
    VexoHalDmaTransfer transfer{};
    transfer.src_address = port_of(handle).data_register();
    transfer.dst_address = reinterpret_cast<uintptr_t>(buffer);
    transfer.count = uint32_t(buffer_size);
    transfer.type = VexoHalDmaTypeSimple;
    transfer.src_width = VexoHalDmaWidth8;
    transfer.src_increment = false;
    transfer.dst_width = VexoHalDmaWidth8;
    transfer.dst_increment = true;
    vexo_hal_dma_transfer_start(resources.rx_dma_channel, &transfer);
}

void vexo_hal_serial_clear(VexoHalSerialHandle* handle, VexoHalSerialDirection dir) {
    host_uart::Port& port = port_of(handle);
    std::lock_guard<std::mutex> lock(port.mutex);
    if(dir & VexoHalSerialDirectionTx) port.clear_tx();
    if(dir & VexoHalSerialDirectionRx) port.clear_rx();
}

void vexo_hal_host_serial_reset(void) {
    host_uart::reset_all();
    for(VexoHalSerial& serial : serials) serial = VexoHalSerial{};
    vexo_hal_dma_reset();
    vexo_hal_serial_control_reset();
}
