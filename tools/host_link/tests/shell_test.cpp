// The remote shell loop against a stand-in co-processor over a socket pair: piped input, a
// terminal in raw mode, the co-processor closing the shell, failures.
#include "host_link/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "fake_coprocessor.h"

namespace host_link {
namespace {

using fake::FakeCoprocessorConfig;
using fake::FakeLog;
using fake::FakeResult;

// The co-processor runs in a thread on one end of a socket pair; the test drives a Link on
// the other.
class ShellTest : public ::testing::Test {
 protected:
  void start(FakeCoprocessorConfig config = {}) {
    config_ = std::move(config);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = std::thread([this, fd = fds[1]] {
      result_ = fake::fake_coprocessor_run(fd, config_, &log_);
      close(fd);
    });
    transport_ = std::make_unique<FdTransport>(fds[0]);
    link_ = std::make_unique<Link>(*transport_);
    ASSERT_TRUE(link_->sync(10000));
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }

  // Closes the host's end and waits for the co-processor to finish.
  void finish() {
    link_.reset();
    transport_.reset();
    if (peer_.joinable()) peer_.join();
  }

  void TearDown() override {
    finish();
    if (out_) std::fclose(out_);
  }

  std::string output() {
    std::string text;
    char buf[4096];
    std::rewind(out_);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
    return text;
  }

  // A pipe whose read end yields `input` and then end-of-input.
  static int piped(const std::string& input) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], input.data(), input.size()), ssize_t(input.size()));
    close(p[1]);
    return p[0];
  }

  FakeCoprocessorConfig config_;
  FakeLog log_;
  FakeResult result_{};
  std::thread peer_;
  std::unique_ptr<FdTransport> transport_;
  std::unique_ptr<Link> link_;
  FILE* out_ = nullptr;
};

TEST_F(ShellTest, PipedInputIsSentThenTheShellIsClosed) {
  start();
  const int in = piped("help\r");
  ShellOptions options;
  options.linger_ms = 0;
  std::string error;
  EXPECT_EQ(shell_run(*link_, in, fileno(out_), options, &error), ShellEnd::InputEnded) << error;
  close(in);
  finish();
  // Everything the co-processor sent before answering our Disconnect is printed.
  EXPECT_EQ(output(), "Welcome\r\n917>: help\r");
  EXPECT_EQ(log_.cli_input, "help\r");
  EXPECT_EQ(log_.spawns, 1);
  EXPECT_EQ(log_.disconnects, 1);
  EXPECT_EQ(log_.host_ready, std::vector<uint8_t>{IntercomChannelIdCli});
  EXPECT_EQ(result_, FakeResult::HostClosed);
}

// Piped input goes a line at a time, each once the co-processor answered the one before. A
// co-processor that takes the first line and stays silent gets no more; once the input has
// ended the rest is given up, with a note, and the shell is closed.
TEST_F(ShellTest, PipedInputWaitsForAnAnswerToEachLine) {
  FakeCoprocessorConfig config;
  config.echo = false;
  start(config);
  const int in = piped("first\rsecond\rthird\r");
  ShellOptions options;
  options.linger_ms = 0;
  std::string error;
  EXPECT_EQ(shell_run(*link_, in, fileno(out_), options, &error), ShellEnd::InputEnded) << error;
  close(in);
  finish();
  EXPECT_EQ(log_.cli_input, "first\r");
  EXPECT_EQ(log_.disconnects, 1);
}

TEST_F(ShellTest, PipedLinesFollowOneAnotherAsTheyAreAnswered) {
  start();
  std::string input;
  for (int i = 0; i < 200; i++) input += "line " + std::to_string(i) + "\r";
  const int in = piped(input);
  ShellOptions options;
  options.linger_ms = 0;
  std::string error;
  EXPECT_EQ(shell_run(*link_, in, fileno(out_), options, &error), ShellEnd::InputEnded) << error;
  close(in);
  finish();
  EXPECT_EQ(log_.cli_input, input);
}

TEST_F(ShellTest, RemoteExitEndsTheSession) {
  start();
  const int in = piped("exit\r");
  ShellOptions options;
  options.linger_ms = 60000;  // the co-processor's Disconnect comes first
  std::string error;
  EXPECT_EQ(shell_run(*link_, in, fileno(out_), options, &error), ShellEnd::PeerDisconnected) << error;
  close(in);
  finish();
  EXPECT_EQ(log_.disconnects, 0) << "no Disconnect from our side";
}

TEST_F(ShellTest, TerminalIsRawAndRestoredAndTheEscapeQuits) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);

  FakeCoprocessorConfig config;
  // Typed once the shell is open; raw mode is on by then.
  config.on_spawn = [master] {
    const char keys[] = {'l', 's', 0x03, 0x1d, 'z'};
    ASSERT_EQ(write(master, keys, sizeof keys), ssize_t(sizeof keys));
  };
  start(config);
  std::string error;
  EXPECT_EQ(shell_run(*link_, slave, fileno(out_), ShellOptions{}, &error), ShellEnd::LocalQuit) << error;
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  finish();
  EXPECT_EQ(log_.cli_input, std::string("ls\x03")) << "Ctrl-C is forwarded; nothing after the escape";
  EXPECT_EQ(log_.disconnects, 1);
  EXPECT_EQ(output(), std::string("Welcome\r\n917>: ls\x03"));
  close(master);
  close(slave);
}

TEST_F(ShellTest, CommandLineChannelNeverOpened) {
  FakeCoprocessorConfig config;
  config.ready_channels = {IntercomChannelIdWifiControl};
  start(config);
  const int in = piped("");
  ShellOptions options;
  options.open_timeout_ms = 100;
  std::string error;
  EXPECT_EQ(shell_run(*link_, in, fileno(out_), options, &error), ShellEnd::OpenFailed);
  EXPECT_NE(error.find("did not open its command-line channel"), std::string::npos) << error;
  close(in);
}

TEST_F(ShellTest, LinkLostDuringTheSession) {
  FakeCoprocessorConfig config;
  config.close_after_spawn = true;
  start(config);
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // input that never ends
  std::string error;
  EXPECT_EQ(shell_run(*link_, p[0], fileno(out_), ShellOptions{}, &error), ShellEnd::LinkFailed);
  EXPECT_EQ(error, "port closed");
  EXPECT_EQ(output(), "Welcome\r\n917>: ");
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace host_link
