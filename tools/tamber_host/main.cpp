// tamber-host: the host's end of the intercom from a shell prompt. Watches frames, sends raw
// payloads, opens the co-processor's remote shell, or boots a simulated co-processor.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ble.h"
#include "commands.h"
#include "host_link/capture.h"
#include "host_link/firmware_process.h"
#include "host_link/link.h"
#include "host_link/link_share.h"
#include "host_link/monitor.h"
#include "host_link/shell.h"
#include "host_link/terminal.h"
#include "host_link/text.h"
#include "host_link/transport.h"
#include "keys_tls.h"
#include "matter_provision.h"

using namespace host_link;

namespace {

constexpr const char* kUsage =
    "usage: tamber-host [--port PATH] [--sync-timeout MS] [--pcap FILE] [--verbose] COMMAND [ARGS]\n"
    "\n"
    "  monitor [--count N]          print every frame the co-processor sends\n"
    "  send CHANNEL HEX [--listen MS] [--count N] [--ready-timeout MS]\n"
    "                               send a raw payload on a channel (number or name), then print\n"
    "                               the frames that arrive for MS ms (default 1000) or until N\n"
    "  shell [--linger MS]          remote terminal on the co-processor; Ctrl-] quits. With piped\n"
    "                               input: send it a line at a time as the co-processor answers,\n"
    "                               wait until the output is quiet for MS ms (default 500), disconnect\n"
    "  ble STEP...                  steps on the BLE channel, in order: init (the radio and the\n"
    "                               five services, default values), enable, disable, status,\n"
    "                               name NAME, forget, watch (print reports and the peer's writes,\n"
    "                               confirming them, until the link ends)\n"
    "  ble serve FILE               act as the device's host for the five GATT services: values from\n"
    "                               FILE (JSON), peer writes printed and confirmed, each line typed\n"
    "                               sent on Uart Tx (!NAME=VALUE: another characteristic), until\n"
    "                               end of input or Ctrl-C; the peripheral is disabled at the end\n"
    "  boot --firmware PATH [--log-file PATH] [--share PATH] [--no-shell] [--count N] [--linger MS]\n"
    "       [--] [FIRMWARE ARGS...]\n"
    "                               start the firmware on a new pseudo-terminal (its log goes to\n"
    "                               --log-file, default ./tamber-firmware.log) and open the shell,\n"
    "                               or the monitor with --no-shell; other arguments go to the firmware.\n"
    "                               With the shell, other tamber-host commands reach the same link with\n"
    "                               --port PATH of --share (default ./tamber-link.sock)\n"
    "  keys backup FILE | keys restore FILE | keys wipe\n"
    "                               copy the co-processor's key area to FILE (mode 0600), write an\n"
    "                               image back (checked first, read back after), or erase it\n"
    "  matter provision --test DIR [--force]\n"
    "                               a Matter test identity for development: setup codes and their\n"
    "                               SPAKE2+ verifier, a test PAA/PAI and a DAC for a key made in the\n"
    "                               key area, names, serial, date; DIR (mode 0700) gets the PAA, the\n"
    "                               test certification declaration and its signer, identity.txt.\n"
    "                               Refuses to replace an identity without --force\n"
    "  tls cert SLOT | tls sign SLOT FILE [--out SIG] | tls connect HOST PORT SLOT [--ca PEM]\n"
    "      [--name NAME] [--send TEXT]\n"
    "                               the slot's certificate as PEM; a signature (ECDSA P-256, SHA-256,\n"
    "                               DER) of FILE's bytes; a TLS 1.3 connection whose client signature\n"
    "                               the co-processor makes. keys, matter and tls also take --firmware PATH\n"
    "                               [-- FIRMWARE ARGS...] to boot a firmware for the one command\n"
    "  lights PRESET [COLOUR]       run a status-light preset: off static fade rainbow blink; COLOUR is\n"
    "                               #RRGGBB or a name (red green blue white orange ...)\n"
    "  lights brightness LEVEL      the lights' brightness, 0.0 to 1.0 or 0% to 100%\n"
    "  input watch [--count N]      print the co-processor's button, switch and encoder events\n"
    "  board [--world-control PATH] the simulated board of a running firmware started with\n"
    "                               --world-control PATH (default tamber-world.sock): its light, keys\n"
    "                               for buttons, switch and knob; with --port also the device's host\n"
    "  board --snapshot PNG [--seconds S] [--ms-per-pixel N]\n"
    "                               the light's colour over S seconds (default 5) as a PNG strip\n"
    "  wifi init|scan|disconnect    the co-processor's Wi-Fi client\n"
    "  wifi connect SSID [--security MODE] [--passphrase-file F]\n"
    "                               join a network (the security is learnt from a scan unless given;\n"
    "                               the passphrase is asked for unless read from F, '-' for stdin)\n"
    "  wifi watch [--count N]       print link reports and state changes as they arrive\n"
    "  info                         the co-processor's build and network processor facts\n"
    "  tap IFNAME                   the Wi-Fi data channel as a Linux TAP interface with the device's\n"
    "                               MAC and an MTU of 1005; its carrier follows the Wi-Fi link\n"
    "  air [--control PATH] list|add SSID|remove SSID|restore SSID|delete SSID|rssi SSID DBM|\n"
    "      passphrase SSID          change the simulated air of a running firmware through its\n"
    "                               --world-control socket (default ./tamber-world.sock); add takes\n"
    "                               --security, --channel, --rssi, --bssid, --passphrase-file\n"
    "  air [--control PATH] central scan|connect [ADDRESS|NAME]|discover|read HANDLE|UUID|\n"
    "      write [--no-response] HANDLE|UUID 0xHEX|TEXT|subscribe HANDLE|UUID [--indicate] [--off]|\n"
    "      mtu N|pair|disconnect|status|watch [--count N]\n"
    "                               the simulated phone of the air: a Bluetooth LE central that\n"
    "                               scans, connects, discovers and uses the device's GATT services\n"
    "\n"
    "--pcap writes every frame both ways, and the synchronisation, to FILE for Wireshark (the\n"
    "dissector is tools/wireshark/tamber.lua).\n"
    "--port is a terminal device or a Unix socket. Channels: Input Wifi WifiData StatusLights Cli\n"
    "Ble CryptoBackup TlsCrypto Matter SlInfo Debug (0 to 10).\n";

constexpr uint32_t kBootSyncTimeoutMs = 10000;
constexpr uint32_t kFirmwareStopGraceMs = 2000;

volatile sig_atomic_t g_firmware_pgid = 0;

// Leaves the terminal usable and takes the firmware along, whatever ends us.
void on_fatal_signal(int sig) {
  terminal_restore_from_signal();
  if (g_firmware_pgid > 0) kill(-g_firmware_pgid, SIGTERM);
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_signal_handlers() {
  signal(SIGPIPE, SIG_IGN);
  std::vector<int> fatal = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};
#ifndef TAMBER_SANITIZE
  // Sanitizer builds keep their own handlers for these, with their reports.
  fatal.insert(fatal.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});
#endif
  for (const int sig : fatal) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

bool g_verbose = false;

void note(const std::string& text) {
  const std::string line = "tamber-host: " + text + (terminal_raw_active() ? "\r\n" : "\n");
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

int usage_error(const std::string& text) {
  note(text);
  std::fputs("run 'tamber-host --help' for the usage\n", stderr);
  return 2;
}

bool parse_ms(const char* text, uint32_t& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v >= kWaitForever) return false;
  value = uint32_t(v);
  return true;
}

struct Options {
  std::string port;
  std::string pcap;
  uint32_t sync_timeout_ms = 0;  // 0: the command's default
  std::string command;
  std::vector<std::string> operands;
  uint32_t count = 0;
  uint32_t listen_ms = 1000;
  uint32_t ready_timeout_ms = kCliOpenTimeoutMs;
  uint32_t linger_ms = ShellOptions{}.linger_ms;
  std::string firmware;
  std::string log_file = "tamber-firmware.log";
  std::string share = "tamber-link.sock";
  bool no_shell = false;
  std::vector<std::string> firmware_args;
};

// Returns 0 when parsed, else the exit status (help or a usage error).
int parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto number = [&](uint32_t& out) {
      const char* v = value();
      return v != nullptr && parse_ms(v, out);
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if ((o.command == "boot" || o.command == "keys" || o.command == "tls" || o.command == "matter") && arg == "--") {
      o.firmware_args.insert(o.firmware_args.end(), argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--port") {
      const char* v = value();
      if (!v) return usage_error("--port needs a path");
      o.port = v;
    } else if (arg == "--pcap") {
      const char* v = value();
      if (!v) return usage_error("--pcap needs a file");
      o.pcap = v;
    } else if (arg == "--sync-timeout") {
      if (!number(o.sync_timeout_ms) || o.sync_timeout_ms == 0) return usage_error("--sync-timeout needs milliseconds");
    } else if (arg == "-v" || arg == "--verbose") {
      g_verbose = true;
    } else if (o.command == "wifi" || o.command == "info" || o.command == "air" || o.command == "tap") {
      o.operands.push_back(arg);  // the command group parses its own
    } else if (o.command.empty()) {
      if (arg.rfind("-", 0) == 0) return usage_error("unknown option " + arg);
      o.command = arg;
    } else if (arg == "--count" && (o.command == "monitor" || o.command == "send" || o.command == "boot")) {
      if (!number(o.count)) return usage_error("--count needs a number");
    } else if (arg == "--listen" && o.command == "send") {
      if (!number(o.listen_ms)) return usage_error("--listen needs milliseconds");
    } else if (arg == "--ready-timeout" && o.command == "send") {
      if (!number(o.ready_timeout_ms)) return usage_error("--ready-timeout needs milliseconds");
    } else if (arg == "--linger" && (o.command == "shell" || o.command == "boot")) {
      if (!number(o.linger_ms)) return usage_error("--linger needs milliseconds");
    } else if (arg == "--firmware" &&
               (o.command == "boot" || o.command == "keys" || o.command == "tls" || o.command == "matter")) {
      const char* v = value();
      if (!v) return usage_error("--firmware needs a path");
      o.firmware = v;
    } else if (arg == "--log-file" && o.command == "boot") {
      const char* v = value();
      if (!v) return usage_error("--log-file needs a path");
      o.log_file = v;
    } else if (arg == "--share" && o.command == "boot") {
      const char* v = value();
      if (!v) return usage_error("--share needs a path");
      o.share = v;
    } else if (arg == "--no-shell" && o.command == "boot") {
      o.no_shell = true;
    } else if (o.command == "boot" && arg == "--intercom") {
      return usage_error("boot gives the firmware its intercom itself; use --port to reach a running one");
    } else if (o.command == "lights" || o.command == "input" || o.command == "board") {
      o.operands.push_back(arg);  // the command group checks its own arguments
    } else if (o.command == "boot") {
      o.firmware_args.push_back(arg);  // the firmware's own options
    } else if (o.command == "keys" || o.command == "tls" || o.command == "ble" || o.command == "matter") {
      o.operands.push_back(arg);
    } else if (o.command == "send" && o.operands.size() < 2) {
      o.operands.push_back(arg);
    } else {
      return usage_error("unexpected argument " + arg + " for " + o.command);
    }
  }
  if (o.command.empty()) return usage_error("no command");
  return 0;
}

void on_link_log(LinkLogLevel level, std::string_view text) {
  if (level == LinkLogLevel::Warning) {
    note("warning: " + std::string(text));
  } else if (g_verbose) {
    note(std::string(text));
  }
}

// Why the link stopped, with the frame dump for a corrupt frame.
void report_link(Link& link) {
  note(std::string("link: ") + link_status_name(link.status()));
  if (link.status() == LinkStatus::Corrupt) {
    const std::string dump = intercom_dump_frame(link.last_invalid_frame());
    (void)!write(STDERR_FILENO, dump.data(), dump.size());
  }
}

// The capture of --pcap, attached to the link; null without the option. False when the file
// cannot be written.
bool open_capture(const Options& o, std::unique_ptr<Capture>& capture) {
  if (o.pcap.empty()) return true;
  std::string error;
  capture = Capture::open(o.pcap, CaptureRecorder::Host, &error);
  if (!capture) {
    note(error);
    return false;
  }
  capture->set_report([](const std::string& message) { note(message); });
  return true;
}

bool synchronise(Link& link, uint32_t timeout_ms) {
  if (g_verbose) note("synchronising");
  if (link.sync(timeout_ms)) {
    if (g_verbose) note("synchronised");
    return true;
  }
  if (link.status() == LinkStatus::SyncFailed) {
    note("synchronisation failed: no answer within " + std::to_string(timeout_ms) + " ms");
  } else {
    report_link(link);
  }
  return false;
}

int run_monitor(Link& link, uint32_t count) {
  monitor_run(link, STDOUT_FILENO, MonitorOptions{count, kWaitForever});
  if (link.status() == LinkStatus::Ok || link.status() == LinkStatus::Closed) {
    if (link.status() == LinkStatus::Closed) note("port closed");
    return 0;
  }
  report_link(link);
  return 1;
}

int run_send(Link& link, uint8_t channel, const std::vector<uint8_t>& payload, const Options& o) {
  const char* name = intercom_channel_id_name(channel);
  if (!link.declare_ready(channel)) {
    report_link(link);
    return 1;
  }
  if (!link.await_peer_ready(channel, o.ready_timeout_ms)) {
    if (link.status() != LinkStatus::Ok) {
      report_link(link);
    } else {
      note(std::string("the co-processor did not declare channel ") + name + " ready within " +
           std::to_string(o.ready_timeout_ms) + " ms");
    }
    return 1;
  }
  const uint32_t budget = uint32_t(kFrameWriteTimeoutMs * (payload.size() / kFramePayloadMax + 1));
  const size_t sent = link.send(channel, payload.data(), payload.size(), budget);
  if (sent != payload.size()) {
    note("sent " + std::to_string(sent) + " of " + std::to_string(payload.size()) + " bytes");
    report_link(link);
    return 1;
  }
  if (g_verbose) note("sent " + std::to_string(sent) + " bytes on " + name);
  monitor_run(link, STDOUT_FILENO, MonitorOptions{o.count, o.listen_ms});
  if (link.status() != LinkStatus::Ok && link.status() != LinkStatus::Closed) {
    report_link(link);
    return 1;
  }
  return 0;
}

int run_shell(Link& link, const Options& o, LinkShare* share = nullptr) {
  ShellOptions options;
  options.share = share;
  options.linger_ms = o.linger_ms;
  if (isatty(STDIN_FILENO)) note("remote shell; Ctrl-] quits");
  std::string error;
  const ShellEnd end = shell_run(link, STDIN_FILENO, STDOUT_FILENO, options, &error);
  switch (end) {
    case ShellEnd::PeerDisconnected:
      if (isatty(STDIN_FILENO)) note("connection closed");
      return 0;
    case ShellEnd::LocalQuit:
    case ShellEnd::InputEnded:
      return 0;
    case ShellEnd::OpenFailed:
      note(error);
      return 1;
    case ShellEnd::LinkFailed:
      if (link.status() == LinkStatus::Ok) note(error);
      report_link(link);
      return 1;
  }
  return 1;
}

std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// Starts the firmware on a new pseudo-terminal; its process group is what a signal ends.
bool start_firmware(const FirmwareLaunch& launch, FirmwareProcess& process) {
  std::string error;
  if (!firmware_process_start(launch, process, &error)) {
    note("cannot start the firmware: " + error);
    return false;
  }
  g_firmware_pgid = process.pid;
  return true;
}

int run_boot(const Options& o) {
  if (o.firmware.empty()) return usage_error("boot needs --firmware PATH");
  std::unique_ptr<Capture> capture;
  if (!open_capture(o, capture)) return 1;
  FirmwareLaunch launch{o.firmware, absolute(o.log_file), o.firmware_args};
  FirmwareProcess process;
  if (!start_firmware(launch, process)) return 1;
  note("firmware log: " + launch.log_path);

  int status = 1;
  bool port_closed = false;
  {
    FdTransport transport(process.master_fd);
    process.master_fd = -1;
    transport.set_end_fd(process.pid_fd);
    Link link(transport, LinkConfig{o.no_shell ? 0u : LinkConfig{}.queue_limit});
    link.set_log(on_link_log);
    link.set_capture(capture.get());
    // The firmware's window is about a second from its start: begin at once.
    const bool synced = link.sync(o.sync_timeout_ms ? o.sync_timeout_ms : kBootSyncTimeoutMs);
    firmware_process_release_slave(process);
    if (!synced) {
      if (firmware_process_poll_exit(process)) {
        note("the firmware " + firmware_process_describe_exit(process.wait_status) + " before synchronising; see " +
             launch.log_path);
      } else {
        note("synchronisation with the firmware failed; see " + launch.log_path);
      }
    } else if (o.no_shell) {
      status = run_monitor(link, o.count);
    } else {
      LinkShare share(link, {IntercomChannelIdCli});
      std::string share_error;
      if (share.listen(absolute(o.share), &share_error)) {
        note("other tamber-host commands reach this co-processor with --port " + absolute(o.share));
      } else {
        note("warning: " + share_error + "; the link is not shared");
      }
      status = run_shell(link, o, &share);
    }
    port_closed = link.status() == LinkStatus::Closed;
  }
  // The pseudo-terminal closes as the firmware ends: give its exit a moment to be seen, so
  // that a crash is reported as one.
  if (port_closed && process.pid_fd >= 0) {
    pollfd ended{process.pid_fd, POLLIN, 0};
    poll(&ended, 1, int(kFirmwareStopGraceMs));
  }
  if (firmware_process_poll_exit(process) &&
      !(WIFEXITED(process.wait_status) && WEXITSTATUS(process.wait_status) == 0)) {
    note("the firmware " + firmware_process_describe_exit(process.wait_status) + "; see " + launch.log_path);
    status = 1;
  }
  firmware_process_stop(process, kFirmwareStopGraceMs);
  g_firmware_pgid = 0;
  return status;
}

// Runs a command group over a synchronised link: on --port, or on a firmware booted for it.
int run_on_link(const Options& o, int (*command)(Link&, const std::vector<std::string>&)) {
  if (o.firmware.empty()) {
    if (o.port.empty()) return usage_error(o.command + " needs --port PATH or --firmware PATH");
    std::string error;
    auto transport = open_transport(o.port, &error);
    if (!transport) {
      note(error);
      return 1;
    }
    Link link(*transport);
    link.set_log(on_link_log);
    if (!synchronise(link, o.sync_timeout_ms ? o.sync_timeout_ms : kSyncTimeoutMs)) return 1;
    return command(link, o.operands);
  }
  FirmwareLaunch launch{o.firmware, absolute(o.log_file), o.firmware_args};
  FirmwareProcess process;
  if (!start_firmware(launch, process)) return 1;
  int status = 1;
  {
    FdTransport transport(process.master_fd);
    process.master_fd = -1;
    transport.set_end_fd(process.pid_fd);
    Link link(transport);
    link.set_log(on_link_log);
    const bool synced = link.sync(o.sync_timeout_ms ? o.sync_timeout_ms : kBootSyncTimeoutMs);
    firmware_process_release_slave(process);
    if (synced) {
      status = command(link, o.operands);
    } else {
      note("synchronisation with the firmware failed; see " + launch.log_path);
    }
  }
  firmware_process_stop(process, kFirmwareStopGraceMs);
  g_firmware_pgid = 0;
  return status;
}

int matter_command(Link& link, const std::vector<std::string>& operands) {
  const tamber_host::CommandIo io{note, usage_error};
  std::string error;
  const std::optional<tamber_host::MatterProvisionRequest> request = tamber_host::matter_parse(operands, &error);
  if (!request) return usage_error(error);
  return tamber_host::matter_provision(link, *request, io);
}

}  // namespace

void tamber_host_note(const std::string& text) { note(text); }
void tamber_host::note(const std::string& text) { ::note(text); }

int main(int argc, char** argv) {
  Options o;
  if (const int r = parse(argc, argv, o); r != 0) return r < 0 ? 0 : r;
  install_signal_handlers();

  if (o.command == "boot") return run_boot(o);
  if (o.command == "keys") {
    // A bad image is refused before anything reaches the co-processor.
    if (!keys_command_precheck(o.operands)) return 2;
    return run_on_link(o, keys_command);
  }
  if (o.command == "tls") return run_on_link(o, tls_command);
  const tamber_host::CommandIo io{note, usage_error};
  if (o.command == "matter") {
    std::string error;
    if (!tamber_host::matter_parse(o.operands, &error)) return usage_error(error);
    return run_on_link(o, matter_command);
  }
  if (o.command == "air") return tamber_host::air_command(o.operands, io);
  if (o.command == "wifi") {
    if (const int r = tamber_host::wifi_check_args(o.operands, io); r != 0) return r;
  }
  if (o.command == "info" && !o.operands.empty()) return usage_error("info takes no arguments");
  if (o.command == "tap" && (o.operands.size() != 1 || o.operands[0].rfind("-", 0) == 0))
    return usage_error("tap needs the interface's name");

  std::optional<tamber_host::LightsRequest> lights;
  std::optional<tamber_host::InputRequest> input;
  std::optional<tamber_host::BoardRequest> board;
  std::string group_error;
  if (o.command == "lights" && !(lights = tamber_host::lights_parse(o.operands, &group_error)))
    return usage_error(group_error);
  if (o.command == "input" && !(input = tamber_host::input_parse(o.operands, &group_error)))
    return usage_error(group_error);
  if (o.command == "board") {
    if (!(board = tamber_host::board_parse(o.operands, &group_error))) return usage_error(group_error);
    if (o.port.empty() || !board->snapshot.empty()) return tamber_host::board_run(*board, nullptr);
  }

  uint8_t channel = 0;
  std::vector<uint8_t> payload;
  if (o.command == "send") {
    if (o.operands.size() != 2) return usage_error("send needs CHANNEL and HEX");
    if (!channel_id_parse(o.operands[0], channel) || !intercom_channel_is_data(channel)) {
      return usage_error("not a data channel: " + o.operands[0]);
    }
    if (!hex_parse(o.operands[1], payload)) return usage_error("not a hex payload: " + o.operands[1]);
  } else if (o.command == "ble") {
    std::string steps_error;
    if (!ble_steps_valid(o.operands, &steps_error)) return usage_error(steps_error);
  } else if (o.command != "monitor" && o.command != "shell" && !lights && !input && !board && o.command != "wifi" &&
             o.command != "info" && o.command != "tap") {
    return usage_error("unknown command " + o.command);
  }
  if (o.port.empty()) return usage_error(o.command + " needs --port PATH");

  std::unique_ptr<Capture> capture;
  if (!open_capture(o, capture)) return 1;
  std::string error;
  auto transport = open_transport(o.port, &error);
  if (!transport) {
    note(error);
    return 1;
  }
  const bool queues = o.command == "shell" || o.command == "ble" || input || board || o.command == "wifi" || o.command == "info" ||
                      o.command == "tap";
  Link link(*transport, LinkConfig{queues ? LinkConfig{}.queue_limit : 0u});
  link.set_log(on_link_log);
  link.set_capture(capture.get());
  if (!synchronise(link, o.sync_timeout_ms ? o.sync_timeout_ms : kSyncTimeoutMs)) return 1;
  if (o.command == "monitor") return run_monitor(link, o.count);
  if (o.command == "send") return run_send(link, channel, payload, o);
  if (o.command == "ble") return ble_run(link, o.operands, stdout);
  if (lights) return tamber_host::lights_run(link, *lights);
  if (input) return tamber_host::input_run(link, *input);
  if (board) return tamber_host::board_run(*board, &link);
  if (o.command == "wifi") return tamber_host::wifi_command(link, o.operands, io);
  if (o.command == "info") return tamber_host::info_command(link, o.operands, io);
  if (o.command == "tap") return tamber_host::tap_command(link, o.operands, io);
  return run_shell(link, o);
}
