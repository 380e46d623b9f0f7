// The host DMA layer's own reset, for a new boot.
#pragma once

void vexo_hal_dma_reset(void);
