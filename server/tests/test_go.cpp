// Go's rules in base/go.h against the texts Go writes: each expected text
// below was taken from Prometheus 2.42's or promtool's answers (the query
// API's values, the rules API's printed expressions, templates expanded by
// `promtool test rules`, parameters quoted in error messages).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/go.h"

using namespace vs;

namespace {

// The shortest texts: 'f' is a scalar's value and count_values' label,
// 'e' a small or large sample's value, 'g' a number printed in a query.
TEST(GoFormatFloat, Shortest) {
    const struct {
        double v;
        const char *f, *e, *g;
    } cases[] = {
        {0.1, "0.1", "1e-01", "0.1"},
        {100, "100", "1e+02", "100"},
        {1e-7, "0.0000001", "1e-07", "1e-07"},
        {0.0001, "0.0001", "1e-04", "0.0001"},
        {0.00001, "0.00001", "1e-05", "1e-05"},
        {100000, "100000", "1e+05", "100000"},
        {999999, "999999", "9.99999e+05", "999999"},
        {1e6, "1000000", "1e+06", "1e+06"},
        {1234567, "1234567", "1.234567e+06", "1.234567e+06"},
        {123456.7, "123456.7", "1.234567e+05", "123456.7"},
        {72101613633249936.0, "72101613633249940", "7.210161363324994e+16", "7.210161363324994e+16"},
        {1e21, "1000000000000000000000", "1e+21", "1e+21"},
        {1e22, "10000000000000000000000", "1e+22", "1e+22"},
        {123456789012345678901.0, "123456789012345680000", "1.2345678901234568e+20", "1.2345678901234568e+20"},
        {-0.0, "-0", "-0e+00", "-0"},
        {5e-324, nullptr, "5e-324", "5e-324"},
        {NAN, "NaN", "NaN", "NaN"},
        {INFINITY, "+Inf", "+Inf", "+Inf"},
        {-INFINITY, "-Inf", "-Inf", "-Inf"},
    };
    for (const auto &c : cases) {
        if (c.f) {
            EXPECT_EQ(go_format_float(c.v, 'f'), c.f) << c.g;
        }
        EXPECT_EQ(go_format_float(c.v, 'e'), c.e) << c.g;
        EXPECT_EQ(go_format_float(c.v, 'g'), c.g) << c.g;
    }
    // The longest texts fit kMaxFloatText.
    const std::string tiny = go_format_float(-5e-324, 'f');
    EXPECT_EQ(tiny, "-0." + std::string(323, '0') + "5");
    EXPECT_LT(tiny.size(), kMaxFloatText);
    EXPECT_EQ(go_format_float(1.7976931348623157e308, 'f'), "17976931348623157" + std::string(292, '0'));
}

TEST(GoFormatFloat, FixedPrecision) {
    const struct {
        double v;
        char fmt;
        int prec;
        const char *text;
    } cases[] = {
        {2, 'f', 6, "2.000000"},  // holt_winters' message
        {1e300, 'f', 6,
         "10000000000000000525047602552044202487044685811081591549158541155118024579889081957863713750804478640437"
         "04"
         "44383288387817694252323536043057564479218478670698284838720092657580373783023379478809005936895323497079"
         "99"
         "45081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.000000"},
        {2.5, 'f', 0, "2"},
        {3.14159, 'f', 2, "3.14"},
        {1234.5678, 'e', 3, "1.235e+03"},
        {1e6, 'e', 6, "1.000000e+06"},
        {0, 'e', 1, "0.0e+00"},
        {1e6, 'g', 10, "1000000"},
        {0.00001234, 'g', 3, "1.23e-05"},
        {100000, 'g', 4, "1e+05"},
        {NAN, 'f', 6, "NaN"},
        {-INFINITY, 'e', 3, "-Inf"},
    };
    for (const auto &c : cases) EXPECT_EQ(go_format_float(c.v, c.fmt, c.prec), c.text) << c.text;
}

// fmt's verbs as the templates' printf and humanize use them.
TEST(GoFormatFloat, PrintfVerbs) {
    EXPECT_EQ(go_printf_float("%.4g", 1.234567), "1.235");
    EXPECT_EQ(go_printf_float("%.4g", 100000.0), "1e+05");
    EXPECT_EQ(go_printf_float("%g", 1e21), "1e+21");
    EXPECT_EQ(go_printf_float("%e", 1e6), "1.000000e+06");
    EXPECT_EQ(go_printf_float("%.4g", NAN), "NaN");
    EXPECT_EQ(go_printf_float("%.4g", -INFINITY), "-Inf");
}

// The C part of templates' printf verbs, a text longer than its first
// buffer included.
TEST(GoFormatFloat, CFormat) {
    EXPECT_EQ(c_format("%05lld", 42LL), "00042");
    EXPECT_EQ(c_format("%-4lld|", -7LL), "-7  |");
    EXPECT_EQ(c_format("%02x", 10), "0a");
    EXPECT_EQ(c_format("%s", ""), "");
    EXPECT_EQ(c_format("%300lld", 1LL), std::string(299, ' ') + "1");
}

// encoding/json, as the rules API writes durations and evaluation times.
TEST(GoFormatFloat, Json) {
    const struct {
        double v;
        const char *text;
    } cases[] = {
        {691200, "691200"}, {5400, "5400"},       {0, "0"},        {8.4827e-05, "0.000084827"},
        {1e-7, "1e-7"},     {1.5e-10, "1.5e-10"}, {1e21, "1e+21"}, {72101613633249936.0, "72101613633249940"},
        {NAN, "0"},         {INFINITY, "0"},
    };
    for (const auto &c : cases) EXPECT_EQ(go_json_float(c.v), c.text) << c.text;
}

// Parameters as the query API quotes them in "cannot parse %q": runes Go
// takes as unprintable are escaped, and so are those assigned after
// Unicode 13.0 (U+1FAE0, U+0C5D), which Go 1.19's tables do not know.
TEST(GoQuote, AsPrometheusQuotesParameters) {
    const struct {
        const char *text, *quoted;
    } cases[] = {
        {"", "\"\""},
        {"a\xc2\xa0"
         "b",
         "\"a\\u00a0b\""},
        {"\xe2\x80\x8b", "\"\\u200b\""},
        {"\xef\xbb\xbf", "\"\\ufeff\""},
        {"\xc2\xad", "\"\\u00ad\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"\xe3\x80\x80", "\"\\u3000\""},
        {"\xe1\x9a\x80", "\"\\u1680\""},
        {"\xcd\xb8", "\"\\u0378\""},
        {"\xee\x80\x80", "\"\\ue000\""},
        {"\xd8\x9c", "\"\\u061c\""},
        {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
        {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
        {"\xf0\x9f\xab\xa0", "\"\\U0001fae0\""},
        {"\xe0\xb1\x9d", "\"\\u0c5d\""},
        {"\xc3\xa9\xcc\x80\xe4\xb8\x96\xf0\x9f\x98\x80\xef\xbf\xbd",
         "\"\xc3\xa9\xcc\x80\xe4\xb8\x96\xf0\x9f\x98\x80\xef\xbf\xbd\""},
        {"\x01\x07\x1b\x7f", "\"\\x01\\a\\x1b\\x7f\""},
        {"\t\n\r\v\f\b\a", "\"\\t\\n\\r\\v\\f\\b\\a\""},
        {"\"\\'", "\"\\\"\\\\'\""},
        {"\xff", "\"\\xff\""},
        {"a\xc3", "\"a\\xc3\""},
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"\xc0\x80", "\"\\xc0\\x80\""},
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
    };
    for (const auto &c : cases) EXPECT_EQ(go_quote(c.text), c.quoted) << c.quoted;
    EXPECT_EQ(go_quote(std::string_view("a\0b", 3)), "\"a\\x00b\"");
    // %.Nq counts runes, an invalid byte as one.
    EXPECT_EQ(go_quote("\xc3\xa9\xff\"xyz", 3), "\"\xc3\xa9\\xff\\\"\"");
    EXPECT_EQ(go_quote("ab", 0), "\"\"");
}

// The lexer's "unexpected character: %q" and "unknown escape sequence %#U".
TEST(GoQuote, Runes) {
    const struct {
        uint32_t r;
        const char *quoted;
    } cases[] = {
        {'$', "'$'"},
        {'\'', "'\\''"},
        {'"', "'\"'"},
        {0x01, "'\\x01'"},
        {'\n', "'\\n'"},
        {0xA0, "'\\u00a0'"},
        {0x200B, "'\\u200b'"},
        {0xE9, "'\xc3\xa9'"},
        {0x1F600, "'\xf0\x9f\x98\x80'"},
        {kRuneError, "'\xef\xbf\xbd'"},
        {0xFFFFFFFF, "'\xef\xbf\xbd'"},
        {0xD800, "'\xef\xbf\xbd'"},
    };
    for (const auto &c : cases) EXPECT_EQ(go_quote_rune(c.r), c.quoted) << c.quoted;
    EXPECT_TRUE(go_is_print(' '));
    EXPECT_TRUE(go_is_print(kRuneError));
    EXPECT_FALSE(go_is_print(0xA0));
    EXPECT_FALSE(go_is_print(0x10FFFF));
    EXPECT_FALSE(go_is_print(0x110000));
}

// utf8.DecodeRuneInString and utf8.ValidString.
TEST(GoUtf8, Decode) {
    const struct {
        const char *text;
        uint32_t rune;
        int width;
        bool valid;
    } cases[] = {
        {"a", 'a', 1, true},
        {"\xc3\xa9", 0xE9, 2, true},
        {"\xef\xbf\xbd", kRuneError, 3, true},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        {"\xff", kRuneError, 1, false},
        {"\xc3", kRuneError, 1, false},              // cut
        {"\xc0\x80", kRuneError, 1, false},          // overlong
        {"\xe0\x80\xaf", kRuneError, 1, false},      // overlong
        {"\xed\xa0\x80", kRuneError, 1, false},      // surrogate
        {"\xf4\x90\x80\x80", kRuneError, 1, false},  // above U+10FFFF
        {"\xe2\x28\xa1", kRuneError, 1, false},      // bad continuation
    };
    for (const auto &c : cases) {
        int width = 0;
        EXPECT_EQ(go_decode_rune(c.text, 0, &width), c.rune) << c.text;
        EXPECT_EQ(width, c.width) << c.text;
        EXPECT_EQ(utf8_valid(c.text), c.valid) << c.text;
        if (c.valid && c.rune != kRuneError) {
            std::string back;
            go_append_rune(&back, c.rune);
            EXPECT_EQ(back, c.text);
        }
    }
    EXPECT_TRUE(utf8_valid(""));
    EXPECT_TRUE(utf8_valid(std::string_view("a\0b", 3)));
}

// Names as label_replace takes a destination label and promtool a recording
// rule's name.
TEST(GoNames, LabelAndMetricNames) {
    const struct {
        const char *name;
        bool label, metric;
    } cases[] = {
        {"a", true, true},     {"_", true, true},          {"a1", true, true},    {"__name__", true, true},
        {"a:b", false, true},  {":a", false, true},        {"1a", false, false},  {"", false, false},
        {"a-b", false, false}, {"\xc3\xa9", false, false}, {"a b", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(go_label_name_valid(c.name), c.label) << c.name;
        EXPECT_EQ(go_metric_name_valid(c.name), c.metric) << c.name;
    }
    EXPECT_FALSE(go_label_name_valid(std::string_view("a\0b", 3)));
}

// strconv.ParseFloat as histogram_quantile reads a le label (Prometheus's
// answer for a bucket of that bound) and the parser a number.
TEST(GoParseFloat, AsPrometheusReadsThem) {
    const struct {
        const char *text;
        FloatParse result;
        double v;
    } cases[] = {
        {"8", FloatParse::ok, 8},
        {"8e0", FloatParse::ok, 8},
        {".5", FloatParse::ok, 0.5},
        {"5.", FloatParse::ok, 5},
        {"-2.5E-3", FloatParse::ok, -0.0025},
        {"0x1p3", FloatParse::ok, 8},
        {"0x1.8p1", FloatParse::ok, 3},
        {"0x_1p3", FloatParse::ok, 8},
        {"1_0", FloatParse::ok, 10},
        {"1.5e-400", FloatParse::ok, 0},
        {"+Inf", FloatParse::ok, INFINITY},
        {"-infinity", FloatParse::ok, -INFINITY},
        {"inf", FloatParse::ok, INFINITY},
        {"1e400", FloatParse::out_of_range, 0},
        {"-0x1p2000", FloatParse::out_of_range, 0},
        {"0x10", FloatParse::invalid, 0},  // no 'p' exponent
        {"0x1.8", FloatParse::invalid, 0},
        {"0x1.8e3", FloatParse::invalid, 0},
        {"0x", FloatParse::invalid, 0},
        {"1e", FloatParse::invalid, 0},
        {"", FloatParse::invalid, 0},
        {" 8", FloatParse::invalid, 0},
        {"8 ", FloatParse::invalid, 0},
        {"1..2", FloatParse::invalid, 0},
        {"_1", FloatParse::invalid, 0},
        {"1__0", FloatParse::invalid, 0},
        {"1_", FloatParse::invalid, 0},
        {"+nan", FloatParse::invalid, 0},
        {"-nan", FloatParse::invalid, 0},
        {"infinit", FloatParse::invalid, 0},
    };
    for (const auto &c : cases) {
        double v = -1;
        EXPECT_EQ(go_parse_float(c.text, &v), c.result) << c.text;
        if (c.result == FloatParse::ok) {
            EXPECT_EQ(v, c.v) << c.text;
        }
    }
    double v = 0;
    EXPECT_EQ(go_parse_float("NaN", &v), FloatParse::ok);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(go_parse_float(std::string_view("1\0", 2), &v), FloatParse::invalid);
}

// strconv.ParseInt(s, 0, 64) of the lexer's numbers ("0x1e" is 30).
TEST(GoParseInt, LexerNumbers) {
    const struct {
        const char *text;
        bool ok;
        int64_t v;
    } cases[] = {
        {"0", true, 0},
        {"08", false, 0},
        {"017", true, 15},
        {"0x1e", true, 30},
        {"0b101", true, 5},
        {"0o17", true, 15},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"0x", false, 0},
        {"1.5", false, 0},
    };
    for (const auto &c : cases) {
        int64_t v = -1;
        EXPECT_EQ(go_parse_int(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.text;
        }
    }
}

// Go's math functions as sin(), cos(), ..., clamp() answer, compared as
// the texts Prometheus wrote (the last digit is where libm differs: its
// cos(0.37) is 0.9323273456060345).
TEST(GoMath, AsPrometheusAnswers) {
    const struct {
        double (*fn)(double);
        double x;
        const char *text;
    } cases[] = {
        {go_cos, 0.37, "0.9323273456060344"},
        {go_tan, 1.48, "10.983379314326067"},
        {go_cos, 1.48, "0.09067162446430967"},
        {go_sin, 0.7, "0.644217687237691"},
        {go_cos, 2.5, "-0.8011436155469337"},
        {go_tan, 1.5, "14.101419947171719"},
        {go_sin, 1e6, "-0.34999350217129294"},
        {go_cos, 1e6, "0.9367521275331447"},
        {go_tan, 1e6, "-0.373624453987599"},
        // From 2^29 on, reduced by the bits of 4/Pi (libm's sin(1e10) is
        // -0.4875060250875107).
        {go_sin, 1e10, "-0.48750602508751073"},
        {go_cos, 1e10, "0.873119622676856"},
        {go_tan, 1e10, "-0.5583496378112419"},
        {go_sin, 1e22, "-0.8522008497671889"},
        {go_cos, -3.3e100, "0.5252789755740748"},
        {go_tan, 1e200, "-0.8417321552123702"},
        {go_sin, 1.7976931348623157e308, "0.004961954789184084"},
        {go_cos, 1.7976931348623157e308, "-0.9999876894265599"},
        {go_sinh, 710, "+Inf"},
        {go_sinh, 0.3, "0.3045202934471426"},
        {go_sinh, -0.0, "-0"},
        {go_cosh, 710, "+Inf"},
        {go_cosh, 3, "10.067661995777765"},
        {go_log2, 8, "3"},
        {go_log2, 10, "3.321928094887362"},
        {go_log2, 0.1, "-3.321928094887362"},
        {go_sin, INFINITY, "NaN"},
    };
    for (const auto &c : cases) EXPECT_EQ(go_format_float(c.fn(c.x), 'f'), c.text) << c.text;
    const struct {
        double (*fn)(double, double);
        double x, y;
        const char *text;
    } pairs[] = {
        {go_min, 0.0, -0.0, "-0"},    // clamp_max(vector(-0), 0)
        {go_max, -0.0, 0.0, "0"},     // clamp_min(vector(0), -0)
        {go_min, 1, NAN, "NaN"},      // clamp_max(vector(NaN), 1)
        {go_max, -INFINITY, 1, "1"},  // clamp_min(vector(1), -Inf)
        {go_min, -INFINITY, NAN, "-Inf"}, {go_max, INFINITY, NAN, "+Inf"},
    };
    for (const auto &c : pairs) EXPECT_EQ(go_format_float(c.fn(c.x, c.y), 'f'), c.text) << c.text;
}

// x ^ y as Prometheus 2.42 answers it (its instant query of the expression).
TEST(GoMath, PowAsPrometheusAnswers) {
    const struct {
        double x, y;
        const char *text;
    } cases[] = {
        // Whole exponents by repeated squaring: libm differs in the last bits.
        {1.0000001, 100, "1.0000100000495054"},
        {1.1, 100, "13780.612339822364"},
        {0.9, 100, "0.000026561398887587605"},
        {3, 40, "12157665459056929000"},
        {-2.5, 3, "-15.625"},
        {7, -3, "0.0029154518950437317"},
        {1.0000001, 1e9, "26881038432119620000000000000000000000000000"},
        // A fraction left: Exp(yf * Log(x)) times the whole part.
        {2, 0.5, "1.4142135623730951"},
        {10, -0.5, "0.31622776601683794"},
        {2, 1.5, "2.82842712474619"},
        {10, 0.3, "1.9952623149688797"},
        {1.5, 2.7, "2.988452789872502"},
        {123.456, 7.89, "31771028258180932"},
        // The special cases.
        {0, -1, "+Inf"},
        {-0.0, -1, "-Inf"},
        {-0.0, 3, "-0"},
        {INFINITY, -2, "0"},
        {-INFINITY, 3, "-Inf"},
        {-1, INFINITY, "1"},
        {0.5, -INFINITY, "+Inf"},
        {-8, 1.0 / 3, "NaN"},
        {2, 1e20, "+Inf"},
        {0.99, 1e20, "0"},
        {-1, 1e20, "1"},
        {2, -1075, "0"},
        {3, -680, "0"},
        {1e-300, 1.1, "0"},
        {NAN, 0, "1"},
        {1, NAN, "1"},
    };
    for (const auto &c : cases) EXPECT_EQ(go_format_float(go_pow(c.x, c.y), 'f'), c.text) << c.x << " ^ " << c.y;
    EXPECT_EQ(go_pow(2, -1074), 4.9406564584124654e-324);  // the smallest subnormal, exactly
}

// model.ParseDuration, with the messages promtool gives for a rule's
// "for:" and the parser for a range.
TEST(GoModelDuration, Parse) {
    const struct {
        const char *text;
        int64_t ms;           // when read
        const char *message;  // when refused
    } cases[] = {
        {"0", 0, nullptr},
        {"1h30m", 5400000, nullptr},
        {"1w1d", 691200000, nullptr},
        {"500ms", 500, nullptr},
        {"0000000000000001s", 1000, nullptr},
        {"292y", 292 * 31536000000LL, nullptr},
        {"9223372036854ms", 9223372036854LL, nullptr},
        {"", 0, "empty duration string"},
        {"9223372036855ms", 0, "duration out of range"},
        {"300y", 0, "duration out of range"},
        {"99999999999999999999s", 0, "duration out of range"},
        {"15", 0, "not a valid duration string: \"15\""},
        {"1.5m", 0, "not a valid duration string: \"1.5m\""},
        {"1m1h", 0, "not a valid duration string: \"1m1h\""},
        {"1s1s", 0, "not a valid duration string: \"1s1s\""},
        {"-1m", 0, "not a valid duration string: \"-1m\""},
        {"1h\xc2\xa0", 0, "not a valid duration string: \"1h\\u00a0\""},
        {"x\"y", 0, "not a valid duration string: \"x\\\"y\""},
    };
    for (const auto &c : cases) {
        int64_t ms = -1;
        std::string error;
        const bool ok = go_parse_model_duration(c.text, &ms, &error);
        EXPECT_EQ(ok, c.message == nullptr) << c.text;
        if (ok) EXPECT_EQ(ms, c.ms) << c.text;
        else EXPECT_EQ(error, c.message) << c.text;
    }
}

// model.Duration's text, as /api/v1/status/config writes the intervals.
TEST(GoModelDuration, Text) {
    const struct {
        int64_t ms;
        const char *text;
    } cases[] = {
        {0, "0s"},          {691200000, "8d"},                                               // 8d and 1w1d alike
        {5400000, "1h30m"}, {1209600000, "2w"}, {31536000000, "1y"}, {31622400000, "366d"},  // 1y1d
        {1500, "1s500ms"},  {90000, "1m30s"},   {3600000, "1h"},     {86400000, "1d"},
    };
    for (const auto &c : cases) EXPECT_EQ(go_model_duration_text(c.ms), c.text) << c.text;
}

}  // namespace
