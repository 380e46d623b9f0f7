// The Matter node: everything the device runs, started once by the Matter service.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"

namespace chip {

class FabricTable;
class PersistentStorageDelegate;
class CommissioningWindowManager;
class SessionManager;
namespace Messaging {
class ExchangeManager;
}

// What the server runs on. The common case (all this device uses) owns every resource itself:
// InitializeStaticResourcesBeforeServerInit sets up the key-value-store persistent storage and
// the other stores over it.
struct ServerInitParams {
    uint16_t operationalServicePort = 5540;
    uint16_t userDirectedCommissioningPort = 5550;
    PersistentStorageDelegate* persistentStorageDelegate = nullptr;
};

struct CommonCaseDeviceServerInitParams : public ServerInitParams {
    CHIP_ERROR InitializeStaticResourcesBeforeServerInit();
};

class Server {
public:
    static Server& GetInstance();

    // Under the stack lock, on the Matter thread, once.
    CHIP_ERROR Init(const ServerInitParams& params);

    FabricTable& GetFabricTable();
    CommissioningWindowManager& GetCommissioningWindowManager();
    PersistentStorageDelegate& GetPersistentStorage();
    SessionManager& GetSecureSessionManager();
    Messaging::ExchangeManager& GetExchangeManager();

    // From any thread: on the Matter thread, deletes every fabric (each removal notifies the fabric
    // table's delegates), announces the shutdown, then has the configuration manager erase the
    // Matter configuration and key-value data. The node keeps running.
    void ScheduleFactoryReset();
};

} // namespace chip
