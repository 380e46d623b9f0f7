// What pairing costs on the host: the toolbox's functions and a whole LE Secure Connections
// pairing between two sessions (two P-256 key pairs and two DHKeys dominate it).
#include <benchmark/benchmark.h>

#include <cstring>

#include "bluetooth/smp.h"

namespace {

// A linear congruential generator on the uint64_t seed passed as context. Each output byte is the
// top byte of the state after one step, so equal seeds give equal streams. It never reports
// failure.
bool counter_random(void* context, uint8_t* out, size_t size) {
    auto* x = static_cast<uint64_t*>(context);
    for(size_t i = 0; i < size; i++) {
        *x = *x * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = uint8_t(*x >> 56);
    }
    return true;
}

void BM_F5(benchmark::State& state) {
    uint8_t w[32] = {1};
    const SmpKey n1{2}, n2{3};
    const SmpAddress a{0, {1, 2, 3, 4, 5, 6}}, b{1, {6, 5, 4, 3, 2, 0xC1}};
    // Times f5 alone, on fixed inputs.
    for(auto _ : state) benchmark::DoNotOptimize(smp_f5(w, n1, n2, a, b));
}
BENCHMARK(BM_F5);

void BM_P256KeyPairAndDhKey(benchmark::State& state) {
    uint64_t seed = 1;
    SmpP256KeyPair a{}, b{};
    // b's key pair is made once, outside the timed loop. Each iteration then times one new key
    // pair for a, with the seed advancing, plus one DHKey.
    smp_p256_generate(counter_random, &seed, &b);
    uint8_t dhkey[32];
    for(auto _ : state) {
        smp_p256_generate(counter_random, &seed, &a);
        benchmark::DoNotOptimize(smp_p256_dhkey(a.private_key.data(), b.public_key.data(), dhkey));
    }
}
BENCHMARK(BM_P256KeyPairAndDhKey)->Unit(benchmark::kMillisecond);

// Initiator and responder passing their PDUs to each other until both have bonded.
void BM_JustWorksBonding(benchmark::State& state) {
    uint64_t seed_a = 7, seed_b = 9;
    SmpConfig a, b;
    a.random = counter_random;
    a.random_context = &seed_a;
    b.random = counter_random;
    b.random_context = &seed_b;
    const SmpAddress ia{1, {1, 2, 3, 4, 5, 0x46}}, ra{0, {9, 8, 7, 6, 5, 4}};
    for(auto _ : state) {
        SmpSession* i = smp_session_alloc(SmpRoleInitiator, a, ia, ra);
        SmpSession* r = smp_session_alloc(SmpRoleResponder, b, ia, ra);
        smp_pair(i, 0);
        int complete = 0;
        // Twenty rounds bound the exchange in case a session stalls. complete counts the Complete
        // events from both sessions, so the loop stops at 2.
        for(int round = 0; round < 20 && complete < 2; round++) {
            for(SmpSession* from : {i, r}) {
                SmpSession* to = from == i ? r : i;
                SmpEvent e;
                while(smp_next_event(from, &e)) {
                    if(e.type == SmpEventSend) smp_receive(to, e.pdu.data(), e.pdu.size(), 0);
                    // The responder answers with no input and no output, so the agreed method is
                    // Just Works.
                    if(e.type == SmpEventPairingRequest) smp_respond(from, SmpIoNoInputNoOutput, b.auth_req, 0);
                    if(e.type == SmpEventStartEncryption) {
                        // StartEncryption comes from the initiator, so `to` is the responder. It
                        // is told first and therefore sends its keys before the initiator does.
                        smp_encryption_changed(to, true, 0);
                        smp_encryption_changed(from, true, 0);
                    }
                    if(e.type == SmpEventComplete) complete++;
                }
            }
        }
        // Reports the iteration as failed if the 20 rounds ran out before both sides completed.
        if(complete != 2) state.SkipWithError("the pairing did not complete");
        smp_session_free(i);
        smp_session_free(r);
    }
}
BENCHMARK(BM_JustWorksBonding)->Unit(benchmark::kMillisecond);

} // namespace
