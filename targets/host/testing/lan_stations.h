// Simulated stations on the access points' wired LAN, for tests: each is a port of the LAN that
// keeps what it receives; the IPv6 neighbour also speaks neighbour discovery and ping. All calls
// run in kernel context (a test's party or a thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "world/medium.h"

typedef std::array<uint8_t, 16> LanIpv6Address;

constexpr uint16_t LAN_ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t LAN_ETHERTYPE_ARP = 0x0806;
constexpr uint16_t LAN_ETHERTYPE_IPV6 = 0x86DD;
constexpr MediumMac LAN_BROADCAST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An Ethernet II frame: destination, source, type and payload.
std::vector<uint8_t> lan_ethernet_frame(const MediumMac& destination, const MediumMac& source, uint16_t type,
                                        const std::vector<uint8_t>& payload);
// An ARP request (who has `target`, tell `sender_ip`), broadcast.
std::vector<uint8_t> lan_arp_request(const MediumMac& sender, const std::array<uint8_t, 4>& sender_ip,
                                     const std::array<uint8_t, 4>& target);
// The link-local address derived from a MAC (modified EUI-64), as the device's IP stack makes it.
LanIpv6Address lan_link_local(const MediumMac& mac);
// The MAC of an IPv6 multicast group (33:33 and its last four bytes).
MediumMac lan_ipv6_multicast_mac(const LanIpv6Address& group);
// An IPv6 packet with an ICMPv6 message (type, code, body after the checksum) in an Ethernet
// frame; hop limit 255 as neighbour discovery wants.
std::vector<uint8_t> lan_icmpv6_frame(const MediumMac& destination, const MediumMac& source, const LanIpv6Address& from,
                                      const LanIpv6Address& to, uint8_t type, uint8_t code,
                                      const std::vector<uint8_t>& body);

// A port of the LAN that keeps every frame it receives.
class LanStation {
public:
    explicit LanStation(const MediumMac& mac);
    virtual ~LanStation();
    LanStation(const LanStation&) = delete;
    LanStation& operator=(const LanStation&) = delete;

    void send(const std::vector<uint8_t>& frame);
    const MediumMac& mac() const { return mac_; }
    std::vector<std::vector<uint8_t>> received;

protected:
    virtual void on_frame(const uint8_t* frame, size_t length);

private:
    static void receive(void* context, const uint8_t* frame, size_t length);
    MediumMac mac_;
    int port_;
};

// An IPv6 host on the LAN with a link-local address: it answers neighbour solicitations for its
// address, learns the device's MAC from neighbour advertisements and pings.
class LanIpv6Neighbour : public LanStation {
public:
    explicit LanIpv6Neighbour(const MediumMac& mac);
    const LanIpv6Address& address() const { return address_; }

    // Neighbour solicitation for `target` (to its solicited-node group).
    void solicit(const LanIpv6Address& target);
    // An echo request to `target` at `target_mac`.
    void ping(const LanIpv6Address& target, const MediumMac& target_mac, uint16_t identifier, uint16_t sequence,
              size_t payload_size);

    // The same as IPv6 fragments of at most `fragment_size` bytes of the ICMPv6 message each
    // (a multiple of 8).
    void ping_fragmented(const LanIpv6Address& target, const MediumMac& target_mac, uint16_t identifier,
                         uint16_t sequence, size_t payload_size, size_t fragment_size);

    struct Echo {
        LanIpv6Address from;
        uint16_t identifier;
        uint16_t sequence;
        size_t payload_size;
        bool payload_intact;
    };
    std::vector<Echo> replies;
    // Advertisements received: target address and the link-layer address they carried.
    std::vector<std::pair<LanIpv6Address, MediumMac>> advertisements;
    uint32_t solicitations_answered = 0;
    uint32_t fragments_received = 0;

protected:
    void on_frame(const uint8_t* frame, size_t length) override;

private:
    void on_icmpv6(const MediumMac& source, const LanIpv6Address& from, const LanIpv6Address& to, const uint8_t* icmp,
                   size_t size);
    LanIpv6Address address_;
    // The packet being reassembled (one at a time): its identification and bytes by offset.
    uint32_t reassembly_id_ = 0;
    std::vector<uint8_t> reassembly_;
    size_t reassembly_have_ = 0;
    size_t reassembly_total_ = 0;
};
