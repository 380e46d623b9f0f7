// tamber-host end to end: the real binary against the co-processor stand-in, over a Unix
// socket and on the pseudo-terminal of a booted stand-in firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <pcap/pcap.h>

#include "fake_coprocessor.h"
#include "host_link/capture.h"
#include "temp_dir.h"

extern char** environ;

namespace {

using host_link::fake::FakeCoprocessorConfig;

using host_link::test::read_file;
using host_link::test::TempDir;

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs tamber-host with `input` on its standard input (then end of input), or with
// standard input on `terminal` when that is a descriptor. `started` learns its process id.
Result run_tool(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "",
                int terminal = -1, const std::function<void(pid_t)>& started = nullptr) {
  int in[2];
  EXPECT_EQ(pipe(in), 0);
  const std::string out_path = dir / "stdout";
  const std::string err_path = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, terminal >= 0 ? terminal : in[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all = {TAMBER_HOST_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, TAMBER_HOST_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  if (started) started(pid);
  close(in[0]);
  EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
  close(in[1]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  Result r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// A listening Unix socket; with a config, a co-processor stand-in serves one connection.
class SocketPeer {
 public:
  explicit SocketPeer(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
  }
  void serve(FakeCoprocessorConfig config) {
    config_ = std::move(config);
    thread_ = std::thread([this] {
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      host_link::fake::fake_coprocessor_run(conn, config_, nullptr);
      close(conn);
    });
  }
  ~SocketPeer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  FakeCoprocessorConfig config_;
  std::thread thread_;
};

TEST(TamberHost, BootStartsTheFirmwareAndOpensTheShell) {
  TempDir dir;
  const std::string log = dir / "fw.log";
  const Result r = run_tool(dir, {"boot", "--firmware", FAKE_FIRMWARE_PATH, "--log-file", log, "--linger", "0"},
                            "help\r");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Welcome\r\n917>: help\r");
  EXPECT_NE(r.err.find("firmware log: " + log), std::string::npos) << r.err;
  EXPECT_NE(read_file(log).find("fake firmware: intercom on /dev/pts/"), std::string::npos) << read_file(log);
}

TEST(TamberHost, BootWithoutShellMonitors) {
  TempDir dir;
  const Result r = run_tool(dir, {"boot", "--firmware", FAKE_FIRMWARE_PATH, "--log-file", dir / "fw.log", "--no-shell",
                                  "--count", "3", "--ready", "Cli", "--greeting", "Wifi:0102", "--greeting", "12:ff"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Meta (11) 2 bytes: 00 04  [ready: Cli]\n"
            "Wifi (1) 2 bytes: 01 02\n"
            "Unknown (12) 1 byte: ff\n");
}

TEST(TamberHost, BootWithAMissingFirmware) {
  TempDir dir;
  const Result r = run_tool(dir, {"boot", "--firmware", dir / "nope", "--log-file", dir / "fw.log"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot start the firmware: " + (dir / "nope") + ": No such file or directory"),
            std::string::npos)
      << r.err;
}

TEST(TamberHost, BootWithAFirmwareThatEndsAtOnce) {
  TempDir dir;
  const std::string log = dir / "fw.log";
  const Result r = run_tool(dir, {"boot", "--firmware", FAKE_FIRMWARE_PATH, "--log-file", log, "--bogus", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the firmware exited with status 2 before synchronising; see " + log), std::string::npos)
      << r.err;
  EXPECT_NE(read_file(log).find("unknown option --bogus"), std::string::npos) << "its standard error is in the log";
}

// The real firmware, booted by the tool as a user boots it.
std::vector<std::string> boot_firmware(const std::string& log) {
  return {"boot", "--firmware", FIRMWARE_PATH, "--log-file", log, "--", "--nvm-image", "memory"};
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Its standard output and error go to the log file too: a crash report is there once, and
// whole, not once from the log port and once more from standard error.
TEST(TamberHostFirmware, CrashReportIsInTheLogFileOnce) {
  TempDir dir;
  const std::string log = dir / "fw.log";
  const Result r = run_tool(dir, boot_firmware(log), "crash\r");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the firmware exited with status 86"), std::string::npos) << r.err;
  const std::string text = read_file(log);
  EXPECT_EQ(count(text, "[CRASH]"), 1u) << text;
  EXPECT_NE(text.find("\x1b[0;31m[CRASH][crash] Crash CLI command invoked\r\n\tr0 : 0\r\n"), std::string::npos) << text;
  EXPECT_EQ(count(text, "System halted. Connect debugger for more info\r\n"), 1u) << text;
}

std::string bytes_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// matter provision on a firmware booted for it, over a key area kept in a file: the identity
// goes in once; a second run is refused and changes neither the folder nor the key area;
// --force makes a new one. (Whether the identity is right is for the whole-system tests.)
TEST(TamberHostFirmware, MatterProvisionOnAFirmwareBootedForIt) {
  TempDir dir;
  const std::string keys = dir / "keys.img";
  const std::string id = dir / "id";
  auto provision = [&](bool force) {
    std::vector<std::string> args = {"matter", "provision", "--test", id};
    if (force) args.push_back("--force");
    for (const char* a : {"--firmware", FIRMWARE_PATH, "--", "--nvm-image", "memory", "--keys-image"}) args.push_back(a);
    args.push_back(keys);
    return run_tool(dir, args);
  };
  Result r = provision(false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("passcode: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ndiscriminator: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out, read_file(id + "/identity.txt"));
  EXPECT_NE(r.err.find("Matter test identity provisioned"), std::string::npos) << r.err;
  const std::string image = bytes_of_file(keys);
  const std::string identity = read_file(id + "/identity.txt");

  r = provision(false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("already holds an identity (identity.txt); --force replaces it; nothing was changed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bytes_of_file(keys), image);
  EXPECT_EQ(read_file(id + "/identity.txt"), identity);

  r = provision(true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("items were taken out of the key area"), std::string::npos) << r.err;
  EXPECT_NE(bytes_of_file(keys), image);
}

// 64 KiB piped into the shell, once while a command reads its input slowly and once as
// commands the shell runs: the tool paces it, and the firmware's receive thread never
// waits long enough to trip the link watchdog.
TEST(TamberHostFirmware, PipedInputIsPacedToWhatTheCoprocessorTakes) {
  std::string lines;
  size_t line_count = 0;
  while (lines.size() < 64 * 1024) {
    lines += "echo " + std::string(58, 'x') + "\r";
    line_count++;
  }
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"into log", "log\r" + std::string(64 * 1024, 'y')},
      {"into echo", lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir / "fw.log";
    const Result r = run_tool(dir, boot_firmware(log), c.input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string text = read_file(log);
    EXPECT_EQ(text.find("Stop condition reached"), std::string::npos) << text;
    EXPECT_EQ(text.find("[CRASH]"), std::string::npos) << text;
    if (c.input == lines) {
      EXPECT_EQ(count(r.out, std::string(58, 'x') + "\r\n\r\n917>: "), line_count) << "every line ran";
    } else {
      EXPECT_NE(r.out.find("Press CTRL+C to stop..."), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("bytes of input not sent: the co-processor stopped taking input"), std::string::npos)
          << r.err;
    }
  }
}

TEST(TamberHost, SendAndSeeTheAnswer) {
  TempDir dir;
  SocketPeer peer(dir / "link.sock");
  peer.serve({});
  const Result r = run_tool(dir, {"--port", peer.path(), "send", "wifi", "01 02 03", "--count", "1", "--listen", "60000"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Wifi (1) 3 bytes: 01 02 03\n");
}

TEST(TamberHost, SendOnAChannelTheCoprocessorNeverOpens) {
  TempDir dir;
  SocketPeer peer(dir / "link.sock");
  peer.serve({});
  const Result r = run_tool(dir, {"--port", peer.path(), "send", "8", "00", "--ready-timeout", "100"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the co-processor did not declare channel Matter ready within 100 ms"), std::string::npos)
      << r.err;
}

TEST(TamberHost, MonitorUntilThePortCloses) {
  TempDir dir;
  SocketPeer peer(dir / "link.sock");
  FakeCoprocessorConfig config;
  config.ready_channels = {};
  config.greeting = {{9, {0xAB}}, {0, {}}};
  config.close_after_greeting = true;
  peer.serve(config);
  const Result r = run_tool(dir, {"--port", peer.path(), "monitor"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SlInfo (9) 1 byte: ab\nInput (0) 0 bytes:\n");
  EXPECT_NE(r.err.find("port closed"), std::string::npos) << r.err;
}

TEST(TamberHost, TerminalIsRestoredWhenTheShellIsKilled) {
  TempDir dir;
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(terminal, &before), 0);

  std::atomic<pid_t> tool{0};
  SocketPeer peer(dir / "link.sock");
  FakeCoprocessorConfig config;
  // The shell is open, so the terminal is raw: end the tool the hard way.
  config.on_spawn = [&tool] {
    tool.wait(0);
    kill(tool.load(), SIGTERM);
  };
  peer.serve(config);
  const Result r = run_tool(dir, {"--port", peer.path(), "shell"}, "", terminal, [&tool](pid_t pid) {
    tool = pid;
    tool.notify_all();
  });
  EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  close(master);
  close(terminal);
}

TEST(TamberHost, SilentPortFailsToSynchronise) {
  TempDir dir;
  SocketPeer peer(dir / "link.sock");  // accepts into its backlog, never answers
  const Result r = run_tool(dir, {"--port", peer.path(), "--sync-timeout", "200", "shell"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("synchronisation failed: no answer within 200 ms"), std::string::npos) << r.err;
}

// A capture as a list of words: "sync>" / "sync<" for synchronisation bytes sent / received,
// "CHANNEL>HEX" / "CHANNEL<HEX" for frames.
std::vector<std::string> capture_words(const std::string& path) {
  std::vector<std::string> words;
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), error);
  EXPECT_NE(p, nullptr) << error;
  if (p == nullptr) return words;
  EXPECT_EQ(pcap_datalink(p), host_link::kCaptureLinkType);
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(p, &h, &data) == 1) {
    host_link::CaptureHeader header;
    std::memcpy(&header, data, sizeof header);
    EXPECT_EQ(header.recorder, uint8_t(host_link::CaptureRecorder::Host));
    const char* arrow = header.direction == uint8_t(host_link::CaptureDirection::ToCoprocessor) ? ">" : "<";
    if (header.kind == uint8_t(host_link::CaptureKind::Sync)) {
      if (words.empty() || words.back() != std::string("sync") + arrow) words.push_back(std::string("sync") + arrow);
      continue;
    }
    host_link::IntercomFrame frame;
    std::memcpy(&frame, data + sizeof header, sizeof frame);
    std::string word = std::to_string(frame.channel_id) + arrow;
    for (size_t i = 0; i < host_link::intercom_frame_data_size(frame) && i < 8; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", frame.data[i]);
      word += hex;
    }
    words.push_back(word);
  }
  pcap_close(p);
  return words;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// --pcap before or after the command, for every command that opens the link.
TEST(TamberHost, EveryCommandCapturesTheLink) {
  struct Case {
    const char* name;
    bool socket;                    // a co-processor stand-in on a socket, else boot
    std::vector<std::string> args;  // "PORT" and "PCAP" are replaced
    std::string input;
    std::vector<std::string> expect;  // words the capture must hold
  };
  const Case cases[] = {
      {"send", true, {"--port", "PORT", "send", "wifi", "01 02 03", "--count", "1", "--pcap", "PCAP"}, "",
       {"sync>", "sync<", "11>0001", "11<0004", "1>010203", "1<010203"}},
      {"monitor", true, {"--pcap", "PCAP", "--port", "PORT", "monitor", "--count", "1"}, "", {"sync>", "11<0004"}},
      {"shell", true, {"--port", "PORT", "shell", "--linger", "0", "--pcap", "PCAP"}, "help\r",
       {"11>0004", "4>00", "4>8568656c700d", "4>40"}},
      {"boot", false, {"boot", "--pcap", "PCAP", "--firmware", FAKE_FIRMWARE_PATH, "--log-file", "LOG", "--linger", "0"},
       "help\r", {"sync>", "sync<", "4>00", "4>8568656c700d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<SocketPeer> peer;
    if (c.socket) {
      peer.emplace(dir / "link.sock");
      peer->serve({});
    }
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "PORT") a = dir / "link.sock";
      if (a == "PCAP") a = dir / "link.pcap";
      if (a == "LOG") a = dir / "fw.log";
    }
    const Result r = run_tool(dir, args, c.input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto words = capture_words(dir / "link.pcap");
    for (const auto& w : c.expect) EXPECT_TRUE(contains(words, w)) << w << " in " << testing::PrintToString(words);
  }
}

TEST(TamberHost, AFullDiskEndsTheCaptureNotTheCommand) {
  TempDir dir;
  SocketPeer peer(dir / "link.sock");
  peer.serve({});
  const Result r = run_tool(dir, {"--pcap", "/dev/full", "--port", peer.path(), "send", "wifi", "01 02 03", "--count",
                                  "1", "--listen", "60000"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Wifi (1) 3 bytes: 01 02 03\n");
  EXPECT_NE(r.err.find("capture to /dev/full stopped: No space left on device"), std::string::npos) << r.err;
}

TEST(TamberHost, UsageErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate", "--port", "/x"}, "unknown command frobnicate"},
      {{"monitor"}, "monitor needs --port PATH"},
      {{"--port", "/x", "send", "Meta", "00"}, "not a data channel: Meta"},
      {{"--port", "/x", "send", "Wifi", "0"}, "not a hex payload: 0"},
      {{"--port", "/x", "send", "Wifi"}, "send needs CHANNEL and HEX"},
      {{"--port", "/x", "monitor", "--count", "many"}, "--count needs a number"},
      {{"--port", "/x", "shell", "extra"}, "unexpected argument extra for shell"},
      {{"boot"}, "boot needs --firmware PATH"},
      {{"boot", "--firmware", "/x", "--intercom", "/dev/ttyS0"}, "boot gives the firmware its intercom itself"},
      {{"--port", "/x", "wifi"}, "wifi needs init, scan, connect, disconnect or watch"},
      {{"--port", "/x", "wifi", "fly"}, "unknown wifi command fly"},
      {{"--port", "/x", "wifi", "connect"}, "wifi connect needs an SSID"},
      // A passphrase on the command line shows in other users' `ps`.
      {{"--port", "/x", "wifi", "connect", "Home", "--passphrase", "secret"}, "not the command line"},
      {{"--port", "/x", "wifi", "connect", "Home", "--security", "wpa9"}, "--security is one of"},
      {{"--port", "/x", "wifi", "watch", "--count", "x"}, "--count needs a number"},
      {{"--port", "/x", "info", "extra"}, "info takes no arguments"},
      {{"--port", "/x", "tap"}, "tap needs the interface's name"},
      {{"--port", "/x", "tap", "a", "b"}, "tap needs the interface's name"},
      {{"--port", "/x", "tap", "--mtu"}, "tap needs the interface's name"},
      {{"air"}, "air needs list, add, remove"},
      {{"air", "rssi", "Home", "loud"}, "air rssi needs an SSID and dBm"},
      {{"air", "remove"}, "air remove|restore|delete needs an SSID"},
      {{"air", "central"}, "air central needs scan, connect"},
      {{"air", "--control", "/x", "central", "fly"}, "unknown air central command fly"},
      {{"air", "central", "read"}, "air central read needs a HANDLE or UUID"},
      {{"air", "central", "write", "Uart Rx"}, "air central write needs a HANDLE or UUID and a value"},
      {{"air", "central", "write", "0x1A", "0x123"}, "a 0x value needs pairs of hexadecimal digits"},
      {{"air", "central", "mtu", "600"}, "air central mtu needs 23 to 517"},
      {{"air", "central", "scan", "--indicat"}, "unknown option --indicat for air central"},
      {{"air", "central", "watch", "--count", "0"}, "--count needs a number"},
      {{"--port", "/x", "monitor", "--pcap"}, "--pcap needs a file"},
      {{"--port", "/x", "matter"}, "usage: matter provision --test DIR [--force]"},
      {{"--port", "/x", "matter", "provision", "id"}, "unexpected argument id"},
      {{"--port", "/x", "matter", "provision", "--force"}, "usage: matter provision --test DIR [--force]"},
      {{"matter", "provision", "--test", "id"}, "matter needs --port PATH or --firmware PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = run_tool(dir, c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(TamberHost, AnUnwritableCaptureFailsBeforeTheLinkOpens) {
  TempDir dir;
  const Result r = run_tool(dir, {"--pcap", dir / "no/such/dir.pcap", "--port", dir / "nothing-here", "monitor"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot write " + (dir / "no/such/dir.pcap")), std::string::npos) << r.err;
}

}  // namespace
