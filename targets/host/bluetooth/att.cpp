// The attribute protocol's PDUs: decoding (outside input from the air) and encoding.
#include "bluetooth/att.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Appends by copy rather than vector::insert, which g++ 12's optimiser flags falsely
// (-Warray-bounds) when the vector it grows is still a few bytes long.
void put_bytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    if(bytes.empty()) return;
    const size_t at = out.size();
    out.resize(at + bytes.size());
    memcpy(out.data() + at, bytes.data(), bytes.size());
}

void put_uuid(std::vector<uint8_t>& out, const AttUuid& uuid) { out.insert(out.end(), uuid.bytes, uuid.bytes + uuid.size); }

bool uuid_from(const uint8_t* p, size_t size, AttUuid* uuid) {
    if(size != 2 && size != 16) return false;
    uuid->size = uint8_t(size);
    memset(uuid->bytes, 0, sizeof uuid->bytes);
    memcpy(uuid->bytes, p, size);
    return true;
}

// Entries of one length after a one-byte length field (Read By Type, Read By Group Type).
bool decode_data_list(const uint8_t* p, size_t size, bool group, AttPdu* out) {
    if(size < 1) return false;
    const size_t length = p[0];
    const size_t head = group ? 4 : 2;
    if(length < head) return false;
    p++;
    size--;
    if(size == 0 || size % length != 0) return false;
    for(; size > 0; p += length, size -= length) {
        AttAttributeData entry{le16(p), uint16_t(group ? le16(p + 2) : 0), std::vector<uint8_t>(p + head, p + length)};
        out->data.push_back(std::move(entry));
    }
    return true;
}

} // namespace

bool AttUuid::operator==(const AttUuid& other) const {
    return size == other.size && memcmp(bytes, other.bytes, size) == 0;
}

AttUuid att_uuid16(uint16_t value) {
    AttUuid uuid;
    uuid.size = 2;
    uuid.bytes[0] = uint8_t(value);
    uuid.bytes[1] = uint8_t(value >> 8);
    return uuid;
}

AttUuid att_uuid128_canonical(const uint8_t canonical[16]) {
    AttUuid uuid;
    uuid.size = 16;
    for(size_t i = 0; i < 16; i++) uuid.bytes[i] = canonical[15 - i];
    return uuid;
}

uint16_t att_uuid_value16(const AttUuid& uuid) { return uuid.size == 2 ? le16(uuid.bytes) : 0; }

std::string att_uuid_text(const AttUuid& uuid) {
    char text[40];
    if(uuid.size == 2) {
        snprintf(text, sizeof text, "%04X", unsigned(att_uuid_value16(uuid)));
        return text;
    }
    if(uuid.size != 16) return "?";
    std::string out;
    for(int i = 15; i >= 0; i--) {
        snprintf(text, sizeof text, "%02X", uuid.bytes[i]);
        out += text;
        if(i == 12 || i == 10 || i == 8 || i == 6) out += '-';
    }
    return out;
}

bool att_uuid_parse(const std::string& text, AttUuid* uuid) {
    std::string hex;
    for(size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if(c == '-') {
            if(text.size() != 36 || (i != 8 && i != 13 && i != 18 && i != 23)) return false;
            continue;
        }
        if(!isxdigit(static_cast<unsigned char>(c))) return false;
        hex += c;
    }
    if(text.size() == 4 && hex.size() == 4) {
        *uuid = att_uuid16(uint16_t(strtoul(hex.c_str(), nullptr, 16)));
        return true;
    }
    if(text.size() != 36 || hex.size() != 32) return false;
    uint8_t canonical[16];
    for(size_t i = 0; i < 16; i++) canonical[i] = uint8_t(strtoul(hex.substr(i * 2, 2).c_str(), nullptr, 16));
    *uuid = att_uuid128_canonical(canonical);
    return true;
}

bool att_decode(const std::vector<uint8_t>& pdu, AttPdu* out) { return att_decode(pdu.data(), pdu.size(), out); }

bool att_decode(const uint8_t* p, size_t size, AttPdu* out) {
    *out = AttPdu{};
    if(!p || size < 1) return false;
    out->opcode = p[0];
    const uint8_t* params = p + 1;
    const size_t n = size - 1;
    switch(p[0]) {
    case AttOpErrorResponse:
        if(n != 4) return false;
        out->request_opcode = params[0];
        out->handle = le16(params + 1);
        out->error = params[3];
        return true;
    case AttOpExchangeMtuRequest:
    case AttOpExchangeMtuResponse:
        if(n != 2) return false;
        out->mtu = le16(params);
        return true;
    case AttOpFindInformationRequest:
        if(n != 4) return false;
        out->start = le16(params);
        out->end = le16(params + 2);
        return true;
    case AttOpFindInformationResponse: {
        if(n < 1) return false;
        const size_t uuid_size = params[0] == ATT_FORMAT_UUID16 ? 2 : params[0] == ATT_FORMAT_UUID128 ? 16 : 0;
        if(uuid_size == 0) return false;
        const size_t entry = 2 + uuid_size;
        if(n == 1 || (n - 1) % entry != 0) return false;
        for(size_t at = 1; at < n; at += entry) {
            AttInformation info{le16(params + at), {}};
            (void)uuid_from(params + at + 2, uuid_size, &info.type);
            out->information.push_back(info);
        }
        return true;
    }
    case AttOpFindByTypeValueRequest:
        if(n < 6) return false;
        out->start = le16(params);
        out->end = le16(params + 2);
        out->type = att_uuid16(le16(params + 4));
        out->value.assign(params + 6, params + n);
        return true;
    case AttOpFindByTypeValueResponse:
        if(n == 0 || n % 4 != 0) return false;
        for(size_t at = 0; at < n; at += 4) out->ranges.push_back({le16(params + at), le16(params + at + 2)});
        return true;
    case AttOpReadByTypeRequest:
    case AttOpReadByGroupTypeRequest:
        if(n != 6 && n != 20) return false;
        out->start = le16(params);
        out->end = le16(params + 2);
        return uuid_from(params + 4, n - 4, &out->type);
    case AttOpReadByTypeResponse:
        return decode_data_list(params, n, false, out);
    case AttOpReadByGroupTypeResponse:
        return decode_data_list(params, n, true, out);
    case AttOpReadRequest:
        if(n != 2) return false;
        out->handle = le16(params);
        return true;
    case AttOpReadBlobRequest:
        if(n != 4) return false;
        out->handle = le16(params);
        out->offset = le16(params + 2);
        return true;
    case AttOpReadResponse:
    case AttOpReadBlobResponse:
        out->value.assign(params, params + n);
        return true;
    case AttOpWriteRequest:
    case AttOpWriteCommand:
    case AttOpHandleValueNotification:
    case AttOpHandleValueIndication:
        if(n < 2) return false;
        out->handle = le16(params);
        out->value.assign(params + 2, params + n);
        return true;
    case AttOpWriteResponse:
    case AttOpHandleValueConfirmation:
        return n == 0;
    default:
        out->value.assign(params, params + n);
        return true;
    }
}

std::vector<uint8_t> att_encode(const AttPdu& pdu) {
    std::vector<uint8_t> out{pdu.opcode};
    switch(pdu.opcode) {
    case AttOpErrorResponse: {
        AttErrorResponsePdu e{pdu.opcode, pdu.request_opcode, {uint8_t(pdu.handle), uint8_t(pdu.handle >> 8)}, pdu.error};
        out.assign(reinterpret_cast<const uint8_t*>(&e), reinterpret_cast<const uint8_t*>(&e) + sizeof e);
        break;
    }
    case AttOpExchangeMtuRequest:
    case AttOpExchangeMtuResponse:
        put16(out, pdu.mtu);
        break;
    case AttOpFindInformationRequest:
        put16(out, pdu.start);
        put16(out, pdu.end);
        break;
    case AttOpFindInformationResponse:
        out.push_back(!pdu.information.empty() && pdu.information[0].type.size == 16 ? ATT_FORMAT_UUID128
                                                                                       : ATT_FORMAT_UUID16);
        for(const AttInformation& info : pdu.information) {
            put16(out, info.handle);
            put_uuid(out, info.type);
        }
        break;
    case AttOpFindByTypeValueRequest:
        put16(out, pdu.start);
        put16(out, pdu.end);
        put16(out, att_uuid_value16(pdu.type));
        put_bytes(out, pdu.value);
        break;
    case AttOpFindByTypeValueResponse:
        for(const AttHandleRange& r : pdu.ranges) {
            put16(out, r.found);
            put16(out, r.group_end);
        }
        break;
    case AttOpReadByTypeRequest:
    case AttOpReadByGroupTypeRequest:
        put16(out, pdu.start);
        put16(out, pdu.end);
        put_uuid(out, pdu.type);
        break;
    case AttOpReadByTypeResponse:
    case AttOpReadByGroupTypeResponse: {
        const bool group = pdu.opcode == AttOpReadByGroupTypeResponse;
        const size_t head = group ? 4 : 2;
        out.push_back(uint8_t(pdu.data.empty() ? head : head + pdu.data[0].value.size()));
        for(const AttAttributeData& d : pdu.data) {
            put16(out, d.handle);
            if(group) put16(out, d.end);
            out.insert(out.end(), d.value.begin(), d.value.end());
        }
        break;
    }
    case AttOpReadRequest:
        put16(out, pdu.handle);
        break;
    case AttOpReadBlobRequest:
        put16(out, pdu.handle);
        put16(out, pdu.offset);
        break;
    case AttOpWriteRequest:
    case AttOpWriteCommand:
    case AttOpHandleValueNotification:
    case AttOpHandleValueIndication:
        put16(out, pdu.handle);
        put_bytes(out, pdu.value);
        break;
    case AttOpWriteResponse:
    case AttOpHandleValueConfirmation:
        break;
    default: // Read and Read Blob Responses, and opcodes carried as raw parameters
        put_bytes(out, pdu.value);
        break;
    }
    return out;
}

AttPdu att_error_response(uint8_t request_opcode, uint16_t handle, uint8_t error) {
    AttPdu pdu;
    pdu.opcode = AttOpErrorResponse;
    pdu.request_opcode = request_opcode;
    pdu.handle = handle;
    pdu.error = error;
    return pdu;
}

AttPdu att_handle_value(uint8_t opcode, uint16_t handle, std::vector<uint8_t> value) {
    AttPdu pdu;
    pdu.opcode = opcode;
    pdu.handle = handle;
    pdu.value = std::move(value);
    return pdu;
}

const char* att_opcode_name(uint8_t opcode) {
    switch(opcode) {
    case AttOpErrorResponse: return "Error Response";
    case AttOpExchangeMtuRequest: return "Exchange MTU Request";
    case AttOpExchangeMtuResponse: return "Exchange MTU Response";
    case AttOpFindInformationRequest: return "Find Information Request";
    case AttOpFindInformationResponse: return "Find Information Response";
    case AttOpFindByTypeValueRequest: return "Find By Type Value Request";
    case AttOpFindByTypeValueResponse: return "Find By Type Value Response";
    case AttOpReadByTypeRequest: return "Read By Type Request";
    case AttOpReadByTypeResponse: return "Read By Type Response";
    case AttOpReadRequest: return "Read Request";
    case AttOpReadResponse: return "Read Response";
    case AttOpReadBlobRequest: return "Read Blob Request";
    case AttOpReadBlobResponse: return "Read Blob Response";
    case AttOpReadByGroupTypeRequest: return "Read By Group Type Request";
    case AttOpReadByGroupTypeResponse: return "Read By Group Type Response";
    case AttOpWriteRequest: return "Write Request";
    case AttOpWriteResponse: return "Write Response";
    case AttOpWriteCommand: return "Write Command";
    case AttOpHandleValueNotification: return "Handle Value Notification";
    case AttOpHandleValueIndication: return "Handle Value Indication";
    case AttOpHandleValueConfirmation: return "Handle Value Confirmation";
    default: return "Unknown";
    }
}

const char* att_error_name(uint8_t error) {
    switch(error) {
    case AttErrorInvalidHandle: return "Invalid Handle";
    case AttErrorReadNotPermitted: return "Read Not Permitted";
    case AttErrorWriteNotPermitted: return "Write Not Permitted";
    case AttErrorInvalidPdu: return "Invalid PDU";
    case AttErrorInsufficientAuthentication: return "Insufficient Authentication";
    case AttErrorRequestNotSupported: return "Request Not Supported";
    case AttErrorInvalidOffset: return "Invalid Offset";
    case AttErrorInsufficientAuthorization: return "Insufficient Authorization";
    case AttErrorPrepareQueueFull: return "Prepare Queue Full";
    case AttErrorAttributeNotFound: return "Attribute Not Found";
    case AttErrorAttributeNotLong: return "Attribute Not Long";
    case AttErrorInsufficientEncryptionKeySize: return "Insufficient Encryption Key Size";
    case AttErrorInvalidAttributeValueLength: return "Invalid Attribute Value Length";
    case AttErrorUnlikely: return "Unlikely Error";
    case AttErrorInsufficientEncryption: return "Insufficient Encryption";
    case AttErrorUnsupportedGroupType: return "Unsupported Group Type";
    case AttErrorInsufficientResources: return "Insufficient Resources";
    case AttErrorValueNotAllowed: return "Value Not Allowed";
    default: return "Unknown error";
    }
}
