// The DMA controller: 32 channels, one completion callback each, called from the DMA
// interrupt in channel order.
#pragma once

#include <cstdint>

constexpr uint32_t VEXO_HAL_DMA_CHANNELS = 32;
// Channels of the host-link port.
constexpr uint32_t VEXO_HAL_DMA_CHANNEL_USART0_RX = 24;
constexpr uint32_t VEXO_HAL_DMA_CHANNEL_USART0_TX = 25;

typedef enum : uint8_t {
    VexoHalDmaTypeSimple = 0, // one block
} VexoHalDmaType;

typedef enum : uint8_t {
    VexoHalDmaWidth8 = 0,
    VexoHalDmaWidth16 = 1,
    VexoHalDmaWidth32 = 2,
} VexoHalDmaWidth;

typedef struct {
    uintptr_t src_address;
    uintptr_t dst_address;
    uint32_t count; // units of src_width
    VexoHalDmaType type;
    VexoHalDmaWidth src_width;
    bool src_increment;
    VexoHalDmaWidth dst_width;
    bool dst_increment;
} VexoHalDmaTransfer;

// Interrupt context.
typedef void (*VexoHalDmaCallback)(uint32_t channel, void* context);

void vexo_hal_dma_set_callback(uint32_t channel, VexoHalDmaCallback callback, void* context);
// Starts a transfer on an idle channel; its callback runs once the last unit has moved.
void vexo_hal_dma_transfer_start(uint32_t channel, const VexoHalDmaTransfer* transfer);
