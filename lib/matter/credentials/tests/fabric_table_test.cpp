// The fabric table through commissioning as the Operational Credentials cluster drives it (the
// device's CSR, a NOC for it, commit or revert), across reboots over the same storage, with a
// damaged entry, with the IPK beside it; and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matter/credentials/FabricTable.h"
#include "matter/credentials/FabricTableTesting.h"
#include "matter/credentials/GroupDataProvider.h"
#include "matter/credentials/tests/cert_testing.h"
#include "matter/credentials/tests/storage_testing.h"

namespace {

using namespace chip;
using namespace chip::Credentials;
using namespace cert_testing;
using crypto_testing::Booted;
using crypto_testing::Hex;
using crypto_testing::LogCapture;
using storage_testing::MapStorage;

ByteSpan S(const Bytes& bytes) { return ByteSpan(bytes.data(), bytes.size()); }

const Bytes kIpk = Hex("d0d1d2d3d4d5d6d7d8d9dadbdcdddedf");

// What the table told its delegates, in order.
struct Recorder : FabricTable::Delegate {
    std::vector<std::string> events;
    void FabricWillBeRemoved(const FabricTable&, FabricIndex i) override { events.push_back("will remove " + std::to_string(i)); }
    void OnFabricRemoved(const FabricTable&, FabricIndex i) override { events.push_back("removed " + std::to_string(i)); }
    void OnFabricCommitted(const FabricTable&, FabricIndex i) override { events.push_back("committed " + std::to_string(i)); }
    void OnFabricUpdated(const FabricTable&, FabricIndex i) override { events.push_back("updated " + std::to_string(i)); }
};

struct Node {
    MapStorage& storage;
    FabricTable table;
    GroupDataProvider groups;
    Recorder recorder;

    explicit Node(MapStorage& s) : storage(s) {
        FabricTable::InitParams params;
        params.storage = &storage;
        EXPECT_EQ(table.Init(params), CHIP_NO_ERROR);
        EXPECT_EQ(groups.Init(&storage, &table), CHIP_NO_ERROR);
        EXPECT_EQ(table.AddFabricDelegate(&recorder), CHIP_NO_ERROR);
    }
    ~Node() {
        groups.Shutdown();
        table.Shutdown();
    }

    // AddTrustedRootCertificate and AddNOC as a commissioner sends them, on a fresh CSR.
    CHIP_ERROR AddFabric(const TestCA& ca, NodeId nodeId, FabricIndex& index, Bytes* nocOut = nullptr) {
        uint8_t csr[256];
        MutableByteSpan csrSpan(csr);
        ReturnErrorOnFailure(table.AllocatePendingOperationalKey(NullOptional, csrSpan));
        const Bytes noc = ca.Noc(CsrPublicKey(csrSpan), nodeId);
        if(nocOut) *nocOut = noc;
        ReturnErrorOnFailure(table.AddNewPendingTrustedRootCert(S(ca.rcac)));
        ReturnErrorOnFailure(table.AddNewPendingFabricWithOperationalKeystore(S(noc), S(ca.icac), VendorId::TestVendor1, &index));
        return groups.SetIpkEpochKey(index, S(kIpk));
    }
};

Bytes Fetch(CHIP_ERROR (FabricTable::*fetch)(FabricIndex, MutableByteSpan&) const, const FabricTable& table,
            FabricIndex index) {
    Bytes out(kMaxCHIPCertLength);
    MutableByteSpan span(out.data(), out.size());
    EXPECT_EQ((table.*fetch)(index, span), CHIP_NO_ERROR);
    out.resize(span.size());
    return out;
}

TEST(FabricTable, CompressedFabricIdOfThePublishedExample) {
    Booted([] {
        const Bytes root = Hex("044a9f42b1ca4840d37292bbc7f6a7e11e22200c976fc900dbc98a7a383a641cb8254a2e56d4e295a847943b4e3897c4a"
                               "773e930277b4d9fbede8a052686bfacfa");
        CompressedFabricId id = 0;
        ASSERT_EQ(Crypto::GenerateCompressedFabricId(Crypto::P256PublicKey(FixedByteSpan<65>(root.data())),
                                                     0x2906C908D115D362, id),
                  CHIP_NO_ERROR);
        EXPECT_EQ(id, 0x87E1B004E235A130u);
        uint8_t key[kIpkLength];
        ASSERT_EQ(GroupDataProvider::DeriveOperationalKey(S(kIpk), id, key), CHIP_NO_ERROR);
        EXPECT_EQ(Bytes(key, key + sizeof(key)), Hex("e80bb870c24bea6603f63caa637c54b5"));
    });
}

// Added, committed, and after a reboot the same fabric with the same certificates, key and IPK,
// in two storage keys of its own.
TEST(FabricTable, CommittedFabricSurvivesAReboot) {
    MapStorage storage;
    Bytes rcac, icac, noc, ipk;
    Booted([&] {
        TestCA ca(0xFAB000000000001D);
        Node node(storage);
        FabricIndex index = 0;
        ASSERT_EQ(node.AddFabric(ca, 0x1122334455667788, index, &noc), CHIP_NO_ERROR);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(node.table.FabricCount(), 0);
        ASSERT_NE(node.table.FindFabricWithIndex(index), nullptr); // pending, visible to CASE
        ASSERT_EQ(node.table.CommitPendingFabricData(), CHIP_NO_ERROR);
        EXPECT_EQ(node.recorder.events, (std::vector<std::string>{"updated 1", "committed 1"}));
        EXPECT_EQ(storage.Keys(), (std::set<std::string>{"g/fl", "g/lkgt", "f/1/c", "f/1/k"}));
        rcac = ca.rcac;
        icac = ca.icac;
    }, 1);
    Booted([&] {
        Node node(storage);
        ASSERT_EQ(node.table.FabricCount(), 1);
        const FabricInfo& fabric = *node.table.begin();
        EXPECT_EQ(fabric.GetFabricIndex(), 1);
        EXPECT_EQ(fabric.GetNodeId(), 0x1122334455667788u);
        EXPECT_EQ(fabric.GetFabricId(), 0xFAB000000000001Du);
        EXPECT_EQ(fabric.GetVendorId(), VendorId::TestVendor1);
        CompressedFabricId expected = 0;
        ASSERT_EQ(Crypto::GenerateCompressedFabricId(fabric.GetRootPubkey(), fabric.GetFabricId(), expected), CHIP_NO_ERROR);
        EXPECT_EQ(fabric.GetCompressedFabricId(), expected);
        EXPECT_EQ(Fetch(&FabricTable::FetchRootCert, node.table, 1), rcac);
        EXPECT_EQ(Fetch(&FabricTable::FetchICACert, node.table, 1), icac);
        EXPECT_EQ(Fetch(&FabricTable::FetchNOCCert, node.table, 1), noc);

        // The stored key is the one the NOC certifies.
        const Bytes message = {1, 2, 3};
        Crypto::P256ECDSASignature signature;
        ASSERT_EQ(node.table.SignWithOpKeypair(1, S(message), signature), CHIP_NO_ERROR);
        Crypto::P256PublicKey nocKey;
        ASSERT_EQ(ExtractPublicKeyFromChipCert(S(noc), nocKey), CHIP_NO_ERROR);
        EXPECT_EQ(nocKey.ECDSA_validate_msg_signature(message.data(), message.size(), signature), CHIP_NO_ERROR);

        uint8_t ipk[kIpkLength], expectedIpk[kIpkLength];
        MutableByteSpan ipkSpan(ipk);
        ASSERT_EQ(node.groups.GetIpkOperationalKey(1, ipkSpan), CHIP_NO_ERROR);
        ASSERT_EQ(GroupDataProvider::DeriveOperationalKey(S(kIpk), expected, expectedIpk), CHIP_NO_ERROR);
        EXPECT_EQ(Bytes(ipk, ipk + 16), Bytes(expectedIpk, expectedIpk + 16));

        // The last known good time rose to the chain's latest notBefore, and stays.
        EXPECT_EQ(node.table.GetLastKnownGoodChipEpochTime(), 800000000u);
    }, 2);
}

TEST(FabricTable, RevertLeavesNothingBehind) {
    MapStorage storage;
    Booted([&] {
        TestCA ca(5);
        Node node(storage);
        FabricIndex index = 0;
        ASSERT_EQ(node.AddFabric(ca, 7, index), CHIP_NO_ERROR);
        node.table.RevertPendingFabricData();
        EXPECT_EQ(node.table.FindFabricWithIndex(index), nullptr);
        EXPECT_FALSE(node.table.HasPendingOperationalKey());
        uint8_t ipk[16];
        MutableByteSpan ipkSpan(ipk);
        EXPECT_EQ(node.groups.GetIpkOperationalKey(index, ipkSpan), CHIP_ERROR_KEY_NOT_FOUND);
        EXPECT_TRUE(storage.values.empty());
        EXPECT_EQ(node.recorder.events, (std::vector<std::string>{"updated 1"}));

        // The same fabric can be added again, on the same index.
        ASSERT_EQ(node.AddFabric(ca, 7, index), CHIP_NO_ERROR);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(node.table.CommitPendingFabricData(), CHIP_NO_ERROR);
    });
}

TEST(FabricTable, FailedCommitRevertsAndStoresNothing) {
    MapStorage storage;
    Booted([&] {
        TestCA ca(5);
        Node node(storage);
        FabricIndex index = 0;
        ASSERT_EQ(node.AddFabric(ca, 7, index), CHIP_NO_ERROR);
        storage.failWritesOf = {"g/fl"}; // the record lands, the index list does not
        EXPECT_EQ(node.table.CommitPendingFabricData(), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
        EXPECT_EQ(node.table.FabricCount(), 0);
        EXPECT_EQ(node.table.FindFabricWithIndex(index), nullptr);
        EXPECT_TRUE(storage.values.empty());
        EXPECT_EQ(node.recorder.events, (std::vector<std::string>{"updated 1"}));
    });
}

TEST(FabricTable, DamagedEntryIsSkippedWithALogLine) {
    MapStorage storage;
    Booted([&] {
        TestCA first(1), second(2);
        Node node(storage);
        FabricIndex index = 0;
        ASSERT_EQ(node.AddFabric(first, 10, index), CHIP_NO_ERROR);
        ASSERT_EQ(node.table.CommitPendingFabricData(), CHIP_NO_ERROR);
        ASSERT_EQ(node.AddFabric(second, 20, index), CHIP_NO_ERROR);
        ASSERT_EQ(node.table.CommitPendingFabricData(), CHIP_NO_ERROR);
    }, 1);
    // A bit of the first fabric's NOC signature flipped (the record ends with the NOC's end,
    // the key pair, the vendor id and the structure's end).
    const std::vector<uint8_t> original = storage.values["f/1/c"];
    storage.values["f/1/c"][original.size() - 120] ^= 0x01;
    Booted([&] {
        LogCapture log;
        Node node(storage);
        ASSERT_EQ(node.table.FabricCount(), 1);
        EXPECT_EQ(node.table.begin()->GetNodeId(), 20u);
        EXPECT_TRUE(log.Contains("Fabric 1: stored entry damaged")) << log.text;
        // Nothing stored was thrown away.
        EXPECT_TRUE(storage.values.count("f/1/c"));
    }, 2);
}

TEST(FabricTable, RefusesWhatCannotBeAFabric) {
    MapStorage storage;
    Booted([&] {
        TestCA ca(0xAB);
        Node node(storage);
        FabricIndex index = 0;
        ASSERT_EQ(node.AddFabric(ca, 1, index), CHIP_NO_ERROR);
        ASSERT_EQ(node.table.CommitPendingFabricData(), CHIP_NO_ERROR);

        uint8_t csr[256];
        MutableByteSpan csrSpan(csr);
        chip::Crypto::P256Keypair other;
        ASSERT_EQ(other.Initialize(chip::Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);

        // A NOC before any root.
        ASSERT_EQ(node.table.AllocatePendingOperationalKey(NullOptional, csrSpan), CHIP_NO_ERROR);
        EXPECT_EQ(node.table.AddNewPendingFabricWithOperationalKeystore(S(ca.Noc(CsrPublicKey(csrSpan), 2)), S(ca.icac),
                                                                        VendorId::TestVendor1, &index),
                  CHIP_ERROR_INCORRECT_STATE);
        // A root that is not one.
        EXPECT_EQ(node.table.AddNewPendingTrustedRootCert(S(ca.icac)), CHIP_ERROR_WRONG_CERT_TYPE);
        ASSERT_EQ(node.table.AddNewPendingTrustedRootCert(S(ca.rcac)), CHIP_NO_ERROR);
        // A NOC for a key that is not the pending one.
        EXPECT_EQ(node.table.AddNewPendingFabricWithOperationalKeystore(S(ca.Noc(PublicKeyOf(other), 2)), S(ca.icac),
                                                                        VendorId::TestVendor1, &index),
                  CHIP_ERROR_INVALID_PUBLIC_KEY);
        // The fabric this node already belongs to.
        EXPECT_EQ(node.table.AddNewPendingFabricWithOperationalKeystore(S(ca.Noc(CsrPublicKey(csrSpan), 2)), S(ca.icac),
                                                                        VendorId::TestVendor1, &index),
                  CHIP_ERROR_FABRIC_EXISTS);
        // A vendor that may not own a fabric.
        TestCA another(0xAC);
        node.table.RevertPendingFabricData();
        csrSpan = MutableByteSpan(csr);
        ASSERT_EQ(node.table.AllocatePendingOperationalKey(NullOptional, csrSpan), CHIP_NO_ERROR);
        ASSERT_EQ(node.table.AddNewPendingTrustedRootCert(S(another.rcac)), CHIP_NO_ERROR);
        EXPECT_EQ(node.table.AddNewPendingFabricWithOperationalKeystore(S(another.Noc(CsrPublicKey(csrSpan), 2)),
                                                                        S(another.icac), VendorId::Common, &index),
                  CHIP_ERROR_INVALID_ARGUMENT);
        node.table.RevertPendingFabricData();

        // Five fabrics fill the table.
        for(uint64_t fabric = 2; fabric <= 5; fabric++) {
            TestCA more(fabric);
            ASSERT_EQ(node.AddFabric(more, 1, index), CHIP_NO_ERROR);
            ASSERT_EQ(node.table.CommitPendingFabricData(), CHIP_NO_ERROR);
        }
        TestCA sixth(6);
        EXPECT_EQ(node.AddFabric(sixth, 1, index), CHIP_ERROR_NO_MEMORY);
        EXPECT_EQ(node.table.FabricCount(), kMaxFabrics);
    });
}

// UpdateNOC: a new key and NOC for a committed fabric, the old ones until the commit.
TEST(FabricTable, UpdatedNocReplacesTheOldOneOnCommit) {
    MapStorage storage;
    Booted([&] {
        TestCA ca(0x77);
        Node node(storage);
        FabricIndex index = 0;
        ASSERT_EQ(node.AddFabric(ca, 1, index), CHIP_NO_ERROR);
        ASSERT_EQ(node.table.CommitPendingFabricData(), CHIP_NO_ERROR);
        node.recorder.events.clear();

        uint8_t csr[256];
        MutableByteSpan csrSpan(csr);
        ASSERT_EQ(node.table.AllocatePendingOperationalKey(MakeOptional(index), csrSpan), CHIP_NO_ERROR);
        const Bytes noc = ca.Noc(CsrPublicKey(csrSpan), 99);
        TestCA otherFabric(0x78);
        EXPECT_EQ(node.table.UpdatePendingFabricWithOperationalKeystore(index, S(otherFabric.Noc(CsrPublicKey(csrSpan), 99)),
                                                                        S(otherFabric.icac)),
                  CHIP_ERROR_CA_CERT_NOT_FOUND);
        ASSERT_EQ(node.table.UpdatePendingFabricWithOperationalKeystore(index, S(noc), S(ca.icac)), CHIP_NO_ERROR);
        EXPECT_TRUE(node.table.HasPendingFabricUpdate());
        EXPECT_EQ(node.table.FindFabricWithIndex(index)->GetNodeId(), 99u); // what CASE sees
        EXPECT_EQ(node.table.begin()->GetNodeId(), 1u);                     // still committed
        ASSERT_EQ(node.table.CommitPendingFabricData(), CHIP_NO_ERROR);
        EXPECT_EQ(node.recorder.events, (std::vector<std::string>{"updated 1", "committed 1"}));
        EXPECT_EQ(node.table.begin()->GetNodeId(), 99u);
        EXPECT_EQ(Fetch(&FabricTable::FetchNOCCert, node.table, index), noc);
    });
}

TEST(FabricTable, DeleteTellsDelegatesAndClearsStorage) {
    MapStorage storage;
    Booted([&] {
        TestCA a(1), b(2);
        Node node(storage);
        FabricIndex first = 0, second = 0;
        ASSERT_EQ(node.AddFabric(a, 1, first), CHIP_NO_ERROR);
        ASSERT_EQ(node.table.CommitPendingFabricData(), CHIP_NO_ERROR);
        ASSERT_EQ(node.AddFabric(b, 1, second), CHIP_NO_ERROR);
        ASSERT_EQ(node.table.CommitPendingFabricData(), CHIP_NO_ERROR);
        ASSERT_EQ(node.table.SetFabricLabel(second, CharSpanFromLiteral("Kitchen")), CHIP_NO_ERROR);
        node.recorder.events.clear();

        ASSERT_EQ(node.table.Delete(first), CHIP_NO_ERROR);
        EXPECT_EQ(node.recorder.events, (std::vector<std::string>{"will remove 1", "removed 1"}));
        EXPECT_EQ(storage.Keys(), (std::set<std::string>{"g/fl", "g/lkgt", "f/2/c", "f/2/k"}));
        EXPECT_EQ(node.table.Delete(first), CHIP_ERROR_NOT_FOUND);
    }, 1);
    Booted([&] {
        Node node(storage);
        ASSERT_EQ(node.table.FabricCount(), 1);
        EXPECT_EQ(node.table.begin()->GetFabricIndex(), 2);
        EXPECT_EQ(std::string(node.table.begin()->GetFabricLabel().data(), node.table.begin()->GetFabricLabel().size()),
                  "Kitchen");
        // Indexes are not reused while the counter has not wrapped.
        TestCA c(3);
        FabricIndex index = 0;
        ASSERT_EQ(node.AddFabric(c, 1, index), CHIP_NO_ERROR);
        EXPECT_EQ(index, 3);
        node.table.DeleteAllFabrics();
        EXPECT_EQ(node.table.FabricCount(), 0);
        EXPECT_EQ(storage.Keys(), (std::set<std::string>{"g/fl", "g/lkgt"}));
    }, 2);
}

} // namespace
