// Parameter parsing: exact decimal timestamps and durations, RFC 3339 times,
// URL-encoded forms.
#include "base/params.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/go.h"
#include "base/texts.h"

namespace vs {

namespace {

// Turns the text of request parameters into integers, name and value pairs and yes-or-no answers.
// Numbers take two steps: parse_decimal splits the text into digits and a power of ten, and
// scale_decimal makes a 64-bit integer of them in the caller's unit, so timestamps, durations and
// plain integers share one range check. Dates reach the same milliseconds by a path of their own.
// Forms and path segments share one percent decoder, while EscapeChecker keeps its state between
// chunks and needs finish after the last feed.
constexpr int64_t kNsPerMs = 1000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal number split into its significant digits and a power of ten:
// value = (neg ? -1 : 1) * digits * 10^exp10.
struct Decimal {
    bool neg = false;
    std::string digits;  // no leading zeros; empty for zero
    int64_t exp10 = 0;
};

// [+-]? (D+ (. D*)? | . D+) ([eE] [+-]? D+)? and nothing else: the decimal
// forms that a float parser accepts (no hex, no NaN, no infinities).
bool parse_decimal(std::string_view t, Decimal *d) {
    size_t i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) d->neg = t[i++] == '-';
    size_t int_digits = 0, frac_digits = 0;
    std::string digits;
    while (i < n && is_digit(t[i])) {
        digits += t[i++];
        int_digits++;
    }
    if (i < n && t[i] == '.') {
        i++;
        while (i < n && is_digit(t[i])) {
            digits += t[i++];
            frac_digits++;
        }
    }
    if (int_digits + frac_digits == 0) return false;
    int64_t exp = 0;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        bool eneg = false;
        if (i < n && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
        if (i >= n || !is_digit(t[i])) return false;
        while (i < n && is_digit(t[i])) {
            // Later digits are still consumed but no longer counted, so exp stays below 10^9 and
            // the sums made with it cannot overflow.
            if (exp < 100000000) exp = exp * 10 + (t[i] - '0');  // saturates
            i++;
        }
        if (eneg) exp = -exp;
    }
    if (i != n) return false;
    // Without leading zeros, digits.size() + exp10 tells the magnitude, which scale_decimal and
    // beyond_double rely on: "0.05" becomes "5" with exp10 -2.
    size_t z = 0;
    while (z < digits.size() && digits[z] == '0') z++;
    d->digits = digits.substr(z);
    d->exp10 = exp - static_cast<int64_t>(frac_digits);
    return true;
}

enum class Rounding { nearest, truncate };

// value * 10^scale as a signed 64-bit integer; false when it does not fit.
bool scale_decimal(const Decimal &d, int scale, Rounding mode, int64_t *out) {
    const std::string &s = d.digits;
    if (s.empty()) {
        *out = 0;
        return true;
    }
    int64_t e = d.exp10 + scale;
    int64_t keep = static_cast<int64_t>(s.size()) + e;  // digits left of the point
    // The first digit is not zero, so 20 digits mean at least 10^19, beyond int64. The 19 that
    // remain fit the 128-bit v easily.
    if (keep > 19) return false;
    unsigned __int128 v = 0;
    for (int64_t k = 0; k < keep; k++) {
        v = v * 10 + (k < static_cast<int64_t>(s.size()) ? s[k] - '0' : 0);
    }
    // The first digit cut off decides: 0.0005 at scale 3 has keep 0 and s[0] = '5', giving 1. A
    // negative keep is below a tenth of a unit and stays 0.
    if (mode == Rounding::nearest && keep >= 0 && keep < static_cast<int64_t>(s.size()) && s[keep] >= '5')
        v += 1;  // half a unit or more: away from zero
    // The negative side reaches one further, to -2^63, so the limit depends on the sign.
    unsigned __int128 limit = d.neg ? (static_cast<unsigned __int128>(1) << 63)
                                    : ((static_cast<unsigned __int128>(1) << 63) - 1);
    if (v > limit) return false;
    *out = d.neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
    return true;
}

// Magnitude beyond what a double holds: a float parser refuses such a text.
bool beyond_double(const Decimal &d) {
    return !d.digits.empty() && static_cast<int64_t>(d.digits.size()) + d.exp10 > 309;
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, so that the leap
// day falls at a year's end, and grouped in eras of 400 years. For 1970-01-01, y becomes 1969, era
// 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool fixed_digits(std::string_view t, size_t at, size_t count, int *out) {
    if (at + count > t.size()) return false;
    int v = 0;
    for (size_t k = 0; k < count; k++) {
        if (!is_digit(t[at + k])) return false;
        v = v * 10 + (t[at + k] - '0');
    }
    *out = v;
    return true;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
bool parse_rfc3339(std::string_view t, int64_t *ms) {
    int year, mon, day, hh, mm, ss;
    // The size test must come before t[4] and the later indexes: 19 characters of date and time
    // and at least one of zone.
    if (!fixed_digits(t, 0, 4, &year) || t.size() < 20 || t[4] != '-' || !fixed_digits(t, 5, 2, &mon) ||
        t[7] != '-' || !fixed_digits(t, 8, 2, &day) || t[10] != 'T' || !fixed_digits(t, 11, 2, &hh) ||
        t[13] != ':' || !fixed_digits(t, 14, 2, &mm) || t[16] != ':' || !fixed_digits(t, 17, 2, &ss))
        return false;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (mon < 1 || mon > 12 || day < 1) return false;
    if (day > mdays[mon - 1] + (mon == 2 && leap ? 1 : 0)) return false;
    // A leap second, written as :60, is refused.
    if (hh > 23 || mm > 59 || ss > 59) return false;
    size_t i = 19;
    int frac_ms = 0;
    if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
        i++;
        size_t start = i;
        while (i < t.size() && is_digit(t[i])) {
            // Digits past the third are read but dropped, so ".1239" is 123 ms.
            if (i - start < 3) frac_ms = frac_ms * 10 + (t[i] - '0');
            i++;
        }
        if (i == start) return false;
        // Short fractions are padded: ".5" becomes 500.
        for (size_t k = i - start; k < 3; k++) frac_ms *= 10;
    }
    int64_t offset_s = 0;
    if (i < t.size() && t[i] == 'Z') {
        i++;
    } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        int oh, om;
        if (!fixed_digits(t, i + 1, 2, &oh) || i + 3 >= t.size() || t[i + 3] != ':' ||
            !fixed_digits(t, i + 4, 2, &om) || oh > 23 || om > 59)
            return false;
        offset_s = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return false;
    }
    if (i != t.size()) return false;
    // The offset is subtracted to reach UTC: 01:00 at +01:00 is 00:00Z. The fraction is added
    // afterwards, also before 1970, where half a second before the epoch is -1000 + 500.
    int64_t secs = days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                   hh * 3600 + mm * 60 + ss - offset_s;
    *ms = secs * 1000 + frac_ms;
    return true;
}

}  // namespace

bool parse_time_ms(std::string_view text, int64_t *ms) {
    Decimal d;
    if (parse_decimal(text, &d)) {
        // This call settles whether the time is in range; its result also stands for values too
        // large for the double path below.
        if (!scale_decimal(d, 3, Rounding::nearest, ms)) return false;
        // Prometheus reads the number as a double and rounds its fraction
        // to milliseconds in floating point (Go's math.Modf, math.Round,
        // then whole nanoseconds and milliseconds cut down): the double of
        // 1700000030.1225 is ...30.12249994, so .122 where the decimal
        // text rounds to .123.
        const std::string s(text);
        const double t = std::strtod(s.c_str(), nullptr);
        // Below this bound sec * 1000 stays within int64.
        if (std::fabs(t) < 9e15) {
            double whole;
            const double frac = std::round(std::modf(t, &whole) * 1000) / 1000;
            int64_t sec = static_cast<int64_t>(whole);
            int64_t ns = static_cast<int64_t>(frac * 1e9);
            // modf gives both parts the sign of t: -1.5 is whole -1 and ns -500000000, which
            // becomes sec -2 and ns 500000000, so -1500 ms.
            if (ns < 0) {
                sec -= 1;
                ns += 1000000000;
            } else if (ns >= 1000000000) {
                // Rounding can fill the second: 0.9996 gives a frac of 1, so a whole second is
                // carried.
                sec += 1;
                ns -= 1000000000;
            }
            *ms = sec * 1000 + ns / 1000000;
        }
        return true;
    }
    // The bounds that Prometheus clients send for "all of time".
    if (text == "-292273086-05-16T16:47:06Z") {
        *ms = -9223309901257974000LL;
        return true;
    }
    // Matched as whole texts, because parse_rfc3339 reads years of four digits.
    if (text == "292277025-08-18T07:12:54.999999999Z") {
        *ms = 9223309901257974999LL;
        return true;
    }
    return parse_rfc3339(text, ms);
}

// Plain numbers are tried first, as seconds: "0.5" is 500000000. Negative numbers pass, so the
// sign is the caller's to judge.
DurationResult parse_duration_ns(std::string_view text, int64_t *ns) {
    Decimal d;
    if (parse_decimal(text, &d)) {
        if (beyond_double(d)) return DurationResult::invalid;
        return scale_decimal(d, 9, Rounding::truncate, ns) ? DurationResult::ok : DurationResult::overflow;
    }
    int64_t ms;
    std::string error;
    // Durations beyond int64 nanoseconds fail here, so the product below fits; they count as
    // invalid, and overflow is reported for plain numbers alone.
    if (!go_parse_model_duration(text, &ms, &error)) return DurationResult::invalid;
    *ns = ms * kNsPerMs;
    return DurationResult::ok;
}

bool parse_int64(std::string_view text, int64_t *out) {
    Decimal d;
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    if (i == text.size()) return false;
    // parse_decimal would also take "1.0" and "1e3", so anything but digits after the sign is
    // refused first.
    for (; i < text.size(); i++)
        if (!is_digit(text[i])) return false;
    return parse_decimal(text, &d) && scale_decimal(d, 0, Rounding::truncate, out);
}

namespace {

// Works in one pass, so decoded bytes are not decoded again: "%2525" gives "%25". On failure out
// keeps what came before the bad escape; error may be null.
bool decode_component(std::string_view s, bool plus_is_space, std::string *out, std::string *error) {
    out->clear();
    out->reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '%') {
            // An escape cut off by the end of the text counts as malformed.
            int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                if (error) *error = "invalid URL escape " + go_quote(s.substr(i, 3));
                return false;
            }
            *out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            *out += ' ';
        } else {
            *out += c;
        }
    }
    return true;
}

}  // namespace

// Pairs are appended to form, and those before a malformed one stay in it on failure.
bool parse_urlencoded(std::string_view text, Form *form, std::string *error) {
    size_t i = 0;
    // At i == size the pair is empty and skipped; amp + 1 then ends the loop.
    while (i <= text.size()) {
        size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view pair = text.substr(i, amp - i);
        i = amp + 1;
        if (pair.empty()) continue;
        // The first "=" splits the pair, so "a=b=c" has the value "b=c"; a name without "=" gets
        // an empty value.
        size_t eq = pair.find('=');
        std::string key, value;
        if (!decode_component(pair.substr(0, eq), true, &key, error)) return false;
        if (eq != std::string_view::npos && !decode_component(pair.substr(eq + 1), true, &value, error))
            return false;
        form->emplace_back(std::move(key), std::move(value));
    }
    return true;
}

bool percent_decode(std::string_view text, std::string *out) {
    return decode_component(text, false, out, nullptr);
}

// With "%4" and "1" in two chunks, pending goes from 2 to 1, waits, and reaches 0 in the second,
// which clears bad.
void EscapeChecker::feed(const char *data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        char c = data[i];
        if (failed) {
            // Only to quote the escape whole in the message, as "%zz".
            if (bad.size() < 3) bad += c;
            else break;
        } else if (pending > 0) {
            bad += c;
            if (hex_value(c) < 0) failed = true;
            else if (--pending == 0) bad.clear();
        } else if (c == '%') {
            pending = 2;
            bad = "%";
        }
    }
}

bool EscapeChecker::finish() {
    // A body that ends inside an escape is malformed, and bad holds the part that came.
    if (pending > 0) failed = true;
    return !failed;
}

// The pointer leads into form and holds until form is changed. Null means the name is absent,
// unlike an empty value.
const std::string *form_get(const Form &form, std::string_view name) {
    for (const auto &kv : form)
        if (kv.first == name) return &kv.second;
    return nullptr;
}

namespace {

std::string_view trim_blanks(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

// Setting bit 0x20 folds ASCII letters; some other characters fold together too, but none onto the
// letters of "q" and "gzip".
bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// An RFC 9110 qvalue, "0" to "1" with at most three decimals, in
// thousandths; -1 when the text is not one.
int qvalue(std::string_view t) {
    if (t.empty() || (t[0] != '0' && t[0] != '1')) return -1;
    // Counted in thousandths: "0.5" is 0 + 5 * 100 = 500, while "1.001" reaches 1001 and is
    // refused.
    int q = (t[0] - '0') * 1000;
    if (t.size() == 1) return q;
    if (t[1] != '.' || t.size() > 5) return -1;
    int scale = 100;
    for (size_t i = 2; i < t.size(); i++, scale /= 10) {
        if (!is_digit(t[i])) return -1;
        q += (t[i] - '0') * scale;
    }
    return q > 1000 ? -1 : q;
}

}  // namespace

bool accepts_gzip(std::string_view accept) {
    int gzip_q = -1, any_q = -1;  // the first well-formed "gzip" and "*" elements
    while (!accept.empty()) {
        size_t comma = accept.find(',');
        std::string_view item = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view coding = trim_blanks(item.substr(0, semi));
        // A coding without a q counts as q=1.
        int q = 1000;
        // Ends at the first malformed q; among several valid ones the last counts.
        while (semi != std::string_view::npos && q >= 0) {
            item = item.substr(semi + 1);
            semi = item.find(';');
            std::string_view param = item.substr(0, semi);
            size_t eq = param.find('=');
            if (eq != std::string_view::npos && same_nocase(trim_blanks(param.substr(0, eq)), "q"))
                q = qvalue(trim_blanks(param.substr(eq + 1)));
        }
        if (q < 0) continue;  // a malformed element says nothing
        if (gzip_q < 0 && same_nocase(coding, "gzip")) gzip_q = q;
        if (any_q < 0 && coding == "*") any_q = q;
    }
    // A gzip element outweighs "*" even at zero: "gzip;q=0, *" is false. With neither present,
    // any_q is -1 and the answer is false.
    return (gzip_q >= 0 ? gzip_q : any_q) > 0;
}

}  // namespace vs
