// Lists the device reports about an endpoint or itself: fixed labels, user labels (kept in the
// stack's persistent storage), supported locales and calendar types. Lists are read through
// iterators that the caller gives back with Release().
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Span.h"
#include "matter/platform/PersistentStorageDelegate.h"

namespace chip {

namespace DeviceLayer {

class DeviceInfoProvider {
public:
    template <typename T>
    class Iterator {
    public:
        virtual ~Iterator() = default;
        virtual size_t Count() = 0;
        // The next item; false at the end. Spans in `item` stay valid until the next call.
        virtual bool Next(T& item) = 0;
        virtual void Release() = 0;
    };

    struct FixedLabelType {
        CharSpan label;
        CharSpan value;
    };
    using UserLabelType = FixedLabelType;
    // The Time Format Localization cluster's calendar types.
    enum class CalendarType : uint8_t { kBuddhist = 0, kChinese = 1, kCoptic = 2, kEthiopian = 3, kGregorian = 4,
                                        kHebrew = 5, kIndian = 6, kIslamic = 7, kJapanese = 8, kKorean = 9,
                                        kPersian = 10, kTaiwanese = 11 };

    using FixedLabelIterator = Iterator<FixedLabelType>;
    using UserLabelIterator = Iterator<UserLabelType>;
    using SupportedLocalesIterator = Iterator<CharSpan>;
    using SupportedCalendarTypesIterator = Iterator<CalendarType>;

    virtual ~DeviceInfoProvider() = default;

    // Where user labels are kept; given once the server's storage is up.
    void SetStorageDelegate(PersistentStorageDelegate* storage) { mStorage = storage; }

    // Replaces an endpoint's user labels with `labels`.
    CHIP_ERROR SetUserLabelList(EndpointId endpoint, Span<const UserLabelType> labels);
    CHIP_ERROR ClearUserLabelList(EndpointId endpoint);
    CHIP_ERROR AppendUserLabel(EndpointId endpoint, const UserLabelType& label);

    // Null when no iterator can be made.
    virtual FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) = 0;
    virtual UserLabelIterator* IterateUserLabel(EndpointId endpoint) = 0;
    virtual SupportedLocalesIterator* IterateSupportedLocales() = 0;
    virtual SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() = 0;

protected:
    PersistentStorageDelegate* mStorage = nullptr;

    // The stored form of an endpoint's user labels: their count, and each label by position.
    virtual CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t val) = 0;
    virtual CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& val) = 0;
    virtual CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index, const UserLabelType& userLabel) = 0;
    virtual CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) = 0;
};

// The provider the stack uses; null is ignored (the installed one stays).
void SetDeviceInfoProvider(DeviceInfoProvider* provider);
// The installed provider, or one with no lists (null iterators) and no storage.
DeviceInfoProvider* GetDeviceInfoProvider();

} // namespace DeviceLayer
} // namespace chip
