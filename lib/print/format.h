// Internals of the formatter, shared by the snprintf and the standard-output front ends.
#pragma once

#include <cstdarg>
#include <cstddef>

// Where formatted characters go: a caller's buffer (truncating, always terminated) or a
// small staging buffer drained into a stream.
class Sink {
public:
    using StreamWrite = void (*)(const char* data, size_t size);

    static Sink to_buffer(char* buffer, size_t capacity) {
        return Sink(buffer, capacity, nullptr);
    }
    static Sink to_stream(char* staging, size_t capacity, StreamWrite write) {
        return Sink(staging, capacity, write);
    }

    void write(const char* data, size_t size);
    void fill(char c, size_t count);
    // Stream: hands the staged characters, without NULs, to the stream.
    void flush();
    // Buffer: stores the terminator after what fitted.
    void terminate();
    // Characters produced, including those that did not fit.
    size_t total() const {
        return total_;
    }

private:
    Sink(char* buffer, size_t capacity, StreamWrite stream)
        : buffer_(buffer), capacity_(capacity), stream_(stream) {
    }
    // Stores `size` characters, produced in chunks by put(destination, offset, count).
    template<typename Put>
    void store(size_t size, Put put);

    char* buffer_;
    size_t capacity_;
    StreamWrite stream_;
    size_t stored_ = 0;
    size_t total_ = 0;
};

// Formats into the sink; returns the length of the complete output, or -1.
int format_to(Sink& sink, const char* format, va_list args);
