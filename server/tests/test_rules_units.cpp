// The rules' pieces on their own: Go's text/template as Prometheus's rules
// use it (texts checked against Go's, read from promtool's output), rule
// durations, and the float layouts of Go's fmt and JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/go.h"
#include "rules/rulefile.h"
#include "rules/template.h"

namespace vs::rules {
namespace {

// Parses text and executes it against one fixed set of data and a stub query, so a table row needs
// only a template and its wanted text. Either failure returns a marker in angle brackets instead
// of output and puts the reason in *error. On success *error is left as it was, and a null error
// just drops the reason.
std::string expand(const std::string &text, std::string *error = nullptr) {
    Template t;
    std::string why, out;
    // The name given here is part of the texts in kErrors, so changing one means changing the
    // other.
    if (!t.parse("__alert_T", text, &why)) {
        if (error) *error = why;
        return "<parse error>";
    }
    TemplateData data;
    // Rows depend on exactly these two labels: "len $labels" wants 2, and the range over $labels
    // prints both in key order. Adding a label breaks them.
    data.labels = {{"__name__", "load1"}, {"host", "a:9100"}};
    data.external_labels = {{"site", "lab"}};
    // Lies between the bounds the rows compare with: above 0.4 gives "hi", while not below 0.1 but
    // below 1.0 takes the middle branch, "b".
    data.value = 0.5;
    // Stands in for the query engine. Its out and why are the callback's own parameters and hide
    // the locals of the same names.
    TemplateQuery query = [](const std::string &expr, std::vector<QuerySample> *out, std::string *why) {
        // The one expression that fails. Its reason must come back in kErrors behind "error
        // calling query: "; any other expression gets the two samples below.
        if (expr == "bad(") {
            *why = "1:5: parse error: unexpected end of input";
            return false;
        }
        // Host b goes before a, so order shows in the results: a plain range prints "b2 a1 ",
        // sortByLabel turns the hosts into "a b ", and first picks the value 2.
        out->push_back({{{"host", "b"}}, 2});
        out->push_back({{{"host", "a"}}, 1});
        return true;
    };
    if (!t.execute(data, query, &out, &why)) {
        if (error) *error = why;
        return "<execution error>";
    }
    return out;
}

// A template and the text it must give: the expansion in kExpansions, the error message in
// kErrors.
struct Case {
    const char *text, *want;
};

// What Go's text/template and Prometheus's functions write.
const Case kExpansions[] = {
    {"{{ $labels.host }} {{ .Labels.host }} {{ $externalLabels.site }} {{ $value }}", "a:9100 a:9100 lab 0.5"},
    {"{{ .Labels.missing }}|{{ $labels.missing }}", "|"},
    {"{{- \" x \" -}}  y  {{- \"z\" }}", " x yz"},
    {"{{ if gt $value 0.4 }}hi{{ else }}lo{{ end }}", "hi"},
    {"{{ if eq .Labels.host \"x\" \"a:9100\" }}one of{{ end }}", "one of"},
    {"{{ if lt $value 0.1 }}a{{ else if lt $value 1.0 }}b{{ else }}c{{ end }}", "b"},
    {"{{ with $labels.host }}[{{ . }}]{{ else }}none{{ end }}", "[a:9100]"},
    {"{{ with $labels.missing }}[{{ . }}]{{ else }}none{{ end }}", "none"},
    {"{{ range $k, $v := $labels }}{{ $k }}={{ $v }};{{ end }}", "__name__=load1;host=a:9100;"},
    {"{{ range query \"up\" }}{{ .Labels.host }}{{ .Value }} {{ end }}", "b2 a1 "},
    {"{{ range sortByLabel \"host\" (query \"up\") }}{{ label \"host\" . }} {{ end }}", "a b "},
    {"{{ with query \"up\" }}{{ . | first | value | humanize }}{{ end }}", "2"},
    {"{{ $x := 1 }}{{ if true }}{{ $x = 2 }}{{ end }}{{ $x }}", "2"},
    {"{{ humanize 1234567 }} {{ humanize 0.00123 }} {{ humanize 0 }} {{ humanize \"12e3\" }}",
     "1.235M 1.23m 0 12k"},
    {"{{ humanize1024 1048576 }} {{ humanize1024 0.5 }} {{ humanize1024 1536 }}", "1Mi 0.5 1.5ki"},
    {"{{ humanizeDuration 90061 }} {{ humanizeDuration 3725 }} {{ humanizeDuration 61 }} {{ humanizeDuration 1.5 "
     "}}",
     "1d 1h 1m 1s 1h 2m 5s 1m 1s 1.5s"},
    {"{{ humanizeDuration 0.0015 }} {{ humanizeDuration 0 }} {{ humanizeDuration -61 }}", "1.5ms 0s -1m 1s"},
    {"{{ humanizePercentage 0.1234 }} {{ humanizePercentage 1 }}", "12.34% 100%"},
    {"{{ humanizeTimestamp 1700000000.5 }}", "2023-11-14 22:13:20.5 +0000 UTC"},
    {"{{ printf \"%.2f|%5.1f|%d|%s|%q|%x|%v\" 3.14159 2.25 42 \"s\" \"q\" 255 1.5 }}",
     "3.14|  2.2|42|s|\"q\"|ff|1.5"},
    {"{{ printf \"%d\" 1.5 }} {{ printf \"%s\" }} {{ printf \"x\" 1 }}",
     "%!d(float64=1.5) %!s(MISSING) x%!(EXTRA int=1)"},
    {"{{ 1e6 }} {{ 123456.0 }} {{ 0.0001 }} {{ 0.00001 }} {{ 100 }}", "1e+06 123456 0.0001 1e-05 100"},
    {"{{ toUpper \"aB\" }} {{ toLower \"aB\" }} {{ title \"hello wORLD-foo\" }}", "AB ab Hello WORLD-Foo"},
    {"{{ reReplaceAll \"(\\\\w+):(\\\\d+)\" \"$2/$1\" .Labels.host }}", "9100/a"},
    {"{{ reReplaceAll \"(?P<h>\\\\w+):.*\" \"${h}!\" .Labels.host }}", "a!"},
    {"{{ if match \"^a:\" .Labels.host }}yes{{ end }} {{ stripPort .Labels.host }} {{ stripPort \"[::1]:80\" }}",
     "yes a ::1"},
    {"{{ len \"abc\" }} {{ len $labels }} {{ index $labels \"host\" }}", "3 2 a:9100"},
    {"{{ or \"\" \"x\" }} {{ and 1 0 }} {{ not 0 }}", "x 0 true"},
    {"{{ html \"<a&b>\" }} {{ urlquery \"a b&c\" }}", "&lt;a&amp;b&gt; a+b%26c"},
    {"{{ graphLink \"up\" }} {{ tableLink \"up\" }}", "/graph?g0.expr=up&g0.tab=0 /graph?g0.expr=up&g0.tab=1"},
    {"{{/* a comment */}}x", "x"},
    {"{{ `raw\\n` }}", "raw\\n"},
};

TEST(Template, ExpandsAsGoDoes) {
    for (const Case &c : kExpansions) {
        std::string error;
        // EXPECT rather than ASSERT, so one wrong row does not hide those after it. The parse or
        // execution error is printed along with the template.
        EXPECT_EQ(expand(c.text, &error), c.want) << c.text << "\n" << error;
    }
}

// printf writes what Go's fmt writes, however long (the texts as promtool
// 2.42 expands them): widths and precisions of strings in characters, a
// width past Go's bound ends the format.
TEST(Template, PrintfWritesGoOutputWhateverItsLength) {
    const std::string x600(600, 'x');
    // The double nearest 1e80 written out exactly: 81 digits before the point and 84 characters in
    // all. A row below counts on that length: 84, one bar and a number padded to 3000 make 3085.
    const std::string e80 = "100000000000000000026609864708367276537402401181200809098131977453489758916313088.00";
    // Holds std::string rather than Case's pointers, because some texts are put together at run
    // time from x600 and e80.
    const std::pair<std::string, std::string> cases[] = {
        {"{{ printf \"%s\" \"" + x600 + "\" }}", x600},
        {"{{ printf \"%.2f\" 1e80 }}", e80},
        {"{{ printf \"%.2f|%3000d\" 1e80 7 | len }}", "3085"},
        {"{{ printf \"%10000009s\" \"\" | len }}", "10000009"},
        {"{{ printf \"%99999999d\" 5 }}|{{ printf \"%.99999999d|\" 5 }}",
         "%!(NOVERB)%!(EXTRA int=5)|%!(NOVERB)%!(EXTRA int=5)"},
        {"{{ printf \"%05s|%-4s|%5s|%.2s|%.1x|%.2q|%6.1s|%-05d|%05d|%.1t|%6t\" \"ab\" \"a\" \"ä\" \"äbc\" \"ab\" "
         "\"äbc\" \"xyz\" 3 -3 true false }}",
         "000ab|a   |    ä|äb|61|\"äb\"|     x|3    |-0003|true| false"},
    };
    for (const auto &[text, want] : cases) {
        std::string error;
        // Only the first 80 characters of the template are shown, since one of them carries the
        // 600 x's.
        EXPECT_EQ(expand(text, &error), want) << text.substr(0, 80) << "\n" << error;
    }
}

// Execution errors carry Go's position (the variables' definitions in front
// count) and context; parse errors Go's line and message.
const Case kErrors[] = {
    {"{{ humanize \"x\" }}",
     "error executing template __alert_T: template: __alert_T:1:115: executing \"__alert_T\" at <humanize \"x\">: "
     "error calling humanize: strconv.ParseFloat: parsing \"x\": invalid syntax"},
    {"{{ gt $value 1 }}",
     "error executing template __alert_T: template: __alert_T:1:115: executing \"__alert_T\" at <gt $value 1>: "
     "error calling gt: incompatible types for comparison"},
    {"{{ query \"bad(\" | first }}",
     "error executing template __alert_T: template: __alert_T:1:115: executing \"__alert_T\" at <query \"bad(\">: "
     "error calling query: 1:5: parse error: unexpected end of input"},
    {"{{ humanize }", "template: __alert_T:1: unexpected \"}\" in operand"},
    {"{{ nosuch 1 }}", "template: __alert_T:1: function \"nosuch\" not defined"},
    {"{{ $nope }}", "template: __alert_T:1: undefined variable \"$nope\""},
    {"{{ if 1 }}x", "template: __alert_T:1: unexpected EOF"},
    {"{{ end }}", "template: __alert_T:1: unexpected {{end}}"},
    {"a\n{{ \"x }}", "template: __alert_T:2: unterminated quoted string"},
};

TEST(Template, ErrorsAsGoWritesThem) {
    for (const Case &c : kErrors) {
        std::string error;
        std::string out = expand(c.text, &error);
        // A template that wrongly succeeds leaves error empty and fails here, with its output in
        // the message. The three execution errors share position 1:115 because each failing call
        // starts three characters into its text, behind the same definitions.
        EXPECT_EQ(error, c.want) << c.text << " gave " << out;
    }
}

// Nesting must end in a parse error rather than in recursion as deep as the input. Both ways to
// nest are tried: parentheses inside one action, and blocks inside blocks.
TEST(Template, DeepNestingIsRefusedNotFollowed) {
    std::string blocks;
    for (int i = 0; i < 5000; i++) blocks += "{{ if 1 }}";
    // As many ends as ifs, so the text is well formed and depth is the only ground for refusing
    // it.
    for (int i = 0; i < 5000; i++) blocks += "{{ end }}";
    for (const std::string &text :
         {"{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}", blocks}) {
        // Calls parse directly instead of expand, since the refusal has to come before anything is
        // executed.
        Template t;
        std::string error;
        EXPECT_FALSE(t.parse("__alert_T", text, &error));
        EXPECT_NE(error.find("max depth exceeded"), std::string::npos) << error;
    }
    // Ordinary nesting still has to pass: four parentheses around 1 and two nested ifs around x
    // give "1x".
    EXPECT_EQ(expand("{{ ((((1)))) }}{{ if 1 }}{{ if 2 }}x{{ end }}{{ end }}"), "1x");
}

TEST(Template, FloatLayouts) {
    EXPECT_EQ(vs::go_format_float(0.1, 'g'), "0.1");
    // Seven digits mean an exponent of 6, the first at which 'g' leaves plain digits; 123456 in
    // kExpansions is still written plainly.
    EXPECT_EQ(vs::go_format_float(1234567, 'g'), "1.234567e+06");
    EXPECT_EQ(vs::go_format_float(-2.5e-7, 'g'), "-2.5e-07");
    EXPECT_EQ(vs::go_format_float(NAN, 'g'), "NaN");
    EXPECT_EQ(vs::go_format_float(-INFINITY, 'g'), "-Inf");
    // JSON keeps plain digits for small numbers where 'g' has already switched to an exponent, as
    // 0.00001 giving 1e-05 in kExpansions shows.
    EXPECT_EQ(vs::go_json_float(8.4827e-05), "0.000084827");
}

TEST(RuleFile, Durations) {
    // Units add up: 1h30m is 3600000 + 1800000, and 1w1d is eight days of 86400000. Refused are a
    // number without a unit (except 0), a fraction, a sign, an empty text, units repeated or not
    // going from large to small, and a total too large for 64 bits of milliseconds.
    const struct {
        const char *text;
        int64_t ms;  // -1: refused
    } kCases[] = {{"0", 0},       {"1m", 60000},       {"1h30m", 5400000},
                  {"500ms", 500}, {"1w1d", 691200000}, {"15", -1},
                  {"1.5m", -1},   {"1m1h", -1},        {"", -1},
                  {"-1m", -1},    {"1s1s", -1},        {"99999999999999999y", -1}};
    for (const auto &c : kCases) {
        int64_t ms = -1;
        std::string error;
        bool ok = vs::go_parse_model_duration(c.text, &ms, &error);
        // Success and value are checked as one: a refusal counts as -1 whatever the parser left in
        // ms.
        EXPECT_EQ(ok ? ms : -1, c.ms) << c.text;
    }
    // The way back from milliseconds to text. Zero is written with a unit, "0s", although a bare
    // "0" is accepted when reading.
    EXPECT_EQ(vs::go_model_duration_text(5400000), "1h30m");
    EXPECT_EQ(vs::go_model_duration_text(0), "0s");
}

}  // namespace
}  // namespace vs::rules
