// The world's air: access points, what a radio sees of them, the world file and the air's
// control commands.
#include "world/world.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "world/control_wire.h"
#include "world/lan.h"

using nlohmann::json;

namespace {

// Keeps the simulated air in one function-local WorldState: access points, a generation counter,
// one change listener, the control command table and an optional LAN tap name. Access points
// arrive from a world file through world_load_json or singly through world_ap_add; each is
// checked, given a fresh generation and announced. medium_join copies that generation into the
// association and medium_association_check compares it later, so a new generation drops stations.
// world_control_dispatch routes JSON requests by cmd; world_reset clears everything, LAN included,
// and alone registers the built-in air commands, so it must run before they can be dispatched.
struct Handler {
    WorldControlHandler handler;
    void* context;
};

// next_generation starts at 1 and only grows until reset; the transparent std::less<> lets
// handlers be looked up by any string-like key.
struct WorldState {
    std::vector<WorldAccessPoint> aps;
    uint32_t next_generation = 1;
    MediumListener listener = nullptr;
    void* listener_context = nullptr;
    std::map<std::string, Handler, std::less<>> handlers;
    std::string lan_tap;
};

// Built on first call and shared by every function here; world_reset empties it rather than
// rebuilding it.
WorldState& world() {
    static WorldState state;
    return state;
}

// Position i names the MediumSecurity whose value is i: medium_security_name and
// medium_security_from_name both convert by index, so this order must follow the enumeration.
constexpr std::array<const char*, 11> SECURITY_NAMES = {
    "open", "wep", "wpa", "wpa2", "wpa/wpa2", "wpa3", "wpa3-transition",
    "wpa-enterprise", "wpa2-enterprise", "wpa3-enterprise", "wpa3-transition-enterprise",
};

// Calls the one registered listener, if any; each world_ap_* changer calls this after a successful
// change.
void air_changed() {
    WorldState& w = world();
    if(w.listener) w.listener(w.listener_context);
}

// Returns the first access point with this SSID; several may share one, which is why the setters
// below loop over all of them instead.
WorldAccessPoint* find_ap(const std::string& ssid) {
    for(WorldAccessPoint& ap : world().aps) {
        if(ap.bss.ssid == ssid) return &ap;
    }
    return nullptr;
}

bool is_enterprise(MediumSecurity s) {
    return s == MediumSecurity::WpaEnterprise || s == MediumSecurity::Wpa2Enterprise ||
           s == MediumSecurity::Wpa3Enterprise || s == MediumSecurity::Wpa3TransitionEnterprise;
}

// Whether a station configured for `station` can authenticate with an access point offering `ap`.
bool suites_match(MediumSecurity station, MediumSecurity ap) {
    using S = MediumSecurity;
    if(is_enterprise(ap) || is_enterprise(station)) return false; // no 802.1X server in this air
    // The station's configured suite decides which offers it accepts: Wpa2 takes WPA2, mixed
    // WPA/WPA2 and WPA3-transition access points, and Wpa3Transition takes WPA2 and both WPA3
    // kinds; any value not listed is refused.
    switch(station) {
    case S::Open: return ap == S::Open;
    case S::Wep: return ap == S::Wep;
    case S::Wpa: return ap == S::Wpa || ap == S::WpaWpa2Mixed;
    case S::Wpa2: return ap == S::Wpa2 || ap == S::WpaWpa2Mixed || ap == S::Wpa3Transition;
    case S::WpaWpa2Mixed: return ap == S::Wpa || ap == S::Wpa2 || ap == S::WpaWpa2Mixed;
    case S::Wpa3: return ap == S::Wpa3 || ap == S::Wpa3Transition;
    case S::Wpa3Transition: return ap == S::Wpa2 || ap == S::Wpa3 || ap == S::Wpa3Transition;
    default: return false;
    }
}

// %2x takes at most two hex digits per byte, and the trailing %c only matches when text follows
// the sixth byte, making sscanf return 7 and the text refused: 02:00:00:00:00:01x is rejected,
// 02:00:00:00:00:01 gives 6.
bool parse_mac(const std::string& text, MediumMac* mac) {
    unsigned b[6];
    char tail;
    if(sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
        return false;
    }
    for(int i = 0; i < 6; i++) (*mac)[i] = uint8_t(b[i]);
    return true;
}

std::string mac_text(const MediumMac& mac) {
    // 17 characters plus the terminator.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// A locally administered BSSID that stays the same for the same name.
MediumMac derived_bssid(const std::string& ssid) {
    // FNV-1a over the SSID bytes; the hash's four bytes fill the last four octets, high byte
    // first, after the fixed 02:5a prefix.
    uint32_t h = 2166136261u;
    for(unsigned char c : ssid) h = (h ^ c) * 16777619u;
    MediumMac mac{0x02, 0x5a, uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
    // If another access point already holds that BSSID, the last octet is bumped until none does;
    // it wraps from 0xff to 0 without carrying, so the result also depends on which access points
    // were added earlier.
    while(std::any_of(world().aps.begin(), world().aps.end(), [&](const WorldAccessPoint& ap) { return ap.bss.bssid == mac; })) {
        mac[5]++;
    }
    return mac;
}

// Messages name the rule, never the value: a passphrase must not end up in an error text.
bool check_passphrase(MediumSecurity security, const std::string& passphrase, std::string* error) {
    // Open and enterprise networks accept only an empty passphrase.
    if(security == MediumSecurity::Open || is_enterprise(security)) {
        if(passphrase.empty()) return true;
        *error = std::string("a ") + medium_security_name(security) + " network takes no passphrase";
        return false;
    }
    if(security == MediumSecurity::Wep) {
        if(passphrase.size() == 5 || passphrase.size() == 13) return true;
        *error = "a WEP key is 5 or 13 characters";
        return false;
    }
    // Otherwise a WPA-style passphrase: 8 to 63 characters from space to tilde, or exactly 64 hex
    // digits.
    bool printable = std::all_of(passphrase.begin(), passphrase.end(), [](unsigned char c) { return c >= 32 && c < 127; });
    if(passphrase.size() >= 8 && passphrase.size() <= 63 && printable) return true;
    if(passphrase.size() == 64 && std::all_of(passphrase.begin(), passphrase.end(), ::isxdigit)) return true;
    *error = "a passphrase is 8 to 63 printable characters, or 64 hexadecimal digits";
    return false;
}

bool check_bss(const MediumBss& bss, std::string* error) {
    // Both world_ap_add and ap_from_json run this, so an access point in the air meets these
    // ranges however it arrived.
    if(bss.ssid.empty() || bss.ssid.size() > 32) {
        *error = "an SSID is 1 to 32 bytes";
        return false;
    }
    if(bss.channel < 1 || bss.channel > 14) {
        *error = "channel must be 1 to 14";
        return false;
    }
    if(bss.rssi < -100 || bss.rssi > 0) {
        *error = "rssi must be -100 to 0 dBm";
        return false;
    }
    return true;
}

bool ap_from_json(const json& j, WorldAccessPoint* ap, std::string* error) {
    if(!j.is_object()) {
        *error = "an access point is an object";
        return false;
    }
    // Looks up an optional field: null when absent, the field when its type fits, and the sentinel
    // -1 pointer, with error set, when it does not. Integers use is_number_integer because the
    // library parses a non-negative number such as 6 as unsigned, which an exact type comparison
    // would refuse.
    auto field = [&](const char* name, json::value_t type, const char* what) -> const json* {
        auto it = j.find(name);
        if(it == j.end()) return nullptr;
        bool ok = type == json::value_t::number_integer ? it->is_number_integer() : it->type() == type;
        if(!ok) {
            *error = std::string(name) + " must be " + what;
            return reinterpret_cast<const json*>(-1);
        }
        return &*it;
    };
    const json* bad = reinterpret_cast<const json*>(-1);
    const json* ssid = field("ssid", json::value_t::string, "a string");
    const json* bssid = field("bssid", json::value_t::string, "a string");
    const json* channel = field("channel", json::value_t::number_integer, "a number");
    const json* rssi = field("rssi", json::value_t::number_integer, "a number");
    const json* security = field("security", json::value_t::string, "a string");
    const json* passphrase = field("passphrase", json::value_t::string, "a string");
    const json* in_range = field("in_range", json::value_t::boolean, "true or false");
    // All seven lookups run before this test, so when several fields are mistyped the error names
    // the last of them.
    if(ssid == bad || bssid == bad || channel == bad || rssi == bad || security == bad || passphrase == bad ||
       in_range == bad) {
        return false;
    }
    if(!ssid) {
        *error = "an access point needs an ssid";
        return false;
    }
    ap->bss.ssid = ssid->get<std::string>();
    if(bssid && !parse_mac(bssid->get<std::string>(), &ap->bss.bssid)) {
        *error = "bssid must read like 02:00:00:00:00:01";
        return false;
    }
    if(!bssid) ap->bss.bssid = derived_bssid(ap->bss.ssid);
    // Channel defaults to 6 and rssi to -50; the ranges are checked on the 64-bit values before
    // narrowing, so 300 is refused instead of wrapping into range.
    int64_t ch = channel ? channel->get<int64_t>() : 6;
    int64_t dbm = rssi ? rssi->get<int64_t>() : -50;
    if(ch < 1 || ch > 14) {
        *error = "channel must be 1 to 14";
        return false;
    }
    if(dbm < -100 || dbm > 0) {
        *error = "rssi must be -100 to 0 dBm";
        return false;
    }
    ap->bss.channel = uint8_t(ch);
    ap->bss.rssi = int8_t(dbm);
    // Security defaults to WPA2, except that an entry with neither security nor passphrase is
    // open: {"ssid": "a"} becomes an open network on channel 6 at -50 dBm, in range, with a
    // derived BSSID.
    ap->bss.security = MediumSecurity::Wpa2;
    if(security && !medium_security_from_name(security->get<std::string>(), &ap->bss.security)) {
        *error = "security must be one of open, wep, wpa, wpa2, wpa/wpa2, wpa3, wpa3-transition and their "
                 "-enterprise kinds";
        return false;
    }
    if(!security && !passphrase) ap->bss.security = MediumSecurity::Open;
    ap->passphrase = passphrase ? passphrase->get<std::string>() : "";
    ap->in_range = in_range ? in_range->get<bool>() : true;
    // check_bss repeats the ranges and adds the SSID length rule; check_passphrase judges the
    // passphrase against the final security.
    return check_bss(ap->bss, error) && check_passphrase(ap->bss.security, ap->passphrase, error);
}

// passphrase_set tells only whether one exists; the passphrase itself is never written out.
json ap_to_json(const WorldAccessPoint& ap) {
    return json{{"ssid", ap.bss.ssid},
                {"bssid", mac_text(ap.bss.bssid)},
                {"channel", ap.bss.channel},
                {"rssi", ap.bss.rssi},
                {"security", medium_security_name(ap.bss.security)},
                {"in_range", ap.in_range},
                {"passphrase_set", !ap.passphrase.empty()}};
}

// at throws when the field is missing and get_ref when it is not a string; world_control_dispatch
// turns either json::exception into a generic error.
const std::string& string_field(const json& request, const char* name) {
    return request.at(name).get_ref<const std::string&>();
}

bool air_list(const json&, json& reply, std::string*, void*) {
    json list = json::array();
    for(const WorldAccessPoint& ap : world().aps) list.push_back(ap_to_json(ap));
    reply["access_points"] = list;
    return true;
}

bool air_add(const json& request, json& reply, std::string* error, void*) {
    WorldAccessPoint ap;
    // The copy without cmd is parsed as an access point; on success the reply echoes the stored
    // entry, which world_ap_add appended last.
    json fields = request;
    fields.erase("cmd");
    if(!ap_from_json(fields, &ap, error) || !world_ap_add(ap, error)) return false;
    reply["access_point"] = ap_to_json(world().aps.back());
    return true;
}

// Removal only marks every access point with that SSID out of range; air_delete is the one that
// erases them.
bool air_remove(const json& request, json&, std::string* error, void*) {
    return world_ap_set_in_range(string_field(request, "ssid"), false, error);
}

bool air_restore(const json& request, json&, std::string* error, void*) {
    return world_ap_set_in_range(string_field(request, "ssid"), true, error);
}

bool air_delete(const json& request, json&, std::string* error, void*) {
    return world_ap_delete(string_field(request, "ssid"), error);
}

bool air_passphrase(const json& request, json&, std::string* error, void*) {
    return world_ap_set_passphrase(string_field(request, "ssid"), string_field(request, "passphrase"), error);
}

bool air_rssi(const json& request, json&, std::string* error, void*) {
    if(!request.at("rssi").is_number_integer()) {
        *error = "rssi must be a number";
        return false;
    }
    int64_t rssi = request.at("rssi").get<int64_t>();
    // Clamping to plus or minus 1000 keeps a huge 64-bit value from overflowing int while leaving
    // it out of range, so world_ap_set_rssi refuses it with its usual message: 5000000000 becomes
    // 1000 and is refused, and -101 passes through unchanged and is refused.
    return world_ap_set_rssi(string_field(request, "ssid"), int(std::clamp<int64_t>(rssi, -1000, 1000)), error);
}

bool unknown_ssid(const std::string& ssid, std::string* error) {
    *error = "no access point named " + json(ssid).dump();
    return false;
}

} // namespace

// --- The medium, as radios see it ---------------------------------------------------------

const char* medium_security_name(MediumSecurity security) {
    size_t i = size_t(security);
    // A value past the table gives "unknown" instead of reading beyond it.
    return i < SECURITY_NAMES.size() ? SECURITY_NAMES[i] : "unknown";
}

bool medium_security_from_name(const std::string& name, MediumSecurity* security) {
    // An exact, case-sensitive match against the table; the index found becomes the enumeration
    // value.
    for(size_t i = 0; i < SECURITY_NAMES.size(); i++) {
        if(name == SECURITY_NAMES[i]) {
            *security = MediumSecurity(i);
            return true;
        }
    }
    return false;
}

std::vector<MediumBss> medium_scan(void) {
    std::vector<MediumBss> seen;
    for(const WorldAccessPoint& ap : world().aps) {
        if(ap.in_range) seen.push_back(ap.bss);
    }
    // Strongest first; stable_sort keeps equal signals in the order the access points were added.
    std::stable_sort(seen.begin(), seen.end(), [](const MediumBss& a, const MediumBss& b) { return a.rssi > b.rssi; });
    return seen;
}

MediumJoinResult medium_join(const MediumJoinRequest& request, MediumAssociation* association) {
    const WorldAccessPoint* best = nullptr;
    for(const WorldAccessPoint& ap : world().aps) {
        // The strongest in-range access point with this SSID is chosen, the first winning a tie;
        // only it is tried, so a weaker one with a fitting suite is never considered.
        if(ap.in_range && ap.bss.ssid == request.ssid && (!best || ap.bss.rssi > best->bss.rssi)) best = &ap;
    }
    if(!best) return MediumJoinResult::NotFound;
    if(!suites_match(request.security, best->bss.security)) return MediumJoinResult::AuthenticationFailed;
    // The passphrase is compared only for non-open networks and only after the suites agree, so
    // enterprise offers never get here.
    if(best->bss.security != MediumSecurity::Open && request.passphrase != best->passphrase) {
        return MediumJoinResult::AuthenticationFailed;
    }
    // The association keeps a copy of the BSS and its generation; the LAN learns of the station
    // only after everything matched, and a join does not notify the listener.
    association->bss = best->bss;
    association->generation = best->generation;
    association->station = request.station;
    world_lan_station_joined(*association);
    return MediumJoinResult::Ok;
}

MediumLink medium_association_check(MediumAssociation* association) {
    // Matches by BSSID: an access point that is out of range or no longer exists is Gone, one with
    // another generation is Dropped, and a live one refreshes the association's rssi and channel.
    for(const WorldAccessPoint& ap : world().aps) {
        if(ap.bss.bssid != association->bss.bssid) continue;
        if(!ap.in_range) return MediumLink::Gone;
        if(ap.generation != association->generation) return MediumLink::Dropped;
        association->bss.rssi = ap.bss.rssi;
        association->bss.channel = ap.bss.channel;
        return MediumLink::Alive;
    }
    return MediumLink::Gone;
}

void medium_set_listener(MediumListener listener, void* context) {
    // Only one listener: setting one replaces the last, and null turns notification off.
    world().listener = listener;
    world().listener_context = context;
}

// --- The world ----------------------------------------------------------------------------

void world_reset(void) {
    WorldState& w = world();
    // Clears the air and the LAN, then registers the built-in air commands again; handlers
    // registered by other parts are lost and must be registered anew.
    w.aps.clear();
    w.next_generation = 1;
    w.listener = nullptr;
    w.listener_context = nullptr;
    w.handlers.clear();
    w.lan_tap.clear();
    world_lan_reset();
    world_control_register(WORLD_CONTROL_AIR_LIST, air_list, nullptr);
    world_control_register(WORLD_CONTROL_AIR_ADD, air_add, nullptr);
    world_control_register(WORLD_CONTROL_AIR_REMOVE, air_remove, nullptr);
    world_control_register(WORLD_CONTROL_AIR_RESTORE, air_restore, nullptr);
    world_control_register(WORLD_CONTROL_AIR_DELETE, air_delete, nullptr);
    world_control_register(WORLD_CONTROL_AIR_PASSPHRASE, air_passphrase, nullptr);
    world_control_register(WORLD_CONTROL_AIR_RSSI, air_rssi, nullptr);
}

void world_load_default(void) {
    // The passphrase of "TamberNet" is in the README, so that a new user can join it.
    static const char* const DEFAULT_WORLD = R"({
      "access_points": [
        {"ssid": "TamberNet", "bssid": "02:5a:00:00:00:01", "channel": 6, "rssi": -42,
         "security": "wpa2", "passphrase": "tamber-demo-passphrase"},
        {"ssid": "CoffeeShop", "bssid": "02:5a:00:00:00:02", "channel": 1, "rssi": -61, "security": "open"},
        {"ssid": "Office", "bssid": "02:5a:00:00:00:03", "channel": 11, "rssi": -67, "security": "wpa2-enterprise"},
        {"ssid": "Neighbour", "bssid": "02:5a:00:00:00:04", "channel": 6, "rssi": -80,
         "security": "wpa3", "passphrase": "not-your-network"}
      ]
    })";
    std::string error;
    // The error is ignored here; a failed load would leave the air empty.
    world_load_json(DEFAULT_WORLD, &error);
}

bool world_load_json(const std::string& text, std::string* error) {
    // The access points and tap name are cleared first, so a failed load leaves an empty air with
    // no tap name; the generation counter and listener are kept.
    world().aps.clear();
    world().lan_tap.clear();
    // With exceptions turned off, bad text parses to a discarded value instead of throwing.
    json doc = json::parse(text, nullptr, false);
    if(doc.is_discarded() || !doc.is_object()) {
        *error = "not a JSON object";
        return false;
    }
    auto lan_tap = doc.find("lan_tap");
    if(lan_tap != doc.end()) {
        // A non-string value becomes an empty name and so fails the same test: 1 to 15 characters
        // with no slash, space, tab, newline or colon.
        const std::string name = lan_tap->is_string() ? lan_tap->get<std::string>() : std::string();
        if(name.empty() || name.size() > 15 || name.find_first_of("/ \t\n:") != std::string::npos) {
            *error = "lan_tap must be an interface name of 1 to 15 characters";
            return false;
        }
        world().lan_tap = name;
    }
    auto aps = doc.find("access_points");
    // A file without access_points is valid and keeps the tap name.
    if(aps == doc.end()) return true;
    if(!aps->is_array()) {
        *error = "access_points must be an array";
        return false;
    }
    for(size_t i = 0; i < aps->size(); i++) {
        WorldAccessPoint ap;
        // Each accepted entry is added at once, so its BSSID counts when later entries are checked
        // or derived; the first bad entry gets its index prefixed, as in access_points[2]: ...,
        // and undoes the whole load.
        if(!ap_from_json((*aps)[i], &ap, error) || !world_ap_add(ap, error)) {
            *error = "access_points[" + std::to_string(i) + "]: " + *error;
            world().aps.clear();
            world().lan_tap.clear();
            return false;
        }
    }
    return true;
}

bool world_load_file(const std::string& path, std::string* error) {
    // Both a failed open and a failed load name the path, the latter as path: message.
    std::ifstream in(path);
    if(!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    if(!world_load_json(text.str(), error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

const std::vector<WorldAccessPoint>& world_access_points(void) { return world().aps; }

const std::string& world_lan_tap_name(void) { return world().lan_tap; }

bool world_ap_add(const WorldAccessPoint& ap, std::string* error) {
    // BSSIDs must be unique while SSIDs need not be; the generation is set after the copy is
    // stored, so each added access point gets its own.
    if(!check_bss(ap.bss, error) || !check_passphrase(ap.bss.security, ap.passphrase, error)) return false;
    for(const WorldAccessPoint& other : world().aps) {
        if(other.bss.bssid == ap.bss.bssid) {
            *error = "bssid " + mac_text(ap.bss.bssid) + " is taken";
            return false;
        }
    }
    world().aps.push_back(ap);
    world().aps.back().generation = world().next_generation++;
    air_changed();
    return true;
}

bool world_ap_set_in_range(const std::string& ssid, bool in_range, std::string* error) {
    bool found = false;
    // Applies to every access point sharing the SSID; the generation is left alone, so an
    // association survives going out of range and back.
    for(WorldAccessPoint& ap : world().aps) {
        if(ap.bss.ssid != ssid) continue;
        found = true;
        ap.in_range = in_range;
    }
    if(!found) return unknown_ssid(ssid, error);
    air_changed();
    return true;
}

bool world_ap_set_passphrase(const std::string& ssid, const std::string& passphrase, std::string* error) {
    WorldAccessPoint* ap = find_ap(ssid);
    if(!ap) return unknown_ssid(ssid, error);
    // The passphrase is judged against the security of the first access point with this SSID, then
    // stored on all of them.
    if(!check_passphrase(ap->bss.security, passphrase, error)) return false;
    // Even an unchanged passphrase gets a new generation here.
    for(WorldAccessPoint& each : world().aps) {
        if(each.bss.ssid != ssid) continue;
        each.passphrase = passphrase;
        each.generation = world().next_generation++; // a new key drops every station
    }
    air_changed();
    return true;
}

bool world_ap_set_rssi(const std::string& ssid, int rssi, std::string* error) {
    // The range is checked before the SSID, so a bad value for an unknown SSID reports the range.
    if(rssi < -100 || rssi > 0) {
        *error = "rssi must be -100 to 0 dBm";
        return false;
    }
    bool found = false;
    for(WorldAccessPoint& ap : world().aps) {
        if(ap.bss.ssid != ssid) continue;
        found = true;
        ap.bss.rssi = int8_t(rssi);
    }
    if(!found) return unknown_ssid(ssid, error);
    air_changed();
    return true;
}

bool world_ap_delete(const std::string& ssid, std::string* error) {
    auto& aps = world().aps;
    size_t before = aps.size();
    // Erases every access point with that SSID; associations with them then read as Gone.
    std::erase_if(aps, [&](const WorldAccessPoint& ap) { return ap.bss.ssid == ssid; });
    if(aps.size() == before) return unknown_ssid(ssid, error);
    air_changed();
    return true;
}

void world_control_register(const char* command, WorldControlHandler handler, void* context) {
    // Registering a name again replaces its handler and context.
    world().handlers[command] = Handler{handler, context};
}

std::string world_control_dispatch(const std::string& request_text) {
    json reply = json::object();
    std::string error;
    json request = json::parse(request_text, nullptr, false);
    // find runs only on an object, so arrays, numbers and discarded parses fall through to the
    // same error.
    auto cmd = request.is_object() ? request.find("cmd") : request.end();
    if(request.is_discarded() || !request.is_object() || cmd == request.end() || !cmd->is_string()) {
        error = "a request is a JSON object with a \"cmd\" string";
    } else {
        auto it = world().handlers.find(cmd->get_ref<const std::string&>());
        if(it == world().handlers.end()) {
            error = "unknown command " + cmd->dump();
        } else {
            try {
                // A handler that returns true has ok added to whatever it wrote; one that returns
                // false loses its reply fields and only the error goes back.
                if(it->second.handler(request, reply, &error, it->second.context)) {
                    reply["ok"] = true;
                    return reply.dump();
                }
            } catch(const json::exception&) {
                // Missing or mistyped fields; the library's text may quote values, so it is not passed on.
                error = "a field of the request is missing or of the wrong type";
            }
        }
    }
    // Every failure reply holds ok false and the error text; exceptions other than json::exception
    // are not caught here.
    return json{{"ok", false}, {"error", error}}.dump();
}
