// tamber-host air central ...: the peer Bluetooth LE central of a running firmware's simulated
// air, through its world control socket: scan, connect, discover, read, write, subscribe, pair,
// disconnect, status, and watch for notifications and indications.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "commands.h"
#include "host_link/world_control.h"
#include "world/control_wire.h"

using nlohmann::json;

namespace tamber_host {

namespace {

// A job may wait for the ATT time-out (30 s) and then some.
constexpr auto kJobLimit = std::chrono::seconds(45);
// Job outcomes are polled every 20 ms. The watch loop below polls every 100 ms.
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kWatchPoll = std::chrono::milliseconds(100);

// Each pair of hex digits becomes one character, with non-printable ones shown as '.'; "48690a"
// gives "Hi.". A trailing odd digit is ignored.
std::string printable(const std::string& hex) {
  std::string text;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int c = std::stoi(hex.substr(i, 2), nullptr, 16);
    text += std::isprint(c) ? char(c) : '.';
  }
  return text;
}

// Splits the hex into space-separated byte pairs: "486901" becomes "48 69 01".
std::string spaced(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!out.empty()) out += ' ';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string value_text(const std::string& hex) {
  if (hex.empty()) return "(empty)";
  return spaced(hex) + "  \"" + printable(hex) + "\"";
}

// Names only the five listed property bits, in that order, and ignores any others: 0x12 gives
// "read notify".
std::string properties_text(unsigned p) {
  static const std::pair<unsigned, const char*> kNames[] = {{0x02, "read"}, {0x04, "write-without-response"},
                                                           {0x08, "write"}, {0x10, "notify"}, {0x20, "indicate"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(p & bit)) continue;
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

std::string handle_text(unsigned handle) {
  char text[8];
  // Zero-pads to four upper-case digits: 42 gives "0x002A".
  std::snprintf(text, sizeof text, "0x%04X", handle);
  return text;
}

// True only for exactly four hexadecimal digits, such as "2a00".
bool is_uuid16(const std::string& w) {
  if (w.size() != 4) return false;
  for (char c : w)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// HANDLE (decimal or 0x...), a UUID (4 hexadecimal digits or the 128-bit form) or a known name.
void target_field(const std::string& word, json& request) {
  // A four-hex-digit word is always a UUID, even "1234". Any other word that starts with a digit
  // and parses fully is a handle: "42" and "0x2A" both give 42. "2a0" stops at 'a' and so becomes
  // a UUID.
  if (!is_uuid16(word)) {
    char* end = nullptr;
    const bool hex = word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0;
    const unsigned long value = std::strtoul(word.c_str(), &end, hex ? 16 : 10);
    // Checking the first character for a digit rejects the leading spaces and signs that strtoul
    // would accept.
    if (!word.empty() && end && *end == '\0' && std::isdigit(static_cast<unsigned char>(word[0]))) {
      request["handle"] = value;
      return;
    }
  }
  request["uuid"] = word;
}

// HEX with 0x in front (0x48656c6c6f), anything else as its text.
bool value_field(const std::string& word, json& request) {
  // The 0x form needs an even number of hex digits and keeps their case as typed: "0xABC" fails
  // and "0xAbCd" passes as "AbCd".
  if (word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0) {
    const std::string hex = word.substr(2);
    if (hex.size() % 2 != 0) return false;
    for (char c : hex)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    request["hex"] = hex;
    return true;
  }
  // Plain text is sent byte by byte as lower-case hex: "Hi" becomes "4869".
  static const char* kDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : word) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  request["hex"] = hex;
  return true;
}

void print_scan(const json& reply) {
  const json list = reply.value("advertisers", json::array());
  if (list.empty()) {
    std::printf("nothing advertises\n");
    return;
  }
  for (const json& a : list) {
    std::string notes = a.value("connectable", false) ? "connectable" : "not connectable";
    if (a.value("directed", false)) notes += a.value("for_us", false) ? ", directed to this central" : ", directed to another central";
    if (a.value("bonded", false)) notes += ", bonded";
    // The advertising interval is shown only when interval_max_ms is above 0.
    if (a.value("interval_max_ms", 0.0) > 0) {
      char every[48];
      std::snprintf(every, sizeof every, ", every %g to %g ms", a.value("interval_min_ms", 0.0),
                    a.value("interval_max_ms", 0.0));
      notes += every;
    }
    std::printf("%s (%s)  \"%s\"  %s\n", a.value("address", "").c_str(), a.value("type", "").c_str(),
                a.value("name", "").c_str(), notes.c_str());
    std::printf("  advertising data: %s\n", spaced(a.value("data", "")).c_str());
  }
}

void print_services(const json& reply) {
  for (const json& s : reply.value("services", json::array())) {
    const std::string name = s.value("name", "");
    std::printf("service %s-%s  %s%s%s\n", handle_text(s.value("start", 0u)).c_str(),
                handle_text(s.value("end", 0u)).c_str(), s.value("uuid", "").c_str(), name.empty() ? "" : "  ",
                name.c_str());
    for (const json& c : s.value("characteristics", json::array())) {
      const std::string cname = c.value("name", "");
      std::string line = "  " + handle_text(c.value("handle", 0u)) + "  " + c.value("uuid", "");
      if (!cname.empty()) line += "  " + cname;
      line += "  [" + properties_text(c.value("properties", 0u)) + "]";
      // A CCCD of 0, or none in the reply, prints nothing.
      if (c.value("cccd", 0u)) line += "  CCCD " + handle_text(c.value("cccd", 0u));
      std::printf("%s\n", line.c_str());
    }
  }
}

std::string name_of(const json& reply) {
  const std::string name = reply.value("name", "");
  return handle_text(reply.value("handle", 0u)) + (name.empty() ? "" : " " + name);
}

// One request on a connection of its own: the socket serves one client at a time, and other
// tamber-host commands must get their turn while this one watches.
bool ask(const std::string& control, const json& request, json* reply, std::string* error) {
  // The client closes its socket when it goes out of scope on return, freeing the control socket
  // for other commands between polls.
  host_link::WorldControlClient client;
  return client.connect(control, error) && client.request(request, reply, error);
}

int watch(const std::string& control, long count, const CommandIo& io) {
  uint64_t since = 0;
  std::string error;
  json reply;
  // This first values request only learns the "next" cursor. Values recorded before the watch
  // starts are never printed.
  if (!ask(control, {{"cmd", WORLD_CONTROL_CENTRAL_VALUES}, {"since", 0}}, &reply, &error)) {
    io.note(error + " (is the firmware running with --world-control " + control + "?)");
    return 1;
  }
  since = reply.value("next", uint64_t(0));  // from now on
  std::printf("watching notifications and indications (Ctrl-C ends)\n");
  std::fflush(stdout);
  json first;
  // A failed status request counts as not connected, so a later successful status showing a
  // connection prints "connected".
  bool connected = ask(control, {{"cmd", WORLD_CONTROL_CENTRAL_STATUS}}, &first, &error) && first.value("connected", false);
  long seen = 0;
  for (;;) {
    if (!ask(control, {{"cmd", WORLD_CONTROL_CENTRAL_VALUES}, {"since", since}}, &reply, &error)) {
      io.note(error);
      return 1;
    }
    const json names = reply.value("names", json::object());
    for (const json& v : reply.value("values", json::array())) {
      // The names object is keyed by the handle's decimal text, so handle 42 is looked up as "42".
      const std::string key = std::to_string(v.value("handle", 0u));
      std::string label = handle_text(v.value("handle", 0u));
      if (names.contains(key) && !names[key].get<std::string>().empty()) {
        label += ' ';
        label += names[key].get<std::string>();
      }
      std::printf("%8llu ms  %s  %s: %s\n", static_cast<unsigned long long>(v.value("time_ms", uint64_t(0))),
                  v.value("indication", false) ? "indication  " : "notification", label.c_str(),
                  value_text(v.value("hex", "")).c_str());
      // With a positive count the watch ends after that many values, even in the middle of a
      // batch; with 0 it runs until interrupted.
      if (count > 0 && ++seen >= count) return 0;
    }
    // Advances the cursor past what was printed, and keeps the old cursor when the reply has no
    // "next".
    since = reply.value("next", since);
    json status;
    // When the status request fails, the known state stays unchanged and nothing is printed for
    // that round.
    if (ask(control, {{"cmd", WORLD_CONTROL_CENTRAL_STATUS}}, &status, &error)) {
      const bool now = status.value("connected", false);
      if (connected && !now) std::printf("disconnected (reason 0x%02X)\n", status.value("disconnect_reason", 0u));
      if (!connected && now) std::printf("connected\n");
      connected = now;
    }
    std::fflush(stdout);
    // Each round opens two connections, one for values and one for status, then sleeps 100 ms.
    std::this_thread::sleep_for(kWatchPoll);
  }
}

}  // namespace

int air_central_command(const std::vector<std::string>& args, const std::string& control, const CommandIo& io) {
  std::vector<std::string> words;
  bool no_response = false, indicate = false, off = false;
  long count = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-response") {
      no_response = true;
    } else if (a == "--indicate") {
      indicate = true;
    } else if (a == "--off") {
      off = true;
    } else if (a == "--count") {
      char* end = nullptr;
      // --count needs a whole positive decimal number; 0, a negative number or trailing characters
      // are usage errors.
      if (i + 1 >= args.size() || (count = std::strtol(args[i + 1].c_str(), &end, 10)) <= 0 || *end)
        return io.usage_error("--count needs a number");
      ++i;
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      return io.usage_error("unknown option " + a + " for air central");
    } else {
      words.push_back(a);
    }
  }
  if (words.empty())
    return io.usage_error("air central needs scan, connect, discover, read, write, subscribe, mtu, pair, disconnect, "
                          "status or watch");
  const std::string& action = words[0];
  json request;
  auto need = [&](size_t n, const char* usage) { return words.size() == n ? 0 : io.usage_error(usage); };
  // These six actions take no argument. watch maps to the values command, but its request is never
  // sent, because watch() builds its own.
  if (action == "scan" || action == "discover" || action == "pair" || action == "disconnect" || action == "status" ||
      action == "watch") {
    if (int r = need(1, "this air central command takes no arguments")) return r;
    const char* cmd = action == "scan"       ? WORLD_CONTROL_CENTRAL_SCAN
                      : action == "discover" ? WORLD_CONTROL_CENTRAL_DISCOVER
                      : action == "pair"     ? WORLD_CONTROL_CENTRAL_PAIR
                      : action == "status"   ? WORLD_CONTROL_CENTRAL_STATUS
                      : action == "watch"    ? WORLD_CONTROL_CENTRAL_VALUES
                                             : WORLD_CONTROL_CENTRAL_DISCONNECT;
    request = {{"cmd", cmd}};
  } else if (action == "connect") {
    if (words.size() > 2) return io.usage_error("air central connect takes one ADDRESS or NAME at most");
    request = {{"cmd", WORLD_CONTROL_CENTRAL_CONNECT}};
    // Without an ADDRESS or NAME the connect request carries no target.
    if (words.size() == 2) request["target"] = words[1];
  } else if (action == "read") {
    if (int r = need(2, "air central read needs a HANDLE or UUID")) return r;
    request = {{"cmd", WORLD_CONTROL_CENTRAL_READ}};
    target_field(words[1], request);
  } else if (action == "write") {
    if (int r = need(3, "air central write needs a HANDLE or UUID and a value")) return r;
    // The flags apply to any action but are read only where used: --no-response here, --indicate
    // and --off in subscribe.
    request = {{"cmd", WORLD_CONTROL_CENTRAL_WRITE}, {"response", !no_response}};
    target_field(words[1], request);
    if (!value_field(words[2], request)) return io.usage_error("a 0x value needs pairs of hexadecimal digits");
  } else if (action == "subscribe") {
    if (int r = need(2, "air central subscribe needs a HANDLE or UUID")) return r;
    request = {{"cmd", WORLD_CONTROL_CENTRAL_SUBSCRIBE}, {"indicate", indicate}, {"off", off}};
    target_field(words[1], request);
  } else if (action == "mtu") {
    char* end = nullptr;
    // strtol runs only when there are exactly two words. The words.size() check below comes first,
    // so *end is never read while end is null. The accepted range is 23 to 517.
    const long mtu = words.size() == 2 ? std::strtol(words[1].c_str(), &end, 10) : 0;
    if (words.size() != 2 || *end || mtu < 23 || mtu > 517) return io.usage_error("air central mtu needs 23 to 517");
    request = {{"cmd", WORLD_CONTROL_CENTRAL_MTU}, {"mtu", mtu}};
  } else {
    return io.usage_error("unknown air central command " + action);
  }

  // watch opens its own connections for each poll, so the client below is never connected for it.
  if (action == "watch") return watch(control, count, io);
  host_link::WorldControlClient client;
  std::string error;
  json reply;
  if (!client.connect(control, &error)) {
    io.note(error + " (is the firmware running with --world-control " + control + "?)");
    return 1;
  }
  if (!client.request(request, &reply, &error)) {
    io.note(error);
    return 1;
  }
  // What waits for the device runs as a job: ask for its outcome until it is done.
  if (reply.value("ok", false) && reply.contains("job")) {
    const json ask = {{"cmd", WORLD_CONTROL_CENTRAL_JOB}, {"job", reply["job"]}};
    // The 45 s limit is checked only after a reply that is not yet done, so a done reply that
    // arrives late still counts.
    const auto limit = std::chrono::steady_clock::now() + kJobLimit;
    for (;;) {
      if (!client.request(ask, &reply, &error)) {
        io.note(error);
        return 1;
      }
      if (!reply.value("ok", false) || reply.value("done", false)) break;
      if (std::chrono::steady_clock::now() > limit) {
        io.note("the central did not finish in time");
        return 1;
      }
      std::this_thread::sleep_for(kPoll);
    }
  }
  // Either the first reply or the job's last reply can carry the refusal; "refused" is the text
  // when it gives no error.
  if (!reply.value("ok", false)) {
    io.note(action + ": " + reply.value("error", std::string("refused")));
    return 1;
  }
  if (action == "scan") {
    print_scan(reply);
  } else if (action == "connect") {
    std::printf("connected as %s%s%s\n", reply.value("address", "").c_str(),
                reply.value("private", false) ? " (a new private address)" : "",
                reply.value("encrypted", false) ? ", encrypted with the bond's key" : "");
  } else if (action == "discover") {
    print_services(reply);
  } else if (action == "read") {
    std::printf("%s: %s\n", name_of(reply).c_str(), value_text(reply.value("hex", "")).c_str());
  } else if (action == "write") {
    std::printf("%s: written%s\n", name_of(reply).c_str(), no_response ? " (no response asked)" : "");
  } else if (action == "subscribe") {
    std::printf("%s: %s\n", name_of(reply).c_str(),
                off ? "unsubscribed" : indicate ? "indications on" : "notifications on");
  } else if (action == "mtu") {
    std::printf("MTU %u\n", reply.value("mtu", 0u));
  } else if (action == "pair") {
    // The numeric comparison value prints as six digits with leading zeros.
    if (reply.contains("numeric")) std::printf("numeric comparison %06u accepted\n", reply.value("numeric", 0u));
    std::printf("paired and bonded with %s, link encrypted\n", reply.value("bond", "").c_str());
  } else if (action == "disconnect") {
    std::printf("disconnected\n");
  } else if (action == "status") {
    std::string line = "central " + reply.value("identity", std::string()) + ": ";
    if (reply.value("connected", false)) {
      line += "connected as " + reply.value("address", std::string()) +
              (reply.value("encrypted", false) ? ", encrypted" : ", not encrypted") + ", MTU " +
              std::to_string(reply.value("mtu", 23u));
    } else {
      line += "not connected";
    }
    line += reply.value("bonded", false) ? ", bonded with " + reply.value("bond", std::string()) : ", no bond";
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

}  // namespace tamber_host
