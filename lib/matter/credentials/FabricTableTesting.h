// Test access to the fabric table: a committed fabric without commissioning, for tests of what
// reacts to fabrics (the Matter service's fabric count, the factory reset).
#pragma once

#include "matter/credentials/FabricTable.h"

namespace chip {

// The next free index; the table's delegates are told it was committed. The fabric has no
// certificates or key and is kept in RAM only (with its index in the index list).
CHIP_ERROR AddFabricForTesting(FabricTable& table, FabricId fabricId, NodeId nodeId, VendorId vendorId,
                               FabricIndex* outIndex = nullptr);

namespace Testing {
using chip::AddFabricForTesting;
} // namespace Testing

} // namespace chip
