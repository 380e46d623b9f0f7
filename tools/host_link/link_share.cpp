// Sharing one synchronised link with other host programs over a Unix socket.
#include "host_link/link_share.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace host_link {

namespace {

constexpr uint8_t kSyncFirst = 0x55;
constexpr uint8_t kSyncSecond = 0xAA;
// A client that does not take a frame within this time is dropped (it stopped reading).
constexpr int kClientWriteTimeoutMs = 500;
// Requests the co-processor never answered (it drops malformed ones) are forgotten beyond this.
constexpr size_t kOpenRequestsMax = 32;

}  // namespace

struct LinkShare::Client {
  int fd = -1;
  bool answered = false;  // our 0x55 went out
  bool synced = false;
  std::vector<uint8_t> rx;
  bool gone = false;
};

LinkShare::LinkShare(Link& link, std::vector<uint8_t> local, ChannelRules rules)
    : link_(link), rules_(std::move(rules)) {
  for (const uint8_t channel : local) {
    if (channel < local_.size()) local_[channel] = true;
  }
  link_.set_frame_observer([this](uint8_t channel_id, const uint8_t* data, size_t size) { on_frame(channel_id, data, size); });
}

LinkShare::~LinkShare() {
  link_.set_frame_observer(nullptr);
  for (auto& c : clients_) close(c->fd);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
  }
}

bool LinkShare::listen(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = "the share's path is empty or too long";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());  // a stale one only
  const mode_t old_mask = umask(0077);
  const bool bound = listen_fd_ >= 0 && bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(listen_fd_, 4) == 0;
  umask(old_mask);
  if (!bound) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  path_ = path;
  return true;
}

void LinkShare::append_poll_fds(std::vector<pollfd>& fds) const {
  if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
  for (const auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
}

void LinkShare::service() {
  if (listen_fd_ >= 0) {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      auto client = std::make_unique<Client>();
      client->fd = fd;
      clients_.push_back(std::move(client));
    }
  }
  for (size_t i = 0; i < clients_.size(); ++i) read_client(*clients_[i]);
  for (auto& c : clients_) {
    if (c->gone) drop(*c);
  }
  std::erase_if(clients_, [](const std::unique_ptr<Client>& c) { return c->gone; });
  // Frames of the shared channels were handed on as they arrived; the link need not keep them.
  for (uint8_t channel = 0; channel < IntercomChannelIdMeta; ++channel) {
    if (local_[channel]) continue;
    std::vector<uint8_t> payload;
    while (link_.queued(channel) > 0 && link_.receive_frame(channel, payload, 0) == RxStatus::Ok) {
    }
  }
}

void LinkShare::read_client(Client& client) {
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(client.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0 || !client_bytes(client, buf, size_t(n))) {
      client.gone = true;
      return;
    }
  }
}

bool LinkShare::client_bytes(Client& client, const uint8_t* data, size_t size) {
  size_t i = 0;
  // The co-processor's side of the synchronisation: answer 0x55, then 0xAA to the client's 0xAA.
  while (!client.synced && i < size) {
    const uint8_t b = data[i++];
    if (b == kSyncFirst && !client.answered) {
      client.answered = write_to(client, &kSyncFirst, 1);
      if (!client.answered) return false;
    } else if (b == kSyncSecond && client.answered) {
      if (!write_to(client, &kSyncSecond, 1)) return false;
      client.synced = true;
      for (uint8_t channel = 0; channel < IntercomChannelIdMeta; ++channel) {
        if (local_[channel] || !link_.peer_ready(channel)) continue;
        const uint8_t marker[2] = {IntercomMetaTypeChannelReady, channel};
        if (!send_to(client, IntercomChannelIdMeta, marker, sizeof marker)) return false;
      }
    }
  }
  client.rx.insert(client.rx.end(), data + i, data + size);
  size_t used = 0;
  while (client.rx.size() - used >= kFrameSize) {
    IntercomFrame frame;
    std::memcpy(&frame, client.rx.data() + used, kFrameSize);
    used += kFrameSize;
    if (!intercom_frame_is_valid(frame)) {
      link_.log(LinkLogLevel::Warning, "a client of the shared link sent an invalid frame; dropped it");
      return false;
    }
    if (!client_frame(client, frame)) return false;
  }
  client.rx.erase(client.rx.begin(), client.rx.begin() + long(used));
  return true;
}

bool LinkShare::client_frame(Client& client, const IntercomFrame& frame) {
  const uint8_t channel = frame.channel_id;
  const size_t size = intercom_frame_data_size(frame);
  if (channel == IntercomChannelIdMeta) {
    if (size != sizeof(IntercomMetaFrame) || frame.data[0] != IntercomMetaTypeChannelReady) return true;
    const uint8_t claimed = frame.data[1];
    if (claimed >= IntercomChannelIdMeta || local_[claimed]) return true;  // not ours to give
    std::erase(claims_[claimed], &client);
    claims_[claimed].push_back(&client);
    if (!declared_[claimed]) {
      declared_[claimed] = link_.declare_ready(claimed);
    }
    if (claimed == IntercomChannelIdSlInfo) {
      for (const auto& f : sl_info_) {
        if (!send_to(client, claimed, f.data(), f.size())) return false;
      }
    }
    return true;
  }
  if (channel >= IntercomChannelIdMeta) return true;
  const auto& rule = rules_[channel];
  const auto& claims = claims_[channel];
  // Unclaimed, or without a rule another's claim since: dropped.
  if (rule ? std::find(claims.begin(), claims.end(), &client) == claims.end() : owner(channel) != &client) return true;
  if (rule) {
    if (const auto request = rule->request(frame.data, size)) {
      // A claimant's new request of the same kind replaces one that was never answered.
      auto& open = open_[channel];
      std::erase_if(open, [&](const OpenRequest& r) { return r.client == &client && r.key == request->key; });
      if (open.size() == kOpenRequestsMax) open.erase(open.begin());
      open.push_back({&client, request->key, std::max<uint32_t>(request->answers, 1)});
    }
  }
  return link_.send_frame(channel, frame.data, size);
}

void LinkShare::on_frame(uint8_t channel_id, const uint8_t* data, size_t size) {
  if (channel_id == IntercomChannelIdMeta) {
    if (size == sizeof(IntercomMetaFrame) && data[0] == IntercomMetaTypeChannelReady && data[1] < local_.size() &&
        !local_[data[1]]) {
      for (auto& c : clients_) {
        if (c->synced && !c->gone && !send_to(*c, channel_id, data, size)) c->gone = true;
      }
    }
    return;
  }
  if (channel_id >= IntercomChannelIdMeta || local_[channel_id]) return;
  if (channel_id == IntercomChannelIdSlInfo) sl_info_.emplace_back(data, data + size);
  route(channel_id, data, size);
}

void LinkShare::route(uint8_t channel_id, const uint8_t* data, size_t size) {
  auto give = [&](Client* c) {
    if (c && !c->gone && !send_to(*c, channel_id, data, size)) c->gone = true;
  };
  const ChannelArrival arrival = rules_[channel_id] ? rules_[channel_id]->arrival(data, size) : ChannelArrival{};
  switch (arrival.to) {
    case ChannelArrival::To::Newest:
      give(owner(channel_id));
      return;
    case ChannelArrival::To::Everyone:
      for (Client* c : claims_[channel_id]) give(c);
      return;
    case ChannelArrival::To::Requester: {
      auto& open = open_[channel_id];
      const auto it = std::find_if(open.begin(), open.end(), [&](const OpenRequest& r) {
        return std::find(arrival.keys.begin(), arrival.keys.end(), r.key) != arrival.keys.end();
      });
      if (it == open.end()) {
        link_.log(LinkLogLevel::Info, std::string("an answer on channel ") + intercom_channel_id_name(channel_id) +
                                          " that no client of the shared link waits for; dropped");
        return;
      }
      Client* to = it->client;
      if (arrival.final || --it->answers_left == 0) open.erase(it);
      if (!to) {
        link_.log(LinkLogLevel::Info, std::string("an answer on channel ") + intercom_channel_id_name(channel_id) +
                                          " for a client of the shared link that left; dropped");
      }
      give(to);
      return;
    }
  }
}

bool LinkShare::send_to(Client& client, uint8_t channel_id, const uint8_t* data, size_t size) {
  IntercomFrame frame{};
  intercom_build_frame(frame, channel_id, data, size);
  return write_to(client, reinterpret_cast<const uint8_t*>(&frame), sizeof frame);
}

bool LinkShare::write_to(Client& client, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(client.fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{client.fd, POLLOUT, 0};
      if (poll(&p, 1, kClientWriteTimeoutMs) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

void LinkShare::drop(Client& client) {
  for (auto& claims : claims_) std::erase(claims, &client);
  // Answers to a departed client's requests are still on their way: they are dropped, not given
  // to another client waiting for an answer of the same kind.
  for (auto& open : open_) {
    for (OpenRequest& r : open) {
      if (r.client == &client) r.client = nullptr;
    }
  }
  close(client.fd);
  client.fd = -1;
}

}  // namespace host_link
