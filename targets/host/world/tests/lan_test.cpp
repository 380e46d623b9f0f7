// The LAN behind the access points: the hub of ports and the stations the access points bridge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "world/lan.h"
#include "world/medium.h"
#include "world/world.h"

namespace {

// Exercises the simulated LAN: a hub of numbered ports that passes each frame to every port but
// its sender, and the access points that bridge frames between that hub and the stations joined to
// them. Each fixture test starts from world_reset with two access points, Home (WPA2) and Cafe
// (open). join associates a station and routes its received frames into an Inbox, and
// world_lan_attach does the same for a wire port. Frames come from frame(), and each test checks
// which Inboxes grew, what they hold and what the hub's counters say.
constexpr MediumMac STATION_A{0x02, 0x11, 0, 0, 0, 0xa1};
constexpr MediumMac STATION_B{0x02, 0x11, 0, 0, 0, 0xb2};
constexpr MediumMac BROADCAST{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr MediumMac MULTICAST{0x33, 0x33, 0, 0, 0, 1};
constexpr MediumMac ELSEWHERE{0x02, 0x77, 0, 0, 0, 7};

// Builds a frame of `length` bytes filled with `fill`: destination in bytes 0 to 5, source in 6 to
// 11 when there is room, and a two-byte type at 12 and 13 once length reaches 14. A length of 12
// or 13 carries addresses but no type, which the 13-byte case uses to sit one byte under the hub's
// minimum.
std::vector<uint8_t> frame(const MediumMac& to, const MediumMac& from, size_t length = 60, uint8_t fill = 0x5a) {
    std::vector<uint8_t> f(length, fill);
    std::copy(to.begin(), to.end(), f.begin());
    if(length >= 12) std::copy(from.begin(), from.end(), f.begin() + 6);
    if(length >= 14) f[12] = 0x08, f[13] = 0x00;
    return f;
}

// What one port or station received, in order.
struct Inbox {
    std::vector<std::vector<uint8_t>> frames;
    // Fits the receiver callback taken by both world_lan_attach and medium_set_data_receiver;
    // context must point at an Inbox, and each call appends a copy of the bytes so later checks
    // see every frame in arrival order.
    static void take(void* context, const uint8_t* data, size_t length) {
        static_cast<Inbox*>(context)->frames.emplace_back(data, data + length);
    }
};

class LanTest : public ::testing::Test {
protected:
    // Each test starts from an empty world with two access points whose security and passphrase
    // must agree with what join() offers for the same SSID; an ASSERT here stops the test if
    // either add is refused.
    void SetUp() override {
        world_reset();
        std::string error;
        WorldAccessPoint home;
        home.bss = {"Home", {0x02, 0x5a, 0, 0, 0, 1}, 6, -40, MediumSecurity::Wpa2};
        home.passphrase = "home-passphrase";
        ASSERT_TRUE(world_ap_add(home, &error)) << error;
        WorldAccessPoint cafe;
        cafe.bss = {"Cafe", {0x02, 0x5a, 0, 0, 0, 2}, 1, -60, MediumSecurity::Open};
        ASSERT_TRUE(world_ap_add(cafe, &error)) << error;
    }
    // Joins with the security and passphrase SetUp gave the named SSID, checks that the
    // association carries the requested station address, and only then points that station's
    // received data at `inbox`.
    MediumAssociation join(const char* ssid, const MediumMac& station, Inbox* inbox) {
        MediumAssociation a{};
        MediumSecurity security = std::string(ssid) == "Home" ? MediumSecurity::Wpa2 : MediumSecurity::Open;
        const char* passphrase = std::string(ssid) == "Home" ? "home-passphrase" : "";
        EXPECT_EQ(medium_join({ssid, security, passphrase, station}, &a), MediumJoinResult::Ok);
        EXPECT_EQ(a.station, station);
        medium_set_data_receiver(station, Inbox::take, inbox);
        return a;
    }
};

TEST_F(LanTest, HubSendsToEveryOtherPortAndDropsFramesOfABadLength) {
    Inbox a, b, c;
    WorldLanPort pa = world_lan_attach(Inbox::take, &a);
    WorldLanPort pb = world_lan_attach(Inbox::take, &b);
    world_lan_attach(Inbox::take, &c);
    // The checks here and below expect ports to be positive and distinct, and detaching port 0 to
    // change nothing.
    EXPECT_GT(pa, 0);
    EXPECT_NE(pa, pb);

    struct Case {
        size_t length;
        bool carried;
    };
    // The hub carries frames of 14 to 1514 bytes; 13 and 1515 sit one byte outside each end and
    // must be dropped, and the counters below count them apart from carried frames.
    const Case cases[] = {{13, false}, {14, true}, {60, true}, {1514, true}, {1515, false}};
    size_t expected = 0;
    for(const Case& c : cases) {
        // The hub does not look at addresses, so destination and source here are arbitrary and
        // only the length decides.
        std::vector<uint8_t> f = frame(ELSEWHERE, BROADCAST, c.length);
        world_lan_send(pa, f.data(), f.size());
        if(c.carried) {
            ++expected;
            ASSERT_EQ(b.frames.size(), expected) << c.length;
            EXPECT_EQ(b.frames.back(), f);
        }
    }
    // The sending port never hears its own frames, while every other attached port gets the same
    // copies in the same order.
    EXPECT_TRUE(a.frames.empty());
    EXPECT_EQ(b.frames.size(), 3u);
    EXPECT_EQ(c.frames, b.frames);
    EXPECT_EQ(world_lan_counters().frames, 3u);
    EXPECT_EQ(world_lan_counters().dropped, 2u);

    // Detaching the same port twice, or port 0, must not disturb the other ports: the next frame
    // still reaches c and no longer b.
    world_lan_detach(pb);
    world_lan_detach(pb); // twice: nothing
    world_lan_detach(0);
    std::vector<uint8_t> f = frame(ELSEWHERE, BROADCAST);
    world_lan_send(pa, f.data(), f.size());
    EXPECT_EQ(b.frames.size(), 3u);
    EXPECT_EQ(c.frames.size(), 4u);
}

TEST_F(LanTest, AccessPointsPassOnlyWhatIsAddressedToTheirStations) {
    Inbox a, b;
    join("Home", STATION_A, &a);
    join("Cafe", STATION_B, &b);
    Inbox wire;
    WorldLanPort port = world_lan_attach(Inbox::take, &wire);

    struct Case {
        MediumMac to;
        bool to_a, to_b;
    };
    // An access point passes on frames addressed to its station and group frames (broadcast and
    // multicast), but nothing for an unknown unicast address; both stations hear the wire although
    // they joined different access points.
    const Case cases[] = {
        {STATION_A, true, false}, {STATION_B, false, true}, {BROADCAST, true, true},
        {MULTICAST, true, true},  {ELSEWHERE, false, false},
    };
    for(const Case& c : cases) {
        size_t before_a = a.frames.size(), before_b = b.frames.size();
        std::vector<uint8_t> f = frame(c.to, ELSEWHERE);
        world_lan_send(port, f.data(), f.size());
        EXPECT_EQ(a.frames.size() - before_a, c.to_a ? 1u : 0u);
        EXPECT_EQ(b.frames.size() - before_b, c.to_b ? 1u : 0u);
        if(c.to_a) {
            EXPECT_EQ(a.frames.back(), f);
        }
    }
    EXPECT_TRUE(wire.frames.empty()); // its own frames do not come back
}

TEST_F(LanTest, StationFramesReachTheLanAndOtherStationsButNotTheSender) {
    Inbox a, b, wire;
    MediumAssociation home = join("Home", STATION_A, &a);
    join("Cafe", STATION_B, &b);
    world_lan_attach(Inbox::take, &wire);

    // A 1514-byte broadcast, the largest the LAN carries, goes out on the wire and to the other
    // station but not back to the station that sent it.
    std::vector<uint8_t> broadcast = frame(BROADCAST, STATION_A, 1514);
    EXPECT_TRUE(medium_data_send(home, broadcast.data(), broadcast.size()));
    ASSERT_EQ(wire.frames.size(), 1u);
    EXPECT_EQ(wire.frames[0], broadcast);
    ASSERT_EQ(b.frames.size(), 1u);
    EXPECT_TRUE(a.frames.empty());

    std::vector<uint8_t> to_b = frame(STATION_B, STATION_A);
    EXPECT_TRUE(medium_data_send(home, to_b.data(), to_b.size()));
    EXPECT_EQ(b.frames.size(), 2u);
    EXPECT_EQ(wire.frames.size(), 2u); // a hub: the wire sees it too

    // Lengths outside 14 to 1514 make medium_data_send return false, and the wire count stays at
    // 2.
    std::vector<uint8_t> too_long = frame(BROADCAST, STATION_A, 1515);
    std::vector<uint8_t> too_short = frame(BROADCAST, STATION_A, 13);
    EXPECT_FALSE(medium_data_send(home, too_long.data(), too_long.size()));
    EXPECT_FALSE(medium_data_send(home, too_short.data(), too_short.size()));
    EXPECT_EQ(wire.frames.size(), 2u);
}

TEST_F(LanTest, ALostLeftOrReKeyedAssociationCarriesNothing) {
    std::string error;
    struct Case {
        const char* what;
        void (*change)(const MediumAssociation&);
        void (*undo)(const MediumAssociation&);
    };
    // Each case breaks the Home association one way; undo is null where only a fresh join brings
    // traffic back. The lambdas capture nothing, so they convert to the plain function pointers in
    // Case.
    const Case cases[] = {
        {"out of range", [](const MediumAssociation&) { std::string e; world_ap_set_in_range("Home", false, &e); },
         [](const MediumAssociation&) { std::string e; world_ap_set_in_range("Home", true, &e); }},
        {"left", [](const MediumAssociation& a) { medium_leave(a.station); }, nullptr},
        {"new passphrase",
         [](const MediumAssociation&) { std::string e; world_ap_set_passphrase("Home", "home-passphrase", &e); },
         nullptr},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs again for every case so each starts from a freshly reset world with new ports
        // and stations.
        SetUp();
        Inbox a, wire;
        MediumAssociation home = join("Home", STATION_A, &a);
        WorldLanPort port = world_lan_attach(Inbox::take, &wire);
        std::vector<uint8_t> up = frame(BROADCAST, STATION_A), down = frame(STATION_A, ELSEWHERE);

        // In the passphrase case the value is unchanged, which still re-keys the access point,
        // since world_ap_set_passphrase hands out a new generation regardless.
        c.change(home);
        // Once broken, neither direction carries: the station's send fails and a frame for it from
        // the wire is not bridged.
        EXPECT_FALSE(medium_data_send(home, up.data(), up.size()));
        world_lan_send(port, down.data(), down.size());
        EXPECT_TRUE(wire.frames.empty());
        EXPECT_TRUE(a.frames.empty());
        if(c.undo) {
            // Back in range before the beacons were missed: the same association carries again.
            c.undo(home);
            EXPECT_TRUE(medium_data_send(home, up.data(), up.size()));
            world_lan_send(port, down.data(), down.size());
            EXPECT_EQ(a.frames.size(), 1u);
        } else {
            // Only a new join does.
            MediumAssociation again = join("Home", STATION_A, &a);
            EXPECT_TRUE(medium_data_send(again, up.data(), up.size()));
            // The old association is only checked where the rejoin came back with a different
            // generation, as it does after re-keying.
            if(again.generation != home.generation) {
                EXPECT_FALSE(medium_data_send(home, up.data(), up.size()));
            }
        }
    }
}

TEST_F(LanTest, ReceiversMaySendAndDetachWhileAFrameIsDelivered) {
    // A station on the wire that answers every broadcast once and then unplugs itself.
    struct Responder {
        WorldLanPort port = 0;
        int answered = 0;
        // Reacts only to frames whose first destination byte has the group bit set, then sends a
        // reply to station A and detaches, both from inside the hub's delivery call.
        static void receive(void* context, const uint8_t* data, size_t) {
            auto* self = static_cast<Responder*>(context);
            if(!(data[0] & 1)) return;
            self->answered++;
            std::vector<uint8_t> reply = frame(STATION_A, ELSEWHERE);
            world_lan_send(self->port, reply.data(), reply.size());
            world_lan_detach(self->port);
        }
    };
    Inbox a;
    MediumAssociation home = join("Home", STATION_A, &a);
    Responder responder;
    responder.port = world_lan_attach(Responder::receive, &responder);
    std::vector<uint8_t> ask = frame(BROADCAST, STATION_A);
    // The first broadcast triggers the reply and the detach; the second finds the responder
    // unplugged, so answered stays 1 and station A holds just that reply, never its own
    // broadcasts.
    EXPECT_TRUE(medium_data_send(home, ask.data(), ask.size()));
    EXPECT_TRUE(medium_data_send(home, ask.data(), ask.size()));
    EXPECT_EQ(responder.answered, 1);
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(a.frames[0], frame(STATION_A, ELSEWHERE));
}

TEST_F(LanTest, WorldResetForgetsPortsStationsAndCounters) {
    Inbox a, wire;
    MediumAssociation home = join("Home", STATION_A, &a);
    world_lan_attach(Inbox::take, &wire);
    std::vector<uint8_t> f = frame(BROADCAST, STATION_A);
    EXPECT_TRUE(medium_data_send(home, f.data(), f.size()));
    // After reset the counters are zero, port numbering starts again at 1, the joined station is
    // forgotten, and the old association can no longer send although the struct itself is
    // unchanged.
    world_reset();
    EXPECT_EQ(world_lan_counters().frames, 0u);
    WorldLanPort port = world_lan_attach(Inbox::take, &wire);
    EXPECT_EQ(port, 1);
    world_lan_send(port, f.data(), f.size());
    EXPECT_EQ(wire.frames.size(), 1u);
    EXPECT_TRUE(a.frames.empty());
    EXPECT_FALSE(medium_data_send(home, f.data(), f.size()));
}

} // namespace

namespace {

// A world file may name a LAN tap interface. A value that is not a string, is empty, contains a
// slash or runs to 16 characters fails the load with one message and leaves no name behind,
// because loading clears the old name first.
TEST(LanTapWorldFile, NamesTheInterfaceOrSaysWhatIsWrong) {
    world_reset();
    std::string error;
    ASSERT_TRUE(world_load_json(R"({"lan_tap": "tamber-lan0", "access_points": []})", &error)) << error;
    EXPECT_EQ(world_lan_tap_name(), "tamber-lan0");
    const char* bad[] = {R"({"lan_tap": 3})", R"({"lan_tap": ""})", R"({"lan_tap": "a/b"})",
                         R"({"lan_tap": "sixteen-chars-xx"})"};
    for(const char* text : bad) {
        EXPECT_FALSE(world_load_json(text, &error)) << text;
        EXPECT_NE(error.find("lan_tap must be an interface name"), std::string::npos) << error;
        EXPECT_TRUE(world_lan_tap_name().empty());
    }
    ASSERT_TRUE(world_load_json(R"({"lan_tap": "tamber-lan0"})", &error));
    // world_reset also forgets a loaded tap name.
    world_reset();
    EXPECT_TRUE(world_lan_tap_name().empty());
}

TEST(LanTap, RefusesNamesThatAreNotInterfaceNames) {
    std::string error;
    // world_lan_tap_open refuses the same kinds of names, a space included, with a message giving
    // the 1 to 15 character rule.
    for(const char* name : {"", "a/b", "has space", "sixteen-chars-xx"}) {
        EXPECT_FALSE(world_lan_tap_open(name, &error)) << name;
        EXPECT_NE(error.find("1 to 15 characters"), std::string::npos) << error;
    }
}

} // namespace
