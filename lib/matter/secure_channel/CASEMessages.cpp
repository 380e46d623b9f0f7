#include "matter/secure_channel/CASEMessages.h"

#include "matter/core/CHIPEncoding.h"
#include "matter/core/TLVReader.h"
#include "matter/core/TLVWriter.h"
#include "matter/credentials/CHIPCert.h"

namespace chip::CASE {

using namespace TLV;

namespace {

enum : uint8_t {
    kTag_SessionParams_Idle = 1,
    kTag_SessionParams_Active = 2,
    kTag_SessionParams_ActiveThreshold = 3,
};

// Reads a byte string under `tag`, of exactly `length` bytes unless `length` is 0.
CHIP_ERROR GetBytes(TLVReader& reader, uint8_t tag, ByteSpan& out, size_t length = 0) {
    ReturnErrorOnFailure(reader.Expect(kTLVType_ByteString, ContextTag(tag)));
    ReturnErrorOnFailure(reader.Get(out));
    VerifyOrReturnError(length == 0 || out.size() == length, CHIP_ERROR_INVALID_TLV_ELEMENT);
    return CHIP_NO_ERROR;
}

// The current element is the parameters' structure. Unknown members are skipped (newer
// peers announce more).
CHIP_ERROR ParseSessionParameters(TLVReader& reader, SessionParameters& params) {
    ReturnErrorOnFailure(reader.Expect(kTLVType_Structure, reader.GetTag()));
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    params.present = true;
    CHIP_ERROR err;
    while((err = reader.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(IsContextTag(reader.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
        switch(TagNumFromTag(reader.GetTag())) {
        case kTag_SessionParams_Idle:
            ReturnErrorOnFailure(reader.Get(params.mrp.idleRetransTimeout));
            break;
        case kTag_SessionParams_Active:
            ReturnErrorOnFailure(reader.Get(params.mrp.activeRetransTimeout));
            break;
        case kTag_SessionParams_ActiveThreshold:
            ReturnErrorOnFailure(reader.Get(params.mrp.activeThresholdTime));
            break;
        default:
            break;
        }
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return reader.ExitContainer(outer);
}

CHIP_ERROR PutSessionParameters(TLVWriter& writer, uint8_t tag, const SessionParameters& params) {
    if(!params.present) return CHIP_NO_ERROR;
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(tag), kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(kTag_SessionParams_Idle), params.mrp.idleRetransTimeout));
    ReturnErrorOnFailure(writer.Put(ContextTag(kTag_SessionParams_Active), params.mrp.activeRetransTimeout));
    ReturnErrorOnFailure(writer.Put(ContextTag(kTag_SessionParams_ActiveThreshold), params.mrp.activeThresholdTime));
    return writer.EndContainer(outer);
}

// Opens the message's anonymous structure.
CHIP_ERROR Open(TLVReader& reader, const ByteSpan& message, TLVType& outer) {
    reader.Init(message);
    ReturnErrorOnFailure(reader.Next(kTLVType_Structure, AnonymousTag()));
    return reader.EnterContainer(outer);
}

// The end of the structure (skipping members this side does not know, after the known ones),
// and nothing after it.
CHIP_ERROR Close(TLVReader& reader, TLVType outer, CHIP_ERROR err) {
    while(err == CHIP_NO_ERROR) {
        VerifyOrReturnError(IsContextTag(reader.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
        err = reader.Next();
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    return reader.Next() == CHIP_ERROR_END_OF_TLV ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

// The next element, which must carry `tag` (CHIP_ERROR_END_OF_TLV passes through).
CHIP_ERROR NextTag(TLVReader& reader, uint8_t tag) {
    ReturnErrorOnFailure(reader.Next());
    return reader.GetTag() == ContextTag(tag) ? CHIP_NO_ERROR : CHIP_ERROR_UNEXPECTED_TLV_ELEMENT;
}

template <typename F>
CHIP_ERROR Write(MutableByteSpan& out, F&& body) {
    TLVWriter writer;
    writer.Init(out);
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(body(writer));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    out.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

} // namespace

CHIP_ERROR ParseSigma1(const ByteSpan& message, Sigma1& out) {
    out = Sigma1();
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(Open(reader, message, outer));
    ReturnErrorOnFailure(NextTag(reader, 1));
    ReturnErrorOnFailure(GetBytes(reader, 1, out.initiatorRandom, kRandomLength));
    ReturnErrorOnFailure(NextTag(reader, 2));
    ReturnErrorOnFailure(reader.Expect(kTLVType_UnsignedInteger, ContextTag(2)));
    ReturnErrorOnFailure(reader.Get(out.initiatorSessionId));
    ReturnErrorOnFailure(NextTag(reader, 3));
    ReturnErrorOnFailure(GetBytes(reader, 3, out.destinationId, kDestinationIdLength));
    ReturnErrorOnFailure(NextTag(reader, 4));
    ReturnErrorOnFailure(GetBytes(reader, 4, out.initiatorEphPubKey, Crypto::kP256_PublicKey_Length));
    CHIP_ERROR err = reader.Next();
    if(err == CHIP_NO_ERROR && reader.GetTag() == ContextTag(5)) {
        ReturnErrorOnFailure(ParseSessionParameters(reader, out.params));
        err = reader.Next();
    }
    if(err == CHIP_NO_ERROR && reader.GetTag() == ContextTag(6)) {
        ReturnErrorOnFailure(GetBytes(reader, 6, out.resumptionId, kResumptionIdLength));
        err = reader.Next();
    }
    if(err == CHIP_NO_ERROR && reader.GetTag() == ContextTag(7)) {
        ReturnErrorOnFailure(GetBytes(reader, 7, out.initiatorResumeMIC, kMICLength));
        err = reader.Next();
    }
    // Resumption takes both or neither.
    VerifyOrReturnError(out.resumptionId.empty() == out.initiatorResumeMIC.empty(), CHIP_ERROR_INVALID_CASE_PARAMETER);
    return Close(reader, outer, err);
}

CHIP_ERROR EncodeSigma1(const Sigma1& in, MutableByteSpan& out) {
    return Write(out, [&](TLVWriter& writer) -> CHIP_ERROR {
        ReturnErrorOnFailure(writer.Put(ContextTag(1), in.initiatorRandom));
        ReturnErrorOnFailure(writer.Put(ContextTag(2), in.initiatorSessionId));
        ReturnErrorOnFailure(writer.Put(ContextTag(3), in.destinationId));
        ReturnErrorOnFailure(writer.Put(ContextTag(4), in.initiatorEphPubKey));
        ReturnErrorOnFailure(PutSessionParameters(writer, 5, in.params));
        if(!in.resumptionId.empty()) ReturnErrorOnFailure(writer.Put(ContextTag(6), in.resumptionId));
        if(!in.initiatorResumeMIC.empty()) ReturnErrorOnFailure(writer.Put(ContextTag(7), in.initiatorResumeMIC));
        return CHIP_NO_ERROR;
    });
}

CHIP_ERROR ParseSigma2(const ByteSpan& message, Sigma2& out) {
    out = Sigma2();
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(Open(reader, message, outer));
    ReturnErrorOnFailure(NextTag(reader, 1));
    ReturnErrorOnFailure(GetBytes(reader, 1, out.responderRandom, kRandomLength));
    ReturnErrorOnFailure(NextTag(reader, 2));
    ReturnErrorOnFailure(reader.Get(out.responderSessionId));
    ReturnErrorOnFailure(NextTag(reader, 3));
    ReturnErrorOnFailure(GetBytes(reader, 3, out.responderEphPubKey, Crypto::kP256_PublicKey_Length));
    ReturnErrorOnFailure(NextTag(reader, 4));
    ReturnErrorOnFailure(GetBytes(reader, 4, out.encrypted2));
    VerifyOrReturnError(out.encrypted2.size() > kMICLength, CHIP_ERROR_INVALID_TLV_ELEMENT);
    CHIP_ERROR err = reader.Next();
    if(err == CHIP_NO_ERROR && reader.GetTag() == ContextTag(5)) {
        ReturnErrorOnFailure(ParseSessionParameters(reader, out.params));
        err = reader.Next();
    }
    return Close(reader, outer, err);
}

CHIP_ERROR EncodeSigma2(const Sigma2& in, MutableByteSpan& out) {
    return Write(out, [&](TLVWriter& writer) -> CHIP_ERROR {
        ReturnErrorOnFailure(writer.Put(ContextTag(1), in.responderRandom));
        ReturnErrorOnFailure(writer.Put(ContextTag(2), in.responderSessionId));
        ReturnErrorOnFailure(writer.Put(ContextTag(3), in.responderEphPubKey));
        ReturnErrorOnFailure(writer.Put(ContextTag(4), in.encrypted2));
        return PutSessionParameters(writer, 5, in.params);
    });
}

CHIP_ERROR ParseSigma2Resume(const ByteSpan& message, Sigma2Resume& out) {
    out = Sigma2Resume();
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(Open(reader, message, outer));
    ReturnErrorOnFailure(NextTag(reader, 1));
    ReturnErrorOnFailure(GetBytes(reader, 1, out.resumptionId, kResumptionIdLength));
    ReturnErrorOnFailure(NextTag(reader, 2));
    ReturnErrorOnFailure(GetBytes(reader, 2, out.sigma2ResumeMIC, kMICLength));
    ReturnErrorOnFailure(NextTag(reader, 3));
    ReturnErrorOnFailure(reader.Get(out.responderSessionId));
    CHIP_ERROR err = reader.Next();
    if(err == CHIP_NO_ERROR && reader.GetTag() == ContextTag(4)) {
        ReturnErrorOnFailure(ParseSessionParameters(reader, out.params));
        err = reader.Next();
    }
    return Close(reader, outer, err);
}

CHIP_ERROR EncodeSigma2Resume(const Sigma2Resume& in, MutableByteSpan& out) {
    return Write(out, [&](TLVWriter& writer) -> CHIP_ERROR {
        ReturnErrorOnFailure(writer.Put(ContextTag(1), in.resumptionId));
        ReturnErrorOnFailure(writer.Put(ContextTag(2), in.sigma2ResumeMIC));
        ReturnErrorOnFailure(writer.Put(ContextTag(3), in.responderSessionId));
        return PutSessionParameters(writer, 4, in.params);
    });
}

CHIP_ERROR ParseSigma3(const ByteSpan& message, Sigma3& out) {
    out = Sigma3();
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(Open(reader, message, outer));
    ReturnErrorOnFailure(NextTag(reader, 1));
    ReturnErrorOnFailure(GetBytes(reader, 1, out.encrypted3));
    VerifyOrReturnError(out.encrypted3.size() > kMICLength, CHIP_ERROR_INVALID_TLV_ELEMENT);
    return Close(reader, outer, reader.Next());
}

CHIP_ERROR EncodeSigma3(const Sigma3& in, MutableByteSpan& out) {
    return Write(out, [&](TLVWriter& writer) { return writer.Put(ContextTag(1), in.encrypted3); });
}

CHIP_ERROR ParseTBEData(const ByteSpan& data, bool expectResumptionId, TBEData& out) {
    out = TBEData();
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(Open(reader, data, outer));
    ReturnErrorOnFailure(NextTag(reader, 1));
    ReturnErrorOnFailure(GetBytes(reader, 1, out.noc));
    VerifyOrReturnError(out.noc.size() <= Credentials::kMaxCHIPCertLength, CHIP_ERROR_INVALID_TLV_ELEMENT);
    ReturnErrorOnFailure(reader.Next());
    if(reader.GetTag() == ContextTag(2)) {
        ReturnErrorOnFailure(GetBytes(reader, 2, out.icac));
        VerifyOrReturnError(!out.icac.empty() && out.icac.size() <= Credentials::kMaxCHIPCertLength,
                            CHIP_ERROR_INVALID_TLV_ELEMENT);
        ReturnErrorOnFailure(reader.Next());
    }
    VerifyOrReturnError(reader.GetTag() == ContextTag(3), CHIP_ERROR_UNEXPECTED_TLV_ELEMENT);
    ReturnErrorOnFailure(GetBytes(reader, 3, out.signature, kSignatureLength));
    CHIP_ERROR err = reader.Next();
    if(expectResumptionId) {
        ReturnErrorOnFailure(err);
        VerifyOrReturnError(reader.GetTag() == ContextTag(4), CHIP_ERROR_UNEXPECTED_TLV_ELEMENT);
        ReturnErrorOnFailure(GetBytes(reader, 4, out.resumptionId, kResumptionIdLength));
        err = reader.Next();
    }
    return Close(reader, outer, err);
}

CHIP_ERROR EncodeTBEData(const TBEData& in, MutableByteSpan& out) {
    return Write(out, [&](TLVWriter& writer) -> CHIP_ERROR {
        ReturnErrorOnFailure(writer.Put(ContextTag(1), in.noc));
        if(!in.icac.empty()) ReturnErrorOnFailure(writer.Put(ContextTag(2), in.icac));
        ReturnErrorOnFailure(writer.Put(ContextTag(3), in.signature));
        if(!in.resumptionId.empty()) ReturnErrorOnFailure(writer.Put(ContextTag(4), in.resumptionId));
        return CHIP_NO_ERROR;
    });
}

CHIP_ERROR EncodeTBSData(const ByteSpan& noc, const ByteSpan& icac, const ByteSpan& senderEphPubKey,
                         const ByteSpan& receiverEphPubKey, MutableByteSpan& out) {
    return Write(out, [&](TLVWriter& writer) -> CHIP_ERROR {
        ReturnErrorOnFailure(writer.Put(ContextTag(1), noc));
        if(!icac.empty()) ReturnErrorOnFailure(writer.Put(ContextTag(2), icac));
        ReturnErrorOnFailure(writer.Put(ContextTag(3), senderEphPubKey));
        return writer.Put(ContextTag(4), receiverEphPubKey);
    });
}

CHIP_ERROR StatusReport::Encode(MutableByteSpan& out) const {
    VerifyOrReturnError(out.size() >= kLength, CHIP_ERROR_BUFFER_TOO_SMALL);
    Encoding::LittleEndian::Put16(out.data(), generalCode);
    Encoding::LittleEndian::Put32(out.data() + 2, protocolId);
    Encoding::LittleEndian::Put16(out.data() + 6, protocolCode);
    out.reduce_size(kLength);
    return CHIP_NO_ERROR;
}

CHIP_ERROR StatusReport::Parse(const ByteSpan& message, StatusReport& out) {
    VerifyOrReturnError(message.size() >= kLength, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    out.generalCode = Encoding::LittleEndian::Get16(message.data());
    out.protocolId = Encoding::LittleEndian::Get32(message.data() + 2);
    out.protocolCode = Encoding::LittleEndian::Get16(message.data() + 6);
    return CHIP_NO_ERROR;
}

} // namespace chip::CASE
