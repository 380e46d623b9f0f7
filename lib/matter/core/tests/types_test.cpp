// The shared identifiers and the small value types: Optional, Nullable, BitFlags.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "matter/core/BitFlags.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Nullable.h"
#include "matter/core/NodeId.h"
#include "matter/core/Optional.h"
#include "testing/harness.h"
#include "vexo/core/log.h"

namespace {

using namespace chip;

TEST(MatterTypes, NodeIdRangesMeetWithoutGapOrOverlap) {
    struct Case {
        NodeId id;
        bool operational, pake, cat, temporary, group;
    };
    const Case cases[] = {
        {kUndefinedNodeId, false, false, false, false, false},
        {1, true, false, false, false, false},
        {0xFFFF'FFEF'FFFF'FFFF, true, false, false, false, false},
        {0xFFFF'FFF0'0000'0000, false, false, false, false, false}, // reserved
        {0xFFFF'FFFB'0000'0000, false, true, false, false, false},
        {0xFFFF'FFFB'0000'FFFF, false, true, false, false, false},
        {0xFFFF'FFFB'0001'0000, false, false, false, false, false},
        {0xFFFF'FFFD'0001'0001, false, false, true, false, false},
        {0xFFFF'FFFE'0000'0000, false, false, false, true, false},
        {0xFFFF'FFFE'FFFF'FFFE, false, false, false, true, false},
        {kPlaceholderNodeId, false, false, false, false, false},
        {0xFFFF'FFFF'FFFE'FFFF, false, false, false, false, false}, // reserved below the groups
        {0xFFFF'FFFF'FFFF'0001, false, false, false, false, true},
        {0xFFFF'FFFF'FFFF'FFFF, false, false, false, false, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        EXPECT_EQ(IsOperationalNodeId(c.id), c.operational);
        EXPECT_EQ(IsPAKEKeyId(c.id), c.pake);
        EXPECT_EQ(IsCASEAuthTag(c.id), c.cat);
        EXPECT_EQ(IsTemporaryLocalNodeId(c.id), c.temporary);
        EXPECT_EQ(IsGroupId(c.id), c.group);
    }
    EXPECT_EQ(NodeIdFromGroupId(0x1234), 0xFFFF'FFFF'FFFF'1234u);
    EXPECT_EQ(GroupIdFromNodeId(NodeIdFromGroupId(0xABCD)), 0xABCD);
    EXPECT_EQ(NodeIdFromPAKEKeyId(kDefaultCommissioningPasscodeId), 0xFFFF'FFFB'0000'0000u);
    EXPECT_EQ(PAKEKeyIdFromNodeId(NodeIdFromPAKEKeyId(7)), 7);
}

TEST(MatterTypes, VendorIdsValidOnAFabric) {
    EXPECT_FALSE(IsVendorIdValidOperationally(VendorId::Common));
    EXPECT_TRUE(IsVendorIdValidOperationally(VendorId(0x1234)));
    EXPECT_TRUE(IsVendorIdValidOperationally(VendorId::TestVendor1));
    EXPECT_TRUE(IsVendorIdValidOperationally(VendorId::TestVendor4));
    EXPECT_FALSE(IsVendorIdValidOperationally(VendorId(0xFFF5)));
    EXPECT_FALSE(IsVendorIdValidOperationally(VendorId::NotSpecified));
}

TEST(MatterTypes, OptionalHoldsAValueOrNothing) {
    Optional<std::string> name;
    EXPECT_FALSE(name.HasValue());
    EXPECT_EQ(name.ValueOr("none"), "none");
    EXPECT_EQ(name, Optional<std::string>::Missing());
    EXPECT_EQ(name, NullOptional);
    name.SetValue("lamp");
    EXPECT_TRUE(name.HasValue());
    EXPECT_EQ(name.Value(), "lamp");
    EXPECT_EQ(name, std::string("lamp"));
    EXPECT_NE(name, std::string("other"));
    name.Emplace(3, 'x');
    EXPECT_EQ(name.Value(), "xxx");
    EXPECT_EQ(MakeOptional(std::string("xxx")), name);
    EXPECT_EQ((MakeOptional<std::string>(3, 'x')), name);
    name.ClearValue();
    EXPECT_NE(name, std::string(""));
    EXPECT_FALSE(name.std_optional().has_value());
}

TEST(MatterTypes, NullableIsNullUntilSet) {
    app::DataModel::Nullable<uint8_t> level;
    EXPECT_TRUE(level.IsNull());
    EXPECT_EQ(level.ValueOr(7), 7);
    EXPECT_NE(level, uint8_t(0));
    level.SetNonNull(0);
    EXPECT_FALSE(level.IsNull());
    EXPECT_EQ(level, uint8_t(0)); // zero is a value, not null
    EXPECT_EQ(level.Value(), 0);
    EXPECT_EQ(level, app::DataModel::MakeNullable(uint8_t(0)));
    level.SetNull();
    EXPECT_EQ(level, app::DataModel::Nullable<uint8_t>(app::DataModel::NullNullable));
}

enum class Flag : uint8_t { kA = 0x01, kB = 0x02, kC = 0x80 };

TEST(MatterTypes, BitFlagsSetClearAndTest) {
    BitFlags<Flag> flags(Flag::kA, Flag::kC);
    EXPECT_EQ(flags.Raw(), 0x81);
    EXPECT_TRUE(flags.Has(Flag::kA));
    EXPECT_FALSE(flags.Has(Flag::kB));
    EXPECT_TRUE(flags.HasAll(Flag::kA, Flag::kC));
    EXPECT_FALSE(flags.HasAll(Flag::kA, Flag::kB));
    EXPECT_TRUE(flags.HasAny(Flag::kB, Flag::kC));
    EXPECT_TRUE(flags.HasOnly(Flag::kA, Flag::kB, Flag::kC));
    EXPECT_FALSE(flags.HasOnly(Flag::kA));
    flags.Set(Flag::kB).Clear(Flag::kA).Set(Flag::kC, false);
    EXPECT_EQ(flags.Raw(), 0x02);
    EXPECT_EQ(flags | BitFlags<Flag>(Flag::kC), BitFlags<Flag>(Flag::kB, Flag::kC));
    EXPECT_EQ((BitFlags<Flag>(0xFF) & BitFlags<Flag>(Flag::kB)).Raw(), 0x02);
    flags.ClearAll();
    EXPECT_FALSE(flags.HasAny());
    // A wider storage keeps flags of a narrow enumeration.
    BitFlags<Flag, uint16_t> wide(uint16_t(0x0180));
    EXPECT_TRUE(wide.Has(Flag::kC));
    EXPECT_EQ(wide.Clear(Flag::kC).Raw(), 0x0100);
}

// The system log on standard error, where the death test looks.
void toStderr(const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stderr); }

constexpr int CRASH = 86; // the host's exit status for a halted system

// Reading an absent value is a caller's bug: the system stops, and the log names the check.
TEST(MatterTypesDeathTest, ReadingAnAbsentValueStopsTheSystem) {
    struct Case {
        void (*misuse)();
        const char* message;
    };
    const Case cases[] = {
        {[] { (void)Optional<int>().Value(); }, "VerifyOrDie failure: HasValue\\(\\).*AbortHandler"},
        {[] { (void)app::DataModel::Nullable<int>().Value(); }, "VerifyOrDie failure: !IsNull\\(\\).*AbortHandler"},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(tamber_test_run([&] {
                        ASSERT_TRUE(vexo_log_add_handler({toStderr, nullptr}));
                        c.misuse();
                    }),
                    testing::ExitedWithCode(CRASH), c.message);
    }
}

} // namespace
