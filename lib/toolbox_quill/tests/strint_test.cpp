/*
 * Runs a table of parse cases through the parser for each case's width and compares the error
 * code. On success it also compares the value and the end offset. run seeds the output with a
 * sentinel, so every failing case also checks that out was left unchanged. The cases cover each
 * width's limits for both signs, blanks and sign errors, base prefixes, and explicit bases with
 * the prefix still skipped.
 */
#include "toolbox_quill/strint.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

enum class Width { I8, U8, U16, I32, U32 };

struct Case {
    Width width;
    const char* text;
    uint8_t base;
    StrintParseError error;
    int64_t value; // on success
    size_t end; // on success: offset after the last digit
};

const char* name(Width w) {
    switch(w) {
    case Width::I8: return "int8";
    case Width::U8: return "uint8";
    case Width::U16: return "uint16";
    case Width::I32: return "int32";
    default: return "uint32";
    }
}

// Calls the parser of the case's width; out must be left alone on failure.
StrintParseError run(const Case& c, int64_t& value, char*& end) {
    // 0x5A fits in every width, so it survives the store into each out type and can be compared
    // after a failure.
    constexpr int64_t untouched = 0x5A;
    StrintParseError error;
    switch(c.width) {
    case Width::I8: {
        int8_t out = untouched;
        error = strint_to_int8(c.text, &end, &out, c.base);
        // The value is copied back even on failure so that the sentinel check below sees what the
        // parser left.
        value = out;
        break;
    }
    case Width::U8: {
        uint8_t out = untouched;
        error = strint_to_uint8(c.text, &end, &out, c.base);
        value = out;
        break;
    }
    case Width::U16: {
        uint16_t out = untouched;
        error = strint_to_uint16(c.text, &end, &out, c.base);
        value = out;
        break;
    }
    case Width::I32: {
        int32_t out = untouched;
        error = strint_to_int32(c.text, &end, &out, c.base);
        value = out;
        break;
    }
    default: {
        uint32_t out = untouched;
        error = strint_to_uint32(c.text, &end, &out, c.base);
        value = out;
        break;
    }
    }
    if(error != StrintParseNoError) {
        EXPECT_EQ(value, untouched) << name(c.width) << " '" << c.text << "'";
    }
    return error;
}

// Short aliases keep the table rows on one line each.
constexpr auto Ok = StrintParseNoError;
constexpr auto Sign = StrintParseSignError;
constexpr auto Absent = StrintParseAbsentError;
constexpr auto Overflow = StrintParseOverflowError;

// Some cases follow from parse's steps. "-0" for uint8 is a sign error because max_negative is 0.
// In "- 1" the space after the sign is not a digit, so nothing is read. "0x" is absent for base 10
// as well, because the prefix is skipped whatever the base. "0x12" in base 10 gives 12. "0B102"
// stops at '2', and the long run of nines overflows on the way, before 64 bits could wrap.
const Case CASES[] = {
    // Limits of each width, for each sign.
    {Width::U8, "255", 10, Ok, 255, 3},
    {Width::U8, "256", 10, Overflow, 0, 0},
    {Width::U8, "-1", 10, Sign, 0, 0},
    {Width::U8, "-0", 10, Sign, 0, 0},
    {Width::I8, "127", 10, Ok, 127, 3},
    {Width::I8, "128", 10, Overflow, 0, 0},
    {Width::I8, "-128", 10, Ok, -128, 4},
    {Width::I8, "-129", 10, Overflow, 0, 0},
    {Width::U16, "65535", 10, Ok, 65535, 5},
    {Width::U16, "65536", 10, Overflow, 0, 0},
    {Width::I32, "2147483647", 10, Ok, 2147483647, 10},
    {Width::I32, "2147483648", 10, Overflow, 0, 0},
    {Width::I32, "-2147483648", 10, Ok, -2147483648LL, 11},
    {Width::I32, "-2147483649", 10, Overflow, 0, 0},
    {Width::I32, "99999999999999999999999", 10, Overflow, 0, 0},
    {Width::U32, "4294967295", 10, Ok, 4294967295LL, 10},
    {Width::U32, "4294967296", 10, Overflow, 0, 0},
    {Width::U32, "0xffffffff", 0, Ok, 4294967295LL, 10},
    {Width::U32, "0x100000000", 0, Overflow, 0, 0},
    // Blanks, signs, trailing text.
    {Width::U8, "  +7x", 10, Ok, 7, 4},
    {Width::I32, "\t\n\v\f\r -5 6", 10, Ok, -5, 8},
    {Width::I8, "+-1", 10, Sign, 0, 0},
    {Width::I8, "--1", 10, Sign, 0, 0},
    {Width::I8, "-+1", 10, Sign, 0, 0},
    {Width::I8, "- 1", 10, Absent, 0, 0},
    {Width::I8, "+", 10, Absent, 0, 0},
    {Width::I8, "", 10, Absent, 0, 0},
    {Width::I8, "   ", 10, Absent, 0, 0},
    {Width::I8, "abc", 10, Absent, 0, 0},
    {Width::I32, "12abc", 10, Ok, 12, 2},
    // Zero and prefixes.
    {Width::I8, "0", 10, Ok, 0, 1},
    {Width::I8, "-0", 10, Ok, 0, 2},
    {Width::I8, "0x", 10, Absent, 0, 0},
    {Width::I8, "0x", 0, Absent, 0, 0},
    {Width::U32, "0b", 0, Absent, 0, 0},
    {Width::I32, "09", 0, Ok, 0, 1}, // a lone '0' before a non-octal digit
    {Width::I32, "0x1f", 0, Ok, 31, 4},
    {Width::I32, "0X1F", 0, Ok, 31, 4},
    {Width::I32, "017", 0, Ok, 15, 3},
    {Width::I32, "0b101", 0, Ok, 5, 5},
    {Width::I32, "0B102", 0, Ok, 2, 4},
    {Width::I32, "-0x10", 0, Ok, -16, 5},
    // An explicit base is kept, and the prefix is skipped all the same.
    {Width::I32, "ff", 16, Ok, 255, 2},
    {Width::I32, "0xff", 16, Ok, 255, 4},
    {Width::I32, "FFz", 16, Ok, 255, 2},
    {Width::I32, "017", 10, Ok, 17, 3},
    {Width::I32, "0x12", 10, Ok, 12, 4},
    {Width::I32, "zz", 36, Ok, 1295, 2},
    {Width::U32, "102", 2, Ok, 2, 2},
};

TEST(Strint, Table) {
    for(const auto& c : CASES) {
        int64_t value = 0;
        char* end = nullptr;
        const StrintParseError error = run(c, value, end);
        EXPECT_EQ(error, c.error) << name(c.width) << " '" << c.text << "' base " << int(c.base);
        // Values are compared only when both sides report success, so a wrong error code does not
        // also produce meaningless value mismatches.
        if(error == StrintParseNoError && c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << name(c.width) << " '" << c.text << "'";
            // end is compared as a pointer into the case's own text.
            EXPECT_EQ(end, c.text + c.end) << name(c.width) << " '" << c.text << "'";
        }
    }
}

TEST(Strint, EndIsOptional) {
    int32_t value = 0;
    // A null end is allowed and still stores the value.
    EXPECT_EQ(strint_to_int32("42", nullptr, &value, 10), StrintParseNoError);
    EXPECT_EQ(value, 42);
}

} // namespace
