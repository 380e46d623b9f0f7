#include "cli/ansi.h"

#include <cstdlib>

#include "vexo/core/check.h"

namespace {

CliAnsiParserResult pending() {
    return CliAnsiParserResult{false, CliKeyCombo{CliModKeyNo, CliKeyUnrecognized}};
}

CliAnsiParserResult done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return CliAnsiParserResult{true, CliKeyCombo{modifiers, key}};
}

CliKey final_letter(uint8_t byte) {
    switch(byte) {
    case 'A':
        return CliKeyUp;
    case 'B':
        return CliKeyDown;
    case 'C':
        return CliKeyRight;
    case 'D':
        return CliKeyLeft;
    case 'F':
        return CliKeyEnd;
    case 'H':
        return CliKeyHome;
    default:
        return CliKeyUnrecognized;
    }
}

} // namespace

CliAnsiParser* cli_ansi_parser_alloc(void) {
    auto* parser = static_cast<CliAnsiParser*>(malloc(sizeof(CliAnsiParser)));
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return parser;
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    vexo_check(parser);
    free(parser);
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
    vexo_check(parser);
    const auto byte = static_cast<uint8_t>(c);
    switch(parser->state) {
    case CliAnsiParserStateInitial:
        if(byte == CliKeyEsc) {
            parser->state = CliAnsiParserStateEscape;
            return pending();
        }
        return done(parser, CliModKeyNo, CliKey(byte));
    case CliAnsiParserStateEscape:
        if(byte == CliKeyEsc) {
            return done(parser, CliModKeyNo, CliKeyEsc);
        }
        if(byte == '[') {
            parser->state = CliAnsiParserStateEscapeBrace;
            return pending();
        }
        return done(parser, CliModKeyAlt, CliKey(byte));
    case CliAnsiParserStateEscapeBrace:
        if(byte == '1') {
            parser->state = CliAnsiParserStateEscapeBraceOne;
            return pending();
        }
        return done(parser, CliModKeyNo, final_letter(byte));
    case CliAnsiParserStateEscapeBraceOne:
        if(byte == ';') {
            parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
            return pending();
        }
        return done(parser, CliModKeyNo, CliKeyUnrecognized);
    case CliAnsiParserStateEscapeBraceOneSemicolon:
        // The terminal sends 1 + a bit set (2 Alt, 4 Ctrl, 8 Meta): 3, 5 and 9 map directly.
        parser->modifiers = CliModKey(uint8_t(byte - '0') & ~1u);
        parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
        return pending();
    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
        return done(parser, parser->modifiers, final_letter(byte));
    }
    // No code path sets any other state: the parser was overwritten.
    vexo_crash(VEXO_CRASH_MESSAGE_FATAL);
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    vexo_check(parser);
    const bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    if(lone_escape) {
        return CliAnsiParserResult{true, CliKeyCombo{CliModKeyNo, CliKeyEsc}};
    }
    return pending();
}
