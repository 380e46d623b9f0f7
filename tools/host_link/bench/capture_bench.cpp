// The cost of capturing the intercom: one frame written to a pcap file (flushed, as the capture
// does for every record), against the 0.91 ms a 1024-byte frame takes on the line at
// 11,250,000 baud. The figure to read is line_share: the capture's wall time over the frame's
// (benchmark prints 2.4m for 0.0024, a quarter of a percent).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "host_link/capture.h"
#include "host_link/frame.h"

namespace {

constexpr double kFrameLineSeconds = 1024 * 10 / 11250000.0;

void BM_CaptureFrame(benchmark::State& state) {
  char dir[] = "/tmp/capture_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string path = std::string(dir) + "/bench.pcap";
  {
    auto capture = host_link::Capture::open(path, host_link::CaptureRecorder::Host, nullptr);
    if (!capture) {
      state.SkipWithError("cannot write the capture");
      return;
    }
    host_link::IntercomFrame frame{};
    uint8_t payload[host_link::kFramePayloadMax] = {};
    host_link::intercom_build_frame(frame, IntercomChannelIdWifiData, payload, sizeof payload);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) capture->frame(host_link::CaptureDirection::ToHost, frame);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["line_share"] = seconds / (double(state.iterations()) * kFrameLineSeconds);
  }
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_CaptureFrame);

}  // namespace
