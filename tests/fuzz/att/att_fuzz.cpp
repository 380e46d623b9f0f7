// Bytes from the air through the attribute protocol's decoder and the L2CAP framing.
//
// Findings: a crash or sanitizer report, and a PDU or frame that decodes but does not encode
// back to the same bytes (the decoder accepted what it did not understand, or lost some of it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bluetooth/att.h"
#include "bluetooth/l2cap.h"

namespace {

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "att_fuzz: %s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    AttPdu pdu;
    if(att_decode(data, size, &pdu)) {
        if(att_encode(pdu) != bytes) finding("an ATT PDU that does not encode back to its bytes");
        AttPdu again;
        if(!att_decode(att_encode(pdu), &again)) finding("an encoded ATT PDU that does not decode");
        (void)att_opcode_name(pdu.opcode);
        (void)att_error_name(pdu.error);
        for(const AttInformation& info : pdu.information) (void)att_uuid_text(info.type);
    }
    uint16_t cid = 0;
    std::vector<uint8_t> payload;
    if(l2cap_decode(data, size, &cid, &payload) && l2cap_encode(cid, payload) != bytes)
        finding("an L2CAP frame that does not encode back to its bytes");
    return 0;
}
