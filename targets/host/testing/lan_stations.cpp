// Simulated stations on the access points' wired LAN, for tests.
#include "testing/lan_stations.h"

#include <algorithm>
#include <cstring>

#include "world/lan.h"

namespace {

constexpr uint8_t ICMPV6 = 58;
constexpr uint8_t FRAGMENT_HEADER = 44;
constexpr uint8_t ICMPV6_ECHO_REQUEST = 128;
constexpr uint8_t ICMPV6_ECHO_REPLY = 129;
constexpr uint8_t ND_NEIGHBOUR_SOLICITATION = 135;
constexpr uint8_t ND_NEIGHBOUR_ADVERTISEMENT = 136;
constexpr uint8_t ND_OPTION_SOURCE_LLADDR = 1;
constexpr uint8_t ND_OPTION_TARGET_LLADDR = 2;
constexpr size_t ETHERNET_HEADER = 14;
constexpr size_t IPV6_HEADER = 40;

// Reads a big-endian 16-bit field: bytes 0x86 0xDD give 0x86DD, the IPv6 ethertype that on_frame
// checks for.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Appends `v` high byte first, the network order that be16 reads back.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// The ICMPv6 checksum over the pseudo-header and the message.
uint16_t icmpv6_checksum(const LanIpv6Address& from, const LanIpv6Address& to, const uint8_t* message, size_t size) {
    uint32_t sum = 0;
    // The sum is kept in 32 bits and folded later. An odd last byte is padded with a zero low
    // byte, so a 5-byte message adds p0p1, p2p3 and p4·00.
    auto add = [&](const uint8_t* p, size_t n) {
        for(size_t i = 0; i < n; i += 2) sum += uint32_t(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    };
    add(from.data(), 16);
    add(to.data(), 16);
    // The pseudo-header tail is the message length as four big-endian bytes, three zero bytes,
    // then the next-header value ICMPV6.
    uint8_t tail[8] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 0, 0, 0, ICMPV6};
    add(tail, sizeof tail);
    add(message, size);
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The carries are folded back into 16 bits and the one's complement is returned. A message
    // whose checksum field already holds the right value sums to 0xFFFF, so this returns 0, which
    // is what on_icmpv6 tests for.
    return uint16_t(~sum);
}

LanIpv6Address solicited_node(const LanIpv6Address& target) {
    // The solicited-node group is ff02::1:ff followed by the target's last three bytes, so targets
    // that share those low 24 bits share a group.
    LanIpv6Address group = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, target[13], target[14], target[15]};
    return group;
}

// The all-nodes group: advertisements that answer duplicate address detection go here.
const LanIpv6Address ALL_NODES = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Echo payload byte i is i*7+3 truncated to 8 bits (0 → 3, 1 → 10, 36 → 255, 37 → 6). Replies are
// checked against the same sequence.
uint8_t pattern(size_t i) { return uint8_t(i * 7 + 3); }

} // namespace

// Six destination bytes, six source bytes, two type bytes, then the payload as given; no padding
// or trailer is added.
std::vector<uint8_t> lan_ethernet_frame(const MediumMac& destination, const MediumMac& source, uint16_t type,
                                        const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(destination.begin(), destination.end());
    frame.insert(frame.end(), source.begin(), source.end());
    put16(frame, type);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<uint8_t> lan_arp_request(const MediumMac& sender, const std::array<uint8_t, 4>& sender_ip,
                                     const std::array<uint8_t, 4>& target) {
    // The fixed ARP header: hardware type 1, protocol 0x0800, address lengths 6 and 4, operation 1
    // (request).
    std::vector<uint8_t> arp = {0, 1, 0x08, 0, 6, 4, 0, 1};
    arp.insert(arp.end(), sender.begin(), sender.end());
    arp.insert(arp.end(), sender_ip.begin(), sender_ip.end());
    // The target hardware address is left as six zeros, since it is what the request asks for.
    arp.insert(arp.end(), 6, 0);
    arp.insert(arp.end(), target.begin(), target.end());
    return lan_ethernet_frame(LAN_BROADCAST, sender, LAN_ETHERTYPE_ARP, arp);
}

LanIpv6Address lan_link_local(const MediumMac& mac) {
    // Modified EUI-64: the fe80::/64 prefix, the first MAC byte with bit 0x02 flipped, and ff:fe
    // inserted in the middle; 02:00:00:00:00:01 gives fe80::ff:fe00:1.
    return {0xFE, 0x80, 0, 0, 0, 0, 0, 0, uint8_t(mac[0] ^ 0x02), mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
}

MediumMac lan_ipv6_multicast_mac(const LanIpv6Address& group) {
    // For example, ff02::1 maps to 33:33:00:00:00:01.
    return {0x33, 0x33, group[12], group[13], group[14], group[15]};
}

std::vector<uint8_t> lan_icmpv6_frame(const MediumMac& destination, const MediumMac& source, const LanIpv6Address& from,
                                      const LanIpv6Address& to, uint8_t type, uint8_t code,
                                      const std::vector<uint8_t>& body) {
    // The checksum bytes stay zero while the sum is taken and are filled in just after.
    std::vector<uint8_t> message = {type, code, 0, 0};
    message.insert(message.end(), body.begin(), body.end());
    uint16_t sum = icmpv6_checksum(from, to, message.data(), message.size());
    message[2] = uint8_t(sum >> 8);
    message[3] = uint8_t(sum);
    // Version 6 with zero traffic class and flow label, then the payload length (the ICMPv6
    // message only) and next header ICMPV6.
    std::vector<uint8_t> packet = {0x60, 0, 0, 0};
    put16(packet, uint16_t(message.size()));
    packet.push_back(ICMPV6);
    packet.push_back(255);
    packet.insert(packet.end(), from.begin(), from.end());
    packet.insert(packet.end(), to.begin(), to.end());
    packet.insert(packet.end(), message.begin(), message.end());
    return lan_ethernet_frame(destination, source, LAN_ETHERTYPE_IPV6, packet);
}

// --- LanStation -------------------------------------------------------------------------------

LanStation::LanStation(const MediumMac& mac) : mac_(mac), port_(world_lan_attach(receive, this)) {}

LanStation::~LanStation() { world_lan_detach(port_); }

void LanStation::send(const std::vector<uint8_t>& frame) { world_lan_send(port_, frame.data(), frame.size()); }

// The base class only records frames, which receive has already done; subclasses override this to
// react to them.
void LanStation::on_frame(const uint8_t*, size_t) {}

void LanStation::receive(void* context, const uint8_t* frame, size_t length) {
    auto* station = static_cast<LanStation*>(context);
    // The frame is copied into `received` before on_frame runs, so every frame is kept, including
    // ones the subclass ignores.
    station->received.emplace_back(frame, frame + length);
    station->on_frame(frame, length);
}

// --- LanIpv6Neighbour ---------------------------------------------------------------------------

LanIpv6Neighbour::LanIpv6Neighbour(const MediumMac& mac) : LanStation(mac), address_(lan_link_local(mac)) {}

void LanIpv6Neighbour::solicit(const LanIpv6Address& target) {
    // The solicitation body is four reserved zero bytes and the target, then a source link-layer
    // option of length 1 (in 8-byte units: type, length and six MAC bytes).
    std::vector<uint8_t> body(4, 0);
    body.insert(body.end(), target.begin(), target.end());
    body.push_back(ND_OPTION_SOURCE_LLADDR);
    body.push_back(1);
    body.insert(body.end(), mac().begin(), mac().end());
    LanIpv6Address group = solicited_node(target);
    // Sent from the link-local address to the target's solicited-node group, at that group's
    // multicast MAC.
    send(lan_icmpv6_frame(lan_ipv6_multicast_mac(group), mac(), address_, group, ND_NEIGHBOUR_SOLICITATION, 0, body));
}

void LanIpv6Neighbour::ping(const LanIpv6Address& target, const MediumMac& target_mac, uint16_t identifier,
                            uint16_t sequence, size_t payload_size) {
    std::vector<uint8_t> body;
    put16(body, identifier);
    put16(body, sequence);
    for(size_t i = 0; i < payload_size; i++) body.push_back(pattern(i));
    send(lan_icmpv6_frame(target_mac, mac(), address_, target, ICMPV6_ECHO_REQUEST, 0, body));
}

void LanIpv6Neighbour::ping_fragmented(const LanIpv6Address& target, const MediumMac& target_mac, uint16_t identifier,
                                       uint16_t sequence, size_t payload_size, size_t fragment_size) {
    std::vector<uint8_t> body;
    put16(body, identifier);
    put16(body, sequence);
    for(size_t i = 0; i < payload_size; i++) body.push_back(pattern(i));
    std::vector<uint8_t> message = {ICMPV6_ECHO_REQUEST, 0, 0, 0};
    message.insert(message.end(), body.begin(), body.end());
    // The checksum covers the whole message and is taken before splitting, because only the first
    // fragment carries the ICMPv6 header.
    uint16_t sum = icmpv6_checksum(address_, target, message.data(), message.size());
    message[2] = uint8_t(sum >> 8);
    message[3] = uint8_t(sum);
    // Each sequence gets its own identification, so fragments of different pings are not merged by
    // the receiver.
    const uint32_t id = 0x5eed0000u + sequence;
    // With a 108-byte message (4 header + 4 + 100 data) and fragment_size 48, fragments start at
    // 0, 48 and 96 with 48, 48 and 12 bytes.
    for(size_t at = 0; at < message.size(); at += fragment_size) {
        size_t n = std::min(fragment_size, message.size() - at);
        bool more = at + n < message.size();
        std::vector<uint8_t> packet = {0x60, 0, 0, 0};
        // The payload length counts the 8-byte fragment header plus this fragment's data.
        put16(packet, uint16_t(8 + n));
        packet.push_back(FRAGMENT_HEADER);
        packet.push_back(64);
        packet.insert(packet.end(), address_.begin(), address_.end());
        packet.insert(packet.end(), target.begin(), target.end());
        packet.push_back(ICMPV6);
        packet.push_back(0);
        // `at` is a byte offset and a multiple of 8, so OR-ing in the more-fragments bit yields
        // the field directly: 0x0001, 0x0031, then 0x0060 in the example above.
        put16(packet, uint16_t(at | (more ? 1 : 0)));
        // The identification is written as four big-endian bytes.
        for(int shift = 24; shift >= 0; shift -= 8) packet.push_back(uint8_t(id >> shift));
        packet.insert(packet.end(), message.begin() + long(at), message.begin() + long(at + n));
        send(lan_ethernet_frame(target_mac, mac(), LAN_ETHERTYPE_IPV6, packet));
    }
}

void LanIpv6Neighbour::on_frame(const uint8_t* frame, size_t length) {
    // Frames that are not IPv6, or that are shorter than both headers plus 4 bytes, are ignored.
    if(length < ETHERNET_HEADER + IPV6_HEADER + 4 || be16(frame + 12) != LAN_ETHERTYPE_IPV6) return;
    const uint8_t* ip = frame + ETHERNET_HEADER;
    size_t payload = be16(ip + 4);
    // The declared payload length must fit inside the frame; any bytes after it are ignored.
    if(ETHERNET_HEADER + IPV6_HEADER + payload > length) return;
    LanIpv6Address from, to;
    std::copy_n(ip + 8, 16, from.begin());
    std::copy_n(ip + 24, 16, to.begin());
    MediumMac source;
    std::copy_n(frame + 6, 6, source.begin());
    const uint8_t* rest = ip + IPV6_HEADER;
    if(ip[6] == ICMPV6) {
        on_icmpv6(source, from, to, rest, payload);
        return;
    }
    // A fragment of an ICMPv6 message: kept until the packet is whole (one packet at a time).
    if(ip[6] != FRAGMENT_HEADER || payload < 8 || rest[0] != ICMPV6) return;
    fragments_received++;
    // The low three bits are the flags, so masking them leaves the offset in bytes; bit 0 is the
    // more-fragments flag.
    size_t offset = be16(rest + 2) & 0xFFF8;
    bool more = rest[3] & 1;
    uint32_t id = uint32_t(rest[4] << 24 | rest[5] << 16 | rest[6] << 8 | rest[7]);
    // A different identification drops any partly reassembled packet, so only one packet is
    // rebuilt at a time.
    if(id != reassembly_id_) {
        reassembly_id_ = id;
        reassembly_.clear();
        reassembly_have_ = 0;
        reassembly_total_ = 0;
    }
    size_t n = payload - 8;
    if(reassembly_.size() < offset + n) reassembly_.resize(offset + n);
    std::copy_n(rest + 8, n, reassembly_.begin() + long(offset));
    reassembly_have_ += n;
    if(!more) reassembly_total_ = offset + n;
    // The packet is delivered once the last fragment has set the total and the collected byte
    // count reaches it: 48+48+12 = 108 = 96+12.
    if(reassembly_total_ && reassembly_have_ == reassembly_total_) {
        on_icmpv6(source, from, to, reassembly_.data(), reassembly_total_);
        // The identification is cleared, so another fragment carrying the same one starts a fresh
        // reassembly.
        reassembly_id_ = 0;
    }
}

void LanIpv6Neighbour::on_icmpv6(const MediumMac& source, const LanIpv6Address& from, const LanIpv6Address& to,
                                 const uint8_t* icmp, size_t payload) {
    if(payload < 4 || icmpv6_checksum(from, to, icmp, payload) != 0) return; // a bad checksum: not for us
    switch(icmp[0]) {
    case ND_NEIGHBOUR_SOLICITATION: {
        // Answers only when the target field (bytes 8–23) equals this station's own address.
        if(payload < 24 || !std::equal(address_.begin(), address_.end(), icmp + 8)) return;
        // An all-zero source marks duplicate address detection; the answer then goes to all-nodes
        // instead of back to the sender.
        bool dad = std::all_of(from.begin(), from.end(), [](uint8_t b) { return b == 0; });
        std::vector<uint8_t> body = {uint8_t(dad ? 0x20 : 0x60), 0, 0, 0}; // solicited unless DAD, override
        body.insert(body.end(), address_.begin(), address_.end());
        body.push_back(ND_OPTION_TARGET_LLADDR);
        body.push_back(1);
        body.insert(body.end(), mac().begin(), mac().end());
        const LanIpv6Address& reply_to = dad ? ALL_NODES : from;
        MediumMac reply_mac = dad ? lan_ipv6_multicast_mac(ALL_NODES) : source;
        send(lan_icmpv6_frame(reply_mac, mac(), address_, reply_to, ND_NEIGHBOUR_ADVERTISEMENT, 0, body));
        solicitations_answered++;
        break;
    }
    case ND_NEIGHBOUR_ADVERTISEMENT: {
        if(payload < 24) return;
        LanIpv6Address target;
        std::copy_n(icmp + 8, 16, target.begin());
        MediumMac lladdr = source;
        // The options are walked using each option's length byte in 8-byte units. A zero length
        // ends the walk. A target link-layer option replaces the frame's source MAC as the learned
        // address.
        for(size_t at = 24; at + 8 <= payload && icmp[at + 1]; at += size_t(icmp[at + 1]) * 8) {
            if(icmp[at] == ND_OPTION_TARGET_LLADDR) std::copy_n(icmp + at + 2, 6, lladdr.begin());
        }
        advertisements.emplace_back(target, lladdr);
        break;
    }
    case ICMPV6_ECHO_REPLY: {
        if(payload < 8) return;
        // Identifier is bytes 4–5, sequence is bytes 6–7, and the echoed data starts at byte 8.
        Echo echo{from, be16(icmp + 4), be16(icmp + 6), payload - 8, true};
        // One byte that differs from the pattern makes payload_intact false.
        for(size_t i = 0; i < echo.payload_size; i++) echo.payload_intact &= icmp[8 + i] == pattern(i);
        replies.push_back(echo);
        break;
    }
    default:
        break;
    }
}
