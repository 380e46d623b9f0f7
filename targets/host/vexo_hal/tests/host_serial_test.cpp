// The host's serial backends that reach outside the process: the intercom on a
// pseudo-terminal, a terminal device or a Unix socket, and the log in a file. The firmware
// runs on the real clock here; the host is a thread of this process doing real I/O.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/harness.h"
#include "vexo/core/log.h"
#include "vexo/core/thread.h"
#include "vexo_hal/host_serial.h"
#include "vexo_hal/serial.h"

namespace {

// Bounds every blocking step of the host thread, so a fault fails the test instead of hanging it.
constexpr int GUARD_MS = 10000;

bool wait_fd(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, GUARD_MS) == 1;
}

bool read_exact(int fd, char* buffer, size_t n) {
    while(n > 0) {
        if(!wait_fd(fd, POLLIN)) return false;
        ssize_t got = read(fd, buffer, n);
        if(got <= 0) return false;
        buffer += got;
        n -= size_t(got);
    }
    return true;
}

// The host's side: "ping" out, and whatever four bytes come back.
std::string host_ping(int fd) {
    if(write(fd, "ping", 4) != 4) return "write failed";
    char reply[4];
    if(!read_exact(fd, reply, sizeof reply)) return "no reply";
    return std::string(reply, sizeof reply);
}

// The firmware's side on the host-link port: answers "ping" with "pong" and logs a line.
std::string firmware_pong() {
    vexo_hal_serial_control_init();
    vexo_hal_serial_control_set_logging_config(VexoHalSerialIdUlpuart, 230400);
    VexoHalSerialHandle* serial = vexo_hal_serial_control_acquire(VexoHalSerialIdUsart0);
    vexo_hal_serial_init(serial, 11250000);
    vexo_hal_serial_set_hw_flow_control(serial, VexoHalSerialHwFlowControlRtsCts);
    vexo_hal_serial_set_rx_callback(
        serial,
        [](VexoHalSerialHandle*, VexoHalSerialRxEvent, void* thread) { vexo_thread_flags_set(thread, 1); },
        vexo_thread_get_current_id());
    char request[4] = {};
    vexo_hal_serial_dma_rx_start(serial, reinterpret_cast<uint8_t*>(request), sizeof request);
    if(vexo_thread_flags_wait(1, VexoFlagWaitAny, GUARD_MS) != 1) return "no request";
    size_t sent = vexo_hal_serial_tx(serial, reinterpret_cast<const uint8_t*>("pong"), 4, GUARD_MS);
    EXPECT_EQ(sent, 4u);
    EXPECT_TRUE(vexo_hal_serial_tx_wait_complete(serial, GUARD_MS));
    VEXO_LOG_I("Test", "answered %.4s", request);
    return std::string(request, sizeof request);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class HostSerialTest : public testing::Test {
protected:
    void SetUp() override {
        vexo_hal_host_serial_reset();
        std::string base = testing::TempDir() + "serialXXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir = base;
        config = vexo_hal_host_serial_config_default();
        log_path = dir + "/log";
        config.log_file = log_path.c_str();
    }
    void TearDown() override {
        vexo_hal_host_serial_reset();
        std::filesystem::remove_all(dir);
    }

    // Runs the firmware's side against `host` (a host thread).
    void exchange(const std::function<std::string()>& host) {
        std::string host_got;
        std::thread host_thread([&] { host_got = host(); });
        tamber_test_run([&] { firmware_got = firmware_pong(); }, TamberTestOptions{0, KernelClockReal, true});
        host_thread.join();
        EXPECT_EQ(host_got, "pong");
        EXPECT_EQ(firmware_got, "ping");
        EXPECT_NE(slurp(log_path).find("[I][Test] \x1b[0m" "answered ping\r\n"), std::string::npos);
    }

    std::string dir;
    std::string log_path;
    std::string firmware_got;
    VexoHalHostSerialConfig config{};
};

TEST_F(HostSerialTest, PseudoTerminalWithAStableName) {
    std::string link = dir + "/intercom";
    config.intercom_link = link.c_str();
    ASSERT_TRUE(vexo_hal_host_serial_open(&config));
    char target[128] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), vexo_hal_host_serial_intercom_path());
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u);
    exchange([&] {
        int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
        std::string got = fd >= 0 ? host_ping(fd) : "cannot open";
        if(fd >= 0) close(fd);
        return got;
    });
}

TEST_F(HostSerialTest, BootWaitsUntilThePseudoTerminalIsOpened) {
    std::string link = dir + "/intercom";
    config.intercom_link = link.c_str();
    config.wait_for_host = true;
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
    std::atomic<bool> returned{false};
    bool opened = false;
    std::thread boot([&] {
        opened = vexo_hal_host_serial_open(&config);
        returned = true;
    });
    // The link appears before the wait begins; the wait lasts until someone opens it.
    struct stat st;
    while(lstat(link.c_str(), &st) != 0) {
        ASSERT_TRUE(wait_fd(watch, POLLIN));
        char events[4096];
        ASSERT_GT(read(watch, events, sizeof events), 0);
    }
    close(watch);
    EXPECT_FALSE(returned);
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    boot.join();
    EXPECT_TRUE(opened);
    exchange([&] { return host_ping(fd); });
    close(fd);
}

TEST_F(HostSerialTest, TerminalDeviceOfTheHost) {
    int master = -1;
    int slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    config.intercom = name;
    ASSERT_TRUE(vexo_hal_host_serial_open(&config));
    EXPECT_EQ(std::string(vexo_hal_host_serial_intercom_path()), name);
    exchange([&] { return host_ping(master); });
    close(slave);
    close(master);
}

TEST_F(HostSerialTest, UnixSocket) {
    std::string path = dir + "/intercom.sock";
    std::string where = "unix:" + path;
    config.intercom = where.c_str();
    ASSERT_TRUE(vexo_hal_host_serial_open(&config));
    exchange([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::string("no connect");
        std::string got = host_ping(fd);
        close(fd);
        return got;
    });
}

TEST_F(HostSerialTest, OpenFailsOnAMissingDevice) {
    config.intercom = "/nonexistent/tty";
    EXPECT_FALSE(vexo_hal_host_serial_open(&config));
}

} // namespace
