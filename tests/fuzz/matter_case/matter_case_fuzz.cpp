// Untrusted input to CASE and the certificate decoder, on a freshly booted runtime per input.
// Octet 0 picks what the rest is:
//   0  a Sigma1 to a commissioned device's responder: it answers with Sigma2, Sigma2Resume or a
//      status report, never more than the reply's room, and never makes a session
//   1  a Sigma3 (and 2: a TBEData3) as parsed: what parses encodes back to the same bytes
//   3  a certificate from outside: what decodes converts to X.509 and fits its bound
// Findings: any stop of the runtime, sanitizer report, or broken promise above.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "matter/credentials/CHIPCert.h"
#include "matter/credentials/FabricTable.h"
#include "matter/credentials/GroupDataProvider.h"
#include "matter/credentials/tests/cert_testing.h"
#include "matter/credentials/tests/storage_testing.h"
#include "matter/secure_channel/CASEMessages.h"
#include "matter/secure_channel/CASESession.h"
#include "testing/firmware_fuzz.h"
#include "testing/harness.h"
#include "vexo_hal/host_entropy.h"
#include "vexo_hal/random.h"

namespace {

using namespace chip;

constexpr size_t INPUT_MAX = 1200;

void check(bool ok, const char* what) {
    if(!ok) firmware_fuzz::finding(what, "");
}

struct Sink : CaseSessionSink {
    CHIP_ERROR AllocateLocalSessionId(uint16_t& id) override {
        id = 1;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR OnCaseSessionEstablished(const CaseSessionEstablished&) override {
        check(false, "a session from one fuzzed message");
        return CHIP_NO_ERROR;
    }
};

// A device commissioned into the fabric the CASE tests use, made in the same order from the
// same seeded random bytes: the Sigma1 seeds recorded there reach this device's destination id.
void RunSigma1(ByteSpan input) {
    storage_testing::MapStorage storage;
    cert_testing::TestCA ca(0xFAB0000000000A01);
    FabricTable fabrics;
    FabricTable::InitParams params;
    params.storage = &storage;
    check(fabrics.Init(params) == CHIP_NO_ERROR, "fabric table init");
    Credentials::GroupDataProvider groups;
    check(groups.Init(&storage, &fabrics) == CHIP_NO_ERROR, "groups init");
    uint8_t csr[256];
    MutableByteSpan csrSpan(csr);
    FabricIndex index = 0;
    check(fabrics.AllocatePendingOperationalKey(NullOptional, csrSpan) == CHIP_NO_ERROR, "CSR");
    check(fabrics.AddNewPendingTrustedRootCert(ByteSpan(ca.rcac.data(), ca.rcac.size())) == CHIP_NO_ERROR, "root");
    const std::vector<uint8_t> deviceNoc = ca.Noc(cert_testing::CsrPublicKey(csrSpan), 0x00000000DE0C0001);
    check(fabrics.AddNewPendingFabricWithOperationalKeystore(ByteSpan(deviceNoc.data(), deviceNoc.size()),
                                                             ByteSpan(ca.icac.data(), ca.icac.size()), VendorId::TestVendor1,
                                                             &index) == CHIP_NO_ERROR,
          "NOC");
    static const uint8_t kIpk[] = {0x4a, 0x71, 0xcd, 0x6a, 0xb9, 0xd2, 0xa3, 0x6f,
                                   0x23, 0xb0, 0xa8, 0x4d, 0x1e, 0x4b, 0xb2, 0xf0};
    check(groups.SetIpkEpochKey(index, ByteSpan(kIpk)) == CHIP_NO_ERROR, "IPK");
    check(fabrics.CommitPendingFabricData() == CHIP_NO_ERROR, "commit");

    Sink sink;
    CASESession session;
    CASESession::Context context;
    context.fabrics = &fabrics;
    context.groups = &groups;
    context.sink = &sink;
    session.Init(context);
    std::vector<uint8_t> reply(CASE::kMaxSigmaLength);
    MutableByteSpan replySpan(reply.data(), reply.size());
    uint8_t type = 0;
    (void)session.HandleMessage(uint8_t(CASE::MsgType::Sigma1), input, type, replySpan);
    check(replySpan.size() <= reply.size(), "reply beyond its room");
    check(type == uint8_t(CASE::MsgType::Sigma2) || type == uint8_t(CASE::MsgType::StatusReport), "reply type");
    groups.Shutdown();
    fabrics.Shutdown();
}

void RunSigma3(ByteSpan input, bool tbe) {
    std::vector<uint8_t> again(CASE::kMaxSigmaLength + INPUT_MAX);
    MutableByteSpan out(again.data(), again.size());
    if(tbe) {
        CASE::TBEData data;
        if(CASE::ParseTBEData(input, false, data) != CHIP_NO_ERROR) return;
        check(CASE::EncodeTBEData(data, out) == CHIP_NO_ERROR, "a parsed TBEData3 encodes");
    } else {
        CASE::Sigma3 sigma3;
        if(CASE::ParseSigma3(input, sigma3) != CHIP_NO_ERROR) return;
        check(CASE::EncodeSigma3(sigma3, out) == CHIP_NO_ERROR, "a parsed Sigma3 encodes");
    }
    // Members this side does not know are skipped, so only a lossless parse must match.
    if(out.size() == input.size()) check(std::memcmp(out.data(), input.data(), input.size()) == 0, "re-encoded differently");
}

void RunCertificate(ByteSpan input) {
    Credentials::ChipCertificateData cert;
    if(Credentials::DecodeChipCert(input, cert) != CHIP_NO_ERROR) return;
    std::vector<uint8_t> der(Credentials::kMaxDERCertLength);
    MutableByteSpan span(der.data(), der.size());
    check(Credentials::ConvertChipCertToX509Cert(input, span) == CHIP_NO_ERROR, "a decoded certificate converts");
    Credentials::OperationalCertInfo info;
    (void)Credentials::VerifyOperationalCertChain(input, ByteSpan(), input, {}, info);
}

void Run(const uint8_t* data, size_t size) {
    if(size < 1) return;
    const ByteSpan input(data + 1, size - 1);
    tamber_test_run([&] {
        host_entropy_set_seed(1);
        vexo_hal_random_init();
        switch(data[0] % 4) {
        case 0:
            RunSigma1(input);
            break;
        case 1:
            RunSigma3(input, false);
            break;
        case 2:
            RunSigma3(input, true);
            break;
        default:
            RunCertificate(input);
            break;
        }
    });
}

} // namespace

FIRMWARE_FUZZ_TARGET("matter_case_fuzz", INPUT_MAX, Run)
