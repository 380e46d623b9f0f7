// Sharing one synchronised link with other host programs. The co-processor synchronises once
// per boot and talks to one host; a LinkShare lets further programs (another tamber-host in
// another terminal) reach the same co-processor through a Unix socket that speaks the intercom
// itself: each client synchronises with the share, declares the channels it wants, and from
// then on exchanges frames on them as if it were alone on the link.
//
// The local program keeps the channels it uses itself (the remote shell's). Several clients may
// claim one channel: on a channel with a rule (channel_rule.h) every claimant may send, an
// answer goes to the claimant whose request it answers and a report to every claimant, so that
// `wifi watch` keeps hearing link reports while `wifi connect` gets its own answers. On a
// channel without a rule the newest claim has the channel until it leaves, and then the one
// before. The co-processor sends its NWP information once per boot: the share keeps it and
// gives it to every client that asks.
// Single-threaded: the owner of the link calls service() whenever a descriptor of the share
// polls readable, and pumps the link as usual.
#pragma once

#include <poll.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "host_link/channel_rule.h"
#include "host_link/link.h"

namespace host_link {

class LinkShare {
 public:
  // `local` are the channels the link's owner keeps for itself.
  LinkShare(Link& link, std::vector<uint8_t> local, ChannelRules rules = default_channel_rules());
  ~LinkShare();
  LinkShare(const LinkShare&) = delete;
  LinkShare& operator=(const LinkShare&) = delete;

  // Listens on a Unix socket (mode 0600: the link is the owner's). False with `error` when it
  // cannot.
  [[nodiscard]] bool listen(const std::string& path, std::string* error);

  void append_poll_fds(std::vector<pollfd>& fds) const;
  // Accepts clients, reads what they sent and forwards it; never blocks for long.
  void service();

  size_t clients() const { return clients_.size(); }

 private:
  struct Client;
  void on_frame(uint8_t channel_id, const uint8_t* data, size_t size);
  void read_client(Client& client);
  bool client_bytes(Client& client, const uint8_t* data, size_t size);
  bool client_frame(Client& client, const IntercomFrame& frame);
  void route(uint8_t channel_id, const uint8_t* data, size_t size);
  bool send_to(Client& client, uint8_t channel_id, const uint8_t* data, size_t size);
  bool write_to(Client& client, const uint8_t* data, size_t size);
  void drop(Client& client);

  Link& link_;
  std::array<bool, IntercomChannelIdMeta> local_{};
  std::array<bool, IntercomChannelIdMeta> declared_{};
  Client* owner(uint8_t channel) const { return claims_[channel].empty() ? nullptr : claims_[channel].back(); }
  // Per channel, the clients that claimed it, the newest last.
  std::array<std::vector<Client*>, IntercomChannelIdMeta> claims_{};
  ChannelRules rules_;
  // A claimant's request still waiting for (some of) its answers.
  struct OpenRequest {
    Client* client;  // null once the client left
    uint32_t key;
    uint32_t answers_left;
  };
  // Per channel, in the order they were sent.
  std::array<std::vector<OpenRequest>, IntercomChannelIdMeta> open_{};
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::vector<uint8_t>> sl_info_;
  int listen_fd_ = -1;
  std::string path_;
};

}  // namespace host_link
