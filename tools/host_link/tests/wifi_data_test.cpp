// Channel 2's frames as the host rejoins them: a frame longer than one payload arrives as 1019
// bytes and the rest, and only the frame's own IP length tells that a second part follows.
#include <gtest/gtest.h>

#include <vector>

#include "host_link/wifi_data.h"

namespace host_link {
namespace {

// An Ethernet frame of `size` bytes whose IP header declares `declared` bytes in all
// (0: an ARP frame, which declares nothing).
std::vector<uint8_t> frame(size_t size, size_t declared, uint16_t type = 0x0800, uint8_t fill = 0) {
  std::vector<uint8_t> f(size, fill);
  for (size_t i = 14; i < size; ++i) f[i] = uint8_t(i * 7 + fill);
  if (size >= 14) {
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
  }
  if (type == 0x0800 && size >= 18) {
    f[16] = uint8_t((declared - 14) >> 8);
    f[17] = uint8_t(declared - 14);
  } else if (type == 0x86DD && size >= 20) {
    f[18] = uint8_t((declared - 54) >> 8);
    f[19] = uint8_t(declared - 54);
  }
  return f;
}

TEST(WifiData, DeclaredSizeOfIpv4Ipv6TaggedAndOtherFrames) {
  EXPECT_EQ(ethernet_declared_size(frame(60, 1514).data(), 60), 1514u);
  EXPECT_EQ(ethernet_declared_size(frame(60, 1200, 0x86DD).data(), 60), 1200u);
  EXPECT_EQ(ethernet_declared_size(frame(60, 0, 0x0806).data(), 60), 0u);
  EXPECT_EQ(ethernet_declared_size(frame(13, 0).data(), 13), 0u);
  std::vector<uint8_t> tagged(64, 0);
  tagged[12] = 0x81, tagged[13] = 0x00, tagged[16] = 0x08, tagged[17] = 0x00, tagged[20] = 0x03, tagged[21] = 0x00;
  EXPECT_EQ(ethernet_declared_size(tagged.data(), tagged.size()), 18u + 0x300);
  EXPECT_EQ(ethernet_declared_size(tagged.data(), 17), 0u);
}

TEST(WifiData, JoinerRejoinsSplitFramesAndPassesTheRestAsTheyCome) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<size_t> frames;  // sizes handed on
    uint64_t joined, mismatched, runts;
  };
  const std::vector<uint8_t> big = frame(1500, 1500);
  const std::vector<uint8_t> cut = frame(1500, 1514);  // the co-processor cut a 1514-byte frame to 1500
  auto head = [](const std::vector<uint8_t>& f) { return std::vector<uint8_t>(f.begin(), f.begin() + 1019); };
  auto tail = [](const std::vector<uint8_t>& f) { return std::vector<uint8_t>(f.begin() + 1019, f.end()); };
  const std::vector<Case> cases = {
      {"small frames", {frame(60, 60), frame(42, 0, 0x0806)}, {60, 42}, 0, 0, 0},
      {"a 1500-byte frame in two parts", {head(big), tail(big)}, {1500}, 1, 0, 0},
      {"a frame cut to 1500", {head(cut), tail(cut)}, {1500}, 1, 0, 0},
      {"exactly one payload", {frame(1019, 1019), frame(60, 60)}, {1019, 60}, 0, 0, 0},
      {"one payload of another EtherType", {frame(1019, 0, 0x88B5), frame(60, 60)}, {1019, 60}, 0, 0, 0},
      {"a rest that does not add up", {head(big), frame(200, 200)}, {1219}, 1, 1, 0},
      {"no room for the rest", {head(big), frame(600, 600)}, {1019, 600}, 0, 1, 0},
      {"runts", {{}, frame(13, 0)}, {}, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> out;
    WifiDataJoiner joiner([&](const uint8_t* data, size_t size) { out.emplace_back(data, data + size); });
    for (const auto& p : c.payloads) joiner.push(p.data(), p.size());
    ASSERT_EQ(out.size(), c.frames.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].size(), c.frames[i]);
    EXPECT_EQ(joiner.stats().joined, c.joined);
    EXPECT_EQ(joiner.stats().mismatched, c.mismatched);
    EXPECT_EQ(joiner.stats().runts, c.runts);
    EXPECT_FALSE(joiner.holding());
  }
  // The rejoined frame is the frame, byte for byte.
  std::vector<uint8_t> got;
  WifiDataJoiner joiner([&](const uint8_t* data, size_t size) { got.assign(data, data + size); });
  joiner.push(big.data(), 1019);
  EXPECT_TRUE(joiner.holding());
  joiner.push(big.data() + 1019, big.size() - 1019);
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace host_link
