// The world control socket: a host thread accepts one client at a time on a Unix socket and
// hands each request to the simulated processor as an interrupt, where the world lives.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernel/kernel_host.h"
#include "world/control_wire.h"
#include "world/world.h"

namespace {

// An exception number no peripheral of the simulated chip uses.
constexpr uint32_t WORLD_CONTROL_IRQ = 16 + 120;
// The firmware may have stopped (a crash report): the client hears so instead of hanging.
constexpr auto REPLY_TIMEOUT = std::chrono::seconds(5);

struct Pending {
    std::string request;
    std::string reply;
    bool done = false;
    std::mutex mutex;
    std::condition_variable cv;
};

struct Server {
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::string path;
    std::thread thread;
};

Server* server = nullptr;

void run_request(void* context) {
    auto* holder = static_cast<std::shared_ptr<Pending>*>(context);
    Pending& p = **holder;
    std::string reply = world_control_dispatch(p.request);
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.reply = std::move(reply);
        p.done = true;
    }
    p.cv.notify_one();
    delete holder;
}

std::string serve(const std::string& request) {
    auto pending = std::make_shared<Pending>();
    pending->request = request;
    kernel_raise_irq(WORLD_CONTROL_IRQ, run_request, new std::shared_ptr<Pending>(pending));
    std::unique_lock<std::mutex> lock(pending->mutex);
    if(!pending->cv.wait_for(lock, REPLY_TIMEOUT, [&] { return pending->done; })) {
        return nlohmann::json{{"ok", false}, {"error", "the firmware does not answer"}}.dump();
    }
    return pending->reply;
}

// Reads exactly n bytes, or fails (peer gone, or the server is closing).
bool read_all(int fd, int wake_fd, uint8_t* data, size_t n) {
    while(n > 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if(poll(p, 2, -1) < 0) {
            if(errno == EINTR) continue;
            return false;
        }
        if(p[1].revents) return false;
        ssize_t got = read(fd, data, n);
        if(got <= 0) {
            if(got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return false;
        }
        data += got;
        n -= size_t(got);
    }
    return true;
}

bool write_all(int fd, const uint8_t* data, size_t n) {
    while(n > 0) {
        ssize_t put = send(fd, data, n, MSG_NOSIGNAL);
        if(put <= 0) {
            if(put < 0 && errno == EINTR) continue;
            return false;
        }
        data += put;
        n -= size_t(put);
    }
    return true;
}

void serve_client(int fd, int wake_fd) {
    for(;;) {
        WorldControlHeader header;
        if(!read_all(fd, wake_fd, header.length, sizeof header.length)) return;
        uint32_t length = world_control_length(header);
        if(length > WORLD_CONTROL_MESSAGE_MAX) return; // out of step: drop the client
        std::string request(length, '\0');
        if(!read_all(fd, wake_fd, reinterpret_cast<uint8_t*>(request.data()), length)) return;
        std::string reply = serve(request);
        WorldControlHeader out = world_control_header(uint32_t(reply.size()));
        if(!write_all(fd, out.length, sizeof out.length) ||
           !write_all(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size())) {
            return;
        }
    }
}

void accept_loop(Server* s) {
    for(;;) {
        pollfd p[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        if(poll(p, 2, -1) < 0) {
            if(errno == EINTR) continue;
            return;
        }
        if(p[1].revents) return;
        int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) continue;
        serve_client(fd, s->wake[0]);
        close(fd);
    }
}

} // namespace

bool world_control_listen(const std::string& path, std::string* error) {
    world_control_close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if(path.empty() || path.size() >= sizeof addr.sun_path) {
        *error = "the control socket's path is empty or too long";
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // Only a socket may be replaced: a stale one from an earlier run, never another file.
    struct stat st;
    if(lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    // Whoever can connect can change the world and set passphrases: the owner only.
    mode_t old_mask = umask(0077);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old_mask);
    if(bound < 0 || listen(fd, 4) < 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    auto* s = new Server;
    s->listen_fd = fd;
    s->path = path;
    if(pipe2(s->wake, O_CLOEXEC) < 0) {
        *error = std::string("pipe: ") + strerror(errno);
        close(fd);
        delete s;
        return false;
    }
    kernel_set_external_io(true); // requests arrive from outside the simulated processor
    s->thread = std::thread(accept_loop, s);
    server = s;
    return true;
}

void world_control_close(void) {
    if(!server) return;
    (void)!write(server->wake[1], "x", 1);
    server->thread.join();
    close(server->listen_fd);
    close(server->wake[0]);
    close(server->wake[1]);
    unlink(server->path.c_str());
    delete server;
    server = nullptr;
}
