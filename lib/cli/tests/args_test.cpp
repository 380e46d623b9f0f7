/*
 * Tests the argument helpers that work on the front of a VexoString: the length of the first word,
 * reading a word or a 32-bit integer and trimming it off, and parsing a fixed number of hex bytes.
 * Each table case builds its input through Str, which owns the string and frees it when the scope
 * ends. Outputs are seeded with sentinel values, so the tests show that a failed read leaves both
 * the output and the input unchanged.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Owns a VexoString for the length of a test.
struct Str {
    // The default is the empty string; copying is deleted, so each string is freed exactly once.
    explicit Str(const char* text = "") : s(vexo_string_alloc_set_str(text)) {
    }
    ~Str() {
        vexo_string_free(s);
    }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    std::string text() const {
        return vexo_string_get_cstr(s);
    }
    VexoString* s;
};

TEST(Args, FirstWordLength) {
    struct Case {
        const char* args;
        size_t length;
    };
    // Per these cases, only a space ends the first word: a tab stays inside it ("a\tb c" gives 3),
    // and a leading space gives length 0.
    const Case cases[] = {{"", 0}, {"abc", 3}, {"abc def", 3}, {" abc", 0}, {"a\tb c", 3}};
    for(const auto& c : cases) {
        Str args(c.args);
        EXPECT_EQ(args_get_first_word_length(args.s), c.length) << '"' << c.args << '"';
    }
}

TEST(Args, ReadStringAndTrim) {
    struct Case {
        const char* args;
        bool ok;
        const char* word; // on success
        const char* rest;
    };
    // A word is cut only at a space, so a tab stays inside the word. The rest then loses its
    // leading whitespace and its trailing spaces, tabs, \r and \n.
    const Case cases[] = {
        {"", false, "", ""},
        {"  x", false, "", "  x"},
        {"word", true, "word", ""},
        {"one two three", true, "one", "two three"},
        {"one   two \r\n", true, "one", "two"},
        {"one \t\r\n ", true, "one", ""},
        {"a-first-word-longer-than-seven\trest and more", true, "a-first-word-longer-than-seven\trest", "and more"},
    };
    for(const auto& c : cases) {
        Str args(c.args);
        // The word starts as "previous", so a failed read can be seen to leave it untouched.
        Str word("previous");
        EXPECT_EQ(args_read_string_and_trim(args.s, word.s), c.ok) << '"' << c.args << '"';
        EXPECT_EQ(word.text(), c.ok ? c.word : "previous") << '"' << c.args << '"';
        EXPECT_EQ(args.text(), c.rest) << '"' << c.args << '"';
    }
}

TEST(Args, ReadIntAndTrim) {
    struct Case {
        const char* args;
        bool ok;
        int32_t value; // on success
        const char* rest;
    };
    // Parsing stops at the first non-digit ("12abc 5" gives 12), but the whole first word is
    // dropped, leaving "5". Values outside int32 range fail rather than wrap, and any failure
    // leaves the input as it was. -2147483648 is written as -2147483647 - 1 because 2147483648
    // alone is not an int.
    const Case cases[] = {
        {"12abc 5", true, 12, "5"},
        {"-7", true, -7, ""},
        {"+3  rest\r\n", true, 3, "rest"},
        {"2147483647", true, 2147483647, ""},
        {"-2147483648 x", true, -2147483647 - 1, "x"},
        {"007 x", true, 7, "x"},
        {"0", true, 0, ""},
        {"abc", false, 0, "abc"},
        {"", false, 0, ""},
        {" 5", false, 0, " 5"}, // the first word is empty
        {"\t 5", false, 0, "\t 5"}, // the digits are not in the first word
        {"2147483648 x", false, 0, "2147483648 x"},
        {"-2147483649", false, 0, "-2147483649"},
        {"--5", false, 0, "--5"},
    };
    for(const auto& c : cases) {
        Str args(c.args);
        // A sentinel that shows a failed read does not write the value.
        int32_t value = 0x5A5A;
        EXPECT_EQ(args_read_int_and_trim(args.s, &value), c.ok) << '"' << c.args << '"';
        EXPECT_EQ(value, c.ok ? c.value : 0x5A5A) << '"' << c.args << '"';
        EXPECT_EQ(args.text(), c.rest) << '"' << c.args << '"';
    }
}

TEST(Args, ReadHexBytes) {
    struct Case {
        const char* args;
        size_t count;
        bool ok;
        std::vector<uint8_t> bytes; // on success
    };
    // The first word must be exactly 2*count hex digits, in either case, followed by the end or a
    // space; fewer digits, more digits or a non-hex digit fail. With count 0, an empty first word
    // succeeds and "x" fails.
    const Case cases[] = {
        {"A0b1C2", 3, true, {0xA0, 0xB1, 0xC2}},
        {"a0B1c2 rest", 3, true, {0xA0, 0xB1, 0xC2}},
        {"A0B1C", 3, false, {}},
        {"A0B1C2D3", 3, false, {}},
        {"A0B1Cg", 3, false, {}},
        {" A0B1C2", 3, false, {}},
        {"A0 B1C2", 3, false, {}},
        {"", 0, true, {}},
        {" rest", 0, true, {}},
        {"x", 0, false, {}},
        {"", 1, false, {}},
    };
    for(const auto& c : cases) {
        Str args(c.args);
        // Exact-size output so the sanitizer sees any write past it.
        std::vector<uint8_t> bytes(c.count);
        EXPECT_EQ(args_read_hex_bytes(args.s, bytes.data(), c.count), c.ok) << '"' << c.args << '"';
        // On failure, the output contents are not checked.
        if(c.ok) {
            EXPECT_EQ(bytes, c.bytes) << '"' << c.args << '"';
        }
        EXPECT_EQ(args.text(), c.args); // never consumed
    }
}

} // namespace
