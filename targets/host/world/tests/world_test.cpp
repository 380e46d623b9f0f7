// The world's air, its file and its control commands, and the control socket end to end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "host_link/world_control.h"
#include "kernel/kernel_host.h"
#include "testing/harness.h"
#include "world/control_wire.h"
#include "world/world.h"

using nlohmann::json;

namespace {

// Tests the air side of the world: loading and refusing world files, scanning and joining, how
// associations react to changes, the JSON control commands, and those commands served over a Unix
// socket while the simulated kernel runs. SECRET is a distinctive passphrase, so error texts and
// replies can be searched for its first three characters to show that no passphrase leaks. The
// fixture resets the world before each test, which also registers the built-in air commands again.
constexpr const char* SECRET = "Zq8-unique-passphrase-71";

class WorldTest : public ::testing::Test {
protected:
    void SetUp() override { world_reset(); }
    // Adds an access point through the air.add control command rather than world_ap_add, so JSON
    // field parsing and defaults are exercised too; `text` must be a JSON object.
    void add(const char* text) {
        std::string error;
        WorldAccessPoint ap;
        json j = json::parse(text);
        j["cmd"] = "air.add";
        json reply = json::parse(world_control_dispatch(j.dump()));
        ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    }
    // Sends a request through the same dispatcher the socket uses and parses its JSON reply.
    json control(json request) { return json::parse(world_control_dispatch(request.dump())); }
};

TEST_F(WorldTest, WorldFileErrorsNameTheFieldAndNeverTheValue) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each text fails on one rule; the expected message names that rule, and a fault inside
    // access_points carries the entry's index, as access_points[1] does for the repeated bssid.
    const Case cases[] = {
        {"[]", "not a JSON object"},
        {R"({"access_points": 3})", "access_points must be an array"},
        {R"({"access_points": [{"channel": 1}]})", "access_points[0]: an access point needs an ssid"},
        {R"({"access_points": [{"ssid": "a", "bssid": "zz"}]})", "bssid must read like"},
        {R"({"access_points": [{"ssid": "a", "channel": 0}]})", "channel must be 1 to 14"},
        {R"({"access_points": [{"ssid": "a", "rssi": 5}]})", "rssi must be -100 to 0 dBm"},
        {R"({"access_points": [{"ssid": "a", "security": "wpa9"}]})", "security must be one of"},
        {R"({"access_points": [{"ssid": "a", "security": "wpa2", "passphrase": "Zq8-uni"}]})", "8 to 63"},
        {R"({"access_points": [{"ssid": "a", "security": "open", "passphrase": "Zq8-unique-passphrase-71"}]})",
         "takes no passphrase"},
        {R"({"access_points": [{"ssid": "a", "bssid": "02:00:00:00:00:01"}, {"ssid": "b", "bssid": "02:00:00:00:00:01"}]})",
         "access_points[1]: bssid 02:00:00:00:00:01 is taken"},
        {R"({"access_points": [{"ssid": "123456789012345678901234567890123"}]})", "an SSID is 1 to 32 bytes"},
    };
    for(const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(world_load_json(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave " << error;
        // Neither the short passphrase nor the open network's passphrase may appear in a message,
        // and a failed load leaves no access point behind.
        EXPECT_EQ(error.find("Zq8"), std::string::npos) << error;
        EXPECT_TRUE(world_access_points().empty());
    }
}

TEST_F(WorldTest, DefaultWorldHasJoinableAndEnterpriseNetworks) {
    world_load_default();
    std::vector<MediumBss> seen = medium_scan();
    ASSERT_GE(seen.size(), 3u);
    // Scan results come strongest first.
    for(size_t i = 1; i < seen.size(); i++) EXPECT_GE(seen[i - 1].rssi, seen[i].rssi);
    bool enterprise = false;
    for(const MediumBss& bss : seen) enterprise |= bss.security == MediumSecurity::Wpa2Enterprise;
    EXPECT_TRUE(enterprise);
}

TEST_F(WorldTest, JoinAnswersAsAnAccessPointWould) {
    add(R"({"ssid": "Home", "security": "wpa2", "passphrase": "Zq8-unique-passphrase-71", "rssi": -40})");
    add(R"({"ssid": "Cafe", "security": "open"})");
    add(R"({"ssid": "Corp", "security": "wpa2-enterprise"})");
    add(R"({"ssid": "Mixed", "security": "wpa/wpa2", "passphrase": "mixed-pass"})");
    using S = MediumSecurity;
    using R = MediumJoinResult;
    struct Case {
        const char* ssid;
        S security;
        const char* passphrase;
        R result;
    };
    // Home is WPA2: a mixed WPA/WPA2 station still joins it, while open and WPA3 stations fail on
    // the suites before any passphrase is compared. The enterprise network refuses every station,
    // and an SSID nobody offers gives NotFound.
    const Case cases[] = {
        {"Home", S::Wpa2, SECRET, R::Ok},
        {"Home", S::Wpa2, "wrong-passphrase", R::AuthenticationFailed},
        {"Home", S::Open, "", R::AuthenticationFailed},
        {"Home", S::Wpa3, SECRET, R::AuthenticationFailed},
        {"Home", S::WpaWpa2Mixed, SECRET, R::Ok},
        {"Cafe", S::Open, "", R::Ok},
        {"Cafe", S::Wpa2, SECRET, R::AuthenticationFailed},
        {"Corp", S::Open, "", R::AuthenticationFailed},
        {"Mixed", S::Wpa, "mixed-pass", R::Ok},
        {"Nowhere", S::Open, "", R::NotFound},
    };
    for(const Case& c : cases) {
        MediumAssociation association{};
        // The station address is left zeroed, since only the result is checked.
        EXPECT_EQ(medium_join({c.ssid, c.security, c.passphrase, {}}, &association), c.result) << c.ssid;
    }
}

TEST_F(WorldTest, AssociationSurvivesSignalChangesButNotRemovalOrANewPassphrase) {
    add(R"({"ssid": "Home", "security": "wpa2", "passphrase": "Zq8-unique-passphrase-71", "rssi": -40})");
    int notified = 0;
    // The listener is set after the add, so it counts only the four changes below: rssi, out of
    // range, back in range and the new passphrase.
    medium_set_listener([](void* n) { ++*static_cast<int*>(n); }, &notified);
    MediumAssociation a{};
    ASSERT_EQ(medium_join({"Home", MediumSecurity::Wpa2, SECRET, {}}, &a), MediumJoinResult::Ok);
    std::string error;
    ASSERT_TRUE(world_ap_set_rssi("Home", -71, &error));
    // A signal change keeps the link alive, and the check copies the new rssi into the
    // association.
    EXPECT_EQ(medium_association_check(&a), MediumLink::Alive);
    EXPECT_EQ(a.bss.rssi, -71);
    ASSERT_TRUE(world_ap_set_in_range("Home", false, &error));
    EXPECT_EQ(medium_association_check(&a), MediumLink::Gone);
    EXPECT_TRUE(medium_scan().empty());
    ASSERT_TRUE(world_ap_set_in_range("Home", true, &error));
    // Back in range, the same association lives again because the generation did not change; a new
    // passphrase changes it, so the next check reports Dropped.
    EXPECT_EQ(medium_association_check(&a), MediumLink::Alive);
    ASSERT_TRUE(world_ap_set_passphrase("Home", "another-passphrase", &error));
    EXPECT_EQ(medium_association_check(&a), MediumLink::Dropped);
    EXPECT_EQ(notified, 4);
}

TEST_F(WorldTest, ControlCommandsListWithoutSecretsAndRefuseBadRequests) {
    add(R"({"ssid": "Home", "security": "wpa2", "passphrase": "Zq8-unique-passphrase-71"})");
    json list = control({{"cmd", "air.list"}});
    ASSERT_TRUE(list["ok"].get<bool>());
    ASSERT_EQ(list["access_points"].size(), 1u);
    // The list tells only whether a passphrase is set, never its text.
    EXPECT_EQ(list["access_points"][0]["passphrase_set"], true);
    EXPECT_EQ(list.dump().find("Zq8"), std::string::npos);

    struct Case {
        std::string request;
        const char* error;
    };
    // air.remove without an ssid throws inside the handler and comes back as the generic
    // missing-or-wrong-type error; an unknown command name is quoted as JSON.
    const Case cases[] = {
        {"not json", "a request is a JSON object"},
        {R"({"cmd": 7})", "a request is a JSON object"},
        {R"({"cmd": "air.fly"})", "unknown command \"air.fly\""},
        {R"({"cmd": "air.remove"})", "missing or of the wrong type"},
        {R"({"cmd": "air.remove", "ssid": "Elsewhere"})", "no access point named \"Elsewhere\""},
        {R"({"cmd": "air.passphrase", "ssid": "Home", "passphrase": "Zq8"})", "8 to 63"},
        {R"({"cmd": "air.rssi", "ssid": "Home", "rssi": "loud"})", "rssi must be a number"},
        {R"({"cmd": "air.rssi", "ssid": "Home", "rssi": -101})", "rssi must be -100 to 0"},
    };
    for(const Case& c : cases) {
        json reply = json::parse(world_control_dispatch(c.request));
        EXPECT_FALSE(reply["ok"].get<bool>()) << c.request;
        EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos) << reply.dump();
        EXPECT_EQ(reply.dump().find("Zq8"), std::string::npos);
    }
    // air.remove only takes the access point out of range, so the entry stays listed, and
    // air.restore brings it back.
    EXPECT_TRUE(control({{"cmd", "air.remove"}, {"ssid", "Home"}})["ok"].get<bool>());
    EXPECT_FALSE(world_access_points()[0].in_range);
    EXPECT_TRUE(control({{"cmd", "air.restore"}, {"ssid", "Home"}})["ok"].get<bool>());
    EXPECT_TRUE(world_access_points()[0].in_range);
}

TEST_F(WorldTest, PartsOfTheWorldRegisterTheirOwnCommands) {
    // A capture-free lambda converts to the handler pointer, so the count lives in a static;
    // registering has to follow SetUp, because world_reset drops all handlers.
    static int presses = 0;
    world_control_register(
        "board.press",
        [](const json& request, json& reply, std::string*, void*) {
            presses += request.at("count").get<int>();
            reply["presses"] = presses;
            return true;
        },
        nullptr);
    json reply = control({{"cmd", "board.press"}, {"count", 2}});
    EXPECT_TRUE(reply["ok"].get<bool>());
    // Fields the handler writes come back in the reply, and the dispatcher adds ok.
    EXPECT_EQ(reply["presses"], 2);
}

TEST_F(WorldTest, ControlSocketServesRequestsOnTheSimulatedProcessor) {
    // The process id in the path keeps concurrent runs from sharing one socket.
    std::string path = "/tmp/tamber-world-test-" + std::to_string(getpid()) + ".sock";
    add(R"({"ssid": "Home", "security": "open"})");
    TamberTestOptions options;
    options.clock = KernelClockReal;
    tamber_test_run(
        [&] {
            std::string error;
            ASSERT_TRUE(world_control_listen(path, &error)) << error;
            std::atomic<bool> done{false};
            json removed, listed, bad;
            // The client runs on a plain thread outside the simulated processor; if connect fails
            // the replies stay null and the checks below fail.
            std::thread client([&] {
                host_link::WorldControlClient c;
                std::string e;
                if(c.connect(path, &e)) {
                    (void)c.request({{"cmd", "air.remove"}, {"ssid", "Home"}}, &removed, &e);
                    (void)c.request({{"cmd", "air.list"}}, &listed, &e);
                    (void)c.request({{"cmd", "air.nothing"}}, &bad, &e);
                }
                done = true;
            });
            while(!done) kernel_task_delay(5);
            // The task waits with kernel_task_delay rather than joining at once, so the simulated
            // kernel keeps scheduling while the client's requests are outstanding; by the time
            // join runs, the client has finished.
            client.join();
            world_control_close();
            EXPECT_EQ(removed["ok"], true);
            EXPECT_EQ(listed["access_points"][0]["in_range"], false);
            EXPECT_EQ(bad["ok"], false);
            EXPECT_NE(access(path.c_str(), F_OK), 0); // the socket is removed on close
        },
        options);
}

TEST(WorldControlWire, LengthIsLittleEndian) {
    // 0x01020304 puts 0x04 in length[0] and 0x01 in length[3], low byte first; the static_asserts
    // prove both the header and its inverse at compile time.
    constexpr WorldControlHeader h = world_control_header(0x01020304);
    static_assert(h.length[0] == 4 && h.length[3] == 1);
    static_assert(world_control_length(h) == 0x01020304);
}

} // namespace
