// Backends of the host's serial ports that reach outside the process: a pseudo-terminal, a
// terminal device or a Unix socket for the intercom, standard output or a file for the log.
//
// A link to a descriptor has one host I/O thread. It only moves bytes between the descriptor
// and the port (under the port's lock) and raises the DMA interrupt through the port; it
// never runs firmware code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kernel/kernel_host.h"
#include "vexo_hal/host.h"
#include "vexo_hal/host_serial.h"
#include "vexo_hal/host_uart.h"

using host_uart::Port;

namespace {

// How often a link without a peer looks whether one has come.
constexpr int PEER_POLL_MS = 20;
constexpr size_t IO_CHUNK = 4096;

std::string intercom_path;

bool write_all(int fd, const uint8_t* data, size_t n) {
    while(n > 0) {
        ssize_t written = write(fd, data, n);
        if(written < 0 && errno == EINTR) continue;
        if(written <= 0) return false;
        data += written;
        n -= size_t(written);
    }
    return true;
}

// Standard output or a file: every byte is written at once, from whatever context
// transmits, so that a crash report is out before the process ends.
class SyncWriter final : public host_uart::Backend {
public:
    SyncWriter(Port* port, int fd, bool owned) : port_(port), fd_(fd), owned_(owned) {}
    ~SyncWriter() override {
        if(owned_) close(fd_);
    }
    void kick() override {
        uint8_t chunk[256];
        while(size_t n = port_->tx_peek(chunk, sizeof chunk)) {
            write_all(fd_, chunk, n); // a closed output loses the bytes rather than the system
            port_->tx_consume(n);
        }
    }
    size_t write_through(const uint8_t* data, size_t n) override {
        write_all(fd_, data, n);
        return n;
    }

private:
    Port* port_;
    int fd_;
    bool owned_;
};

enum class LinkKind : uint8_t {
    PtyMaster, // our pseudo-terminal: the peer is there while its slave end is open
    Terminal,  // a terminal device someone else made
    Listener,  // a Unix socket; one peer at a time
};

class FdLink final : public host_uart::Backend {
public:
    FdLink(Port* port, LinkKind kind, int fd) : port_(port), kind_(kind) {
        if(kind == LinkKind::Listener) {
            listen_fd_ = fd;
        } else {
            fd_ = fd;
        }
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        kernel_set_external_io(true);
        thread_ = std::thread(&FdLink::run, this);
    }

    ~FdLink() override {
        stop_ = true;
        kick();
        thread_.join();
        if(fd_ >= 0) close(fd_);
        if(listen_fd_ >= 0) close(listen_fd_);
        close(wake_fd_);
    }

    void kick() override {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd_, &one, sizeof one);
        (void)ignored;
    }

    bool external() const override { return true; }

private:
    void drain_wake() {
        uint64_t value;
        ssize_t ignored = read(wake_fd_, &value, sizeof value);
        (void)ignored;
    }

    // Sleeps until kicked or for a while.
    void idle(int timeout_ms) {
        pollfd p{wake_fd_, POLLIN, 0};
        if(poll(&p, 1, timeout_ms) > 0) drain_wake();
    }

    // With no one on the line, a port without flow control sends into the void; one with
    // flow control is held back as by a deasserted CTS.
    void no_peer() {
        std::lock_guard<std::mutex> lock(port_->mutex);
        if(!port_->flow_control()) port_->tx_consume(port_->tx_pending());
    }

    bool peer_absent() {
        if(fd_ < 0) return true;
        if(kind_ != LinkKind::PtyMaster) return false;
        // The master reports a hang-up while no one has the slave end open.
        pollfd p{fd_, 0, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
    }

    void lost_peer() {
        if(kind_ == LinkKind::Listener) {
            close(fd_);
            fd_ = -1;
        } else {
            idle(PEER_POLL_MS);
        }
    }

    void accept_peer() {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if(poll(p, 2, PEER_POLL_MS) <= 0) return;
        if(p[1].revents) drain_wake();
        if(p[0].revents & POLLIN) fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }

    // A socket whose peer has gone must not raise SIGPIPE.
    ssize_t send_bytes(const uint8_t* data, size_t n) {
        ssize_t written = send(fd_, data, n, MSG_NOSIGNAL);
        if(written < 0 && errno == ENOTSOCK) written = write(fd_, data, n);
        return written;
    }

    void update_pacers(uint32_t baud, bool paced) {
        uint32_t rate = paced ? baud : 0;
        if(rate != paced_baud_) {
            tx_pacer_.set_baud(rate);
            rx_pacer_.set_baud(rate);
            paced_baud_ = rate;
        }
    }

    void run() {
        uint8_t buffer[IO_CHUNK];
        while(!stop_) {
            if(kind_ == LinkKind::Listener && fd_ < 0) {
                no_peer();
                accept_peer();
                continue;
            }
            if(peer_absent()) {
                no_peer();
                idle(PEER_POLL_MS);
                continue;
            }
            size_t room;
            size_t pending;
            {
                std::lock_guard<std::mutex> lock(port_->mutex);
                room = port_->rx_room();
                pending = port_->tx_pending();
                update_pacers(port_->baud(), port_->line_rate());
            }
            uint64_t now = host_uart::monotonic_ns();
            size_t rx_allow = rx_pacer_.allowance(now);
            size_t tx_allow = tx_pacer_.allowance(now);
            short events = 0;
            int64_t wait_ns = -1;
            auto wait_for = [&](uint64_t ns) { wait_ns = wait_ns < 0 ? int64_t(ns) : std::min(wait_ns, int64_t(ns)); };
            if(room > 0) {
                if(rx_allow > 0) {
                    events |= POLLIN;
                } else {
                    wait_for(rx_pacer_.wait_ns(now));
                }
            }
            if(pending > 0) {
                if(tx_allow > 0) {
                    events |= POLLOUT;
                } else {
                    wait_for(tx_pacer_.wait_ns(now));
                }
            }
            pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
            timespec ts{time_t(wait_ns / 1000000000), long(wait_ns % 1000000000)};
            if(ppoll(p, 2, wait_ns < 0 ? nullptr : &ts, nullptr) < 0) continue;
            if(p[1].revents) drain_wake();
            bool lost = false;
            if(p[0].revents & POLLIN) {
                ssize_t n = read(fd_, buffer, std::min({room, rx_allow, sizeof buffer}));
                if(n > 0) {
                    std::lock_guard<std::mutex> lock(port_->mutex);
                    port_->deliver(buffer, size_t(n));
                    rx_pacer_.spend(size_t(n));
                } else if(n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    lost = true;
                }
            }
            if(!lost && (p[0].revents & POLLOUT)) {
                std::lock_guard<std::mutex> lock(port_->mutex);
                size_t n = port_->tx_peek(buffer, std::min(tx_allow, sizeof buffer));
                ssize_t written = n ? send_bytes(buffer, n) : 0;
                if(written > 0) {
                    port_->tx_consume(size_t(written));
                    tx_pacer_.spend(size_t(written));
                } else if(written < 0 && errno != EAGAIN && errno != EINTR) {
                    lost = true;
                }
            }
            if(!lost && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[0].revents & POLLIN)) lost = true;
            if(lost) lost_peer();
        }
    }

    Port* port_;
    LinkKind kind_;
    int fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};
    host_uart::Pacer tx_pacer_;
    host_uart::Pacer rx_pacer_;
    uint32_t paced_baud_ = 0;
    std::thread thread_;
};

bool fail(const char* what, const std::string& path) {
    fprintf(stderr, "serial: %s %s: %s\n", what, path.c_str(), strerror(errno));
    return false;
}

void set_raw(int fd) {
    termios tio;
    if(tcgetattr(fd, &tio) != 0) return;
    cfmakeraw(&tio);
    tio.c_cflag |= CRTSCTS | CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &tio);
}

void attach(VexoHalSerialId id, std::unique_ptr<host_uart::Backend> backend) {
    Port& port = host_uart::port(id);
    std::unique_ptr<host_uart::Backend> old;
    {
        std::lock_guard<std::mutex> lock(port.mutex);
        old = port.exchange_backend(std::move(backend));
    }
}

// True once someone holds the slave end of our pseudo-terminal.
bool pty_peer_present(int master) {
    pollfd p{master, 0, 0};
    return !(poll(&p, 1, 0) > 0 && (p.revents & POLLHUP));
}

bool open_pty(const VexoHalHostSerialConfig& config) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if(master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return fail("cannot create", "pseudo-terminal");
    const char* slave = ptsname(master);
    if(!slave) return fail("cannot name", "pseudo-terminal");
    intercom_path = slave;
    // Open and close the slave once: raw mode sticks to it, and from now on the master
    // reports a hang-up until a peer opens it.
    int s = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if(s < 0) return fail("cannot open", intercom_path);
    set_raw(s);
    close(s);
    if(config.intercom_link && *config.intercom_link) {
        unlink(config.intercom_link);
        if(symlink(slave, config.intercom_link) != 0) return fail("cannot link", config.intercom_link);
    }
    fprintf(stderr, "Intercom on %s%s%s\n", slave, config.intercom_link ? " linked as " : "",
            config.intercom_link ? config.intercom_link : "");
    if(config.wait_for_host) {
        fprintf(stderr, "Waiting for the host to open the intercom...\n");
        while(!pty_peer_present(master)) poll(nullptr, 0, PEER_POLL_MS);
    }
    attach(VexoHalSerialIdUsart0, std::make_unique<FdLink>(&host_uart::port(VexoHalSerialIdUsart0),
                                                           LinkKind::PtyMaster, master));
    return true;
}

bool open_unix(const VexoHalHostSerialConfig& config, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if(path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return fail("cannot listen on", path);
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return fail("cannot create socket", path);
    unlink(path.c_str());
    if(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return fail("cannot listen on", path);
    }
    intercom_path = path;
    fprintf(stderr, "Intercom on unix:%s\n", path.c_str());
    Port* port = &host_uart::port(VexoHalSerialIdUsart0);
    if(config.wait_for_host) {
        fprintf(stderr, "Waiting for the host to connect to the intercom...\n");
        int peer = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        close(fd);
        if(peer < 0) return fail("cannot accept on", path);
        // One peer was awaited; it is the only one.
        attach(VexoHalSerialIdUsart0, std::make_unique<FdLink>(port, LinkKind::Terminal, peer));
        return true;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    attach(VexoHalSerialIdUsart0, std::make_unique<FdLink>(port, LinkKind::Listener, fd));
    return true;
}

// Both descriptors reach one file, pipe or terminal.
bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool open_terminal(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if(fd < 0) return fail("cannot open", path);
    set_raw(fd);
    intercom_path = path;
    attach(VexoHalSerialIdUsart0,
           std::make_unique<FdLink>(&host_uart::port(VexoHalSerialIdUsart0), LinkKind::Terminal, fd));
    return true;
}

} // namespace

VexoHalHostSerialConfig vexo_hal_host_serial_config_default(void) {
    return VexoHalHostSerialConfig{"pty", nullptr, false, nullptr, false};
}

bool vexo_hal_host_serial_open(const VexoHalHostSerialConfig* config) {
    // A reader of the log or a host that goes away loses bytes; it does not end the firmware.
    signal(SIGPIPE, SIG_IGN);
    std::string intercom = config->intercom ? config->intercom : "pty";
    bool ok = true;
    if(intercom == "pty") {
        ok = open_pty(*config);
    } else if(intercom.rfind("unix:", 0) == 0) {
        ok = open_unix(*config, intercom.substr(5));
    } else if(intercom != "none") {
        ok = open_terminal(intercom);
    }
    if(!ok) return false;
    vexo_hal_host_serial_set_line_rate(VexoHalSerialIdUsart0, config->line_rate);

    Port* log_port = &host_uart::port(VexoHalSerialIdUlpuart);
    int log_fd = STDOUT_FILENO;
    if(config->log_file && *config->log_file) {
        log_fd = open(config->log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if(log_fd < 0) return fail("cannot open log file", config->log_file);
        attach(VexoHalSerialIdUlpuart, std::make_unique<SyncWriter>(log_port, log_fd, true));
    } else {
        attach(VexoHalSerialIdUlpuart, std::make_unique<SyncWriter>(log_port, STDOUT_FILENO, false));
    }
    vexo_hal_host_set_crash_mirror(!same_file(log_fd, STDERR_FILENO));
    return true;
}

const char* vexo_hal_host_serial_intercom_path(void) { return intercom_path.c_str(); }

void host_uart::forget_intercom_path() { intercom_path.clear(); }
