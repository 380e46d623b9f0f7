// Sharing one synchronised link with other host programs over a Unix socket.
#include "host_link/link_share.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wifi/wire.h"

namespace host_link {

namespace {

constexpr uint8_t kSyncFirst = 0x55;
constexpr uint8_t kSyncSecond = 0xAA;
// A client that does not take a frame within this time is dropped (it stopped reading).
constexpr int kClientWriteTimeoutMs = 500;

}  // namespace

struct LinkShare::Client {
  int fd = -1;
  bool answered = false;  // our 0x55 went out
  bool synced = false;
  std::vector<uint8_t> rx;
  bool gone = false;
};

LinkShare::LinkShare(Link& link, std::vector<uint8_t> local) : link_(link) {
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
  if (channel >= IntercomChannelIdMeta || owner(channel) != &client) return true;  // unclaimed: dropped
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
  const bool link_report = channel_id == IntercomChannelIdWifiControl && size == sizeof(WifiResponse) &&
                           data[0] == WifiRequestTypeBackendInfo;
  if (link_report) {
    for (Client* c : claims_[channel_id]) {
      if (!c->gone && !send_to(*c, channel_id, data, size)) c->gone = true;
    }
    return;
  }
  Client* to = owner(channel_id);
  if (to && !to->gone && !send_to(*to, channel_id, data, size)) to->gone = true;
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
  close(client.fd);
  client.fd = -1;
}

}  // namespace host_link
