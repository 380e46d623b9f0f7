// Onboarding codes typed or scanned by anyone: any text through the QR code parser, the manual
// code parser and the Base38 decoder.
//
// Findings: a crash or sanitizer report; a text that parses into a payload whose code does not
// parse back to the same payload; a manual code whose digits do not come back the same; Base38
// that decodes but does not encode back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "matter/core/setup_payload/Base38.h"
#include "matter/core/setup_payload/ManualSetupPayloadGenerator.h"
#include "matter/core/setup_payload/ManualSetupPayloadParser.h"
#include "matter/core/setup_payload/QRCodeSetupPayloadGenerator.h"
#include "matter/core/setup_payload/QRCodeSetupPayloadParser.h"

namespace {

using namespace chip;

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "matter_setup_payload_fuzz: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if(!ok) finding(what);
}

void QRCode(CharSpan text) {
    SetupPayload payload;
    if(!QRCodeSetupPayloadParser(text).populatePayload(payload).IsSuccess()) return;
    check(payload.isValidQRCodePayload(), "an invalid QR payload accepted");
    char buffer[kQRCodeBufferSize];
    MutableCharSpan code(buffer);
    check(QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(code).IsSuccess(),
          "a parsed QR payload that cannot be written");
    SetupPayload again;
    check(QRCodeSetupPayloadParser(code).populatePayload(again).IsSuccess() && again == payload,
          "a QR code that does not read back");
}

void ManualCode(CharSpan text) {
    SetupPayload payload;
    if(!ManualSetupPayloadParser(text).populatePayload(payload).IsSuccess()) return;
    check(payload.isValidManualCode(), "an invalid manual payload accepted");
    char buffer[kManualSetupLongCodeCharLength + 1];
    MutableCharSpan code(buffer);
    check(ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(code).IsSuccess(),
          "a parsed manual payload that cannot be written");
    std::string digits;
    for(const char c : text) {
        if(c != '-' && c != ' ') digits += c;
    }
    check(digits == std::string(code.data(), code.size()), "a manual code that does not come back the same");
}

void Base38(CharSpan text) {
    std::vector<uint8_t> bytes(text.size());
    MutableByteSpan decoded(bytes.data(), bytes.size());
    if(!base38Decode(text, decoded).IsSuccess()) return;
    std::string again(base38EncodedLength(decoded.size()), '\0');
    MutableCharSpan encoded(again.data(), again.size());
    check(base38Encode(decoded, encoded).IsSuccess(), "decoded Base38 that cannot be encoded");
    check(std::string(text.data(), text.size()) == std::string(encoded.data(), encoded.size()),
          "Base38 that does not encode back to its text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size); // exactly sized
    const CharSpan span(text.data(), text.size());
    QRCode(span);
    ManualCode(span);
    Base38(span);
    return 0;
}
