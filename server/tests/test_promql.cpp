// The query engine's constructs, table by table, on a small fixture: what
// the differential run against Prometheus cannot show well (parse errors
// and their texts, precedence, literals, the value texts) and each function
// family, matching form and error on a few series whose answers are easy
// to follow. The expected answers are Prometheus 2.42's, asked of it with
// the same samples; the answer is the data member the API writes.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "promql/arena.h"
#include "promql/engine.h"
#include "promql/memory_source.h"
#include "promql/parser.h"
#include "promql/printer.h"

namespace vs::promql {
namespace {

// At 1000000 ms the fixture's seconds run from 1000 to 1600, so a sample added at offset 120 shows
// up as 1120 in the matrix answers and is what "g @ 1120" asks for. Moving this base shifts the
// timestamps in the expected texts and also where subquery steps fall, since those are aligned to
// absolute time and not to the evaluation time.
constexpr int64_t kBase = 1000000;  // the fixture's first sample, ms (the store stamps 0 as now)
// 1000000 + 600000 ms is 1600 s, the timestamp in the expected instant answers. It falls exactly
// on the fixture's samples at offset 600, so a plain selector such as g reads its last value, and
// "g offset 2m" lands exactly on the sample at offset 480.
constexpr int64_t kEval = kBase + 600000;

// Copies the bit pattern of kStaleNaN into a double instead of converting its value. A stale
// marker is told from an ordinary NaN by its bits alone, since NaN compares unequal even to
// itself, so a numeric conversion or a plain NAN here would not mark the series s as ended.
double stale_nan() {
    double v;
    std::memcpy(&v, &kStaleNaN, sizeof v);
    return v;
}

// Every series a few samples: counters with a reset, gauges, ties, sums
// that overflow, signed zeros, a stale marker, histogram buckets, and
// label sets that collide.
MemorySource &fixture() {
    // Built by the lambda on the first call and shared by reference from then on; the language
    // makes that first initialisation happen once even with several threads. The tests that use
    // ask() all read this one store, so a sample or series added for one of them can change the
    // answers of the others, above all those of regex or name-less selectors.
    static MemorySource src = [] {
        MemorySource m;
        // Registers one series and appends its points. Offsets are given in seconds from kBase and
        // turned into milliseconds, so {540, 1} becomes a sample of value 1 at 1540000 ms. Points
        // are passed in rising time order throughout the fixture.
        auto add = [&m](std::vector<Label> labels, std::vector<std::pair<int64_t, double>> pts) {
            uint32_t ref = m.add_series(std::move(labels));
            for (auto [t, v] : pts) m.add_sample(ref, kBase + t * 1000, v);
        };
        // One value a minute, with a counter reset between 30 and 5. Over ten minutes the increase
        // is 65 - 0 plus the 30 lost at the reset, which is 95, and the rate is 95 / 600 =
        // 0.15833. The last five minutes hold 15 to 65, all after the reset, giving 50 / 300 =
        // 0.16667.
        const double c_a[] = {0, 10, 20, 30, 5, 15, 25, 35, 45, 55, 65};
        std::vector<std::pair<int64_t, double>> ca, cb;
        // Both counters get eleven samples, at offsets 0 to 600. The second one rises by 60 / 30 =
        // 2 a minute without a reset and ends at 20, so its rate is 1 / 30 whatever the window, a
        // control beside the series that resets.
        for (int i = 0; i <= 10; i++) {
            ca.emplace_back(60 * i, c_a[i]);
            cb.emplace_back(60 * i, 60.0 * i / 30);
        }
        add({{"__name__", "c"}, {"job", "a"}}, ca);
        add({{"__name__", "c"}, {"job", "b"}}, cb);
        // A gauge sampled every two minutes, with small numbers that can be checked by hand: the
        // sum is 23, the mean 23 / 6 = 3.8333, the delta 9 - 3 = 6, and the median of 1, 1, 3, 4,
        // 5, 9 is 3.5.
        add({{"__name__", "g"}, {"i", "1"}}, {{0, 3}, {120, 1}, {240, 4}, {360, 1}, {480, 5}, {600, 9}});
        // The second gauge sums to 28 and also has a delta of 6, from 2 to 8, but its maximum of 8
        // is reached twice. That is why max_over_time still gives 8 for it when a subquery's steps
        // miss the last sample, while the first gauge drops from 9 to 5.
        add({{"__name__", "g"}, {"i", "2"}}, {{0, 2}, {120, 7}, {240, 1}, {360, 8}, {480, 2}, {600, 8}});
        // Stored out of label order: answers must not depend on it.
        for (const char *k : {"c", "a", "b"}) add({{"__name__", "ties"}, {"k", k}}, {{600, 1}});
        // Shares k="a" with a series of ties and has no partner for b or c. A join on k therefore
        // yields one result, and an operation that drops the metric name from both metrics at once
        // makes two series with the same labels, which is the labelset error expected of
        // {__name__=~"ties|ties2"} * 1.
        add({{"__name__", "ties2"}, {"k", "a"}}, {{600, 2}});
        // The order of addition decides sum(big). In label order a + b overflows to +Inf, and
        // adding -Inf then gives NaN, the expected answer. In the order stored here, c first, the
        // sum would stay at -Inf. The average is expected to be -Inf, so it can't be taken as that
        // NaN sum divided by the count.
        add({{"__name__", "big"}, {"k", "c"}}, {{600, -INFINITY}});
        add({{"__name__", "big"}, {"k", "a"}}, {{600, 1.7e308}});
        add({{"__name__", "big"}, {"k", "b"}}, {{600, 1.7e308}});
        // Zero and negative zero compare equal, so neither min nor max has a reason to replace the
        // first value seen. In label order that is k="a" with -0, and both aggregations answer
        // "-0"; taking the series as stored, b first, would answer "0".
        add({{"__name__", "z"}, {"k", "b"}}, {{600, 0.0}});
        add({{"__name__", "z"}, {"k", "a"}}, {{600, -0.0}});
        // At 600 the newest point of this series is the stale marker at 570, so an instant
        // selector finds nothing: count(s) is empty and absent(s) is 1. A one-minute range reaches
        // back to 540 inclusive and still holds the real sample, so absent_over_time(s[1m]) is
        // empty.
        add({{"__name__", "s"}, {"k", "a"}}, {{540, 1}, {570, stale_nan()}});
        // Bucket counts are cumulative: 1, 3 and 4. The 0.5 quantile has rank 0.5 * 4 = 2, one of
        // the two observations between 0.1 and 1, so interpolation gives 0.1 + 0.9 * 1 / 2 = 0.55.
        // The 0.99 quantile falls in the +Inf bucket and is answered with the highest finite
        // bound, 1.
        add({{"__name__", "h_bucket"}, {"le", "0.1"}}, {{600, 1}});
        add({{"__name__", "h_bucket"}, {"le", "1"}}, {{600, 3}});
        add({{"__name__", "h_bucket"}, {"le", "+Inf"}}, {{600, 4}});
        // Two series that differ only in k, so matching on i alone finds both. That gives the
        // duplicate error when they stand on the right, the demand for an explicit group_left when
        // they stand on the left, and the products 1 * 9 and 2 * 9 once group_left is written.
        add({{"__name__", "dup"}, {"i", "1"}, {"k", "1"}}, {{600, 1}});
        add({{"__name__", "dup"}, {"i", "1"}, {"k", "2"}}, {{600, 2}});
        return m;
    }();
    return src;
}

// The instant answer's data member at kEval, or "error: " and the text.
std::string ask(std::string_view expr) {
    // One error object serves all three stages. Whichever stage refuses first fills it, and its
    // message comes back behind "error: ", so a table can expect a parse error, which brings its
    // own position such as 1:5, and an evaluation error, which has none, in the same way.
    QueryError error;
    EngineOptions opts;
    std::unique_ptr<Query> q = Query::instant(expr, kEval, opts, &error);
    Result result;
    // The order is fixed by the short circuit: a query that did not parse is null and must not be
    // loaded, and run works on what load fetched from the fixture. Stopping at the first failure
    // also keeps a half-filled result from being written out as JSON.
    if (!q || !q->load(fixture(), &error) || !q->run(&result, &error)) return "error: " + error.message;
    std::string out;
    append_result_json(&out, result);
    return out;
}

// Both members point at string literals, so the tables own nothing. The answer is the complete
// text, compared byte for byte: the order of series, the order of labels and the last digit of a
// value are part of what is expected.
struct Case {
    const char *expr;
    const char *answer;
};

// Takes a pointer and a count so that tables of different lengths share it. EXPECT rather than
// ASSERT lets the remaining rows run after a mismatch, and the expression is printed because the
// loop gives no other hint of which row failed.
void check_table(const Case *cases, size_t n) {
    for (size_t i = 0; i < n; i++) EXPECT_EQ(ask(cases[i].expr), cases[i].answer) << cases[i].expr;
}

// Parsing: errors with Prometheus's texts and positions, precedence and
// associativity (^ binds right and tighter than unary minus), number,
// string and duration literals, keywords in any case, comments.
TEST(Language, ReadsAndRefusesAsPrometheus) {
    // Some rows rest on fallbacks. 08 is no octal integer and is read as the float 8, while
    // 0xffffffffffffffff exceeds int64 and, as a hex float, lacks its p exponent, hence "invalid
    // syntax". 0x7fffffffffffffff rounds to 2^63 and prints 16 digits padded with zeros.
    // Precedence shows in -2 ^ 2 = -4, 2 ^ 3 ^ 2 = 2 ^ 9 = 512, and 1 == bool 1 + 1, which
    // compares 1 with 2. Ties in round go up: 2.5 gives 3 and -2.5 gives -2.
    const Case cases[] = {
        {"sum(", "error: 1:5: parse error: unclosed left parenthesis"},
        {"sum()", "error: 1:1: parse error: no arguments for aggregate expression provided"},
        {"1 +", "error: 1:4: parse error: unexpected end of input"},
        {"rate(x[5m]", "error: 1:11: parse error: unclosed left parenthesis"},
        {"x{a=\"b\"", "error: 1:8: parse error: unexpected end of input inside braces"},
        {"x{a=b}", "error: 1:5: parse error: unexpected identifier \"b\" in label matching, expected string"},
        {"{}", "error: 1:1: parse error: vector selector must contain at least one non-empty matcher"},
        {"{a=\"\"}", "error: 1:1: parse error: vector selector must contain at least one non-empty matcher"},
        {"x{,}", "error: 1:3: parse error: unexpected \",\" in label matching, expected identifier or \"}\""},
        {"rate(x[0s])", "error: 1:8: parse error: duration must be greater than 0"},
        {"1e400",
         "error: 1:1: parse error: error parsing number: strconv.ParseFloat: parsing \"1e400\": value out of "
         "range"},
        {"0xffffffffffffffff",
         "error: 1:1: parse error: error parsing number: strconv.ParseFloat: parsing \"0xffffffffffffffff\": "
         "invalid syntax"},
        {"0x7fffffffffffffff", "{\"resultType\":\"scalar\",\"result\":[1600,\"9223372036854776000\"]}"},
        {"010", "{\"resultType\":\"scalar\",\"result\":[1600,\"8\"]}"},
        {"0755", "{\"resultType\":\"scalar\",\"result\":[1600,\"493\"]}"},
        {"08", "{\"resultType\":\"scalar\",\"result\":[1600,\"8\"]}"},
        {"1_000", "error: 1:1: parse error: bad number or duration syntax: \"1\""},
        {"x offset", "error: 1:9: parse error: unexpected end of input in offset, expected duration"},
        {"x @ foo()", "error: 1:5: parse error: unexpected identifier \"foo\" in @, expected timestamp"},
        {"x @ 1 @ 2", "error: 1:1: parse error: @ <timestamp> may not be set multiple times"},
        {"x offset 1m offset 2m", "error: 1:1: parse error: offset may not be set multiple times"},
        {"foo(x)", "error: 1:1: parse error: unknown function with name \"foo\""},
        {"rate(x)",
         "error: 1:6: parse error: expected type range vector in call to function \"rate\", got instant vector"},
        {"rate(x[5m:1m:1m])", "error: 1:13: parse error: unexpected colon ':'"},
        {"\"a\" + 1",
         "error: 1:1: parse error: binary expression must contain only scalar and instant vector types"},
        {"-\"a\"",
         "error: 1:1: parse error: unary expression only allowed on expressions of type scalar or instant vector, "
         "got \"string\""},
        {"1 and 1", "error: 1:1: parse error: set operator \"and\" not allowed in binary scalar expression"},
        {"x and on(a) group_left y", "error: 1:1: parse error: no grouping allowed for \"and\" operation"},
        {"1 == 1", "error: 1:3: parse error: comparisons between scalars must use BOOL modifier"},
        {"1 == bool 1", "{\"resultType\":\"scalar\",\"result\":[1600,\"1\"]}"},
        {"topk(x, y)",
         "error: 1:6: parse error: expected type scalar in aggregation parameter, got instant vector"},
        {"count_values(1, x)",
         "error: 1:14: parse error: expected type string in aggregation parameter, got scalar"},
        {"`abc", "error: 1:1: parse error: unterminated raw string"},
        {"'abc\\q'", "error: 1:1: parse error: unknown escape sequence U+0071 'q'"},
        {"\"\\u00e9\"", "{\"resultType\":\"string\",\"result\":[1600,\"\u00e9\"]}"},
        {"\"\\xff\"", "{\"resultType\":\"string\",\"result\":[1600,\"\ufffd\"]}"},
        {"x{a=~\"(\"}", "error: 1:3: parse error: error parsing regexp: missing closing ): `^(?:()$`"},
        {"histogram_quantile(0.9)",
         "error: 1:1: parse error: expected 2 argument(s) in call to \"histogram_quantile\", got 1"},
        {"label_replace(x, \"a-b\", \"$1\", \"b\", \"(.*)\")",
         "error: invalid destination label name in label_replace(): a-b"},
        {"1 ^ 2 ^ 3", "{\"resultType\":\"scalar\",\"result\":[1600,\"1\"]}"},
        {"-2 ^ 2", "{\"resultType\":\"scalar\",\"result\":[1600,\"-4\"]}"},
        {"2 ^ -1", "{\"resultType\":\"scalar\",\"result\":[1600,\"0.5\"]}"},
        {"1 - 2 - 3", "{\"resultType\":\"scalar\",\"result\":[1600,\"-4\"]}"},
        {"2 * 3 % 4", "{\"resultType\":\"scalar\",\"result\":[1600,\"2\"]}"},
        {"1 + 2 * 3 ^ 2", "{\"resultType\":\"scalar\",\"result\":[1600,\"19\"]}"},
        {"1 < bool 2", "{\"resultType\":\"scalar\",\"result\":[1600,\"1\"]}"},
        {"010 + 0x10", "{\"resultType\":\"scalar\",\"result\":[1600,\"24\"]}"},
        {"1e3 + .5 + 5.", "{\"resultType\":\"scalar\",\"result\":[1600,\"1005.5\"]}"},
        {"Inf", "{\"resultType\":\"scalar\",\"result\":[1600,\"+Inf\"]}"},
        {"-Inf", "{\"resultType\":\"scalar\",\"result\":[1600,\"-Inf\"]}"},
        {"NaN", "{\"resultType\":\"scalar\",\"result\":[1600,\"NaN\"]}"},
        {"quantile(0.5)",
         "error: 1:1: parse error: wrong number of arguments for aggregate expression provided, expected 2, got "
         "1"},
        {"(x[5m])[5m:]",
         "error: 1:1: parse error: subquery is only allowed on instant vector, got matrix instead"},
        {"rate(x[5m])[5m]", "error: 1:12: parse error: ranges only allowed for vector selectors"},
        {"vector(\"a\")",
         "error: 1:8: parse error: expected type scalar in call to function \"vector\", got string"},
        {"absent(sum(x))", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1\"]}]}"},
        {"round(vector(2.5))", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"3\"]}]}"},
        {"round(vector(-2.5))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"-2\"]}]}"},
        {"round(vector(0.15), 0.1)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"0.2\"]}]}"},
        {"clamp(vector(5), 10, 1)", "{\"resultType\":\"vector\",\"result\":[]}"},
        {"clamp(vector(NaN), 1, 2)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"NaN\"]}]}"},
        {"sgn(vector(-0))", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"-0\"]}]}"},
        {"vector(-0)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"-0\"]}]}"},
        {"-vector(0)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"-0\"]}]}"},
        {"0 * -1", "{\"resultType\":\"scalar\",\"result\":[1600,\"-0\"]}"},
        {"vector(1e-7)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1e-07\"]}]}"},
        {"vector(1e21)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1e+21\"]}]}"},
        {"vector(123456789012345678)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"123456789012345680\"]}]}"},
        {"1e-7", "{\"resultType\":\"scalar\",\"result\":[1600,\"0.0000001\"]}"},
        {"2^70", "{\"resultType\":\"scalar\",\"result\":[1600,\"1180591620717411300000\"]}"},
        {"count_values(\"v\", vector(1e22))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"v\":\"10000000000000000000000\"},\"value\":[1600,"
         "\"1\"]}]}"},
        {"count_values(\"v\", vector(0.1+0.2))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"v\":\"0.30000000000000004\"},\"value\":[1600,"
         "\"1\"]}]}"},
        {"count_values(\"a-b\", vector(1))", "error: invalid label name \"a-b\""},
        {"label_join(vector(1), \"x\", \",\", \"a\", \"b\")",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"x\":\",\"},\"value\":[1600,\"1\"]}]}"},
        {"label_join(vector(1), \"x-y\", \",\")", "error: invalid destination label name in label_join(): x-y"},
        {"day_of_week(vector(-1))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"3\"]}]}"},
        {"days_in_month(vector(1709164800))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"29\"]}]}"},
        {"2 ^ 3 ^ 2", "{\"resultType\":\"scalar\",\"result\":[1600,\"512\"]}"},
        {"-2 ^ 0.5", "{\"resultType\":\"scalar\",\"result\":[1600,\"-1.4142135623730951\"]}"},
        {"(-2) ^ 2", "{\"resultType\":\"scalar\",\"result\":[1600,\"4\"]}"},
        {"2 * 3 ^ 2", "{\"resultType\":\"scalar\",\"result\":[1600,\"18\"]}"},
        {"10 - 2 * 3", "{\"resultType\":\"scalar\",\"result\":[1600,\"4\"]}"},
        {"10 / 4 * 2", "{\"resultType\":\"scalar\",\"result\":[1600,\"5\"]}"},
        {"7 % 4 * 2", "{\"resultType\":\"scalar\",\"result\":[1600,\"6\"]}"},
        {"1 + 2 == bool 3", "{\"resultType\":\"scalar\",\"result\":[1600,\"1\"]}"},
        {"1 == bool 1 + 1", "{\"resultType\":\"scalar\",\"result\":[1600,\"0\"]}"},
        {"1 > bool 0 and 1",
         "error: 1:1: parse error: set operator \"and\" not allowed in binary scalar expression"},
        {"x[0s]", "error: 1:3: parse error: duration must be greater than 0"},
        {"x[5m] offset -1m", "{\"resultType\":\"matrix\",\"result\":[]}"},
        {"label_replace(g, \"a\", \"$1\", \"b\", \"(\")",
         "error: invalid regular expression in label_replace(): ("},
        {"x{a=~\"a|(\"}", "error: 1:3: parse error: error parsing regexp: missing closing ): `^(?:a|()$`"},
        {"1h", "error: 1:1: parse error: unexpected duration \"1h\""},
        {"-(1)", "{\"resultType\":\"scalar\",\"result\":[1600,\"-1\"]}"},
        {"+1", "{\"resultType\":\"scalar\",\"result\":[1600,\"1\"]}"},
        {"- - 1", "{\"resultType\":\"scalar\",\"result\":[1600,\"1\"]}"},
        {"g[1h30m]",
         "{\"resultType\":\"matrix\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"values\":[[1000,"
         "\"3\"],[1120,\"1\"],[1240,\"4\"],[1360,\"1\"],[1480,\"5\"],[1600,\"9\"]]},{\"metric\":{\"__name__\":"
         "\"g\",\"i\":\"2\"},\"values\":[[1000,\"2\"],[1120,\"7\"],[1240,\"1\"],[1360,\"8\"],[1480,\"2\"],[1600,"
         "\"8\"]]}]}"},
        {"g[500ms]",
         "{\"resultType\":\"matrix\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"values\":[[1600,"
         "\"9\"]]},{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"values\":[[1600,\"8\"]]}]}"},
        {"g[2w]",
         "{\"resultType\":\"matrix\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"values\":[[1000,"
         "\"3\"],[1120,\"1\"],[1240,\"4\"],[1360,\"1\"],[1480,\"5\"],[1600,\"9\"]]},{\"metric\":{\"__name__\":"
         "\"g\",\"i\":\"2\"},\"values\":[[1000,\"2\"],[1120,\"7\"],[1240,\"1\"],[1360,\"8\"],[1480,\"2\"],[1600,"
         "\"8\"]]}]}"},
        {"g[1y]",
         "{\"resultType\":\"matrix\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"values\":[[1000,"
         "\"3\"],[1120,\"1\"],[1240,\"4\"],[1360,\"1\"],[1480,\"5\"],[1600,\"9\"]]},{\"metric\":{\"__name__\":"
         "\"g\",\"i\":\"2\"},\"values\":[[1000,\"2\"],[1120,\"7\"],[1240,\"1\"],[1360,\"8\"],[1480,\"2\"],[1600,"
         "\"8\"]]}]}"},
        {"g[1h1d]", "error: 1:3: parse error: not a valid duration string: \"1h1d\""},
        {"g[1d1h]",
         "{\"resultType\":\"matrix\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"values\":[[1000,"
         "\"3\"],[1120,\"1\"],[1240,\"4\"],[1360,\"1\"],[1480,\"5\"],[1600,\"9\"]]},{\"metric\":{\"__name__\":"
         "\"g\",\"i\":\"2\"},\"values\":[[1000,\"2\"],[1120,\"7\"],[1240,\"1\"],[1360,\"8\"],[1480,\"2\"],[1600,"
         "\"8\"]]}]}"},
        {"g[1.5m]", "error: 1:3: parse error: not a valid duration string: \"1.5m\""},
        {"g[5]", "error: 1:3: parse error: missing unit character in duration"},
        {"absent(x{a=\"b\",a=\"c\"})",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1\"]}]}"},
        {"absent(x{a!=\"b\",a=\"c\"})",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"a\":\"c\"},\"value\":[1600,\"1\"]}]}"},
        {"absent(x{a=\"b\",a!=\"c\"})",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1\"]}]}"},
        {"absent(x{a=\"b\",a=\"c\",a=\"d\"})",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1\"]}]}"},
        {"absent(x{a=\"\",a=\"c\"})",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1\"]}]}"},
        {"absent(sum(x))", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1\"]}]}"},
        {"SUM BY (i) (g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"9\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"sum(g) BY (i)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"9\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"Sum By (i) (G)", "{\"resultType\":\"vector\",\"result\":[]}"},
        {"sum without(i) (g) by (x)", "error: 1:20: parse error: unexpected <by>"},
        {"sum by (i, ) (g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"9\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"g @ 66666666666666666", "{\"resultType\":\"vector\",\"result\":[]}"},
        {"count_over_time(g[5m] @ -66666666666666666 offset -292y)", "{\"resultType\":\"vector\",\"result\":[]}"},
        {"g # a comment",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"value\":[1600,"
         "\"9\"]},{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"}};
    // std::size takes the length from the array's type, so rows can be added or removed without
    // touching a count.
    check_table(cases, std::size(cases));
}

// Nesting is bounded (the parser, the evaluator and the tree's destructor
// recurse): a hostile text of a million parentheses or a long chain of
// operators is a parse error, not a stack overflow; modest depths answer.
TEST(Language, DeepNestingIsRefusedNotOverflowed) {
    // nested(2) is "((1))". The brackets leave the value alone, so an accepted text answers 1 at
    // whatever depth.
    auto nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
    // chain(2, "+") is "1+1+1", so n counts operators and not operands. The text has no brackets,
    // yet the tree grows one level for each operator: down the left side for +, which associates
    // to the left, and down the right side for ^.
    auto chain = [](int n, const char *op) {
        std::string s = "1";
        for (int i = 0; i < n; i++) s += std::string(op) + "1";
        return s;
    };
    // 250 levels sit just under the limit of 256, so this row and the next guard against a bound
    // that is drawn too tight for legitimate queries.
    EXPECT_EQ(ask(nested(250)), "{\"resultType\":\"scalar\",\"result\":[1600,\"1\"]}");
    // 250 additions join 251 ones, hence 251. The value shows that the whole chain was evaluated,
    // not merely parsed.
    EXPECT_EQ(ask(chain(250, "+")), "{\"resultType\":\"scalar\",\"result\":[1600,\"251\"]}");
    // Kept without a position and searched for as a substring, because ask() puts "error: " in
    // front and the place where the limit is hit differs from one text to the next.
    const std::string refused = "parse error: expression nests deeper than 256 levels";
    // Covers the separate ways a tree can grow deep: brackets, left-leaning chains, right-leaning
    // chains and unary signs. The sizes of 256 lie at the limit; the far larger ones would exhaust
    // the stack if depth were checked only after the recursion had gone down. A crash here would
    // end the whole test program, not just this row.
    for (const std::string &text :
         {nested(256), nested(1000000), chain(256, "+"), chain(100000, "^"), std::string(100000, '-') + "1"}) {
        // The answer is held in a variable because the check needs it twice, and it is cut to 200
        // characters in the failure message so that a long text cannot flood the log.
        std::string answer = ask(text);
        EXPECT_NE(answer.find(refused), std::string::npos) << answer.substr(0, 200);
    }
    // Wraps g in 300 subqueries, g[1m:][1m:] and so on. A subquery of a range is a type error as
    // well, as the row "(x[5m])[5m:]" of the language table shows, so this expects the depth
    // refusal to be the one reported.
    std::string subqueries = "g";
    for (int i = 0; i < 300; i++) subqueries += "[1m:]";
    EXPECT_NE(ask("max_over_time(" + subqueries + ")").find(refused), std::string::npos);
}

// Each function family, aggregation, matching form and their errors on the
// fixture, at the end of its samples.
TEST(Functions, AnswerAsPrometheusOnASmallFixture) {
    // max_over_time(g[10m:2m]) is 5 for the first series, not 9: steps fall on multiples of 120 s,
    // the last at 1560, where the newest sample is the 5 of 1480. predict_linear extends the
    // fitted line: mean 3.8333 plus slope 0.0092857 times 300 + 60 seconds is 7.176. topk and
    // bottomk break ties by label order, so k="a" comes first. rate and irate both come to 1 / 6
    // for job a but differ in the last digit, which shows that the order of the arithmetic
    // matters.
    const Case cases[] = {
        {"rate(c[5m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"job\":\"a\"},\"value\":[1600,\"0."
         "16666666666666669\"]},{\"metric\":{\"job\":\"b\"},\"value\":[1600,\"0.03333333333333333\"]}]}"},
        {"rate(c[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"job\":\"a\"},\"value\":[1600,\"0."
         "15833333333333335\"]},{\"metric\":{\"job\":\"b\"},\"value\":[1600,\"0.03333333333333333\"]}]}"},
        {"increase(c[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"job\":\"a\"},\"value\":[1600,\"95\"]},{\"metric\":"
         "{\"job\":\"b\"},\"value\":[1600,\"20\"]}]}"},
        {"irate(c[5m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"job\":\"a\"},\"value\":[1600,\"0."
         "16666666666666666\"]},{\"metric\":{\"job\":\"b\"},\"value\":[1600,\"0.03333333333333333\"]}]}"},
        {"resets(c[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"job\":\"a\"},\"value\":[1600,\"1\"]},{\"metric\":{"
         "\"job\":\"b\"},\"value\":[1600,\"0\"]}]}"},
        {"delta(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"6\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"6\"]}]}"},
        {"idelta(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"4\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"6\"]}]}"},
        {"deriv(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"0."
         "009285714285714286\"]},{\"metric\":{\"i\":\"2\"},\"value\":[1600,\"0.005238095238095238\"]}]}"},
        {"changes(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"5\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"5\"]}]}"},
        {"avg_over_time(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"3.8333333333333335\"]"
         "},{\"metric\":{\"i\":\"2\"},\"value\":[1600,\"4.666666666666667\"]}]}"},
        {"min_over_time(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"1\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"1\"]}]}"},
        {"max_over_time(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"9\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"sum_over_time(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"23\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"28\"]}]}"},
        {"count_over_time(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"6\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"6\"]}]}"},
        {"quantile_over_time(0.5, g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"3.5\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"4.5\"]}]}"},
        {"stddev_over_time(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"2.733536577809454\"]}"
         ",{\"metric\":{\"i\":\"2\"},\"value\":[1600,\"3.0368111930481\"]}]}"},
        {"stdvar_over_time(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"7.472222222222221\"]}"
         ",{\"metric\":{\"i\":\"2\"},\"value\":[1600,\"9.222222222222223\"]}]}"},
        {"last_over_time(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"value\":[1600,"
         "\"9\"]},{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"present_over_time(g[10m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"1\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"1\"]}]}"},
        {"predict_linear(g[10m], 60)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"7.1761904761904765\"]"
         "},{\"metric\":{\"i\":\"2\"},\"value\":[1600,\"6.552380952380952\"]}]}"},
        {"holt_winters(g[10m], 0.5, 0.5)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"6.0546875\"]},{"
         "\"metric\":{\"i\":\"2\"},\"value\":[1600,\"7.0859375\"]}]}"},
        {"histogram_quantile(0.5, h_bucket)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"0.55\"]}]}"},
        {"histogram_quantile(0.99, h_bucket)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1\"]}]}"},
        {"sum(big)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"NaN\"]}]}"},
        {"avg(big)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"-Inf\"]}]}"},
        {"min(z)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"-0\"]}]}"},
        {"max(z)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"-0\"]}]}"},
        {"topk(1, ties)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"ties\",\"k\":\"a\"},\"value\":[1600,"
         "\"1\"]}]}"},
        {"bottomk(2, ties)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"ties\",\"k\":\"a\"},\"value\":[1600,"
         "\"1\"]},{\"metric\":{\"__name__\":\"ties\",\"k\":\"b\"},\"value\":[1600,\"1\"]}]}"},
        {"topk(2, g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"value\":[1600,"
         "\"9\"]},{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"count(s)", "{\"resultType\":\"vector\",\"result\":[]}"},
        {"absent(s)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1\"]}]}"},
        {"absent(nothing{a=\"b\"})",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"a\":\"b\"},\"value\":[1600,\"1\"]}]}"},
        {"absent_over_time(s[1m])", "{\"resultType\":\"vector\",\"result\":[]}"},
        {"label_replace(c, \"x\", \"$1-y\", \"job\", \"(.*)\")",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"c\",\"job\":\"a\",\"x\":\"a-y\"},"
         "\"value\":[1600,\"65\"]},{\"metric\":{\"__name__\":\"c\",\"job\":\"b\",\"x\":\"b-y\"},\"value\":[1600,"
         "\"20\"]}]}"},
        {"label_join(c, \"x\", \"-\", \"job\", \"__name__\")",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"c\",\"job\":\"a\",\"x\":\"a-c\"},"
         "\"value\":[1600,\"65\"]},{\"metric\":{\"__name__\":\"c\",\"job\":\"b\",\"x\":\"b-c\"},\"value\":[1600,"
         "\"20\"]}]}"},
        {"sort_desc(g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"value\":[1600,"
         "\"9\"]},{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"sort(g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"value\":[1600,"
         "\"8\"]},{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"value\":[1600,\"9\"]}]}"},
        {"abs(g * -1.5)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"13.5\"]},{\"metric\":"
         "{\"i\":\"2\"},\"value\":[1600,\"12\"]}]}"},
        {"ceil(g * 1.5)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"14\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"12\"]}]}"},
        {"floor(g * 1.5)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"13\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"12\"]}]}"},
        {"round(g * 1.5)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"14\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"12\"]}]}"},
        {"clamp(g, 2, 5)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"5\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"5\"]}]}"},
        {"clamp_min(g, 8.5)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"9\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"8.5\"]}]}"},
        {"clamp_max(g, 8.5)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"8.5\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"timestamp(g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"1600\"]},{\"metric\":"
         "{\"i\":\"2\"},\"value\":[1600,\"1600\"]}]}"},
        {"scalar(g)", "{\"resultType\":\"scalar\",\"result\":[1600,\"NaN\"]}"},
        {"scalar(g{i=\"1\"})", "{\"resultType\":\"scalar\",\"result\":[1600,\"9\"]}"},
        {"count_values(\"v\", g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"v\":\"9\"},\"value\":[1600,\"1\"]},{\"metric\":{"
         "\"v\":\"8\"},\"value\":[1600,\"1\"]}]}"},
        {"count_values(\"v\", g / 7)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"v\":\"1.2857142857142858\"},\"value\":[1600,\"1\"]"
         "},{\"metric\":{\"v\":\"1.1428571428571428\"},\"value\":[1600,\"1\"]}]}"},
        {"quantile(0.5, g)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"8.5\"]}]}"},
        {"stddev(g)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"0.5\"]}]}"},
        {"stdvar(g)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"0.25\"]}]}"},
        {"group(g)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1\"]}]}"},
        {"count(g)", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"2\"]}]}"},
        {"sum by (i) (g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"9\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"sum without (i) (g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"17\"]}]}"},
        {"sin(g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"0.4121184852417566\"]"
         "},{\"metric\":{\"i\":\"2\"},\"value\":[1600,\"0.9893582466233817\"]}]}"},
        {"sinh(z)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"k\":\"a\"},\"value\":[1600,\"-0\"]},{\"metric\":{"
         "\"k\":\"b\"},\"value\":[1600,\"0\"]}]}"},
        {"exp(g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"8103.083927575384\"]}"
         ",{\"metric\":{\"i\":\"2\"},\"value\":[1600,\"2980.9579870417283\"]}]}"},
        {"ln(g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"2.1972245773362196\"]"
         "},{\"metric\":{\"i\":\"2\"},\"value\":[1600,\"2.0794415416798357\"]}]}"},
        {"sqrt(g)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"3\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"2.8284271247461903\"]}]}"},
        {"sgn(g - 5)",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"1\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"1\"]}]}"},
        {"g > 5",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"value\":[1600,"
         "\"9\"]},{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"g > bool 5",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"1\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"1\"]}]}"},
        {"g and on(i) g{i=\"1\"}",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"value\":[1600,"
         "\"9\"]}]}"},
        {"g or ties",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"value\":[1600,"
         "\"9\"]},{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"value\":[1600,\"8\"]},{\"metric\":{\"__name__\":"
         "\"ties\",\"k\":\"a\"},\"value\":[1600,\"1\"]},{\"metric\":{\"__name__\":\"ties\",\"k\":\"b\"},\"value\":"
         "[1600,\"1\"]},{\"metric\":{\"__name__\":\"ties\",\"k\":\"c\"},\"value\":[1600,\"1\"]}]}"},
        {"g unless on(i) g{i=\"1\"}",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"value\":[1600,"
         "\"8\"]}]}"},
        {"c / on(job) group_left c",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"job\":\"a\"},\"value\":[1600,\"1\"]},{\"metric\":{"
         "\"job\":\"b\"},\"value\":[1600,\"1\"]}]}"},
        {"g * on() group_left(i) ties2",
         "error: multiple matches for labels: grouping labels must ensure unique matches"},
        {"dup * on(i) dup",
         "error: found duplicate series for the match group {i=\"1\"} on the right hand-side of the operation: "
         "[{__name__=\"dup\", i=\"1\", k=\"2\"}, {__name__=\"dup\", i=\"1\", k=\"1\"}];many-to-many matching not "
         "allowed: matching labels must be unique on one side"},
        {"dup + on(i) g{i=\"1\"}",
         "error: multiple matches for labels: many-to-one matching must be explicit (group_left/group_right)"},
        {"dup * on(i) group_left g{i=\"1\"}",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\",\"k\":\"1\"},\"value\":[1600,\"9\"]},{"
         "\"metric\":{\"i\":\"1\",\"k\":\"2\"},\"value\":[1600,\"18\"]}]}"},
        {"ties * 0 + on(k) group_right ties2",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"k\":\"a\"},\"value\":[1600,\"2\"]}]}"},
        {"{__name__=~\"ties|ties2\"} * 1", "error: vector cannot contain metrics with the same labelset"},
        {"time()", "{\"resultType\":\"scalar\",\"result\":[1600,\"1600\"]}"},
        {"vector(time())", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1600\"]}]}"},
        {"minute(vector(3600 + 120))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"2\"]}]}"},
        {"hour(vector(7200))", "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"2\"]}]}"},
        {"day_of_week(vector(0))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"4\"]}]}"},
        {"day_of_month(vector(0))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1\"]}]}"},
        {"day_of_year(vector(86400 * 40))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"41\"]}]}"},
        {"month(vector(86400 * 40))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"2\"]}]}"},
        {"year(vector(86400 * 366))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"1971\"]}]}"},
        {"days_in_month(vector(1709164800))",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[1600,\"29\"]}]}"},
        {"g offset 2m",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"value\":[1600,"
         "\"5\"]},{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"value\":[1600,\"2\"]}]}"},
        {"g @ 1120",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"value\":[1600,"
         "\"1\"]},{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"value\":[1600,\"7\"]}]}"},
        {"g[3m]",
         "{\"resultType\":\"matrix\",\"result\":[{\"metric\":{\"__name__\":\"g\",\"i\":\"1\"},\"values\":[[1480,"
         "\"5\"],[1600,\"9\"]]},{\"metric\":{\"__name__\":\"g\",\"i\":\"2\"},\"values\":[[1480,\"2\"],[1600,\"8\"]"
         "]}]}"},
        {"max_over_time(g[10m:2m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"i\":\"1\"},\"value\":[1600,\"5\"]},{\"metric\":{"
         "\"i\":\"2\"},\"value\":[1600,\"8\"]}]}"},
        {"rate(c[5m:1m])",
         "{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"job\":\"a\"},\"value\":[1600,\"0."
         "16666666666666666\"]},{\"metric\":{\"job\":\"b\"},\"value\":[1600,\"0.03333333333333333\"]}]}"}};
    check_table(cases, std::size(cases));
}

// Values as Go's strconv writes them: the shortest round-trip digits, laid
// out in 'e' form below 1e-6 and from 1e21 for samples, always in 'f' form
// for scalars (and count_values labels), padded with zeros, not the binary
// value's exact digits.
TEST(Values, WrittenAsPrometheusWritesThem) {
    // sample: the query answers' text; fixed: scalars'; exposition: the
    // text format's (Go's 'g', -1), as /metrics and /federate write it.
    struct ValueCase {
        // The number is written as a C++ literal, so the compiler has already rounded it to the
        // nearest double; the texts expect the shortest digits that read back as that double,
        // which is why 72101613633249936 ends in 40.
        double v;
        // A null fixed text skips that one format for a row, used where the plain form would run
        // to some three hundred digits. The other two texts are required in each row.
        const char *sample, *fixed, *exposition;
    };
    // The smallest subnormal has its 5 in the 324th decimal place, so 323 zeros stand between the
    // point and the digit.
    const std::string zeros323(323, '0');
    const std::string tiny = "0." + zeros323 + "5";
    // A 1 with 308 zeros, although the double nearest to 1e308 is not exactly that number: once
    // the shortest digits run out, the fixed form pads with zeros. This string and the one before
    // must outlive the table, which keeps pointers from c_str().
    const std::string e308 = "1" + std::string(308, '0');
    // Pairs of rows straddle each change of form. For samples 1e-6 is still plain and 9.99e-7 is
    // not, and 999999999999999900000 is plain while 1e21 is not. The exposition form switches
    // earlier: 0.0001 and 123456 are plain, 9.999999999999999e-05 and 1e+06 are not. Scalars stay
    // plain at both ends.
    const ValueCase cases[] = {
        {0.0, "0", "0", "0"},
        {-0.0, "-0", "-0", "-0"},
        {1.5, "1.5", "1.5", "1.5"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
        {1e-4, "0.0001", "0.0001", "0.0001"},
        {9.999999999999999e-05, "0.00009999999999999999", "0.00009999999999999999", "9.999999999999999e-05"},
        {1e-6, "0.000001", "0.000001", "1e-06"},
        {9.99e-7, "9.99e-07", "0.000000999", "9.99e-07"},
        {1e-7, "1e-07", "0.0000001", "1e-07"},
        {123456, "123456", "123456", "123456"},
        {999999.9999999999, "999999.9999999999", "999999.9999999999", "999999.9999999999"},
        {1e6, "1000000", "1000000", "1e+06"},
        {-1234567.5, "-1234567.5", "-1234567.5", "-1.2345675e+06"},
        {72101613633249936.0, "72101613633249940", "72101613633249940", "7.210161363324994e+16"},
        {123456789012345678.0, "123456789012345680", "123456789012345680", "1.2345678901234568e+17"},
        {999999999999999900000.0, "999999999999999900000", "999999999999999900000", "9.999999999999999e+20"},
        {1e21, "1e+21", "1000000000000000000000", "1e+21"},
        {1180591620717411303424.0, "1.1805916207174113e+21", "1180591620717411300000", "1.1805916207174113e+21"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308", nullptr, "-1.7976931348623157e+308"},
        {1e308, "1e+308", e308.c_str(), "1e+308"},
        {5e-324, "5e-324", tiny.c_str(), "5e-324"},
        {2.225073858507201e-308, "2.225073858507201e-308", nullptr, "2.225073858507201e-308"},
        {INFINITY, "+Inf", "+Inf", "+Inf"},
        {-INFINITY, "-Inf", "-Inf", "-Inf"},
        {NAN, "NaN", "NaN", "NaN"},
    };
    // One buffer is reused for the three formats, so a text has to be copied out before the next
    // call overwrites it. kMaxValueText must hold the longest of them, here the fixed form of
    // 5e-324 with its 326 characters.
    char buf[kMaxValueText];
    for (const ValueCase &c : cases) {
        // What the formatter returns marks where the text ends, so the buffer needs no terminating
        // zero, and leftovers from a longer earlier value do not leak into the comparison.
        EXPECT_EQ(std::string(buf, format_value(buf, c.v)), c.sample) << c.sample;
        // Guards the comparison below: a std::string must not be compared with a null pointer.
        if (c.fixed) {
            EXPECT_EQ(std::string(buf, format_value_fixed(buf, c.v)), c.fixed) << c.sample;
        }
        EXPECT_EQ(std::string(buf, format_value_g(buf, c.v)), c.exposition) << c.sample;
    }
}

// Expressions printed back, as Prometheus 2.42 prints them (its
// /api/v1/format_query and its rules' queries, asked with these texts).
TEST(Printer, PrintsAsPrometheus) {
    struct PrintCase {
        const char *query, *printed;
    };
    // The printed form is normalised, not an echo. Matchers are sorted, keywords are lower case, @
    // comes before offset and is rounded to milliseconds, so 123.4567 prints as 123.457. A
    // duration uses years or weeks only when they divide it exactly: 1y1ms becomes 365d1ms and
    // 1w1d becomes 8d. Signs fold into a literal, so - -1 prints 1, but -(1) keeps its brackets.
    // An empty on() is kept between vectors, while an empty ignoring() disappears.
    const PrintCase cases[] = {
        {"sum(rate(x[1m]))by(a)", "sum by (a) (rate(x[1m]))"},
        {"sum without() (x)", "sum without () (x)"},
        {"sum by() (x)", "sum(x)"},
        {"topk(3, x)", "topk(3, x)"},
        {"count_values without(a) (\"v\", y)", "count_values without (a) (\"v\", y)"},
        {"quantile by (a, b) (0.9, x)", "quantile by (a, b) (0.9, x)"},
        {"a + on(b) group_left(c) d", "a + on (b) group_left (c) d"},
        {"a * on() group_right b", "a * on () group_right () b"},
        {"a and ignoring(b) d", "a and ignoring (b) d"},
        {"a + ignoring() b", "a + b"},
        {"a + on() b", "a + on () b"},
        {"1 + on() x", "1 + x"},
        {"a == bool b", "a == bool b"},
        {"x or y and z unless w", "x or y and z unless w"},
        {"x{c=\"1\",b!=\"2\",a=~\"3\",a!~\"4\"}", "x{a!~\"4\",a=~\"3\",b!=\"2\",c=\"1\"}"},
        {"{__name__=\"x\"}", "{__name__=\"x\"}"},
        {"{__name__=~\"a|b\"}", "{__name__=~\"a|b\"}"},
        {"{__name__=\"x\", a=\"b\"}", "{__name__=\"x\",a=\"b\"}"},
        {"1e6 + 1234567 + 123456 + 0.0001 + 0.00001 + 0x1f",
         "1e+06 + 1.234567e+06 + 123456 + 0.0001 + 1e-05 + 31"},
        {"Inf + -Inf + NaN + -0", "+Inf + -Inf + NaN + -0"},
        {"-1 + +1 + - -1 + -(1) + -x + +x", "-1 + 1 + 1 + -(1) + -x + +x"},
        {"-x ^ 2", "-x ^ 2"},
        {"x offset -5m @ 123.4567", "x @ 123.457 offset -5m"},
        {"x @ -1.5", "x @ -1.500"},
        {"rate(x[90d] @ start() offset 1w)", "rate(x[90d] @ start() offset 1w)"},
        {"x[1y1ms]", "x[365d1ms]"},
        {"x[8d] offset 52w", "x[8d] offset 52w"},
        {"max_over_time(x[5m:])[1h:1m] offset 1y", "max_over_time(x[5m:])[1h:1m] offset 1y"},
        {"vector(1)[5m:] @ end()", "vector(1)[5m:] @ end()"},
        {"label_replace(x, \"a\\n\\\"\u00e9\\x01\", \"b\", 'c', `d\\`)",
         "label_replace(x, \"a\\n\\\"\u00e9\\x01\", \"b\", \"c\", \"d\\\\\")"},
        {"time()", "time()"},
        {"SUM(x) # comment", "sum(x)"},
        {"x offset 8d + max_over_time(y[1w1d:5m] @ 100)", "x offset 8d + max_over_time(y[8d:5m] @ 100.000)"},
    };
    for (const PrintCase &c : cases) {
        std::string error;
        NodePtr tree = parse_expr(c.query, &error);
        // ASSERT ends the test here, because the lines below dereference the tree and a refused
        // query leaves it null. The parser's message goes into the failure text.
        ASSERT_TRUE(tree) << c.query << ": " << error;
        EXPECT_EQ(expr_text(*tree), c.printed) << c.query;
        EXPECT_EQ(pretty_text(*tree), c.printed) << c.query;  // all fit on a line
    }
}

// Past 100 characters a node is laid out on lines of its own, as
// Prometheus's format_query lays it out ($ stands for a selector of 117
// characters); the one-line text stays one line.
TEST(Printer, SplitsLongExpressionsAsPrometheus) {
    // Comes to 58 + 1 + 29 + 2 + 26 + 2 = 118 characters. Being past the limit of 100 on its own,
    // it forces a split in each node that contains it, however short the rest of that node is, and
    // it cannot itself be split any further.
    const std::string selector = std::string(58, 'a') + "{" + std::string(29, 'b') + "=\"" + std::string(26, 'c') +
                                 "\"}";
    // 2 + 35 + 5 = 42 characters, so sum() around it takes 47, and two of those joined by " + "
    // take 97: just short enough to stay on one line.
    const std::string short_selector = "a{" + std::string(35, 'x') + "=\"1\"}";
    struct LayoutCase {
        const char *query, *pretty;
    };
    // Each level indents by two spaces. A binary operator stands at its node's own level with its
    // operands one level deeper, so in the group_right row the product, as left operand of >, has
    // its selectors at four spaces and its * at two. A call or aggregation moves its arguments one
    // level in and closes its bracket at its own level.
    const LayoutCase cases[] = {
        {"sum by (x) (rate($[5m]))", "sum by (x) (\n  rate(\n    $[5m]\n  )\n)"},
        {"topk(5, $)", "topk(\n  5,\n  $\n)"},
        {"-($ + $)", "-(\n    $\n  +\n    $\n)"},
        {"rate(($ + $)[5m:1m])", "rate(\n  (\n      $\n    +\n      $\n  )[5m:1m]\n)"},
        {"label_join($, \"a\", \"b\", \"c\", \"d\")",
         "label_join(\n  $,\n  \"a\",\n  \"b\",\n  \"c\",\n  \"d\"\n)"},
        {"$ * on(a) group_right(b) $ > bool 3", "    $\n  * on (a) group_right (b)\n    $\n> bool\n  3"},
        {"-sum($ + $)", "-sum(\n    $\n  +\n    $\n)"},
    };
    // Puts the long selector in place of each $ in both the query and the expected layout, which
    // keeps the table readable. The search starts again from the front after each replacement, so
    // the loop ends only because the inserted text holds no $ itself.
    auto expand = [](std::string text, const std::string &with) {
        for (size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, with);
        return text;
    };
    for (const LayoutCase &c : cases) {
        const std::string query = expand(c.query, selector);
        std::string error;
        NodePtr tree = parse_expr(query, &error);
        ASSERT_TRUE(tree) << query << ": " << error;
        EXPECT_EQ(pretty_text(*tree), expand(c.pretty, selector)) << c.query;
        // The one-line printer must ignore the length limit: the same tree that was just laid out
        // over several lines is asked for again and may not contain a line break.
        EXPECT_EQ(expr_text(*tree).find('\n'), std::string::npos) << c.query;
    }
    // Only the node past the limit is split: its operands that fit stay whole.
    const std::string three = "sum(" + short_selector + ") + sum(" + short_selector + ") + sum(rate(y[5m]))";
    std::string error;
    NodePtr tree = parse_expr(three, &error);
    ASSERT_TRUE(tree) << error;
    // + associates to the left, so the outer node has the first two sums as its left operand. The
    // whole is 97 + 3 + 16 = 116 characters and is split at the outer +, while the left operand
    // fits with its 97 and is only indented.
    EXPECT_EQ(pretty_text(*tree),
              "  sum(" + short_selector + ") + sum(" + short_selector + ")\n+\n  sum(rate(y[5m]))");
    EXPECT_EQ(expr_text(*tree), three);
}

// Matchers against RE2's own anchored answer, for every shape matched
// without RE2 and the prefix filter of those that are not: a table of
// patterns, then random patterns from the same pieces, each over a set of
// values (the empty value and newlines among them). Both =~ and !~.
TEST(Matchers, EveryShapeAnswersAsAnchoredRE2) {
    // Values that expose a wrong shortcut: "a|b", "a*" and "." match if a metacharacter is taken
    // literally, the ones with a newline tell . from a true match-anything, "foo\n" shows whether
    // the end anchor tolerates a trailing newline, and "é" is one character of two bytes.
    const std::vector<std::string> values = {"",       "a",      "b",     "ab",   "ba",   "abc",          "foo",
                                             "foobar", "barfoo", "xfoox", "a\nb", "\n",   "foo\n",        "\nfoo",
                                             "é",      "aé",     "a|b",   ".",    "a.",   "aaa",          "fo",
                                             "FOO",    "a*",     "c",     "ccc",  "ab\n", "10.0.0.1:9182"};
    // Compares one pattern in both directions against RE2 as the reference: first whether it is
    // accepted at all, then the answer for each value, then what the matcher claims about itself.
    auto agrees = [&](const std::string &pattern) {
        RE2::Options o;
        // Many of the random patterns do not compile, and RE2 would otherwise log an error for
        // each of them.
        o.set_log_errors(false);
        // The group makes the anchors apply to a whole alternation: without it, a|b would read as
        // "starts with a" or "ends with b". It also decides validity, since a text such as a)(b is
        // refused alone but compiles once wrapped, so the matcher has to judge the wrapped pattern
        // too.
        RE2 re("^(?:" + pattern + ")$", o);
        Matcher m, n;
        std::string err;
        bool made = Matcher::make(MatchOp::re, "l", pattern, &m, &err) &&
                    Matcher::make(MatchOp::nre, "l", pattern, &n, &err);
        // Acceptance has to agree both ways: a shape handled without RE2 may not let through a
        // pattern RE2 refuses, nor refuse one it takes.
        EXPECT_EQ(made, re.ok()) << pattern << ": " << err;
        // Leaves the lambda for this pattern only. Neither a matcher that was not made nor a
        // failed RE2 can be asked about values.
        if (!made || !re.ok()) return;
        for (const std::string &v : values) {
            bool want = RE2::FullMatch(v, re);
            EXPECT_EQ(m.matches(v), want) << "=~\"" << pattern << "\" on \"" << v << "\"";
            EXPECT_EQ(n.matches(v), !want) << "!~\"" << pattern << "\" on \"" << v << "\"";
        }
        std::vector<std::string> lits;
        for (const std::string &v : values) {
            // When a matcher offers a list of literals, the list has to be exact and not merely a
            // superset: a value matches if and only if it is in it. For "foo|bar|" that includes
            // the empty string. Only membership is tested, so order and duplicates do not matter.
            if (m.literal_values(&lits)) {
                EXPECT_EQ(m.matches(v), std::find(lits.begin(), lits.end(), v) != lits.end()) << pattern;
            }
            // This claim has to mean the same as .+ does: the value is not empty and holds no
            // newline, because . does not match one. A .* must not make the claim, since it
            // accepts the empty value as well.
            if (m.passes_any_label()) {
                EXPECT_EQ(m.matches(v), !v.empty() && v.find('\n') == std::string::npos) << pattern;
            }
        }
    };
    // Simple shapes stand beside near misses that look like them: foo.* beside fo+ and foo?, a|b
    // beside a|b.*, .*foo beside a.*b. a\.* repeats a dot and is no prefix match, and (?i) changes
    // how the letters compare. "(" and a{1001}, past RE2's repeat limit of 1000, must be refused.
    const char *const table[] = {
        "",         "a",
        "foo",      "a|b",
        "a|",       "|a",
        "|",        "a|b|a",
        "foo|bar|", ".*",
        ".+",       "foo.*",
        ".*foo",    ".*foo.*",
        ".*.*",     ".*.+",
        "a.*b",     "foo.+",
        ".+foo",    "(foo)",
        "fo+",      "foo?",
        "fooo*",    "fo{2}",
        "a{,2}",    "a\\.",
        "a\\.*",    "é.*",
        "aé?",      "a(?i)b",
        "(?i)foo",  "[ab]+",
        "a\n.*",    ".*\n",
        "(a|b).*",  "a|b.*",
        "foo|.*",   "\\d+\\.\\d+\\.\\d+\\.\\d+:\\d+",
        "(",        "a**",
        "\\p{L}+",  "a{1001}",
        "^foo$",    "foo$",
        "^.*$",     "a.c",
    };
    for (const char *p : table) agrees(p);
    const char *const pieces[] = {"a", "b", "foo", ".", "*",  "+",  "?",  "|",
                                  "(", ")", "\n",  "é", ".*", ".+", "\\."};
    // The fixed seed gives the same patterns on each run, so a failure can be repeated. The
    // generator's sequence is set by the C++ standard, and taking remainders avoids the library's
    // distributions, whose results may differ between implementations.
    std::mt19937 rng(42);
    for (int i = 0; i < 3000; i++) {
        std::string p;
        // The count starts at 0 to 4 and the loop includes 0, so a pattern has one to five pieces:
        // a start of 2 gives three. The empty pattern never comes up here and is covered by the
        // table.
        for (int k = static_cast<int>(rng() % 5); k >= 0; k--) p += pieces[rng() % std::size(pieces)];
        agrees(p);
    }
}

// What one query may compile: the count of regex matchers, the deadline,
// the bytes of new programs; a pattern the cache holds costs nothing.
TEST(Matchers, QueriesCompileWithinTheirBudget) {
    // many(2, ".+") is x{i=~".+",i=~".+"}. The pattern is pasted into a quoted query string as it
    // stands, so a backslash in it would first be read as an escape of the query language.
    auto many = [](size_t n, const char *pattern) {
        std::string q = "x{";
        for (size_t i = 0; i < n; i++) q += std::string(i ? "," : "") + "i=~\"" + pattern + "\"";
        return q + "}";
    };
    // Reduces a parse to one of three words, which lets the checks below compare plain strings. A
    // parse that ran into its deadline sets the late flag and is thereby told apart from a refusal
    // for any other reason.
    auto parse = [](const std::string &q, std::chrono::steady_clock::time_point deadline, size_t bytes,
                    std::string *err) {
        bool late = false;
        NodePtr root = parse_expr(q, err, deadline, bytes, &late);
        return root ? "ok" : late ? "timeout" : "refused";
    };
    // The largest time point cannot pass, so the checks using it test the count or the bytes
    // alone.
    const auto never = std::chrono::steady_clock::time_point::max();
    std::string err;
    // The cap: 10,000 regex matchers read (one pattern, compiled once); one more is refused.
    RegexCacheFigures before = regex_cache_figures();
    // The same pattern repeated up to the cap fits in 1 MiB because the matchers after the first
    // find its program in the cache and are not charged for it.
    EXPECT_STREQ(parse(many(RegexBudget::kMaxRegexMatchers, ".{1000}"), never, 1 << 20, &err), "ok") << err;
    // At most one and not exactly one, because the program may already be in the cache when the
    // test begins. Only the difference from the earlier figures counts, since the totals include
    // what ran before.
    EXPECT_LE(regex_cache_figures().compilations - before.compilations, 1u);
    // Uses .+, which needs no compilation, so the byte budget cannot be the cause and the refusal
    // has to come from the count of matchers.
    EXPECT_STREQ(parse(many(RegexBudget::kMaxRegexMatchers + 1, ".+"), never, 1 << 20, &err), "refused");
    // "refused" covers several causes, so the message is checked too, to make sure it was this
    // limit that was hit.
    EXPECT_NE(err.find("too many regular-expression matchers"), std::string::npos) << err;
    // A deadline passed: the first new compilation is not begun.
    EXPECT_STREQ(parse("x{i=~\"[a-q]{17}\"}", std::chrono::steady_clock::now(), 1 << 20, &err), "timeout");
    // Distinct heavy patterns run out of bytes long before 10,000.
    std::string q = "x{";
    // The number appended to the pattern makes each one distinct, so the cache cannot help and
    // each needs a program of its own. With 2000 of them the count stays well below the cap, which
    // leaves the 8 MiB of programs as the limit that is reached.
    for (int i = 0; i < 2000; i++) q += std::string(i ? "," : "") + "i=~\".{1000}" + std::to_string(i) + "\"";
    q += "}";
    EXPECT_STREQ(parse(q, never, 8 << 20, &err), "refused");
    EXPECT_NE(err.find("need more memory than a query may take"), std::string::npos) << err;
    // Shapes matched without RE2 compile nothing, whatever their number.
    before = regex_cache_figures();
    // A budget of zero bytes makes one compilation enough to fail this. The unchanged counter
    // below adds that the patterns were not compiled for free either.
    EXPECT_STREQ(parse("x{a=~\"foo|bar\",b=~\".+\",c=~\".*\",d!~\"pre.*\",e=~\".*in.*\"}", never, 0, &err), "ok")
        << err;
    EXPECT_EQ(regex_cache_figures().compilations, before.compilations);
}

// The query arena: disjoint, aligned memory whatever the sizes; large
// allocations and those past its bound come from the heap and go back to
// it when freed (the leak checker of the sanitizer build sees any that do
// not); freeing the newest allocation takes it back.
TEST(Arena, HandsOutDisjointMemoryWithinItsBound) {
    // Deallocation wants the size and alignment the memory was asked with, so they are kept beside
    // the pointer.
    struct Piece {
        unsigned char *p;
        size_t n, align;
    };
    std::mt19937 rng(7);
    std::vector<Piece> pieces;
    {
        // Scoped so that the arena is destroyed, with its blocks, before the second part starts a
        // fresh one. The list of pieces outlives it but is not read again after that.
        Arena arena;
        size_t total = 0;
        // Sizes at which the handling changes: nothing at all, and one byte below, exactly at and
        // well above kLarge.
        const size_t sizes[] = {0, 1, 7, 16, 100, 4096, Arena::kLarge - 1, Arena::kLarge, 3 * Arena::kLarge};
        // Past the bound: some 20 MiB of mixed sizes.
        while (total < Arena::kMaxBytes + (size_t{4} << 20)) {
            // About one request in eight takes a size from the table; the others are 0 to 1999
            // bytes, so that small pieces pack closely between the large ones. The next line picks
            // an alignment of 1, 2, 4, 8 or 16.
            const size_t n = rng() % 8 == 0 ? sizes[rng() % std::size(sizes)] : rng() % 2000;
            const size_t align = size_t{1} << (rng() % 5);
            auto *p = static_cast<unsigned char *>(arena.allocate(n, align));
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
            // Fills the piece with its index modulo 256. The check comes after the last
            // allocation, so a later piece that overlaps an earlier one has overwritten its bytes
            // by then.
            std::memset(p, static_cast<int>(pieces.size() & 0xff), n);
            pieces.push_back(Piece{p, n, align});
            total += n;
        }
        // More than the bound has been handed out by now, so this holds only if the arena stopped
        // taking blocks and passed the rest to the heap.
        EXPECT_LE(arena.block_bytes(), Arena::kMaxBytes);
        for (size_t i = 0; i < pieces.size(); i++)
            for (size_t k = 0; k < pieces[i].n; k += 97) ASSERT_EQ(pieces[i].p[k], i & 0xff) << i;
        // Frees in random order, so that most pieces are not the newest when they go, and arena
        // and heap pieces come mixed; deallocate has to tell where each belongs.
        std::shuffle(pieces.begin(), pieces.end(), rng);
        for (const Piece &x : pieces) arena.deallocate(x.p, x.n, x.align);
    }
    // The newest allocation freed is handed out again.
    Arena arena;
    // Stays allocated while the next piece is freed and handed out again, which shows that taking
    // back the newest allocation leaves the older one alone.
    void *keep = arena.allocate(24, 8);
    void *a = arena.allocate(100, 8);
    arena.deallocate(a, 100, 8);
    EXPECT_EQ(arena.allocate(100, 8), a);
    EXPECT_NE(keep, a);
}

// A result keeps its query's memory: it outlives the query and the queries
// after it, and one past the arena's bound (the heap's share) answers alike.
TEST(Arena, ResultsOutliveTheirQueryAndLargeOnesAnswerAlike) {
    MemorySource src;
    // 3000 * 400 is 1.2 million points, at 16 bytes each about 18 MiB, so a single copy of the
    // data already exceeds the arena's bound.
    constexpr int kSeries = 3000, kSamples = 400;
    for (int i = 0; i < kSeries; i++) {
        uint32_t ref = src.add_series({{"__name__", "m"}, {"i", std::to_string(i)}});
        // Series i has the value i + k at second k. Each point of an answer can therefore be
        // computed from its label and position, without a stored copy to compare with.
        for (int k = 0; k < kSamples; k++) src.add_sample(ref, kBase + k * 1000, i + k);
    }
    // The query is destroyed when this lambda returns, so whatever the caller reads from the
    // result is read after its query has gone. A failed ASSERT leaves only the lambda, and the
    // size checks in the caller then stop the test.
    auto range = [&src](const char *expr, Result *result) {
        QueryError error;
        // The end is the time of the last sample and is included, so steps of 1000 ms give exactly
        // 400 evaluations, one on each sample.
        std::unique_ptr<Query> q = Query::range(expr, kBase, kBase + (kSamples - 1) * 1000, 1000, EngineOptions{},
                                                &error);
        ASSERT_TRUE(q && q->load(src, &error) && q->run(result, &error)) << error.message;
    };
    Result small;
    range("m{i=\"7\"} * 2", &small);
    // The text is taken before the larger queries run and again after them. If they reused memory
    // that still belongs to the small result, the two texts would differ.
    std::string before;
    append_result_json(&before, small);
    // Over 16 MiB of points (3000 x 400 x 16 bytes, twice), then sums of it.
    Result large;
    range("m + 0", &large);
    ASSERT_EQ(large.series.size(), size_t{kSeries});
    uint64_t points = 0;
    // Gathers the comparisons into one flag instead of making 1.2 million separate expectations.
    bool right = true;
    for (const Series &s : large.series) {
        // The series number is read from the label because the position does not give it: labels
        // are ordered as text, where "10" comes before "2". The sums are whole numbers up to 3398,
        // so the exact comparison below is sound.
        const double i = std::stod(std::string(s.metric->get("i")));
        points += s.points.size();
        for (size_t k = 0; k < s.points.size(); k++) right = right && s.points[k].v == i + static_cast<double>(k);
    }
    EXPECT_EQ(points, uint64_t{kSeries} * kSamples);
    EXPECT_TRUE(right);
    Result sum;
    range("sum(m)", &sum);
    ASSERT_EQ(sum.series.size(), 1u);
    // At the last step the series add up to 0 + 1 + ... + 2999 = 4498500, plus 399 for each of the
    // 3000 series, 1197000, together 5695500. Doubles hold this exactly in whatever order it is
    // summed.
    EXPECT_EQ(sum.series[0].points.back().v, kSeries * (kSeries - 1) / 2.0 + double{kSeries} * (kSamples - 1));
    std::string after;
    append_result_json(&after, small);
    EXPECT_EQ(after, before);
    // Two equal texts could both be wrong, so the start is checked as well: series 7 doubled gives
    // 2 * 7 = 14 at second 1000 and 2 * 8 = 16 at the next.
    EXPECT_NE(before.find("\"values\":[[1000,\"14\"],[1001,\"16\"]"), std::string::npos) << before.substr(0, 200);
}

// Queries on many threads, each arena of several blocks: the blocks one
// keeps for the next query are never another's, whichever ends first.
TEST(Arena, ConcurrentQueriesKeepTheirOwnMemory) {
    MemorySource src;
    constexpr int kSeries = 3000;
    for (int i = 0; i < kSeries; i++)
        src.add_sample(src.add_series({{"__name__", "m"}, {"i", std::to_string(i)}}), kBase, i);
    // Reads the result into one number while the query is still alive. An instant answer has one
    // point for each series, hence points[0].
    auto sum_of = [&src](const char *expr) {
        QueryError error;
        Result result;
        std::unique_ptr<Query> q = Query::instant(expr, kBase, EngineOptions{}, &error);
        // -1 stands for a failed query. It can't be mistaken for a right answer, since those are
        // 4498500 and its negative.
        if (!q || !q->load(src, &error) || !q->run(&result, &error)) return -1.0;
        double sum = 0;
        for (const Series &s : result.series) sum += s.points[0].v;
        return sum;
    };
    // Threads only count mismatches here, and the expectation is made once on the main thread
    // after they are joined. The counter is atomic because eight threads add to it.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            // Odd threads ask for m + 0 and even ones for -m, so the right sums are 3000 * 2999 /
            // 2 = 4498500 and its negative. Opposite signs make a block shared by mistake show up
            // in the sum. Forty rounds per thread let queries end and begin while others still
            // run.
            for (int k = 0; k < 40; k++) wrong += sum_of(t % 2 ? "m + 0" : "-m") != (t % 2 ? 1 : -1) * 4498500.0;
        });
    // Joining comes before the count is read, and before the store and the lambda that the threads
    // use by reference go out of scope.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vs::promql
