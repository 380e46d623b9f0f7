// The LAN as a Linux TAP interface: real stations of a real Linux network reach the device
// through its access point. A host thread reads the interface and hands the frames to the
// simulated processor in batches, as an interrupt; frames of the LAN are written to the
// interface from kernel context without waiting (a full interface queue drops them, as a
// switch port would).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/kernel_host.h"
#include "world/lan.h"

namespace {

// An exception number no peripheral of the simulated chip uses.
constexpr uint32_t WORLD_LAN_TAP_IRQ = 16 + 121;
// Frames read but not yet taken by the processor; beyond this the reader waits, so the
// interface's own queue fills and Linux applies its back-pressure.
constexpr size_t BACKLOG_MAX = 128;

struct Tap {
    int fd = -1;
    int wake[2] = {-1, -1};
    std::string name;
    WorldLanPort port = 0;
    std::thread reader;

    std::mutex mutex;
    std::condition_variable room;
    std::deque<std::vector<uint8_t>> backlog;
    bool irq_pending = false;
    bool closing = false;

    std::atomic<uint64_t> too_long{0};
    std::atomic<uint64_t> write_dropped{0};

    ~Tap() {
        if(fd >= 0) close(fd);
        if(wake[0] >= 0) close(wake[0]);
        if(wake[1] >= 0) close(wake[1]);
    }
};

std::shared_ptr<Tap> current;

// In kernel context: everything read so far goes onto the LAN.
void deliver(void* context) {
    auto* holder = static_cast<std::shared_ptr<Tap>*>(context);
    std::shared_ptr<Tap> tap = std::move(*holder);
    delete holder;
    std::deque<std::vector<uint8_t>> frames;
    {
        std::lock_guard<std::mutex> lock(tap->mutex);
        frames.swap(tap->backlog);
        tap->irq_pending = false;
        if(tap->closing) return;
    }
    tap->room.notify_one();
    for(const std::vector<uint8_t>& frame : frames) {
        if(tap->port == 0 || current != tap) return; // closed meanwhile
        world_lan_send(tap->port, frame.data(), frame.size());
    }
}

// In kernel context: a frame of the LAN out to Linux.
void to_linux(void* context, const uint8_t* frame, size_t length) {
    auto* tap = static_cast<Tap*>(context);
    ssize_t put = write(tap->fd, frame, length);
    if(put != ssize_t(length)) tap->write_dropped++;
}

void read_loop(std::shared_ptr<Tap> tap) {
    std::vector<uint8_t> buffer(65536);
    for(;;) {
        {
            std::unique_lock<std::mutex> lock(tap->mutex);
            tap->room.wait(lock, [&] { return tap->closing || tap->backlog.size() < BACKLOG_MAX; });
            if(tap->closing) return;
        }
        pollfd p[2] = {{tap->fd, POLLIN, 0}, {tap->wake[0], POLLIN, 0}};
        if(poll(p, 2, -1) < 0) {
            if(errno == EINTR) continue;
            return;
        }
        if(p[1].revents) return;
        if(p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        ssize_t got = read(tap->fd, buffer.data(), buffer.size());
        if(got < 0) {
            if(errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        if(size_t(got) > WORLD_LAN_FRAME_MAX) {
            tap->too_long++;
            continue;
        }
        bool raise = false;
        {
            std::lock_guard<std::mutex> lock(tap->mutex);
            tap->backlog.emplace_back(buffer.begin(), buffer.begin() + got);
            raise = !tap->irq_pending;
            tap->irq_pending = true;
        }
        if(raise) kernel_raise_irq(WORLD_LAN_TAP_IRQ, deliver, new std::shared_ptr<Tap>(tap));
    }
}

bool fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

} // namespace

bool world_lan_tap_open(const std::string& ifname, std::string* error) {
    world_lan_tap_close();
    if(ifname.empty() || ifname.size() >= IFNAMSIZ || ifname.find_first_of("/ \t\n:") != std::string::npos) {
        return fail(error, "a TAP interface's name is 1 to 15 characters, without '/', ':' or spaces");
    }
    auto tap = std::make_shared<Tap>();
    tap->name = ifname;
    tap->fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if(tap->fd < 0) {
        int e = errno;
        if(e == ENOENT || e == ENXIO || e == ENODEV) {
            return fail(error, "cannot open /dev/net/tun (" + std::string(strerror(e)) +
                                   "): this machine has no TUN/TAP driver (modprobe tun, or give the container "
                                   "the device)");
        }
        return fail(error, "cannot open /dev/net/tun: " + std::string(strerror(e)) +
                               (e == EACCES || e == EPERM ? " (it needs root or CAP_NET_ADMIN)" : ""));
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
    if(ioctl(tap->fd, TUNSETIFF, &ifr) < 0) {
        int e = errno;
        std::string text = "cannot attach TAP interface " + ifname + ": " + strerror(e);
        if(e == EPERM || e == EACCES) {
            text += " (creating one needs CAP_NET_ADMIN; or make it first: sudo ip tuntap add " + ifname +
                    " mode tap user $USER)";
        } else if(e == EINVAL || e == EBUSY) {
            text += " (is it a TUN or a TAP interface already held by another program?)";
        }
        return fail(error, text);
    }
    // Up, when it is not yet (a persistent interface a person brought up needs no privilege here).
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if(s >= 0) {
        ifreq flags{};
        memcpy(flags.ifr_name, ifname.c_str(), ifname.size());
        if(ioctl(s, SIOCGIFFLAGS, &flags) == 0 && !(flags.ifr_flags & IFF_UP)) {
            flags.ifr_flags |= IFF_UP;
            if(ioctl(s, SIOCSIFFLAGS, &flags) < 0) {
                fprintf(stderr, "tamber-firmware: %s stays down (%s): bring it up with ip link set %s up\n",
                        ifname.c_str(), strerror(errno), ifname.c_str());
            }
        }
        close(s);
    }
    if(pipe2(tap->wake, O_CLOEXEC) < 0) return fail(error, std::string("pipe: ") + strerror(errno));
    tap->port = world_lan_attach(to_linux, tap.get());
    kernel_set_external_io(true); // frames arrive from outside the simulated processor
    current = tap;
    tap->reader = std::thread(read_loop, tap);
    return true;
}

void world_lan_tap_close(void) {
    std::shared_ptr<Tap> tap = std::move(current);
    current.reset();
    if(!tap) return;
    {
        std::lock_guard<std::mutex> lock(tap->mutex);
        tap->closing = true;
    }
    tap->room.notify_all();
    (void)!write(tap->wake[1], "x", 1);
    tap->reader.join();
    world_lan_detach(tap->port);
    tap->port = 0;
}
