// The standard output and input functions of firmware code go through the calling
// thread's own standard output and input.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "print/print.h"
#include "testing/harness.h"
#include "vexo/core/thread.h"

namespace {

// Keeps each write the output callback receives as a separate piece. text() joins the pieces in
// order, so tests check the content however the output was split into calls.
struct Captured {
    std::vector<std::string> writes;
    std::string text() const {
        std::string all;
        for(const auto& w : writes) all += w;
        return all;
    }
};

void capture(const char* data, size_t size, void* context) {
    // Copies size bytes, so the data need not be NUL-terminated. The context must be the Captured
    // passed with the callback.
    static_cast<Captured*>(context)->writes.emplace_back(data, size);
}

struct Script {
    std::string bytes;
    // Counts the calls to the input callback, including the final call that returns no bytes.
    size_t reads = 0;
};

size_t scripted_read(char* buffer, size_t size, VexoWait timeout, void* context) {
    auto* script = static_cast<Script*>(context);
    script->reads++;
    EXPECT_EQ(timeout, VexoWaitForever);
    // Serves at most size bytes from the front and removes them. Once the script is empty it
    // returns 0, which the tests read as the end of input.
    const size_t n = script->bytes.size() < size ? script->bytes.size() : size;
    script->bytes.copy(buffer, n);
    script->bytes.erase(0, n);
    return n;
}

// Runs body in a firmware thread whose standard output and input are the test's.
void run_with_stdio(const std::function<void(Captured&, Script&)>& body) {
    Captured out;
    Script in;
    // The callbacks are set inside the firmware thread because they belong to the calling thread.
    // out and in outlive body.
    tamber_test_run([&] {
        vexo_thread_set_stdout_callback(capture, &out);
        vexo_thread_set_stdin_callback(scripted_read, &in);
        body(out, in);
    });
}

TEST(Stdio, PrintfSkipsNulCharacters) {
    run_with_stdio([](Captured& out, Script&) {
        // The NUL from %c counts toward the 5 ('a', NUL, 'b', 'c', '\n') but is not written.
        EXPECT_EQ(vexo_printf("a%cb%s\n", 0, "c"), 5);
        EXPECT_EQ(out.text(), "abc\n");
    });
}

TEST(Stdio, LongOutputArrivesWholeAndInOrder) {
    run_with_stdio([](Captured& out, Script&) {
        std::string expected;
        for(int i = 0; i < 100; i++) expected += std::to_string(i) + ",";
        expected += "\n";
        EXPECT_EQ(vexo_printf("%s", expected.c_str()), int(expected.size()));
        // "right" is padded to 300 characters, 295 spaces plus the text, and "|\n" makes 302.
        EXPECT_EQ(vexo_printf("%300s|\n", "right"), 302);
        expected += std::string(295, ' ') + "right|\n";
        EXPECT_EQ(out.text(), expected);
    });
}

TEST(Stdio, FflushOfStdoutDeliversBufferedText) {
    run_with_stdio([](Captured& out, Script&) {
        EXPECT_EQ(vexo_printf("partial"), 7);
        // Flushing stderr or a null stream also returns 0. The text is checked only after the
        // stdout flush, and it has no line feed.
        EXPECT_EQ(vexo_fflush(stderr), 0);
        EXPECT_EQ(vexo_fflush(nullptr), 0);
        EXPECT_EQ(vexo_fflush(stdout), 0);
        EXPECT_EQ(out.text(), "partial");
    });
}

TEST(Stdio, PutsWritesTheTextThenABareLineFeed) {
    run_with_stdio([](Captured& out, Script&) {
        EXPECT_EQ(vexo_puts("x"), 2);
        EXPECT_EQ(out.text(), "x\n");
        EXPECT_EQ(vexo_puts(""), 1);
        EXPECT_EQ(out.text(), "x\n\n");
    });
}

TEST(Stdio, PutcharAndPutcWriteOneByte) {
    run_with_stdio([](Captured& out, Script&) {
        EXPECT_EQ(vexo_putchar('A'), 'A');
        EXPECT_EQ(vexo_putc('B', stderr), 'B'); // the stream is ignored
        // Only the low byte of 0x1ff is written and returned.
        EXPECT_EQ(vexo_putchar(0x1ff), 0xff);
        EXPECT_EQ(vexo_fflush(stdout), 0);
        EXPECT_EQ(out.text(), "AB\xff");
    });
}

TEST(Stdio, FgetcReadsStdinOnly) {
    run_with_stdio([](Captured&, Script& in) {
        in.bytes = "q\xff";
        // A stream other than stdin gives EOF without calling the input callback.
        EXPECT_EQ(vexo_fgetc(stderr), EOF);
        EXPECT_EQ(in.reads, 0u);
        EXPECT_EQ(vexo_fgetc(stdin), 'q');
        EXPECT_EQ(vexo_getchar(), 0xff); // a 0xff byte is not the end of input
        EXPECT_EQ(vexo_getchar(), EOF);
        // Three calls: one for each byte, plus the empty read that gives EOF.
        EXPECT_EQ(in.reads, 3u);
    });
}

} // namespace
