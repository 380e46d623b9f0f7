// The host developer's guide (docs/) stays true: its worked hex examples match the wire code,
// its links lead somewhere, and the host tool's reference matches `tamber-host --help`.
#include <gtest/gtest.h>

#include <cmark.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ble/service/wire.h"
#include "ble_per_test/ble_per_test_config.h"
#include "cli/shell/cli_shell_config.h"
#include "cli_intercom/wire.h"
#include "input/wire.h"
#include "intercom/wire.h"
#include "nvm_test/nvm_test_config.h"
#include "status_lights/wire.h"
#include "crypto_backup/wire.h"
#include "tls_crypto/wire.h"
#include "sl_info/wire.h"
#include "wifi/wire.h"

namespace fs = std::filesystem;

namespace {

// ---- Markdown, through libcmark ----

struct CodeBlock {
    std::string info;
    std::string text;
    int line;
};

struct Link {
    std::string url;
    int line;
};

struct MarkdownFile {
    fs::path path;
    std::vector<CodeBlock> code_blocks;
    std::vector<Link> links;
    std::vector<std::string> anchors; // of its headings, as code hosts make them
    std::vector<std::string> headings;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string inline_text(cmark_node* node) {
    std::string text;
    cmark_iter* it = cmark_iter_new(node);
    for(cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        cmark_node* n = cmark_iter_get_node(it);
        if(ev != CMARK_EVENT_ENTER) continue;
        cmark_node_type type = cmark_node_get_type(n);
        if(type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) text += cmark_node_get_literal(n);
    }
    cmark_iter_free(it);
    return text;
}

// Lower case; letters, digits, '-' and '_' kept; spaces become '-'; the rest dropped.
std::string anchor_of(const std::string& heading) {
    std::string anchor;
    for(unsigned char c : heading) {
        if(std::isalnum(c) || c == '-' || c == '_') {
            anchor += char(std::tolower(c));
        } else if(c == ' ') {
            anchor += '-';
        }
    }
    return anchor;
}

MarkdownFile parse_markdown(const fs::path& path) {
    MarkdownFile file{path, {}, {}, {}, {}};
    const std::string text = read_text(path);
    cmark_node* doc = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
    std::map<std::string, int> seen;
    cmark_iter* it = cmark_iter_new(doc);
    for(cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        if(ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(it);
        switch(cmark_node_get_type(n)) {
        case CMARK_NODE_CODE_BLOCK: {
            const char* info = cmark_node_get_fence_info(n);
            file.code_blocks.push_back({info ? info : "", cmark_node_get_literal(n), cmark_node_get_start_line(n)});
            break;
        }
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
            // Inline nodes carry no line of their own: take the enclosing block's.
            cmark_node* block = n;
            while(block && cmark_node_get_start_line(block) == 0) block = cmark_node_parent(block);
            file.links.push_back({cmark_node_get_url(n), block ? cmark_node_get_start_line(block) : 0});
            break;
        }
        case CMARK_NODE_HEADING: {
            const std::string heading = inline_text(n);
            std::string anchor = anchor_of(heading);
            const int count = seen[anchor]++;
            if(count > 0) anchor += "-" + std::to_string(count);
            file.headings.push_back(heading);
            file.anchors.push_back(anchor);
            break;
        }
        default:
            break;
        }
    }
    cmark_iter_free(it);
    cmark_node_free(doc);
    return file;
}

const fs::path& repo_root() {
    static const fs::path root = fs::path(TAMBER_SOURCE_DIR);
    return root;
}

std::vector<fs::path> guide_pages() {
    std::vector<fs::path> pages;
    for(const auto& entry : fs::recursive_directory_iterator(repo_root() / "docs")) {
        if(entry.is_regular_file() && entry.path().extension() == ".md") pages.push_back(entry.path());
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

std::string where(const fs::path& path, int line) {
    return fs::relative(path, repo_root()).string() + ":" + std::to_string(line);
}

// ---- Worked examples: fenced blocks with the info string "hex MESSAGE" ----

struct FieldNote {
    std::string name;
    std::optional<std::string> value;
    size_t offset; // where its bytes start in the message
    size_t length; // bytes shown for it (up to the next note, gap or the end)
    int line;
};

struct HexExample {
    std::string message;
    std::vector<int> bytes; // -1: a byte the example does not show
    std::vector<FieldNote> fields;
    std::string where;
};

struct Field {
    std::string name;
    size_t offset;
    size_t size; // 0: as many bytes as the message has there
    std::map<std::string, uint64_t> names = {};
};

// What the test knows of one message: its size, its fields and how to build it.
struct Message {
    std::string name;
    size_t min_size;
    size_t max_size;
    std::vector<Field> fields;
    // Errors found by building the message with the wire code; `bytes` holds the example's bytes
    // with the unshown ones set to 0xA5.
    std::function<void(const std::vector<uint8_t>& bytes, const std::vector<bool>& shown, std::vector<std::string>&)>
        check = nullptr;
};

// A member of a packed wire structure, nested ones too ("channel_ready.channel_id").
#define FIELD(type, member, ...) \
    Field { #member, offsetof(type, member), sizeof(std::declval<type&>().member), __VA_ARGS__ }

std::map<std::string, uint64_t> channel_names() {
    std::map<std::string, uint64_t> names;
    for(size_t i = 0; i < INTERCOM_CHANNEL_NAMES.size(); i++) names[INTERCOM_CHANNEL_NAMES[i]] = i;
    return names;
}

void check_frame(const std::vector<uint8_t>& bytes, const std::vector<bool>& shown, std::vector<std::string>& errors) {
    IntercomFrame frame;
    std::memcpy(&frame, bytes.data(), sizeof frame);
    const size_t size = intercom_le16(frame.data_size);
    for(size_t i = 0; i < 3 + std::min(size, INTERCOM_FRAME_DATA_SIZE); i++) {
        if(!shown[i]) {
            errors.push_back("byte " + std::to_string(i) + " is covered by the check but not shown");
            return;
        }
    }
    if(!intercom_wire_is_valid(frame)) {
        errors.push_back("not a valid frame: the check does not match (or data_size is above 1019)");
        return;
    }
    IntercomFrame built{};
    intercom_wire_build(built, frame.channel_id, frame.data, size);
    if(built.check != frame.check || built.data_size != frame.data_size) {
        errors.push_back("the frame built from the same channel and payload differs");
    }
}

std::function<void(const std::vector<uint8_t>&, const std::vector<bool>&, std::vector<std::string>&)> check_cli(
    CliIntercomMessageType type) {
    return [type](const std::vector<uint8_t>& bytes, const std::vector<bool>&, std::vector<std::string>& errors) {
        const size_t length = bytes.size() - 1;
        uint8_t built[CLI_INTERCOM_MESSAGE_MAX];
        const size_t size = cli_intercom_wire_encode(type, bytes.data() + 1, length, built);
        if(size != bytes.size() || std::memcmp(built, bytes.data(), size) != 0) {
            errors.push_back("the status byte is not the one the encoder builds for this type and length");
        }
        CliIntercomWireMessage message;
        if(cli_intercom_wire_decode(bytes.data(), bytes.size(), &message) != CliIntercomWireOk || message.type != type ||
           message.length != length) {
            errors.push_back("the message does not decode as a " + std::to_string(int(type)) + " of " +
                             std::to_string(length) + " bytes");
        }
    };
}

using Check = std::function<void(const std::vector<uint8_t>&, const std::vector<bool>&, std::vector<std::string>&)>;

// Decodes with the channel's decoder, which must accept it as `id`, and encodes it back.
Check check_status_lights(StatusLightsCommandId id) {
    return [id](const std::vector<uint8_t>& bytes, const std::vector<bool>&, std::vector<std::string>& errors) {
        StatusLightsCommand command{};
        const StatusLightsWireError error = status_lights_wire_decode(bytes.data(), bytes.size(), &command);
        if(error != StatusLightsWireOk) {
            errors.push_back(std::string("the decoder refuses it: ") + status_lights_wire_error_text(error));
            return;
        }
        if(command.id != id) errors.push_back("the decoder takes it for another command");
        uint8_t built[STATUS_LIGHTS_COMMAND_SIZE];
        status_lights_wire_encode(command, built);
        if(std::memcmp(built, bytes.data(), sizeof built) != 0) errors.push_back("the encoder builds other bytes");
    };
}

Check check_input(InputDevice device) {
    return [device](const std::vector<uint8_t>& bytes, const std::vector<bool>&, std::vector<std::string>& errors) {
        InputCommonEvent event{};
        if(input_wire_decode(bytes.data(), bytes.size(), &event) != InputWireOk) {
            errors.push_back("the decoder refuses it");
            return;
        }
        if(event.device != device) errors.push_back("the decoder takes it for another device");
        uint8_t built[INPUT_EVENT_SIZE];
        input_wire_encode(event, built);
        if(std::memcmp(built, bytes.data(), sizeof built) != 0) errors.push_back("the encoder builds other bytes");
    };
}

// A System frame of the BLE channel: the header says System and `type`, and its data_size is
// what follows it.
Check check_ble_system(BleIntercomFrameType type) {
    return [type](const std::vector<uint8_t>& bytes, const std::vector<bool>&, std::vector<std::string>& errors) {
        BleIntercomFrameHeader header;
        std::memcpy(&header, bytes.data(), sizeof header);
        if(header.source != BleIntercomFrameSourceSystem || header.frame_type != type) {
            errors.push_back("not a System frame of this type");
        }
        if(ble_wire_le32(header.data_size) != bytes.size() - BLE_INTERCOM_HEADER_SIZE) {
            errors.push_back("data_size is not the size of the data shown");
        }
        if(bytes.size() >= BLE_INTERCOM_FRAME_MAX) errors.push_back("a frame of 500 bytes or more is dropped");
        if(header.command == BleCommandSetStatus || (type == BleIntercomFrameTypeResponse &&
                                                     header.command == BleCommandGetStatus)) {
            if(bytes.size() != BLE_INTERCOM_HEADER_SIZE + sizeof(BleState)) errors.push_back("not a status record");
        }
    };
}

std::vector<Field> ble_fields() {
    const std::map<std::string, uint64_t> statuses = {
        {"Reset", BleServiceStatusReset},         {"Initialization", BleServiceStatusInitialization},
        {"Ready", BleServiceStatusReady},         {"Advertising", BleServiceStatusAdvertising},
        {"Connectable", BleServiceStatusConnectable}, {"Connected", BleServiceStatusConnected},
        {"Error", BleServiceStatusError},
    };
    return {
        FIELD(BleIntercomFrameHeader, source,
              {{"System", BleIntercomFrameSourceSystem}, {"Service", BleIntercomFrameSourceService}}),
        FIELD(BleIntercomFrameHeader, frame_type,
              {{"Request", BleIntercomFrameTypeRequest}, {"Response", BleIntercomFrameTypeResponse}}),
        FIELD(BleIntercomFrameHeader, command,
              {{"Init", BleCommandInit},
               {"Enable", BleCommandEnable},
               {"Disable", BleCommandDisable},
               {"GetStatus", BleCommandGetStatus},
               {"SetStatus", BleCommandSetStatus},
               {"ForgetPairing", BleCommandForgetPairing},
               {"SetDeviceName", BleCommandSetDeviceName}}),
        FIELD(BleIntercomFrameHeader, padding0),
        FIELD(BleIntercomFrameHeader, service_index),
        FIELD(BleIntercomFrameHeader, result),
        FIELD(BleIntercomFrameHeader, padding1),
        FIELD(BleIntercomFrameHeader, data_size),
        // The status record behind the header.
        Field{"status", BLE_INTERCOM_HEADER_SIZE + offsetof(BleState, status), sizeof(BleState{}.status), statuses},
        Field{"remote_device_address", BLE_INTERCOM_HEADER_SIZE + offsetof(BleState, remote_device_address),
              sizeof(BleState{}.remote_device_address)},
    };
}

// A Service frame of the BLE channel: the header says Service, `type` and `command`, names one of
// the five services and its data_size is what follows it; a data pack walks to the data's end
// with no empty value.
enum class BleServiceData { Pack, Text, Confirm };

Check check_ble_service(BleIntercomFrameType type, std::set<uint8_t> commands, BleServiceData data) {
    return [=](const std::vector<uint8_t>& bytes, const std::vector<bool>&, std::vector<std::string>& errors) {
        BleIntercomFrameHeader header;
        std::memcpy(&header, bytes.data(), sizeof header);
        if(header.source != BleIntercomFrameSourceService || header.frame_type != type || !commands.count(header.command)) {
            errors.push_back("not a Service frame of this type and command");
        }
        if(ble_wire_le16(header.service_index) >= BleServiceIndexCount) errors.push_back("no such service");
        const size_t size = bytes.size() - BLE_INTERCOM_HEADER_SIZE;
        if(ble_wire_le32(header.data_size) != size) errors.push_back("data_size is not the size of the data shown");
        if(bytes.size() >= BLE_INTERCOM_FRAME_MAX) errors.push_back("a frame of 500 bytes or more is dropped");
        const uint8_t* d = bytes.data() + BLE_INTERCOM_HEADER_SIZE;
        switch(data) {
        case BleServiceData::Pack: {
            if(!header.result) errors.push_back("a Service request with result 0 is not served");
            size_t walked = 1;
            bool empty = false;
            const bool ok = ble_wire_pack_for_each(d, size, [&](const BleWirePackEntry& e) {
                walked += sizeof(BleCharacteristicData) + e.data_size;
                empty = empty || e.data_size == 0;
            });
            if(!ok || walked != size) errors.push_back("the data pack does not walk to the end of the data");
            if(empty) errors.push_back("a value of 0 bytes is refused");
            break;
        }
        case BleServiceData::Confirm:
            if(!header.result) errors.push_back("a confirmation with result 0 is not served");
            if(size < 2) errors.push_back("a confirmation has a count and a characteristic");
            break;
        case BleServiceData::Text:
            if(header.result && size != 0) errors.push_back("a Service answer that took the request has no text");
            if(std::find(d, d + size, 0) != d + size) errors.push_back("the reason is text without a NUL");
            break;
        }
    };
}

std::vector<Field> ble_service_fields(BleServiceData data) {
    std::vector<Field> fields = ble_fields();
    fields.resize(8); // the header, without the status record
    fields[2].names = {{"Init", BleServiceCommandInit}, {"Run", BleServiceCommandRun}, {"Update", BleServiceCommandUpdate}};
    fields[4].names = {{"DeviceInfo", BleServiceIndexDeviceInfo}, {"Battery", BleServiceIndexBattery},
                       {"NordicUart", BleServiceIndexNordicUart}, {"Hm10Uart", BleServiceIndexHm10Uart},
                       {"DeviceEvents", BleServiceIndexDeviceEvents}};
    const size_t at = BLE_INTERCOM_HEADER_SIZE;
    switch(data) {
    case BleServiceData::Pack: {
        const size_t entry = at + sizeof(BleIntercomServiceData);
        fields.push_back(Field{"char_count", at + offsetof(BleIntercomServiceData, char_count), 1});
        fields.push_back(Field{"entry.index", entry + offsetof(BleCharacteristicData, index), 1});
        fields.push_back(Field{"entry.data_size", entry + offsetof(BleCharacteristicData, data_size), 1});
        fields.push_back(Field{"entry.value", entry + sizeof(BleCharacteristicData), 0});
        break;
    }
    case BleServiceData::Text: fields.push_back(Field{"error", at, 0}); break;
    case BleServiceData::Confirm:
        fields.push_back(Field{"count", at, 1});
        fields.push_back(Field{"characteristic", at + 1, 1});
        break;
    }
    return fields;
}

Check check_tls(TlsCryptoCmd type) {
    return [type](const std::vector<uint8_t>& bytes, const std::vector<bool>&, std::vector<std::string>& errors) {
        TlsCryptoMessageHeader header;
        const uint8_t* data = nullptr;
        if(!tls_crypto_parse(bytes.data(), bytes.size(), &header, &data)) {
            errors.push_back("the parser refuses it");
            return;
        }
        if(header.type != type) errors.push_back("the parser takes it for another type");
        const TlsCryptoMessageHeader built = tls_crypto_header(type, header.data_size, header.key_slot);
        if(std::memcmp(&built, bytes.data(), sizeof built) != 0) errors.push_back("the encoder builds another header");
    };
}

std::vector<Field> tls_fields() {
    return {
        FIELD(TlsCryptoMessageHeader, type,
              {{"SignRequest", TlsCryptoSignRequest},
               {"SignResponse", TlsCryptoSignResponse},
               {"CertRequest", TlsCryptoCertRequest},
               {"CertResponse", TlsCryptoCertResponse},
               {"Error", TlsCryptoError}}),
        FIELD(TlsCryptoMessageHeader, data_size),
        FIELD(TlsCryptoMessageHeader, key_slot),
        FIELD(TlsCryptoMessageHeader, padding),
        Field{"data", sizeof(TlsCryptoMessageHeader), 0},
    };
}

Check check_crypto_backup(CryptoBackupCmd cmd) {
    return [cmd](const std::vector<uint8_t>& bytes, const std::vector<bool>&, std::vector<std::string>& errors) {
        CryptoBackupEvent event;
        size_t received = 0;
        if(!crypto_backup_parse(bytes.data(), bytes.size(), &event, &received)) {
            errors.push_back("the parser refuses it");
            return;
        }
        if(event.cmd != cmd) errors.push_back("the parser takes it for another command");
        const CryptoBackupEvent built = crypto_backup_event(cmd, event.address, event.data, event.data_size);
        if(std::memcmp(&built, bytes.data(), CRYPTO_BACKUP_HEADER_SIZE) != 0) {
            errors.push_back("the encoder builds another header");
        }
    };
}

std::vector<Field> crypto_backup_fields() {
    return {
        FIELD(CryptoBackupEvent, cmd,
              {{"Read", CryptoBackupCmdRead},
               {"Write", CryptoBackupCmdWrite},
               {"NwpInit", CryptoBackupCmdNwpInit},
               {"NwpDeinit", CryptoBackupCmdNwpDeinit},
               {"UserDataWipe", CryptoBackupCmdUserDataWipe},
               {"Ask", CryptoBackupCmdAsk},
               {"Nack", CryptoBackupCmdNack},
               {"Error", CryptoBackupCmdError}}),
        FIELD(CryptoBackupEvent, address),
        FIELD(CryptoBackupEvent, data_size),
        Field{"data", CRYPTO_BACKUP_HEADER_SIZE, 0},
    };
}

std::vector<Field> status_lights_fields() {
    const std::map<std::string, uint64_t> presets = {
        {"Off", StatusLightsPresetOff},     {"StaticColor", StatusLightsPresetStaticColor},
        {"Fade", StatusLightsPresetFade},   {"RainbowGradient", StatusLightsPresetRainbowGradient},
        {"Blink", StatusLightsPresetBlink},
    };
    return {
        FIELD(StatusLightsCommand, as_run_preset.preset, presets),
        FIELD(StatusLightsCommand, as_run_preset.color.b),
        FIELD(StatusLightsCommand, as_run_preset.color.g),
        FIELD(StatusLightsCommand, as_run_preset.color.r),
        FIELD(StatusLightsCommand, as_run_preset.color.a),
        FIELD(StatusLightsCommand, as_set_brightness.brightness),
        FIELD(StatusLightsCommand, id,
              {{"RunPreset", StatusLightsCommandIdRunPreset}, {"SetBrightness", StatusLightsCommandIdSetBrightness}}),
        FIELD(StatusLightsCommand, padding),
    };
}

std::vector<Field> input_fields() {
    return {
        FIELD(InputCommonEvent, device,
              {{"Button", InputDeviceButton}, {"Switch", InputDeviceSwitch}, {"Encoder", InputDeviceEncoder}}),
        FIELD(InputCommonEvent, padding),
        FIELD(InputCommonEvent, button_event.button,
              {{"Ok", InputButtonOk}, {"Back", InputButtonBack}, {"Start", InputButtonStart}}),
        FIELD(InputCommonEvent, button_event.action, {{"Press", InputActionPress}, {"Release", InputActionRelease}}),
        FIELD(InputCommonEvent, switch_position,
              {{"Busy", InputSwitchPositionBusy},
               {"Status", InputSwitchPositionStatus},
               {"Off", InputSwitchPositionOff},
               {"Apps", InputSwitchPositionApps},
               {"Settings", InputSwitchPositionSettings}}),
        FIELD(InputCommonEvent, encoder_delta),
    };
}

// ---- Channel 1: Wi-Fi control ----

std::map<std::string, uint64_t> wifi_security_modes() {
    std::map<std::string, uint64_t> names;
    for(unsigned i = 0; i < WifiSecurityModeMax; i++) names[WIFI_SECURITY_MODE_NAMES[i]] = i;
    return names;
}

std::vector<Field> wifi_request_fields() {
    return {
        FIELD(WifiRequest, type,
              {{"Init", WifiRequestTypeInit},
               {"Scan", WifiRequestTypeScan},
               {"Connect", WifiRequestTypeConnect},
               {"Disconnect", WifiRequestTypeDisconnect}}),
        FIELD(WifiRequest, connect_request.credentials.ssid),
        FIELD(WifiRequest, connect_request.credentials.passphrase),
        FIELD(WifiRequest, connect_request.credentials.security_mode, wifi_security_modes()),
    };
}

std::vector<Field> wifi_response_fields() {
    std::map<std::string, uint64_t> statuses;
    for(unsigned i = 0; i < WifiStatusMax; i++) statuses[WIFI_STATUS_NAMES[i]] = i;
    std::map<std::string, uint64_t> states;
    for(unsigned i = 0; i < WifiBackendStateMax; i++) states[WIFI_BACKEND_STATE_NAMES[i]] = i;
    std::vector<Field> fields = {
        FIELD(WifiResponse, type,
              {{"Init", WifiRequestTypeInit},
               {"Scan", WifiRequestTypeScan},
               {"Connect", WifiRequestTypeConnect},
               {"Disconnect", WifiRequestTypeDisconnect},
               {"BackendInfo", WifiRequestTypeBackendInfo}}),
        FIELD(WifiResponse, status, statuses),
        FIELD(WifiResponse, reserved),
        FIELD(WifiResponse, hw_address),
        FIELD(WifiResponse, scan_results.count),
        FIELD(WifiResponse, scan_results.reserved),
        FIELD(WifiResponse, backend_info.state, states),
        FIELD(WifiResponse, backend_info.bssid),
        FIELD(WifiResponse, backend_info.reserved),
        FIELD(WifiResponse, backend_info.rssi),
        FIELD(WifiResponse, backend_info.channel),
    };
    // Scan results shown in full: the first two entries ("scan_results.data.0.ssid").
    for(size_t i = 0; i < 2; i++) {
        const std::string entry = "scan_results.data." + std::to_string(i) + ".";
        const size_t at = offsetof(WifiResponse, scan_results.data) + i * sizeof(WifiScanResult);
        fields.push_back(Field{entry + "ssid", at + offsetof(WifiScanResult, ssid), WIFI_SSID_SIZE});
        fields.push_back(Field{entry + "security_mode", at + offsetof(WifiScanResult, security_mode), 1,
                               wifi_security_modes()});
        fields.push_back(Field{entry + "rssi", at + offsetof(WifiScanResult, rssi), 1});
    }
    return fields;
}

// A request as the service reads it: a known type; for Connect, texts ended within their fields
// and a security mode the service takes.
Check check_wifi_request() {
    return [](const std::vector<uint8_t>& bytes, const std::vector<bool>& shown, std::vector<std::string>& errors) {
        WifiRequest request;
        std::memcpy(&request, bytes.data(), sizeof request);
        if(request.type > WifiRequestTypeDisconnect) errors.push_back("the service drops a request of this type");
        if(request.type != WifiRequestTypeConnect) return;
        if(std::count(shown.begin(), shown.end(), true) != long(sizeof request)) {
            errors.push_back("a Connect is shown in full");
            return;
        }
        const WifiCredentials& c = request.connect_request.credentials;
        if(strnlen(c.ssid, sizeof c.ssid) >= sizeof c.ssid) errors.push_back("the SSID has no NUL");
        if(c.security_mode >= WifiSecurityModeMax) errors.push_back("the service refuses this security mode");
    };
}

// An answer or report of `type`: 1016 bytes, a status the header knows, the scan count within
// the table and every byte past what its type uses zero.
Check check_wifi_response(std::optional<WifiRequestType> type) {
    return [type](const std::vector<uint8_t>& bytes, const std::vector<bool>& shown, std::vector<std::string>& errors) {
        WifiResponse response;
        std::memcpy(&response, bytes.data(), sizeof response);
        if(type && response.type != *type) errors.push_back("another type of answer");
        if(!type && (response.type == WifiRequestTypeScan || response.type == WifiRequestTypeBackendInfo)) {
            errors.push_back("a Scan answer or a link report has its own message name");
        }
        if(response.type > WifiRequestTypeBackendInfo) errors.push_back("no such type");
        if(response.status >= WifiStatusMax) errors.push_back("no such status");
        size_t used = offsetof(WifiResponse, raw);
        if(response.type == WifiRequestTypeInit) used += sizeof response.hw_address;
        if(response.type == WifiRequestTypeBackendInfo) used += sizeof response.backend_info;
        if(response.type == WifiRequestTypeScan) {
            const size_t count = response.scan_results.count;
            if(count > WIFI_SCAN_RESULTS_MAX) errors.push_back("more scan results than the answer holds");
            used += count * sizeof(WifiScanResult);
            for(size_t i = 0; i < std::min(count, WIFI_SCAN_RESULTS_MAX); i++) {
                if(response.scan_results.data[i].security_mode >= WifiSecurityModeMax) {
                    errors.push_back("a scan result with an unknown security mode");
                }
            }
            const size_t tail = offsetof(WifiResponse, scan_results.count);
            if(!std::all_of(shown.begin() + tail, shown.end(), [](bool b) { return b; })) {
                errors.push_back("the scan count is not shown");
            }
        }
        for(size_t i = used; i < bytes.size(); i++) {
            if(response.type == WifiRequestTypeScan && i == offsetof(WifiResponse, scan_results.count)) continue;
            if(shown[i] && bytes[i] != 0) {
                errors.push_back("byte " + std::to_string(i) + " is unused by this type and must be zero");
                return;
            }
        }
    };
}

// ---- Channel 9: NWP information ----

// The frame built from the key and value the example shows equals the example's bytes.
void check_sl_info(const std::vector<uint8_t>& bytes, const std::vector<bool>& shown, std::vector<std::string>& errors) {
    SlInfoIntercomFrame frame;
    std::memcpy(&frame, bytes.data(), sizeof frame);
    for(size_t at : {offsetof(SlInfoIntercomFrame, key), offsetof(SlInfoIntercomFrame, value)}) {
        size_t i = at;
        while(i < at + SL_INFO_TEXT_MAX + 1 && shown[i] && bytes[i] != 0) i++;
        if(i == at + SL_INFO_TEXT_MAX + 1 || !shown[i]) {
            errors.push_back("a text is shown without its NUL");
            return;
        }
    }
    if(frame.is_last > 1) errors.push_back("is_last is 0 or 1");
    SlInfoIntercomFrame built;
    sl_info_wire_build(&built, frame.key, frame.value, frame.is_last != 0);
    const auto* b = reinterpret_cast<const uint8_t*>(&built);
    for(size_t i = 0; i < sizeof built; i++) {
        if(b[i] != bytes[i] && (shown[i] || b[i] != 0)) {
            errors.push_back("the frame built from its key and value differs at byte " + std::to_string(i));
            return;
        }
    }
}

const std::vector<Message>& known_messages() {
    static const std::vector<Message> table = {
        {"frame", sizeof(IntercomFrame), sizeof(IntercomFrame),
         {FIELD(IntercomFrame, channel_id, channel_names()), FIELD(IntercomFrame, data_size),
          Field{"data", offsetof(IntercomFrame, data), 0}, FIELD(IntercomFrame, check)},
         check_frame},
        {"meta.ChannelReady", sizeof(IntercomMetaFrame), sizeof(IntercomMetaFrame),
         {FIELD(IntercomMetaFrame, type, {{"ChannelReady", IntercomMetaTypeChannelReady}}),
          FIELD(IntercomMetaFrame, channel_ready.channel_id, channel_names())},
         [](const std::vector<uint8_t>& bytes, const std::vector<bool>&, std::vector<std::string>& errors) {
             const IntercomMetaFrame marker{IntercomMetaTypeChannelReady, {bytes[1]}};
             if(std::memcmp(&marker, bytes.data(), sizeof marker) != 0) errors.push_back("not a ChannelReady marker");
             if(bytes[1] >= IntercomChannelIdMeta) errors.push_back("a marker names a channel from 0 to 10");
         }},
        {"cli.Spawn", 1, 1, {Field{"status", 0, 1}}, check_cli(CliIntercomMessageTypeSpawn)},
        {"cli.Disconnect", 1, 1, {Field{"status", 0, 1}}, check_cli(CliIntercomMessageTypeDisconnect)},
        {"cli.Data", 2, CLI_INTERCOM_MESSAGE_MAX, {Field{"status", 0, 1}, Field{"payload", 1, 0}},
         check_cli(CliIntercomMessageTypeData)},
        {"status_lights.RunPreset", STATUS_LIGHTS_COMMAND_SIZE, STATUS_LIGHTS_COMMAND_SIZE, status_lights_fields(),
         check_status_lights(StatusLightsCommandIdRunPreset)},
        {"status_lights.SetBrightness", STATUS_LIGHTS_COMMAND_SIZE, STATUS_LIGHTS_COMMAND_SIZE, status_lights_fields(),
         check_status_lights(StatusLightsCommandIdSetBrightness)},
        {"input.Button", INPUT_EVENT_SIZE, INPUT_EVENT_SIZE, input_fields(), check_input(InputDeviceButton)},
        {"input.Switch", INPUT_EVENT_SIZE, INPUT_EVENT_SIZE, input_fields(), check_input(InputDeviceSwitch)},
        {"input.Encoder", INPUT_EVENT_SIZE, INPUT_EVENT_SIZE, input_fields(), check_input(InputDeviceEncoder)},
        {"tls.SignRequest", sizeof(TlsCryptoMessageHeader), sizeof(TlsCryptoMessageGeneric), tls_fields(),
         check_tls(TlsCryptoSignRequest)},
        {"tls.CertRequest", sizeof(TlsCryptoMessageHeader), sizeof(TlsCryptoMessageHeader), tls_fields(),
         check_tls(TlsCryptoCertRequest)},
        {"tls.Error", sizeof(TlsCryptoMessageHeader), sizeof(TlsCryptoMessageHeader), tls_fields(),
         check_tls(TlsCryptoError)},
        {"crypto_backup.Read", sizeof(CryptoBackupEvent), sizeof(CryptoBackupEvent), crypto_backup_fields(),
         check_crypto_backup(CryptoBackupCmdRead)},
        {"crypto_backup.Write", sizeof(CryptoBackupEvent), sizeof(CryptoBackupEvent), crypto_backup_fields(),
         check_crypto_backup(CryptoBackupCmdWrite)},
        {"crypto_backup.Ask", sizeof(CryptoBackupEvent), sizeof(CryptoBackupEvent), crypto_backup_fields(),
         check_crypto_backup(CryptoBackupCmdAsk)},
        {"ble.SystemRequest", BLE_INTERCOM_HEADER_SIZE, BLE_INTERCOM_FRAME_MAX - 1, ble_fields(),
         check_ble_system(BleIntercomFrameTypeRequest)},
        {"ble.SystemResponse", BLE_INTERCOM_HEADER_SIZE, BLE_INTERCOM_FRAME_MAX - 1, ble_fields(),
         check_ble_system(BleIntercomFrameTypeResponse)},
        {"ble.StatusReport", BLE_INTERCOM_HEADER_SIZE + sizeof(BleState), BLE_INTERCOM_HEADER_SIZE + sizeof(BleState),
         ble_fields(), check_ble_system(BleIntercomFrameTypeRequest)},
        {"ble.ServiceRequest", BLE_INTERCOM_HEADER_SIZE, BLE_INTERCOM_FRAME_MAX - 1, ble_service_fields(BleServiceData::Pack),
         check_ble_service(BleIntercomFrameTypeRequest, {BleServiceCommandInit, BleServiceCommandUpdate},
                           BleServiceData::Pack)},
        {"ble.ServiceResponse", BLE_INTERCOM_HEADER_SIZE, BLE_INTERCOM_FRAME_MAX - 1,
         ble_service_fields(BleServiceData::Text),
         check_ble_service(BleIntercomFrameTypeResponse, {BleServiceCommandInit, BleServiceCommandUpdate},
                           BleServiceData::Text)},
        {"ble.PeerWrite", BLE_INTERCOM_HEADER_SIZE + 1, BLE_INTERCOM_FRAME_MAX - 1,
         ble_service_fields(BleServiceData::Pack),
         check_ble_service(BleIntercomFrameTypeRequest, {BleServiceCommandUpdate}, BleServiceData::Pack)},
        {"ble.WriteConfirm", BLE_INTERCOM_HEADER_SIZE + 2, BLE_INTERCOM_FRAME_MAX - 1,
         ble_service_fields(BleServiceData::Confirm),
         check_ble_service(BleIntercomFrameTypeResponse, {BleServiceCommandUpdate}, BleServiceData::Confirm)},
        {"wifi.Request", WIFI_REQUEST_SIZE, WIFI_REQUEST_SIZE, wifi_request_fields(), check_wifi_request()},
        {"wifi.Response", WIFI_RESPONSE_SIZE, WIFI_RESPONSE_SIZE, wifi_response_fields(), check_wifi_response({})},
        {"wifi.ScanResponse", WIFI_RESPONSE_SIZE, WIFI_RESPONSE_SIZE, wifi_response_fields(),
         check_wifi_response(WifiRequestTypeScan)},
        {"wifi.LinkReport", WIFI_RESPONSE_SIZE, WIFI_RESPONSE_SIZE, wifi_response_fields(),
         check_wifi_response(WifiRequestTypeBackendInfo)},
        {"sl_info.Property", sizeof(SlInfoIntercomFrame), sizeof(SlInfoIntercomFrame),
         {Field{"key", offsetof(SlInfoIntercomFrame, key), 0}, Field{"value", offsetof(SlInfoIntercomFrame, value), 0},
          FIELD(SlInfoIntercomFrame, is_last)},
         check_sl_info},
    };
    return table;
}

const Message* find_message(const std::string& name) {
    for(const Message& m : known_messages()) {
        if(m.name == name) return &m;
    }
    return nullptr;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if(b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// "..." with C escapes; false when malformed.
bool unquote(const std::string& text, std::string& out) {
    if(text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    out.clear();
    for(size_t i = 1; i + 1 < text.size(); i++) {
        char c = text[i];
        if(c != '\\') {
            out += c;
            continue;
        }
        if(++i + 1 >= text.size()) return false;
        switch(text[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'e': out += '\x1b'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
            if(i + 3 > text.size() - 1 || !std::isxdigit(uint8_t(text[i + 1])) || !std::isxdigit(uint8_t(text[i + 2]))) {
                return false;
            }
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// Parses the lines of one block; errors go to `errors` with their place.
HexExample parse_example(const std::string& message, const std::string& text, const std::string& file, int first_line,
                         std::vector<std::string>& errors) {
    HexExample ex{message, {}, {}, file + ":" + std::to_string(first_line)};
    static const std::regex annotation(
        R"(^([A-Za-z_][A-Za-z0-9_.]*)(?:\s*=\s*("(?:[^"\\]|\\.)*"|[A-Za-z0-9_]+))?(?:\s+\(.*\))?$)");
    static const std::regex gap(R"(^\.\.\s+([0-9]+)(?:\s+\(.*\))?$)");
    std::istringstream lines(text);
    std::string line;
    int number = first_line;
    while(std::getline(lines, line)) {
        number++;
        const std::string place = file + ":" + std::to_string(number);
        line = trim(line);
        if(line.empty()) continue;
        std::smatch m;
        if(std::regex_match(line, m, gap)) {
            ex.bytes.insert(ex.bytes.end(), std::stoul(m[1]), -1);
            continue;
        }
        size_t pos = 0;
        const size_t start = ex.bytes.size();
        while(pos + 1 < line.size() && std::isxdigit(uint8_t(line[pos])) && std::isxdigit(uint8_t(line[pos + 1])) &&
              (pos + 2 == line.size() || line[pos + 2] == ' ')) {
            ex.bytes.push_back(std::stoi(line.substr(pos, 2), nullptr, 16));
            pos += 2;
            if(pos < line.size() && line[pos] == ' ' && (pos + 1 >= line.size() || line[pos + 1] != ' ')) pos++;
            else break;
        }
        if(ex.bytes.size() == start) {
            errors.push_back(place + ": a line of a hex example starts with bytes or '.. N'");
            continue;
        }
        const std::string note = trim(line.substr(pos));
        if(note.empty()) continue; // more bytes of the field above
        if(note.front() == '(') {
            // Bytes of no field (padding, unused): they end the field above.
            ex.fields.push_back(FieldNote{"", std::nullopt, start, 0, number});
            continue;
        }
        if(pos < line.size() && line.compare(pos, 2, "  ") != 0) {
            errors.push_back(place + ": two spaces between the bytes and the annotation");
            continue;
        }
        if(!std::regex_match(note, m, annotation)) {
            errors.push_back(place + ": not an annotation: '" + note + "' (FIELD, FIELD = VALUE, (comment))");
            continue;
        }
        FieldNote field{m[1], std::nullopt, start, 0, number};
        if(m[2].matched) field.value = m[2];
        ex.fields.push_back(field);
    }
    // A field's bytes run to the next annotated field or to the first byte not shown.
    for(size_t i = 0; i < ex.fields.size(); i++) {
        const size_t end = i + 1 < ex.fields.size() ? ex.fields[i + 1].offset : ex.bytes.size();
        size_t length = 0;
        while(ex.fields[i].offset + length < end && ex.bytes[ex.fields[i].offset + length] >= 0) length++;
        ex.fields[i].length = length;
    }
    return ex;
}

std::vector<std::string> check_example(const HexExample& ex) {
    std::vector<std::string> errors;
    const Message* message = find_message(ex.message);
    if(!message) {
        errors.push_back(ex.where + ": no message '" + ex.message + "' in the docs test's table (known_messages)");
        return errors;
    }
    if(ex.bytes.size() < message->min_size || ex.bytes.size() > message->max_size) {
        errors.push_back(ex.where + ": " + std::to_string(ex.bytes.size()) + " bytes; a " + ex.message + " has " +
                         std::to_string(message->min_size) +
                         (message->max_size != message->min_size ? " to " + std::to_string(message->max_size) : "") +
                         " bytes");
        return errors;
    }
    for(const FieldNote& note : ex.fields) {
        if(note.name.empty()) continue;
        const std::string place = ex.where.substr(0, ex.where.rfind(':')) + ":" + std::to_string(note.line);
        auto field = std::find_if(message->fields.begin(), message->fields.end(),
                                  [&](const Field& f) { return f.name == note.name; });
        if(field == message->fields.end()) {
            errors.push_back(place + ": a " + ex.message + " has no field '" + note.name + "'");
            continue;
        }
        if(note.offset != field->offset) {
            errors.push_back(place + ": '" + note.name + "' is shown at offset " + std::to_string(note.offset) +
                             "; the wire header has it at " + std::to_string(field->offset));
            continue;
        }
        if(field->size != 0 && note.length != field->size) {
            errors.push_back(place + ": " + std::to_string(note.length) + " bytes shown for '" + note.name +
                             "'; the wire header gives it " + std::to_string(field->size));
            continue;
        }
        if(!note.value) continue;
        const std::string& value = *note.value;
        std::string expected;
        if(value.front() == '"') {
            if(!unquote(value, expected)) {
                errors.push_back(place + ": malformed string " + value);
                continue;
            }
        } else {
            uint64_t number = 0;
            if(std::isdigit(uint8_t(value.front()))) {
                number = std::stoull(value, nullptr, 0);
            } else if(field->names.count(value)) {
                number = field->names.at(value);
            } else {
                errors.push_back(place + ": '" + value + "' is not a name of '" + note.name + "'");
                continue;
            }
            if(note.length > 8) {
                errors.push_back(place + ": a number for a field of " + std::to_string(note.length) + " bytes");
                continue;
            }
            for(size_t i = 0; i < note.length; i++) expected += char((number >> (8 * i)) & 0xFF);
            if(note.length < 8 && (number >> (8 * note.length)) != 0) expected += '!'; // does not fit
        }
        std::string shown;
        for(size_t i = 0; i < note.length; i++) shown += char(ex.bytes[note.offset + i]);
        if(shown != expected) errors.push_back(place + ": the bytes of '" + note.name + "' are not " + value);
    }
    if(message->check) {
        std::vector<uint8_t> bytes;
        std::vector<bool> shown;
        for(int b : ex.bytes) {
            bytes.push_back(b < 0 ? 0xA5 : uint8_t(b));
            shown.push_back(b >= 0);
        }
        std::vector<std::string> found;
        message->check(bytes, shown, found);
        for(const std::string& e : found) errors.push_back(ex.where + ": " + e);
    }
    return errors;
}

struct GuideExamples {
    std::vector<HexExample> examples;
    std::vector<std::string> errors;
};

GuideExamples guide_examples() {
    GuideExamples all;
    for(const fs::path& page : guide_pages()) {
        const MarkdownFile file = parse_markdown(page);
        for(const CodeBlock& block : file.code_blocks) {
            std::istringstream info(block.info);
            std::string word, message;
            info >> word >> message;
            if(word != "hex") continue;
            const std::string place = fs::relative(page, repo_root()).string();
            if(message.empty()) {
                all.errors.push_back(place + ":" + std::to_string(block.line) + ": 'hex' without a message name");
                continue;
            }
            all.examples.push_back(parse_example(message, block.text, place, block.line, all.errors));
        }
    }
    return all;
}

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for(const std::string& l : lines) text += l + "\n";
    return text;
}

TEST(DocsExamples, EveryHexExampleMatchesTheWireCode) {
    GuideExamples all = guide_examples();
    ASSERT_FALSE(all.examples.empty());
    std::vector<std::string> errors = all.errors;
    for(const HexExample& ex : all.examples) {
        for(const std::string& e : check_example(ex)) errors.push_back(e);
    }
    EXPECT_TRUE(errors.empty()) << join(errors);
}

TEST(DocsExamples, EveryMessageTheTestKnowsHasAnExample) {
    GuideExamples all = guide_examples();
    for(const Message& m : known_messages()) {
        const bool shown = std::any_of(all.examples.begin(), all.examples.end(),
                                       [&](const HexExample& ex) { return ex.message == m.name; });
        EXPECT_TRUE(shown) << "no page shows a worked example of " << m.name;
    }
}

// The checker itself: a doctored example must fail, each in its own way.
TEST(DocsExamples, TheCheckerCatchesWrongExamples) {
    struct Case {
        const char* what;
        const char* message;
        const char* text;
        const char* error; // a part of the expected error
    };
    const Case cases[] = {
        {"a right frame", "frame", "04  channel_id = Cli\n03 00  data_size = 3\n61 62 63  data = \"abc\"\n.. 1016\n61 84  check = 0x8461\n", nullptr},
        {"a wrong check", "frame", "04  channel_id = 4\n03 00  data_size = 3\n61 62 63  data = \"abc\"\n.. 1016\n62 84  check = 0x8462\n", "not a valid frame"},
        {"a wrong value", "frame", "04  channel_id = Wifi\n03 00  data_size\n61 62 63\n.. 1016\n61 84\n", "are not Wifi"},
        {"a field at the wrong offset", "frame", "04 03  channel_id\n00  data_size\n61 62 63\n.. 1016\n61 84\n", "shown at offset"},
        {"a short frame", "frame", "04 03 00 61 62 63\n.. 1015\n61 84\n", "1023 bytes"},
        {"a covered byte not shown", "frame", "04 03 00 61\n.. 1018\n61 84\n", "covered by the check but not shown"},
        {"an unknown message", "cli.Hello", "00\n", "no message 'cli.Hello'"},
        {"an unknown field", "cli.Spawn", "00  kind = 0\n", "has no field 'kind'"},
        {"a status of the wrong type", "cli.Disconnect", "00  status = 0x00\n", "not the one the encoder builds"},
        {"a status of the wrong length", "cli.Data", "84  status\n68 69  payload = \"hi\"\n", "not the one the encoder builds"},
        {"a payload unlike its text", "cli.Data", "82  status\n68 69  payload = \"ho\"\n", "are not \"ho\""},
        {"a marker for the meta channel", "meta.ChannelReady", "00  type = ChannelReady\n0B\n", "channel from 0 to 10"},
        {"a value too large for its field", "cli.Spawn", "00  status = 256\n", "are not 256"},
        {"a comment ends the field above", "frame",
         "04  channel_id = Cli\n03 00  data_size = 3\n61 62  data = \"ab\"\n63  (the third byte)\n.. 1016\n61 84  check\n", nullptr},
        {"no annotation continues it", "frame",
         "04  channel_id = Cli\n03 00  data_size = 3\n61 62  data = \"ab\"\n63\n.. 1016\n61 84  check\n", "are not \"ab\""},
        {"a Wi-Fi answer with bytes past its part", "wifi.Response",
         "00  type = Init\n00  status\n00 00  reserved\n01 02 03 04 05 06  hw_address\n07  (unused)\n.. 1005\n",
         "must be zero"},
        {"a property's text without its NUL", "sl_info.Property", "61  key\n.. 128\n62 00  value\n.. 127\n00  is_last\n",
         "without its NUL"},
        {"a last-pair flag of 2", "sl_info.Property",
         "61 00  key\n.. 127\n62 00  value\n.. 127\n02  is_last\n", "is_last is 0 or 1"},
        {"a data pack longer than its entries", "ble.ServiceRequest",
         "02 01 03 00 03 00 01 00\n05 00 00 00  data_size = 5\n01  char_count = 1\n01  entry.index\n01  entry.data_size\n"
         "68 69  entry.value\n", "does not walk"},
    };
    for(const Case& c : cases) {
        std::vector<std::string> errors;
        HexExample ex = parse_example(c.message, c.text, "case", 0, errors);
        for(const std::string& e : check_example(ex)) errors.push_back(e);
        if(!c.error) {
            EXPECT_TRUE(errors.empty()) << c.what << ":\n" << join(errors);
        } else {
            EXPECT_NE(join(errors).find(c.error), std::string::npos) << c.what << ":\n" << join(errors);
        }
    }
}

// ---- Links ----

TEST(DocsLinks, EveryLinkOfTheGuideAndTheReadmeLeadsSomewhere) {
    std::vector<fs::path> pages = guide_pages();
    pages.push_back(repo_root() / "README.md");
    std::vector<std::string> errors;
    std::map<fs::path, MarkdownFile> parsed;
    auto file_of = [&](const fs::path& p) -> const MarkdownFile& {
        auto it = parsed.find(p);
        if(it == parsed.end()) it = parsed.emplace(p, parse_markdown(p)).first;
        return it->second;
    };
    static const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:)");
    for(const fs::path& page : pages) {
        for(const Link& link : file_of(page).links) {
            if(std::regex_search(link.url, scheme)) continue; // outside the repository
            const size_t hash = link.url.find('#');
            const std::string target = link.url.substr(0, hash);
            const std::string anchor = hash == std::string::npos ? "" : link.url.substr(hash + 1);
            const fs::path path = target.empty() ? page : fs::weakly_canonical(page.parent_path() / target);
            if(!fs::exists(path)) {
                errors.push_back(where(page, link.line) + ": " + link.url + ": no such file");
                continue;
            }
            if(anchor.empty() || path.extension() != ".md") continue;
            const auto& anchors = file_of(path).anchors;
            if(std::find(anchors.begin(), anchors.end(), anchor) == anchors.end()) {
                errors.push_back(where(page, link.line) + ": " + link.url + ": no heading with that anchor");
            }
        }
    }
    EXPECT_TRUE(errors.empty()) << join(errors);
}

TEST(DocsLinks, TheShellPointsAtItsManualAndTheReadmeAtTheGuide) {
    // The addresses the shells print (the banner and `help`; the banners of nvm_test and
    // ble_per_test) are files of the repository, and their anchors headings of those files.
    for(const std::string address : {TAMBER_SHELL_MANUAL, TAMBER_NVM_TEST_DOCS_STORE, TAMBER_NVM_TEST_DOCS_KEYS,
                                     TAMBER_BLE_PER_TEST_DOCS}) {
        const size_t hash = address.find('#');
        const fs::path file = repo_root() / address.substr(0, hash);
        ASSERT_TRUE(fs::is_regular_file(file)) << address;
        if(hash == std::string::npos) continue;
        const auto anchors = parse_markdown(file).anchors;
        EXPECT_NE(std::find(anchors.begin(), anchors.end(), address.substr(hash + 1)), anchors.end()) << address;
    }

    // The README names the guide before its first section.
    const std::string readme = read_text(repo_root() / "README.md");
    const size_t first_section = readme.find("\n## ");
    EXPECT_NE(readme.substr(0, first_section).find("](docs/README.md)"), std::string::npos);
}

// ---- The host tool's reference ----

std::string run_and_read(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if(!p) return out;
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct ToolCall {
    std::string command;               // empty when only options are given
    std::vector<std::string> options;  // long options, before a "--"
    std::string where;
};

// The tamber-host calls in the page's ```sh blocks; `with_value` names the options that take a
// value.
std::vector<ToolCall> reference_calls(const MarkdownFile& page, const std::set<std::string>& with_value) {
    std::vector<ToolCall> calls;
    for(const CodeBlock& block : page.code_blocks) {
        if(block.info != "sh") continue;
        std::istringstream lines(block.text);
        std::string line;
        int number = block.line;
        while(std::getline(lines, line)) {
            number++;
            std::istringstream words(line);
            std::string word;
            bool in_call = false;
            ToolCall call{"", {}, where(page.path, number)};
            while(words >> word) {
                if(!in_call) {
                    in_call = word == "tamber-host" || word.ends_with("/tamber-host");
                    continue;
                }
                if(word == "|" || word == ";" || word == "#" || word == "--") break;
                if(word.starts_with("--")) {
                    call.options.push_back(word);
                    if(with_value.count(word)) words >> word;
                } else if(word == "-v" || word == "-h") {
                } else if(call.command.empty()) {
                    call.command = word;
                }
            }
            if(in_call) calls.push_back(call);
        }
    }
    return calls;
}

TEST(DocsHostTool, TheReferenceAndTheHelpAgree) {
    const std::string help = run_and_read(std::string(TAMBER_HOST_PATH) + " --help");
    ASSERT_NE(help.find("usage: tamber-host"), std::string::npos) << help;
    std::set<std::string> commands;
    std::set<std::string> options;
    static const std::regex command_line(R"(^  ([a-z][a-z-]*)( |$))");
    static const std::regex option(R"(--[a-z][a-z-]*)");
    static const std::regex option_with_value(R"((--[a-z][a-z-]*) [A-Z])"); // "--count N"
    std::set<std::string> with_value;
    std::istringstream lines(help);
    for(std::string line; std::getline(lines, line);) {
        std::smatch m;
        if(std::regex_search(line, m, command_line)) commands.insert(m[1]);
        for(auto it = std::sregex_iterator(line.begin(), line.end(), option); it != std::sregex_iterator(); ++it) {
            options.insert(it->str());
        }
        for(auto it = std::sregex_iterator(line.begin(), line.end(), option_with_value); it != std::sregex_iterator();
            ++it) {
            with_value.insert((*it)[1]);
        }
    }
    ASSERT_FALSE(commands.empty()) << help;
    options.insert("--help"); // what prints the usage needs no line in it

    const MarkdownFile page = parse_markdown(repo_root() / "docs" / "tamber-host.md");
    const std::vector<ToolCall> calls = reference_calls(page, with_value);
    std::set<std::string> shown_commands;
    std::set<std::string> shown_options;
    for(const ToolCall& call : calls) {
        if(!call.command.empty()) {
            EXPECT_TRUE(commands.count(call.command)) << call.where << ": no command '" << call.command << "'";
            shown_commands.insert(call.command);
        }
        for(const std::string& o : call.options) {
            EXPECT_TRUE(options.count(o)) << call.where << ": no option '" << o << "'";
            shown_options.insert(o);
        }
    }
    for(const std::string& c : commands) {
        EXPECT_TRUE(shown_commands.count(c)) << "the reference has no example of the command " << c;
        EXPECT_TRUE(std::find(page.headings.begin(), page.headings.end(), c) != page.headings.end())
            << "the reference has no section '" << c << "'";
    }
    for(const std::string& o : options) {
        EXPECT_TRUE(shown_options.count(o)) << "the reference has no example with the option " << o;
    }
}

} // namespace
