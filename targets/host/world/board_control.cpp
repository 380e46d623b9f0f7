// The board's control commands: a person's hands on the buttons, switch and knob, and eyes on
// the light, through the world's control socket.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexo/kernel/kernel.h"
#include "world/board.h"
#include "world/control_wire.h"
#include "world/world.h"

using nlohmann::json;

namespace {

// Hold used when a click omits hold_ms; HOLD_MAX_MS caps any given value.
constexpr uint32_t HOLD_DEFAULT_MS = 100;
constexpr uint32_t HOLD_MAX_MS = 10000;
constexpr int KNOB_STEPS_MAX = 100;

// Passes each byte to tolower as unsigned char, which keeps the call defined for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// "ok", "back", "start" (or the full names, in any case).
bool parse_button(const json& request, BoardButton* button, std::string* error) {
    auto it = request.find("button");
    if(it != request.end() && it->is_string()) {
        std::string name = lower(it->get<std::string>());
        for(uint8_t b = 0; b < BoardButtonCount; b++) {
            std::string full = lower(board_button_name(BoardButton(b)));
            // Matches the full name or the part before '/': "Start/Pause" accepts "start" or
            // "start/pause" but not "pause". For names without '/', find gives npos and substr
            // keeps the whole name.
            if(name == full || name == full.substr(0, full.find('/'))) {
                *button = BoardButton(b);
                return true;
            }
        }
    }
    *error = "button must be ok, back or start";
    return false;
}

bool parse_position(const json& request, BoardSwitch* position, std::string* error) {
    auto it = request.find("position");
    if(it != request.end() && it->is_string()) {
        std::string name = lower(it->get<std::string>());
        for(uint8_t p = 0; p < BoardSwitchCount; p++) {
            // Only an exact match with a switch name, in any case, is accepted.
            if(name == lower(board_switch_name(BoardSwitch(p)))) {
                *position = BoardSwitch(p);
                return true;
            }
        }
    }
    *error = "position must be busy, status, off, apps or settings";
    return false;
}

// An optional unsigned field within [0, max].
bool parse_ms(const json& request, const char* field, uint32_t max, uint32_t* value, std::string* error) {
    auto it = request.find(field);
    // An absent field succeeds and leaves the caller's default in *value.
    if(it == request.end()) return true;
    // Negative numbers and floats fail is_number_unsigned; the limit is compared in 64 bits before
    // narrowing.
    if(!it->is_number_unsigned() || it->get<uint64_t>() > max) {
        *error = std::string(field) + " must be 0 to " + std::to_string(max);
        return false;
    }
    *value = uint32_t(it->get<uint64_t>());
    return true;
}

json light_json(const BoardLight& light) {
    return json{{"red", light.red},   {"green", light.green},   {"blue", light.blue},
                {"lit", light.lit},   {"period", light.period}, {"duty", {light.duty[0], light.duty[1], light.duty[2]}}};
}

// Reads the board directly, not through the queue, so buttons and switch show actions finished so
// far; busy tells whether more are waiting or running.
bool board_state(const json&, json& reply, std::string*, void*) {
    reply["light"] = light_json(board_light_get());
    json buttons = json::object();
    // Keys are the display names, such as "Start/Pause".
    for(uint8_t b = 0; b < BoardButtonCount; b++) buttons[board_button_name(BoardButton(b))] = board_button_get(BoardButton(b));
    reply["buttons"] = buttons;
    reply["switch"] = board_switch_name(board_switch_get());
    reply["busy"] = board_busy();
    reply["time_ms"] = kernel_time();
    return true;
}

// Validates, queues and returns at once with an empty reply; the press happens later on the
// board's party.
bool board_button(const json& request, json&, std::string* error, void*) {
    BoardButton button{};
    if(!parse_button(request, &button, error)) return false;
    auto action = request.find("action");
    // A missing or non-string action becomes empty and fails the check below.
    std::string what = action != request.end() && action->is_string() ? action->get<std::string>() : "";
    if(what == "click") {
        uint32_t hold = HOLD_DEFAULT_MS;
        // A click reads only hold_ms; press and release read only bounce_ms.
        if(!parse_ms(request, "hold_ms", HOLD_MAX_MS, &hold, error)) return false;
        board_post_button_click(button, hold);
        return true;
    }
    if(what != "press" && what != "release") {
        *error = "action must be press, release or click";
        return false;
    }
    uint32_t bounce = 0;
    if(!parse_ms(request, "bounce_ms", BOARD_BOUNCE_MAX_MS, &bounce, error)) return false;
    board_post_button(button, what == "press", bounce);
    return true;
}

bool board_switch(const json& request, json&, std::string* error, void*) {
    BoardSwitch position{};
    if(!parse_position(request, &position, error)) return false;
    board_post_switch(position);
    return true;
}

bool board_knob(const json& request, json&, std::string* error, void*) {
    auto it = request.find("steps");
    // The type is checked before the value is read. Zero and magnitudes above 100 are rejected, so
    // the int narrowing below keeps the value.
    if(it == request.end() || !it->is_number_integer() || it->get<int64_t>() == 0 ||
       std::abs(it->get<int64_t>()) > KNOB_STEPS_MAX) {
        *error = "steps must be a whole number from -100 to 100, not 0";
        return false;
    }
    board_post_knob_turn(int(it->get<int64_t>()));
    return true;
}

bool board_light_history_command(const json& request, json& reply, std::string* error, void*) {
    // Without since_ms the reply starts from the oldest sample kept.
    uint64_t since = 0;
    auto it = request.find("since_ms");
    if(it != request.end()) {
        if(!it->is_number_unsigned()) {
            *error = "since_ms must be a time in ms";
            return false;
        }
        since = it->get<uint64_t>();
    }
    // Filled up to WORLD_CONTROL_BOARD_HISTORY_MAX, then shrunk to the count written.
    std::vector<BoardLightSample> samples(WORLD_CONTROL_BOARD_HISTORY_MAX);
    samples.resize(board_light_history(samples.data(), samples.size(), since));
    json list = json::array();
    // Each sample goes out as an array: time, red, green, blue.
    for(const BoardLightSample& s : samples) list.push_back({s.time_ms, s.red, s.green, s.blue});
    reply["samples"] = list;
    reply["now_ms"] = kernel_time();
    return true;
}

} // namespace

// Registers the five board handlers, each with a null context.
void board_control_register(void) {
    world_control_register(WORLD_CONTROL_BOARD_STATE, board_state, nullptr);
    world_control_register(WORLD_CONTROL_BOARD_BUTTON, board_button, nullptr);
    world_control_register(WORLD_CONTROL_BOARD_SWITCH, board_switch, nullptr);
    world_control_register(WORLD_CONTROL_BOARD_KNOB, board_knob, nullptr);
    world_control_register(WORLD_CONTROL_BOARD_LIGHT_HISTORY, board_light_history_command, nullptr);
}
