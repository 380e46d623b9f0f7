// Where a peer's messages come from and go to: an IPv6 address, a UDP port and the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace chip::Transport {

struct PeerAddress {
    uint8_t ip[16] = {};
    uint16_t port = 0;
    uint8_t interfaceId = 0; // lwIP's netif index; link-local addresses need it

    static PeerAddress UDP(const uint8_t (&address)[16], uint16_t udpPort, uint8_t interface = 0) {
        PeerAddress peer;
        std::memcpy(peer.ip, address, sizeof(peer.ip));
        peer.port = udpPort;
        peer.interfaceId = interface;
        return peer;
    }
    bool IsInitialized() const { return port != 0; }
    bool operator==(const PeerAddress& other) const {
        return std::memcmp(ip, other.ip, sizeof(ip)) == 0 && port == other.port && interfaceId == other.interfaceId;
    }
    // "[fe80::1%1]:5540"
    static constexpr size_t kMaxToStringSize = 56;
    void ToString(char* buffer, size_t size) const;
};

} // namespace chip::Transport
