// How a shared link (LinkShare) hands one channel's messages to the programs that claimed it.
//
// Several programs may claim a channel at once: one runs requests while another watches. A
// channel's rule tells the share which of a claimant's messages are requests that the
// co-processor answers, and which of the co-processor's messages are answers to such a request
// (they go to the claimant that sent it) and which are reports of its own (they go to every
// claimant). Anything else goes to the newest claimant, as on a channel without a rule, where
// the newest claimant also is the only one whose frames are sent on.
//
// Each message is one frame: the rules look at one frame's payload.
//
// A new channel's client plugs in by adding its rule to default_channel_rules()
// (channel_rules.cpp). Most channels have a message type at the start of every message; for
// them a rule is a declaration. A channel of 538-byte messages that start with a little-endian
// u16 type, on which request 7 is answered by message 8 and messages 3 and 4 are reports:
//
//   rules[CHANNEL] = channel_rule_by_type({.type_width = 2, .request_size = 538, .arrival_size = 538,
//                                          .requests = {{7}}, .answers = {{8, {7}}}, .reports = {3, 4}});
//
// A request answered by several messages names how many (a read answered by an
// acknowledgement and 40 blocks: {kRead, 41}); an answer marked final ends its request early
// (a refusal).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "host_link/frame.h"

namespace host_link {

// A claimant's message that the co-processor answers.
struct ChannelRequest {
  uint32_t key = 0;      // which answers belong to it (the rule's own numbering)
  uint32_t answers = 1;  // how many messages answer it
};

// Where a message from the co-processor goes.
struct ChannelArrival {
  enum class To : uint8_t {
    Newest,     // the newest claimant
    Everyone,   // every claimant: a report
    Requester,  // the claimant of the oldest open request whose key is one of `keys`
  };
  To to = To::Newest;
  std::vector<uint32_t> keys;
  bool final = false;  // ends that request, however many answers it was due
};

struct ChannelRule {
  // Null when the message is not a request.
  std::function<std::optional<ChannelRequest>(const uint8_t* data, size_t size)> request;
  std::function<ChannelArrival(const uint8_t* data, size_t size)> arrival;
};

using ChannelRules = std::array<std::optional<ChannelRule>, IntercomChannelIdMeta>;

struct TypedRequest {
  uint32_t type;
  uint32_t answers = 1;
};

struct TypedAnswer {
  uint32_t type;
  std::vector<uint32_t> requests;  // the request types it answers
  bool final = false;
};

// Messages that start with their type, `type_width` bytes (1, 2 or 4), little-endian. A
// request's key is its type. A message of another size than the one given (0: any size) is
// neither a request nor an answer nor a report, and so is one too short to hold a type.
struct TypedChannel {
  size_t type_width = 1;
  size_t request_size = 0;  // the claimants' messages
  size_t arrival_size = 0;  // the co-processor's
  std::vector<TypedRequest> requests{};
  std::vector<TypedAnswer> answers{};
  std::vector<uint32_t> reports{};
};
ChannelRule channel_rule_by_type(TypedChannel channel);
// A channel on which the co-processor only reports.
ChannelRule channel_rule_reports_only();

// The rules of the channels the host library knows.
ChannelRules default_channel_rules();

}  // namespace host_link
