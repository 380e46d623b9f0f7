-- Wireshark dissector for captures of the Tamber intercom (`tamber-host --pcap`,
-- `tamber-firmware --pcap`): the 1024-byte frames, the synchronisation bytes, the ready markers
-- and the messages of every channel. Channel 2 goes on to Wireshark's Ethernet dissector.
--
-- Install: copy this file into the personal Lua plugins folder (Help > About Wireshark >
-- Folders > Personal Lua Plugins, usually ~/.local/lib/wireshark/plugins/), or load it for
-- one run: tshark -X lua_script:tools/wireshark/tamber.lua -r FILE -V
--
-- Link type: DLT_USER3 (150). Each record: an 8-byte header written by the capture, then one
-- whole frame or a run of synchronisation bytes (tools/host_link/capture.h).

local tamber = Proto("tamber", "Tamber intercom")

-- Bit operations: the bit32 library where Wireshark's Lua has it (5.2), the operators otherwise.
local band, bxor, lshift, rshift
if bit32 then
    band, bxor, lshift, rshift = bit32.band, bit32.bxor, bit32.lshift, bit32.rshift
else
    band, bxor, lshift, rshift = load([[return
        function(a, b) return a & b end, function(a, b) return a ~ b end,
        function(a, n) return a << n end, function(a, n) return a >> n end]])()
end

-------------------------------------------------------------------------------------------
-- Names

local function names(first, list)
    local t = {}
    for i, name in ipairs(list) do t[first + i - 1] = name end
    return t
end

local CHANNEL_NAMES = names(0, { "Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble", "CryptoBackup",
    "TlsCrypto", "Matter", "SlInfo", "Debug", "Meta" })
local RECORDER_NAMES = { [0] = "host", [1] = "co-processor" }
local DIRECTION_NAMES = { [0] = "host to co-processor", [1] = "co-processor to host" }
local KIND_NAMES = { [0] = "frame", [1] = "synchronisation bytes" }
local REFUSAL_NAMES = { [0] = "none", [1] = "invalid frame (size or check)", [2] = "unknown channel",
    [3] = "no receiver on the channel" }
local CHECK_STATUS_NAMES = { [0] = "Bad", [1] = "Good" }

local META_TYPE_NAMES = { [0] = "IntercomMetaTypeChannelReady" }

local CLI_TYPE_NAMES = names(0, { "CliIntercomMessageTypeSpawn", "CliIntercomMessageTypeDisconnect",
    "CliIntercomMessageTypeData" })

local WIFI_REQUEST_TYPE_NAMES = names(0, { "WifiRequestTypeInit", "WifiRequestTypeScan", "WifiRequestTypeConnect",
    "WifiRequestTypeDisconnect", "WifiRequestTypeBackendInfo" })
local WIFI_STATUS_NAMES = names(0, { "WifiStatusOk", "WifiStatusError", "WifiStatusTimeout",
    "WifiStatusAlreadyConnected", "WifiStatusAlreadyDisconnected", "WifiStatusScanNotPossible",
    "WifiStatusAccessPointNotFound", "WifiStatusAuthenticationFailed", "WifiStatusConfigurationFailed" })
local WIFI_SECURITY_NAMES = names(0, { "WifiSecurityModeOpen", "WifiSecurityModeWpa", "WifiSecurityModeWpa2",
    "WifiSecurityModeWep", "WifiSecurityModeWpaWpa2Mixed", "WifiSecurityModeWpa3", "WifiSecurityModeWpa3Transition",
    "WifiSecurityModeUnsupported" })
local WIFI_STATE_NAMES = names(0, { "WifiBackendStateDisconnected", "WifiBackendStateConnected",
    "WifiBackendStateReconnecting" })

local INPUT_DEVICE_NAMES = names(0, { "InputDeviceButton", "InputDeviceSwitch", "InputDeviceEncoder" })
local INPUT_BUTTON_NAMES = names(0, { "InputButtonOk", "InputButtonBack", "InputButtonStart" })
local INPUT_ACTION_NAMES = names(0, { "InputActionPress", "InputActionRelease" })
local INPUT_SWITCH_NAMES = names(0, { "InputSwitchPositionBusy", "InputSwitchPositionStatus",
    "InputSwitchPositionOff", "InputSwitchPositionApps", "InputSwitchPositionSettings" })

local LIGHTS_COMMAND_NAMES = names(0, { "StatusLightsCommandIdRunPreset", "StatusLightsCommandIdSetBrightness" })
local LIGHTS_PRESET_NAMES = names(0, { "StatusLightsPresetOff", "StatusLightsPresetStaticColor",
    "StatusLightsPresetFade", "StatusLightsPresetRainbowGradient", "StatusLightsPresetBlink" })

local BLE_SOURCE_NAMES = names(0, { "BleIntercomFrameSourceUnknown", "BleIntercomFrameSourceSystem",
    "BleIntercomFrameSourceService" })
local BLE_FRAME_TYPE_NAMES = names(0, { "BleIntercomFrameTypeUnknown", "BleIntercomFrameTypeRequest",
    "BleIntercomFrameTypeResponse" })
local BLE_SYSTEM_COMMAND_NAMES = names(0, { "BleCommandUnknown", "BleCommandInit", "BleCommandEnable",
    "BleCommandDisable", "BleCommandGetStatus", "BleCommandSetStatus", "BleCommandForgetPairing",
    "BleCommandSetDeviceName" })
local BLE_SERVICE_COMMAND_NAMES = names(0, { "BleServiceCommandUnknown", "BleServiceCommandInit",
    "BleServiceCommandRun", "BleServiceCommandUpdate" })
local BLE_SERVICE_INDEX_NAMES = names(0, { "BleServiceIndexDeviceInfo", "BleServiceIndexBattery",
    "BleServiceIndexNordicUart", "BleServiceIndexHm10Uart", "BleServiceIndexDeviceEvents" })
local BLE_STATUS_NAMES = names(0, { "BleServiceStatusReset", "BleServiceStatusInitialization",
    "BleServiceStatusReady", "BleServiceStatusAdvertising", "BleServiceStatusConnectable",
    "BleServiceStatusConnected", "BleServiceStatusError" })
-- Characteristic names by service index, then intercom_index.
local BLE_CHARACTERISTIC_NAMES = {
    [0] = names(0, { "Serial Number", "Hardware Revision", "Software Revision" }),
    [1] = names(0, { "Battery Level", "Battery Status" }),
    [2] = names(0, { "Uart Rx", "Uart Tx", "Uart Cnt" }),
    [3] = names(0, { "HM10 Rx", "HM10 Tx" }),
    [4] = names(0, { "Event Flags" }),
}

local BACKUP_CMD_NAMES = names(0, { "CryptoBackupCmdRead", "CryptoBackupCmdWrite", "CryptoBackupCmdNwpInit",
    "CryptoBackupCmdNwpDeinit", "CryptoBackupCmdUserDataWipe", "CryptoBackupCmdAsk", "CryptoBackupCmdNack" })
BACKUP_CMD_NAMES[0xFFFFFFFF] = "CryptoBackupCmdError"
local TLS_CMD_NAMES = names(0, { "TlsCryptoSignRequest", "TlsCryptoSignResponse", "TlsCryptoCertRequest",
    "TlsCryptoCertResponse" })
TLS_CMD_NAMES[0xFFFFFFFF] = "TlsCryptoError"

local MATTER_TYPE_NAMES = names(256, { "MatterIntercomFrameTypeBase", "MatterIntercomFrameTypeInitialization",
    "MatterIntercomFrameTypeBackendReady", "MatterIntercomFrameTypeSwitchState",
    "MatterIntercomFrameTypeSwitchStartupMode", "MatterIntercomFrameTypeReset", "MatterIntercomFrameTypeCommission",
    "MatterIntercomFrameTypePairingCodes", "MatterIntercomFrameTypeCommissionStatus",
    "MatterIntercomFrameTypeFabricCountUpdate" })
local MATTER_COMMISSIONING_NAMES = names(0, { "MatterCommissioningStatusNeverStarted",
    "MatterCommissioningStatusStarted", "MatterCommissioningStatusComplete", "MatterCommissioningStatusFailed" })
local MATTER_STARTUP_MODE_NAMES = { [0] = "off", [1] = "on", [2] = "toggle" }

local BOOL_NAMES = { [0] = "false", [1] = "true" }

local function name_of(t, v)
    return t[v] or ("Unknown (" .. tostring(v) .. ")")
end

-------------------------------------------------------------------------------------------
-- Fields

local F = {}
local function field(key, ctor, abbr, label, ...)
    F[key] = ctor(abbr, label, ...)
end

-- Capture header
field("version", ProtoField.uint8, "tamber.capture.version", "capture version")
field("recorder", ProtoField.uint8, "tamber.capture.recorder", "recorder", base.DEC, RECORDER_NAMES)
field("direction", ProtoField.uint8, "tamber.direction", "direction", base.DEC, DIRECTION_NAMES)
field("kind", ProtoField.uint8, "tamber.capture.kind", "kind", base.DEC, KIND_NAMES)
field("flags", ProtoField.uint8, "tamber.capture.flags", "flags", base.HEX)
field("refused", ProtoField.bool, "tamber.refused", "refused", 8, nil, 0x01)
field("redacted", ProtoField.bool, "tamber.redacted", "redacted", 8, nil, 0x02)
field("refusal", ProtoField.uint8, "tamber.refusal", "refusal", base.DEC, REFUSAL_NAMES)
field("sync", ProtoField.bytes, "tamber.sync", "synchronisation bytes")
field("sync_count", ProtoField.uint32, "tamber.sync.count", "count")

-- Frame
field("channel_id", ProtoField.uint8, "tamber.channel_id", "channel_id", base.DEC, CHANNEL_NAMES)
field("data_size", ProtoField.uint16, "tamber.data_size", "data_size")
field("data", ProtoField.bytes, "tamber.data", "data")
field("padding", ProtoField.bytes, "tamber.padding", "padding")
field("padding_size", ProtoField.uint16, "tamber.padding_size", "padding size")
field("check", ProtoField.uint16, "tamber.check", "check", base.HEX)
field("check_status", ProtoField.uint8, "tamber.check.status", "check status", base.DEC, CHECK_STATUS_NAMES)
field("check_computed", ProtoField.uint16, "tamber.check.computed", "computed check", base.HEX)
field("message_size", ProtoField.uint32, "tamber.message.size", "reassembled message size")
field("message_frames", ProtoField.string, "tamber.message.frames", "reassembled from frames")
field("fragment", ProtoField.uint32, "tamber.message.fragment", "part of a message of")

-- Meta
field("meta_type", ProtoField.uint8, "tamber.meta.type", "type", base.DEC, META_TYPE_NAMES)
field("meta_channel", ProtoField.uint8, "tamber.meta.channel_ready.channel_id", "channel_ready.channel_id",
    base.DEC, CHANNEL_NAMES)

-- Remote shell
field("cli_status", ProtoField.uint8, "tamber.cli.status", "status", base.HEX)
field("cli_type", ProtoField.uint8, "tamber.cli.type", "type", base.DEC, CLI_TYPE_NAMES, 0xC0)
field("cli_length", ProtoField.uint8, "tamber.cli.length", "length", base.DEC, nil, 0x3F)
field("cli_payload", ProtoField.string, "tamber.cli.payload", "payload")

-- Wi-Fi control
field("wifi_type", ProtoField.uint8, "tamber.wifi.type", "type", base.DEC, WIFI_REQUEST_TYPE_NAMES)
field("wifi_ssid", ProtoField.string, "tamber.wifi.ssid", "ssid")
field("wifi_passphrase", ProtoField.uint8, "tamber.wifi.passphrase", "passphrase length")
field("wifi_security", ProtoField.uint8, "tamber.wifi.security_mode", "security_mode", base.DEC, WIFI_SECURITY_NAMES)
field("wifi_status", ProtoField.uint8, "tamber.wifi.status", "status", base.DEC, WIFI_STATUS_NAMES)
field("wifi_hw_address", ProtoField.ether, "tamber.wifi.hw_address", "hw_address")
field("wifi_scan_results", ProtoField.bytes, "tamber.wifi.scan_results", "scan_results")
field("wifi_scan_entry", ProtoField.bytes, "tamber.wifi.scan_results.entry", "WifiScanResult")
field("wifi_scan_ssid", ProtoField.string, "tamber.wifi.scan_results.ssid", "ssid")
field("wifi_scan_security", ProtoField.uint8, "tamber.wifi.scan_results.security_mode", "security_mode", base.DEC,
    WIFI_SECURITY_NAMES)
field("wifi_scan_rssi", ProtoField.uint8, "tamber.wifi.scan_results.rssi", "rssi")
field("wifi_scan_count", ProtoField.uint8, "tamber.wifi.scan_results.count", "count")
field("wifi_state", ProtoField.uint8, "tamber.wifi.backend_info.state", "state", base.DEC, WIFI_STATE_NAMES)
field("wifi_bssid", ProtoField.ether, "tamber.wifi.backend_info.bssid", "bssid")
field("wifi_rssi", ProtoField.int32, "tamber.wifi.backend_info.rssi", "rssi")
field("wifi_channel", ProtoField.uint16, "tamber.wifi.backend_info.channel", "channel")

-- Input
field("input_device", ProtoField.uint8, "tamber.input.device", "device", base.DEC, INPUT_DEVICE_NAMES)
field("input_button", ProtoField.uint8, "tamber.input.button", "button", base.DEC, INPUT_BUTTON_NAMES)
field("input_action", ProtoField.uint8, "tamber.input.action", "action", base.DEC, INPUT_ACTION_NAMES)
field("input_switch", ProtoField.uint8, "tamber.input.switch_position", "switch_position", base.DEC,
    INPUT_SWITCH_NAMES)
field("input_delta", ProtoField.int16, "tamber.input.encoder_delta", "encoder_delta")

-- Status lights
field("lights_id", ProtoField.uint8, "tamber.status_lights.id", "id", base.DEC, LIGHTS_COMMAND_NAMES)
field("lights_preset", ProtoField.uint8, "tamber.status_lights.preset", "preset", base.DEC, LIGHTS_PRESET_NAMES)
field("lights_b", ProtoField.uint8, "tamber.status_lights.color.b", "b")
field("lights_g", ProtoField.uint8, "tamber.status_lights.color.g", "g")
field("lights_r", ProtoField.uint8, "tamber.status_lights.color.r", "r")
field("lights_a", ProtoField.uint8, "tamber.status_lights.color.a", "a")
field("lights_brightness", ProtoField.float, "tamber.status_lights.brightness", "brightness")

-- BLE
field("ble_source", ProtoField.uint8, "tamber.ble.source", "source", base.DEC, BLE_SOURCE_NAMES)
field("ble_frame_type", ProtoField.uint8, "tamber.ble.frame_type", "frame_type", base.DEC, BLE_FRAME_TYPE_NAMES)
field("ble_command", ProtoField.uint8, "tamber.ble.command", "command")
field("ble_service_index", ProtoField.uint16, "tamber.ble.service_index", "service_index", base.DEC,
    BLE_SERVICE_INDEX_NAMES)
field("ble_result", ProtoField.uint8, "tamber.ble.result", "result", base.DEC, BOOL_NAMES)
field("ble_data_size", ProtoField.uint32, "tamber.ble.data_size", "data_size")
field("ble_data", ProtoField.bytes, "tamber.ble.data", "data")
field("ble_status", ProtoField.uint8, "tamber.ble.status", "status", base.DEC, BLE_STATUS_NAMES)
field("ble_address", ProtoField.string, "tamber.ble.remote_device_address", "remote_device_address")
field("ble_name", ProtoField.string, "tamber.ble.device_name", "device name")
field("ble_error", ProtoField.string, "tamber.ble.error", "error")
field("ble_char_count", ProtoField.uint8, "tamber.ble.char_count", "char_count")
field("ble_char", ProtoField.bytes, "tamber.ble.characteristic", "BleCharacteristicData")
field("ble_char_index", ProtoField.uint8, "tamber.ble.characteristic.index", "index")
field("ble_char_name", ProtoField.string, "tamber.ble.characteristic.name", "characteristic")
field("ble_char_size", ProtoField.uint8, "tamber.ble.characteristic.data_size", "data_size")
field("ble_char_data", ProtoField.bytes, "tamber.ble.characteristic.data", "data")
field("ble_confirm_count", ProtoField.uint8, "tamber.ble.confirm.count", "count")
field("ble_confirm_index", ProtoField.uint8, "tamber.ble.confirm.intercom_index", "intercom_index")

-- Crypto backup
field("backup_cmd", ProtoField.uint32, "tamber.crypto_backup.cmd", "cmd", base.HEX, BACKUP_CMD_NAMES)
field("backup_address", ProtoField.uint32, "tamber.crypto_backup.address", "address", base.HEX)
field("backup_data_size", ProtoField.uint32, "tamber.crypto_backup.data_size", "data_size")
field("backup_data", ProtoField.bytes, "tamber.crypto_backup.data", "data")

-- TLS crypto
field("tls_type", ProtoField.uint32, "tamber.tls_crypto.type", "type", base.HEX, TLS_CMD_NAMES)
field("tls_data_size", ProtoField.uint32, "tamber.tls_crypto.data_size", "data_size")
field("tls_key_slot", ProtoField.uint8, "tamber.tls_crypto.key_slot", "key_slot")
field("tls_data", ProtoField.bytes, "tamber.tls_crypto.data", "data")

-- Matter
field("matter_type", ProtoField.uint16, "tamber.matter.type", "type", base.DEC, MATTER_TYPE_NAMES)
field("matter_hw_num", ProtoField.uint8, "tamber.matter.hardware_version_num", "hardware_version_num")
field("matter_hw_str", ProtoField.string, "tamber.matter.hardware_version_str", "hardware_version_str")
field("matter_cd_length", ProtoField.uint16, "tamber.matter.cd_certificate_length", "cd_certificate_length")
field("matter_cd", ProtoField.bytes, "tamber.matter.cd_certificate", "cd_certificate")
field("matter_value", ProtoField.uint8, "tamber.matter.value", "value", base.DEC, { [0] = "off", [1] = "on" })
field("matter_mode", ProtoField.uint8, "tamber.matter.mode", "mode")
field("matter_qr", ProtoField.string, "tamber.matter.qr_code", "qr_code")
field("matter_manual", ProtoField.string, "tamber.matter.manual_code", "manual_code")
field("matter_status", ProtoField.uint8, "tamber.matter.status", "status", base.DEC, MATTER_COMMISSIONING_NAMES)
field("matter_fabrics", ProtoField.uint8, "tamber.matter.fabric_count", "fabric_count")

-- Debug
field("debug_data", ProtoField.bytes, "tamber.debug.data", "data")

-- NWP information
field("info_key", ProtoField.string, "tamber.sl_info.key", "key")
field("info_value", ProtoField.string, "tamber.sl_info.value", "value")
field("info_is_last", ProtoField.uint8, "tamber.sl_info.is_last", "is_last", base.DEC, BOOL_NAMES)

tamber.fields = F

local E = {
    bad_check = ProtoExpert.new("tamber.check.bad", "Bad check", expert.group.CHECKSUM, expert.severity.ERROR),
    bad_size = ProtoExpert.new("tamber.data_size.bad", "data_size above 1019", expert.group.MALFORMED,
        expert.severity.ERROR),
    truncated = ProtoExpert.new("tamber.truncated", "Record shorter than its content", expert.group.MALFORMED,
        expert.severity.ERROR),
    refused = ProtoExpert.new("tamber.refused.expert", "Frame refused by the receiver", expert.group.RESPONSE_CODE,
        expert.severity.WARN),
    unknown_channel = ProtoExpert.new("tamber.channel.unknown", "No such channel", expert.group.PROTOCOL,
        expert.severity.WARN),
    malformed = ProtoExpert.new("tamber.message.malformed", "Malformed message", expert.group.MALFORMED,
        expert.severity.ERROR),
    unexpected = ProtoExpert.new("tamber.message.unexpected", "Unexpected value", expert.group.PROTOCOL,
        expert.severity.WARN),
    redacted = ProtoExpert.new("tamber.redacted.note", "Secret overwritten in the capture", expert.group.SECURITY,
        expert.severity.NOTE),
    fragment = ProtoExpert.new("tamber.message.fragment.note", "Message continues in the next frame of the channel",
        expert.group.REASSEMBLE, expert.severity.CHAT),
    reassembly = ProtoExpert.new("tamber.message.reassembly", "Reassembly did not match the message's size",
        expert.group.REASSEMBLE, expert.severity.WARN),
}
tamber.experts = E

-------------------------------------------------------------------------------------------
-- Helpers: every read checks the length first, so a short message gives an expert item.

local FRAME_SIZE = 1024
local PAYLOAD_MAX = 1019
local HEADER_SIZE = 8

local function checksum(tvb, offset, size)
    local c = 0
    local function step(b)
        local a = band(bxor(b, rshift(c, 8)), 0xFF)
        c = band(bxor(bxor(a, lshift(a, 1)), bxor(lshift(a, 2), lshift(c, 8))), 0xFFFF)
    end
    local bytes = tvb:bytes(offset, size + 3)
    for i = 0, size + 2 do step(bytes:get_index(i)) end
    return c
end

-- True when tvb holds `want` bytes; else flags the tree.
local function need(tvb, tree, want, what)
    if tvb:len() >= want then return true end
    tree:add_proto_expert_info(E.malformed,
        string.format("%s: %d bytes, %d expected", what, tvb:len(), want))
    return false
end

local function exact(tvb, tree, want, what)
    if tvb:len() == want then return true end
    tree:add_proto_expert_info(E.malformed,
        string.format("%s: %d bytes, %d expected", what, tvb:len(), want))
    return tvb:len() >= want
end

local function cstring(range)
    return range:stringz()
end

local function add_cstring(tree, f, range)
    return tree:add(f, range, cstring(range))
end

local function printable(s, limit)
    s = s:gsub("\r", "\\r"):gsub("\n", "\\n"):gsub("\27", "\\e"):gsub("[%c]", function(c)
        return string.format("\\x%02x", c:byte())
    end)
    if limit and #s > limit then s = s:sub(1, limit) .. "…" end
    return s
end

-------------------------------------------------------------------------------------------
-- Channels. Each takes the whole message (reassembled where it was split), the packet info,
-- the tree and the direction (0 host to co-processor, 1 co-processor to host), and returns a
-- short summary for the Info column.

local dissect = {}

dissect[11] = function(tvb, pinfo, tree, dir)
    if tvb:len() < 1 then
        tree:add_proto_expert_info(E.malformed, "empty meta frame")
        return "malformed"
    end
    local t = tvb(0, 1):uint()
    tree:add(F.meta_type, tvb(0, 1))
    if t > 1 then
        tree:add_proto_expert_info(E.unexpected, "meta type of a later protocol version, ignored")
        return "meta type " .. t
    end
    if not exact(tvb, tree, 2, "IntercomMetaFrame") or t ~= 0 then return "malformed" end
    local ch = tvb(1, 1):uint()
    local item = tree:add(F.meta_channel, tvb(1, 1))
    if ch > 10 then item:add_proto_expert_info(E.unexpected, "ready marker for a channel that cannot be opened") end
    return "ChannelReady " .. name_of(CHANNEL_NAMES, ch)
end

dissect[4] = function(tvb, pinfo, tree, dir)
    if not need(tvb, tree, 1, "remote shell message") then return "malformed" end
    local status = tvb(0, 1):uint()
    local mtype = rshift(status, 6)
    local length = band(status, 0x3F)
    local st = tree:add(F.cli_status, tvb(0, 1))
    st:add(F.cli_type, tvb(0, 1))
    st:add(F.cli_length, tvb(0, 1))
    if tvb:len() ~= 1 + length then
        tree:add_proto_expert_info(E.malformed,
            string.format("data_size %d, the status byte says %d", tvb:len(), 1 + length))
    end
    if mtype == 3 then
        st:add_proto_expert_info(E.unexpected, "message type 3 does not exist")
        return "type 3"
    end
    if mtype ~= 2 then
        if length ~= 0 then st:add_proto_expert_info(E.unexpected, "length on a message without payload") end
        return name_of(CLI_TYPE_NAMES, mtype):gsub("CliIntercomMessageType", "")
    end
    local n = math.min(length, tvb:len() - 1)
    local text = ""
    if n > 0 then
        text = tvb(1, n):raw()
        tree:add(F.cli_payload, tvb(1, n), text)
    end
    return "Data \"" .. printable(text, 60) .. "\""
end

local function wifi_request(tvb, pinfo, tree)
    if not exact(tvb, tree, 100, "WifiRequest") then return "malformed request" end
    local t = tvb(0, 1):uint()
    local type_item = tree:add(F.wifi_type, tvb(0, 1))
    if t > 3 then type_item:add_proto_expert_info(E.unexpected, "not a request the co-processor serves") end
    if t ~= 2 then return name_of(WIFI_REQUEST_TYPE_NAMES, t):gsub("WifiRequestType", "") .. " request" end
    local ssid = cstring(tvb(1, 34))
    tree:add(F.wifi_ssid, tvb(1, 34), ssid)
    -- The passphrase is shown as its length only.
    local length = 0
    while length < 64 and tvb(35 + length, 1):uint() ~= 0 do length = length + 1 end
    local p = tree:add(F.wifi_passphrase, tvb(35, 64), length)
    p:set_text(string.format("passphrase: %d characters (not shown)", length))
    local security = tree:add(F.wifi_security, tvb(99, 1))
    if tvb(99, 1):uint() > 7 then security:add_proto_expert_info(E.unexpected, "security_mode above 7") end
    return "Connect request \"" .. printable(ssid) .. "\""
end

local function wifi_response(tvb, pinfo, tree)
    if not need(tvb, tree, 4, "WifiResponse") then return "malformed response" end
    exact(tvb, tree, 1016, "WifiResponse")
    local t = tvb(0, 1):uint()
    local status = tvb(1, 1):uint()
    tree:add(F.wifi_type, tvb(0, 1))
    tree:add(F.wifi_status, tvb(1, 1))
    local what = (t == 4) and "Link report" or (name_of(WIFI_REQUEST_TYPE_NAMES, t):gsub("WifiRequestType", "") .. " response")
    local summary = what .. " " .. name_of(WIFI_STATUS_NAMES, status):gsub("WifiStatus", "")
    if t == 0 then
        if need(tvb, tree, 10, "Init response") then tree:add(F.wifi_hw_address, tvb(4, 6)) end
    elseif t == 1 then
        if not need(tvb, tree, 1013, "Scan response") then return summary end
        local count = tvb(1012, 1):uint()
        local list = tree:add(F.wifi_scan_results, tvb(4, 1009))
        list:set_text(string.format("scan_results: %d networks", count))
        local c = list:add(F.wifi_scan_count, tvb(1012, 1))
        if count > 28 then c:add_proto_expert_info(E.malformed, "count above 28") end
        for i = 0, math.min(count, 28) - 1 do
            local o = 4 + 36 * i
            local ssid = cstring(tvb(o, 34))
            local e = list:add(F.wifi_scan_entry, tvb(o, 36))
            e:set_text(string.format("[%d] %s, %s, rssi %d", i, ssid, name_of(WIFI_SECURITY_NAMES, tvb(o + 34, 1):uint()),
                tvb(o + 35, 1):uint()))
            e:add(F.wifi_scan_ssid, tvb(o, 34), ssid)
            e:add(F.wifi_scan_security, tvb(o + 34, 1))
            e:add(F.wifi_scan_rssi, tvb(o + 35, 1))
        end
        summary = summary .. string.format(", %d networks", count)
    elseif t == 4 then
        if need(tvb, tree, 18, "link report") then
            tree:add(F.wifi_state, tvb(4, 1))
            tree:add(F.wifi_bssid, tvb(5, 6))
            tree:add_le(F.wifi_rssi, tvb(12, 4))
            tree:add_le(F.wifi_channel, tvb(16, 2))
            summary = summary .. " " .. name_of(WIFI_STATE_NAMES, tvb(4, 1):uint()):gsub("WifiBackendState", "")
        end
    end
    return summary
end

dissect[1] = function(tvb, pinfo, tree, dir)
    if dir == 0 then return wifi_request(tvb, pinfo, tree) end
    return wifi_response(tvb, pinfo, tree)
end

local eth = Dissector.get("eth_withoutfcs")
dissect[2] = function(tvb, pinfo, tree, dir)
    if tvb:len() < 14 then
        tree:add_proto_expert_info(E.malformed, "shorter than an Ethernet header")
        return "runt Ethernet frame"
    end
    eth:call(tvb, pinfo, tree)
    return nil -- the Ethernet dissectors write the Info column
end

dissect[0] = function(tvb, pinfo, tree, dir)
    if not exact(tvb, tree, 4, "InputCommonEvent") then return "malformed" end
    local device = tvb(0, 1):uint()
    tree:add(F.input_device, tvb(0, 1))
    if device == 0 then
        tree:add(F.input_button, tvb(2, 1))
        tree:add(F.input_action, tvb(3, 1))
        return name_of(INPUT_BUTTON_NAMES, tvb(2, 1):uint()):gsub("InputButton", "") .. " " ..
            name_of(INPUT_ACTION_NAMES, tvb(3, 1):uint()):gsub("InputAction", "")
    elseif device == 1 then
        tree:add(F.input_switch, tvb(2, 1))
        return "Switch " .. name_of(INPUT_SWITCH_NAMES, tvb(2, 1):uint()):gsub("InputSwitchPosition", "")
    elseif device == 2 then
        tree:add_le(F.input_delta, tvb(2, 2))
        return "Encoder " .. tvb(2, 2):le_int()
    end
    tree:add_proto_expert_info(E.unexpected, "unknown device")
    return "device " .. device
end

dissect[3] = function(tvb, pinfo, tree, dir)
    if not exact(tvb, tree, 12, "StatusLightsCommand") then return "malformed" end
    local id = tvb(8, 1):uint()
    tree:add(F.lights_id, tvb(8, 1))
    if id == 0 then
        local preset = tree:add(F.lights_preset, tvb(0, 1))
        if tvb(0, 1):uint() > 4 then preset:add_proto_expert_info(E.unexpected, "preset above 4") end
        local c = tree:add(tvb(1, 4), "color")
        c:add(F.lights_b, tvb(1, 1))
        c:add(F.lights_g, tvb(2, 1))
        c:add(F.lights_r, tvb(3, 1))
        c:add(F.lights_a, tvb(4, 1))
        c:set_text(string.format("color: r %d, g %d, b %d", tvb(3, 1):uint(), tvb(2, 1):uint(), tvb(1, 1):uint()))
        return "Run " .. name_of(LIGHTS_PRESET_NAMES, tvb(0, 1):uint()):gsub("StatusLightsPreset", "")
    elseif id == 1 then
        local b = tvb(0, 4):le_float()
        local item = tree:add_le(F.lights_brightness, tvb(0, 4))
        if not (b >= 0 and b <= 1) then item:add_proto_expert_info(E.unexpected, "brightness outside 0.0 to 1.0") end
        return string.format("Brightness %.2f", b)
    end
    tree:add_proto_expert_info(E.unexpected, "unknown command id")
    return "id " .. id
end

local function ble_pack(tvb, tree, service)
    if tvb:len() < 1 then
        tree:add_proto_expert_info(E.malformed, "empty service data pack")
        return 0
    end
    local count = tvb(0, 1):uint()
    tree:add(F.ble_char_count, tvb(0, 1))
    local o = 1
    for i = 1, count do
        if o + 2 > tvb:len() then
            tree:add_proto_expert_info(E.malformed, "pack ends before its entries")
            break
        end
        local size = tvb(o + 1, 1):uint()
        local len = math.min(2 + size, tvb:len() - o)
        local index = tvb(o, 1):uint()
        local cname = (BLE_CHARACTERISTIC_NAMES[service] or {})[index] or ("characteristic " .. index)
        local e = tree:add(F.ble_char, tvb(o, len))
        e:set_text(string.format("%s (index %d), %d bytes", cname, index, size))
        e:add(F.ble_char_index, tvb(o, 1))
        e:add(F.ble_char_name, tvb(o, 1), cname)
        e:add(F.ble_char_size, tvb(o + 1, 1))
        if 2 + size > len then
            e:add_proto_expert_info(E.malformed, "value runs past the pack")
            break
        end
        if size > 0 then e:add(F.ble_char_data, tvb(o + 2, size)) end
        o = o + 2 + size
    end
    return count
end

dissect[5] = function(tvb, pinfo, tree, dir)
    if not need(tvb, tree, 12, "BleIntercomFrameHeader") then return "malformed" end
    local source = tvb(0, 1):uint()
    local ftype = tvb(1, 1):uint()
    local command = tvb(2, 1):uint()
    local service = tvb(4, 2):le_uint()
    local size = tvb(8, 4):le_uint()
    local source_item = tree:add(F.ble_source, tvb(0, 1))
    if source == 0 or source > 2 then source_item:add_proto_expert_info(E.unexpected, "unknown source") end
    local type_item = tree:add(F.ble_frame_type, tvb(1, 1))
    if ftype == 0 or ftype > 2 then type_item:add_proto_expert_info(E.unexpected, "unknown frame_type") end
    local cnames = source == 1 and BLE_SYSTEM_COMMAND_NAMES or BLE_SERVICE_COMMAND_NAMES
    local cname = name_of(cnames, command)
    tree:add(F.ble_command, tvb(2, 1)):append_text(" (" .. cname .. ")")
    if source == 2 then tree:add_le(F.ble_service_index, tvb(4, 2)) end
    tree:add(F.ble_result, tvb(6, 1))
    tree:add_le(F.ble_data_size, tvb(8, 4))
    local avail = tvb:len() - 12
    if size ~= avail then
        tree:add_proto_expert_info(E.malformed, string.format("data_size %d, the frame carries %d", size, avail))
    end
    local n = math.min(size, avail)
    local data = n > 0 and tvb(12, n):tvb() or nil
    local kind = ftype == 1 and "request" or (ftype == 2 and "response" or "frame")
    local summary = (source == 1 and "System " or "Service ") .. cname:gsub("^Ble%a-Command", "") .. " " .. kind
    if data then
        local d = tree:add(F.ble_data, tvb(12, n))
        if source == 1 then
            if command == 2 and ftype == 2 and n >= 1 then
                d:add(F.ble_status, data(0, 1))
                summary = summary .. " " .. name_of(BLE_STATUS_NAMES, data(0, 1):uint()):gsub("BleServiceStatus", "")
            elseif (command == 4 and ftype == 2) or command == 5 then
                if n >= 19 then
                    d:add(F.ble_status, data(0, 1))
                    add_cstring(d, F.ble_address, data(1, 18))
                    summary = summary .. " " .. name_of(BLE_STATUS_NAMES, data(0, 1):uint()):gsub("BleServiceStatus", "")
                else
                    d:add_proto_expert_info(E.malformed, "BleState needs 19 bytes")
                end
            elseif command == 7 then
                add_cstring(d, F.ble_name, data(0, n))
            end
        elseif source == 2 then
            if command == 2 then
                d:add_proto_expert_info(E.unexpected, "Run carries no data")
            elseif (ftype == 1 and (command == 1 or command == 3)) then
                ble_pack(data, d, service)
            elseif ftype == 2 and command == 3 and dir == 0 then
                if n >= 2 then
                    d:add(F.ble_confirm_count, data(0, 1))
                    d:add(F.ble_confirm_index, data(1, 1))
                else
                    d:add_proto_expert_info(E.malformed, "confirmation needs 2 bytes")
                end
            elseif ftype == 2 then
                d:add(F.ble_error, data(0, n), data(0, n):raw())
            end
        end
    elseif source == 2 and ftype == 2 and dir == 1 then
        tree:add(F.ble_error, tvb(12, 0), "")
    end
    if source == 2 then summary = summary .. " " .. name_of(BLE_SERVICE_INDEX_NAMES, service):gsub("BleServiceIndex", "") end
    return summary
end

dissect[6] = function(tvb, pinfo, tree, dir)
    if not need(tvb, tree, 12, "CryptoBackupEvent") then return "malformed" end
    if dir == 1 then exact(tvb, tree, 524, "CryptoBackupEvent") end
    local cmd = tvb(0, 4):le_uint()
    local size = tvb(8, 4):le_uint()
    tree:add_le(F.backup_cmd, tvb(0, 4))
    tree:add_le(F.backup_address, tvb(4, 4))
    local s = tree:add_le(F.backup_data_size, tvb(8, 4))
    local avail = math.min(tvb:len() - 12, 512)
    if size > avail then s:add_proto_expert_info(E.malformed, "data_size beyond the data field") end
    local n = math.min(size, avail)
    if n > 0 then tree:add(F.backup_data, tvb(12, n)) end
    return name_of(BACKUP_CMD_NAMES, cmd):gsub("CryptoBackupCmd", "") ..
        string.format(" address 0x%04x, %d bytes", tvb(4, 4):le_uint(), size)
end

-- Optional: a Wireshark built without them shows the bytes only.
local function optional_dissector(name)
    local ok, d = pcall(Dissector.get, name)
    return ok and d or nil
end
local x509 = optional_dissector("application/pkix-cert")
local ber = optional_dissector("ber")

-- Hands DER bytes to one of Wireshark's dissectors; bytes that are not valid DER are flagged.
local function call_der(dissector, tvb, pinfo, tree, what)
    if not dissector then return end
    local ok = pcall(dissector.call, dissector, tvb, pinfo, tree)
    if not ok then tree:add_proto_expert_info(E.malformed, what .. " is not valid DER") end
end
dissect[7] = function(tvb, pinfo, tree, dir)
    if not need(tvb, tree, 12, "TlsCryptoMessageHeader") then return "malformed" end
    local t = tvb(0, 4):le_uint()
    local size = tvb(4, 4):le_uint()
    tree:add_le(F.tls_type, tvb(0, 4))
    local s = tree:add_le(F.tls_data_size, tvb(4, 4))
    local slot = tree:add(F.tls_key_slot, tvb(8, 1))
    if tvb(8, 1):uint() > 1 then slot:add_proto_expert_info(E.unexpected, "key_slot is 0 or 1") end
    if size > 800 then s:add_proto_expert_info(E.malformed, "data_size above 800") end
    if size ~= tvb:len() - 12 then
        s:add_proto_expert_info(E.malformed, string.format("data_size %d, the frame carries %d", size, tvb:len() - 12))
    end
    local n = math.min(size, tvb:len() - 12)
    if n > 0 then
        local d = tree:add(F.tls_data, tvb(12, n))
        -- The certificate and the signature are DER: Wireshark's own dissectors show them.
        if t == 3 then
            call_der(x509, tvb(12, n):tvb(), pinfo, d, "the certificate")
        elseif t == 1 then
            call_der(ber, tvb(12, n):tvb(), pinfo, d, "the signature")
        end
    end
    return name_of(TLS_CMD_NAMES, t):gsub("TlsCrypto", "") .. " slot " .. tvb(8, 1):uint()
end

dissect[8] = function(tvb, pinfo, tree, dir)
    if not need(tvb, tree, 2, "MatterIntercomFrame") then return "malformed" end
    exact(tvb, tree, 538, "MatterIntercomFrame")
    local t = tvb(0, 2):le_uint()
    tree:add_le(F.matter_type, tvb(0, 2))
    local summary = name_of(MATTER_TYPE_NAMES, t):gsub("MatterIntercomFrameType", "")
    if t == 257 and need(tvb, tree, 537, "Initialization") then
        tree:add(F.matter_hw_num, tvb(2, 1))
        add_cstring(tree, F.matter_hw_str, tvb(3, 20))
        local len = tvb(23, 2):le_uint()
        local l = tree:add_le(F.matter_cd_length, tvb(23, 2))
        if len > 512 then l:add_proto_expert_info(E.malformed, "longer than the 512-byte field") end
        if len > 0 then tree:add(F.matter_cd, tvb(25, math.min(len, 512))) end
    elseif t == 259 and need(tvb, tree, 3, "SwitchState") then
        tree:add(F.matter_value, tvb(2, 1))
        summary = summary .. (tvb(2, 1):uint() ~= 0 and " on" or " off")
    elseif t == 260 and need(tvb, tree, 3, "SwitchStartupMode") then
        local m = tvb(2, 1):uint()
        tree:add(F.matter_mode, tvb(2, 1)):append_text(" (" .. (MATTER_STARTUP_MODE_NAMES[m] or "previous state (null)") .. ")")
    elseif t == 263 and need(tvb, tree, 285, "PairingCodes") then
        add_cstring(tree, F.matter_qr, tvb(2, 256))
        local manual = cstring(tvb(258, 27))
        tree:add(F.matter_manual, tvb(258, 27), manual)
        summary = summary .. " " .. manual
    elseif t == 264 and need(tvb, tree, 3, "CommissionStatus") then
        tree:add(F.matter_status, tvb(2, 1))
        summary = summary .. " " .. name_of(MATTER_COMMISSIONING_NAMES, tvb(2, 1):uint()):gsub("MatterCommissioningStatus", "")
    elseif t == 265 and need(tvb, tree, 3, "FabricCountUpdate") then
        tree:add(F.matter_fabrics, tvb(2, 1))
        summary = summary .. " " .. tvb(2, 1):uint()
    elseif t < 257 or t > 265 then
        tree:add_proto_expert_info(E.unexpected, "a frame type of a different Intercom protocol version")
    end
    return summary
end

dissect[9] = function(tvb, pinfo, tree, dir)
    if not exact(tvb, tree, 259, "SlInfoIntercomFrame") then return "malformed" end
    local key = cstring(tvb(0, 129))
    local value = cstring(tvb(129, 129))
    tree:add(F.info_key, tvb(0, 129), key)
    tree:add(F.info_value, tvb(129, 129), value)
    tree:add(F.info_is_last, tvb(258, 1))
    return key .. " = " .. printable(value, 60)
end

dissect[10] = function(tvb, pinfo, tree, dir)
    if tvb:len() > 0 then tree:add(F.debug_data, tvb()) end
    return tvb:len() .. " bytes"
end

-------------------------------------------------------------------------------------------
-- Reassembly. A channel's message longer than one frame goes out as full frames of 1019
-- bytes and the rest, with no marker: the length comes from the message's own header.

-- Expected size of the message that starts with `tvb`, or nil when it cannot be told.
local function message_size(channel, dir, tvb)
    local n = tvb:len()
    if channel == 2 and n >= 14 then
        local etype, o = tvb(12, 2):uint(), 14
        if etype == 0x8100 and n >= 18 then etype, o = tvb(16, 2):uint(), 18 end
        if etype == 0x0800 and n >= o + 4 then return o + tvb(o + 2, 2):uint() end
        if etype == 0x86DD and n >= o + 6 then return o + 40 + tvb(o + 4, 2):uint() end
    elseif (channel == 5) and n >= 12 then
        return 12 + tvb(8, 4):le_uint()
    elseif channel == 7 and n >= 8 then
        return 12 + tvb(4, 4):le_uint()
    end
    return nil
end

local pending = {}     -- first pass: per recorder, direction and channel, the message being gathered
local reassembled = {} -- frame number -> { bytes = ByteArray, frames = "1, 2" }
local fragments = {}   -- frame number -> size of the message the frame starts or continues

function tamber.init()
    pending = {}
    reassembled = {}
    fragments = {}
end

-- Returns the tvb of the whole message when this frame completes one, nil when it is only a part.
local function reassemble(pinfo, key, channel, dir, payload)
    if not pinfo.visited then
        local p = pending[key]
        if p then
            p.bytes:append(payload:bytes())
            p.frames[#p.frames + 1] = pinfo.number
            if p.bytes:len() >= p.size or payload:len() < PAYLOAD_MAX then
                pending[key] = nil
                reassembled[pinfo.number] = { bytes = p.bytes, frames = table.concat(p.frames, ", "), size = p.size }
            else
                fragments[pinfo.number] = p.size
            end
        elseif payload:len() == PAYLOAD_MAX then
            local size = message_size(channel, dir, payload)
            if size and size > PAYLOAD_MAX then
                pending[key] = { bytes = payload:bytes(), frames = { pinfo.number }, size = size }
                fragments[pinfo.number] = size
            end
        end
    end
    return fragments[pinfo.number], reassembled[pinfo.number]
end

-------------------------------------------------------------------------------------------
-- The record

local function dissect_sync(tvb, pinfo, tree, offset)
    local n = tvb:len() - offset
    if n == 0 then
        tree:add_proto_expert_info(E.truncated, "a synchronisation record without bytes")
        return "Sync (empty)"
    end
    local item = tree:add(F.sync, tvb(offset, n))
    item:add(F.sync_count, tvb(offset, n), n)
    local leader1, leader2 = 0, 0
    for i = 0, n - 1 do
        local b = tvb(offset + i, 1):uint()
        if b == 0x55 then leader1 = leader1 + 1 elseif b == 0xAA then leader2 = leader2 + 1 end
    end
    item:append_text(string.format(" (0x55, first phase: %d; 0xAA, second phase: %d; other, discarded: %d)",
        leader1, leader2, n - leader1 - leader2))
    local shown = {}
    for i = 0, math.min(n, 8) - 1 do shown[#shown + 1] = string.format("%02x", tvb(offset + i, 1):uint()) end
    return "Sync " .. table.concat(shown, " ") .. (n > 8 and string.format(" … (%d bytes)", n) or "")
end

local function dissect_frame(tvb, pinfo, root, tree, offset, header)
    if tvb:len() - offset < FRAME_SIZE then
        tree:add_proto_expert_info(E.truncated, string.format("frame of %d bytes, 1024 expected", tvb:len() - offset))
        if tvb:len() - offset < 3 then return "truncated frame" end
    end
    local avail = tvb:len() - offset
    local channel = tvb(offset, 1):uint()
    local size = tvb(offset + 1, 2):le_uint()
    local cname = CHANNEL_NAMES[channel] or "Unknown"
    local ch_item = tree:add(F.channel_id, tvb(offset, 1))
    if channel > 11 then ch_item:add_proto_expert_info(E.unknown_channel) end
    local size_item = tree:add_le(F.data_size, tvb(offset + 1, 2))
    local used = size
    if size > PAYLOAD_MAX then
        size_item:add_proto_expert_info(E.bad_size)
        used = PAYLOAD_MAX
    end
    used = math.min(used, avail - 3)
    local payload = used > 0 and tvb(offset + 3, used):tvb() or ByteArray.new():tvb("empty")
    if used > 0 then tree:add(F.data, tvb(offset + 3, used)) end
    local valid = false
    if avail >= FRAME_SIZE then
        local pad = PAYLOAD_MAX - math.min(size, PAYLOAD_MAX)
        local pad_item = tree:add(F.padding_size, tvb(offset + 3 + PAYLOAD_MAX - pad, pad), pad)
        if pad > 0 then pad_item:add(F.padding, tvb(offset + 3 + PAYLOAD_MAX - pad, pad)) end
        local check = tvb(offset + 1022, 2):le_uint()
        local computed = checksum(tvb, offset, math.min(size, PAYLOAD_MAX))
        local check_item = tree:add_le(F.check, tvb(offset + 1022, 2))
        valid = size <= PAYLOAD_MAX and check == computed
        if check == computed then
            check_item:append_text(" [correct]")
        else
            check_item:append_text(string.format(" [incorrect, should be 0x%04x]", computed))
            check_item:add_proto_expert_info(E.bad_check, string.format("Bad check 0x%04x, should be 0x%04x", check, computed))
        end
        check_item:add(F.check_status, tvb(offset + 1022, 2), check == computed and 1 or 0):set_generated()
        check_item:add(F.check_computed, tvb(offset + 1022, 2), computed):set_generated()
    end

    local info = cname
    if channel > 11 then return info .. string.format(" (channel %d)", channel) end

    local ctree = tree:add(tamber, tvb(offset + 3, math.max(used, 0)), cname)
    local dir = header.direction
    local msg = payload
    if valid and header.refused == 0 then
        local key = header.recorder .. ":" .. dir .. ":" .. channel
        local part, whole = reassemble(pinfo, key, channel, dir, payload)
        if whole then
            msg = whole.bytes:tvb("Reassembled " .. cname .. " message")
            local r = ctree:add(F.message_size, tvb(offset + 3, used), msg:len()):set_generated()
            ctree:add(F.message_frames, tvb(offset + 3, used), whole.frames):set_generated()
            if msg:len() ~= whole.size then
                r:add_proto_expert_info(E.reassembly,
                    string.format("%d bytes gathered, the message's header says %d", msg:len(), whole.size))
            end
        elseif part then
            ctree:add(F.fragment, tvb(offset + 3, used), part):set_generated()
            ctree:add_proto_expert_info(E.fragment)
            return info .. string.format(" part of a %d-byte message", part)
        end
    end
    local ok, summary = pcall(dissect[channel], msg, pinfo, ctree, dir)
    if not ok then
        ctree:add_proto_expert_info(E.malformed, "cannot be decoded: " .. tostring(summary))
        summary = "malformed"
    end
    if summary == nil then return nil end
    return info .. " " .. summary
end

function tamber.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "Tamber"
    local tree = root:add(tamber, tvb())
    if tvb:len() < HEADER_SIZE then
        tree:add_proto_expert_info(E.truncated, "shorter than the capture header")
        return
    end
    local header = {
        recorder = tvb(1, 1):uint(),
        direction = tvb(2, 1):uint(),
        kind = tvb(3, 1):uint(),
        flags = tvb(4, 1):uint(),
        refusal = tvb(5, 1):uint(),
    }
    header.refused = band(header.flags, 1)
    local h = tree:add(tvb(0, HEADER_SIZE), "Capture")
    local version = h:add(F.version, tvb(0, 1))
    if tvb(0, 1):uint() ~= 1 then
        version:add_proto_expert_info(E.unexpected, "a capture version this dissector does not know; decoded as version 1")
    end
    h:add(F.recorder, tvb(1, 1))
    h:add(F.kind, tvb(3, 1))
    local fl = h:add(F.flags, tvb(4, 1))
    fl:add(F.refused, tvb(4, 1))
    fl:add(F.redacted, tvb(4, 1))
    tree:add(F.direction, tvb(2, 1))
    local to_host = header.direction == 1
    local function own_columns()
        pinfo.cols.protocol = "Tamber"
        pinfo.cols.src = to_host and "co-processor" or "host"
        pinfo.cols.dst = to_host and "host" or "co-processor"
    end
    own_columns()
    pinfo.p2p_dir = to_host and P2P_DIR_RECV or P2P_DIR_SENT
    if header.refused ~= 0 then
        local r = tree:add(F.refusal, tvb(5, 1))
        r:add_proto_expert_info(E.refused, "Refused by the " .. name_of(RECORDER_NAMES, header.recorder) .. ": " ..
            name_of(REFUSAL_NAMES, header.refusal))
    end
    if band(header.flags, 2) ~= 0 then
        tree:add_proto_expert_info(E.redacted, "The passphrase was overwritten in the capture; its length is kept")
    end

    local info
    if header.kind == 1 then
        info = dissect_sync(tvb, pinfo, tree, HEADER_SIZE)
    else
        info = dissect_frame(tvb, pinfo, root, tree, HEADER_SIZE, header)
    end
    if info then
        own_columns() -- again: a dissector the message was handed to may have set them
        tree:append_text(", " .. info)
        if header.refused ~= 0 then info = "[refused] " .. info end
        pinfo.cols.info = info
    elseif header.refused ~= 0 then
        pinfo.cols.info:prepend("[refused] ")
    end
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER3, tamber)
