// Ethernet frames through the co-processor on the real clock: the whole firmware in this
// process, the host on the intercom (host_link), a station on the access point's LAN. Host to
// LAN: frames of one intercom payload (1,019 bytes, the most a host frame may be); LAN to host:
// frames of 1,500 bytes, two intercom frames each. With the line paced at 11,250,000 baud or
// not. The figure to read is line_ratio: frames a second over what the line carries at most for
// that frame (1,098.6 one-frame frames, 549.3 two-frame frames).
//
// TCP goodput: Linux's TCP through the co-processor, iperf3 each way between two network
// namespaces (the real-traffic test's set-up, tests/network/real_traffic_test.sh; needs root).
// The host's interface has an MTU of 1005, so both ways a segment carries 953 bytes of data
// (1005 less the IPv4 header and a TCP header with timestamps) in one intercom frame:
// goodput_ratio is the goodput over 1,098.6 x 953 bytes a second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "firmware.h"
#include "host_link/link.h"
#include "host_link/wifi_client.h"
#include "host_link/wifi_data.h"
#include "nvm/nvm_testing.h"
#include "nwp/crypto_engine.h"
#include "nwp/flash_area.h"
#include "nwp/nwp_host.h"
#include "testing/harness.h"
#include "testing/intercom_testing.h"
#include "testing/lwip_state.h"
#include "vexo_hal/host_serial.h"
#include "world/board.h"
#include "world/lan.h"
#include "world/world.h"

namespace {

constexpr double LINE_FRAMES_PER_SECOND = 11250000.0 / 10 / 1024;
constexpr int FRAMES = 1500;       // per iteration, one way
constexpr int WINDOW = 8;          // LAN frames in flight towards the host
constexpr size_t UP_SIZE = 1019;   // one intercom payload
constexpr size_t DOWN_SIZE = 1500; // two intercom frames
constexpr MediumMac LAN_PC = {0x02, 0x42, 0x00, 0x00, 0x00, 0x10};

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> ipv4_frame(const MediumMac& to, const MediumMac& from, size_t length) {
    std::vector<uint8_t> f(length, 0);
    std::copy(to.begin(), to.end(), f.begin());
    std::copy(from.begin(), from.end(), f.begin() + 6);
    f[12] = 0x08;
    f[14] = 0x45;
    f[16] = uint8_t((length - 14) >> 8);
    f[17] = uint8_t(length - 14);
    for(size_t i = 34; i < length; i++) f[i] = uint8_t(i);
    return f;
}

struct Run {
    bool up = false; // host to LAN
    bool paced = false;
    int lan_received = 0;
    double seconds = 0;
    bool ok = false;
    std::string error;
};

void count_lan_frame(void* context, const uint8_t*, size_t length) {
    auto* run = static_cast<Run*>(context);
    if(length == UP_SIZE) run->lan_received++;
}

void host(Run& run, VexoHalHostSerialPeer* intercom) {
    PeerTransport transport(intercom);
    host_link::Link link(transport);
    host_link::WifiClient wifi(link);
    std::string error;
    if(!link.sync() || !wifi.open(5000, &error) || !link.declare_ready(host_link::IntercomChannelIdWifiData) ||
       !link.await_peer_ready(host_link::IntercomChannelIdWifiData, 5000)) {
        run.error = "the link did not open " + error;
        return;
    }
    WifiRequest request;
    WifiResponse response;
    if(!host_link::wifi_connect_request("Bench", "", WifiSecurityModeOpen, &request, &error) ||
       !wifi.request(request, &response, 30000, &error) || response.status != WifiStatusOk) {
        run.error = "no connection " + error;
        return;
    }
    vexo_hal_host_serial_set_line_rate(VexoHalSerialIdUsart0, run.paced);
    const MediumMac device = std::to_array(nwp_host_wifi_mac().octet);
    const Clock::time_point start = Clock::now();
    const Clock::time_point give_up = start + std::chrono::seconds(60);
    if(run.up) {
        const std::vector<uint8_t> frame = ipv4_frame(LAN_PC, device, UP_SIZE);
        for(int i = 0; i < FRAMES; i++) {
            if(!link.send_frame(host_link::IntercomChannelIdWifiData, frame.data(), frame.size(), 5000)) {
                run.error = "the link did not take a frame";
                return;
            }
            link.pump(0);
        }
        while(run.lan_received < FRAMES) {
            if(Clock::now() > give_up) {
                run.error = "frames were lost on the way to the LAN";
                return;
            }
            link.pump(1);
        }
    } else {
        const std::vector<uint8_t> frame = ipv4_frame(device, LAN_PC, DOWN_SIZE);
        int sent = 0, received = 0;
        host_link::WifiDataJoiner joiner([&](const uint8_t*, size_t size) { received += size == DOWN_SIZE; });
        const WorldLanPort port = world_lan_attach([](void*, const uint8_t*, size_t) {}, nullptr);
        while(received < FRAMES) {
            if(Clock::now() > give_up) {
                run.error = "frames were lost on the way to the host";
                return;
            }
            while(sent < FRAMES && sent - received < WINDOW) {
                world_lan_send(port, frame.data(), frame.size());
                sent++;
            }
            link.pump(1);
            std::vector<uint8_t> payload;
            while(link.receive_frame(host_link::IntercomChannelIdWifiData, payload, 0) == host_link::RxStatus::Ok) {
                joiner.push(payload.data(), payload.size());
            }
        }
        world_lan_detach(port);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = true;
}

void boot_and_run(Run& run) {
    VexoHalHostSerialPeer* intercom = nullptr;
    TamberTestOptions options;
    options.clock = KernelClockReal;
    options.start_reaper = false; // the firmware's "Init" is the reaper
    tamber_test_run_party(
        [&] {
            lwip_state_reset(); // every iteration boots the firmware again in this process
            vexo_hal_host_serial_reset();
            intercom = vexo_hal_host_serial_connect_peer(VexoHalSerialIdUsart0);
            VexoHalHostSerialPeer* log_port = vexo_hal_host_serial_connect_peer(VexoHalSerialIdUlpuart);
            tamber_test_party("LogReader", [log_port] {
                uint8_t buffer[512];
                for(;;) vexo_hal_host_serial_peer_read(log_port, buffer, sizeof buffer, VexoWaitForever);
            });
            world_reset();
            WorldAccessPoint ap;
            ap.bss = MediumBss{"Bench", {0x02, 0x5a, 0, 0, 0, 1}, 6, -40, MediumSecurity::Open};
            std::string error;
            world_ap_add(ap, &error);
            world_lan_attach(count_lan_frame, &run);
            nwp_host_set_identity("wifi-data-bench");
            nwp_flash_area_close();
            nwp_crypto_engine_reset();
            board_reset(BoardSwitchOff);
            firmware_prepare();
        },
        [&] {
            host(run, intercom);
            nvm_testing_reset();
        },
        options);
}

void BM_WifiDataFrames(benchmark::State& state) {
    const bool up = state.range(0) != 0;
    const bool paced = state.range(1) != 0;
    for(auto _ : state) {
        Run run;
        run.up = up;
        run.paced = paced;
        boot_and_run(run);
        if(!run.ok) {
            state.SkipWithError(run.error.c_str());
            break;
        }
        state.SetIterationTime(run.seconds);
        const double fps = FRAMES / run.seconds;
        const double ceiling = up ? LINE_FRAMES_PER_SECOND : LINE_FRAMES_PER_SECOND / 2;
        state.counters["frames_per_s"] = fps;
        state.counters["bytes_per_s"] = fps * double(up ? UP_SIZE : DOWN_SIZE);
        state.counters["line_ratio"] = fps / ceiling;
    }
    state.SetLabel(std::string(up ? "host -> LAN, 1019-byte frames" : "LAN -> host, 1500-byte frames") +
                   (paced ? ", line rate on" : ", line rate off"));
    vexo_hal_host_serial_reset();
}
BENCHMARK(BM_WifiDataFrames)
    ->ArgNames({"up", "paced"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// --- TCP goodput through Linux network namespaces ---------------------------------------------

constexpr double TCP_PAYLOAD_PER_FRAME = 1005 - 20 - 32;

struct Goodput {
    double up_bytes = 0, up_seconds = 0, down_bytes = 0, down_seconds = 0;
    std::string output;
};

bool run_traffic(bool paced, Goodput& g) {
    const std::string command = std::string("TAMBER_TRAFFIC_BYTES=") + std::to_string(4 << 20) +
                                " TAMBER_TRAFFIC_LINE_RATE=" + (paced ? "1" : "0") + " bash " TRAFFIC_SCRIPT " " +
                                TAMBER_FIRMWARE_PATH " " TAMBER_HOST_PATH " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if(!p) return false;
    char buffer[4096];
    size_t n;
    while((n = fread(buffer, 1, sizeof buffer, p)) > 0) g.output.append(buffer, n);
    const int status = pclose(p);
    std::istringstream lines(g.output);
    for(std::string line; std::getline(lines, line);) {
        char direction[32];
        double bytes, seconds;
        if(sscanf(line.c_str(), "GOODPUT %31s %lf %lf", direction, &bytes, &seconds) != 3) continue;
        if(std::string(direction) == "host->LAN") {
            g.up_bytes = bytes, g.up_seconds = seconds;
        } else {
            g.down_bytes = bytes, g.down_seconds = seconds;
        }
    }
    return status == 0 && g.up_seconds > 0 && g.down_seconds > 0;
}

void BM_WifiDataTcpGoodput(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    if(geteuid() != 0) {
        state.SkipWithError("needs root: network namespaces and TAP interfaces");
        return;
    }
    for(auto _ : state) {
        Goodput g;
        if(!run_traffic(paced, g)) {
            const size_t skipped = g.output.find("SKIPPED: ");
            const std::string why = skipped != std::string::npos
                                        ? g.output.substr(skipped, g.output.find('\n', skipped) - skipped)
                                        : "the transfer failed:\n" + g.output.substr(g.output.size() > 2000 ? g.output.size() - 2000 : 0);
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(g.up_seconds + g.down_seconds);
        const double ceiling = LINE_FRAMES_PER_SECOND * TCP_PAYLOAD_PER_FRAME;
        state.counters["up_bytes_per_s"] = g.up_bytes / g.up_seconds;
        state.counters["down_bytes_per_s"] = g.down_bytes / g.down_seconds;
        state.counters["up_goodput_ratio"] = g.up_bytes / g.up_seconds / ceiling;
        state.counters["down_goodput_ratio"] = g.down_bytes / g.down_seconds / ceiling;
    }
    state.SetLabel(std::string("iperf3 TCP, 4 MiB each way (up: host -> LAN)") +
                   (paced ? ", line rate on" : ", line rate off"));
}
BENCHMARK(BM_WifiDataTcpGoodput)
    ->ArgName("paced")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
