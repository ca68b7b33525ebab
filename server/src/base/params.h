// Request parameters as the Prometheus HTTP API writes them: timestamps,
// durations and URL-encoded forms.
//
// Numbers are read from their decimal text exactly (never through a double),
// so "1700000000.123" is 1700000000123 ms and a half millisecond rounds away
// from zero, whatever the nearest binary fraction would have said.
#ifndef VORLUME_SERVER_BASE_PARAMS_H
#define VORLUME_SERVER_BASE_PARAMS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vs {

// A decoded form: names and values in the order they were written, repeated
// names kept (match[] may appear many times).
using Form = std::vector<std::pair<std::string, std::string>>;

// A timestamp: Unix seconds with an optional fraction and exponent
// ("1700000000.123", "1.7e9"), rounded to the nearest millisecond, or
// RFC 3339 ("2023-11-14T22:13:20.123Z", "...+01:00"), whose fraction is cut
// to milliseconds. Returns false for anything else, including NaN, infinities
// and times outside the signed 64-bit millisecond range.
bool parse_time_ms(std::string_view text, int64_t *ms);

// A query resolution: float seconds ("15", "0.5") or a duration made of
// units in falling order, each at most once ("1h30m", "15s", "1y2w", "500ms").
// The result is in nanoseconds, as exact as the text allows.
enum class DurationResult { ok, invalid, overflow };
DurationResult parse_duration_ns(std::string_view text, int64_t *ns);

// A signed decimal integer, nothing else around it.
bool parse_int64(std::string_view text, int64_t *out);

// Decodes one application/x-www-form-urlencoded text ("a=1&b=x+y") or a
// query string into form. "+" is a blank; a "%" must be followed by two hex
// digits, otherwise the text is refused with the message Go's URL parser
// gives ("invalid URL escape \"%zz\""), which error receives.
bool parse_urlencoded(std::string_view text, Form *form, std::string *error);

// Decodes percent escapes of one path segment (no "+" rule). False on a
// malformed escape.
bool percent_decode(std::string_view text, std::string *out);

// Streaming check of an urlencoded body whose decoding is done elsewhere:
// feed every chunk, then ask whether every "%" was followed by two hex
// digits, also across chunk boundaries.
struct EscapeChecker {
    int pending = 0;  // hex digits still expected after the last "%"
    bool failed = false;
    std::string bad;  // the first malformed escape, for the message
    void feed(const char *data, size_t size);
    bool finish();  // true when the whole body was well formed
};

// Whether an Accept-Encoding value takes gzip: the q of its "gzip" coding,
// or without one that of "*", is above 0 (RFC 9110). An element whose q is
// not a qvalue ("q=nan", "q=2", "q=0.0001") is passed over as malformed.
bool accepts_gzip(std::string_view accept_encoding);

// The first value of name in form, or null.
const std::string *form_get(const Form &form, std::string_view name);

}  // namespace vs

#endif
