// CASE between our responder (the device, commissioned into a fabric) and an initiator of the
// tests' own: a full handshake with equal keys on both sides, resumption after a reboot of the
// device, and the refusals (no shared root, a forged or misissued controller identity, malformed
// messages), each answered with its status report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "matter/credentials/FabricTable.h"
#include "matter/credentials/GroupDataProvider.h"
#include "matter/credentials/tests/cert_testing.h"
#include "matter/credentials/tests/storage_testing.h"
#include "matter/secure_channel/CASESession.h"
#include "matter/secure_channel/SessionResumptionStorage.h"
#include "matter/secure_channel/tests/case_initiator.h"

namespace {

using namespace chip;
using namespace chip::Credentials;
using namespace cert_testing;
using case_testing::Initiator;
using crypto_testing::Booted;
using crypto_testing::Hex;
using storage_testing::MapStorage;

constexpr FabricId kFabricId = 0xFAB0000000000A01;
constexpr NodeId kDeviceNodeId = 0x00000000DE0C0001;
constexpr NodeId kControllerNodeId = 0x000000000001B669;
const Bytes kIpkEpochKey = Hex("4a71cd6ab9d2a36f23b0a84d1e4bb2f0");

ByteSpan S(const Bytes& bytes) { return ByteSpan(bytes.data(), bytes.size()); }

struct Sink : CaseSessionSink {
    uint16_t nextId = 0x0101;
    std::vector<CaseSessionEstablished> sessions;
    std::vector<Bytes> keys;
    CHIP_ERROR AllocateLocalSessionId(uint16_t& id) override {
        id = nextId++;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR OnCaseSessionEstablished(const CaseSessionEstablished& session) override {
        sessions.push_back(session);
        keys.emplace_back(session.sessionKeys, session.sessionKeys + sizeof(session.sessionKeys));
        return CHIP_NO_ERROR;
    }
};

// The device: its fabric table, IPK and resumption state over `storage`, and a CASE responder.
struct Device {
    FabricTable fabrics;
    GroupDataProvider groups;
    SessionResumptionStorage resumption;
    Sink sink;
    CASESession session;

    explicit Device(MapStorage& storage) {
        FabricTable::InitParams params;
        params.storage = &storage;
        EXPECT_EQ(fabrics.Init(params), CHIP_NO_ERROR);
        EXPECT_EQ(groups.Init(&storage, &fabrics), CHIP_NO_ERROR);
        EXPECT_EQ(resumption.Init(&storage), CHIP_NO_ERROR);
        EXPECT_EQ(fabrics.AddFabricDelegate(&resumption), CHIP_NO_ERROR);
        CASESession::Context context;
        context.fabrics = &fabrics;
        context.groups = &groups;
        context.resumption = &resumption;
        context.sink = &sink;
        context.localParams.present = true;
        session.Init(context);
    }
    ~Device() {
        groups.Shutdown();
        fabrics.Shutdown();
    }

    void Commission(const TestCA& ca) {
        uint8_t csr[256];
        MutableByteSpan csrSpan(csr);
        ASSERT_EQ(fabrics.AllocatePendingOperationalKey(NullOptional, csrSpan), CHIP_NO_ERROR);
        ASSERT_EQ(fabrics.AddNewPendingTrustedRootCert(S(ca.rcac)), CHIP_NO_ERROR);
        FabricIndex index = 0;
        ASSERT_EQ(fabrics.AddNewPendingFabricWithOperationalKeystore(S(ca.Noc(CsrPublicKey(csrSpan), kDeviceNodeId)), S(ca.icac),
                                                                     VendorId::TestVendor1, &index),
                  CHIP_NO_ERROR);
        ASSERT_EQ(groups.SetIpkEpochKey(index, S(kIpkEpochKey)), CHIP_NO_ERROR);
        ASSERT_EQ(fabrics.CommitPendingFabricData(), CHIP_NO_ERROR);
    }

    // One message in, the reply out.
    CHIP_ERROR Receive(CASE::MsgType type, const Bytes& message, uint8_t& replyType, Bytes& reply) {
        reply.assign(CASE::kMaxSigmaLength, 0);
        MutableByteSpan span(reply.data(), reply.size());
        CHIP_ERROR err = session.HandleMessage(uint8_t(type), S(message), replyType, span);
        reply.resize(span.size());
        return err;
    }
};

// A controller of the fabric: its key, NOC (with two CATs) and the fabric's ICAC.
struct Controller {
    Crypto::P256Keypair key;
    Initiator initiator;
    explicit Controller(const TestCA& ca) {
        EXPECT_EQ(key.Initialize(Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        initiator.rcac = ca.rcac;
        initiator.icac = ca.icac;
        initiator.noc = ca.Noc(PublicKeyOf(key), kControllerNodeId, {0x00010001, 0xABCD0002});
        initiator.opKey = &key;
        initiator.ipkEpochKey = kIpkEpochKey;
        initiator.fabricId = ca.fabricId;
        initiator.peerNodeId = kDeviceNodeId;
    }
};

CASE::StatusReport Status(uint8_t type, const Bytes& reply) {
    EXPECT_EQ(type, uint8_t(CASE::MsgType::StatusReport));
    CASE::StatusReport status;
    EXPECT_EQ(CASE::StatusReport::Parse(S(reply), status), CHIP_NO_ERROR);
    return status;
}

// Seeds for the CASE fuzz target, when asked for (TAMBER_CASE_SEEDS=dir).
void KeepSeed(const char* name, const Bytes& bytes) {
    const char* dir = getenv("TAMBER_CASE_SEEDS");
    if(dir == nullptr) return;
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                          std::streamsize(bytes.size()));
}

TEST(CaseSession, FullHandshakeThenResumptionAfterTheDeviceReboots) {
    MapStorage storage;
    Bytes resumptionId, secret, random;
    Booted([&] {
        TestCA ca(kFabricId);
        Device device(storage);
        device.Commission(ca);
        Controller controller(ca);
        uint8_t type = 0;
        Bytes reply;

        const Bytes sigma1 = controller.initiator.Sigma1();
        ASSERT_EQ(device.Receive(CASE::MsgType::Sigma1, sigma1, type, reply), CHIP_NO_ERROR);
        ASSERT_EQ(type, uint8_t(CASE::MsgType::Sigma2));
        const Bytes sigma3 = controller.initiator.Sigma3(reply);
        ASSERT_FALSE(sigma3.empty()) << "the controller refused Sigma2";
        EXPECT_EQ(controller.initiator.responderNodeId, kDeviceNodeId);
        EXPECT_TRUE(device.sink.sessions.empty());
        ASSERT_EQ(device.Receive(CASE::MsgType::Sigma3, sigma3, type, reply), CHIP_NO_ERROR);
        const CASE::StatusReport status = Status(type, reply);
        EXPECT_EQ(status.generalCode, CASE::StatusReport::kSuccess);
        EXPECT_EQ(status.protocolCode, CASE::StatusReport::kSessionEstablishmentSuccess);

        ASSERT_EQ(device.sink.sessions.size(), 1u);
        const CaseSessionEstablished& session = device.sink.sessions[0];
        EXPECT_EQ(device.sink.keys[0], controller.initiator.sessionKeys);
        EXPECT_EQ(session.peerNodeId, kControllerNodeId);
        EXPECT_EQ(session.localNodeId, kDeviceNodeId);
        EXPECT_EQ(session.fabricIndex, 1);
        EXPECT_EQ(session.peerSessionId, 0x1234);
        EXPECT_EQ(session.localSessionId, controller.initiator.responderSessionId);
        EXPECT_TRUE(session.peerCATs.Contains(0xABCD0002));
        EXPECT_TRUE(session.peerParams.present);
        EXPECT_EQ(session.peerParams.mrp.idleRetransTimeout, 5000u);
        EXPECT_FALSE(session.resumed);
        EXPECT_EQ(device.session.GetState(), CASESession::State::kIdle);
        EXPECT_TRUE(storage.values.count("r/0"));

        KeepSeed("sigma1", case_testing::Cat({Bytes{0x00}, sigma1}));
        KeepSeed("sigma3", case_testing::Cat({Bytes{0x01}, sigma3}));
        resumptionId = controller.initiator.resumptionId;
        secret = controller.initiator.secret;
    }, 1);

    // The device rebooted; the controller still holds its resumption id and secret.
    Booted([&] {
        TestCA unused(1);
        Device device(storage);
        ASSERT_EQ(device.fabrics.FabricCount(), 1);
        Crypto::P256Keypair key;
        Initiator initiator;
        uint8_t rcac[kMaxCHIPCertLength];
        MutableByteSpan rcacSpan(rcac);
        ASSERT_EQ(device.fabrics.FetchRootCert(1, rcacSpan), CHIP_NO_ERROR);
        initiator.rcac = Bytes(rcacSpan.data(), rcacSpan.data() + rcacSpan.size());
        initiator.ipkEpochKey = kIpkEpochKey;
        initiator.fabricId = kFabricId;
        initiator.peerNodeId = kDeviceNodeId;
        initiator.resumptionId = resumptionId;
        initiator.secret = secret;
        uint8_t type = 0;
        Bytes reply;

        const Bytes sigma1 = initiator.Sigma1(true);
        ASSERT_EQ(device.Receive(CASE::MsgType::Sigma1, sigma1, type, reply), CHIP_NO_ERROR);
        ASSERT_EQ(type, uint8_t(CASE::MsgType::Sigma2Resume));
        ASSERT_TRUE(initiator.Resumed(reply)) << "the Sigma2Resume MIC does not prove the secret";
        EXPECT_TRUE(device.sink.sessions.empty()); // until the controller confirms
        CASE::StatusReport success;
        Bytes successBytes(8);
        MutableByteSpan successSpan(successBytes.data(), successBytes.size());
        ASSERT_EQ(success.Encode(successSpan), CHIP_NO_ERROR);
        ASSERT_EQ(device.Receive(CASE::MsgType::StatusReport, successBytes, type, reply), CHIP_NO_ERROR);
        EXPECT_TRUE(reply.empty());
        ASSERT_EQ(device.sink.sessions.size(), 1u);
        EXPECT_TRUE(device.sink.sessions[0].resumed);
        EXPECT_EQ(device.sink.keys[0], initiator.sessionKeys);
        EXPECT_EQ(device.sink.sessions[0].peerNodeId, kControllerNodeId);
        EXPECT_TRUE(device.sink.sessions[0].peerCATs.Contains(0x00010001));
        KeepSeed("sigma1_resume", case_testing::Cat({Bytes{0x00}, sigma1}));

        // The old id was used up: quoting it again gets a full handshake.
        initiator.resumptionId = resumptionId;
        ASSERT_EQ(device.Receive(CASE::MsgType::Sigma1, initiator.Sigma1(true), type, reply), CHIP_NO_ERROR);
        EXPECT_EQ(type, uint8_t(CASE::MsgType::Sigma2));
    }, 2);
}

TEST(CaseSession, ResumptionWithAWrongMicFallsBackToAFullHandshake) {
    MapStorage storage;
    Booted([&] {
        TestCA ca(kFabricId);
        Device device(storage);
        device.Commission(ca);
        Controller controller(ca);
        uint8_t type = 0;
        Bytes reply;
        ASSERT_EQ(device.Receive(CASE::MsgType::Sigma1, controller.initiator.Sigma1(), type, reply), CHIP_NO_ERROR);
        ASSERT_EQ(device.Receive(CASE::MsgType::Sigma3, controller.initiator.Sigma3(reply), type, reply), CHIP_NO_ERROR);
        controller.initiator.secret[0] ^= 0x01; // a secret the device never shared
        ASSERT_EQ(device.Receive(CASE::MsgType::Sigma1, controller.initiator.Sigma1(true), type, reply), CHIP_NO_ERROR);
        EXPECT_EQ(type, uint8_t(CASE::MsgType::Sigma2));
    });
}

// What the device answers when the controller is not who it must be.
TEST(CaseSession, RefusalsAreAnsweredWithTheirStatus) {
    struct Case {
        const char* name;
        // Runs the handshake up to the device's refusal; returns the device's last reply.
        std::function<CHIP_ERROR(Device&, Controller&, const TestCA&, uint8_t&, Bytes&)> run;
        uint16_t protocolCode;
    };
    const Case cases[] = {
        {"a controller of another fabric's root",
         [](Device& device, Controller&, const TestCA&, uint8_t& type, Bytes& reply) {
             TestCA other(kFabricId);
             Controller stranger(other);
             return device.Receive(CASE::MsgType::Sigma1, stranger.initiator.Sigma1(), type, reply);
         },
         CASE::StatusReport::kNoSharedTrustRoots},
        {"a controller with the wrong IPK",
         [](Device& device, Controller& controller, const TestCA&, uint8_t& type, Bytes& reply) {
             controller.initiator.ipkEpochKey[3] ^= 0x01;
             return device.Receive(CASE::MsgType::Sigma1, controller.initiator.Sigma1(), type, reply);
         },
         CASE::StatusReport::kNoSharedTrustRoots},
        {"a bad signature in Sigma3",
         [](Device& device, Controller& controller, const TestCA&, uint8_t& type, Bytes& reply) {
             ReturnErrorOnFailure(device.Receive(CASE::MsgType::Sigma1, controller.initiator.Sigma1(), type, reply));
             return device.Receive(CASE::MsgType::Sigma3, controller.initiator.Sigma3(reply, {}, true), type, reply);
         },
         CASE::StatusReport::kInvalidParameter},
        {"a controller NOC with a bad signature",
         [](Device& device, Controller& controller, const TestCA&, uint8_t& type, Bytes& reply) {
             Bytes forged = controller.initiator.noc;
             forged[forged.size() - 10] ^= 0x01;
             ReturnErrorOnFailure(device.Receive(CASE::MsgType::Sigma1, controller.initiator.Sigma1(), type, reply));
             return device.Receive(CASE::MsgType::Sigma3, controller.initiator.Sigma3(reply, forged), type, reply);
         },
         CASE::StatusReport::kInvalidParameter},
        {"a controller NOC of another fabric under the same root",
         [](Device& device, Controller& controller, const TestCA& ca, uint8_t& type, Bytes& reply) {
             CertSpec spec = ca.NocSpec(PublicKeyOf(controller.key), kControllerNodeId);
             spec.subject[1].value = kFabricId + 1;
             const Bytes otherFabric = Issue(spec, ca.NocSigner());
             ReturnErrorOnFailure(device.Receive(CASE::MsgType::Sigma1, controller.initiator.Sigma1(), type, reply));
             return device.Receive(CASE::MsgType::Sigma3, controller.initiator.Sigma3(reply, otherFabric), type, reply);
         },
         CASE::StatusReport::kInvalidParameter},
        {"a Sigma1 cut short",
         [](Device& device, Controller& controller, const TestCA&, uint8_t& type, Bytes& reply) {
             Bytes sigma1 = controller.initiator.Sigma1();
             sigma1.resize(sigma1.size() - 3);
             return device.Receive(CASE::MsgType::Sigma1, sigma1, type, reply);
         },
         CASE::StatusReport::kInvalidParameter},
        {"an ephemeral key off the curve",
         [](Device& device, Controller& controller, const TestCA&, uint8_t& type, Bytes& reply) {
             Bytes sigma1 = controller.initiator.Sigma1();
             const Bytes key(controller.initiator.ephemeral.Pubkey().ConstBytes(),
                             controller.initiator.ephemeral.Pubkey().ConstBytes() + 65);
             auto at = std::search(sigma1.begin(), sigma1.end(), key.begin(), key.end());
             at[40] ^= 0x01;
             return device.Receive(CASE::MsgType::Sigma1, sigma1, type, reply);
         },
         CASE::StatusReport::kInvalidParameter},
        {"a Sigma3 before any Sigma1",
         [](Device& device, Controller&, const TestCA&, uint8_t& type, Bytes& reply) {
             return device.Receive(CASE::MsgType::Sigma3, Bytes{0x15, 0x18}, type, reply);
         },
         CASE::StatusReport::kInvalidParameter},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapStorage storage;
        Booted([&] {
            TestCA ca(kFabricId);
            Device device(storage);
            device.Commission(ca);
            Controller controller(ca);
            uint8_t type = 0;
            Bytes reply;
            EXPECT_NE(c.run(device, controller, ca, type, reply), CHIP_NO_ERROR);
            const CASE::StatusReport status = Status(type, reply);
            EXPECT_EQ(status.generalCode, CASE::StatusReport::kFailure);
            EXPECT_EQ(status.protocolCode, c.protocolCode);
            EXPECT_TRUE(device.sink.sessions.empty());
            EXPECT_EQ(device.session.GetState(), CASESession::State::kIdle);
            EXPECT_FALSE(storage.values.count("r/0"));
        });
    }
}

} // namespace
