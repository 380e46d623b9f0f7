// The cost of the stack's everyday encoding work on the host: a Report Data-sized TLV message
// written and walked, and the onboarding codes made.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "matter/core/TLV.h"
#include "matter/core/setup_payload/ManualSetupPayloadGenerator.h"
#include "matter/core/setup_payload/QRCodeSetupPayloadGenerator.h"

namespace {

using namespace chip;
using namespace chip::TLV;

// A report of eight attribute values, each {data version, path {endpoint, cluster, attribute}, value}.
CHIP_ERROR WriteReport(TLVWriter& writer) {
    TLVType message, reports, report, path;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, message));
    ReturnErrorOnFailure(writer.Put(ContextTag(0), uint32_t(0x12345678)));
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(1), kTLVType_Array, reports));
    for(uint32_t i = 0; i < 8; i++) {
        ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, report));
        ReturnErrorOnFailure(writer.Put(ContextTag(0), uint32_t(0xABCDEF00 + i)));
        ReturnErrorOnFailure(writer.StartContainer(ContextTag(1), kTLVType_List, path));
        ReturnErrorOnFailure(writer.Put(ContextTag(2), uint16_t(1)));
        ReturnErrorOnFailure(writer.Put(ContextTag(3), uint32_t(0x0006)));
        ReturnErrorOnFailure(writer.Put(ContextTag(4), i));
        ReturnErrorOnFailure(writer.EndContainer(path));
        ReturnErrorOnFailure(writer.PutString(ContextTag(2), "Kitchen light"));
        ReturnErrorOnFailure(writer.EndContainer(report));
    }
    ReturnErrorOnFailure(writer.EndContainer(reports));
    ReturnErrorOnFailure(writer.Put(ContextTag(255), uint8_t(12)));
    ReturnErrorOnFailure(writer.EndContainer(message));
    return writer.Finalize();
}

// Every element read, every container entered.
CHIP_ERROR Walk(TLVReader& reader, uint64_t& sum) {
    CHIP_ERROR err;
    while((err = reader.Next()).IsSuccess()) {
        uint64_t value;
        if(reader.Get(value).IsSuccess()) sum += value;
        if(TLVTypeIsContainer(reader.GetType())) {
            TLVType outer;
            ReturnErrorOnFailure(reader.EnterContainer(outer));
            ReturnErrorOnFailure(Walk(reader, sum));
            ReturnErrorOnFailure(reader.ExitContainer(outer));
        }
    }
    return err == CHIP_ERROR_END_OF_TLV ? CHIP_NO_ERROR : err;
}

void BM_TlvWriteReport(benchmark::State& state) {
    std::vector<uint8_t> buffer(1024);
    for(auto _ : state) {
        TLVWriter writer;
        writer.Init(buffer.data(), buffer.size());
        if(!WriteReport(writer).IsSuccess()) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_TlvWriteReport);

void BM_TlvWalkReport(benchmark::State& state) {
    std::vector<uint8_t> buffer(1024);
    TLVWriter writer;
    writer.Init(buffer.data(), buffer.size());
    (void)WriteReport(writer);
    buffer.resize(writer.GetLengthWritten());
    state.counters["bytes"] = double(buffer.size());
    for(auto _ : state) {
        TLVReader reader;
        reader.Init(buffer.data(), buffer.size());
        uint64_t sum = 0;
        if(!Walk(reader, sum).IsSuccess()) state.SkipWithError("walk failed");
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_TlvWalkReport);

void BM_OnboardingCodes(benchmark::State& state) {
    SetupPayload payload;
    payload.vendorID = 0xFFF1;
    payload.productID = 0x8000;
    payload.rendezvousInformation.SetValue(RendezvousInformationFlag::kOnNetwork);
    payload.discriminator.SetLongValue(3840);
    payload.setUpPINCode = 20202021;
    for(auto _ : state) {
        char qr[kQRCodeBufferSize];
        char manual[kManualSetupLongCodeCharLength + 1];
        MutableCharSpan qrSpan(qr), manualSpan(manual);
        (void)QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(qrSpan);
        (void)ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(manualSpan);
        benchmark::DoNotOptimize(qr);
        benchmark::DoNotOptimize(manual);
    }
}
BENCHMARK(BM_OnboardingCodes);

} // namespace
