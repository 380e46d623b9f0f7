// The device's share of one PASE (SPAKE2+ as the verifier: start, round one, round two, key
// confirmation), and ECDSA signing and verification, with the firmware heap each takes at its
// peak (counter peak_heap_bytes) and the size of the objects a session keeps (object_bytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "matter/core/CHIPMem.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/crypto/tests/crypto_testing.h"
#include "vexo/core/memmgr.h"

namespace {

using namespace chip;
using namespace chip::Crypto;

// The firmware heap's peak use while `step` runs, above what was in use before it. Once per
// boot: the heap keeps one low-water mark, which this lifts the use to first.
template <class Step>
size_t PeakHeapOf(Step&& step) {
    // Just under the mark: a block's header and alignment leave up to 16 bytes of doubt.
    const size_t lift = memmgr_get_free_heap() - memmgr_get_minimum_free_heap();
    void* ballast = lift > 16 ? Platform::MemoryAlloc(lift - 16) : nullptr;
    const size_t start = memmgr_get_free_heap();
    (void) step();
    const size_t peak = start - std::min(start, memmgr_get_minimum_free_heap());
    Platform::MemoryFree(ballast);
    return peak;
}

struct Passcode {
    std::vector<uint8_t> ws = std::vector<uint8_t>(2 * kSpake2p_WS_Length);
    Spake2pVerifier verifier;
    Passcode() {
        const uint8_t salt[] = "SPAKE2P Key Salt";
        (void) Spake2pVerifier::ComputeWS(1000, ByteSpan(salt, 16), 20202021, ws.data(), uint32_t(ws.size()));
        (void) verifier.Generate(1000, ByteSpan(salt, 16), 20202021);
    }
};

// One PASE: the commissioner's part (not timed) and the device's. With `peak`, a run before
// the timed ones that measures the device's peak heap use instead.
bool Pase(benchmark::State& state, const Passcode& passcode, size_t* peak) {
    const uint8_t context[32] = {1};
    auto pause = [&] {
        if(!peak) state.PauseTiming();
    };
    auto resume = [&] {
        if(!peak) state.ResumeTiming();
    };
    pause();
    Spake2p_P256_SHA256_HKDF_HMAC prover;
    (void) prover.Init(context, sizeof(context));
    (void) prover.BeginProver(nullptr, 0, nullptr, 0, passcode.ws.data(), kSpake2p_WS_Length,
                              passcode.ws.data() + kSpake2p_WS_Length, kSpake2p_WS_Length);
    uint8_t X[65], Y[65], cA[32], cB[32];
    size_t xLen = sizeof(X), yLen = sizeof(Y), aLen = sizeof(cA), bLen = sizeof(cB);
    (void) prover.ComputeRoundOne(nullptr, 0, X, &xLen);
    resume();

    Spake2p_P256_SHA256_HKDF_HMAC device;
    auto rounds = [&] {
        (void) device.Init(context, sizeof(context));
        (void) device.BeginVerifier(nullptr, 0, nullptr, 0, passcode.verifier.mW0, sizeof(passcode.verifier.mW0),
                                    passcode.verifier.mL, sizeof(passcode.verifier.mL));
        (void) device.ComputeRoundOne(X, xLen, Y, &yLen);
        (void) device.ComputeRoundTwo(X, xLen, cB, &bLen);
    };
    // The confirmation allocates less than the rounds: the rounds' peak is the exchange's.
    if(peak) {
        *peak = PeakHeapOf(rounds);
    } else {
        rounds();
    }

    pause();
    (void) prover.ComputeRoundTwo(Y, yLen, cA, &aLen);
    resume();
    return device.KeyConfirm(cA, aLen) == CHIP_NO_ERROR;
}

void BM_PaseVerifier(benchmark::State& state) {
    size_t peak = 0;
    crypto_testing::Booted([&] {
        Passcode passcode;
        if(!Pase(state, passcode, &peak)) state.SkipWithError("key confirmation failed");
        for(auto _ : state) {
            if(!Pase(state, passcode, nullptr)) state.SkipWithError("key confirmation failed");
        }
    });
    state.counters["peak_heap_bytes"] = double(peak);
    state.counters["object_bytes"] = double(sizeof(Spake2p_P256_SHA256_HKDF_HMAC));
}
BENCHMARK(BM_PaseVerifier)->Unit(benchmark::kMillisecond);

// One signature (or its verification) by a key pair made beforehand.
void Ecdsa(benchmark::State& state, bool sign) {
    size_t peak = 0;
    crypto_testing::Booted([&] {
        P256Keypair keypair;
        (void) keypair.Initialize(ECPKeyTarget::ECDSA);
        const uint8_t message[64] = {};
        P256ECDSASignature signature;
        (void) keypair.ECDSA_sign_msg(message, sizeof(message), signature);
        auto operation = [&] {
            return sign ? keypair.ECDSA_sign_msg(message, sizeof(message), signature)
                        : keypair.Pubkey().ECDSA_validate_msg_signature(message, sizeof(message), signature);
        };
        peak = PeakHeapOf(operation);
        for(auto _ : state) {
            if(operation() != CHIP_NO_ERROR) state.SkipWithError("ECDSA failed");
        }
    });
    state.counters["peak_heap_bytes"] = double(peak);
    if(sign) state.counters["object_bytes"] = double(sizeof(P256Keypair));
}

void BM_EcdsaSign(benchmark::State& state) { Ecdsa(state, true); }
BENCHMARK(BM_EcdsaSign)->Unit(benchmark::kMillisecond);

void BM_EcdsaVerify(benchmark::State& state) { Ecdsa(state, false); }
BENCHMARK(BM_EcdsaVerify)->Unit(benchmark::kMillisecond);

} // namespace
