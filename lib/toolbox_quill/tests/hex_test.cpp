/*
 * Checks hex decoding: every valid digit in both cases, characters just outside the digit ranges
 * and bytes beyond ASCII leaving the output untouched, and the string decoder's limits of room,
 * odd length and first invalid pair.
 */
#include "toolbox_quill/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Hex, Nibbles) {
    const std::string valid = "0123456789abcdefABCDEF";
    const uint8_t values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for(size_t i = 0; i < valid.size(); i++) {
        uint8_t nibble = 0xAA;
        EXPECT_TRUE(hex_char_to_hex_nibble(valid[i], &nibble)) << valid[i];
        EXPECT_EQ(nibble, values[i]) << valid[i];
    }
    // The explicit length of 12 keeps the embedded NUL. '/' and ':' sit on either side of the
    // digits, and '@' and '`' sit just before the letter ranges.
    for(char c : std::string("gG/:@`xX \0\xff", 12)) {
        uint8_t nibble = 0xAA;
        EXPECT_FALSE(hex_char_to_hex_nibble(c, &nibble)) << int(c);
        EXPECT_EQ(nibble, 0xAA);
    }

    uint8_t value = 0;
    EXPECT_TRUE(hex_char_to_uint8('F', 'e', &value));
    EXPECT_EQ(value, 0xFE);
    EXPECT_FALSE(hex_char_to_uint8('g', '0', &value));
    EXPECT_FALSE(hex_char_to_uint8('0', 'g', &value));
    // Neither failing call changed value.
    EXPECT_EQ(value, 0xFE);
}

TEST(Hex, StringToBytes) {
    struct Case {
        const char* text;
        size_t room;
        bool ok;
        std::vector<uint8_t> decoded;
    };
    // With room 0, digit_limit is 0, so strnlen looks at nothing: the result is true with 0
    // written. In "a0 b", the pair " b" fails after 0xA0.
    const Case cases[] = {
        {"A0b", 4, true, {0xA0}}, // an odd digit at the end is not a pair
        {"", 4, true, {}},
        {"a0B1c2", 3, true, {0xA0, 0xB1, 0xC2}},
        {"a0B1c2", 2, true, {0xA0, 0xB1}}, // stops when the room is full
        {"a0B1c2", 0, true, {}},
        {"zz", 2, false, {}},
        {"a0zz11", 3, false, {0xA0}}, // stops at the first invalid pair
        {"a0 b", 2, false, {0xA0}},
        {"0", 1, true, {}},
    };
    for(const auto& c : cases) {
        // Exact-size output so the sanitizer sees any write past the room.
        std::vector<uint8_t> bytes(c.room);
        // The 99 sentinel shows that written is set on every path, including failures and empty
        // input.
        size_t written = 99;
        EXPECT_EQ(hex_string_to_bytes(c.text, bytes.data(), c.room, &written), c.ok) << c.text << " " << c.room;
        ASSERT_EQ(written, c.decoded.size()) << c.text << " " << c.room;
        EXPECT_TRUE(std::equal(c.decoded.begin(), c.decoded.end(), bytes.begin())) << c.text;
    }
    uint8_t one = 0;
    // bytes_written may be null.
    EXPECT_TRUE(hex_string_to_bytes("7f", &one, 1, nullptr));
    EXPECT_EQ(one, 0x7F);
}

} // namespace
