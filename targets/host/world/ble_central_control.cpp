// The peer central's control commands. Scans and status answer at once; what waits for the
// device runs as a job on the central's own party, and the client asks for its outcome.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <strings.h>

#include <nlohmann/json.hpp>

#include "bluetooth/smp.h"
#include "kernel/kernel_host.h"
#include "world/ble_central.h"
#include "world/control_wire.h"
#include "world/world.h"

using nlohmann::json;

namespace {

// Only this many job records are kept: each post drops the entries with the lowest ids until at
// most 32 remain, so a client asking about an older job gets "no such job".
constexpr size_t JOBS_KEPT = 32;
// The values command lists at most the newest 1000 received values, however low the client's
// "since" is.
constexpr size_t VALUES_KEPT = 1000;

// A job's work: fills the reply, or sets the error and returns false.
using Work = std::function<bool(json& reply, std::string* error)>;

// A job's record. It stays not done until the party has run its work; ok, reply and error are
// meaningful only after that.
struct Job {
    bool done = false;
    bool ok = false;
    json reply;
    std::string error;
};

// Shared by the control handlers and the central's party. The lock guards the queue, the job
// records and the id counter; the work itself runs outside it.
struct Control {
    std::mutex lock;
    std::deque<std::pair<uint32_t, Work>> queue;
    std::map<uint32_t, Job> jobs;
    uint32_t next_job = 1;
    KernelTask* party = nullptr;
    std::vector<BleCentralService> services; // the last discovery
};

// A function-local static, built on first use and shared by every handler and the party.
Control& control() {
    static Control c;
    return c;
}

// Lowercase, high nibble first, with no separators: {0x0A, 0xFF} gives "0aff", and no bytes give
// "".
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for(uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The reverse of hex, accepting either case. An odd length or any non-hex character fails. "0A"
// gives hi 0 and lo 10 ('A' lowered to 'a', minus 'a', plus 10), so the byte is 10.
bool unhex(const std::string& text, std::vector<uint8_t>* out) {
    if(text.size() % 2) return false;
    out->clear();
    for(size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) { return isdigit(static_cast<unsigned char>(c)) ? c - '0' : isxdigit(static_cast<unsigned char>(c)) ? (tolower(c) - 'a' + 10) : -1; };
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if(hi < 0 || lo < 0) return false;
        out->push_back(uint8_t(hi * 16 + lo));
    }
    return true;
}

// Any type other than public is reported as "random".
const char* address_type(uint8_t type) { return type == MEDIUM_BLE_ADDRESS_PUBLIC ? "public" : "random"; }

// Sets the error text and always returns false, so work can end with `return fail(s, error)`. For
// AttError the status name is replaced with the ATT error's name and hex code, e.g. "ATT error
// <name> (0x0A)".
bool fail(BleCentralStatus status, std::string* error) {
    *error = ble_central_status_name(status);
    if(status == BleCentralStatus::AttError) {
        char code[8];
        snprintf(code, sizeof code, "0x%02X", ble_central_att_error());
        *error = std::string("ATT error ") + att_error_name(ble_central_att_error()) + " (" + code + ")";
    }
    return false;
}

// Turns the cached discovery into JSON, one object per service with its characteristics nested
// inside. A characteristic's end handle is left out.
json services_json(const std::vector<BleCentralService>& services) {
    json out = json::array();
    for(const BleCentralService& s : services) {
        json chars = json::array();
        for(const BleCentralCharacteristic& c : s.characteristics) {
            chars.push_back({{"declaration", c.declaration}, {"handle", c.value_handle}, {"cccd", c.cccd},
                             {"properties", c.properties}, {"uuid", att_uuid_text(c.uuid)},
                             {"name", ble_central_uuid_name(c.uuid)}});
        }
        out.push_back({{"start", s.start}, {"end", s.end}, {"uuid", att_uuid_text(s.uuid)},
                       {"name", ble_central_uuid_name(s.uuid)}, {"characteristics", chars}});
    }
    return out;
}

// The characteristic a request names by "handle" (its value handle, or any handle) or "uuid"
// (a UUID or a known name); discovers the database first when this link has not yet.
bool characteristic_of(const json& request, BleCentralCharacteristic* out, std::string* error) {
    // Discovers only while the cache is empty. Connect clears it, so the first read, write or
    // subscribe on a new link discovers, and later ones reuse the result.
    if(control().services.empty()) {
        BleCentralStatus s = ble_central_discover(&control().services);
        if(s != BleCentralStatus::Ok) return fail(s, error);
    }
    // "handle" wins over "uuid" when a request has both.
    if(request.contains("handle")) {
        // Only non-negative JSON integers from 1 to 65535 pass, so the get<uint16_t> below cannot
        // truncate.
        if(!request["handle"].is_number_unsigned() || request["handle"].get<uint64_t>() == 0 ||
           request["handle"].get<uint64_t>() > 0xFFFF) {
            *error = "a handle is a number from 1 to 65535";
            return false;
        }
        const uint16_t handle = request["handle"].get<uint16_t>();
        for(const BleCentralService& s : control().services)
            for(const BleCentralCharacteristic& c : s.characteristics)
                if(c.value_handle == handle) {
                    *out = c;
                    return true;
                }
        *out = BleCentralCharacteristic{};
        out->value_handle = handle;
        return true;
    }
    // Without "handle", the text is tried as a UUID first; otherwise it is compared
    // case-insensitively with the known names, so "battery level" matches "Battery Level". The
    // first match in discovery order wins.
    const std::string name = request.value("uuid", std::string());
    AttUuid uuid;
    const bool is_uuid = att_uuid_parse(name, &uuid);
    for(const BleCentralService& s : control().services)
        for(const BleCentralCharacteristic& c : s.characteristics)
            if((is_uuid && c.uuid == uuid) || (!is_uuid && strcasecmp(ble_central_uuid_name(c.uuid), name.c_str()) == 0)) {
                *out = c;
                return true;
            }
    *error = "no characteristic " + name;
    return false;
}

// Runs the queued jobs one at a time in posting order, so the central's blocking calls never
// overlap. The lock is held only to take a job and to store its result, so job and status requests
// are answered while work waits on the device.
void party(void*) {
    Control& c = control();
    for(;;) {
        std::pair<uint32_t, Work> job;
        bool have = false;
        {
            std::lock_guard<std::mutex> guard(c.lock);
            if(!c.queue.empty()) {
                job = std::move(c.queue.front());
                c.queue.pop_front();
                have = true;
            }
        }
        // With nothing queued the party sleeps until post notifies it, then looks at the queue
        // again.
        if(!have) {
            uint32_t value = 0;
            kernel_notify_wait(0, 0, ~0u, &value, KERNEL_WAIT_FOREVER);
            continue;
        }
        json reply = json::object();
        std::string error;
        const bool ok = job.second(reply, &error);
        std::lock_guard<std::mutex> guard(c.lock);
        // operator[] stores the outcome under the job's id.
        Job& j = c.jobs[job.first];
        j.done = true;
        j.ok = ok;
        j.reply = std::move(reply);
        j.error = error;
    }
}

// Gives the work the next id, records it as not done and queues it. The reply carries only {"job":
// id}; the client polls the job command for the outcome. It always returns true; the party is
// woken only once it exists.
bool post(Work work, json& reply) {
    Control& c = control();
    uint32_t id;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        id = c.next_job++;
        c.jobs[id] = Job{};
        while(c.jobs.size() > JOBS_KEPT) c.jobs.erase(c.jobs.begin());
        c.queue.emplace_back(id, std::move(work));
    }
    if(c.party) kernel_notify(c.party, 0, 1);
    reply["job"] = id;
    return true;
}

// Runs at once on the control handler's thread, without a job. Intervals go from µs to fractional
// ms: 1250 µs becomes 1.25.
bool scan(const json&, json& reply, std::string*, void*) {
    json list = json::array();
    for(const BleCentralAdvertiser& a : ble_central_scan()) {
        list.push_back({{"address", ble_central_address_text(a.address.bytes)}, {"type", address_type(a.address.type)},
                        {"name", a.name}, {"connectable", a.connectable}, {"directed", a.directed},
                        {"for_us", a.for_us}, {"bonded", a.bonded}, {"data", hex(a.data)},
                        {"interval_min_ms", a.interval_min_us / 1000.0}, {"interval_max_ms", a.interval_max_us / 1000.0}});
    }
    reply["advertisers"] = list;
    return true;
}

// Reads the current state without waiting. "address" is the medium's current central address,
// which differs from "identity" while a private address is in use.
bool status(const json&, json& reply, std::string*, void*) {
    const BleCentralBond& bond = ble_central_bond();
    reply["connected"] = ble_central_connected();
    reply["identity"] = ble_central_address_text(ble_central_identity().bytes);
    reply["address"] = ble_central_address_text(medium_ble_central_address().bytes);
    reply["encrypted"] = ble_central_encrypted();
    reply["mtu"] = ble_central_mtu();
    reply["bonded"] = bond.valid;
    if(bond.valid) reply["bond"] = ble_central_address_text(bond.peer_identity.bytes);
    reply["disconnect_reason"] = ble_central_disconnect_reason();
    reply["values"] = ble_central_values().size();
    return true;
}

// target is copied into the work because the work runs later, on the party.
bool connect(const json& request, json& reply, std::string*, void*) {
    const std::string target = request.value("target", std::string());
    return post(
        [target](json& out, std::string* error) {
            // A device this central bonded with gets a new private address and the stored key.
            bool bonded = false;
            // Any advertiser that reports a bond switches the next connection to a fresh private
            // address, and after connecting the stored key is used.
            for(const BleCentralAdvertiser& a : ble_central_scan()) bonded = bonded || a.bonded;
            (void)ble_central_use_private_address(bonded);
            BleCentralStatus s = ble_central_connect(target);
            if(s != BleCentralStatus::Ok) return fail(s, error);
            // The old link's handles must not be reused, so the cache is cleared once the
            // connection succeeds.
            control().services.clear();
            out["address"] = ble_central_address_text(medium_ble_central_address().bytes);
            out["private"] = bonded;
            // If resuming fails, the job fails, but the address and private fields already set are
            // still merged into the job's answer.
            if(bonded) {
                s = ble_central_resume_encryption();
                if(s != BleCentralStatus::Ok) return fail(s, error);
            }
            out["encrypted"] = ble_central_encrypted();
            return true;
        },
        reply);
}

// Always rediscovers, replacing the cache that characteristic_of and values use.
bool discover(const json&, json& reply, std::string*, void*) {
    return post(
        [](json& out, std::string* error) {
            BleCentralStatus s = ble_central_discover(&control().services);
            if(s != BleCentralStatus::Ok) return fail(s, error);
            out["services"] = services_json(control().services);
            return true;
        },
        reply);
}

// The request is copied into the work because the handler's reference does not outlive this call.
bool read(const json& request, json& reply, std::string*, void*) {
    return post(
        [request](json& out, std::string* error) {
            BleCentralCharacteristic c;
            if(!characteristic_of(request, &c, error)) return false;
            std::vector<uint8_t> value;
            BleCentralStatus s = ble_central_read(c.value_handle, &value);
            if(s != BleCentralStatus::Ok) return fail(s, error);
            out["handle"] = c.value_handle;
            out["name"] = ble_central_uuid_name(c.uuid);
            out["hex"] = hex(value);
            return true;
        },
        reply);
}

// The hex is checked here, so bad input fails at once without queuing a job. "response" defaults
// to true; false passes with_response false to ble_central_write.
bool write(const json& request, json& reply, std::string* error, void*) {
    std::vector<uint8_t> data;
    if(!unhex(request.value("hex", std::string()), &data)) {
        *error = "the value is not hexadecimal";
        return false;
    }
    const bool response = request.value("response", true);
    return post(
        [request, data, response](json& out, std::string* error) {
            BleCentralCharacteristic c;
            if(!characteristic_of(request, &c, error)) return false;
            BleCentralStatus s = ble_central_write(c.value_handle, data, response);
            if(s != BleCentralStatus::Ok) return fail(s, error);
            out["handle"] = c.value_handle;
            out["name"] = ble_central_uuid_name(c.uuid);
            return true;
        },
        reply);
}

// Bits written to the CCCD: by default notifications only; "indicate" gives indications only;
// "off" clears both, whatever "indicate" says.
bool subscribe(const json& request, json& reply, std::string*, void*) {
    const bool indicate = request.value("indicate", false);
    const bool off = request.value("off", false);
    return post(
        [request, indicate, off](json& out, std::string* error) {
            BleCentralCharacteristic c;
            if(!characteristic_of(request, &c, error)) return false;
            if(c.cccd == 0) {
                *error = "the characteristic is neither notified nor indicated";
                return false;
            }
            BleCentralStatus s = ble_central_subscribe(c.cccd, !off && !indicate, !off && indicate);
            if(s != BleCentralStatus::Ok) return fail(s, error);
            out["handle"] = c.value_handle;
            out["cccd"] = c.cccd;
            out["name"] = ble_central_uuid_name(c.uuid);
            return true;
        },
        reply);
}

// A missing "mtu" reads as 0 and is refused. The range is checked before the narrowing cast.
bool mtu(const json& request, json& reply, std::string* error, void*) {
    const uint64_t wanted = request.value("mtu", uint64_t(0));
    if(wanted < ATT_DEFAULT_MTU || wanted > ATT_MAX_MTU) {
        *error = "an MTU is from 23 to 517";
        return false;
    }
    return post(
        [wanted](json& out, std::string* error) {
            BleCentralStatus s = ble_central_exchange_mtu(uint16_t(wanted));
            if(s != BleCentralStatus::Ok) return fail(s, error);
            out["mtu"] = ble_central_mtu();
            return true;
        },
        reply);
}

bool pair(const json&, json& reply, std::string*, void*) {
    return post(
        [](json& out, std::string* error) {
            BleCentralStatus s = ble_central_pair();
            // A refusal with a nonzero SMP reason reports that reason's name. A refusal with
            // reason 0, and every other status, goes through fail.
            if(s == BleCentralStatus::Refused && ble_central_pairing_error()) {
                // The security manager's own reason, as the Pairing Failed PDU gave it.
                *error = std::string("pairing failed: ") + smp_reason_name(ble_central_pairing_error());
                return false;
            }
            if(s != BleCentralStatus::Ok) return fail(s, error);
            // Numeric comparison digits are reported only when nonzero, that is, when there was a
            // comparison.
            if(ble_central_pairing_numeric()) out["numeric"] = ble_central_pairing_numeric();
            out["bond"] = ble_central_address_text(ble_central_bond().peer_identity.bytes);
            out["encrypted"] = ble_central_encrypted();
            return true;
        },
        reply);
}

// Queued like the other work, so it runs only after the jobs posted before it.
bool disconnect(const json&, json& reply, std::string*, void*) {
    return post(
        [](json&, std::string* error) {
            if(!ble_central_connected()) return fail(BleCentralStatus::NotConnected, error);
            ble_central_disconnect();
            return true;
        },
        reply);
}

// While a job runs, only done is set. Once it is done, its reply fields are copied in even when it
// failed, and the error text then makes the command fail.
bool job(const json& request, json& reply, std::string* error, void*) {
    const uint64_t id = request.value("job", uint64_t(0));
    Control& c = control();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.jobs.find(uint32_t(id));
    if(it == c.jobs.end()) {
        *error = "no such job";
        return false;
    }
    reply["done"] = it->second.done;
    if(!it->second.done) return true;
    for(auto& [key, value] : it->second.reply.items()) reply[key] = value;
    if(!it->second.ok) {
        *error = it->second.error;
        return false;
    }
    return true;
}

// "since" counts over every value ever received, not over the kept window. With 1500 values and
// since 0, indices 500 to 1499 are listed; since 1600 lists none. Passing back "next" as "since"
// returns only newer values.
bool values(const json& request, json& reply, std::string*, void*) {
    const std::vector<BleCentralValue>& all = ble_central_values();
    const uint64_t since = request.value("since", uint64_t(0));
    json list = json::array();
    const size_t first = all.size() > VALUES_KEPT ? all.size() - VALUES_KEPT : 0;
    for(size_t i = std::max<size_t>(first, size_t(since)); i < all.size(); i++) {
        list.push_back({{"index", i}, {"handle", all[i].handle}, {"hex", hex(all[i].data)},
                        {"indication", all[i].indication}, {"time_ms", all[i].time_ms}});
    }
    reply["values"] = list;
    reply["next"] = all.size();
    json names = json::object();
    // Keys are value handles as decimal strings, taken from the last discovery; unknown UUIDs map
    // to "".
    for(const BleCentralService& s : control().services)
        for(const BleCentralCharacteristic& ch : s.characteristics)
            names[std::to_string(ch.value_handle)] = ble_central_uuid_name(ch.uuid);
    reply["names"] = names;
    return true;
}

} // namespace

// Empties the queue, the job records and the cache under the lock, then creates the party before
// the handlers are registered, so work posted by the first commands has a party to wake.
void ble_central_control_register(void) {
    Control& c = control();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.queue.clear();
        c.jobs.clear();
        c.services.clear();
    }
    c.party = kernel_party_create("BleCentral", party, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_SCAN, scan, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_STATUS, status, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_CONNECT, connect, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_DISCOVER, discover, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_READ, read, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_WRITE, write, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_SUBSCRIBE, subscribe, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_MTU, mtu, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_PAIR, pair, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_DISCONNECT, disconnect, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_JOB, job, nullptr);
    world_control_register(WORLD_CONTROL_CENTRAL_VALUES, values, nullptr);
}
