/*
 * Tests the growable string type: up to seven characters kept inline before a heap buffer is
 * taken, then copying, moving and slicing with clamped bounds. Further tests cover appending and
 * formatting from the string's own text, comparison, search, trimming, replacement, hashing, and
 * the checks that stop the system on misuse. Str owns one string for a test's scope and frees it
 * on destruction unless release() handed it to a call that frees it itself. Death cases build
 * their strings inside the death statement so each failure stays within EXPECT_DEATH.
 */
#include "vexo/core/string.h"

#include <gtest/gtest.h>

#include "testing/harness.h"
#include "vexo/core/memmgr.h"

#include <cstdint>
#include <string>

namespace {

// Owns a VexoString for the length of a test.
class Str {
public:
    // The default argument gives an empty string, so every Str holds a valid string until
    // release().
    explicit Str(const char* text = "") : s_(vexo_string_alloc_set_str(text)) {
    }
    // Skips the free once release() has handed the string away.
    ~Str() {
        if(s_) vexo_string_free(s_);
    }
    // Copying is deleted so two Str objects never free the same string.
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    VexoString* get() const {
        return s_;
    }
    // Gives up ownership and leaves s_ null, for calls such as vexo_string_move that free the
    // source themselves.
    VexoString* release() {
        VexoString* s = s_;
        s_ = nullptr;
        return s;
    }
    // Builds from size bytes rather than reading up to a terminator, so the size must agree with
    // the text.
    std::string text() const {
        return std::string(vexo_string_get_cstr(s_), vexo_string_size(s_));
    }

private:
    VexoString* s_;
};

TEST(VexoString, SevenCharactersStayInlineAndTheEighthMovesToTheHeap) {
    Str s;
    // Measured after the empty Str exists, so any later drop comes from the pushes alone.
    const size_t free_before = memmgr_get_free_heap();
    for(char c : std::string("1234567")) {
        vexo_string_push_back(s.get(), c);
    }
    // Seven characters leave the heap untouched; the eighth takes memory.
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
    vexo_string_push_back(s.get(), '8');
    EXPECT_LT(memmgr_get_free_heap(), free_before);
    EXPECT_EQ(s.text(), "12345678");

    // Growing well past the first heap buffer keeps the text too.
    std::string expected = "12345678";
    // 200 more characters cycling through a to z, mirrored into expected.
    for(int i = 0; i < 200; i++) {
        vexo_string_push_back(s.get(), char('a' + i % 26));
        expected += char('a' + i % 26);
    }
    EXPECT_EQ(s.text(), expected);

    // Reset gives the heap buffer back.
    vexo_string_reset(s.get());
    // Free heap returns to its starting value, so the buffer, including all its growth, was given
    // back.
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
    EXPECT_TRUE(vexo_string_empty(s.get()));
    EXPECT_STREQ(vexo_string_get_cstr(s.get()), "");
}

TEST(VexoString, NewStringIsEmptyAndTerminated) {
    VexoString* s = vexo_string_alloc();
    EXPECT_EQ(vexo_string_size(s), 0u);
    EXPECT_TRUE(vexo_string_empty(s));
    EXPECT_STREQ(vexo_string_get_cstr(s), "");
    vexo_string_free(s);
}

TEST(VexoString, SetCopyAndMove) {
    Str a("a text longer than seven");
    Str b;
    vexo_string_set(b.get(), a.get());
    EXPECT_EQ(b.text(), a.text());
    // Setting a string from itself keeps its text intact.
    vexo_string_set(b.get(), b.get());
    EXPECT_EQ(b.text(), "a text longer than seven");

    VexoString* copy = vexo_string_alloc_set(a.get());
    // alloc_set made an independent copy, so changing a afterwards leaves copy's text alone.
    vexo_string_set_str(a.get(), "short");
    EXPECT_STREQ(vexo_string_get_cstr(copy), "a text longer than seven");

    // move takes over the text and frees the source.
    vexo_string_move(a.get(), copy);
    EXPECT_EQ(a.text(), "a text longer than seven");
    Str inline_source("tiny");
    // release() keeps Str from freeing a source that move already freed; an inline source moves
    // the same way as a heap one.
    vexo_string_move(a.get(), inline_source.release());
    EXPECT_EQ(a.text(), "tiny");
}

TEST(VexoString, SetNClampsToTheReference) {
    struct Case {
        const char* ref;
        size_t offset;
        size_t length;
        const char* expected;
    };
    // Bounds are clamped: offset 6 with length 100 stops at the end (11), an offset equal to the
    // size gives an empty string, and a SIZE_MAX length takes everything.
    const Case cases[] = {
        {"hello world", 6, 5, "world"},
        {"hello world", 6, 100, "world"},
        {"hello world", 11, 3, ""},
        {"hello world", 0, 0, ""},
        {"hello world", 0, SIZE_MAX, "hello world"},
    };
    for(const auto& c : cases) {
        Str ref(c.ref);
        Str s("previous text");
        vexo_string_set_n(s.get(), ref.get(), c.offset, c.length);
        EXPECT_EQ(s.text(), c.expected) << c.ref << " " << c.offset << " " << c.length;
    }
    Str self("hello world");
    // Source and destination are the same string: from offset 6, 3 characters of "hello world"
    // give "wor".
    vexo_string_set_n(self.get(), self.get(), 6, 3);
    EXPECT_EQ(self.text(), "wor");
}

TEST(VexoString, AppendingItsOwnText) {
    Str s("abcdef");
    vexo_string_cat(s.get(), s.get());
    EXPECT_EQ(s.text(), "abcdefabcdef");
    // Offset 6 points into s's own text at "abcdef", giving 18 characters after the append.
    vexo_string_cat_str(s.get(), vexo_string_get_cstr(s.get()) + 6);
    EXPECT_EQ(s.text(), "abcdefabcdefabcdef");
    // The argument is s's own text: appending must not read what it is writing.
    EXPECT_EQ(vexo_string_cat_printf(s.get(), "<%s>", vexo_string_get_cstr(s.get())), 20);
    EXPECT_EQ(s.text(), "abcdefabcdefabcdef<abcdefabcdefabcdef>");
    // Replacing the text with a part of itself.
    vexo_string_set_str(s.get(), vexo_string_get_cstr(s.get()) + 19);
    EXPECT_EQ(s.text(), "abcdefabcdefabcdef>");
    // Replaces the leading "a" with the 18 characters from offset 1, then the same 18 remaining
    // characters follow.
    vexo_string_replace_at(s.get(), 0, 1, vexo_string_get_cstr(s.get()) + 1);
    EXPECT_EQ(s.text(), "bcdefabcdefabcdef>bcdefabcdefabcdef>");
}

TEST(VexoString, Printf) {
    Str s("old");
    const std::string hundred(100, 'x');
    // A 100-character result overwrites "old" and needs a heap buffer.
    EXPECT_EQ(vexo_string_printf(s.get(), "%s", hundred.c_str()), 100);
    EXPECT_EQ(s.text(), hundred);

    EXPECT_EQ(vexo_string_printf(s.get(), "%d-%s", 42, "ok"), 5);
    EXPECT_EQ(s.text(), "42-ok");
    // Exactly filling the inline buffer, then one more.
    EXPECT_EQ(vexo_string_printf(s.get(), "%07d", 5), 7);
    EXPECT_EQ(s.text(), "0000005");
    EXPECT_EQ(vexo_string_printf(s.get(), "%08d", 5), 8);
    EXPECT_EQ(s.text(), "00000005");

    // cat_printf returns only the appended length, 2 for "+7".
    EXPECT_EQ(vexo_string_cat_printf(s.get(), "+%u", 7u), 2);
    EXPECT_EQ(s.text(), "00000005+7");
    EXPECT_EQ(vexo_string_printf(s.get(), "%s", ""), 0);
    EXPECT_TRUE(vexo_string_empty(s.get()));
}

TEST(VexoString, FailedFormattingLeavesItEmpty) {
    Str s("something");
    // The complete output would not fit an int.
    volatile int huge = 0x7fffffff;
    // Two fields of width 0x7fffffff sum past the int range, so formatting fails. printf then
    // leaves the string empty, while cat_printf keeps the earlier text.
    EXPECT_LT(vexo_string_printf(s.get(), "%*d%*d", huge, 1, huge, 1), 0);
    EXPECT_TRUE(vexo_string_empty(s.get()));
    EXPECT_STREQ(vexo_string_get_cstr(s.get()), "");

    Str kept("kept");
    EXPECT_LT(vexo_string_cat_printf(kept.get(), "%*d%*d", huge, 1, huge, 1), 0);
    EXPECT_EQ(kept.text(), "kept");
}

TEST(VexoString, CompareAndPrefix) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"", "", 0},
        {"abc", "abc", 0},
        {"abc", "abd", -1},
        {"abd", "abc", 1},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"\x80", "\x7f", 1}, // bytes compare unsigned
    };
    // Maps any int to -1, 0 or 1, since only the sign of a comparison is checked.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for(const auto& c : cases) {
        Str a(c.a);
        Str b(c.b);
        EXPECT_EQ(sign(vexo_string_cmp(a.get(), b.get())), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(vexo_string_cmp_str(a.get(), c.b)), c.sign) << c.a << " vs " << c.b;
        // equal must agree with cmp returning zero.
        EXPECT_EQ(vexo_string_equal(a.get(), b.get()), c.sign == 0);
    }

    Str s("device_info");
    Str prefix("device");
    Str longer("device_info_x");
    EXPECT_TRUE(vexo_string_start_with(s.get(), prefix.get()));
    // A string starts with itself and with the empty prefix, but never with a longer string.
    EXPECT_TRUE(vexo_string_start_with(s.get(), s.get()));
    EXPECT_FALSE(vexo_string_start_with(s.get(), longer.get()));
    EXPECT_TRUE(vexo_string_start_with_str(s.get(), ""));
    EXPECT_FALSE(vexo_string_start_with_str(s.get(), "info"));
}

TEST(VexoString, Search) {
    Str s("abcabc");
    struct Case {
        char c;
        size_t start;
        size_t expected;
    };
    // A start equal to the size (6) is allowed and finds nothing. The check after the loop shows
    // VEXO_STRING_NOT_FOUND is SIZE_MAX.
    const Case chars[] = {
        {'a', 0, 0}, {'a', 1, 3}, {'c', 3, 5}, {'z', 0, VEXO_STRING_NOT_FOUND}, {'a', 6, VEXO_STRING_NOT_FOUND},
    };
    for(const auto& c : chars) {
        EXPECT_EQ(vexo_string_search_char(s.get(), c.c, c.start), c.expected) << c.c << " from " << c.start;
    }
    EXPECT_EQ(vexo_string_search_char(s.get(), 'z', 0), SIZE_MAX);

    EXPECT_EQ(vexo_string_search_str(s.get(), "bc", 0), 1u);
    EXPECT_EQ(vexo_string_search_str(s.get(), "bc", 2), 4u);
    EXPECT_EQ(vexo_string_search_str(s.get(), "abcabc", 0), 0u);
    EXPECT_EQ(vexo_string_search_str(s.get(), "abcabcd", 0), VEXO_STRING_NOT_FOUND);
    EXPECT_EQ(vexo_string_search_str(s.get(), "c", 6), VEXO_STRING_NOT_FOUND);
    // An empty needle at a start equal to the size matches at that start.
    EXPECT_EQ(vexo_string_search_str(s.get(), "", 6), 6u);
}

TEST(VexoString, LeftRightMid) {
    enum Op { Left, Right, Mid };
    struct Case {
        Op op;
        size_t a;
        size_t b;
        const char* expected;
    };
    // left keeps the first a characters, and right drops the first a characters (Right 2 on
    // "hello" gives "llo"). mid keeps b characters from a, clamped at the end, and a start past
    // the end gives an empty string.
    const Case cases[] = {
        {Left, 3, 0, "hel"},
        {Left, 5, 0, "hello"},
        {Left, 10, 0, "hello"},
        {Left, 0, 0, ""},
        {Right, 2, 0, "llo"},
        {Right, 5, 0, ""},
        {Right, 10, 0, ""},
        {Right, 0, 0, "hello"},
        {Mid, 1, 3, "ell"},
        {Mid, 3, 10, "lo"},
        {Mid, 10, 2, ""},
    };
    for(const auto& c : cases) {
        Str s("hello");
        if(c.op == Left) vexo_string_left(s.get(), c.a);
        if(c.op == Right) vexo_string_right(s.get(), c.a);
        if(c.op == Mid) vexo_string_mid(s.get(), c.a, c.b);
        EXPECT_EQ(s.text(), c.expected) << c.op << " " << c.a << " " << c.b;
    }
}

TEST(VexoString, Trim) {
    struct Case {
        const char* text;
        const char* chars;
        const char* expected;
    };
    // Only the ends are trimmed, so inner x's stay. An empty set of characters changes nothing,
    // and text held on the heap is trimmed the same way.
    const Case cases[] = {
        {"  word \r\n", " \r\n", "word"},
        {" \r\n \n\r ", " \r\n", ""},
        {"", " ", ""},
        {"xx in xx side xx", "x", " in xx side "},
        {"  keep", "", "  keep"},
        {"a long text that lives on the heap   ", " ", "a long text that lives on the heap"},
    };
    for(const auto& c : cases) {
        Str s(c.text);
        vexo_string_trim(s.get(), c.chars);
        EXPECT_EQ(s.text(), c.expected) << '"' << c.text << '"';
    }
}

TEST(VexoString, ReplaceAt) {
    struct Case {
        size_t pos;
        size_t len;
        const char* with;
        const char* expected;
    };
    // pos 5 equals the size, so it appends. len 0 inserts. pos 4 with len 1 replaces the "o" with
    // text long enough to need the heap.
    const Case cases[] = {
        {0, 0, ">", ">hello"},
        {5, 0, "!", "hello!"},
        {1, 3, "ipp", "hippo"},
        {0, 5, "", ""},
        {2, 2, "", "heo"},
        {4, 1, "o, and a text for the heap", "hello, and a text for the heap"},
    };
    for(const auto& c : cases) {
        Str s("hello");
        vexo_string_replace_at(s.get(), c.pos, c.len, c.with);
        EXPECT_EQ(s.text(), c.expected) << c.pos << " " << c.len << " " << c.with;
    }
}

TEST(VexoString, GetChar) {
    Str s("ab");
    EXPECT_EQ(vexo_string_get_char(s.get(), 0), 'a');
    EXPECT_EQ(vexo_string_get_char(s.get(), 1), 'b');
}

TEST(VexoString, Hash) {
    struct Case {
        const char* text;
        uint32_t hash;
    };
    // Reference values, one per tail length branch.
    const Case cases[] = {
        {"", 0x811C9DC5u ^ (0x811C9DC5u >> 16)},
        {"a", 0x3f2855d4},
        {"ab", 0x6446bcba},
        {"abc", 0x56aed2d7},
        {"help", 0xb0a84bb3},
        {"device_info", 0x27840292},
        {"0123456789abcdef", 0x6342c760},
        {"\xff\x80\x01", 0xbcdc225d},
    };
    for(const auto& c : cases) {
        Str s(c.text);
        EXPECT_EQ(vexo_string_hash(s.get()), c.hash) << c.text;
    }
}

// Misuse stops the system with the failed condition as the message.
TEST(VexoStringDeathTest, MisuseStopsTheSystem) {
    // Each misuse gets s = "abc" (size 3) and ref = "ab" (size 2), and every argument goes just
    // past those sizes. Index 3, start 4, pos 2 with len 2, and offset 3 all fail. A SIZE_MAX
    // length fails the same check because it is compared against size - pos.
    struct Case {
        void (*misuse)(VexoString* s, VexoString* ref);
        const char* message;
    };
    const Case cases[] = {
        {[](VexoString*, VexoString*) { vexo_string_size(nullptr); }, "s != nullptr"},
        {[](VexoString* s, VexoString*) { vexo_string_cat_str(s, nullptr); }, "cstr != nullptr"},
        {[](VexoString* s, VexoString*) { vexo_string_get_char(s, 3); }, "index < s->size"},
        {[](VexoString* s, VexoString*) { vexo_string_search_char(s, 'a', 4); }, "start <= s->size"},
        {[](VexoString* s, VexoString*) { vexo_string_search_str(s, "a", 4); }, "start <= s->size"},
        {[](VexoString* s, VexoString*) { vexo_string_replace_at(s, 2, 2, "x"); },
         "pos <= s->size && len <= s->size - pos"},
        {[](VexoString* s, VexoString*) { vexo_string_replace_at(s, 1, SIZE_MAX, "x"); },
         "pos <= s->size && len <= s->size - pos"},
        {[](VexoString* s, VexoString* ref) { vexo_string_set_n(s, ref, 3, 1); }, "offset <= ref->size"},
        {[](VexoString* s, VexoString*) { vexo_string_move(s, s); }, "dst != src"},
    };
    for(const auto& c : cases) {
        // Both strings are built inside the death statement, so the failing call runs only there.
        EXPECT_DEATH(tamber_test_run([&] {
            Str s("abc");
            Str ref("ab");
            c.misuse(s.get(), ref.get());
        }),
                     c.message);
    }
}

} // namespace
