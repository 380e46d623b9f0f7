// Matter TLV: reference encodings from an independent implementation, round trips of every type
// and tag form, malformed inputs, and the reader's and writer's rules.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "matter/core/TLV.h"

namespace {

using namespace chip;
using namespace chip::TLV;
using Bytes = std::vector<uint8_t>;

// Spaces in the text only group the bytes for the eye.
Bytes FromHex(std::string hex) {
    std::erase(hex, ' ');
    Bytes out;
    for(size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One element as a test describes it: a scalar, the start of a container or its end.
struct Elem {
    enum Kind { kSigned, kUnsigned, kBool, kFloat, kDouble, kString, kBytes, kNull, kStart, kEnd } kind;
    Tag tag;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::string s;
    TLVType container = kTLVType_NotSpecified;

    bool operator==(const Elem& o) const {
        return kind == o.kind && tag == o.tag && i == o.i && u == o.u && std::memcmp(&d, &o.d, sizeof(d)) == 0 &&
               s == o.s && container == o.container;
    }
};

Elem Make(Elem::Kind kind, Tag tag) {
    Elem e{};
    e.kind = kind;
    e.tag = tag;
    return e;
}
template <typename Field, typename Value>
Elem With(Elem e, Field Elem::*field, Value value) {
    e.*field = Field(value);
    return e;
}
Elem I(Tag t, int64_t v) { return With(Make(Elem::kSigned, t), &Elem::i, v); }
Elem U(Tag t, uint64_t v) { return With(Make(Elem::kUnsigned, t), &Elem::u, v); }
Elem B(Tag t, bool v) { return With(Make(Elem::kBool, t), &Elem::u, v); }
Elem F(Tag t, float v) { return With(Make(Elem::kFloat, t), &Elem::d, v); }
Elem D(Tag t, double v) { return With(Make(Elem::kDouble, t), &Elem::d, v); }
Elem S(Tag t, std::string v) { return With(Make(Elem::kString, t), &Elem::s, std::move(v)); }
Elem O(Tag t, std::string v) { return With(Make(Elem::kBytes, t), &Elem::s, std::move(v)); }
Elem N(Tag t) { return Make(Elem::kNull, t); }
Elem Start(Tag t, TLVType type) { return With(Make(Elem::kStart, t), &Elem::container, type); }
Elem End() { return Make(Elem::kEnd, AnonymousTag()); }

std::ostream& operator<<(std::ostream& os, const Elem& e) {
    return os << "{kind " << e.kind << " tag " << int(e.tag.GetKind()) << "/" << std::hex << e.tag.ProfileId() << "/"
              << e.tag.Number() << std::dec << " i " << e.i << " u " << e.u << " d " << e.d << " s '" << e.s << "'}";
}

CHIP_ERROR Write(TLVWriter& writer, const std::vector<Elem>& elems) {
    std::vector<TLVType> outer;
    for(const Elem& e : elems) {
        switch(e.kind) {
        case Elem::kSigned:
            ReturnErrorOnFailure(writer.Put(e.tag, e.i));
            break;
        case Elem::kUnsigned:
            ReturnErrorOnFailure(writer.Put(e.tag, e.u));
            break;
        case Elem::kBool:
            ReturnErrorOnFailure(writer.PutBoolean(e.tag, e.u != 0));
            break;
        case Elem::kFloat:
            ReturnErrorOnFailure(writer.Put(e.tag, float(e.d)));
            break;
        case Elem::kDouble:
            ReturnErrorOnFailure(writer.Put(e.tag, e.d));
            break;
        case Elem::kString:
            ReturnErrorOnFailure(writer.PutString(e.tag, e.s.data(), e.s.size()));
            break;
        case Elem::kBytes:
            ReturnErrorOnFailure(writer.PutBytes(e.tag, reinterpret_cast<const uint8_t*>(e.s.data()), e.s.size()));
            break;
        case Elem::kNull:
            ReturnErrorOnFailure(writer.PutNull(e.tag));
            break;
        case Elem::kStart:
            outer.push_back(kTLVType_NotSpecified);
            ReturnErrorOnFailure(writer.StartContainer(e.tag, e.container, outer.back()));
            break;
        case Elem::kEnd:
            ReturnErrorOnFailure(writer.EndContainer(outer.back()));
            outer.pop_back();
            break;
        }
    }
    return writer.Finalize();
}

// Measured first, then written into a buffer of exactly that size.
Bytes Encode(const std::vector<Elem>& elems, uint32_t implicitProfileId = kProfileIdNotSpecified) {
    TLVWriter counter;
    counter.Init(nullptr, SIZE_MAX);
    counter.ImplicitProfileId = implicitProfileId;
    EXPECT_EQ(Write(counter, elems), CHIP_NO_ERROR);
    Bytes out(counter.GetLengthWritten());
    TLVWriter writer;
    writer.Init(out.data(), out.size());
    writer.ImplicitProfileId = implicitProfileId;
    EXPECT_EQ(Write(writer, elems), CHIP_NO_ERROR);
    out.resize(writer.GetLengthWritten());
    return out;
}

// The reader's current element, as a test describes it.
CHIP_ERROR Describe(const TLVReader& reader, Elem& e) {
    e = Make(Elem::kNull, reader.GetTag());
    switch(reader.GetType()) {
    case kTLVType_SignedInteger:
        e.kind = Elem::kSigned;
        return reader.Get(e.i);
    case kTLVType_UnsignedInteger:
        e.kind = Elem::kUnsigned;
        return reader.Get(e.u);
    case kTLVType_Boolean: {
        bool v;
        e.kind = Elem::kBool;
        ReturnErrorOnFailure(reader.Get(v));
        e.u = v;
        return CHIP_NO_ERROR;
    }
    case kTLVType_FloatingPointNumber: {
        float single;
        if(reader.Get(single) == CHIP_NO_ERROR) {
            e.kind = Elem::kFloat;
            e.d = single;
            return CHIP_NO_ERROR;
        }
        e.kind = Elem::kDouble;
        return reader.Get(e.d);
    }
    case kTLVType_UTF8String: {
        CharSpan text;
        e.kind = Elem::kString;
        ReturnErrorOnFailure(reader.Get(text));
        e.s.assign(text.data(), text.size());
        return CHIP_NO_ERROR;
    }
    case kTLVType_ByteString: {
        ByteSpan bytes;
        e.kind = Elem::kBytes;
        ReturnErrorOnFailure(reader.Get(bytes));
        e.s.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return CHIP_NO_ERROR;
    }
    case kTLVType_Null:
        return CHIP_NO_ERROR;
    default:
        e.kind = Elem::kStart;
        e.container = reader.GetType();
        return CHIP_NO_ERROR;
    }
}

// Reads everything, entering every container; the first error other than the end. An element
// said to reach past the input's `size` bytes is an error of the reader (CHIP_ERROR_INTERNAL).
CHIP_ERROR ReadAll(TLVReader& reader, size_t size, std::vector<Elem>& out) {
    CHIP_ERROR err;
    while((err = reader.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(reader.GetLengthRead() <= size, CHIP_ERROR_INTERNAL);
        Elem e;
        ReturnErrorOnFailure(Describe(reader, e));
        out.push_back(e);
        if(e.kind == Elem::kStart) {
            TLVType outer;
            ReturnErrorOnFailure(reader.EnterContainer(outer));
            ReturnErrorOnFailure(ReadAll(reader, size, out));
            ReturnErrorOnFailure(reader.ExitContainer(outer));
            out.push_back(End());
        }
    }
    return err == CHIP_ERROR_END_OF_TLV ? CHIP_NO_ERROR : err;
}

std::vector<Elem> Decode(const Bytes& bytes, uint32_t implicitProfileId = kProfileIdNotSpecified) {
    TLVReader reader;
    reader.Init(bytes.data(), bytes.size());
    reader.ImplicitProfileId = implicitProfileId;
    std::vector<Elem> out;
    EXPECT_EQ(ReadAll(reader, bytes.size(), out), CHIP_NO_ERROR);
    return out;
}

// Walks the top level only, passing over every container unread.
CHIP_ERROR SkipAll(const Bytes& bytes) {
    TLVReader reader;
    reader.Init(bytes.data(), bytes.size());
    CHIP_ERROR err;
    while((err = reader.Next()) == CHIP_NO_ERROR) VerifyOrReturnError(reader.GetLengthRead() <= bytes.size(), CHIP_ERROR_INTERNAL);
    return err == CHIP_ERROR_END_OF_TLV ? CHIP_NO_ERROR : err;
}

CHIP_ERROR EnterAll(const Bytes& bytes) {
    TLVReader reader;
    reader.Init(bytes.data(), bytes.size());
    std::vector<Elem> ignored;
    return ReadAll(reader, bytes.size(), ignored);
}

constexpr uint32_t kTestProfile = 0xFFF1'DEED; // vendor 0xFFF1, profile 0xDEED

struct Vector {
    const char* name;
    std::vector<Elem> elems;
    const char* hex;
    uint32_t implicitProfileId = kProfileIdNotSpecified;
};

// Encodings checked against an independent implementation (the first eight from the task's
// own table, the rest produced by matter.js); the implicit forms follow from the same rules.
const std::vector<Vector>& Vectors() {
    static const std::vector<Vector> vectors = {
        {"false", {B(AnonymousTag(), false)}, "08"},
        {"true", {B(AnonymousTag(), true)}, "09"},
        {"signed 42", {I(AnonymousTag(), 42)}, "002a"},
        {"signed -17", {I(AnonymousTag(), -17)}, "00ef"},
        {"unsigned 42", {U(AnonymousTag(), 42)}, "042a"},
        {"Hello!", {S(AnonymousTag(), "Hello!")}, "0c0648656c6c6f21"},
        {"null", {N(AnonymousTag())}, "14"},
        {"{1: 42}", {Start(AnonymousTag(), kTLVType_Structure), U(ContextTag(1), 42), End()}, "152401 2a18"},
        {"[0, 1, 2]",
         {Start(AnonymousTag(), kTLVType_Array), U(AnonymousTag(), 0), U(AnonymousTag(), 1), U(AnonymousTag(), 2), End()},
         "16040004010402 18"},
        {"unsigned 300", {U(AnonymousTag(), 300)}, "052c01"},
        {"unsigned 70000", {U(AnonymousTag(), 70000)}, "0670110100"},
        {"unsigned 2^40", {U(AnonymousTag(), uint64_t(1) << 40)}, "070000000000010000"},
        {"signed 127", {I(AnonymousTag(), 127)}, "007f"},
        {"signed -129", {I(AnonymousTag(), -129)}, "017fff"},
        {"signed -40000", {I(AnonymousTag(), -40000)}, "02c063ffff"},
        {"signed -2^40", {I(AnonymousTag(), -(int64_t(1) << 40))}, "030000000000ffffff"},
        {"float 1.5", {F(AnonymousTag(), 1.5f)}, "0a0000c03f"},
        {"double -2.25", {D(AnonymousTag(), -2.25)}, "0b00000000000002c0"},
        {"octets", {O(AnonymousTag(), std::string("\x00\x01\x02", 3))}, "1003000102"},
        {"empty text", {S(AnonymousTag(), "")}, "0c00"},
        {"structure of bool, null, array of texts",
         {Start(AnonymousTag(), kTLVType_Structure), B(ContextTag(0), false), N(ContextTag(255)),
          Start(ContextTag(3), kTLVType_Array), S(AnonymousTag(), "ab"), S(AnonymousTag(), ""), End(), End()},
         "15280034ff36030c0261620c001818"},
        {"common profile, 2 bytes", {U(CommonTag(5), 1)}, "44050001"},
        {"common profile, 4 bytes", {U(CommonTag(0x12345), 1)}, "644523010001"},
        {"fully qualified, 6 bytes", {B(ProfileTag(0xFFF1, 0xDEED, 1), true)}, "c9f1ffedde0100"},
        {"fully qualified, 8 bytes", {U(ProfileTag(0xFFF1, 0xDEED, 0xAA55FEED), 7)}, "e4f1ffeddeedfe55aa07"},
        {"implicit profile, 2 bytes", {B(ProfileTag(kTestProfile, 1), true)}, "890100", kTestProfile},
        {"implicit profile, 4 bytes", {N(ProfileTag(kTestProfile, 0x12345))}, "b445230100", kTestProfile},
        {"list mixing tags",
         {Start(AnonymousTag(), kTLVType_List), U(AnonymousTag(), 1), U(ContextTag(2), 3), U(CommonTag(4), 5), End()},
         "17040124020344040005 18"},
    };
    return vectors;
}

TEST(MatterTlv, ReferenceEncodingsBothWays) {
    for(const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        const Bytes expected = FromHex(v.hex);
        EXPECT_EQ(Encode(v.elems, v.implicitProfileId), expected);
        EXPECT_EQ(Decode(expected, v.implicitProfileId), v.elems);
    }
}

TEST(MatterTlv, ReferenceEncodingsWithEveryLengthWidth) {
    // Lengths of 1, 2 and 4 bytes, chosen by the writer at their boundaries.
    struct Case {
        size_t length;
        uint8_t control;
    };
    for(const Case& c : {Case{255, 0x0C}, Case{256, 0x0D}, Case{65535, 0x0D}, Case{65536, 0x0E}}) {
        const std::string text(c.length, 'x');
        const Bytes bytes = Encode({S(AnonymousTag(), text), O(ContextTag(1), text)});
        ASSERT_GT(bytes.size(), 0u);
        EXPECT_EQ(bytes[0], c.control) << c.length;
        EXPECT_EQ(Decode(bytes), (std::vector<Elem>{S(AnonymousTag(), text), O(ContextTag(1), text)}));
    }
    // The 300-character text as matter.js wrote it: a 2-byte length, then the characters.
    std::string hex = "0d2c01";
    for(int i = 0; i < 300; i++) hex += "78";
    EXPECT_EQ(Encode({S(AnonymousTag(), std::string(300, 'x'))}), FromHex(hex));
    // An 8-byte length (no writer needs one, a reader must take it).
    EXPECT_EQ(Decode(FromHex("13030000000000000061 6263")), (std::vector<Elem>{O(AnonymousTag(), "abc")}));
}

TEST(MatterTlv, IntegersTakeTheSmallestEncoding) {
    struct Case {
        Elem elem;
        size_t size;
    };
    const Case cases[] = {
        {I(AnonymousTag(), 0), 2},          {I(AnonymousTag(), -128), 2},      {I(AnonymousTag(), 127), 2},
        {I(AnonymousTag(), 128), 3},        {I(AnonymousTag(), -129), 3},      {I(AnonymousTag(), 32767), 3},
        {I(AnonymousTag(), -32768), 3},     {I(AnonymousTag(), 32768), 5},     {I(AnonymousTag(), INT32_MIN), 5},
        {I(AnonymousTag(), INT32_MAX), 5},  {I(AnonymousTag(), int64_t(INT32_MIN) - 1), 9},
        {I(AnonymousTag(), INT64_MIN), 9},  {I(AnonymousTag(), INT64_MAX), 9}, {U(AnonymousTag(), 0), 2},
        {U(AnonymousTag(), 255), 2},        {U(AnonymousTag(), 256), 3},       {U(AnonymousTag(), 65535), 3},
        {U(AnonymousTag(), 65536), 5},      {U(AnonymousTag(), UINT32_MAX), 5},
        {U(AnonymousTag(), uint64_t(UINT32_MAX) + 1), 9},                      {U(AnonymousTag(), UINT64_MAX), 9},
    };
    for(const Case& c : cases) {
        const Bytes bytes = Encode({c.elem});
        EXPECT_EQ(bytes.size(), c.size) << c.elem;
        EXPECT_EQ(Decode(bytes), std::vector<Elem>{c.elem});
    }
}

TEST(MatterTlv, EveryTagFormRoundTrips) {
    const Tag tags[] = {
        AnonymousTag(),
        ContextTag(0),
        ContextTag(255),
        CommonTag(0),
        CommonTag(0xFFFF),
        CommonTag(0x10000),
        CommonTag(0xFFFF'FFFF),
        ProfileTag(kTestProfile, 0xFFFF),      // implicit, 2 bytes
        ProfileTag(kTestProfile, 0x10000),     // implicit, 4 bytes
        ProfileTag(0x1234, 0x5678, 0xFFFF),    // fully qualified, 6 bytes
        ProfileTag(0x1234, 0x5678, 0x1'0000), // fully qualified, 8 bytes
    };
    for(const Tag& tag : tags) {
        // Inside a list, where every tag form may stand; every value type under each.
        std::vector<Elem> elems = {Start(AnonymousTag(), kTLVType_List),
                                   I(tag, -5),
                                   U(tag, 5),
                                   B(tag, true),
                                   F(tag, -0.5f),
                                   D(tag, 1e300),
                                   S(tag, "t"),
                                   O(tag, "o"),
                                   N(tag),
                                   Start(tag, kTLVType_Structure),
                                   U(ContextTag(1), 1),
                                   End(),
                                   Start(tag, kTLVType_Array),
                                   End(),
                                   Start(tag, kTLVType_List),
                                   End(),
                                   End()};
        const Bytes bytes = Encode(elems, kTestProfile);
        EXPECT_EQ(Decode(bytes, kTestProfile), elems) << int(tag.GetKind()) << " " << tag.Number();
        // Without the implicit profile the short forms read as the profile's tags no more.
        const bool implicit = tag.GetKind() == Tag::Kind::kProfile && tag.ProfileId() == kTestProfile;
        EXPECT_EQ(EnterAll(bytes),
                  implicit ? CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG : CHIP_NO_ERROR);
    }
}

TEST(MatterTlv, MalformedInputIsAnErrorNeverAnOverread) {
    struct Case {
        const char* name;
        const char* hex;
        CHIP_ERROR entering; // reading into every container
        CHIP_ERROR skipping; // passing over the top level only
    };
    const Case cases[] = {
        {"reserved element type", "19", CHIP_ERROR_INVALID_TLV_ELEMENT, CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"reserved type with a tag", "ff", CHIP_ERROR_INVALID_TLV_ELEMENT, CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"value cut short", "0501", CHIP_ERROR_TLV_UNDERRUN, CHIP_ERROR_TLV_UNDERRUN},
        {"64-bit value cut short", "03ffffffffffffff", CHIP_ERROR_TLV_UNDERRUN, CHIP_ERROR_TLV_UNDERRUN},
        {"tag cut short", "24", CHIP_ERROR_TLV_UNDERRUN, CHIP_ERROR_TLV_UNDERRUN},
        {"fully qualified tag cut short", "c4f1ffed", CHIP_ERROR_TLV_UNDERRUN, CHIP_ERROR_TLV_UNDERRUN},
        {"length field cut short", "0d05", CHIP_ERROR_TLV_UNDERRUN, CHIP_ERROR_TLV_UNDERRUN},
        {"text longer than the input", "0c056162", CHIP_ERROR_TLV_UNDERRUN, CHIP_ERROR_TLV_UNDERRUN},
        {"32-bit length past the input", "12ffffffff00", CHIP_ERROR_TLV_UNDERRUN, CHIP_ERROR_TLV_UNDERRUN},
        {"64-bit length that would wrap a pointer", "13ffffffffffffffff00", CHIP_ERROR_TLV_UNDERRUN,
         CHIP_ERROR_TLV_UNDERRUN},
        {"structure never closed", "15240 12a", CHIP_ERROR_TLV_UNDERRUN, CHIP_ERROR_TLV_UNDERRUN},
        {"empty structure never closed", "15", CHIP_ERROR_TLV_UNDERRUN, CHIP_ERROR_TLV_UNDERRUN},
        {"nested container never closed", "153601 17 18 18", CHIP_ERROR_TLV_UNDERRUN, CHIP_ERROR_TLV_UNDERRUN},
        {"end of container at the top level", "18", CHIP_ERROR_INVALID_TLV_ELEMENT, CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"one end too many", "151818", CHIP_ERROR_INVALID_TLV_ELEMENT, CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"end of container with a tag", "153801", CHIP_ERROR_INVALID_TLV_TAG, CHIP_ERROR_INVALID_TLV_TAG},
        {"anonymous member of a structure", "150401 18", CHIP_ERROR_INVALID_TLV_TAG, CHIP_NO_ERROR},
        {"tagged element of an array", "16240101 18", CHIP_ERROR_INVALID_TLV_TAG, CHIP_NO_ERROR},
        {"implicit tag with no profile", "840100 01", CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG,
         CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG},
        {"bad element inside a skipped container", "152401 2a 19 18", CHIP_ERROR_INVALID_TLV_ELEMENT,
         CHIP_ERROR_INVALID_TLV_ELEMENT},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = FromHex(c.hex); // exactly sized: an over-read shows under AddressSanitizer
        EXPECT_EQ(EnterAll(bytes), c.entering);
        EXPECT_EQ(SkipAll(bytes), c.skipping);
    }
}

TEST(MatterTlv, EveryTruncationOfAMessageIsRefused) {
    const Bytes whole = Encode({Start(AnonymousTag(), kTLVType_Structure), U(ContextTag(0), 70000),
                                Start(ContextTag(1), kTLVType_List), S(ProfileTag(0x1234, 0x5678, 9), "abcdef"),
                                D(CommonTag(0x10000), 2.5), End(), Start(ContextTag(2), kTLVType_Array),
                                O(AnonymousTag(), std::string(300, 'z')), End(), End()});
    ASSERT_EQ(EnterAll(whole), CHIP_NO_ERROR);
    for(size_t length = 1; length < whole.size(); length++) {
        const Bytes prefix(whole.begin(), whole.begin() + long(length));
        EXPECT_NE(EnterAll(prefix), CHIP_NO_ERROR) << length;
        EXPECT_NE(SkipAll(prefix), CHIP_NO_ERROR) << length;
    }
}

TEST(MatterTlv, GetChecksTypeAndRange) {
    // Each input is a single element; the reader stands on it.
    struct Case {
        const char* hex;
        CHIP_ERROR (*get)(const TLVReader&);
        CHIP_ERROR expected;
    };
    const Case cases[] = {
        {"04ff", [](const TLVReader& r) { uint8_t v; return r.Get(v); }, CHIP_NO_ERROR},
        {"050001", [](const TLVReader& r) { uint8_t v; return r.Get(v); }, CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"050001", [](const TLVReader& r) { uint16_t v; return r.Get(v); }, CHIP_NO_ERROR},
        {"07ffffffffffffffff", [](const TLVReader& r) { uint32_t v; return r.Get(v); },
         CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"04ff", [](const TLVReader& r) { int16_t v; return r.Get(v); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"00ff", [](const TLVReader& r) { uint8_t v; return r.Get(v); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"0180ff", [](const TLVReader& r) { int8_t v; return r.Get(v); }, CHIP_NO_ERROR},     // -128
        {"017fff", [](const TLVReader& r) { int8_t v; return r.Get(v); }, CHIP_ERROR_INVALID_INTEGER_VALUE},
        {"0380ffffffffffffff", [](const TLVReader& r) { int8_t v; return r.Get(v); }, CHIP_NO_ERROR}, // wide -128
        {"09", [](const TLVReader& r) { uint8_t v; return r.Get(v); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"042a", [](const TLVReader& r) { bool v; return r.Get(v); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"0a0000c03f", [](const TLVReader& r) { double v; return r.Get(v); }, CHIP_NO_ERROR},
        {"0b00000000000002c0", [](const TLVReader& r) { float v; return r.Get(v); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"042a", [](const TLVReader& r) { double v; return r.Get(v); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"0c026869", [](const TLVReader& r) { ByteSpan v; return r.Get(v); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"10026869", [](const TLVReader& r) { CharSpan v; return r.Get(v); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"14", [](const TLVReader& r) { CharSpan v; return r.Get(v); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"0c026869", [](const TLVReader& r) { char b[3]; return r.GetString(b, sizeof(b)); }, CHIP_NO_ERROR},
        {"0c026869", [](const TLVReader& r) { char b[2]; return r.GetString(b, sizeof(b)); }, CHIP_ERROR_BUFFER_TOO_SMALL},
        {"10026869", [](const TLVReader& r) { uint8_t b[2]; return r.GetBytes(b, sizeof(b)); }, CHIP_NO_ERROR},
        {"10026869", [](const TLVReader& r) { uint8_t b[1]; return r.GetBytes(b, sizeof(b)); }, CHIP_ERROR_BUFFER_TOO_SMALL},
        {"0c026869", [](const TLVReader& r) { uint8_t b[8]; return r.GetBytes(b, sizeof(b)); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"042a", [](const TLVReader& r) { const uint8_t* p; return r.GetDataPtr(p); }, CHIP_ERROR_WRONG_TLV_TYPE},
        {"1518", [](const TLVReader& r) { uint8_t v; return r.Get(v); }, CHIP_ERROR_WRONG_TLV_TYPE},
    };
    for(const Case& c : cases) {
        const Bytes bytes = FromHex(c.hex);
        TLVReader reader;
        reader.Init(bytes.data(), bytes.size());
        // Before the first element there is nothing to get.
        EXPECT_NE(c.get(reader), CHIP_NO_ERROR) << c.hex;
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR) << c.hex;
        EXPECT_EQ(c.get(reader), c.expected) << c.hex;
    }

    // What the successful gets deliver.
    const Bytes bytes = FromHex("0380ffffffffffffff 0c026869 10026869 2c0303e1bc80");
    TLVReader reader;
    reader.Init(bytes.data(), bytes.size());
    int8_t narrow = 0;
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(reader.Get(narrow), CHIP_NO_ERROR);
    EXPECT_EQ(narrow, -128);
    char text[3] = {'x', 'x', 'x'};
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(reader.GetLength(), 2u);
    EXPECT_EQ(reader.GetString(text, sizeof(text)), CHIP_NO_ERROR);
    EXPECT_STREQ(text, "hi");
    const uint8_t* data = nullptr;
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(reader.GetDataPtr(data), CHIP_NO_ERROR);
    EXPECT_EQ(data, bytes.data() + 15);
    // A UTF-8 text is delivered as its bytes.
    CharSpan utf8;
    ASSERT_EQ(reader.Next(ContextTag(3)), CHIP_NO_ERROR);
    EXPECT_EQ(reader.Get(utf8), CHIP_NO_ERROR);
    EXPECT_EQ(std::string(utf8.data(), utf8.size()), "\xe1\xbc\x80");
    EXPECT_EQ(reader.GetLength(), 3u);
}

enum class Colour : uint8_t { kRed = 1, kGreen = 2 };

TEST(MatterTlv, EnumerationsTravelAsTheirIntegers) {
    Bytes out(8);
    TLVWriter writer;
    writer.Init(out.data(), out.size());
    ASSERT_EQ(writer.Put(ContextTag(1), Colour::kGreen), CHIP_NO_ERROR);
    out.resize(writer.GetLengthWritten());
    EXPECT_EQ(out, FromHex("240102"));
    TLVReader reader;
    reader.Init(out.data(), out.size());
    Colour colour = Colour::kRed;
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(reader.Get(colour), CHIP_NO_ERROR);
    EXPECT_EQ(colour, Colour::kGreen);
}

TEST(MatterTlv, ReaderWalksOneLevelAtATime) {
    // {0: {5: [1, 2]}, 1: "x", 2: [3]} then a top-level 9.
    const Bytes bytes = Encode({Start(AnonymousTag(), kTLVType_Structure), Start(ContextTag(0), kTLVType_Structure),
                                Start(ContextTag(5), kTLVType_Array), U(AnonymousTag(), 1), U(AnonymousTag(), 2), End(),
                                End(), S(ContextTag(1), "x"), Start(ContextTag(2), kTLVType_Array), U(AnonymousTag(), 3),
                                End(), End(), U(AnonymousTag(), 9)});
    TLVReader reader;
    reader.Init(bytes.data(), bytes.size());
    TLVType outer;
    EXPECT_EQ(reader.GetType(), kTLVType_NotSpecified);
    EXPECT_EQ(reader.EnterContainer(outer), CHIP_ERROR_INCORRECT_STATE); // nothing read yet
    EXPECT_EQ(reader.ExitContainer(kTLVType_NotSpecified), CHIP_ERROR_INCORRECT_STATE); // not inside one
    ASSERT_EQ(reader.Next(kTLVType_Structure, AnonymousTag()), CHIP_NO_ERROR);
    ASSERT_EQ(reader.EnterContainer(outer), CHIP_NO_ERROR);
    EXPECT_EQ(outer, kTLVType_NotSpecified);
    EXPECT_EQ(reader.GetContainerType(), kTLVType_Structure);

    // Member 0 is a container not entered: the next Next passes over all of it.
    ASSERT_EQ(reader.Next(ContextTag(0)), CHIP_NO_ERROR);
    TLVReader copy = reader; // an independent cursor
    EXPECT_EQ(reader.Next(ContextTag(2)), CHIP_ERROR_UNEXPECTED_TLV_ELEMENT); // it is member 1
    EXPECT_EQ(reader.Expect(kTLVType_UTF8String, ContextTag(1)), CHIP_NO_ERROR);
    EXPECT_EQ(reader.Expect(kTLVType_ByteString, ContextTag(1)), CHIP_ERROR_WRONG_TLV_TYPE);
    EXPECT_EQ(reader.EnterContainer(outer), CHIP_ERROR_INCORRECT_STATE); // a text
    ASSERT_EQ(reader.Next(kTLVType_Array, ContextTag(2)), CHIP_NO_ERROR);
    // Ends: Next keeps answering the end until the container is left.
    EXPECT_EQ(reader.Next(), CHIP_ERROR_END_OF_TLV);
    EXPECT_EQ(reader.Next(), CHIP_ERROR_END_OF_TLV);
    EXPECT_EQ(reader.Skip(), CHIP_ERROR_END_OF_TLV);
    EXPECT_EQ(reader.GetType(), kTLVType_NotSpecified);
    ASSERT_EQ(reader.ExitContainer(outer), CHIP_NO_ERROR);
    EXPECT_EQ(reader.GetContainerType(), kTLVType_NotSpecified);
    ASSERT_EQ(reader.Next(AnonymousTag()), CHIP_NO_ERROR);
    uint8_t nine = 0;
    EXPECT_EQ(reader.Get(nine), CHIP_NO_ERROR);
    EXPECT_EQ(nine, 9);
    EXPECT_EQ(reader.VerifyEndOfContainer(), CHIP_NO_ERROR);
    EXPECT_EQ(reader.GetRemainingLength(), 0u);
    EXPECT_EQ(reader.GetLengthRead(), bytes.size());

    // The copy still stands on member 0: into it, then out of both levels from deep inside.
    TLVType outerOfZero, outerOfFive;
    ASSERT_EQ(copy.EnterContainer(outerOfZero), CHIP_NO_ERROR);
    ASSERT_EQ(copy.Next(ContextTag(5)), CHIP_NO_ERROR);
    ASSERT_EQ(copy.EnterContainer(outerOfFive), CHIP_NO_ERROR);
    ASSERT_EQ(copy.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(copy.VerifyEndOfContainer(), CHIP_ERROR_UNEXPECTED_TLV_ELEMENT); // 2 follows
    ASSERT_EQ(copy.ExitContainer(outerOfFive), CHIP_NO_ERROR);
    ASSERT_EQ(copy.ExitContainer(outerOfZero), CHIP_NO_ERROR);
    ASSERT_EQ(copy.Next(ContextTag(1)), CHIP_NO_ERROR);
    // Leaving a container while standing on an unentered one passes over both.
    ASSERT_EQ(copy.Next(ContextTag(2)), CHIP_NO_ERROR);
    ASSERT_EQ(copy.ExitContainer(outer), CHIP_NO_ERROR);
    ASSERT_EQ(copy.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(copy.GetTag(), AnonymousTag());
    EXPECT_EQ(copy.Next(), CHIP_ERROR_END_OF_TLV);
    EXPECT_EQ(copy.Next(), CHIP_ERROR_END_OF_TLV);
}

TEST(MatterTlv, WriterKeepsTheRulesOfContainers) {
    Bytes out(32);
    TLVWriter writer;
    writer.Init(out.data(), out.size());
    TLVType outer, inner;
    EXPECT_EQ(writer.EndContainer(kTLVType_NotSpecified), CHIP_ERROR_INCORRECT_STATE);
    EXPECT_EQ(writer.StartContainer(AnonymousTag(), kTLVType_Boolean, outer), CHIP_ERROR_WRONG_TLV_TYPE);
    ASSERT_EQ(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    EXPECT_EQ(writer.Put(AnonymousTag(), 1), CHIP_ERROR_INVALID_TLV_TAG); // members are named
    ASSERT_EQ(writer.StartContainer(ContextTag(1), kTLVType_Array, inner), CHIP_NO_ERROR);
    EXPECT_EQ(writer.Put(ContextTag(2), 1), CHIP_ERROR_INVALID_TLV_TAG); // elements are not
    EXPECT_EQ(writer.PutString(AnonymousTag(), nullptr), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(writer.PutBytes(AnonymousTag(), nullptr, 1), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(writer.PutBytes(AnonymousTag(), nullptr, 0), CHIP_NO_ERROR);
    EXPECT_EQ(writer.Finalize(), CHIP_ERROR_TLV_CONTAINER_OPEN);
    ASSERT_EQ(writer.EndContainer(inner), CHIP_NO_ERROR);
    ASSERT_EQ(writer.EndContainer(outer), CHIP_NO_ERROR);
    EXPECT_EQ(writer.Finalize(), CHIP_NO_ERROR);
    out.resize(writer.GetLengthWritten());
    EXPECT_EQ(out, FromHex("15 3601 1000 18 18"));
}

TEST(MatterTlv, WriterThatRunsOutOfRoomStillClosesItsContainers) {
    const std::vector<Elem> message = {Start(AnonymousTag(), kTLVType_Structure), U(ContextTag(0), 70000),
                                       Start(ContextTag(1), kTLVType_Array), S(AnonymousTag(), "abcdef"),
                                       I(AnonymousTag(), -1), End(), O(ContextTag(2), std::string(40, 'z')), End()};
    const Bytes whole = Encode(message);
    for(size_t size = 0; size <= whole.size(); size++) {
        SCOPED_TRACE(size);
        Bytes out(size + 4, 0xEE); // a guard behind the writer's room
        TLVWriter writer;
        writer.Init(out.data(), size);
        // Write until the first refusal; then only close what is open.
        std::vector<TLVType> outer;
        CHIP_ERROR err = CHIP_NO_ERROR;
        for(const Elem& e : message) {
            const size_t before = writer.GetLengthWritten();
            if(e.kind == Elem::kEnd) {
                ASSERT_EQ(writer.EndContainer(outer.back()), CHIP_NO_ERROR);
                outer.pop_back();
            } else if(e.kind == Elem::kStart) {
                outer.push_back(kTLVType_NotSpecified);
                err = writer.StartContainer(e.tag, e.container, outer.back());
                if(!err.IsSuccess()) outer.pop_back();
            } else {
                err = Write(writer, {e});
                if(err == CHIP_ERROR_TLV_CONTAINER_OPEN) err = CHIP_NO_ERROR; // Write's Finalize
            }
            if(!err.IsSuccess()) {
                EXPECT_EQ(err, CHIP_ERROR_BUFFER_TOO_SMALL);
                EXPECT_EQ(writer.GetLengthWritten(), before); // nothing of it written
                break;
            }
        }
        while(!outer.empty()) {
            ASSERT_EQ(writer.EndContainer(outer.back()), CHIP_NO_ERROR);
            outer.pop_back();
        }
        EXPECT_EQ(err.IsSuccess(), size == whole.size());
        EXPECT_EQ(writer.Finalize(), CHIP_NO_ERROR);
        EXPECT_LE(writer.GetLengthWritten(), size);
        EXPECT_EQ(Bytes(out.begin() + long(size), out.end()), Bytes(4, 0xEE));
        out.resize(writer.GetLengthWritten());
        EXPECT_EQ(EnterAll(out), CHIP_NO_ERROR); // whatever landed is well-formed
        if(err.IsSuccess()) {
            EXPECT_EQ(out, whole);
        }
    }
}

TEST(MatterTlv, CountingWriterMeasuresWithoutWriting) {
    const std::vector<Elem> message = {Start(AnonymousTag(), kTLVType_List), D(ContextTag(1), 1.0),
                                       S(ProfileTag(0x1, 0x2, 0x30000), std::string(1000, 'q')), End()};
    TLVWriter counter;
    counter.Init(nullptr, SIZE_MAX);
    ASSERT_EQ(Write(counter, message), CHIP_NO_ERROR);
    EXPECT_EQ(counter.GetLengthWritten(), Encode(message).size());
    // A limit holds in counting mode too.
    TLVWriter limited;
    limited.Init(nullptr, 20);
    EXPECT_EQ(Write(limited, message), CHIP_ERROR_BUFFER_TOO_SMALL);
}

TEST(MatterTlv, CopyElementCarriesWholeContainersUnderANewTag) {
    const Bytes source = Encode({Start(AnonymousTag(), kTLVType_Structure), U(ContextTag(0), 300),
                                 Start(ContextTag(1), kTLVType_List), S(CommonTag(7), "deep"),
                                 Start(AnonymousTag(), kTLVType_Array), End(), End(), End()});
    TLVReader reader;
    reader.Init(source.data(), source.size());
    Bytes out(64);
    TLVWriter writer;
    writer.Init(out.data(), out.size());
    EXPECT_EQ(writer.CopyElement(reader), CHIP_ERROR_INCORRECT_STATE); // nothing to copy yet
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    TLVType outer, readerOuter;
    ASSERT_EQ(writer.StartContainer(AnonymousTag(), kTLVType_Array, outer), CHIP_NO_ERROR);
    ASSERT_EQ(writer.CopyElement(reader), CHIP_NO_ERROR); // the whole structure, still anonymous
    ASSERT_EQ(writer.EndContainer(outer), CHIP_NO_ERROR);
    ASSERT_EQ(reader.EnterContainer(readerOuter), CHIP_NO_ERROR);
    ASSERT_EQ(reader.Next(ContextTag(0)), CHIP_NO_ERROR);
    EXPECT_EQ(writer.CopyElement(ContextTag(9), reader), CHIP_NO_ERROR);
    ASSERT_EQ(reader.Next(ContextTag(1)), CHIP_NO_ERROR);
    EXPECT_EQ(writer.CopyElement(ProfileTag(0xFFF1, 0xDEED, 3), reader), CHIP_NO_ERROR);
    // The reader was not moved by the copy.
    EXPECT_EQ(reader.Next(), CHIP_ERROR_END_OF_TLV);
    out.resize(writer.GetLengthWritten());
    EXPECT_EQ(Decode(out),
              (std::vector<Elem>{Start(AnonymousTag(), kTLVType_Array), Start(AnonymousTag(), kTLVType_Structure),
                                 U(ContextTag(0), 300), Start(ContextTag(1), kTLVType_List), S(CommonTag(7), "deep"),
                                 Start(AnonymousTag(), kTLVType_Array), End(), End(), End(), End(),
                                 U(ContextTag(9), 300), Start(ProfileTag(0xFFF1, 0xDEED, 3), kTLVType_List),
                                 S(CommonTag(7), "deep"), Start(AnonymousTag(), kTLVType_Array), End(), End()}));

    // A copy that does not fit is not written; one that breaks the container's rule neither.
    TLVReader whole;
    whole.Init(source.data(), source.size());
    ASSERT_EQ(whole.Next(), CHIP_NO_ERROR);
    Bytes small(source.size() - 1);
    TLVWriter tight;
    tight.Init(small.data(), small.size());
    EXPECT_EQ(tight.CopyElement(whole), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tight.GetLengthWritten(), 0u);
    ASSERT_EQ(tight.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    EXPECT_EQ(tight.CopyElement(AnonymousTag(), whole), CHIP_ERROR_INVALID_TLV_TAG);
}

} // namespace
