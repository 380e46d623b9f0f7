// tamber-host wifi: the co-processor's Wi-Fi client from a shell prompt.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>

#include "commands.h"
#include "host_link/wifi_client.h"

using namespace host_link;

namespace tamber_host {

namespace {

// Drives the co-processor's Wi-Fi client from the command line: parse turns the operands into a
// WifiArgs, and wifi_command opens a WifiClient on the link, then runs connect, watch or one plain
// request for init, scan or disconnect. connect learns the security mode from a scan unless
// --security names it. It reads the passphrase from a file, standard input or the terminal with
// echo off, and wipes its copy and the built request once they are used. watch prints every
// message received, with the time, and marks state changes. wifi_check_args runs the same parser
// without touching the link.
constexpr uint32_t kOpenTimeoutMs = 5000;

// Everything parse extracts; fields that do not apply to the action stay empty or zero.
// have_passphrase tells a passphrase given on the command line, even an empty one, from none.
struct WifiArgs {
  std::string action;
  std::string ssid;
  std::string passphrase_file;
  std::string passphrase;  // only with --insecure-passphrase
  bool have_passphrase = false;
  std::string security;
  uint32_t count = 0;  // watch: stop after this many lines (0: never)
};

// Accepts only a whole decimal number up to 1000000. errno catches overflow, and the end checks
// reject empty text and trailing characters. The '-' test is needed because strtoul turns "-5"
// into a huge unsigned value instead of failing. "0" is accepted and means no limit.
bool parse_count(const std::string& text, uint32_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || *end || text[0] == '-' || v > 1000000) return false;
  out = uint32_t(v);
  return true;
}

// Declared ahead because parse validates --security before the name table below is defined.
bool parse_security(const std::string& text, WifiSecurityMode& mode);

// Returns 0 when the arguments are usable, otherwise whatever io.usage_error returns. Flags are
// accepted only with their own action. After connect, the first non-flag word becomes the SSID and
// any later one is an error. Cross-checks run after the loop: connect needs an SSID, --security
// must name a known mode, and a passphrase may come from a file or the command line but not both.
int parse(const std::vector<std::string>& args, WifiArgs& w, const CommandIo& io) {
  if (args.empty()) return io.usage_error("wifi needs init, scan, connect, disconnect or watch");
  w.action = args[0];
  if (w.action != "init" && w.action != "scan" && w.action != "connect" && w.action != "disconnect" &&
      w.action != "watch") {
    return io.usage_error("unknown wifi command " + w.action);
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next operand as the flag's value by advancing the loop index i; returns false when
    // the flag is the last operand.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (w.action == "connect" && a == "--passphrase-file") {
      if (!value(w.passphrase_file)) return io.usage_error("--passphrase-file needs a path");
    } else if (w.action == "connect" && a == "--insecure-passphrase") {
      // On the command line other users' `ps` shows it: only when the user insists.
      if (!value(w.passphrase)) return io.usage_error("--insecure-passphrase needs the passphrase");
      // Set separately from passphrase so an empty value still counts as given and suppresses the
      // prompt.
      w.have_passphrase = true;
    } else if (w.action == "connect" && a == "--security") {
      if (!value(w.security)) return io.usage_error("--security needs a mode");
    } else if (w.action == "watch" && a == "--count") {
      std::string v;
      if (!value(v) || !parse_count(v, w.count)) return io.usage_error("--count needs a number");
    } else if (w.action == "connect" && w.ssid.empty() && a.rfind("--", 0) != 0) {
      // Only the first bare word is taken; a second one fails the ssid.empty() test and falls
      // through to the errors below.
      w.ssid = a;
    } else if (a.rfind("--passphrase", 0) == 0 || a == "-p") {
      return io.usage_error("a passphrase is read from --passphrase-file or a prompt, not the command line");
    } else {
      return io.usage_error("unexpected argument " + a + " for wifi " + w.action);
    }
  }
  if (w.action == "connect" && w.ssid.empty()) return io.usage_error("wifi connect needs an SSID");
  // mode is only a scratch target here; connect parses the text again.
  WifiSecurityMode mode;
  if (!w.security.empty() && !parse_security(w.security, mode)) {
    return io.usage_error("--security is one of open, wpa, wpa2, wep, wpa/wpa2, wpa3, wpa3-transition, unsupported");
  }
  if (!w.passphrase_file.empty() && w.have_passphrase) {
    return io.usage_error("give the passphrase one way only");
  }
  return 0;
}

// Security names as the user types them, as scans print them.
bool parse_security(const std::string& text, WifiSecurityMode& mode) {
  // The slash and the joined spellings map to the same mode, so names copied from scan output or
  // typed without punctuation both match. Matching ignores case because the input is lowered
  // first.
  static const std::pair<const char*, WifiSecurityMode> names[] = {
      {"open", WifiSecurityModeOpen}, {"wpa", WifiSecurityModeWpa}, {"wpa2", WifiSecurityModeWpa2},
      {"wep", WifiSecurityModeWep}, {"wpa/wpa2", WifiSecurityModeWpaWpa2Mixed},
      {"wpawpa2mixed", WifiSecurityModeWpaWpa2Mixed}, {"wpa3", WifiSecurityModeWpa3},
      {"wpa3-transition", WifiSecurityModeWpa3Transition}, {"wpa3transition", WifiSecurityModeWpa3Transition},
      {"unsupported", WifiSecurityModeUnsupported},
  };
  std::string lower;
  // tolower is given an unsigned char value because passing a negative char is undefined
  // behaviour.
  for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
  for (auto [name, m] : names) {
    if (lower == name) {
      mode = m;
      return true;
    }
  }
  return false;
}

// Local wall-clock time as HH:MM:SS; 16 bytes hold the 8 characters and the terminator with room
// to spare.
std::string clock_text() {
  const time_t now = time(nullptr);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", localtime(&now));
  return text;
}

// Prints a header and one line per entry. The count the co-processor reports is clamped to
// WIFI_SCAN_RESULTS_MAX, so a larger count cannot index past data. A failed scan prints its
// description and returns 1.
int print_scan(const WifiResponse& r) {
  if (r.status != WifiStatusOk) {
    std::printf("%s\n", wifi_describe(r).c_str());
    return 1;
  }
  const unsigned count = std::min<unsigned>(r.scan_results.count, WIFI_SCAN_RESULTS_MAX);
  std::printf("%-33s %-15s %s\n", "SSID", "SECURITY", "SIGNAL");
  for (unsigned i = 0; i < count; ++i) std::printf("%s\n", wifi_describe_scan_entry(r.scan_results.data[i]).c_str());
  std::printf("%u networks\n", count);
  return 0;
}

// The security of a network as a scan sees it.
bool learn_security(WifiClient& wifi, const std::string& ssid, WifiSecurityMode& mode, std::string* error) {
  // Runs a fresh scan and takes the mode of the first entry whose SSID matches exactly. SSID bytes
  // are read up to the first zero or the field width, so an SSID that fills the field is still
  // compared. Mode numbers at or past WifiSecurityModeMax become Unsupported.
  WifiResponse r;
  if (!wifi.request(wifi_plain_request(WifiRequestTypeScan), &r, kWifiRequestTimeoutMs, error)) return false;
  if (r.status != WifiStatusOk) {
    *error = std::string("the scan failed: ") + wifi_wire_status_name(r.status);
    return false;
  }
  for (unsigned i = 0; i < std::min<unsigned>(r.scan_results.count, WIFI_SCAN_RESULTS_MAX); ++i) {
    const WifiScanResult& e = r.scan_results.data[i];
    if (ssid == std::string(e.ssid, strnlen(e.ssid, sizeof e.ssid))) {
      mode = e.security_mode < WifiSecurityModeMax ? WifiSecurityMode(e.security_mode) : WifiSecurityModeUnsupported;
      return true;
    }
  }
  *error = "no network named " + ssid + " in range (give --security to try anyway)";
  return false;
}

int connect(WifiClient& wifi, WifiArgs& w, const CommandIo& io) {
  // Only an initial value: on success both branches below overwrite it before use.
  WifiSecurityMode mode = WifiSecurityModeWpa2;
  std::string error;
  if (!w.security.empty()) {
    parse_security(w.security, mode);  // checked with the arguments
  } else if (!learn_security(wifi, w.ssid, mode, &error)) {
    io.note(error);
    return 1;
  }
  std::string passphrase = w.passphrase;
  // Open and Unsupported networks skip the prompt; for them the passphrase is empty unless
  // --insecure-passphrase gave one.
  const bool needs_passphrase = mode != WifiSecurityModeOpen && mode != WifiSecurityModeUnsupported;
  if (!w.have_passphrase && needs_passphrase) {
    // An empty passphrase_file means prompt on the terminal; the SSID is passed so the prompt
    // names the network.
    if (!read_secret(w.passphrase_file, w.ssid, passphrase, &error)) {
      io.note(error);
      return 1;
    }
  }
  WifiRequest request;
  const bool built = wifi_connect_request(w.ssid, passphrase, mode, &request, &error);
  // The local copy is wiped as soon as the request holds it, whether or not building succeeded.
  // explicit_bzero is used because a plain memset before destruction may be optimised away.
  explicit_bzero(passphrase.data(), passphrase.size());
  if (!built) return io.usage_error(error);
  std::printf("connecting to %s (%s)\n", w.ssid.c_str(), wifi_wire_security_mode_name(mode));
  // Flushed so the line appears before the possibly long wait for the join.
  std::fflush(stdout);
  WifiResponse r;
  const bool answered = wifi.request(request, &r, kWifiConnectTimeoutMs, &error);
  // The request struct still carries the passphrase, so it is wiped before either return below.
  explicit_bzero(&request, sizeof request);
  if (!answered) {
    io.note(error);
    return 1;
  }
  std::printf("%s\n", wifi_describe(r).c_str());
  return r.status == WifiStatusOk ? 0 : 1;
}

// Loops until the link fails or count lines are printed. A timeout or size mismatch skips only
// that round, so quiet periods and odd frames do not end the watch. On BackendInfo messages the
// previous state is appended when it changed: after states 1 then 3, the second line ends with
// "(was " and the name of state 1. last_state starts at -1, so the first report never shows one.
int watch(WifiClient& wifi, const WifiArgs& w, Link& link, const CommandIo& io) {
  int last_state = -1;
  uint32_t lines = 0;
  for (;;) {
    WifiResponse r;
    const RxStatus status = wifi.next(&r, 1000);
    if (status == RxStatus::Timeout || status == RxStatus::SizeMismatch) continue;
    if (status != RxStatus::Ok) {
      io.note(std::string("link: ") + link_status_name(link.status()));
      return 1;
    }
    std::string line = clock_text() + "  " + wifi_describe(r);
    if (r.type == WifiRequestTypeBackendInfo) {
      if (last_state >= 0 && last_state != r.backend_info.state) {
        line += std::string("   (was ") + wifi_wire_state_name(unsigned(last_state)) + ")";
      }
      last_state = r.backend_info.state;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // With count 0 the && short-circuits, so lines never increments and the loop has no limit.
    if (w.count && ++lines >= w.count) return 0;
  }
}

}  // namespace

// From a file ('-': standard input), else asked on the controlling terminal with echo off.
bool read_secret(const std::string& file, const std::string& what, std::string& out, std::string* error) {
  // A file gives its first line, with a trailing carriage return from CRLF line endings dropped;
  // an empty file gives an empty passphrase and still succeeds. The prompt uses /dev/tty, so it
  // works even when standard input is redirected.
  if (!file.empty()) {
    std::ifstream in(file == "-" ? "/dev/stdin" : file);
    if (!in) {
      *error = "cannot read " + file;
      return false;
    }
    std::getline(in, out);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
  }
  const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = "no terminal to ask for the passphrase on; use --passphrase-file";
    return false;
  }
  const std::string prompt = "Passphrase for " + what + ": ";
  (void)!write(fd, prompt.data(), prompt.size());
  termios saved{};
  // ECHO is changed only when the descriptor really is a terminal; otherwise the read runs with
  // the settings as they are.
  const bool tty = tcgetattr(fd, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // TCSAFLUSH also discards input typed before echo went off.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  char c;
  out.clear();
  while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r') out += c;
  // Echo is restored first, and the newline is written because the user's Enter was not echoed.
  if (tty) tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!write(fd, "\n", 1);
  close(fd);
  return true;
}

// Validates without opening the link and returns parse's code, 0 when usable.
int wifi_check_args(const std::vector<std::string>& args, const CommandIo& io) {
  WifiArgs w;
  return parse(args, w, io);
}

// parse runs first, so a bad command never opens the Wi-Fi channel. watch and connect run their
// own request flows. The other actions map to one plain request each, with disconnect as the
// fallback because parse admits only init, scan and disconnect besides those two.
int wifi_command(Link& link, const std::vector<std::string>& args, const CommandIo& io) {
  WifiArgs w;
  if (const int r = parse(args, w, io); r != 0) return r;
  WifiClient wifi(link);
  std::string error;
  if (!wifi.open(kOpenTimeoutMs, &error)) {
    io.note(error);
    return 1;
  }
  if (w.action == "watch") return watch(wifi, w, link, io);
  if (w.action == "connect") return connect(wifi, w, io);
  const WifiRequestType type = w.action == "init"   ? WifiRequestTypeInit
                               : w.action == "scan" ? WifiRequestTypeScan
                                                    : WifiRequestTypeDisconnect;
  WifiResponse r;
  if (!wifi.request(wifi_plain_request(type), &r, kWifiRequestTimeoutMs, &error)) {
    io.note(error);
    return 1;
  }
  if (type == WifiRequestTypeScan) return print_scan(r);
  std::printf("%s\n", wifi_describe(r).c_str());
  return r.status == WifiStatusOk ? 0 : 1;
}

}  // namespace tamber_host
