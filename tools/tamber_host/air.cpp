// tamber-host air: the simulated air around a running firmware, through its world control
// socket (tamber-firmware --world-control PATH).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "host_link/world_control.h"
#include "world/control_wire.h"

using nlohmann::json;

namespace tamber_host {

namespace {


// The whole text must be a decimal integer. Empty text, "12x" and "x" all fail; a leading sign is
// accepted.
bool parse_int(const std::string& text, long& out) {
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0';
}

// An access point whose in_range is false is listed as "removed". Missing fields print as empty or
// 0.
void print_list(const json& reply) {
  std::printf("%-33s %-17s %-7s %-6s %-27s %s\n", "SSID", "BSSID", "CHANNEL", "RSSI", "SECURITY", "STATE");
  for (const json& ap : reply.value("access_points", json::array())) {
    std::printf("%-33s %-17s %-7d %-6d %-27s %s\n", ap.value("ssid", "").c_str(), ap.value("bssid", "").c_str(),
                ap.value("channel", 0), ap.value("rssi", 0), ap.value("security", "").c_str(),
                ap.value("in_range", false) ? "on the air" : "removed");
  }
}

}  // namespace

int air_command(const std::vector<std::string>& args, const CommandIo& io) {
  // The --control value, parsed later, overrides TAMBER_WORLD_CONTROL, which in turn overrides
  // kDefaultWorldControl.
  std::string control = getenv("TAMBER_WORLD_CONTROL") ? getenv("TAMBER_WORLD_CONTROL") : kDefaultWorldControl;
  // air [--control PATH] central ...: the Bluetooth LE central, with options of its own.
  for (size_t i = 0; i < args.size(); ++i) {
    // Skipping each --control pair lets "central" be found after them. The first other word ends
    // the search, so "central" elsewhere is not a subcommand.
    if (args[i] == "--control" && i + 1 < args.size()) {
      ++i;
      continue;
    }
    if (args[i] != "central") break;
    std::vector<std::string> rest;
    // The central's arguments are all of args except the word "central" and every --control pair,
    // and the last --control wins. For example, "--control S central scan" gives control S and
    // {"scan"}.
    for (size_t k = 0; k < args.size(); ++k) {
      if (args[k] == "--control" && k + 1 < args.size()) {
        control = args[++k];
      } else if (k != i) {
        rest.push_back(args[k]);
      }
    }
    return air_central_command(rest, control, io);
  }
  std::vector<std::string> words;
  std::string passphrase_file, security, bssid;
  long channel = 0, rssi = 0;
  bool have_channel = false, have_rssi = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances i past the option's argument and stores it. It returns false when the option is the
    // last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--control") {
      if (!value(control)) return io.usage_error("--control needs the socket's path");
    } else if (a == "--passphrase-file") {
      if (!value(passphrase_file)) return io.usage_error("--passphrase-file needs a path");
    } else if (a == "--security") {
      if (!value(security)) return io.usage_error("--security needs a mode");
    } else if (a == "--bssid") {
      if (!value(bssid)) return io.usage_error("--bssid needs an address");
    } else if (a == "--channel") {
      if (!value(v) || !parse_int(v, channel)) return io.usage_error("--channel needs a number");
      have_channel = true;
    } else if (a == "--rssi") {
      if (!value(v) || !parse_int(v, rssi)) return io.usage_error("--rssi needs a number (dBm)");
      have_rssi = true;
    } else if (a.rfind("--", 0) == 0 && a != "--") {
      return io.usage_error("unknown option " + a + " for air");
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return io.usage_error("air needs list, add, remove, restore, delete, passphrase or rssi");
  const std::string& action = words[0];
  json request;
  std::string error;
  // Returns 0 when there are exactly n words, else the usage error's code, so a nonzero result
  // ends the command.
  auto need = [&](size_t n, const char* usage) { return words.size() == n ? 0 : io.usage_error(usage); };
  if (action == "list") {
    if (int r = need(1, "air list takes no arguments")) return r;
    request = {{"cmd", WORLD_CONTROL_AIR_LIST}};
  } else if (action == "remove" || action == "restore" || action == "delete") {
    if (int r = need(2, "air remove|restore|delete needs an SSID")) return r;
    const char* cmd = action == "remove" ? WORLD_CONTROL_AIR_REMOVE
                      : action == "restore" ? WORLD_CONTROL_AIR_RESTORE
                                            : WORLD_CONTROL_AIR_DELETE;
    request = {{"cmd", cmd}, {"ssid", words[1]}};
  } else if (action == "rssi") {
    long dbm = 0;
    if (words.size() != 3 || !parse_int(words[2], dbm)) return io.usage_error("air rssi needs an SSID and dBm");
    request = {{"cmd", WORLD_CONTROL_AIR_RSSI}, {"ssid", words[1]}, {"rssi", dbm}};
  } else if (action == "passphrase") {
    if (int r = need(2, "air passphrase needs an SSID")) return r;
    std::string secret;
    // The secret comes from --passphrase-file; when none was given, the path passed is empty. The
    // SSID is passed too. On failure the error is printed and the exit code is 1.
    if (!read_secret(passphrase_file, words[1], secret, &error)) {
      io.note(error);
      return 1;
    }
    request = {{"cmd", WORLD_CONTROL_AIR_PASSPHRASE}, {"ssid", words[1]}, {"passphrase", secret}};
  } else if (action == "add") {
    if (int r = need(2, "air add needs an SSID")) return r;
    request = {{"cmd", WORLD_CONTROL_AIR_ADD}, {"ssid", words[1]}};
    if (!security.empty()) request["security"] = security;
    if (!bssid.empty()) request["bssid"] = bssid;
    if (have_channel) request["channel"] = channel;
    if (have_rssi) request["rssi"] = rssi;
    // A passphrase is read only when --security is given, is not "open" and does not contain
    // "enterprise"; without --security none is sent.
    if (!security.empty() && security != "open" && security.find("enterprise") == std::string::npos) {
      std::string secret;
      if (!read_secret(passphrase_file, words[1], secret, &error)) {
        io.note(error);
        return 1;
      }
      request["passphrase"] = secret;
    }
  } else {
    return io.usage_error("unknown air command " + action);
  }
  host_link::WorldControlClient client;
  json reply;
  // The request uses one connection with WorldControlClient's default 10 s time-out. Both the
  // connect and the request failure get the same hint.
  if (!client.connect(control, &error) || !client.request(request, &reply, &error)) {
    io.note(error + " (is the firmware running with --world-control " + control + "?)");
    return 1;
  }
  // A refusal arrives as a well-formed reply with ok false and is reported separately from socket
  // failures.
  if (!reply.value("ok", false)) {
    io.note("refused: " + reply.value("error", std::string("no reason given")));
    return 1;
  }
  if (action == "list") {
    print_list(reply);
  } else if (action == "add") {
    // The add reply's single access_point is wrapped into an access_points list so it prints in
    // the same table as list.
    print_list(json{{"access_points", json::array({reply["access_point"]})}});
  } else {
    // words[1] always exists here, because remove, restore, delete, rssi and passphrase all
    // required at least two words.
    std::printf("%s %s: done\n", action.c_str(), words[1].c_str());
  }
  return 0;
}

}  // namespace tamber_host
