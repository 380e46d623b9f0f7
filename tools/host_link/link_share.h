// Sharing one synchronised link with other host programs. The co-processor synchronises once
// per boot and talks to one host; a LinkShare lets further programs (another tamber-host in
// another terminal) reach the same co-processor through a Unix socket that speaks the intercom
// itself: each client synchronises with the share, declares the channels it wants, and from
// then on exchanges frames on them as if it were alone on the link.
//
// The local program keeps the channels it uses itself (the remote shell's); a channel claimed by
// a client is that client's until it leaves (the newest claim wins), and then goes back to the
// client that claimed it before. The Wi-Fi link reports of channel 1 go to every client that
// claimed the channel, so that a program following the link state keeps hearing them while
// another one runs a Wi-Fi request. The co-processor sends its
// NWP information once per boot: the share keeps it and gives it to every client that asks.
// Single-threaded: the owner of the link calls service() whenever a descriptor of the share
// polls readable, and pumps the link as usual.
#pragma once

#include <poll.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "host_link/link.h"

namespace host_link {

class LinkShare {
 public:
  // `local` are the channels the link's owner keeps for itself.
  LinkShare(Link& link, std::vector<uint8_t> local);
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
  bool send_to(Client& client, uint8_t channel_id, const uint8_t* data, size_t size);
  bool write_to(Client& client, const uint8_t* data, size_t size);
  void drop(Client& client);

  Link& link_;
  std::array<bool, IntercomChannelIdMeta> local_{};
  std::array<bool, IntercomChannelIdMeta> declared_{};
  Client* owner(uint8_t channel) const { return claims_[channel].empty() ? nullptr : claims_[channel].back(); }
  // Per channel, the clients that claimed it, the newest last.
  std::array<std::vector<Client*>, IntercomChannelIdMeta> claims_{};
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::vector<uint8_t>> sl_info_;
  int listen_fd_ = -1;
  std::string path_;
};

}  // namespace host_link
