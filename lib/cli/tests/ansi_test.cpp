/*
 * Tests the ANSI key parser by feeding it byte sequences and timeouts and comparing the keys it
 * reports. The parse helper turns each input item into a byte feed or a timeout feed and keeps
 * every result whose is_done flag is set. The table test uses a fresh parser per case and also
 * requires the parser to be back in its initial state afterwards. A sweep forces every state with
 * every byte value and checks the state stays in range and agrees with is_done. Death tests check
 * that a null parser or an out-of-range state stops the process.
 */
#include "cli/ansi.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/harness.h"

namespace {

// Marks a timeout in an input list; -1 cannot clash with a byte, because the cases give bytes as 0
// to 255.
constexpr int TIMEOUT = -1;

// A comparable pair of modifiers and key, so whole result vectors can be checked with one
// EXPECT_EQ.
struct Key {
    CliModKey modifiers;
    uint8_t key;
    bool operator==(const Key&) const = default;
};

// Lets gtest print a Key on failure, with both fields shown as numbers.
std::ostream& operator<<(std::ostream& os, const Key& k) {
    return os << "{mod " << int(k.modifiers) << ", key " << int(k.key) << "}";
}

// Feeds the input (bytes, or TIMEOUT) and collects every finished key.
std::vector<Key> parse(CliAnsiParser* parser, const std::vector<int>& input) {
    std::vector<Key> keys;
    for(int item : input) {
        // A byte is narrowed to char, so 0xff may arrive as a negative char; the "plain keys" and
        // "ESC 0xff" cases still expect key 0xff.
        const CliAnsiParserResult r =
            item == TIMEOUT ? cli_ansi_parser_feed_timeout(parser) : cli_ansi_parser_feed(parser, char(item));
        if(r.is_done) {
            keys.push_back(Key{r.result.modifiers, r.result.key});
        }
    }
    return keys;
}

TEST(AnsiParser, Sequences) {
    struct Case {
        const char* name;
        std::vector<int> input;
        std::vector<Key> keys;
    };
    const Case cases[] = {
        {"plain keys", {'a', 'B', '\r', 0x7f, 0xff}, {{CliModKeyNo, 'a'}, {CliModKeyNo, 'B'}, {CliModKeyNo, CliKeyCR}, {CliModKeyNo, CliKeyDEL}, {CliModKeyNo, 0xff}}},
        {"ESC then timeout", {27, TIMEOUT}, {{CliModKeyNo, CliKeyEsc}}},
        {"ESC ESC", {27, 27}, {{CliModKeyNo, CliKeyEsc}}},
        {"ESC x", {27, 'x'}, {{CliModKeyAlt, 'x'}}},
        {"ESC 0xff", {27, 0xff}, {{CliModKeyAlt, 0xff}}},
        {"arrows", {27, '[', 'A', 27, '[', 'B', 27, '[', 'C', 27, '[', 'D'},
         {{CliModKeyNo, CliKeyUp}, {CliModKeyNo, CliKeyDown}, {CliModKeyNo, CliKeyRight}, {CliModKeyNo, CliKeyLeft}}},
        {"home end", {27, '[', 'H', 27, '[', 'F'}, {{CliModKeyNo, CliKeyHome}, {CliModKeyNo, CliKeyEnd}}},
        {"Ctrl+Left", {27, '[', '1', ';', '5', 'D'}, {{CliModKeyCtrl, CliKeyLeft}}},
        {"Alt+Right", {27, '[', '1', ';', '3', 'C'}, {{CliModKeyAlt, CliKeyRight}}},
        {"Meta+Up", {27, '[', '1', ';', '9', 'A'}, {{CliModKeyMeta, CliKeyUp}}},
        {"Ctrl+unknown final", {27, '[', '1', ';', '5', 'Z'}, {{CliModKeyCtrl, CliKeyUnrecognized}}},
        {"ESC [ Z", {27, '[', 'Z'}, {{CliModKeyNo, CliKeyUnrecognized}}},
        {"ESC [ 1 x", {27, '[', '1', 'x'}, {{CliModKeyNo, CliKeyUnrecognized}}},
        {"timeout drops a half sequence", {27, '[', '1', ';', '5', TIMEOUT, 'q'}, {{CliModKeyNo, 'q'}}},
        {"timeout after ESC [", {27, '[', TIMEOUT, 'A'}, {{CliModKeyNo, 'A'}}},
        {"timeout with nothing pending", {TIMEOUT, 'z'}, {{CliModKeyNo, 'z'}}},
        {"modifiers do not leak", {27, '[', '1', ';', '5', 'D', 27, '[', 'D'}, {{CliModKeyCtrl, CliKeyLeft}, {CliModKeyNo, CliKeyLeft}}},
    };
    for(const auto& c : cases) {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        EXPECT_EQ(parse(parser, c.input), c.keys) << c.name;
        // Every case ends on a complete key, so a parser left mid-sequence means a case swallowed
        // bytes without finishing a key.
        EXPECT_EQ(parser->state, CliAnsiParserStateInitial) << c.name;
        cli_ansi_parser_free(parser);
    }
}

TEST(AnsiParser, EveryByteFromEveryStateEndsInAValidState) {
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    // The loop covers only the states from Initial through EscapeBraceOneSemicolonModifiers, so
    // the states must stay contiguous in that range.
    for(int state = CliAnsiParserStateInitial; state <= CliAnsiParserStateEscapeBraceOneSemicolonModifiers; state++) {
        for(int byte = 0; byte < 256; byte++) {
            parser->state = CliAnsiParserState(state);
            // Ctrl is set before each byte, so states that carry modifiers start from a value
            // other than the default.
            parser->modifiers = CliModKeyCtrl;
            const CliAnsiParserResult r = cli_ansi_parser_feed(parser, char(byte));
            // After any byte, the state must still be one of the known states.
            EXPECT_LE(parser->state, CliAnsiParserStateEscapeBraceOneSemicolonModifiers) << state << " " << byte;
            if(r.is_done) {
                EXPECT_EQ(parser->state, CliAnsiParserStateInitial) << state << " " << byte;
            } else {
                EXPECT_NE(parser->state, CliAnsiParserStateInitial) << state << " " << byte;
            }
        }
        // After the byte sweep, a timeout is tried from the same forced state: only a lone ESC
        // yields a key, and every state returns to Initial.
        parser->state = CliAnsiParserState(state);
        const CliAnsiParserResult r = cli_ansi_parser_feed_timeout(parser);
        EXPECT_EQ(r.is_done, state == CliAnsiParserStateEscape) << state;
        EXPECT_EQ(parser->state, CliAnsiParserStateInitial) << state;
    }
    cli_ansi_parser_free(parser);
}

TEST(AnsiParserDeathTest, MisuseStopsTheSystem) {
    EXPECT_DEATH(tamber_test_run([] { cli_ansi_parser_feed(nullptr, 'a'); }), "vexo_check failed");
    EXPECT_DEATH(tamber_test_run([] {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        // 42 is only a value outside the state enum; feeding then ends in a fatal error, not a
        // failed check.
        parser->state = CliAnsiParserState(42);
        cli_ansi_parser_feed(parser, 'a');
    }),
                 "Fatal Error");
}

} // namespace
