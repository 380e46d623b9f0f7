// Serial ports: ownership through the serial-control thread, polled byte transfer and
// fixed-size asynchronous transfers that report completion from interrupt context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo/core/status.h"

typedef enum : uint8_t {
    VexoHalSerialIdUsart0 = 0, // host link (intercom): RTS/CTS and DMA
    VexoHalSerialIdUart1 = 1,  // not used by the system
    VexoHalSerialIdUlpuart = 2, // log output
    VexoHalSerialIdMax = 3,    // count; as a logging configuration: no port carries the log
} VexoHalSerialId;

typedef struct {
    VexoHalSerialId id;
    bool in_use;
} VexoHalSerialHandle;

typedef enum : uint8_t {
    VexoHalSerialDirectionNone = 0,
    VexoHalSerialDirectionTx = 1,
    VexoHalSerialDirectionRx = 2,
    VexoHalSerialDirectionTxRx = 3,
} VexoHalSerialDirection;

typedef enum : uint8_t {
    VexoHalSerialHwFlowControlNone = 0,
    VexoHalSerialHwFlowControlRtsCts = 1,
} VexoHalSerialHwFlowControl;

typedef enum : uint32_t {
    VexoHalSerialRxEventData = 1,
    VexoHalSerialRxEventIdle = 2,
    VexoHalSerialRxEventBreak = 4,
    VexoHalSerialRxEventFrameError = 8,
    VexoHalSerialRxEventNoiseError = 16,
    VexoHalSerialRxEventOverrunError = 32,
} VexoHalSerialRxEvent;

typedef enum : uint32_t {
    VexoHalSerialTxEventComplete = 1,
} VexoHalSerialTxEvent;

// Called from interrupt context: set a flag or raise an event and return.
typedef void (*VexoHalSerialRxCallback)(VexoHalSerialHandle* handle, VexoHalSerialRxEvent event, void* context);
typedef void (*VexoHalSerialTxCallback)(VexoHalSerialHandle* handle, VexoHalSerialTxEvent event, void* context);

// Largest asynchronous transfer.
constexpr size_t VEXO_HAL_SERIAL_DMA_MAX = 1024;
constexpr uint32_t VEXO_HAL_SERIAL_BAUD_MIN = 9600;
constexpr uint32_t VEXO_HAL_SERIAL_BAUD_MAX = 11250000;

// Port operations; the caller owns the port (vexo_hal_serial_control_acquire).
void vexo_hal_serial_init(VexoHalSerialHandle* handle, uint32_t baud);
void vexo_hal_serial_deinit(VexoHalSerialHandle* handle);
bool vexo_hal_serial_is_baud_rate_supported(VexoHalSerialHandle* handle, uint32_t baud_rate);
void vexo_hal_serial_set_baud_rate(VexoHalSerialHandle* handle, uint32_t baud_rate);
void vexo_hal_serial_set_hw_flow_control(VexoHalSerialHandle* handle, VexoHalSerialHwFlowControl flow_control);
void vexo_hal_serial_set_tx_callback(VexoHalSerialHandle* handle, VexoHalSerialTxCallback callback, void* context);
void vexo_hal_serial_set_rx_callback(VexoHalSerialHandle* handle, VexoHalSerialRxCallback callback, void* context);
// Polled: returns the bytes written within `timeout` ms (VexoWaitForever: all of them).
size_t vexo_hal_serial_tx(VexoHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, VexoWait timeout);
bool vexo_hal_serial_tx_wait_complete(VexoHalSerialHandle* handle, VexoWait timeout);
bool vexo_hal_serial_rx_available(VexoHalSerialHandle* handle);
// Only when vexo_hal_serial_rx_available() said so.
uint8_t vexo_hal_serial_rx(VexoHalSerialHandle* handle);
// Exactly buffer_size bytes (1 to 1024); the buffer stays the port's until the callback.
void vexo_hal_serial_dma_tx(VexoHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size);
void vexo_hal_serial_dma_rx_start(VexoHalSerialHandle* handle, uint8_t* buffer, size_t buffer_size);
void vexo_hal_serial_clear(VexoHalSerialHandle* handle, VexoHalSerialDirection dir);

// Serial control: port ownership and the port that carries the log.
typedef enum : uint8_t {
    VexoHalSerialControlMessageTypeStop = 0,
    VexoHalSerialControlMessageTypeAcquire = 1,
    VexoHalSerialControlMessageTypeRelease = 2,
    VexoHalSerialControlMessageTypeIsBusy = 3,
    VexoHalSerialControlMessageTypeLogging = 4,
} VexoHalSerialControlMessageType;

constexpr uint32_t VEXO_HAL_SERIAL_LOG_BAUD_MIN = 9600;
constexpr uint32_t VEXO_HAL_SERIAL_LOG_BAUD_MAX = 4000000;

void vexo_hal_serial_control_init(void);
// Null when the port is in use. The caller initialises the port itself.
VexoHalSerialHandle* vexo_hal_serial_control_acquire(VexoHalSerialId id);
void vexo_hal_serial_control_release(VexoHalSerialHandle* handle);
bool vexo_hal_serial_control_is_busy(VexoHalSerialId id);
void vexo_hal_serial_control_set_logging_config(VexoHalSerialId id, uint32_t baud_rate);
// Forgets the control object without stopping anything: a new boot follows (tests).
void vexo_hal_serial_control_reset(void);
