// The DMA layer of the host target over the simulated controller of host_uart.
#include "vexo_hal/dma.h"

#include "vexo/core/check.h"
#include "vexo_hal/dma_i.h"
#include "vexo_hal/host_uart.h"

namespace {

struct Channel {
    VexoHalDmaCallback callback;
    void* context;
};

Channel channels[VEXO_HAL_DMA_CHANNELS];

// The DMA interrupt: every finished channel in order, each acknowledged after its callback.
void dma_irq(void*) {
    uint32_t finished = host_uart::dma_take_finished();
    for(uint32_t channel = 0; channel < VEXO_HAL_DMA_CHANNELS; channel++) {
        if(!(finished & (1u << channel))) continue;
        const Channel& c = channels[channel];
        if(c.callback) c.callback(channel, c.context);
    }
}

} // namespace

void vexo_hal_dma_set_callback(uint32_t channel, VexoHalDmaCallback callback, void* context) {
    vexo_check(channel < VEXO_HAL_DMA_CHANNELS);
    host_uart::dma_set_irq_handler(dma_irq);
    channels[channel] = Channel{callback, context};
}

void vexo_hal_dma_transfer_start(uint32_t channel, const VexoHalDmaTransfer* transfer) {
    vexo_check(channel < VEXO_HAL_DMA_CHANNELS && transfer);
    vexo_check(transfer->type == VexoHalDmaTypeSimple && transfer->count > 0);
    vexo_check(transfer->src_width == VexoHalDmaWidth8 && transfer->dst_width == VexoHalDmaWidth8);
    host_uart::dma_start(channel, transfer);
}

void vexo_hal_dma_reset(void) {
    for(Channel& c : channels) c = Channel{};
}
