// Frames through the intercom, both ways at once, on the real clock: the firmware's services
// against the host link library, over the in-process connection and over a pseudo-terminal,
// with the line paced at 11,250,000 baud or not. The figure to read is line_ratio: frames a
// second each way over the 1,098.6 frames of 1024 bytes that the line carries at most.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host_link/link.h"
#include "intercom/intercom_i.h"
#include "testing/harness.h"
#include "testing/intercom_testing.h"
#include "vexo/core/kernel.h"
#include "vexo/core/record.h"
#include "vexo/kernel/kernel.h"

namespace {

constexpr double LINE_FRAMES_PER_SECOND = 11250000.0 / 10 / INTERCOM_FRAME_SIZE;
constexpr int FRAMES = 1000; // each way, per iteration
constexpr uint8_t CHANNEL = host_link::IntercomChannelIdCli;

using Clock = std::chrono::steady_clock;

struct Run {
    std::atomic<int> firmware_received{0};
    std::atomic<bool> host_ready{false};
    double seconds = 0;
    bool ok = false;
};

void count_frame(const void*, size_t, void* context) { static_cast<Run*>(context)->firmware_received++; }

// The firmware's application: one channel, FRAMES frames out as fast as the link takes them.
void firmware_side(Run& run) {
    auto* intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdCli, count_frame, &run);
    static uint8_t payload[INTERCOM_FRAME_DATA_SIZE];
    for(int i = 0; i < FRAMES; i++) {
        if(intercom_tx(channel, payload, sizeof payload, 5000) != sizeof payload) return;
    }
}

// The host: synchronise, then send FRAMES frames while taking the firmware's.
void host_side(host_link::Transport& transport, Run& run) {
    host_link::Link link(transport, host_link::LinkConfig{0});
    int received = 0;
    link.set_frame_observer([&](uint8_t channel, const uint8_t*, size_t) { received += channel == CHANNEL; });
    if(!link.sync() || !link.declare_ready(CHANNEL) || !link.await_peer_ready(CHANNEL, 2000)) return;
    uint8_t payload[host_link::kFramePayloadMax] = {};
    Clock::time_point start = Clock::now();
    Clock::time_point give_up = start + std::chrono::seconds(30);
    for(int sent = 0; sent < FRAMES; sent++) {
        if(!link.send_frame(CHANNEL, payload, sizeof payload, 5000)) return;
        link.pump(0);
    }
    while(received < FRAMES || run.firmware_received < FRAMES) {
        if(Clock::now() > give_up || link.status() != host_link::LinkStatus::Ok) return;
        link.pump(1);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = true;
}

void report(benchmark::State& state, const Run& run, bool paced) {
    if(!run.ok) {
        state.SkipWithError("the exchange did not complete");
        return;
    }
    state.SetIterationTime(run.seconds);
    double fps = FRAMES / run.seconds;
    state.counters["frames_per_s"] = fps;
    state.counters["line_ratio"] = fps / LINE_FRAMES_PER_SECOND;
    state.SetLabel(paced ? "line rate on" : "line rate off");
}

TamberTestOptions real_clock() {
    TamberTestOptions options;
    options.clock = KernelClockReal;
    return options;
}

void BM_IntercomInProcess(benchmark::State& state) {
    bool paced = state.range(0) != 0;
    for(auto _ : state) {
        Run run;
        VexoHalHostSerialPeer* peer = nullptr;
        tamber_test_run_party(
            [&] {
                peer = intercom_testing_boot();
                vexo_hal_host_serial_set_line_rate(VexoHalSerialIdUsart0, paced);
                intercom_testing_start_thread("App", [&] { firmware_side(run); });
            },
            [&] {
                PeerTransport transport(peer);
                host_side(transport, run);
            },
            real_clock());
        report(state, run, paced);
    }
    vexo_hal_host_serial_reset();
}
BENCHMARK(BM_IntercomInProcess)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_IntercomPseudoTerminal(benchmark::State& state) {
    bool paced = state.range(0) != 0;
    for(auto _ : state) {
        Run run;
        vexo_hal_host_serial_reset();
        VexoHalHostSerialConfig config = vexo_hal_host_serial_config_default();
        config.intercom = "pty";
        config.line_rate = paced;
        config.log_file = "/dev/null";
        if(!vexo_hal_host_serial_open(&config)) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        int fd = open(vexo_hal_host_serial_intercom_path(), O_RDWR | O_NOCTTY);
        std::thread host([&] {
            host_link::terminal_device_set_raw(fd);
            host_link::FdTransport transport(fd);
            host_side(transport, run);
            run.host_ready = true;
        });
        tamber_test_run(
            [&] {
                intercom_testing_start_services();
                intercom_testing_start_thread("App", [&] { firmware_side(run); });
                while(!run.host_ready) vexo_delay_ms(10);
            },
            real_clock());
        host.join();
        report(state, run, paced);
    }
    vexo_hal_host_serial_reset();
}
BENCHMARK(BM_IntercomPseudoTerminal)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
