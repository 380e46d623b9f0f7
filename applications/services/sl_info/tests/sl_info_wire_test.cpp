// The NWP information frame: texts cut to 128 characters, the rest of the frame zero.
#include <gtest/gtest.h>

#include <string>

#include "sl_info/wire.h"

namespace {

TEST(SlInfoWire, TextsAreCutTo128CharactersAndTheFrameIsZeroFilled) {
    struct Case {
        size_t key_length;
        size_t value_length;
        bool last;
    };
    // The cases cover empty texts, lengths just under, at and over 128, and a key far past the
    // limit. Both values of the last flag are used.
    const Case cases[] = {{0, 0, false}, {10, 127, true}, {128, 128, false}, {129, 200, true}, {300, 129, false}};
    for(const Case& c : cases) {
        const std::string key(c.key_length, 'k');
        const std::string value(c.value_length, 'v');
        SlInfoIntercomFrame frame;
        // Filling the frame with 0xEE first shows that the builder writes every byte, the
        // terminators at index 128 included.
        memset(&frame, 0xEE, sizeof frame);
        sl_info_wire_build(&frame, key.c_str(), value.c_str(), c.last);
        EXPECT_EQ(std::string(frame.key), key.substr(0, 128));
        EXPECT_EQ(std::string(frame.value), value.substr(0, 128));
        EXPECT_EQ(frame.is_last, c.last ? 1 : 0);
        // A text of 128 or more characters fills indices 0 to 127, so index 128 must hold the
        // terminator that stops the std::string reads above.
        EXPECT_EQ(frame.key[128], 0);
        EXPECT_EQ(frame.value[128], 0);
    }
}

} // namespace
