// The standard output and input functions of firmware code go through the calling
// thread's own standard output and input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "print/print.h"
#include "vexo/core/thread.h"

namespace {

struct Captured {
    std::vector<std::string> writes;
    std::string text() const {
        std::string all;
        for(const auto& w : writes) all += w;
        return all;
    }
};

void capture(const char* data, size_t size, void* context) {
    static_cast<Captured*>(context)->writes.emplace_back(data, size);
}

struct Script {
    std::string bytes;
    size_t reads = 0;
};

size_t scripted_read(char* buffer, size_t size, VexoWait timeout, void* context) {
    auto* script = static_cast<Script*>(context);
    script->reads++;
    EXPECT_EQ(timeout, VexoWaitForever);
    const size_t n = script->bytes.size() < size ? script->bytes.size() : size;
    script->bytes.copy(buffer, n);
    script->bytes.erase(0, n);
    return n;
}

class Stdio : public ::testing::Test {
protected:
    void SetUp() override {
        vexo_thread_set_stdout_callback(capture, &out_);
        vexo_thread_set_stdin_callback(scripted_read, &in_);
    }
    void TearDown() override {
        vexo_thread_set_stdout_callback(nullptr, nullptr);
        vexo_thread_set_stdin_callback(nullptr, nullptr);
    }
    Captured out_;
    Script in_;
};

TEST_F(Stdio, PrintfSkipsNulCharacters) {
    EXPECT_EQ(vexo_printf("a%cb%s\n", 0, "c"), 5);
    EXPECT_EQ(out_.text(), "abc\n");
}

TEST_F(Stdio, LongOutputArrivesWholeAndInOrder) {
    std::string expected;
    for(int i = 0; i < 100; i++) expected += std::to_string(i) + ",";
    expected += "\n";
    EXPECT_EQ(vexo_printf("%s", expected.c_str()), int(expected.size()));
    EXPECT_EQ(vexo_printf("%300s|\n", "right"), 302);
    expected += std::string(295, ' ') + "right|\n";
    EXPECT_EQ(out_.text(), expected);
}

TEST_F(Stdio, FflushOfStdoutDeliversBufferedText) {
    EXPECT_EQ(vexo_printf("partial"), 7);
    EXPECT_EQ(vexo_fflush(stdout), 0);
    EXPECT_EQ(out_.text(), "partial");
    EXPECT_EQ(vexo_fflush(stderr), 0);
    EXPECT_EQ(vexo_fflush(nullptr), 0);
}

TEST_F(Stdio, PutsWritesTheTextThenABareLineFeed) {
    EXPECT_EQ(vexo_puts("x"), 2);
    EXPECT_EQ(out_.writes, (std::vector<std::string>{"x", "\n"}));
    EXPECT_EQ(vexo_puts(""), 1);
    EXPECT_EQ(out_.text(), "x\n\n");
}

TEST_F(Stdio, PutcharAndPutcWriteOneByte) {
    EXPECT_EQ(vexo_putchar('A'), 'A');
    EXPECT_EQ(vexo_putc('B', stderr), 'B'); // the stream is ignored
    EXPECT_EQ(vexo_putchar(0x1ff), 0xff);
    EXPECT_EQ(vexo_fflush(stdout), 0);
    EXPECT_EQ(out_.text(), "AB\xff");
}

TEST_F(Stdio, FgetcReadsStdinOnly) {
    in_.bytes = "q\xff";
    EXPECT_EQ(vexo_fgetc(stderr), EOF);
    EXPECT_EQ(in_.reads, 0u);
    EXPECT_EQ(vexo_fgetc(stdin), 'q');
    EXPECT_EQ(vexo_getchar(), 0xff); // a 0xff byte is not the end of input
    EXPECT_EQ(vexo_getchar(), EOF);
    EXPECT_EQ(in_.reads, 3u);
}

} // namespace
