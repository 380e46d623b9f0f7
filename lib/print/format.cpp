// The formatter. Each standard conversion is rendered by the C library's snprintf, without
// its field width: padding is applied here, so an absurd width costs no memory, and every
// piece goes through one bounded sink.
#include "format.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "print/print.h"
#include "vexo/core/check.h"

namespace {

// Above these precisions a double has no more non-zero digits: render at the limit and add
// the remaining zeros ourselves (fixed notation: 2^-1074 has 1074 decimals; exponent
// notation: no double has more than 767 significant digits).
constexpr int FIXED_PRECISION_LIMIT = 1100;
constexpr int EXPONENT_PRECISION_LIMIT = 800;
// Integers have at most 22 digits; a larger precision only adds leading zeros.
constexpr int INTEGER_PRECISION_LIMIT = 64;

constexpr size_t RENDER_STACK_SIZE = 128;

enum class Length { None, hh, h, l, ll, j, z, t, Invalid };

struct ConversionSpecifier {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    size_t width = 0;
    bool has_precision = false;
    int precision = 0;
    Length length = Length::None;
    char conversion = 0;
};

// One rendered conversion: text, with optional zeros inside it.
struct Piece {
    const char* text = "";
    size_t length = 0;
    // Sign and radix prefix: width zero padding goes after it.
    size_t prefix_length = 0;
    // Zeros right after the prefix (integer precision beyond what was rendered).
    size_t lead_zeros = 0;
    // Zeros inserted at `split` (float precision beyond what was rendered).
    size_t split = 0;
    size_t inner_zeros = 0;
    bool zero_pad_allowed = false;
};

// snprintf of one conversion, on the stack when it fits.
class Rendered {
public:
    Rendered() = default;
    Rendered(const Rendered&) = delete;
    Rendered& operator=(const Rendered&) = delete;
    ~Rendered() {
        if(heap_) {
            free(heap_); // never reached from interrupts, where the heap is off limits
        }
    }

    template<typename T>
    bool render(const char* specifier, T value) {
        int length = snprintf(stack_, sizeof(stack_), specifier, value);
        if(length < 0) {
            return false;
        }
        length_ = size_t(length);
        if(length_ >= sizeof(stack_)) {
            heap_ = static_cast<char*>(malloc(length_ + 1));
            if(snprintf(heap_, length_ + 1, specifier, value) != length) {
                return false;
            }
        }
        return true;
    }

    const char* text() const {
        return heap_ ? heap_ : stack_;
    }
    size_t length() const {
        return length_;
    }

private:
    char stack_[RENDER_STACK_SIZE] = {};
    char* heap_ = nullptr;
    size_t length_ = 0;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Parses a decimal field; false if it does not fit an int.
bool parse_number(const char*& p, size_t& value) {
    value = 0;
    bool ok = true;
    while(is_digit(*p)) {
        value = value * 10 + size_t(*p - '0');
        if(value > size_t(INT_MAX)) {
            ok = false;
            value = size_t(INT_MAX) + 1;
        }
        p++;
    }
    return ok;
}

Length parse_length(const char*& p) {
    switch(*p) {
    case 'h':
        p++;
        if(*p == 'h') {
            p++;
            return Length::hh;
        }
        return Length::h;
    case 'l':
        p++;
        if(*p == 'l') {
            p++;
            return Length::ll;
        }
        return Length::l;
    case 'j':
        p++;
        return Length::j;
    case 'z':
        p++;
        return Length::z;
    case 't':
        p++;
        return Length::t;
    case 'L':
    case 'q':
        p++;
        return Length::Invalid;
    default:
        return Length::None;
    }
}

// The specifier handed to snprintf: flags that change the text, precision, conversion.
void build_spec(char* out, const ConversionSpecifier& specifier, int precision, const char* length, char conversion) {
    char* p = out;
    *p++ = '%';
    if(specifier.plus) *p++ = '+';
    if(specifier.space) *p++ = ' ';
    if(specifier.alternate) *p++ = '#';
    if(specifier.has_precision) {
        *p++ = '.';
        char digits[12];
        int n = 0;
        unsigned value = unsigned(precision);
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while(value);
        while(n) *p++ = digits[--n];
    }
    while(*length) *p++ = *length++;
    *p++ = conversion;
    *p = '\0';
}

size_t sign_length(const char* text, size_t length) {
    return (length > 0 && (text[0] == '+' || text[0] == '-' || text[0] == ' ')) ? 1 : 0;
}

template<typename T>
bool render_integer(Rendered& rendered, Piece& piece, const ConversionSpecifier& specifier, T value) {
    char format[40];
    const bool extend = specifier.has_precision && specifier.precision > INTEGER_PRECISION_LIMIT;
    ConversionSpecifier delegated = specifier;
    if(extend) {
        delegated.has_precision = false;
    }
    build_spec(format, delegated, specifier.precision, "j", specifier.conversion);
    if(!rendered.render(format, value)) {
        return false;
    }
    piece.text = rendered.text();
    piece.length = rendered.length();
    piece.prefix_length = sign_length(piece.text, piece.length);
    if((specifier.conversion == 'x' || specifier.conversion == 'X') && piece.length >= piece.prefix_length + 2 &&
       piece.text[piece.prefix_length] == '0' &&
       (piece.text[piece.prefix_length + 1] == 'x' || piece.text[piece.prefix_length + 1] == 'X')) {
        piece.prefix_length += 2;
    }
    if(extend) {
        const size_t digits = piece.length - piece.prefix_length;
        if(size_t(specifier.precision) > digits) {
            piece.lead_zeros = size_t(specifier.precision) - digits;
        }
    }
    piece.split = piece.length;
    piece.zero_pad_allowed = !specifier.has_precision;
    return true;
}

bool render_float(Rendered& rendered, Piece& piece, const ConversionSpecifier& specifier, double value) {
    const char c = specifier.conversion;
    const bool fixed = c == 'f' || c == 'F';
    const int limit = fixed ? FIXED_PRECISION_LIMIT : EXPONENT_PRECISION_LIMIT;
    char format[40];
    int precision = specifier.precision;
    size_t extra_zeros = 0;
    if(specifier.has_precision && precision > limit) {
        // Without '#', %g drops trailing zeros anyway.
        if(std::isfinite(value) && (fixed || c == 'e' || c == 'E' || specifier.alternate)) {
            extra_zeros = size_t(precision - limit);
        }
        precision = limit;
    }
    build_spec(format, specifier, precision, "", c);
    if(!rendered.render(format, value)) {
        return false;
    }
    piece.text = rendered.text();
    piece.length = rendered.length();
    piece.prefix_length = sign_length(piece.text, piece.length);
    piece.split = piece.length;
    if(extra_zeros) {
        // Trailing zeros go before the exponent, if there is one.
        for(size_t i = piece.prefix_length; i < piece.length; i++) {
            if(piece.text[i] == 'e' || piece.text[i] == 'E') {
                piece.split = i;
                break;
            }
        }
        piece.inner_zeros = extra_zeros;
    }
    piece.zero_pad_allowed = std::isfinite(value);
    return true;
}

// Binary is ours: the C library of the target has no %b.
size_t render_binary(char* out, Piece& piece, const ConversionSpecifier& specifier, uintmax_t value) {
    char digits[sizeof(uintmax_t) * 8];
    size_t count = 0;
    for(uintmax_t v = value; v; v >>= 1) {
        digits[count++] = char('0' + (v & 1));
    }
    if(value == 0 && !(specifier.has_precision && specifier.precision == 0)) {
        digits[count++] = '0';
    }
    size_t length = 0;
    if(specifier.alternate && value != 0) {
        out[length++] = '0';
        out[length++] = 'b';
    }
    piece.prefix_length = length;
    while(count) {
        out[length++] = digits[--count];
    }
    piece.text = out;
    piece.length = length;
    const size_t digit_count = length - piece.prefix_length;
    if(specifier.has_precision && size_t(specifier.precision) > digit_count) {
        piece.lead_zeros = size_t(specifier.precision) - digit_count;
    }
    piece.split = length;
    piece.zero_pad_allowed = !specifier.has_precision;
    return length;
}

void emit_piece(Sink& sink, const Piece& piece, const ConversionSpecifier& specifier) {
    const size_t length = piece.length + piece.lead_zeros + piece.inner_zeros;
    const size_t pad = specifier.width > length ? specifier.width - length : 0;
    const bool zero_pad = specifier.zero && !specifier.left && piece.zero_pad_allowed;
    if(pad && !specifier.left && !zero_pad) {
        sink.fill(' ', pad);
    }
    sink.write(piece.text, piece.prefix_length);
    sink.fill('0', piece.lead_zeros + (zero_pad ? pad : 0));
    sink.write(piece.text + piece.prefix_length, piece.split - piece.prefix_length);
    sink.fill('0', piece.inner_zeros);
    sink.write(piece.text + piece.split, piece.length - piece.split);
    if(pad && specifier.left) {
        sink.fill(' ', pad);
    }
}

void fetch_integer(va_list& args, Length length, bool is_signed, intmax_t& s, uintmax_t& u) {
    switch(length) {
    case Length::hh:
        s = static_cast<signed char>(va_arg(args, int));
        u = static_cast<unsigned char>(s);
        break;
    case Length::h:
        s = static_cast<short>(va_arg(args, int));
        u = static_cast<unsigned short>(s);
        break;
    case Length::l:
        if(is_signed) {
            s = va_arg(args, long);
        } else {
            u = va_arg(args, unsigned long);
        }
        return;
    case Length::ll:
        if(is_signed) {
            s = va_arg(args, long long);
        } else {
            u = va_arg(args, unsigned long long);
        }
        return;
    case Length::j:
        if(is_signed) {
            s = va_arg(args, intmax_t);
        } else {
            u = va_arg(args, uintmax_t);
        }
        return;
    case Length::z:
        if(is_signed) {
            s = va_arg(args, std::make_signed_t<size_t>);
        } else {
            u = va_arg(args, size_t);
        }
        return;
    case Length::t:
        if(is_signed) {
            s = va_arg(args, ptrdiff_t);
        } else {
            u = va_arg(args, std::make_unsigned_t<ptrdiff_t>);
        }
        return;
    default:
        if(is_signed) {
            s = va_arg(args, int);
        } else {
            u = va_arg(args, unsigned);
        }
        return;
    }
}

} // namespace

template<typename Put>
void Sink::store(size_t size, Put put) {
    total_ += size;
    for(size_t done = 0; done < size;) {
        const size_t room = stream_ ? capacity_ - stored_ : (capacity_ ? capacity_ - 1 - stored_ : 0);
        if(room == 0) {
            if(!stream_) {
                return;
            }
            flush();
            continue;
        }
        const size_t chunk = size - done < room ? size - done : room;
        put(buffer_ + stored_, done, chunk);
        stored_ += chunk;
        done += chunk;
    }
}

void Sink::write(const char* data, size_t size) {
    store(size, [data](char* to, size_t offset, size_t count) { memcpy(to, data + offset, count); });
}

void Sink::fill(char c, size_t count) {
    store(count, [c](char* to, size_t, size_t n) { memset(to, c, n); });
}

void Sink::flush() {
    if(!stream_) {
        return;
    }
    // NUL characters are not emitted: write the runs between them.
    size_t start = 0;
    for(size_t i = 0; i <= stored_; i++) {
        if(i == stored_ || buffer_[i] == '\0') {
            if(i > start) {
                stream_(buffer_ + start, i - start);
            }
            start = i + 1;
        }
    }
    stored_ = 0;
}

void Sink::terminate() {
    if(!stream_ && capacity_ > 0) {
        buffer_[stored_] = '\0';
    }
}

namespace {

enum class Parsed { Ok, Failed, End };

// Flags, width, precision and length of the conversion `p` points into (just after its '%');
// leaves `p` behind the conversion character. A '*' takes its value from the arguments.
Parsed parse_specifier(const char*& p, va_list& args, ConversionSpecifier& specifier) {
    for(;; p++) {
        if(*p == '-') specifier.left = true;
        else if(*p == '+') specifier.plus = true;
        else if(*p == ' ') specifier.space = true;
        else if(*p == '#') specifier.alternate = true;
        else if(*p == '0') specifier.zero = true;
        else break;
    }
    if(*p == '*') {
        p++;
        const int width = va_arg(args, int);
        if(width == INT_MIN) {
            return Parsed::Failed;
        }
        if(width < 0) {
            specifier.left = true;
            specifier.width = size_t(-width);
        } else {
            specifier.width = size_t(width);
        }
    } else if(!parse_number(p, specifier.width)) {
        return Parsed::Failed;
    }
    if(*p == '.') {
        p++;
        specifier.has_precision = true;
        if(*p == '*') {
            p++;
            const int precision = va_arg(args, int);
            // A negative precision counts as none.
            specifier.has_precision = precision >= 0;
            specifier.precision = precision >= 0 ? precision : 0;
        } else {
            size_t precision = 0;
            if(!parse_number(p, precision)) {
                return Parsed::Failed;
            }
            specifier.precision = int(precision);
        }
    }
    specifier.length = parse_length(p);
    specifier.conversion = *p;
    if(*p == '\0') {
        return Parsed::End; // incomplete specifier at the end: nothing to print
    }
    p++;
    return Parsed::Ok;
}

enum class Rendering { Emit, Skip, Failed };

constexpr Rendering emit_if(bool rendered) { return rendered ? Rendering::Emit : Rendering::Failed; }

// Room for the pieces rendered here rather than by the C library: binary digits with their
// prefix, one character, a pointer's eight hex digits.
using Small = char[sizeof(uintmax_t) * 8 + 2];

Rendering render_integer_argument(va_list& args, ConversionSpecifier& specifier, Rendered& rendered, Piece& piece,
                                  Small& small) {
    intmax_t s = 0;
    uintmax_t u = 0;
    if(specifier.conversion == 'd' || specifier.conversion == 'i') {
        fetch_integer(args, specifier.length, true, s, u);
        specifier.conversion = 'd';
        return emit_if(render_integer(rendered, piece, specifier, s));
    }
    fetch_integer(args, specifier.length, false, s, u);
    if(specifier.conversion == 'b') {
        render_binary(small, piece, specifier, u);
        return Rendering::Emit;
    }
    return emit_if(render_integer(rendered, piece, specifier, u));
}

Rendering render_character(va_list& args, const ConversionSpecifier& specifier, Rendered& rendered, Piece& piece,
                           Small& small) {
    bool ok = true;
    if(specifier.length == Length::l) {
        char format_lc[8] = "%lc";
        ok = rendered.render(format_lc, static_cast<wint_t>(va_arg(args, wint_t)));
        piece.text = rendered.text();
        piece.length = rendered.length();
    } else {
        small[0] = static_cast<char>(va_arg(args, int));
        piece.text = small;
        piece.length = 1;
    }
    piece.split = piece.length;
    return emit_if(ok);
}

Rendering render_string(va_list& args, const ConversionSpecifier& specifier, Rendered& rendered, Piece& piece) {
    bool ok = true;
    if(specifier.length == Length::l) {
        char format_ls[40];
        build_spec(format_ls, specifier, specifier.precision, "l", 's');
        ok = rendered.render(format_ls, va_arg(args, const wchar_t*));
        piece.text = rendered.text();
        piece.length = rendered.length();
    } else {
        const char* text = va_arg(args, const char*);
        if(text == nullptr) {
            // As the C library does: the whole placeholder or nothing.
            text = (!specifier.has_precision || specifier.precision >= 6) ? "(null)" : "";
        }
        piece.text = text;
        piece.length = specifier.has_precision ? strnlen(text, size_t(specifier.precision)) : strlen(text);
    }
    piece.split = piece.length;
    return emit_if(ok);
}

// A pointer is the target's 32-bit address in eight upper-case hex digits.
Rendering render_pointer(va_list& args, Piece& piece, Small& small) {
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void*)));
    static constexpr char HEX[] = "0123456789ABCDEF";
    for(int i = 0; i < 8; i++) {
        small[i] = HEX[(address >> (28 - 4 * i)) & 0xF];
    }
    piece.text = small;
    piece.length = 8;
    piece.split = 8;
    return Rendering::Emit;
}

// Takes the conversion's argument and renders it into `piece` (padding comes later).
Rendering render_conversion(va_list& args, ConversionSpecifier& specifier, Rendered& rendered, Piece& piece,
                            Small& small) {
    switch(specifier.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
        return render_integer_argument(args, specifier, rendered, piece, small);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
        return emit_if(render_float(rendered, piece, specifier, va_arg(args, double)));
    case 'c':
        return render_character(args, specifier, rendered, piece, small);
    case 's':
        return render_string(args, specifier, rendered, piece);
    case 'p':
        return render_pointer(args, piece, small);
    case '%':
        piece.text = "%";
        piece.length = 1;
        piece.split = 1;
        specifier.width = 0;
        return Rendering::Emit;
    case 'n':
        // Writing through a pointer taken from the format is an attack vector: consume it only.
        (void)va_arg(args, void*);
        return Rendering::Skip;
    default:
        // Unknown conversion: its argument type is unknown too, so nothing is consumed.
        return Rendering::Skip;
    }
}

} // namespace

int format_to(Sink& sink, const char* format, va_list caller_args) {
    vexo_check(format != nullptr);
    va_list args;
    va_copy(args, caller_args);
    bool failed = false;
    const char* p = format;

    while(*p && !failed) {
        // Text up to the next conversion goes out as it is.
        if(*p != '%') {
            const char* start = p;
            while(*p && *p != '%') p++;
            sink.write(start, size_t(p - start));
            continue;
        }
        p++;

        ConversionSpecifier specifier;
        const Parsed parsed = parse_specifier(p, args, specifier);
        if(parsed == Parsed::Failed) {
            failed = true;
            break;
        }
        if(parsed == Parsed::End) {
            break;
        }
        if(specifier.length == Length::Invalid) {
            continue;
        }

        Rendered rendered;
        Piece piece;
        Small small;
        switch(render_conversion(args, specifier, rendered, piece, small)) {
        case Rendering::Emit:
            emit_piece(sink, piece, specifier);
            break;
        case Rendering::Failed:
            failed = true;
            break;
        case Rendering::Skip:
            break;
        }
    }
    va_end(args);

    if(failed || sink.total() > size_t(INT_MAX)) {
        return -1;
    }
    return int(sink.total());
}
