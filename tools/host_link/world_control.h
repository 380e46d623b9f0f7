// Host end of the firmware's world control socket (world/control_wire.h): one request, one reply.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace host_link {

class WorldControlClient {
 public:
  WorldControlClient() = default;
  ~WorldControlClient();
  WorldControlClient(const WorldControlClient&) = delete;
  WorldControlClient& operator=(const WorldControlClient&) = delete;

  [[nodiscard]] bool connect(const std::string& path, std::string* error);
  // Sends `request` and waits up to timeout_ms for the reply. False with `error` when the
  // socket fails or the reply is not a JSON object; a refused command is a reply with
  // "ok": false, not a failure here.
  [[nodiscard]] bool request(const nlohmann::json& request, nlohmann::json* reply, std::string* error,
                             int timeout_ms = 10000);

 private:
  int fd_ = -1;
};

}  // namespace host_link
