// A real TLS 1.3 handshake with mutual authentication: the host's GnuTLS client against
// `openssl s_server -Verify 1`, its client signature made by the co-processor over channel 7.
// Loopback of a network namespace of the test's own; openssl ends with the test whatever happens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_link/tls_client.h"
#include "host_link/tls_crypto_client.h"
#include "keys_support.h"

using namespace keys_test;

namespace {

constexpr uint16_t PORT = 4433;
constexpr int SERVER_WAIT_MS = 10000;

// A namespace with only its loopback, up. False (errno set) without the right to make one.
bool private_loopback() {
    if(unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// `openssl s_server` for one connection, in a process group of its own that dies with us.
class Server {
public:
    explicit Server(const Scratch& dir) {
        int fds[2];
        if(pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if(pid_ == 0) {
            setpgid(0, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            if(chdir((dir / "").c_str()) != 0) _exit(127);
            execlp("openssl", "openssl", "s_server", "-accept", ("127.0.0.1:" + std::to_string(PORT)).c_str(),
                   "-naccept", "1", "-Verify", "1", "-CAfile", "ca.pem", "-cert", "server.pem", "-key", "server.key",
                   "-tls1_3", "-rev", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Server() {
        if(pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if(out_ >= 0) close(out_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Reads its output until `needle` shows, it ends, or the time is up.
    bool read_until(const std::string& needle, int timeout_ms = SERVER_WAIT_MS) {
        for(int waited = 0; output_.find(needle) == std::string::npos; waited += 100) {
            if(out_ < 0 || waited >= timeout_ms) return false;
            pollfd p{out_, POLLIN, 0};
            if(poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(out_, buffer, sizeof(buffer));
            if(n <= 0) {
                close(out_);
                out_ = -1;
            } else {
                output_.append(buffer, size_t(n));
            }
        }
        return true;
    }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

TEST(KeysTls, HandshakeWithOpensslServerSignedByTheCoprocessor) {
    if(!have_openssl()) GTEST_SKIP() << "openssl is not installed (./tamber installs it)";
    if(!private_loopback()) GTEST_SKIP() << "no network namespace of our own (needs root): " << strerror(errno);
    FirmwareTest firmware;
    firmware_test_run(firmware, [](FirmwareTest& fw) {
        RemoteShell shell(fw);
        host_link::TlsCryptoClient tls(shell.link);
        std::string error;
        wifi_stand_in();
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(tls.open(2000, &error)) << error;
        Scratch dir;
        ASSERT_NE(run(shell, "crypto gen_csr 0 10 0 CN=tamber-client,O=Tamber").find("RET: 0"), std::string::npos);
        dir.write("client.csr", dumped_bytes(run(shell, "crypto read 0 11 10")));
        ASSERT_TRUE(dir.sh("openssl ecparam -name prime256v1 -genkey -noout -out ca.key && "
                           "openssl req -x509 -new -key ca.key -subj /CN=Tamber-Test-CA -days 2 -out ca.pem && "
                           "openssl x509 -req -inform DER -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                           "-days 2 -outform DER -out client.der && "
                           "openssl ecparam -name prime256v1 -genkey -noout -out server.key && "
                           "openssl req -new -key server.key -subj /CN=localhost -out server.csr && "
                           "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                           "-out server.pem"));
        std::vector<uint8_t> cert = dir.read("client.der");
        ASSERT_NE(run(shell, "crypto write 0 12 10 0 " + std::to_string(cert.size()) + " " + hex(cert)).find("RET: 0"),
                  std::string::npos);

        Server server(dir);
        ASSERT_TRUE(server.read_until("ACCEPT")) << server.output();
        host_link::TlsClientConfig config;
        config.host = "127.0.0.1";
        config.port = PORT;
        config.ca_file = dir / "ca.pem";
        config.server_name = "localhost";
        config.timeout_ms = 5000;
        ASSERT_EQ(tls.certificate(0, config.certificate_der), host_link::TlsCryptoResult::Ok);
        config.sign = [&](const uint8_t* data, size_t size, std::vector<uint8_t>& signature) {
            return tls.sign(0, data, size, signature) == host_link::TlsCryptoResult::Ok;
        };
        host_link::TlsClientResult result;
        ASSERT_TRUE(host_link::tls_client_exchange(config, "hello tamber\n", &result, &error)) << error;
        EXPECT_EQ(result.protocol, "TLS1.3");
        EXPECT_EQ(result.signatures, 1u);
        EXPECT_NE(result.response.find("rebmat olleh"), std::string::npos) << result.response;
        server.read_until("CONNECTION CLOSED");
        EXPECT_NE(server.output().find("Peer certificate: CN = tamber-client, O = Tamber"), std::string::npos)
            << server.output();
        EXPECT_NE(server.output().find("Verification: OK"), std::string::npos) << server.output();
        EXPECT_NE(server.output().find("Signature type: ECDSA"), std::string::npos);
    });
}

} // namespace
