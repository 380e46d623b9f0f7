// Store throughput, in memory and through an image file, and wear after many increments.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nvm3/flash_sim.h"
#include "nvm3/nvm3_store.h"

namespace {

struct Fixture {
    explicit Fixture(bool with_image) : flash(flash_sim_alloc(NVM3_DEFAULT_FLASH_SIZE, NVM3_DEFAULT_PAGE_SIZE)) {
        if(with_image) {
            path = "/tmp/nvm3_bench_" + std::to_string(getpid()) + ".img";
            unlink(path.c_str());
            flash_sim_attach_image(flash, path.c_str(), nullptr);
        }
        store = std::make_unique<nvm3::Store>(flash);
        (void)store->open();
        // A store as the device keeps it: a bond, Matter objects, counters.
        std::vector<uint8_t> data(400, 0x5A);
        (void)store->write_data(0x10001, data.data(), 116);
        for(uint32_t k = 0; k < 30; k++) (void)store->write_data(0x87500 + k, data.data(), 100 + 10 * k);
        (void)store->write_counter(0x87400, 0);
    }
    ~Fixture() {
        store.reset();
        flash_sim_free(flash);
        if(!path.empty()) unlink(path.c_str());
    }
    FlashSim* flash;
    std::unique_ptr<nvm3::Store> store;
    std::string path;
};

void BM_ReadData(benchmark::State& state) {
    Fixture f(false);
    uint8_t buf[116];
    for(auto _ : state) {
        benchmark::DoNotOptimize(f.store->read_data(0x10001, buf, sizeof(buf)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadData);

void BM_WriteData(benchmark::State& state) {
    Fixture f(state.range(1) != 0);
    std::vector<uint8_t> data(size_t(state.range(0)), 0xA5);
    // Overwrites over a few keys, as many as keep the store well below full.
    const uint32_t keys = std::max<uint32_t>(1, std::min<uint32_t>(30, 12000 / nvm3::data_record_size(data.size())));
    uint32_t k = 0;
    for(auto _ : state) {
        data[0] = uint8_t(k);
        if(f.store->write_data(0x87600 + k % keys, data.data(), data.size()) != Nvm3StatusOk) {
            state.SkipWithError("write");
            break;
        }
        k++;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteData)->ArgNames({"size", "image"})->Args({116, 0})->Args({1024, 0})->Args({4092, 0})->Args({116, 1});

void BM_IncrementCounter(benchmark::State& state) {
    Fixture f(state.range(0) != 0);
    for(auto _ : state) {
        if(f.store->increment_counter(0x87400, nullptr) != Nvm3StatusOk) {
            state.SkipWithError("increment");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IncrementCounter)->ArgName("image")->Arg(0)->Arg(1);

void BM_Open(benchmark::State& state) {
    Fixture f(false);
    for(auto _ : state) {
        nvm3::Store store(f.flash);
        benchmark::DoNotOptimize(store.open());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Open);

// Erase counts of the pages after 100,000 increments beside static objects.
void BM_WearAfter100kIncrements(benchmark::State& state) {
    for(auto _ : state) {
        Fixture f(false);
        for(int i = 0; i < 100000; i++) {
            if(f.store->increment_counter(0x87400, nullptr) != Nvm3StatusOk) state.SkipWithError("increment");
        }
        uint32_t lo = UINT32_MAX, hi = 0;
        double sum = 0;
        for(size_t p = 0; p < flash_sim_get_page_count(f.flash); p++) {
            uint32_t n = flash_sim_get_erase_count(f.flash, p);
            lo = std::min(lo, n);
            hi = std::max(hi, n);
            sum += n;
        }
        state.counters["erases_min"] = lo;
        state.counters["erases_max"] = hi;
        state.counters["erases_mean"] = sum / double(flash_sim_get_page_count(f.flash));
    }
}
BENCHMARK(BM_WearAfter100kIncrements)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
