/*
 * Checks that property_value_out joins key parts with the separator current at each call, either
 * formats the value or copies it when fmt is null, and passes last through. Each callback call is
 * collected as a Line.
 */
#include "toolbox_quill/property.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Line {
    std::string key;
    std::string value;
    bool last;
    // The defaulted comparison lets the whole vector of lines be compared at once.
    bool operator==(const Line&) const = default;
};

void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<Line>*>(context)->push_back({key, value, last});
}

TEST(Property, JoinsKeyPartsAndFormatsTheValue) {
    std::vector<Line> lines;
    PropertyValueContext ctx = {
        .key = vexo_string_alloc(),
        .value = vexo_string_alloc(),
        .out = collect,
        .sep = '.',
        .last = false,
        .context = &lines,
    };
    // "%d.%02d" with 1 and 5 gives "1.05". The two key strings come before these arguments.
    property_value_out(&ctx, "%d.%02d", 2, "firmware", "version", 1, 5);
    property_value_out(&ctx, nullptr, 3, "radio", "wifi", "mac", "00:11:22:33:44:55");
    ctx.sep = '_';
    // With one key part the separator is never inserted, so changing it to '_' leaves the key as
    // given.
    property_value_out(&ctx, "%s", 1, "a key longer than seven characters", "v");
    ctx.last = true;
    // With nparts 0 the key is empty, and the single argument is the value.
    property_value_out(&ctx, nullptr, 0, "no key");

    const std::vector<Line> expected = {
        {"firmware.version", "1.05", false},
        {"radio.wifi.mac", "00:11:22:33:44:55", false},
        {"a key longer than seven characters", "v", false},
        {"", "no key", true},
    };
    EXPECT_EQ(lines, expected);
    // The scratch strings belong to the caller and are freed only after the last call.
    vexo_string_free(ctx.key);
    vexo_string_free(ctx.value);
}

} // namespace
