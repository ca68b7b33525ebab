// Go's rules that Prometheus's answers are made of, written once: UTF-8 as
// unicode/utf8 reads it, the label and metric names of Prometheus's model,
// strconv's quoting and float texts, fmt's float
// verbs and encoding/json's float64. Every room that reads or writes a text
// as Prometheus would calls these.
#ifndef VORLUME_SERVER_BASE_GO_H
#define VORLUME_SERVER_BASE_GO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vs {

// ------------------------------------------------------------ UTF-8

// What utf8.DecodeRuneInString gives for a byte that does not begin a
// well-formed sequence (with width 1), and the rune U+FFFD itself (width 3).
constexpr uint32_t kRuneError = 0xFFFD;

// The rune at text[i] (i < text.size()) and its width in bytes, as
// utf8.DecodeRuneInString decodes it: overlong forms, surrogates, code
// points above U+10FFFF and cut sequences are kRuneError with width 1.
uint32_t go_decode_rune(std::string_view text, size_t i, int *width);
// Appends r's UTF-8 bytes (utf8.AppendRune; r must be a valid code point).
void go_append_rune(std::string *out, uint32_t r);
// Whether the text is well-formed UTF-8 throughout (utf8.ValidString).
bool utf8_valid(std::string_view text);

// ------------------------------------------------------------ names

// The label that holds a series' metric name (model.MetricNameLabel).
constexpr char kMetricNameLabel[] = "__name__";
// model.LabelName's IsValid: [a-zA-Z_][a-zA-Z0-9_]*, not empty.
bool go_label_name_valid(std::string_view name);
// model.IsValidMetricName: [a-zA-Z_:][a-zA-Z0-9_:]*, not empty.
bool go_metric_name_valid(std::string_view name);

// ------------------------------------------------------------ quoting

// strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space, as Unicode 13.0 defines them (Go 1.19's tables, which
// Prometheus 2.42 is built with; scripts/gen-go-print writes them).
bool go_is_print(uint32_t r);

// Go's %q of a text (strconv.Quote): double-quoted, with quotes and
// backslashes escaped, \a \b \f \n \r \t \v, other unprintable runes as
// \x.., \u.... or \U........, a byte of invalid UTF-8 as \x... With
// runes >= 0 the text is first cut to that many runes (%.Nq).
std::string go_quote(std::string_view text, int runes = -1);
// Go's %q of one rune (strconv.QuoteRune): 'a', '\n', '\u00a0'; anything
// that is not a code point is U+FFFD, as fmt makes it.
std::string go_quote_rune(uint32_t r);

// ------------------------------------------------------------ numbers

// Go's strconv.ParseInt(s, 0, 64) for the unsigned texts the PromQL lexer
// makes: decimal, 0x, 0o, 0b or a leading 0 for octal. False when the text
// is none of them or beyond int64.
bool go_parse_int(std::string_view s, int64_t *out);

// Go's strconv.ParseFloat(s, 64): decimal and hexadecimal ("0x1.8p1")
// floats with an optional sign, underscores between digits ("1_000"),
// "Inf" and "Infinity" with or without a sign and an unsigned "NaN", in any
// case. Out of range when the value is beyond the doubles (below, it is 0).
enum class FloatParse { ok, invalid, out_of_range };
FloatParse go_parse_float(std::string_view s, double *out);

// ------------------------------------------------------------ floats

// The longest text the shortest go_format_float writes, its NUL included:
// "-0." and 323 zeros before the 17 digits of a subnormal in 'f'.
constexpr size_t kMaxFloatText = 400;

// Go's strconv.FormatFloat(v, fmt, -1, 64) for fmt 'e', 'f' or 'g': the
// shortest digits that read back as v, laid out in exponent form ('e':
// "1e+06", "9.5e-01"), without an exponent ('f': "72101613633249940",
// "0.000001"), or by size ('g': exponent form below 1e-4 and from 1e6);
// "-0" for negative zero, "NaN", "+Inf", "-Inf". Returns the length.
size_t go_format_float(char *buf, double v, char fmt);
// The same with prec digits (after the point for 'e' and 'f', in all for
// 'g', which drops trailing zeros) when prec is 0 or more.
std::string go_format_float(double v, char fmt, int prec = -1);

// fmt's verbs %e, %f, %g of a float64 with their flags, width and precision
// ("%.4g", "%-8.2f"): C's printf of the same verb, but Go's texts of NaN
// and the infinities.
std::string go_printf_float(const char *format, double v);
// C's printf into a string as long as the text it makes: the part of a Go
// verb that C writes the same ("%05lld", "%02x").
std::string c_format(const char *format, ...);

// encoding/json's text of a float64: without exponent from 1e-6 to 1e21,
// else in exponent form with no leading zero in a negative exponent
// ("1e-7"). JSON has no NaN or infinities: those are written 0.
std::string go_json_float(double v);

// ------------------------------------------------------------ math

// Go's math.Max and math.Min: an infinity wins over NaN, NaN over any
// other number, and +0 is above -0.
double go_max(double x, double y);
double go_min(double x, double y);
// Go's math.Sin, Cos and Tan: the Cephes polynomials Go computes them
// with for |x| < 2^29 (libm's correctly rounded answers differ in the last
// bit now and then, which shows where a value becomes text), libm's beyond.
double go_sin(double x);
double go_cos(double x);
double go_tan(double x);
// Go's math.Sinh and math.Cosh: infinite from |x| = 709.78 on, as Go's are.
double go_sinh(double x);
double go_cosh(double x);
// Go's math.Log2: exact for powers of two.
double go_log2(double x);
// Go's math.Pow, as PromQL's ^ answers: whole exponents by repeated
// squaring (libm's correctly rounded pow differs in the last bits).
double go_pow(double x, double y);

// ------------------------------------------------------------ durations

// A duration as Prometheus's model.ParseDuration reads it: units y w d h m
// s ms in falling order, each at most once ("1h30m", "500ms", "2w", "0").
// False with Go's message ("not a valid duration string: \"1.5m\"",
// "duration out of range" beyond int64 nanoseconds, "empty duration
// string").
bool go_parse_model_duration(std::string_view text, int64_t *ms, std::string *error);
// A duration as model.Duration writes it: "1h30m", "90d", "0s"; years and
// weeks only when they divide it ("8d", not "1w1d").
std::string go_model_duration_text(int64_t ms);

}  // namespace vs

#endif
