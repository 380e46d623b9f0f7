// Descriptor transports: Unix sockets and terminal devices, time-outs, closure; starting a
// firmware process on a pseudo-terminal.
#include "host_link/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "host_link/firmware_process.h"
#include "temp_dir.h"

namespace host_link {
namespace {

using test::read_file;
using test::TempDir;

// The server socket is bound inside a fresh scratch directory, so open_transport's stat sees a
// socket file and takes its Unix-socket branch.
TEST(Transport, UnixSocket) {
  TempDir dir;
  const std::string path = dir / "link.sock";
  const int server = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 1), 0);

  std::string error;
  auto t = open_transport(path, &error);
  ASSERT_NE(t, nullptr) << error;
  // open_transport has already connected by now, so with a backlog of 1 this accept returns the
  // pending connection at once.
  const int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  uint8_t buf[16];
  // A time-out of 0 makes read try once and return without waiting; an empty socket yields 0 but
  // does not mark the link closed.
  EXPECT_EQ(t->read(buf, sizeof buf, 0), 0u) << "nothing there yet";
  EXPECT_FALSE(t->closed());

  const uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(write(peer, hello, sizeof hello), 2);
  ASSERT_EQ(t->read(buf, sizeof buf, kWaitForever), 2u);
  EXPECT_EQ(buf[0], 'h');
  ASSERT_EQ(t->write(hello, sizeof hello, 1000), 2u);
  ASSERT_EQ(read(peer, buf, sizeof buf), 2);

  // A peer that reads nothing holds writes back: short count, link not closed.
  std::vector<uint8_t> lots(8 << 20);
  // Eight MiB written with a time-out of 0 to a peer that reads nothing stops once the socket
  // buffers are full, so the count comes back short.
  const size_t n = t->write(lots.data(), lots.size(), 0);
  EXPECT_LT(n, lots.size());
  EXPECT_FALSE(t->closed());

  close(peer);
  // With the peer gone, read sees end of stream, returns 0 and sets closed; from then on write
  // returns 0 without trying.
  EXPECT_EQ(t->read(buf, sizeof buf, kWaitForever), 0u);
  EXPECT_TRUE(t->closed());
  EXPECT_EQ(t->write(hello, sizeof hello, 1000), 0u);
  close(server);
}

// The slave side of a new pseudo-terminal is opened through open_transport, which must put it in
// raw mode.
TEST(Transport, TerminalDeviceIsRawAndSeesTheOtherEndGo) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string error;
  auto t = open_transport(ptsname(master), &error);
  ASSERT_NE(t, nullptr) << error;

  termios mode{};
  ASSERT_EQ(tcgetattr(t->poll_fd(), &mode), 0);
  EXPECT_FALSE(mode.c_lflag & (ECHO | ICANON | ISIG));
  EXPECT_FALSE(mode.c_oflag & OPOST);

  // A cooked terminal would turn 0x0D into 0x0A and raise a signal on 0x03, so these bytes arrive
  // intact only in raw mode; read returns what is there, hence the loop.
  const uint8_t bytes[] = {0x55, 0x0A, 0x0D, 0x03};
  ASSERT_EQ(write(master, bytes, sizeof bytes), ssize_t(sizeof bytes));
  uint8_t buf[8];
  size_t got = 0;
  while (got < sizeof bytes) got += t->read(buf + got, sizeof buf - got, kWaitForever);
  EXPECT_EQ(std::memcmp(buf, bytes, sizeof bytes), 0) << "bytes pass unchanged";

  // Closing the master makes reads on the slave fail with EIO, which FdTransport treats as the
  // link closing.
  close(master);
  EXPECT_EQ(t->read(buf, sizeof buf, kWaitForever), 0u);
  EXPECT_TRUE(t->closed());
}

TEST(Transport, OpenErrors) {
  TempDir dir;
  std::string error;
  // stat fails here, so the error is the strerror text behind the path.
  EXPECT_EQ(open_transport(dir / "missing", &error), nullptr);
  EXPECT_EQ(error, dir / "missing" + ": No such file or directory");
  std::ofstream(dir / "plain") << "x";
  // A plain file opens, but isatty rejects it.
  EXPECT_EQ(open_transport(dir / "plain", &error), nullptr);
  EXPECT_EQ(error, dir / "plain" + ": neither a terminal device nor a Unix socket");
}

TEST(FirmwareProcess, StartsOnAPseudoTerminalWithItsArguments) {
  TempDir dir;
  const std::string script = dir / "firmware.sh";
  // The script prints its arguments, which the expected log shows landing in fw.log, writes "hi"
  // to its second argument (the slave path after --intercom), and exits with status 3.
  std::ofstream(script) << "#!/bin/sh\necho \"args: $*\"\nprintf hi > \"$2\"\nexit 3\n";
  chmod(script.c_str(), 0755);
  FirmwareLaunch launch{script, dir / "fw.log", {"--extra", "x y"}};
  FirmwareProcess process;
  std::string error;
  ASSERT_TRUE(firmware_process_start(launch, process, &error)) << error;
  // FdTransport takes over the master descriptor and closes it when the test ends.
  FdTransport master(process.master_fd);
  const std::string slave = process.slave_path;

  uint8_t buf[2];
  size_t got = 0;
  while (got < 2 && !master.closed()) got += master.read(buf + got, 2 - got, kWaitForever);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(buf[0], 'h');

  // The test reaps the child itself and records exited and wait_status before
  // firmware_process_stop is called.
  int status = 0;
  ASSERT_EQ(waitpid(process.pid, &status, 0), process.pid);
  process.exited = true;
  process.wait_status = status;
  firmware_process_stop(process, 0);
  EXPECT_EQ(firmware_process_describe_exit(status), "exited with status 3");
  // "$*" joins the arguments with spaces, so "x y" shows as x y.
  EXPECT_EQ(read_file(dir / "fw.log"), "args: --intercom " + slave + " --log-file " + (dir / "fw.log") + " --extra x y\n");
  EXPECT_EQ(master.read(buf, sizeof buf, kWaitForever), 0u) << "the firmware's end has gone";
}

TEST(FirmwareProcess, MissingFirmware) {
  TempDir dir;
  FirmwareProcess process;
  std::string error;
  EXPECT_FALSE(firmware_process_start({dir / "nope", dir / "fw.log", {}}, process, &error));
  EXPECT_EQ(error, dir / "nope" + ": No such file or directory");
  EXPECT_EQ(process.master_fd, -1);
}

}  // namespace
}  // namespace host_link
