// Device info lists: no fixed labels, user labels kept through the stack's persistent storage,
// three supported locales and the Gregorian calendar.
//
// A user label is stored as a TLV structure: the name (context tag 0) and the value (context
// tag 1) as UTF-8 strings of at most 16 bytes each. An endpoint's labels are kept under
// "g/userlbl/<endpoint>/<index>" and their count (4 bytes, little-endian) under
// "g/userlbl/<endpoint>", numbers in hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/credentials/DeviceInfoProvider.h"

namespace chip::DeviceLayer {

class DeviceInfoProviderImpl : public DeviceInfoProvider {
public:
    static constexpr size_t kMaxLabelNameLength = 16;
    static constexpr size_t kMaxLabelValueLength = 16;
    // The longest stored label entry.
    static constexpr size_t kUserLabelTLVMaxSize = 42;
    // Locales are at most 35 characters.
    static constexpr size_t kMaxActiveLocaleLength = 35;

    FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) override;
    // Reads the count when made, then one label per Next(); an unreadable or malformed label
    // ends the list there.
    UserLabelIterator* IterateUserLabel(EndpointId endpoint) override;
    SupportedLocalesIterator* IterateSupportedLocales() override;
    SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() override;

protected:
    // Without a storage delegate: CHIP_ERROR_INCORRECT_STATE. A count or index beyond what a
    // list can hold, or a name or value longer than 16 bytes: CHIP_ERROR_INVALID_ARGUMENT.
    CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t val) override;
    CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& val) override;
    CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index, const UserLabelType& userLabel) override;
    CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) override;

private:
    class UserLabelIteratorImpl;
    // The label at `index` into the two buffers (17 bytes each), as NUL-terminated texts.
    CHIP_ERROR GetUserLabelAt(EndpointId endpoint, size_t index, char* name, char* value);
};

namespace ZEPH {
DeviceInfoProviderImpl& GetDeviceInfoProvider();
} // namespace ZEPH

} // namespace chip::DeviceLayer
