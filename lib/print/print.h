// The firmware's formatter and its standard input/output functions.
// Firmware code calls printf, snprintf, puts... and the build routes them here; the
// output of a thread goes through its own standard output.
//
// Beyond the standard conversions: %b prints an unsigned integer in binary, %p prints
// exactly eight upper-case hex digits (the low 32 bits of the pointer). %n writes nothing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

extern "C" {
// Always terminates the output within size (unless size is 0) and returns the length the
// complete output would have had, or -1 if that does not fit an int or a wide character
// cannot be converted.
int vexo_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int vexo_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Write to the calling thread's standard output; NUL characters are not written.
int vexo_vprintf(const char* format, va_list args);
int vexo_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vexo_puts(const char* s);
int vexo_putchar(int c);
int vexo_putc(int c, FILE* stream);
int vexo_fflush(FILE* stream);

// Read from the calling thread's standard input, waiting for ever.
int vexo_fgetc(FILE* stream);
int vexo_getchar(void);
}
