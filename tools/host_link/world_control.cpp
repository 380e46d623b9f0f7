// Host end of the world control socket.
#include "host_link/world_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "world/control_wire.h"

namespace host_link {

namespace {

// Moves exactly n bytes before the deadline. It returns false on time-out, on an error, or when
// the peer closes, which shows as read or send returning 0.
bool io_all(int fd, uint8_t* data, size_t n, bool writing, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than one millisecond left truncates to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, short(writing ? POLLOUT : POLLIN), 0};
    const int r = poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t done = writing ? send(fd, data, n, MSG_NOSIGNAL) : read(fd, data, n);
    // EINTR, or EAGAIN on the non-blocking path after poll, just retries while the deadline
    // allows.
    if (done < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (done <= 0) return false;
    data += done;
    n -= size_t(done);
  }
  return true;
}

}  // namespace

WorldControlClient::~WorldControlClient() {
  if (fd_ >= 0) close(fd_);
}

bool WorldControlClient::connect(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path so the terminating zero copied below still fits.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = "the control socket's path is empty or too long";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If socket succeeds but connect fails, fd_ keeps the descriptor, and the destructor closes it.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    *error = "cannot connect to " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool WorldControlClient::request(const nlohmann::json& request, nlohmann::json* reply, std::string* error,
                                 int timeout_ms) {
  // This one deadline is shared by the send, the reply header and the reply body.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string text = request.dump();
  WorldControlHeader header = world_control_header(uint32_t(text.size()));
  // The message on the wire is the header's length bytes followed directly by the JSON text.
  std::string out(reinterpret_cast<const char*>(header.length), sizeof header.length);
  out += text;
  if (fd_ < 0 || !io_all(fd_, reinterpret_cast<uint8_t*>(out.data()), out.size(), true, deadline)) {
    *error = "the world control socket did not take the request";
    return false;
  }
  // The header's length field is reused as the buffer for the reply's length.
  if (!io_all(fd_, header.length, sizeof header.length, false, deadline)) {
    *error = "no reply from the world control socket";
    return false;
  }
  const uint32_t length = world_control_length(header);
  // The length is checked before the buffer is allocated, so a huge length never leads to a huge
  // allocation.
  if (length > WORLD_CONTROL_MESSAGE_MAX) {
    *error = "the world control socket's reply is too long";
    return false;
  }
  std::string in(length, '\0');
  if (!io_all(fd_, reinterpret_cast<uint8_t*>(in.data()), length, false, deadline)) {
    *error = "the world control socket's reply was cut short";
    return false;
  }
  *reply = nlohmann::json::parse(in, nullptr, false);
  if (reply->is_discarded() || !reply->is_object()) {
    *error = "the world control socket's reply is not a JSON object";
    return false;
  }
  return true;
}

}  // namespace host_link
