// The formatter against the C library: every standard conversion must print the same text
// and return the same length. This file is host code, so its snprintf is the C library's.
#include <gtest/gtest.h>

#include <climits>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "print/print.h"
#include "testing/harness.h"

namespace {

// First asks the C library for the length with a null, zero-size buffer, then formats into a
// buffer one larger; a negative length gives an empty string but is still returned for comparison.
template<typename... A>
std::string reference(int& length, const std::string& format, A... args) {
    length = snprintf(nullptr, 0, format.c_str(), args...);
    std::vector<char> buffer(length > 0 ? size_t(length) + 1 : 1);
    snprintf(buffer.data(), buffer.size(), format.c_str(), args...);
    return std::string(buffer.data(), length > 0 ? size_t(length) : 0);
}

// Same two-step use as reference, but also requires both calls to report the same length, since
// the sizing call and the storing call take different sink paths.
template<typename... A>
std::string ours(int& length, const std::string& format, A... args) {
    length = vexo_snprintf(nullptr, 0, format.c_str(), args...);
    std::vector<char> buffer(length > 0 ? size_t(length) + 1 : 1);
    const int again = vexo_snprintf(buffer.data(), buffer.size(), format.c_str(), args...);
    if(again != length) {
        return "<length differs between calls>";
    }
    return std::string(buffer.data(), length > 0 ? size_t(length) : 0);
}

// Collects mismatches so one broken rule does not print thousands of failures.
class Comparison {
public:
    // The same arguments go to both formatters; text and length must both match, and only the
    // first 20 mismatches are kept in full.
    template<typename... A>
    void check(const std::string& format, A... args) {
        int expected_length = 0;
        int actual_length = 0;
        const std::string expected = reference(expected_length, format, args...);
        const std::string actual = ours(actual_length, format, args...);
        checked_++;
        if(expected != actual || expected_length != actual_length) {
            if(mismatches_.size() < 20) {
                mismatches_.push_back('"' + format + "\": expected [" + expected + "] " +
                                      std::to_string(expected_length) + ", got [" + actual + "] " +
                                      std::to_string(actual_length));
            } else {
                dropped_++;
            }
        }
    }

    void expect_none() const {
        std::string all;
        for(const auto& m : mismatches_) all += m + "\n";
        EXPECT_TRUE(mismatches_.empty()) << all << dropped_ << " more";
        // Guards against a loop that ran no cases and so passed with no mismatches.
        EXPECT_GT(checked_, 0u);
    }

private:
    std::vector<std::string> mismatches_;
    size_t dropped_ = 0;
    size_t checked_ = 0;
};

// Every combination of flags, a few widths and precisions.
std::vector<std::string> spec_prefixes() {
    // Bit i of the mask selects flags[i]: mask 9 sets bits 0 and 3 and gives "%-#". 32 masks, 4
    // widths and 6 precisions make 768 prefixes.
    const char flags[] = "-+ #0";
    const char* widths[] = {"", "1", "7", "25"};
    const char* precisions[] = {"", ".", ".0", ".1", ".5", ".30"};
    std::vector<std::string> out;
    for(unsigned mask = 0; mask < 32; mask++) {
        std::string f = "%";
        for(unsigned bit = 0; bit < 5; bit++) {
            if(mask & (1u << bit)) f += flags[bit];
        }
        for(const char* w : widths) {
            for(const char* p : precisions) {
                out.push_back(f + w + p);
            }
        }
    }
    return out;
}

TEST(Format, IntegersMatchTheCLibrary) {
    // INT_MIN and INT_MAX probe negation and the sign edge; with u, x, X and o the same int is
    // printed as unsigned. 768 prefixes, 6 conversions and 10 values make 46080 checks.
    const int values[] = {0, 1, -1, 7, 42, -42, 255, 0x1234, INT_MAX, INT_MIN};
    Comparison cmp;
    for(const auto& prefix : spec_prefixes()) {
        for(char conversion : std::string("diuxXo")) {
            for(int v : values) {
                cmp.check("[" + prefix + conversion + "]", v);
            }
        }
    }
    cmp.expect_none();
}

TEST(Format, LengthModifiersMatchTheCLibrary) {
    Comparison cmp;
    for(const char* f : {"%hhd", "%hhu", "%hhx", "%+hhi", "%hd", "%hu", "%#ho", "%hX"}) {
        // Values outside the hh and h ranges test the narrowing: 300 with %hhd prints 44, 256
        // prints 0, and 70000 with %hd prints 4464.
        for(int v : {0, 1, -1, 127, 128, 255, 256, 300, -129, 32767, 32768, 65535, 70000, -70000}) {
            cmp.check(f, v);
        }
    }
    for(const char* f : {"%ld", "%lu", "%#lx", "%+li", "%lo"}) {
        for(long v : {0L, -1L, LONG_MAX, LONG_MIN, 1234567890123L}) cmp.check(f, v);
    }
    for(const char* f : {"%lld", "%llu", "%#llX", "%-30lli|", "%.25llo"}) {
        for(long long v : {0LL, -1LL, LLONG_MAX, LLONG_MIN}) cmp.check(f, v);
    }
    for(const char* f : {"%jd", "%ju", "%jx"}) {
        for(intmax_t v : {intmax_t(0), INTMAX_MAX, INTMAX_MIN}) cmp.check(f, v);
    }
    for(const char* f : {"%zu", "%zx", "%zd"}) {
        for(size_t v : {size_t(0), size_t(5), SIZE_MAX}) cmp.check(f, v);
    }
    for(const char* f : {"%td", "%tu", "%tx"}) {
        for(ptrdiff_t v : {ptrdiff_t(0), ptrdiff_t(-3), PTRDIFF_MAX, PTRDIFF_MIN}) cmp.check(f, v);
    }
    cmp.expect_none();
}

TEST(Format, FloatsMatchTheCLibrary) {
    // Covers signed zeros, NaN with both signs, infinities, the smallest subnormal 5e-324 and
    // DBL_MAX, where rounding and digit generation differ most.
    const double values[] = {0.0,   -0.0,   0.5,      1.5,       -2.25,     9.9999,   123456.789,
                             1e-5,  1e300,  -1e-300,  1e21,      0.1,       INFINITY, -INFINITY,
                             NAN,   -NAN,   DBL_MAX,  DBL_MIN,   5e-324};
    Comparison cmp;
    for(const auto& prefix : spec_prefixes()) {
        for(char conversion : std::string("fFeEgG")) {
            for(double v : values) {
                cmp.check("[" + prefix + conversion + "]", v);
            }
        }
    }
    // 'l' is allowed on floating conversions and changes nothing.
    cmp.check("%lf %le %lg", 1.25, 1.25, 1.25);
    cmp.expect_none();
}

TEST(Format, HugePrecisionsMatchTheCLibrary) {
    Comparison cmp;
    // Precisions of 1000 or more digits; DBL_MAX with %.1200f alone produces over 1500 characters,
    // well beyond any fixed digit buffer.
    for(const char* f : {"%.1200f", "%.1000e", "%.1000E", "%.1000g", "%#.1000g", "%#.1000G", "%+020.1500f", "%-1300.1100f|"}) {
        for(double v : {0.0, 1.5, -1e-10, 1e-300, 5e-324, DBL_MAX, double(INFINITY), double(NAN)}) {
            cmp.check(f, v);
        }
    }
    // Precision zero-padding combined with the # prefix, where 0 and octal are the awkward cases.
    for(const char* f : {"%.100d", "%+.100d", "%#.100x", "%#.100o", "%#.65o", "%200.100u", "%-200.70X|"}) {
        for(int v : {0, 1, -1, INT_MIN, 0x7ab}) cmp.check(f, v);
    }
    cmp.expect_none();
}

TEST(Format, StringsCharactersAndPercentMatchTheCLibrary) {
    Comparison cmp;
    for(const char* prefix : {"%", "%-", "%5", "%-5", "%.0", "%.2", "%8.3", "%-8.3", "%.20", "%30"}) {
        for(const char* s : {"", "a", "hello world"}) {
            cmp.check(std::string("[") + prefix + "s]", s);
        }
        cmp.check(std::string("[") + prefix + "c]", 'x');
    }
    // An int of 255 passed to %c must come out as the single byte 255.
    cmp.check("[%c%c]", 'a', 255);
    cmp.check("100%% [%5%] [%-5%]", 0);
    cmp.check("no conversions at all", 0);
    // The output for a null %s argument, including when a precision cuts it short, must equal the
    // C library's.
    cmp.check("%s", static_cast<const char*>(nullptr));
    cmp.check("[%.3s][%.6s]", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
    // The wide character and wide string are converted to multibyte text before being printed.
    cmp.check("%lc %ls", wint_t(L'A'), L"wide");
    cmp.expect_none();
}

TEST(Format, StarWidthAndPrecisionMatchTheCLibrary) {
    Comparison cmp;
    cmp.check("[%*d]", 5, 42);
    cmp.check("[%-*d]", 5, 42);
    // A negative star width means left-justify with width 5, which also overrides the 0 flag in
    // the next case.
    cmp.check("[%*d]", -5, 42);
    cmp.check("[%0*d]", -5, 42);
    cmp.check("[%.*f]", 2, 3.14159);
    // A negative star precision counts as no precision at all.
    cmp.check("[%.*d]", -1, 42);
    cmp.check("[%.*f]", -3, 3.14159);
    cmp.check("[%*.*s]", 8, 3, "abcdef");
    cmp.check("[%*.*e]", 12, 2, -1234.5);
    cmp.check("[%*s|%*s]", 3, "a", -3, "b");
    cmp.expect_none();
}

TEST(Format, BinaryMatchesTheCLibrary) {
    // This C library knows %b; the target's does not, which is why we print it ourselves.
    Comparison cmp;
    for(const auto& prefix : spec_prefixes()) {
        for(unsigned v : {0u, 1u, 2u, 5u, 255u, 0x80000000u, UINT_MAX}) {
            cmp.check("[" + prefix + "b]", v);
        }
    }
    // 0x1ff with %hhb keeps only the low 8 bits and prints 11111111; 0x1ffff with %hb prints
    // sixteen ones.
    cmp.check("%hhb %hb", 0x1ff, 0x1ffff);
    cmp.check("%lb", ULONG_MAX);
    cmp.check("%llb", 1ULL << 63);
    cmp.check("%jb %zb %tb", UINTMAX_MAX, size_t(6), ptrdiff_t(-1));
    cmp.check("[%#.100b]", 5u);
    cmp.expect_none();
}

TEST(Format, PointerIsEightUpperCaseHexDigits) {
    struct Case {
        const char* format;
        uintptr_t address;
        const char* expected;
    };
    // Only the low 32 bits are printed, so 0x12345678abcdef01 gives ABCDEF01, and a width of 4
    // never shortens the eight digits.
    const Case cases[] = {
        {"%p", 0x12345678abcdef01u, "ABCDEF01"},
        {"%p", 0, "00000000"},
        {"%p", 0xa, "0000000A"},
        {"[%12p]", 0xa, "[    0000000A]"},
        {"[%-12p]", 0xa, "[0000000A    ]"},
        {"[%4p]", 0xfedcba98u, "[FEDCBA98]"},
    };
    for(const auto& c : cases) {
        char buffer[32];
        const int length = vexo_snprintf(buffer, sizeof(buffer), c.format, reinterpret_cast<void*>(c.address));
        EXPECT_STREQ(buffer, c.expected) << c.format;
        EXPECT_EQ(length, int(strlen(c.expected))) << c.format;
    }
}

// Format strings are not trusted to be sane: %n writes nothing, unknown or incomplete
// conversions print nothing, and nothing is written past the buffer.
TEST(Format, HostileFormats) {
    struct Case {
        const char* format;
        const char* expected;
    };
    int target = 7;
    char buffer[64];
    // %n counts as zero characters, so the length is 4 and target keeps its value.
    EXPECT_EQ(vexo_snprintf(buffer, sizeof(buffer), "ab%ncd", &target), 4);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(target, 7);
    // %n still takes its argument, so what follows lines up.
    long long wide = 9;
    signed char narrow = 3;
    // %hhn and %lln each consume their pointer, so %d receives 5 and the output is 5|x with length
    // 3.
    EXPECT_EQ(vexo_snprintf(buffer, sizeof(buffer), "%hhn%lln%d|%s", &narrow, &wide, 5, "x"), 3);
    EXPECT_STREQ(buffer, "5|x");
    EXPECT_EQ(narrow, 3);
    EXPECT_EQ(wide, 9);

    // An unknown conversion letter prints nothing, and a conversion cut off by the end of the
    // format is dropped, so %%% prints a single %.
    const Case cases[] = {
        {"a%yb", "ab"},
        {"a%Lyb", "ab"},
        {"abc%", "abc"},
        {"abc%-5", "abc"},
        {"abc%-5.3l", "abc"},
        {"%%%", "%"},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(vexo_snprintf(buffer, sizeof(buffer), c.format, 0), int(strlen(c.expected))) << c.format;
        EXPECT_STREQ(buffer, c.expected) << c.format;
    }

    // Widths and lengths that do not fit an int are an error, not a wrap-around.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow"
    EXPECT_EQ(vexo_snprintf(buffer, sizeof(buffer), "%2147483648d", 1), -1);
    // A width or precision of 2147483648 exceeds INT_MAX and makes the whole call return -1.
    EXPECT_EQ(vexo_snprintf(buffer, sizeof(buffer), "%.2147483648d", 1), -1);
    volatile int huge = INT_MAX;
    // Each width alone fits an int, but the two fields together exceed INT_MAX, so the total
    // length overflows and the result is -1.
    EXPECT_EQ(vexo_snprintf(buffer, sizeof(buffer), "%*d%*d", huge, 1, huge, 1), -1);
    // INT_MIN as a star width cannot be negated into a left-justified width and returns -1.
    EXPECT_EQ(vexo_snprintf(buffer, sizeof(buffer), "%*d", INT_MIN, 1), -1);
#pragma GCC diagnostic pop
    // A huge width costs nothing but the length: the buffer holds what fits.
    EXPECT_EQ(vexo_snprintf(buffer, 8, "%1000000d", 1), 1000000);
    EXPECT_STREQ(buffer, "       ");
}

TEST(FormatDeathTest, MissingBufferOrFormatStopsTheSystem) {
    EXPECT_DEATH(tamber_test_run([] { vexo_snprintf(nullptr, 4, "%d", 1); }), "vexo_check failed");
    EXPECT_DEATH(tamber_test_run([] {
        // The null format is read through a volatile pointer, so it is only known at run time.
        const char* volatile format = nullptr;
        char buffer[4];
        vexo_snprintf(buffer, sizeof(buffer), format, 1);
    }),
                 "vexo_check failed");
}

TEST(Format, SnprintfTruncatesAndReportsTheFullLength) {
    struct Case {
        size_t size;
        const char* stored;
    };
    // Size 1 stores only the terminator; size 7 is larger than the 5 characters needed and stores
    // them all.
    const Case cases[] = {{1, ""}, {4, "hel"}, {5, "hell"}, {6, "hello"}, {7, "hello"}};
    for(const auto& c : cases) {
        // Exact-size heap buffer: any write past it is caught by the sanitizer.
        std::vector<char> buffer(c.size, '#');
        EXPECT_EQ(vexo_snprintf(buffer.data(), buffer.size(), "%s", "hello"), 5) << c.size;
        EXPECT_STREQ(buffer.data(), c.stored) << c.size;
    }
    EXPECT_EQ(vexo_snprintf(nullptr, 0, "%d-%s", 123, "abc"), 7);
    char untouched = '#';
    // Size 0 with a real buffer must not write even the terminator.
    EXPECT_EQ(vexo_snprintf(&untouched, 0, "abc"), 3);
    EXPECT_EQ(untouched, '#');

    // Truncation in the middle of every kind of piece.
    for(size_t size = 1; size < 40; size++) {
        std::vector<char> ours(size, '#');
        std::vector<char> expected(size, '#');
        const char* format = "[%#010x|%-8s|%+.3e|%5c|%b]";
        const int a = vexo_snprintf(ours.data(), size, format, 0xbeef, "ab", 1.5, 'z', 5u);
        const int b = snprintf(expected.data(), size, format, 0xbeef, "ab", 1.5, 'z', 5u);
        EXPECT_EQ(a, b) << size;
        EXPECT_STREQ(ours.data(), expected.data()) << size;
    }
}

} // namespace
