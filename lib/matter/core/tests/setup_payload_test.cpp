// Onboarding codes: the QR code's text and the manual pairing code, both ways, against codes an
// independent implementation produced, and what neither may carry or accept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matter/core/setup_payload/Base38.h"
#include "matter/core/setup_payload/ManualSetupPayloadGenerator.h"
#include "matter/core/setup_payload/ManualSetupPayloadParser.h"
#include "matter/core/setup_payload/OnboardingCodesUtil.h"
#include "matter/core/setup_payload/QRCodeSetupPayloadGenerator.h"
#include "matter/core/setup_payload/QRCodeSetupPayloadParser.h"
#include "matter/core/setup_payload/SetupPayload.h"
#include "matter/core/setup_payload/Verhoeff.h"

namespace {

using namespace chip;
using Flag = RendezvousInformationFlag;

SetupPayload Payload(uint16_t vendor, uint16_t product, CommissioningFlow flow, RendezvousInformationFlags rendezvous,
                     uint16_t discriminator, uint32_t passcode) {
    SetupPayload payload;
    payload.vendorID = vendor;
    payload.productID = product;
    payload.commissioningFlow = flow;
    payload.rendezvousInformation.SetValue(rendezvous);
    payload.discriminator.SetLongValue(discriminator);
    payload.setUpPINCode = passcode;
    return payload;
}

std::string QRCode(const PayloadContents& payload, CHIP_ERROR expected = CHIP_NO_ERROR) {
    char buffer[kQRCodeBufferSize];
    MutableCharSpan text(buffer);
    EXPECT_EQ(QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(text), expected);
    return expected.IsSuccess() ? std::string(text.data(), text.size()) : "";
}

std::string ManualCode(const PayloadContents& payload, bool forceShort = false) {
    char buffer[kManualSetupLongCodeCharLength + 1];
    MutableCharSpan text(buffer);
    ManualSetupPayloadGenerator generator(payload);
    generator.SetForceShortCode(forceShort);
    EXPECT_EQ(generator.payloadDecimalStringRepresentation(text), CHIP_NO_ERROR);
    return std::string(text.data(), text.size());
}

CHIP_ERROR ParseQR(const std::string& text, SetupPayload& payload) {
    return QRCodeSetupPayloadParser(CharSpan(text.data(), text.size())).populatePayload(payload);
}

CHIP_ERROR ParseManual(const std::string& text, SetupPayload& payload) {
    return ManualSetupPayloadParser(CharSpan(text.data(), text.size())).populatePayload(payload);
}

struct Vector {
    SetupPayload payload;
    const char* qr;
    const char* manual11;
    const char* manual21;
};

// The first two from the task's own table, the rest produced by matter.js from the same values.
const std::vector<Vector>& Vectors() {
    static const std::vector<Vector> vectors = {
        {Payload(0xFFF1, 0x8000, CommissioningFlow::kStandard, Flag::kOnNetwork, 3840, 20202021),
         "MT:Y.K90AFN00KA0648G00", "34970112332", "749701123365521327687"},
        {Payload(0xFFF1, 0x8000, CommissioningFlow::kStandard, Flag::kBLE, 3840, 20202021), "MT:Y.K9042C00KA0648G00",
         "34970112332", "749701123365521327687"},
        {Payload(0xFFF2, 0x8001, CommissioningFlow::kUserActionRequired, RendezvousInformationFlags(Flag::kBLE, Flag::kOnNetwork),
                 0xABC, 12345679),
         "MT:634J06HV14.ZG46Y900", "24129507533", "641295075365522327692"},
        {Payload(0x1234, 0x0001, CommissioningFlow::kCustom, Flag::kWiFiPAF, 0, 1), "MT:4Y8A0G8A10ID0000000",
         "00000100007", "400001000004660000014"},
        {Payload(0x0000, 0xFFFF, CommissioningFlow::kStandard, Flag::kBLE, 4095, 99999998), "MT:OI7U7J0X171DQ36B420",
         "35759861036", "757598610300000655351"},
    };
    return vectors;
}

TEST(MatterSetupPayload, ReferenceCodesBothWays) {
    for(const Vector& v : Vectors()) {
        SCOPED_TRACE(v.qr);
        EXPECT_EQ(QRCode(v.payload), v.qr);
        SetupPayload parsed;
        ASSERT_EQ(ParseQR(v.qr, parsed), CHIP_NO_ERROR);
        EXPECT_EQ(parsed, v.payload);

        // 11 digits unless the flow needs the ids; forced short, or a custom flow, for the two forms.
        EXPECT_EQ(ManualCode(v.payload, true), v.manual11);
        SetupPayload custom = v.payload;
        custom.commissioningFlow = CommissioningFlow::kCustom;
        EXPECT_EQ(ManualCode(custom), v.manual21);
        EXPECT_EQ(ManualCode(v.payload), v.payload.commissioningFlow == CommissioningFlow::kStandard ? v.manual11 : v.manual21);

        // A manual code carries the discriminator's upper four bits, and the ids only in 21 digits.
        SetupPayload fromManual;
        ASSERT_EQ(ParseManual(v.manual11, fromManual), CHIP_NO_ERROR);
        EXPECT_TRUE(fromManual.discriminator.IsShortDiscriminator());
        EXPECT_EQ(fromManual.discriminator.GetShortValue(), v.payload.discriminator.GetLongValue() >> 8);
        EXPECT_TRUE(fromManual.discriminator.MatchesLongDiscriminator(v.payload.discriminator.GetLongValue()));
        EXPECT_EQ(fromManual.setUpPINCode, v.payload.setUpPINCode);
        EXPECT_EQ(fromManual.commissioningFlow, CommissioningFlow::kStandard);
        EXPECT_FALSE(fromManual.rendezvousInformation.HasValue());
        ASSERT_EQ(ParseManual(v.manual21, fromManual), CHIP_NO_ERROR);
        EXPECT_EQ(fromManual.vendorID, v.payload.vendorID);
        EXPECT_EQ(fromManual.productID, v.payload.productID);
        EXPECT_EQ(fromManual.setUpPINCode, v.payload.setUpPINCode);
        EXPECT_EQ(fromManual.commissioningFlow, CommissioningFlow::kCustom);
    }
}

TEST(MatterSetupPayload, OnboardingCodesOfGivenValues) {
    const SetupPayload& payload = Vectors()[0].payload;
    // The Matter service's fields: 256 bytes for the QR text, 27 for the hyphenated manual code.
    char qr[256];
    char manual[27];
    MutableCharSpan qrSpan(qr), manualSpan(manual);
    ASSERT_EQ(GetQRCode(qrSpan, payload), CHIP_NO_ERROR);
    ASSERT_EQ(GetManualPairingCode(manualSpan, payload), CHIP_NO_ERROR);
    EXPECT_STREQ(qr, "MT:Y.K90AFN00KA0648G00"); // terminated
    EXPECT_EQ(qrSpan.size(), 22u);
    EXPECT_STREQ(manual, "34970112332");
    EXPECT_EQ(manualSpan.size(), 11u);
}

TEST(MatterSetupPayload, OutputBuffersAreCheckedAndLeftAloneWhenTooSmall) {
    const SetupPayload& payload = Vectors()[2].payload; // a 21-digit flow
    struct Case {
        size_t size;
        bool qr;
        CHIP_ERROR expected;
    };
    const Case cases[] = {
        {kQRCodeBufferSize, true, CHIP_NO_ERROR},
        {kQRCodeBufferSize - 1, true, CHIP_ERROR_BUFFER_TOO_SMALL}, // no room for the terminator
        {0, true, CHIP_ERROR_BUFFER_TOO_SMALL},
        {kManualSetupLongCodeCharLength + 1, false, CHIP_NO_ERROR},
        {kManualSetupLongCodeCharLength, false, CHIP_ERROR_BUFFER_TOO_SMALL},
    };
    for(const Case& c : cases) {
        std::vector<char> buffer(c.size + 1, '#'); // one guard byte behind
        MutableCharSpan span(buffer.data(), c.size);
        const CHIP_ERROR err = c.qr ? QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(span)
                                    : ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(span);
        EXPECT_EQ(err, c.expected) << c.size;
        EXPECT_EQ(buffer.back(), '#') << c.size;
        if(!err.IsSuccess()) {
            EXPECT_EQ(span.size(), c.size);
            EXPECT_EQ(std::string(buffer.data(), c.size), std::string(c.size, '#'));
        } else {
            EXPECT_EQ(span.size(), c.size - 1);
            EXPECT_EQ(buffer[c.size - 1], '\0');
        }
    }
}

TEST(MatterSetupPayload, ForbiddenPasscodes) {
    struct Case {
        uint32_t passcode;
        bool valid;
    };
    const Case cases[] = {
        {0, false},        {1, true},         {11111111, false}, {22222222, false}, {33333333, false},
        {44444444, false}, {55555555, false}, {66666666, false}, {77777777, false}, {88888888, false},
        {99999999, false}, {12345678, false}, {87654321, false}, {99999998, true},  {100000000, false},
        {0x7FFFFFF, false}, {UINT32_MAX, false}, {20202021, true}, {11111112, true},  {12345679, true},
        {22222221, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.passcode);
        EXPECT_EQ(SetupPayload::IsValidSetupPIN(c.passcode), c.valid);
        // Neither code is made for a forbidden passcode.
        SetupPayload payload = Vectors()[0].payload;
        payload.setUpPINCode = c.passcode;
        char buffer[kQRCodeBufferSize];
        MutableCharSpan qr(buffer), manual(buffer);
        const CHIP_ERROR expected = c.valid ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
        EXPECT_EQ(QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(qr), expected);
        EXPECT_EQ(ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(manual), expected);
    }
}

// A QR text of any field values, valid or not: the bits packed least significant first.
std::string RawQRCode(uint32_t version, uint32_t vendor, uint32_t product, uint32_t flow, uint32_t rendezvous,
                      uint32_t discriminator, uint32_t passcode, uint32_t padding = 0, std::vector<uint8_t> extra = {}) {
    const uint32_t fields[][2] = {{version, 3},      {vendor, 16},   {product, 16}, {flow, 2},
                                  {rendezvous, 8},   {discriminator, 12}, {passcode, 27}, {padding, 4}};
    std::vector<uint8_t> bytes(11);
    size_t bit = 0;
    for(const auto& field : fields) {
        for(uint32_t i = 0; i < field[1]; i++, bit++) bytes[bit / 8] |= uint8_t(((field[0] >> i) & 1) << (bit % 8));
    }
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    std::string text(bytes.size() * 2, '\0');
    MutableCharSpan span(text.data(), text.size());
    EXPECT_EQ(base38Encode(ByteSpan(bytes.data(), bytes.size()), span), CHIP_NO_ERROR);
    return "MT:" + std::string(span.data(), span.size());
}

TEST(MatterSetupPayload, QRCodeParserRefusesWhatNoDeviceMayShow) {
    // The packing helper agrees with the generator.
    ASSERT_EQ(RawQRCode(0, 0xFFF1, 0x8000, 0, 4, 3840, 20202021), "MT:Y.K90AFN00KA0648G00");
    struct Case {
        const char* name;
        std::string text;
        CHIP_ERROR expected;
    };
    const Case cases[] = {
        {"empty", "", CHIP_ERROR_INVALID_STRING_LENGTH},
        {"prefix only", "MT:", CHIP_ERROR_INVALID_STRING_LENGTH},
        {"other prefix", "mt:Y.K90AFN00KA0648G00", CHIP_ERROR_INVALID_ARGUMENT},
        {"character outside the alphabet", "MT:Y.K90AFN00KA0648g00", CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"two payloads", "MT:Y.K90AFN00KA0648G00*Y.K90AFN00KA0648G00", CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"a last group of one character", "MT:Y.K90AFN00KA0648G0000", CHIP_ERROR_INVALID_STRING_LENGTH},
        {"a last group of three characters", "MT:Y.K90AFN00KA0648G0", CHIP_ERROR_INVALID_STRING_LENGTH},
        {"a group beyond 24 bits", "MT:.....FN00KA0648G00", CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"a last pair beyond 16 bits", "MT:Y.K90AFN00KA064....", CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"fewer than 88 bits", "MT:Y.K90AFN00KA064", CHIP_ERROR_INVALID_STRING_LENGTH},
        {"longer than one payload may be", "MT:" + std::string(255, '0'), CHIP_ERROR_INVALID_STRING_LENGTH},
        {"version 1", RawQRCode(1, 0xFFF1, 0x8000, 0, 4, 3840, 20202021), CHIP_ERROR_INVALID_ARGUMENT},
        {"reserved flow", RawQRCode(0, 0xFFF1, 0x8000, 3, 4, 3840, 20202021), CHIP_ERROR_INVALID_ARGUMENT},
        {"unknown discovery capability", RawQRCode(0, 0xFFF1, 0x8000, 0, 0x24, 3840, 20202021),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"forbidden passcode", RawQRCode(0, 0xFFF1, 0x8000, 0, 4, 3840, 11111111), CHIP_ERROR_INVALID_ARGUMENT},
        {"passcode above the range", RawQRCode(0, 0xFFF1, 0x8000, 0, 4, 3840, 0x7FFFFFF), CHIP_ERROR_INVALID_ARGUMENT},
        {"zero passcode", RawQRCode(0, 0xFFF1, 0x8000, 0, 4, 3840, 0), CHIP_ERROR_INVALID_ARGUMENT},
        // Accepted: padding bits and optional data after the fixed part are not interpreted.
        {"padding set", RawQRCode(0, 0xFFF1, 0x8000, 0, 4, 3840, 20202021, 0xF), CHIP_NO_ERROR},
        {"optional data", RawQRCode(0, 0xFFF1, 0x8000, 0, 4, 3840, 20202021, 0, {0x15, 0x24, 0x01, 0x2A, 0x18}),
         CHIP_NO_ERROR},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupPayload payload = Vectors()[2].payload;
        const SetupPayload before = payload;
        EXPECT_EQ(ParseQR(c.text, payload), c.expected);
        if(c.expected.IsSuccess()) {
            EXPECT_EQ(payload, Vectors()[0].payload);
        } else {
            EXPECT_EQ(payload, before); // untouched
        }
    }
}

// Digits with their check digit appended.
std::string WithCheck(const std::string& digits) {
    return digits + Verhoeff10::ComputeCheckChar(digits.data(), digits.size());
}

TEST(MatterSetupPayload, ManualCodeParserRefusesWhatNoDeviceMayShow) {
    struct Case {
        const char* name;
        std::string text;
        CHIP_ERROR expected;
    };
    const Case cases[] = {
        {"grouped with hyphens", "3497-011-2332", CHIP_NO_ERROR},
        {"grouped with spaces", "3497 011 2332", CHIP_NO_ERROR},
        {"empty", "", CHIP_ERROR_INVALID_STRING_LENGTH},
        {"ten digits", "3497011233", CHIP_ERROR_INVALID_STRING_LENGTH},
        {"twelve digits", WithCheck("34970112332"), CHIP_ERROR_INVALID_STRING_LENGTH},
        {"twenty-two digits", WithCheck("749701123365521327687"), CHIP_ERROR_INVALID_STRING_LENGTH},
        {"a letter", "3497O112332", CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"another separator", "3497.011.2332", CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"wrong check digit", "34970112333", CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"two digits swapped", "43970112332", CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"version bit set", WithCheck("8497011233"), CHIP_ERROR_INVALID_ARGUMENT},
        {"ids announced but absent", WithCheck("7497011233"), CHIP_ERROR_INVALID_ARGUMENT},
        {"ids present but not announced", WithCheck("34970112336552132768"), CHIP_ERROR_INVALID_ARGUMENT},
        {"second group beyond 16 bits", WithCheck("3999991233"), CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"third group beyond 13 bits", WithCheck("3497019999"), CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"vendor id beyond 16 bits", WithCheck("74970112339999932768"), CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"product id beyond 16 bits", WithCheck("74970112336552199999"), CHIP_ERROR_INVALID_INTEGER_VALUE},
        // 12345678 is 753 << 14 | 8526; 0 is all zeros.
        {"forbidden passcode", WithCheck("0085260753"), CHIP_ERROR_INVALID_ARGUMENT},
        {"zero passcode", WithCheck("0000000000"), CHIP_ERROR_INVALID_ARGUMENT},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupPayload payload = Vectors()[2].payload;
        const SetupPayload before = payload;
        EXPECT_EQ(ParseManual(c.text, payload), c.expected);
        if(c.expected.IsSuccess()) {
            EXPECT_EQ(payload.setUpPINCode, 20202021u);
        } else {
            EXPECT_EQ(payload, before); // untouched
        }
    }
}

TEST(MatterSetupPayload, CheckDigitCatchesEveryTypingSlip) {
    const std::string code = "749701123365521327687";
    ASSERT_TRUE(Verhoeff10::ValidateCheckChar(code.data(), code.size()));
    for(size_t i = 0; i < code.size(); i++) {
        for(char d = '0'; d <= '9'; d++) {
            if(d == code[i]) continue;
            std::string slip = code;
            slip[i] = d;
            EXPECT_FALSE(Verhoeff10::ValidateCheckChar(slip.data(), slip.size())) << slip;
        }
        if(i + 1 < code.size() && code[i] != code[i + 1]) {
            std::string swapped = code;
            std::swap(swapped[i], swapped[i + 1]);
            EXPECT_FALSE(Verhoeff10::ValidateCheckChar(swapped.data(), swapped.size())) << swapped;
        }
    }
    EXPECT_EQ(Verhoeff10::ComputeCheckChar("12a", 3), 0);
    EXPECT_FALSE(Verhoeff10::ValidateCheckChar("", 0));
}

TEST(MatterSetupPayload, Base38RoundTripsEveryLength) {
    std::vector<uint8_t> bytes;
    for(size_t length = 0; length <= 12; length++) {
        std::string text(base38EncodedLength(length), '\0');
        MutableCharSpan encoded(text.data(), text.size());
        ASSERT_EQ(base38Encode(ByteSpan(bytes.data(), bytes.size()), encoded), CHIP_NO_ERROR);
        EXPECT_EQ(encoded.size(), text.size());
        std::vector<uint8_t> back(length);
        MutableByteSpan decoded(back.data(), back.size());
        ASSERT_EQ(base38Decode(CharSpan(text.data(), text.size()), decoded), CHIP_NO_ERROR) << text;
        EXPECT_EQ(decoded.size(), length);
        EXPECT_EQ(back, bytes);
        if(length > 0) {
            // One byte of room short: refused, on both sides.
            MutableCharSpan shortText(text.data(), text.size() - 1);
            EXPECT_EQ(base38Encode(ByteSpan(bytes.data(), bytes.size()), shortText), CHIP_ERROR_BUFFER_TOO_SMALL);
            MutableByteSpan shortBytes(back.data(), length - 1);
            EXPECT_EQ(base38Decode(CharSpan(text.data(), text.size()), shortBytes), CHIP_ERROR_BUFFER_TOO_SMALL);
        }
        bytes.push_back(uint8_t(0xFF - 37 * length)); // high bytes reach the top groups
    }
    EXPECT_EQ(base38EncodedLength(11), 19u);
}

} // namespace
