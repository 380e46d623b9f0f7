// Matter TLV from a peer: any bytes through the reader, entering every container, and what was
// read written again.
//
// The first byte is the mode: bit 0 gives both sides an implicit profile (so the short profile
// tag forms read), bit 1 makes the copy below use CopyElement instead of the typed writes. The
// rest is the TLV.
//
// Findings: a crash or sanitizer report; an element said to reach past the input; a well-formed
// input whose copy is refused, reads back differently, or is not already in the writer's own
// form (writing the copy again must give the same bytes); a typed read that succeeds on the
// wrong type.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "matter/core/TLV.h"

namespace {

using namespace chip;
using namespace chip::TLV;

constexpr uint32_t kImplicitProfile = 0xFFF1'DEED;

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "matter_tlv_fuzz: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if(!ok) finding(what);
}

// What the reader said about one element, or the end of a container (type NotSpecified).
struct Record {
    TLVType type = kTLVType_NotSpecified;
    Tag tag;
    uint64_t bits = 0; // integer, boolean or the float's bits
    bool single = false;
    std::string data;
    bool operator==(const Record&) const = default;
};

// Reads the current element every way there is; exactly one typed read must succeed.
Record Inspect(const TLVReader& reader) {
    Record r;
    r.type = reader.GetType();
    r.tag = reader.GetTag();
    int64_t i = 0;
    uint64_t u = 0;
    bool b = false;
    float f = 0;
    double d = 0;
    ByteSpan bytes;
    CharSpan text;
    const bool gotSigned = reader.Get(i).IsSuccess();
    const bool gotUnsigned = reader.Get(u).IsSuccess();
    const bool gotBool = reader.Get(b).IsSuccess();
    const bool gotFloat = reader.Get(f).IsSuccess();
    const bool gotDouble = reader.Get(d).IsSuccess();
    const bool gotBytes = reader.Get(bytes).IsSuccess();
    const bool gotText = reader.Get(text).IsSuccess();
    check(gotSigned == (r.type == kTLVType_SignedInteger), "signed read and type disagree");
    check(gotUnsigned == (r.type == kTLVType_UnsignedInteger), "unsigned read and type disagree");
    check(gotBool == (r.type == kTLVType_Boolean), "boolean read and type disagree");
    check(gotDouble == (r.type == kTLVType_FloatingPointNumber), "double read and type disagree");
    check(!gotFloat || gotDouble, "a float that is no double");
    check(gotBytes == (r.type == kTLVType_ByteString), "octet read and type disagree");
    check(gotText == (r.type == kTLVType_UTF8String), "text read and type disagree");
    if(gotSigned) r.bits = uint64_t(i);
    if(gotUnsigned) r.bits = u;
    if(gotBool) r.bits = b;
    if(gotFloat) {
        uint32_t single;
        std::memcpy(&single, &f, sizeof(single));
        r.bits = single;
        r.single = true;
    } else if(gotDouble) {
        std::memcpy(&r.bits, &d, sizeof(d));
    }
    if(gotBytes) r.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if(gotText) r.data.assign(text.data(), text.size());
    check(reader.GetLength() == r.data.size(), "length and string disagree");
    // The narrow reads may refuse a value, never accept a wrong one.
    int8_t i8 = 0;
    if(reader.Get(i8).IsSuccess()) check(gotSigned && i8 == i, "a narrow signed read changed the value");
    uint16_t u16 = 0;
    if(reader.Get(u16).IsSuccess()) check(gotUnsigned && u16 == u, "a narrow unsigned read changed the value");
    return r;
}

// Writes one element as the typed writes would.
CHIP_ERROR Put(TLVWriter& writer, const Record& r, TLVType& outer) {
    switch(r.type) {
    case kTLVType_SignedInteger:
        return writer.Put(r.tag, int64_t(r.bits));
    case kTLVType_UnsignedInteger:
        return writer.Put(r.tag, r.bits);
    case kTLVType_Boolean:
        return writer.PutBoolean(r.tag, r.bits != 0);
    case kTLVType_FloatingPointNumber:
        if(r.single) {
            float f;
            const uint32_t single = uint32_t(r.bits);
            std::memcpy(&f, &single, sizeof(f));
            return writer.Put(r.tag, f);
        } else {
            double d;
            std::memcpy(&d, &r.bits, sizeof(d));
            return writer.Put(r.tag, d);
        }
    case kTLVType_UTF8String:
        return writer.PutString(r.tag, r.data.data(), r.data.size());
    case kTLVType_ByteString:
        return writer.PutBytes(r.tag, reinterpret_cast<const uint8_t*>(r.data.data()), r.data.size());
    case kTLVType_Null:
        return writer.PutNull(r.tag);
    default:
        return writer.StartContainer(r.tag, r.type, outer);
    }
}

// Walks everything, entering every container, into `records`; with a writer, copies each
// element as it goes (CopyElement copies the top-level elements whole). A loop with its own
// stack: the input decides the depth.
CHIP_ERROR Walk(const std::vector<uint8_t>& input, bool implicit, std::vector<Record>& records, TLVWriter* writer,
                bool copyWhole) {
    TLVReader reader;
    reader.Init(input.data(), input.size());
    if(implicit) reader.ImplicitProfileId = kImplicitProfile;
    std::vector<TLVType> readerOuter, writerOuter;
    for(;;) {
        const CHIP_ERROR err = reader.Next();
        check(reader.GetLengthRead() <= input.size(), "an element past the input");
        if(err == CHIP_ERROR_END_OF_TLV) {
            if(readerOuter.empty()) return CHIP_NO_ERROR;
            records.push_back(Record());
            ReturnErrorOnFailure(reader.ExitContainer(readerOuter.back()));
            readerOuter.pop_back();
            if(writer && !copyWhole) {
                check(writer->EndContainer(writerOuter.back()).IsSuccess(), "a container's end refused");
                writerOuter.pop_back();
            }
            continue;
        }
        ReturnErrorOnFailure(err);
        const Record r = Inspect(reader);
        records.push_back(r);
        if(writer) {
            if(copyWhole) {
                if(readerOuter.empty()) {
                    // Copying a container passes over it first, so a malformed one is refused here.
                    const CHIP_ERROR copied = writer->CopyElement(reader);
                    TLVReader probe = reader;
                    check(copied.IsSuccess() == probe.Skip().IsSuccess(), "a well-formed element not copied");
                    ReturnErrorOnFailure(copied);
                }
            } else {
                TLVType outer;
                check(Put(*writer, r, outer).IsSuccess(), "a well-read element not written");
                if(TLVTypeIsContainer(r.type)) writerOuter.push_back(outer);
            }
        }
        if(TLVTypeIsContainer(r.type)) {
            TLVType outer;
            ReturnErrorOnFailure(reader.EnterContainer(outer));
            readerOuter.push_back(outer);
        }
    }
}

// The input read again while passing over every container: must not do anything unsafe.
void SkipAll(const std::vector<uint8_t>& input, bool implicit) {
    TLVReader reader;
    reader.Init(input.data(), input.size());
    if(implicit) reader.ImplicitProfileId = kImplicitProfile;
    while(reader.Next().IsSuccess()) check(reader.GetLengthRead() <= input.size(), "a skip past the input");
}

std::vector<uint8_t> Copy(const std::vector<uint8_t>& input, bool implicit, bool copyWhole,
                          std::vector<Record>& records) {
    // Each element is written no larger than it was read (smallest forms), and each container
    // opened sets aside a byte for an end the input may lack: twice the input is room enough.
    std::vector<uint8_t> out(2 * input.size());
    TLVWriter writer;
    writer.Init(out.data(), out.size());
    if(implicit) writer.ImplicitProfileId = kImplicitProfile;
    if(!Walk(input, implicit, records, &writer, copyWhole).IsSuccess()) {
        records.clear();
        return {};
    }
    check(writer.Finalize().IsSuccess(), "a copy left a container open");
    check(writer.GetLengthWritten() <= input.size(), "a copy larger than what it copies");
    out.resize(writer.GetLengthWritten());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    const bool implicit = data[0] & 0x01;
    const bool copyWhole = data[0] & 0x02;
    const std::vector<uint8_t> input(data + 1, data + size); // exactly sized
    SkipAll(input, implicit);

    std::vector<Record> read;
    const std::vector<uint8_t> copy = Copy(input, implicit, copyWhole, read);
    if(read.empty()) return 0; // malformed, or nothing in it

    std::vector<Record> reread;
    const std::vector<uint8_t> again = Copy(copy, implicit, false, reread);
    check(reread == read, "the copy reads differently");
    if(!copyWhole) check(again == copy, "the copy is not in the writer's own form");
    return 0;
}
