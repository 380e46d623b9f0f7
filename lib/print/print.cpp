// The standard formatting and input/output entry points of firmware code.
#include "print/print.h"

#include "format.h"
#include "vexo/core/check.h"
#include "vexo/core/thread.h"

namespace {

// Capacity of the on-stack staging buffer that vexo_vprintf gives its stream sink; formatted
// characters are collected there before being handed to write_to_stdout.
constexpr size_t STAGING_SIZE = 64;

void write_to_stdout(const char* data, size_t size) {
    vexo_thread_stdout_write(data, size);
}

} // namespace

extern "C" {

int vexo_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    // A null buffer is allowed only with size 0, the form that just asks for the length; any other
    // null buffer stops the system through vexo_check.
    vexo_check(buffer != nullptr || size == 0);
    Sink sink = Sink::to_buffer(buffer, size);
    const int length = format_to(sink, format, args);
    // Terminate after formatting even when the length is -1, so a buffer of size 1 or more always
    // ends up holding a terminated string.
    sink.terminate();
    return length;
}

int vexo_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vexo_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

int vexo_vprintf(const char* format, va_list args) {
    char staging[STAGING_SIZE];
    Sink sink = Sink::to_stream(staging, sizeof(staging), write_to_stdout);
    const int length = format_to(sink, format, args);
    // Characters still staged when format_to returns reach standard output only through this
    // flush.
    sink.flush();
    return length;
}

int vexo_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vexo_vprintf(format, args);
    va_end(args);
    return length;
}

int vexo_puts(const char* s) {
    vexo_check(s != nullptr);
    size_t length = 0;
    while(s[length]) length++;
    // The result is the sum of the bytes each write reports, so a complete line of length n
    // returns n + 1.
    const size_t written = vexo_thread_stdout_write(s, length) + vexo_thread_stdout_write("\n", 1);
    return int(written);
}

int vexo_putchar(int c) {
    const char byte = char(c);
    // The byte is widened through unsigned char, so c = -1 is written as byte 255 and returns 255
    // rather than EOF.
    return vexo_thread_stdout_write(&byte, 1) == 1 ? (unsigned char)byte : EOF;
}

// The stream is ignored: every character goes to the calling thread's standard output.
int vexo_putc(int c, FILE* stream) {
    (void)stream;
    return vexo_putchar(c);
}

int vexo_fflush(FILE* stream) {
    // Only stdout has anything to flush; any other stream returns 0 without action.
    if(stream == stdout) {
        vexo_thread_stdout_flush();
    }
    return 0;
}

int vexo_fgetc(FILE* stream) {
    if(stream != stdin) {
        return EOF;
    }
    char byte = 0;
    // Blocks until a byte arrives; a read reporting anything but one byte becomes EOF.
    if(vexo_thread_stdin_read(&byte, 1, VexoWaitForever) != 1) {
        return EOF;
    }
    return (unsigned char)byte;
}

int vexo_getchar(void) {
    return vexo_fgetc(stdin);
}
}
