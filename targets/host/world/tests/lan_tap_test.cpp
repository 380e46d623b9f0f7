// The LAN as a Linux TAP interface, inside a network namespace of its own (a child process's,
// so nothing is left behind): frames Linux sends on the interface reach the LAN's ports, and
// frames of the LAN come out of the interface. Real time, since Linux is. Needs root and
// /dev/net/tun, else skipped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kernel/kernel_host.h"
#include "testing/harness.h"
#include "vexo/kernel/kernel.h"
#include "world/lan.h"
#include "world/world.h"

namespace {

constexpr uint16_t TEST_ETHERTYPE = 0x88B5; // local experimental: nothing else on the link uses it

std::vector<uint8_t> test_frame(uint8_t marker) {
    std::vector<uint8_t> f(100, marker);
    const uint8_t to[6] = {0x02, 0, 0, 0, 0, 0x01}, from[6] = {0x02, 0, 0, 0, 0, 0x02};
    memcpy(f.data(), to, 6);
    memcpy(f.data() + 6, from, 6);
    f[12] = TEST_ETHERTYPE >> 8;
    f[13] = TEST_ETHERTYPE & 0xFF;
    return f;
}

struct Seen {
    std::vector<std::vector<uint8_t>> frames;
    static void take(void* context, const uint8_t* frame, size_t length) {
        if(length >= 14 && frame[12] == (TEST_ETHERTYPE >> 8) && frame[13] == (TEST_ETHERTYPE & 0xFF)) {
            static_cast<Seen*>(context)->frames.emplace_back(frame, frame + length);
        }
    }
};

// In the child: each failed check is one bit of the exit status.
int check_in_namespace() {
    if(unshare(CLONE_NEWNET) != 0) return 0x80;
    int failed = 0;
    TamberTestOptions options;
    options.clock = KernelClockReal;
    tamber_test_run(
        [&] {
            world_reset();
            Seen seen;
            WorldLanPort port = world_lan_attach(Seen::take, &seen);
            std::string error;
            if(!world_lan_tap_open("tamber-l0", &error)) {
                fprintf(stderr, "%s\n", error.c_str());
                failed |= 0x40;
                return;
            }
            const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(TEST_ETHERTYPE));
            sockaddr_ll where{};
            where.sll_family = AF_PACKET;
            where.sll_protocol = htons(TEST_ETHERTYPE);
            where.sll_ifindex = int(if_nametoindex("tamber-l0"));
            if(s < 0 || where.sll_ifindex == 0 || bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
                failed |= 0x20;
                world_lan_tap_close();
                return;
            }
            // Linux to the LAN.
            const std::vector<uint8_t> out = test_frame(0x11);
            if(send(s, out.data(), out.size(), 0) != ssize_t(out.size())) failed |= 1;
            for(int i = 0; i < 200 && seen.frames.empty(); i++) kernel_task_delay(10);
            if(seen.frames.size() != 1 || seen.frames[0] != out) failed |= 2;
            // The LAN to Linux.
            const std::vector<uint8_t> in = test_frame(0x22);
            world_lan_send(port, in.data(), in.size());
            pollfd p{s, POLLIN, 0};
            std::vector<uint8_t> got(2000);
            ssize_t n = -1;
            for(int i = 0; i < 200 && n < 0; i++) {
                if(poll(&p, 1, 0) == 1) n = recv(s, got.data(), got.size(), 0);
                if(n < 0) kernel_task_delay(10);
            }
            got.resize(n > 0 ? size_t(n) : 0);
            if(got != in) failed |= 4;
            close(s);
            world_lan_tap_close();
            // Closed: the LAN's frames no longer go anywhere, and nothing breaks.
            world_lan_send(port, in.data(), in.size());
        },
        options);
    return failed;
}

TEST(LanTap, CarriesFramesBetweenLinuxAndTheLan) {
    if(geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and a TAP interface";
    if(access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this machine";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if(child == 0) _exit(check_in_namespace());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks, as bits: send 1, Linux to LAN 2, LAN to Linux 4; "
                                         "no packet socket 0x20, no interface 0x40, no namespace 0x80";
}

} // namespace
