// Reset of the platform layer's static objects between boots of one test process.
#include "matter_glue/platform/zeph/PlatformTesting.h"

#include "matter_glue/platform/zeph/ConfigurationManagerImpl.h"
#include "matter_glue/platform/zeph/ConnectivityManagerImpl.h"
#include "matter_glue/platform/zeph/DiagnosticDataProviderImpl.h"
#include "matter_glue/platform/zeph/KeyValueStoreManagerImpl.h"
#include "matter_glue/platform/zeph/PlatformManagerImpl.h"
#include "matter_glue/platform/zeph/SilabsConfig.h"
#include "matter_glue/platform/zeph/SystemLayerImplVexo.h"
#include "matter_glue/platform/zeph/SystemTimeSupport.h"

namespace chip::DeviceLayer {

void PlatformResetForTesting() {
    PlatformMgrImpl().ResetForTesting();
    System::SystemLayerImpl().ResetForTesting();
    System::Clock::Internal::ResetClockForTesting();
    Internal::SilabsConfig::ResetForTesting();
    PersistedStorage::KeyValueStoreMgrImpl().ResetForTesting();
    ConfigurationMgrImpl().ResetForTesting();
    ConnectivityMgrImpl().ResetForTesting();
    SetDiagnosticDataProvider(nullptr);
}

} // namespace chip::DeviceLayer
