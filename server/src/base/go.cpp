// Go's rules; see go.h.
//
// Printable runes are a table of ranges generated from the Unicode
// Character Database (go_print.inc), searched by halving: 678 ranges, ten
// steps. The shortest digits are std::to_chars', which picks, as Go's strconv
// does, the shortest digits that read back and among those the nearest.
#include "base/go.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace vs {

// ------------------------------------------------------------ UTF-8

uint32_t go_decode_rune(std::string_view s, size_t i, int *width) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data()) + i;
    size_t n = s.size() - i;
    unsigned char c = p[0];
    if (c < 0x80) {
        *width = 1;
        return c;
    }
    int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (c >= 0xF5) len = 0;
    if (len == 0 || n < static_cast<size_t>(len)) {
        *width = 1;
        return kRuneError;
    }
    uint32_t r = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len; k++) {
        if ((p[k] & 0xC0) != 0x80) {
            *width = 1;
            return kRuneError;
        }
        r = (r << 6) | (p[k] & 0x3F);
    }
    if ((len == 3 && (r < 0x800 || (r >= 0xD800 && r < 0xE000))) || (len == 4 && (r < 0x10000 || r > 0x10FFFF))) {
        *width = 1;
        return kRuneError;
    }
    *width = len;
    return r;
}

void go_append_rune(std::string *out, uint32_t r) {
    if (r < 0x80) {
        *out += static_cast<char>(r);
    } else if (r < 0x800) {
        *out += static_cast<char>(0xC0 | (r >> 6));
        *out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        *out += static_cast<char>(0xE0 | (r >> 12));
        *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (r >> 18));
        *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool utf8_valid(std::string_view text) {
    for (size_t i = 0, n = text.size(); i < n;) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            i++;
            continue;
        }
        int w;
        if (go_decode_rune(text, i, &w) == kRuneError && w == 1) return false;
        i += static_cast<size_t>(w);
    }
    return true;
}

// ------------------------------------------------------------ names

namespace {

bool valid_name(std::string_view s, bool metric) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (metric && c == ':') ||
                  (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool go_label_name_valid(std::string_view name) { return valid_name(name, false); }

bool go_metric_name_valid(std::string_view name) { return valid_name(name, true); }

// ------------------------------------------------------------ quoting

namespace {

struct RuneRange {
    uint32_t first, last;
};

constexpr RuneRange kPrintable[] = {
#include "base/go_print.inc"
};

// strconv's appendEscapedRune: r as it stands inside quote's quotes.
void append_escaped(std::string *out, uint32_t r, char quote) {
    static const char hex[] = "0123456789abcdef";
    if (r == static_cast<uint32_t>(quote) || r == '\\') {
        *out += '\\';
        *out += static_cast<char>(r);
        return;
    }
    if (go_is_print(r)) {
        go_append_rune(out, r);
        return;
    }
    switch (r) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    }
    int digits;
    if (r < ' ' || r == 0x7f) {
        *out += "\\x";
        digits = 2;
    } else if (r < 0x10000) {
        *out += "\\u";
        digits = 4;
    } else {
        *out += "\\U";
        digits = 8;
    }
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out += hex[(r >> shift) & 15];
}

}  // namespace

bool go_is_print(uint32_t r) {
    size_t lo = 0, hi = std::size(kPrintable);
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (r < kPrintable[mid].first) hi = mid;
        else if (r > kPrintable[mid].last) lo = mid + 1;
        else return true;
    }
    return false;
}

std::string go_quote(std::string_view text, int runes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && runes != 0; runes--) {
        int w;
        const uint32_t r = go_decode_rune(text, i, &w);
        if (r == kRuneError && w == 1) {
            const auto c = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            append_escaped(&out, r, '"');
        }
        i += static_cast<size_t>(w);
    }
    out += '"';
    return out;
}

std::string go_quote_rune(uint32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
    std::string out = "'";
    append_escaped(&out, r, '\'');
    out += '\'';
    return out;
}

// ------------------------------------------------------------ numbers

namespace {

bool all_digits(std::string_view s, int base) {
    if (s.empty()) return false;
    for (char c : s) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
        if (d >= base) return false;
    }
    return true;
}

bool lower_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// strconv's underscoreOK: underscores only between digits, or between a
// base prefix and a digit.
bool underscores_ok(std::string_view s) {
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); i++) {
        if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
            saw = '0';
            continue;
        }
        if (s[i] == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// strconv's readFloat, for its syntax only: the length of the float at
// the start of s (0 when there is none).
size_t float_syntax(std::string_view s, bool *underscores) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    bool hex = false;
    if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
        hex = true;
        i += 2;
    }
    bool sawdot = false, sawdigits = false;
    for (; i < s.size(); i++) {
        const char c = s[i];
        if (c == '_') *underscores = true;
        else if (c == '.' && !sawdot) sawdot = true;
        else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) sawdigits = true;
        else break;
    }
    if (!sawdigits) return 0;
    if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
        if (++i >= s.size()) return 0;
        if (s[i] == '+' || s[i] == '-') i++;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
        for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++)
            if (s[i] == '_') *underscores = true;
    } else if (hex) {
        return 0;  // a hexadecimal mantissa needs its 'p' exponent
    }
    return i;
}

}  // namespace

bool go_parse_int(std::string_view s, int64_t *out) {
    int base = 10;
    std::string_view digits = s;
    if (s.size() >= 2 && s[0] == '0') {
        char p = s[1];
        if (p == 'x' || p == 'X') base = 16, digits = s.substr(2);
        else if (p == 'b' || p == 'B') base = 2, digits = s.substr(2);
        else if (p == 'o' || p == 'O') base = 8, digits = s.substr(2);
        else base = 8, digits = s.substr(1);
    }
    if (!all_digits(digits, base)) return false;
    uint64_t v = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

FloatParse go_parse_float(std::string_view s, double *out) {
    // strconv's special: a signed "inf" or "infinity", or an unsigned "nan".
    std::string_view body = s;
    const bool signed_text = !body.empty() && (body[0] == '+' || body[0] == '-');
    if (signed_text) body.remove_prefix(1);
    if (lower_eq(body, "inf") || lower_eq(body, "infinity")) {
        *out = s[0] == '-' ? -INFINITY : INFINITY;
        return FloatParse::ok;
    }
    if (!signed_text && lower_eq(body, "nan")) {
        *out = NAN;
        return FloatParse::ok;
    }
    bool underscores = false;
    if (s.empty() || float_syntax(s, &underscores) != s.size()) return FloatParse::invalid;
    if (underscores && !underscores_ok(s)) return FloatParse::invalid;
    // The syntax is C's too, but for the underscores: strtod rounds the
    // decimal or hexadecimal value correctly, as Go does.
    std::string text;
    text.reserve(s.size());
    for (char c : s)
        if (c != '_') text += c;
    errno = 0;
    const double v = std::strtod(text.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(v)) return FloatParse::out_of_range;
    *out = v;
    return FloatParse::ok;
}

// ------------------------------------------------------------ floats

namespace {

// Lays out the shortest round-trip digits of a finite v without an
// exponent, as Go's 'f' with precision -1 does: the digits std::to_chars
// finds for the scientific form, padded with zeros. (The fixed form of
// std::to_chars writes the exact binary value's digits once the shortest
// digits end before the point: 72101613633249936 where Go writes
// 72101613633249940.)
size_t format_fixed(char *buf, double v) {
    char sci[40];
    const char *s = sci;
    const char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    char *p = buf;
    if (*s == '-') *p++ = *s++;
    char digits[24];
    int n = 0;
    digits[n++] = *s++;
    if (*s == '.')
        for (s++; *s != 'e'; s++) digits[n++] = *s;
    s++;  // 'e'
    const bool negative_exp = *s == '-';
    int exp = 0;
    for (s++; s < end; s++) exp = exp * 10 + (*s - '0');
    const int point = (negative_exp ? -exp : exp) + 1;  // digits before the point
    if (point <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -point; i++) *p++ = '0';
        for (int i = 0; i < n; i++) *p++ = digits[i];
    } else if (point >= n) {
        for (int i = 0; i < n; i++) *p++ = digits[i];
        for (int i = n; i < point; i++) *p++ = '0';
    } else {
        for (int i = 0; i < point; i++) *p++ = digits[i];
        *p++ = '.';
        for (int i = point; i < n; i++) *p++ = digits[i];
    }
    *p = '\0';
    return static_cast<size_t>(p - buf);
}

size_t format_exponent(char *buf, double v) {
    auto r = std::to_chars(buf, buf + 40, v, std::chars_format::scientific);
    *r.ptr = '\0';
    return static_cast<size_t>(r.ptr - buf);
}

// Written with memcpy, not stpcpy, which Windows' C library lacks.
size_t format_special(char *buf, double v) {
    const char *text = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    const size_t n = std::strlen(text);
    std::memcpy(buf, text, n + 1);
    return n;
}

}  // namespace

// C's printf into a string as long as the text it makes.
std::string c_format(const char *format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    char small[128];
    const int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (n >= static_cast<int>(sizeof small)) {
        out.resize(static_cast<size_t>(n));
        vsnprintf(out.data(), out.size() + 1, format, again);
    } else if (n > 0) {
        out.assign(small, static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

size_t go_format_float(char *buf, double v, char fmt) {
    if (!std::isfinite(v)) return format_special(buf, v);
    if (fmt == 'e') return format_exponent(buf, v);
    // Shortest 'g' takes the exponent form when the decimal exponent is
    // below -4 or at least 6 (strconv decides it as for precision 6).
    const double a = std::fabs(v);
    if (fmt == 'g' && a != 0 && (a < 1e-4 || a >= 1e6)) return format_exponent(buf, v);
    return format_fixed(buf, v);
}

std::string go_format_float(double v, char fmt, int prec) {
    if (prec < 0 || !std::isfinite(v)) {
        char buf[kMaxFloatText];
        return std::string(buf, go_format_float(buf, v, fmt));
    }
    // With a precision C rounds the exact binary value as Go does, and its
    // %g drops trailing zeros and picks the layout by the same rule.
    const char format[] = {'%', '.', '*', fmt, '\0'};
    return c_format(format, prec, v);
}

std::string go_printf_float(const char *format, double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return c_format(format, v);
}

std::string go_json_float(double v) {
    if (!std::isfinite(v)) return "0";
    const double a = std::fabs(v);
    std::string e = go_format_float(v, a != 0 && (a < 1e-6 || a >= 1e21) ? 'e' : 'f');
    const size_t p = e.find("e-0");
    if (p != std::string::npos) e.erase(p + 2, 1);
    return e;
}

// ------------------------------------------------------------ math

// Go's math.Max/Min treat NaN and signed zeros their own way.
double go_max(double x, double y) {
    if (std::isinf(x) && x > 0) return x;
    if (std::isinf(y) && y > 0) return y;
    if (std::isnan(x) || std::isnan(y)) return NAN;
    if (x == 0 && x == y) return std::signbit(x) ? y : x;
    return x > y ? x : y;
}
double go_min(double x, double y) {
    if (std::isinf(x) && x < 0) return x;
    if (std::isinf(y) && y < 0) return y;
    if (std::isnan(x) || std::isnan(y)) return NAN;
    if (x == 0 && x == y) return std::signbit(x) ? x : y;
    return x < y ? x : y;
}

namespace {

// Go's math.Sin, Cos and Tan are the Cephes polynomials, not libm's
// correctly rounded functions: they differ in the last bit now and then,
// which shows where a value becomes text (count_values). They are repeated
// here: the octant from x * 4/Pi and the reduction by Pi/4 in three parts
// below 2^29, Payne and Hanek's reduction by the bits of 4/Pi from there
// on (Go's trigReduce), and the polynomials with Cephes's coefficients.
constexpr double kSinCoef[] = {1.58962301576546568060e-10, -2.50507477628578072866e-8, 2.75573136213857245213e-6,
                               -1.98412698295895385996e-4, 8.33333333332211858878e-3,  -1.66666666666666307295e-1};
constexpr double kCosCoef[] = {-1.13585365213876817300e-11, 2.08757008419747316778e-9,  -2.75573141792967388112e-7,
                               2.48015872888517045348e-5,   -1.38888888888730564116e-3, 4.16666666666665929218e-2};
constexpr double kTrigReduceLimit = 536870912.0;  // 2^29

// The binary digits of 4/Pi, 64 a word, the first word the integer part:
// floor(4/Pi * 2^(64*19)), computed from Machin's formula for Pi.
constexpr uint64_t kFourOverPi[] = {
    0x0000000000000001, 0x45f306dc9c882a53, 0xf84eafa3ea69bb81, 0xb6c52b3278872083, 0xfca2c757bd778ac3,
    0x6e48dc74849ba5c0, 0x0c925dd413a32439, 0xfc3bd63962534e7d, 0xd1046bea5d768909, 0xd338e04d68befc82,
    0x7323ac7306a673e9, 0x3908bf177bf25076, 0x3ff12fffbc0b301f, 0xde5e2316b414da3e, 0xda6cfd9e4f96136e,
    0x9e8c7ecd3cbfd45a, 0xea4f758fd7cbe2f6, 0x7a0e73ef14a525d4, 0xd7f6bf623f1aba10, 0xac06608df8f6d757};

// Go's trigReduce for a finite x >= 2^29: the octant and the remainder
// from the product of x's mantissa with the 192 bits of 4/Pi its exponent
// selects, so that no bits are lost to the size of x.
void trig_reduce(double x, uint64_t *octant, double *z) {
    constexpr int kShift = 52, kBias = 1023;
    constexpr uint64_t kMask = 0x7FF;
    uint64_t ix;
    std::memcpy(&ix, &x, sizeof ix);
    const int exp = static_cast<int>((ix >> kShift) & kMask) - kBias - kShift;
    ix &= ~(kMask << kShift);
    ix |= uint64_t{1} << kShift;
    const unsigned digit = static_cast<unsigned>(exp + 61) / 64, bitshift = static_cast<unsigned>(exp + 61) % 64;
    auto window = [&](unsigned i) {
        return bitshift == 0 ? kFourOverPi[i]
                             : (kFourOverPi[i] << bitshift) | (kFourOverPi[i + 1] >> (64 - bitshift));
    };
    const uint64_t z0 = window(digit), z1 = window(digit + 1), z2 = window(digit + 2);
    using u128 = unsigned __int128;
    const uint64_t z2hi = static_cast<uint64_t>((static_cast<u128>(z2) * ix) >> 64);
    const u128 p1 = static_cast<u128>(z1) * ix;
    const uint64_t z1hi = static_cast<uint64_t>(p1 >> 64), z1lo = static_cast<uint64_t>(p1);
    const uint64_t z0lo = z0 * ix;
    const uint64_t lo = z1lo + z2hi;
    uint64_t hi = z0lo + z1hi + (lo < z1lo ? 1 : 0);
    uint64_t j = hi >> 61;
    hi = hi << 3 | lo >> 61;
    unsigned lz = 0;
    while (lz < 64 && !(hi & (uint64_t{1} << (63 - lz)))) lz++;
    const uint64_t e = static_cast<uint64_t>(kBias - static_cast<int>(lz + 1));
    // Go's shifts by 64 or more give 0, C++'s are undefined.
    auto shl = [](uint64_t a, unsigned n) { return n >= 64 ? 0 : a << n; };
    auto shr = [](uint64_t a, unsigned n) { return n >= 64 ? 0 : a >> n; };
    hi = shl(hi, lz + 1) | (lz + 1 > 64 ? 0 : shr(lo, 64 - (lz + 1)));
    hi >>= 64 - kShift;
    hi |= e << kShift;
    double frac;
    std::memcpy(&frac, &hi, sizeof frac);
    if (j & 1) {
        j = (j + 1) & 7;
        frac--;
    }
    *octant = j;
    *z = frac * 0.785398163397448309615660845819875721;  // Pi/4
}

// The octant (0-7, even) of |x| and the remainder in [-Pi/4, Pi/4].
void go_octant(double x, uint64_t *octant, double *z) {
    if (x >= kTrigReduceLimit) return trig_reduce(x, octant, z);
    constexpr double kPi4A = 7.85398125648498535156e-1, kPi4B = 3.77489470793079817668e-8,
                     kPi4C = 2.69515142907905952645e-15;
    uint64_t j = static_cast<uint64_t>(x * 1.2732395447351626861510701069801);  // 4/Pi
    double y = static_cast<double>(j);
    if (j & 1) {
        j++;
        y++;
    }
    *octant = j & 7;
    *z = ((x - y * kPi4A) - y * kPi4B) - y * kPi4C;
}

double sin_poly(double z, double zz) {
    const double *c = kSinCoef;
    return z + z * zz * ((((((c[0] * zz) + c[1]) * zz + c[2]) * zz + c[3]) * zz + c[4]) * zz + c[5]);
}

double cos_poly(double zz) {
    const double *c = kCosCoef;
    return 1.0 - 0.5 * zz + zz * zz * ((((((c[0] * zz) + c[1]) * zz + c[2]) * zz + c[3]) * zz + c[4]) * zz + c[5]);
}

// sin (cosine: cos) of x >= 0 as Go reduces it: x's octant, folded into the
// first half turn (flipping *sign past it, and for cos past the first
// quarter), then the polynomial that octant takes.
double sin_or_cos(double x, bool cosine, bool *sign) {
    uint64_t j;
    double z;
    go_octant(x, &j, &z);
    if (j > 3) {
        *sign = !*sign;
        j -= 4;
    }
    if (cosine && j > 1) *sign = !*sign;
    const double zz = z * z;
    return (j == 1 || j == 2) != cosine ? cos_poly(zz) : sin_poly(z, zz);
}

}  // namespace

double go_sin(double x) {
    if (x == 0 || std::isnan(x)) return x;
    if (std::isinf(x)) return NAN;
    bool sign = x < 0;
    const double y = sin_or_cos(std::fabs(x), false, &sign);
    return sign ? -y : y;
}

double go_cos(double x) {
    if (std::isnan(x) || std::isinf(x)) return NAN;
    bool sign = false;
    const double y = sin_or_cos(std::fabs(x), true, &sign);
    return sign ? -y : y;
}

double go_tan(double x) {
    constexpr double P[] = {-1.30936939181383777646e4, 1.15351664838587416140e6, -1.79565251976484877988e7};
    constexpr double Q[] = {1.0, 1.36812963470692954678e4, -1.32089234440210967447e6, 2.50083801823357915839e7,
                            -5.38695755929454629881e7};
    if (x == 0 || std::isnan(x)) return x;
    if (std::isinf(x)) return NAN;
    bool sign = x < 0;
    x = std::fabs(x);
    uint64_t j;
    double z;
    go_octant(x, &j, &z);
    const double zz = z * z;
    double y = z;
    if (zz > 1e-14)
        y = z +
            z * (zz * (((P[0] * zz) + P[1]) * zz + P[2]) / ((((zz + Q[1]) * zz + Q[2]) * zz + Q[3]) * zz + Q[4]));
    if (j & 2) y = -1 / y;
    return sign ? -y : y;
}

// Go's math.Sinh and math.Cosh: from Exp(|x|), halved alone beyond
// |x| = 21 (so they overflow from |x| = 709.78 on, where libm's still
// answer finite values), and a rational approximation for sinh below 0.5.
double go_sinh(double x) {
    constexpr double P0 = -0.6307673640497716991184787251e+6, P1 = -0.8991272022039509355398013511e+5,
                     P2 = -0.2894211355989563807284660366e+4, P3 = -0.2630563213397497062819489000e+2,
                     Q0 = -0.6307673640497716991212077277e+6, Q1 = 0.1521517378790019070696485176e+5,
                     Q2 = -0.173678953558233699533450911e+3;
    // Negated, not fabs: the polynomial keeps -0 as Go's does.
    const bool sign = x < 0;
    if (sign) x = -x;
    double t;
    if (x > 21) {
        t = std::exp(x) * 0.5;
    } else if (x > 0.5) {
        const double ex = std::exp(x);
        t = (ex - 1 / ex) * 0.5;
    } else {
        const double sq = x * x;
        t = (((P3 * sq + P2) * sq + P1) * sq + P0) * x;
        t = t / (((sq + Q2) * sq + Q1) * sq + Q0);
    }
    return sign ? -t : t;
}

double go_cosh(double x) {
    x = std::fabs(x);
    if (x > 21) return std::exp(x) * 0.5;
    const double ex = std::exp(x);
    return (ex + 1 / ex) * 0.5;
}

namespace {

bool go_is_odd_int(double x) {
    if (std::fabs(x) >= 9007199254740992.0) return false;  // 2^53: every such float is even
    double whole;
    return std::modf(x, &whole) == 0 && (static_cast<int64_t>(whole) & 1) == 1;
}

}  // namespace

// Go's math.Pow: the special cases of C's pow, then the whole part of the
// exponent by repeated squaring of x's fraction (its exponent kept apart)
// and the rest as Exp(yf * Log(x)), yf in (-0.5, 0.5]. It is not correctly
// rounded, and its last bits are what PromQL's ^ answers.
double go_pow(double x, double y) {
    if (y == 0 || x == 1) return 1;
    if (y == 1) return x;
    if (std::isnan(x) || std::isnan(y)) return NAN;
    if (x == 0) {
        if (y < 0) return std::signbit(x) && go_is_odd_int(y) ? -INFINITY : INFINITY;
        return std::signbit(x) && go_is_odd_int(y) ? x : 0;
    }
    if (std::isinf(y)) {
        if (x == -1) return 1;
        return (std::fabs(x) < 1) == (y > 0) ? 0 : INFINITY;
    }
    if (std::isinf(x)) {
        if (x < 0) return go_pow(1 / x, -y);  // Pow(-0, -y)
        return y < 0 ? 0 : INFINITY;
    }
    if (y == 0.5) return std::sqrt(x);
    if (y == -0.5) return 1 / std::sqrt(x);

    double yi;
    double yf = std::modf(std::fabs(y), &yi);
    if (yf != 0 && x < 0) return NAN;
    if (yi >= 9223372036854775808.0) {  // 2^63: an even whole number past any finite answer
        if (x == -1) return 1;
        return (std::fabs(x) < 1) == (y > 0) ? 0 : INFINITY;
    }
    double a1 = 1;
    int ae = 0;
    if (yf != 0) {
        if (yf > 0.5) {
            yf--;
            yi++;
        }
        a1 = std::exp(yf * std::log(x));
    }
    int xe;
    double x1 = std::frexp(x, &xe);
    for (int64_t i = static_cast<int64_t>(yi); i != 0; i >>= 1) {
        if (xe < -(1 << 12) || (1 << 12) < xe) {
            // Far past the range: the exponent alone decides.
            ae += xe;
            break;
        }
        if (i & 1) {
            a1 *= x1;
            ae += xe;
        }
        x1 *= x1;
        xe <<= 1;
        if (x1 < .5) {
            x1 += x1;
            xe--;
        }
    }
    if (y < 0) {
        a1 = 1 / a1;
        ae = -ae;
    }
    return std::ldexp(a1, ae);  // rounded once, as Go's Ldexp rounds
}

// Go's math.Log2: exact for powers of two, else Log of the fraction scaled.
double go_log2(double x) {
    int exp;
    const double frac = std::frexp(x, &exp);
    if (frac == 0.5) return exp - 1;
    return std::log(frac) * 1.44269504088896340735992468100189214 + exp;  // 1/Ln2
}

// ------------------------------------------------------------ durations

namespace {

// model.Duration's units in the falling order they are written in; years
// and weeks are written only when they divide what is left.
struct DurationUnit {
    const char *name;
    int64_t ms;
    bool whole;
};
constexpr DurationUnit kDurationUnits[] = {
    {"y", 365LL * 86400000, true}, {"w", 7LL * 86400000, true}, {"d", 86400000, false}, {"h", 3600000, false},
    {"m", 60000, false},           {"s", 1000, false},          {"ms", 1, false}};

}  // namespace

bool go_parse_model_duration(std::string_view s, int64_t *ms, std::string *error) {
    if (s == "0") {
        *ms = 0;
        return true;
    }
    if (s.empty()) {
        *error = "empty duration string";
        return false;
    }
    // ^((\d+)y)?((\d+)w)?((\d+)d)?((\d+)h)?((\d+)m)?((\d+)s)?((\d+)ms)?$
    size_t i = 0, unit = 0;
    int64_t total_ns_ms = 0;  // milliseconds; the whole must fit Go's int64 nanoseconds
    bool overflow = false;
    const int64_t kMaxMs = INT64_MAX / 1000000;
    while (i < s.size()) {
        size_t d0 = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        if (i == d0) goto invalid;
        std::string_view digits = s.substr(d0, i - d0);
        size_t u0 = i;
        while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) i++;
        std::string_view u = s.substr(u0, i - u0);
        size_t k = unit;
        while (k < std::size(kDurationUnits) && u != kDurationUnits[k].name) k++;
        if (k == std::size(kDurationUnits)) goto invalid;
        unit = k + 1;
        // Go's Atoi: a count beyond int64 reads as 0 with an error it ignores.
        int64_t n = 0;
        bool big = false;
        for (char c : digits) {
            if (n > (INT64_MAX - (c - '0')) / 10) {
                big = true;
                break;
            }
            n = n * 10 + (c - '0');
        }
        if (big) n = INT64_MAX;
        if (n > kMaxMs / kDurationUnits[k].ms) {
            overflow = true;
        } else {
            total_ns_ms += n * kDurationUnits[k].ms;
            if (total_ns_ms > kMaxMs) overflow = true;
        }
    }
    if (overflow) {
        *error = "duration out of range";
        return false;
    }
    *ms = total_ns_ms;
    return true;
invalid:
    *error = "not a valid duration string: " + go_quote(s);
    return false;
}

std::string go_model_duration_text(int64_t ms) {
    if (ms == 0) return "0s";
    std::string out;
    for (const DurationUnit &u : kDurationUnits) {
        if (u.whole && ms % u.ms != 0) continue;
        if (ms >= u.ms) {
            out += std::to_string(ms / u.ms) + u.name;
            ms %= u.ms;
        }
    }
    return out;
}

}  // namespace vs
