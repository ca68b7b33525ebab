// Query engine: parser, series selection, sample evaluation, instant and
// range answers.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_hook.h"
#include "test_util.h"
#include "internal.h"

namespace {

// A limit of 0 selects the default number of series; 16 slots hold all the samples of the
// hand-written cases.
Db make_db(uint32_t max_series = 0, uint32_t ring = 16) { return Db(vorlume_create(max_series, ring)); }

// Binary mode keeps the bytes as stored, because answers are compared exactly. A missing file
// fails the test by name and yields an empty text.
std::string golden(const char *name) {
    std::ifstream in(std::string(VORLUME_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();  // the file's own line end
    return text;
}

std::string compact(yyjson_val *v) {
    size_t len = 0;
    // yyjson allocates the text with malloc, so it is released with free. A null or unwritable
    // value turns into a marker that shows up in the comparison instead of a crash.
    char *text = yyjson_val_write(v, 0, &len);
    std::string out = text ? std::string(text, len) : "<unwritable>";
    free(text);
    return out;
}

// One line per answer: each result element as its compact metric object
// followed by its compact value (or values), separated by blanks. Anything
// but a success envelope is returned as it is.
std::string summary(const char *answer) {
    yyjson_doc *doc = yyjson_read(answer, strlen(answer), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_equals_str(yyjson_obj_get(root, "status"), "success")) {
        yyjson_doc_free(doc);
        return answer;
    }
    std::string out;
    yyjson_val *result = yyjson_obj_get(yyjson_obj_get(root, "data"), "result");
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(result, i, n, e) {
        if (!out.empty()) out += ' ';
        // Instant answers hold one point under "value" and range answers an array under "values",
        // so one helper serves both. An element reads like {"__name__":"x"}[3.0,"3"].
        yyjson_val *v = yyjson_obj_get(e, "value");
        out += compact(yyjson_obj_get(e, "metric")) + compact(v ? v : yyjson_obj_get(e, "values"));
    }
    yyjson_doc_free(doc);
    return out;
}

// ------------------------------------------------------------------ parser

struct WantMatcher {
    // Borrowed texts: the strings behind them must live until the case has been checked.
    const char *name, *value;
    int negate;
};

// One text with the whole record it must give. As the cases show, agg is 1 for sum, 2 for avg, 3
// for min, 4 for max and 5 for count; func is 1 for rate and 2 for irate; 0 means none in both. A
// text without a usable range has range_ms 60000.
struct ParseCase {
    std::string text;
    int result;
    std::string metric;
    int agg, func;
    int64_t range_ms;
    std::vector<WantMatcher> matchers;
};

// Gives a readable line such as "up agg=0 func=0 range=60000 [job=api;code!=500;]", so a failing
// case shows what differs before the byte comparison only says that something does.
std::string describe(const promql_query_t &q) {
    std::string s = std::string(q.metric) + " agg=" + std::to_string(q.agg) + " func=" + std::to_string(q.func) +
                    " range=" + std::to_string(q.range_ms) + " [";
    for (uint32_t i = 0; i < q.matcher_count; i++)
        s += std::string(q.matchers[i].name) + (q.matchers[i].negate ? "!=" : "=") + q.matchers[i].value + ";";
    return s + "]";
}

std::string rep(size_t n, char c) { return std::string(n, c); }

TEST(Parser, AcceptedFormsAndTheirFallBacks) {
    const std::string name130 = rep(130, 'n'), label70 = rep(70, 'l'), v127 = rep(127, 'v');
    // Seventeen matchers, one more than the record has slots for. The text must still be accepted,
    // with the first sixteen kept and the last dropped.
    std::string seventeen = "x{";
    for (int i = 0; i < 17; i++) seventeen += "l" + std::to_string(i) + "=\"" + std::to_string(i) + "\",";
    seventeen += "}";
    std::vector<WantMatcher> sixteen;
    // The matchers hold pointers into these strings, so they live in fixed arrays, which never
    // move their elements as a growing vector would.
    static std::string names[16], values[16];
    for (int i = 0; i < 16; i++) {
        names[i] = "l" + std::to_string(i);
        values[i] = std::to_string(i);
        sixteen.push_back({names[i].c_str(), values[i].c_str(), 0});
    }
    // The pieces that over-long texts fall into. A label name of 70 characters splits at 63 into
    // 63 and 7. A value of 200 is cut at 127, and the 73 left over are read as label names of 63
    // and 10.
    const std::string l63 = rep(63, 'l'), l7 = rep(7, 'l'), v63 = rep(63, 'v'), v10 = rep(10, 'v');

    // An aggregation or function counts only when its bracket follows directly, so "sum (x)" and
    // "sum by (job) (x)" read as the metric sum. An unknown or missing unit keeps the default
    // range, while a unit without digits gives 0. A refused text still fills the record: "sum()"
    // returns -1 with agg set to 1. A metric name over 127 characters is cut and reading ends
    // there, so its matchers and range are not seen.
    const ParseCase cases[] = {
        {"up", 0, "up", 0, 0, 60000, {}},
        {"node:cpu_seconds:rate1m", 0, "node:cpu_seconds:rate1m", 0, 0, 60000, {}},
        {"up{job=\"api\",code!=\"500\"}", 0, "up", 0, 0, 60000, {{"job", "api", 0}, {"code", "500", 1}}},
        {"rate(reqs_total[5m])", 0, "reqs_total", 0, 1, 300000, {}},
        {"sum(rate(reqs_total{job=\"a\"}[30s]))", 0, "reqs_total", 1, 1, 30000, {{"job", "a", 0}}},
        {"avg(up)", 0, "up", 2, 0, 60000, {}},
        {"min(up)", 0, "up", 3, 0, 60000, {}},
        {"max(up)", 0, "up", 4, 0, 60000, {}},
        {"count(up)", 0, "up", 5, 0, 60000, {}},
        {"max( irate( x [2d] ) )", 0, "x", 4, 2, 172800000, {}},
        {"{__name__=\"up\"}", 0, "", 0, 0, 60000, {{"__name__", "up", 0}}},
        {"x{a=\"1\" b=\"2\",}", 0, "x", 0, 0, 60000, {{"a", "1", 0}, {"b", "2", 0}}},
        {"x{a=\"say \\\"hi\\\"\"}", 0, "x", 0, 0, 60000, {{"a", "say \"hi\"", 0}}},
        {"x{a=b}", 0, "x", 0, 0, 60000, {{"a", "", 0}, {"b", "", 0}}},
        {"x{a=\"1\"", 0, "x", 0, 0, 60000, {{"a", "1", 0}}},
        {"x[10]", 0, "x", 0, 0, 60000, {}},
        {"x[5w]", 0, "x", 0, 0, 60000, {}},
        {"x[5 m]", 0, "x", 0, 0, 60000, {}},
        {"x[m]", 0, "x", 0, 0, 0, {}},
        {"x[-2m]", 0, "x", 0, 0, -120000, {}},
        {"rate(sum(x))", 0, "sum", 0, 1, 60000, {}},
        {"sum (x)", 0, "sum", 0, 0, 60000, {}},
        {"SUM(x)", 0, "SUM", 0, 0, 60000, {}},
        {"sum by (job) (x)", 0, "sum", 0, 0, 60000, {}},
        {"up offset 5m", 0, "up", 0, 0, 60000, {}},
        {"x{=\"v\"}", 0, "x", 0, 0, 60000, {}},
        {"", -1, "", 0, 0, 60000, {}},
        {" \t\n\v\f\r", -1, "", 0, 0, 60000, {}},
        {"{}", -1, "", 0, 0, 60000, {}},
        {"sum()", -1, "", 1, 0, 60000, {}},
        {"{=\"v\"}", -1, "", 0, 0, 60000, {}},
        // Edge cases.
        {"{job=\"api\"}", 0, "", 0, 0, 60000, {{"job", "api", 0}}},
        {seventeen, 0, "x", 0, 0, 60000, sixteen},
        {"x[5]", 0, "x", 0, 0, 60000, {}},
        {"x[-1m]", 0, "x", 0, 0, -60000, {}},
        {"x[ 5m ]", 0, "x", 0, 0, 300000, {}},
        {"x[+5m]", 0, "x", 0, 0, 300000, {}},
        {"x[5ms]", 0, "x", 0, 0, 300000, {}},
        {name130 + "{a=\"1\"}[5m]", 0, name130.substr(0, 127), 0, 0, 60000, {}},
        {"{" + label70 + "=\"v\"}", 0, "", 0, 0, 60000, {{l63.c_str(), "", 0}, {l7.c_str(), "v", 0}}},
        {"x{a=\"1\"}", 0, "x", 0, 0, 60000, {{"a", "1", 0}}},
        {"x {a=\"1\"} [5m]", 0, "x", 0, 0, 300000, {{"a", "1", 0}}},
        {"sum(rate(x[1m])) by (job)", 0, "x", 1, 1, 60000, {}},
        {"x{a!=\"1\"}", 0, "x", 0, 0, 60000, {{"a", "1", 1}}},
        {"x{a != \"1\"}", 0, "x", 0, 0, 60000, {{"a", "1", 1}}},
        {"x{a=\"b\\\"c\"}", 0, "x", 0, 0, 60000, {{"a", "b\"c", 0}}},
        {"x{a=\"b\\", 0, "x", 0, 0, 60000, {{"a", "b\\", 0}}},
        {"x{a=\"\\\\\\n\"}", 0, "x", 0, 0, 60000, {{"a", "\\n", 0}}},
        {"x{a=\"abc", 0, "x", 0, 0, 60000, {{"a", "abc", 0}}},
        {"x{a=\"\"}", 0, "x", 0, 0, 60000, {{"a", "", 0}}},
        {"x{a=\"" + v127 + "\"}", 0, "x", 0, 0, 60000, {{"a", v127.c_str(), 0}}},
        // A value cut at 127: the rest of the quoted text is matcher text.
        {"x{a=\"" + v127 + rep(73, 'v') + "\"}",
         0,
         "x",
         0,
         0,
         60000,
         {{"a", v127.c_str(), 0}, {v63.c_str(), "", 0}, {v10.c_str(), "}", 0}}},
        {"x{a=\"1\"}garbage ~;!", 0, "x", 0, 0, 60000, {{"a", "1", 0}}},
        {"x{ }", 0, "x", 0, 0, 60000, {}},
        {"x{", 0, "x", 0, 0, 60000, {}},
        {"x{a", 0, "x", 0, 0, 60000, {{"a", "", 0}}},
        {"x{a!=", 0, "x", 0, 0, 60000, {{"a", "", 1}}},
        // Every unit, and ranges that end early.
        {"x[2s]", 0, "x", 0, 0, 2000, {}},
        {"x[2m]", 0, "x", 0, 0, 120000, {}},
        {"x[2h]", 0, "x", 0, 0, 7200000, {}},
        {"x[2d]", 0, "x", 0, 0, 172800000, {}},
        {"x[2y]", 0, "x", 0, 0, 60000, {}},
        {"x[2S]", 0, "x", 0, 0, 60000, {}},
        {"x[2M]", 0, "x", 0, 0, 60000, {}},
        {"x[0s]", 0, "x", 0, 0, 0, {}},
        {"x[", 0, "x", 0, 0, 60000, {}},
        {"x[5", 0, "x", 0, 0, 60000, {}},
        {"x[5m", 0, "x", 0, 0, 300000, {}},
        {"x[5m  ", 0, "x", 0, 0, 300000, {}},
        {"x[-", 0, "x", 0, 0, 60000, {}},
        {"x[- 5m]", 0, "x", 0, 0, 60000, {}},
        {"x[9223372036854775807]", 0, "x", 0, 0, 60000, {}},
        {"x[106751991167d]", 0, "x", 0, 0, 9223372036828800000, {}},
        {"x[-106751991167d]", 0, "x", 0, 0, -9223372036828800000, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.size() < 200 ? c.text : c.text.substr(0, 200) + "...");
        promql_query_t got;
        // A non-zero fill makes every byte the parser fails to write visible in the comparison at
        // the end of the loop.
        memset(&got, 0xAB, sizeof got);
        ASSERT_EQ(parse_promql(c.text.c_str(), &got), c.result);

        promql_query_t want;
        // The expected record starts from zero and each text is printed into it, so the bytes
        // after a terminator, unused matcher slots and padding are zero. The parser must clear its
        // record the same way to compare equal.
        memset(&want, 0, sizeof want);
        snprintf(want.metric, sizeof want.metric, "%s", c.metric.c_str());
        want.agg = c.agg;
        want.func = c.func;
        want.range_ms = c.range_ms;
        for (const auto &m : c.matchers) {
            label_matcher_t &slot = want.matchers[want.matcher_count++];
            snprintf(slot.name, sizeof slot.name, "%s", m.name);
            snprintf(slot.value, sizeof slot.value, "%s", m.value);
            slot.negate = m.negate;
        }
        EXPECT_EQ(describe(got), describe(want));
        EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << "bytes beyond the texts and slots are zero";
    }
}

// Null differs from empty text here: both return -1, but empty text fills the record with defaults
// while null must not touch a byte.
TEST(Parser, NullTextLeavesTheRecordAlone) {
    promql_query_t q;
    memset(&q, 0x5A, sizeof q);
    promql_query_t before = q;
    EXPECT_EQ(parse_promql(nullptr, &q), -1);
    EXPECT_EQ(memcmp(&q, &before, sizeof q), 0);
}

// A range can overflow in its digits or in the conversion to milliseconds. 9223372036854775808 is
// already one above the largest 64-bit value. 153722867280913m has digits that fit, but times
// 60000 it is 9223372036854780000, which is 4193 too much. 106751991167 days still fit and one day
// more does not. Without a unit nothing is multiplied, so 9223372036854775807 alone is accepted
// elsewhere.
TEST(Parser, RejectsCharactersNoSelectorStepConsumesAndOverflowingRanges) {
    const std::string v127 = rep(127, 'v');
    const std::string cases[] = {
        "up{job=~\"a.*\"}",
        "up{job!~\"a\"}",
        "x{a~\"b\"}",
        "x{a=\"1\";b=\"2\"}",
        "x{a.b=\"1\"}",
        "x{a:b=\"1\"}",
        "x{!}",
        "x{a!\"1\"}",
        "x{a=\"1\"!}",
        "x{a=\"1\" ~",
        "{~}",
        "x{=~\"a\"}",
        "x{a=\"" + v127 + "v.v\"}",    // the rest of a cut value holds a '.'
        "x{a=\"" + v127 + "\\\"v\"}",  // the cut falls on an escape: '\' is left over
        "x[9223372036854775808]",
        "x[-9223372036854775809m]",
        "x[99999999999999999999999s]",
        "x[9223372036854775807s]",
        "x[106751991168d]",
        "x[-106751991168d]",
        "x[153722867280913m]",
    };
    for (const auto &text : cases) {
        SCOPED_TRACE(text);
        promql_query_t q;
        EXPECT_EQ(parse_promql(text.c_str(), &q), -1);
    }
}

TEST(Parser, TellsWhereReadingStopped) {
    const std::string name128 = rep(128, 'n');
    // All these texts parse with 0: unread text is no error by itself, and a caller who minds must
    // look at the end pointer. Blanks after the last part read are skipped, so rest is empty for "
    // up  ". A name of 128 characters stops after 127, leaving its last n in front of the
    // matchers.
    struct EndCase {
        std::string text;
        std::string rest;  // the text from where reading stopped
    } cases[] = {
        {"up", ""},
        {"  up  ", ""},
        {"sum(rate(x{a=\"1\"}[5m] ) ) by (a)", ") ) by (a)"},
        {"x offset 5m", "offset 5m"},
        {"x * 100", "* 100"},
        {"sum by (a) (x)", "by (a) (x)"},
        {"x[5m:1m] ", ""},
        {"avg_over_time(x[1m])", "(x[1m])"},
        {name128 + "{a=\"1\"}", "n{a=\"1\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        promql_query_t q;
        const char *end = nullptr;
        ASSERT_EQ(parse_promql_end(c.text.c_str(), &q, &end), 0);
        EXPECT_EQ(std::string(end), c.rest);
    }
}

TEST(Parser, VeryLongTextsEnd) {
    const size_t big = 1 << 20;
    // Each text repeats one character through a different step of the parser, so a step that fails
    // to advance would hang here. The long value of b fills all 16 slots: its first 127 characters
    // are the value, and what remains is read as label names of up to 63 until no slot is free.
    struct LongCase {
        std::string text;
        int result;
        uint32_t matchers;
    } cases[] = {
        {rep(big, 'a'), 0, 0},
        {"x{" + rep(big, ' '), 0, 0},
        {"x{a=\"" + rep(big, 'b'), 0, 16},
        {"x{" + rep(big, '"'), 0, 0},
        {"x{a=\"" + rep(big, '\\'), -1, 0},  // cut inside an escape: '\' is left over
        {"x{" + rep(big, ','), 0, 0},
        {"x{" + rep(big, '='), 0, 0},
        {"x{" + rep(big, '~'), -1, 0},
        {"x[" + rep(big, '9') + "s]", -1, 0},
        {"x[5m" + rep(big, 'z'), 0, 0},
        {rep(big / 4, '(') + "x", -1, 0},
    };
    std::string many = "x{";
    while (many.size() < big) many += "a=\"1\",";
    for (auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 8));
        promql_query_t q;
        EXPECT_EQ(parse_promql(c.text.c_str(), &q), c.result);
        // The table gives a matcher count only for accepted texts, so it is not compared for
        // refused ones.
        if (c.result == 0) {
            EXPECT_EQ(q.matcher_count, c.matchers);
        }
    }
    promql_query_t q;
    ASSERT_EQ(parse_promql(many.c_str(), &q), 0);
    EXPECT_EQ(q.matcher_count, 16u);
    std::string nested;
    // The outermost sum( is the aggregation and the next sum is taken as the metric name, so depth
    // is not followed any further and 100000 levels cost no more than two.
    for (int i = 0; i < 100000; i++) nested += "sum(";
    ASSERT_EQ(parse_promql((nested + "x").c_str(), &q), 0);
    EXPECT_EQ(q.agg, 1);
    EXPECT_STREQ(q.metric, "sum");
}

// --------------------------------------------------------------- selection

// A JSON string of text, escaped as a JSON writer would.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    // The characters are taken as unsigned: as signed values the bytes of "é" would be negative,
    // fall below 0x20 and be escaped as control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += (char)c;
        else if (c < 0x20) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else out += (char)c;
    }
    return out + "\"";
}

// The selected series of an answer, read back from its values: every
// series' newest sample holds its own index.
std::vector<uint32_t> selected_by_answer(const char *answer, bool range) {
    std::vector<uint32_t> got;
    yyjson_doc *doc = yyjson_read(answer, strlen(answer), 0);
    yyjson_val *result = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "data"), "result");
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(result, i, n, e) {
        // A range answer is read at its first point, an instant answer at its only one. In both
        // the value text is the second member of the point, after the time.
        yyjson_val *point = range ? yyjson_arr_get(yyjson_obj_get(e, "values"), 0) : yyjson_obj_get(e, "value");
        got.push_back((uint32_t)atoi(yyjson_get_str(yyjson_arr_get(point, 1))));
    }
    yyjson_doc_free(doc);
    return got;
}

// Checks selection twice for every query, by testing each series directly and through a full
// answer. The stores hold labels whose escaped text could be mistaken for another pair, and labels
// cut at the length limit.
TEST(Selection, NameMatchersAndEscapedPairProbes) {
    Db db = make_db();
    const std::string v127 = rep(127, 'v');
    const std::string cut_labels = "{\"a\":\"" + v127 + "\",\"b\":\"" + v127 + "\",\"c\":\"" + v127 +
                                   "\",\"d\":\"" + v127 + "\"}";
    // Each of the first three pairs takes 133 characters, so with the opening brace and three
    // commas 403 are used before d. Its key and opening quote bring that to 408, 102 characters of
    // value to 510 and the closing quote to 511, exactly the limit. With 127 characters, as in the
    // text above, the cut falls inside the value.
    const std::string ends_at_cut = "{\"a\":\"" + v127 + "\",\"b\":\"" + v127 + "\",\"c\":\"" + v127 +
                                    "\",\"d\":\"" + rep(102, 'v') + "\",\"e\":\"1\"}";
    const struct {
        const char *name;
        std::string labels;
    } series[] = {
        {"x", "{}"},                                     // 0
        {"x", "{\"job\":\"api\"}"},                      // 1
        {"y", "{\"job\":\"api\"}"},                      // 2
        {"y", "{\"job\":\"web\",\"instance\":\"h1\"}"},  // 3
        {"z", "{\"path\":\"C:\\\\dir\"}"},               // 4: C:\dir
        {"z", "{\"a\":\"say \\\"hi\\\"\"}"},             // 5: say "hi"
        {"z", "{\"a\":\"1\",\"b\":\"2\"}"},              // 6
        {"z", "{\"x\\\"job\":\"v\"}"},                   // 7: key x"job
        {"z", "{\"e\":\"\"}"},                           // 8
        {"cut", cut_labels},                             // 9: the pair of d lies beyond 511
        {"z", "{\"job\":\"api2\",\"xjob\":\"api\"}"},    // 10
        {"w", "{\"__name__\":\"x\"}"},                   // 11
        {"cut", ends_at_cut},                            // 12: the pair of d ends the cut text
    };
    // The value of each sample is its series' index, which lets an answer tell which series it
    // selected.
    for (uint32_t i = 0; i < std::size(series); i++)
        ASSERT_EQ(vorlume_append(db.get(), series[i].name, series[i].labels.c_str(), 1000, i), 0);
    ASSERT_EQ(db->series_count, 13u);
    // Confirms that the last character kept is the closing quote of d; the case only tests the
    // boundary if the cut falls right after it.
    ASSERT_EQ(db->series[12].labels_json[510], '"');

    // A != matcher also selects series that lack the label, so job!="web" includes series 0. An
    // absent label is not an empty one: e="" finds only series 8 and job="" nothing. Matchers must
    // all hold, so job="api",job="web" selects none. A label called __name__ does not act as the
    // metric name, so series 11 is not found as x.
    const struct {
        std::string query;
        std::vector<uint32_t> selected;
    } cases[] = {
        {"x", {0, 1}},
        {"{__name__=\"x\"}", {0, 1}},
        {"{__name__!=\"x\"}", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"{__name__=\"x\",job=\"api\"}", {1}},
        {"y{job=\"api\"}", {2}},
        {"{job=\"api\"}", {1, 2}},
        {"{job!=\"web\"}", {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"x{instance!=\"h1\"}", {0, 1}},
        {"{job=\"ap\"}", {}},
        {"{job=\"api2\"}", {10}},
        {"{ob=\"api\"}", {}},
        {"{instance=\"h1\"}", {3}},
        {"x{job!=\"a\",instance!=\"b\"}", {0, 1}},
        {"{e=\"\"}", {8}},
        {"{job=\"\"}", {}},
        {"{job=\"api\",job=\"web\"}", {}},
        {"z{path=\"C:\\\\dir\"}", {4}},
        {"z{path=\"C:\\dir\"}", {}},  // the escape drops the backslash: C:dir
        {"z{a=\"say \\\"hi\\\"\"}", {5}},
        {"z{a=\"say \"}", {}},
        {"z{a=\"1\\\",\\\"b\\\":\\\"2\"}", {}},  // 1","b":"2 is one value, not two pairs
        {"z{a!=\"1\\\",\\\"b\\\":\\\"2\"}", {4, 5, 6, 7, 8, 10}},
        {"{job=\"v\"}", {}},
        {"{a=\"" + v127 + "\"}", {9, 12}},
        {"{d=\"" + v127 + "\"}", {}},
        {"{d=\"" + rep(102, 'v') + "\"}", {12}},
        {"cut{e=\"1\"}", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query.substr(0, 60));
        promql_query_t q;
        ASSERT_EQ(parse_promql(c.query.c_str(), &q), 0);
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < db->series_count; i++)
            if (series_matches(&db->series[i], &q)) got.push_back(i);
        EXPECT_EQ(got, c.selected);
        // The answer, which reads its candidates from the label index.
        EXPECT_EQ(selected_by_answer(vorlume_query(db.get(), c.query.c_str(), 5000), false), c.selected);
    }
}

// The parser refuses an empty selector, so the record is zeroed by hand. With no metric and no
// matchers there is nothing a series could fail.
TEST(Selection, EmptyQuerySelectsEverySeries) {
    Db db = make_db();
    ASSERT_EQ(vorlume_append(db.get(), "a", "{\"k\":\"v\"}", 1000, 1), 0);
    promql_query_t q;
    memset(&q, 0, sizeof q);
    EXPECT_EQ(series_matches(&db->series[0], &q), 1);
}

// Random stores of texts cut at 511 characters, escaped characters, keys
// stored twice, values that spell other pairs, names cut at 127: the
// answers, which read candidates from the label index, select exactly the
// series that testing every series of the table selects, in table order,
// for every query shape (instant and range, plain and aggregated), also
// after a clear has emptied the index.
TEST(Selection, IndexedAnswersEqualTheTableScan) {
    std::mt19937_64 rng(20240601);
    // Hands back a reference into the list to avoid copying, so the lists are named constants that
    // outlive every pick.
    auto pick = [&](const auto &list) -> const auto & { return list[rng() % list.size()]; };
    const std::vector<std::string> keys = {"job", "instance", "a", "b", "mode", "e", "x_1"};
    // Keys with a quote, a backslash or a comma test where one pair ends and the next begins; the
    // one of 70 characters is longer than a matcher's name can be.
    const std::vector<std::string> odd_keys = {"x\"job", "b\\", "k,", rep(70, 'k'), "__name__", "é"};
    // Among these are values that look like the end of one pair and the start of another when
    // written without escapes, such as 1","b":"2. An index or a search on raw text that forgets
    // the escaping would select the wrong series.
    const std::vector<std::string> values = {"api",
                                             "web",
                                             "",
                                             "1",
                                             "2",
                                             "1\",\"b\":\"2",
                                             "say \"hi\"",
                                             "C:\\dir",
                                             "x\ny",
                                             "\x01",
                                             rep(127, 'v'),
                                             rep(140, 'v'),
                                             "a,b",
                                             "{",
                                             "}",
                                             "\\",
                                             "api\",\"job\":\"web",
                                             "é"};
    const std::vector<std::string> names = {"x", "y", "x_total", rep(127, 'n'), rep(130, 'n'), "\"x\"", "é"};
    const std::vector<std::string> query_names = {"x", "y", "x_total", rep(127, 'n'), rep(130, 'n'), "none"};
    // The limit of 300 is above the most series a round makes, 250, so no append is refused for
    // lack of room.
    Db db = make_db(300, 2);
    uint64_t queries = 0, selected = 0;
    for (int store = 0; store < 24; store++) {
        for (int round = 0; round < 2; round++) {  // the second after a clear
            vorlume_clear(db.get());
            const int series = 1 + (int)(rng() % 250);
            for (int k = 0; k < series; k++) {
                std::string labels = "{";
                // One series in eight gets 6 to 13 pairs, enough for long values to pass the 511
                // limit; the others get 0 to 3.
                const int pairs = rng() % 8 == 0 ? 6 + (int)(rng() % 8) : (int)(rng() % 4);
                for (int p = 0; p < pairs; p++) {
                    if (p) labels += ",";
                    labels += json_string(rng() % 8 ? pick(keys) : pick(odd_keys)) + ":";
                    // Two kinds in sixteen are a number or a boolean instead of a string, as a
                    // label value may be any JSON value.
                    const uint64_t kind = rng() % 16;
                    labels += kind == 0 ? "12" : kind == 1 ? "true" : json_string(pick(values));
                }
                labels += "}";
                const std::string &name = pick(names);
                ASSERT_EQ(vorlume_append(db.get(), name.c_str(), labels.c_str(), 1000, 0), 0);
                // The index is known only once the series exists, so the sample is appended with 0
                // and its newest slot is then overwritten with the index. A series that is drawn
                // twice is found again and keeps the same value.
                const int idx = find_or_create_series(db.get(), name.c_str(), labels.c_str());
                ASSERT_GE(idx, 0);
                series_t &s = db->series[idx];
                s.samples[s.head].value = idx;
            }
            char why[640];
            ASSERT_EQ(check_invariants(db.get(), UINT64_MAX, why, sizeof why), 0) << why;

            for (int k = 0; k < 60; k++) {
                std::string text = rng() % 2 ? pick(query_names) : "";
                // A text without a metric name gets at least one matcher, since an empty selector
                // would not parse.
                const int matchers = (int)(rng() % 4) + (text.empty() ? 1 : 0);
                if (matchers) {
                    text += "{";
                    for (int m = 0; m < matchers; m++) {
                        if (m) text += ",";
                        text += rng() % 6 ? pick(keys) : "__name__";
                        text += rng() % 3 ? "=\"" : "!=\"";
                        const std::string &v = rng() % 6 ? pick(values) : pick(names);
                        // The query text escapes only quotes and backslashes. Its parser takes the
                        // character after a backslash as it is, so a newline is put in raw rather
                        // than as \n.
                        for (char c : v) {
                            if (c == '"' || c == '\\') text += '\\';
                            text += c;
                        }
                        text += "\"";
                    }
                    text += "}";
                }
                SCOPED_TRACE(text);
                promql_query_t q;
                if (parse_promql(text.c_str(), &q) != 0) continue;  // a value over 127 characters can spill
                // The reference: every series of the table is tested in order, without the index.
                std::vector<uint32_t> want;
                for (uint32_t i = 0; i < db->series_count; i++)
                    if (series_matches(&db->series[i], &q)) want.push_back(i);
                queries++;
                selected += want.size();

                EXPECT_EQ(selected_by_answer(vorlume_query(db.get(), text.c_str(), 5000), false), want);
                EXPECT_EQ(selected_by_answer(vorlume_query_range(db.get(), text.c_str(), 5000, 5000, 1000), true),
                          want);
                // Aggregated: the count, and the sum of the indices.
                double sum = 0;
                // Adding up the indices makes the sum depend on which series were folded, not just
                // on how many.
                for (uint32_t i : want) sum += i;
                const std::string count = "count(" + text + ")", total = "sum(" + text + ")";
                // Aggregates over no series give "0" for both count and sum, so a query that
                // selects nothing needs no special case here.
                EXPECT_EQ(summary(vorlume_query(db.get(), count.c_str(), 5000)),
                          "{}[5.0,\"" + std::to_string(want.size()) + "\"]");
                char sum_text[64];
                format_double_val(sum_text, sum);
                // Both step times lie after the samples at 1000, so the two points must carry the
                // same sum.
                EXPECT_EQ(summary(vorlume_query_range(db.get(), total.c_str(), 4000, 5000, 1000)),
                          std::string("{}[[4.0,\"") + sum_text + "\"],[5.0,\"" + sum_text + "\"]]");
            }
        }
    }
    // The queries select something often enough to mean something.
    EXPECT_GT(selected, queries);
    RecordProperty("queries", std::to_string(queries));
}

// -------------------------------------------------------------- evaluation

struct EvalCase {
    const char *what;
    std::vector<sample_t> samples;  // in append order
    int32_t func;
    int64_t range_ms;
    int64_t t;
    double want;
    // The time eval_sample must report: that of the sample the value was taken at, or the asked
    // time t when the series is empty.
    int64_t want_ts;
    uint32_t ring = 16;
};

TEST(Evaluation, LatestRateAndIrate) {
    const double nan = NAN, inf = INFINITY;
    const std::vector<sample_t> three = {{1000, 1}, {2000, 2}, {3000, 3}};
    // With a range of 60000 at t = 61000 the window starts at 1000 and takes in all three samples:
    // (90 - 0) / 60 s = 1.5. With 10000 it starts at 51000 and holds no older sample, so the one
    // before is used: (90 - 30) / 30 s = 2.
    const std::vector<sample_t> counter = {{1000, 0}, {31000, 30}, {61000, 90}};
    // "Stops at the first sample outside" goes back from 60000 with the window starting at 50000:
    // 58000 is inside, 10000 is not, so the 55000 appended earlier is never reached and the rate
    // is (10 - 8) / 2 s = 1. A negative range puts the window after the end sample, so again the
    // sample before is used.
    const EvalCase cases[] = {
        {"empty series", {}, 0, 60000, 5000, 0, 5000},
        {"empty series, rate", {}, 1, 60000, 5000, 0, 5000},
        {"latest at or before t", three, 0, 60000, 2500, 2, 2000},
        {"sample at t", three, 0, 60000, 3000, 3, 3000},
        {"before every sample: the oldest", three, 0, 60000, 500, 1, 1000},
        {"t 0: the newest", three, 0, 60000, 0, 3, 3000},
        {"negative t: the newest", three, 0, 60000, -5, 3, 3000},
        {"unknown function code reads as none", three, 7, 60000, 2500, 2, 2000},
        {"append order, not time order", {{3000, 3}, {1000, 1}}, 0, 60000, 2000, 1, 1000},
        {"rate of one sample", {{1000, 7}}, 1, 60000, 5000, 0, 1000},
        {"rate of one sample before it", {{1000, 7}}, 1, 60000, 500, 0, 1000},
        {"irate of one sample", {{1000, 7}}, 2, 60000, 1000, 0, 1000},
        {"rate: window start inside", counter, 1, 60000, 61000, 1.5, 61000},
        {"rate at t 0: reference is the end sample", counter, 1, 60000, 0, 1.5, 61000},
        {"rate: falls back to the sample before", counter, 1, 10000, 61000, 2.0, 61000},
        {"rate: window anchored at t", {{1000, 0}, {61000, 90}}, 1, 60000, 200000, 1.5, 61000},
        {"rate: decrease gives 0", {{1000, 10}, {2000, 4}}, 1, 60000, 2000, 0, 2000},
        {"rate: equal times give 0", {{1000, 0}, {1000, 5}}, 1, 60000, 1000, 0, 1000},
        {"rate: 1 ms apart", {{1000, 0}, {1001, 1}}, 1, 60000, 1001, 1000, 1001},
        {"rate: stops at the first sample outside",
         {{55000, 5}, {10000, 1}, {58000, 8}, {60000, 10}},
         1,
         10000,
         60000,
         1.0,
         60000},
        {"rate: negative range falls back", {{1000, 0}, {2000, 1}}, 1, -120000, 2000, 1.0, 2000},
        {"rate: ring kept the last two", counter, 1, 60000, 61000, 2.0, 61000, 2},
        {"rate before every sample", {{5000, 1}, {6000, 2}}, 1, 60000, 1000, 0, 5000},
        {"rate of NaN", {{1000, 0}, {2000, nan}}, 1, 60000, 2000, nan, 2000},
        {"rate to infinity", {{1000, 0}, {2000, inf}}, 1, 60000, 2000, inf, 2000},
        {"rate between infinities", {{1000, inf}, {2000, inf}}, 1, 60000, 2000, nan, 2000},
        {"irate: the sample appended before", {{1000, 0}, {11000, 50}, {13000, 60}}, 2, 60000, 20000, 5, 13000},
        {"irate ignores the range", {{1000, 0}, {11000, 50}, {13000, 60}}, 2, 1, 20000, 5, 13000},
        {"irate: equal times give 0", {{1000, 5}, {1000, 9}}, 2, 60000, 1000, 0, 1000},
        {"irate: end is the oldest", {{5000, 1}, {6000, 2}}, 2, 60000, 5500, 0, 5000},
        {"irate: newer predecessor gives 0", {{9000, 1}, {5000, 4}}, 2, 60000, 0, 0, 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Db db = make_db(1, c.ring);
        // Creates the series even for cases without samples, so the empty ones are evaluated on a
        // real series with a count of 0.
        int idx = find_or_create_series(db.get(), "s", nullptr);
        ASSERT_EQ(idx, 0);
        for (const auto &smp : c.samples)
            ASSERT_EQ(vorlume_append(db.get(), "s", nullptr, smp.ts_ms, smp.value), 0);
        promql_query_t q;
        memset(&q, 0, sizeof q);
        q.func = c.func;
        q.range_ms = c.range_ms;
        int64_t ts = 123456789;  // not preset: always written
        double v = eval_sample(&db->series[0], &q, c.t, &ts);
        // NaN is unequal to everything, itself included, so it has to be tested apart.
        if (isnan(c.want)) EXPECT_TRUE(isnan(v)) << v;
        else EXPECT_DOUBLE_EQ(v, c.want);
        EXPECT_EQ(ts, c.want_ts);
    }
    promql_query_t q;
    memset(&q, 0, sizeof q);
    int64_t ts = 0;
    // A null series counts as an empty one: the value is 0 and the time is the one asked for.
    EXPECT_EQ(eval_sample(nullptr, &q, 5000, &ts), 0.0);
    EXPECT_EQ(ts, 5000);
}

// ----------------------------------------------------------------- answers

// An answer written by an answering operation into a buffer of its own in
// the compact layout (freed here).
std::string compact_answer(const std::function<const char *(answer_out_t *)> &answer) {
    // A zeroed growable record starts without a buffer; the answering operation allocates one, and
    // the caller owns and frees it.
    answer_out_t out = {};
    out.growable = true;
    out.layout = VL_LAYOUT_COMPACT;
    const char *a = answer(&out);
    std::string text = a ? std::string(a, out.len) : "(none)";
    // The returned pointer must be the record's buffer itself. This holds for a null result too,
    // when no buffer may be left behind.
    EXPECT_EQ(a, out.buf);
    free(out.buf);
    return text;
}

TEST(Answers, ValueTexts) {
    // The texts follow "%.14g": trailing zeros go, and the exponent form starts at 1e14, where 14
    // digits no longer reach the units, and below 0.0001. Only the infinities and NaN are spelled
    // differently from C, with a sign on +Inf.
    const struct {
        double v;
        const char *text;
    } cases[] = {
        {NAN, "NaN"},
        {INFINITY, "+Inf"},
        {-INFINITY, "-Inf"},
        {0.1, "0.1"},
        {1.0 / 3, "0.33333333333333"},
        {1e14, "1e+14"},
        {1e13, "10000000000000"},
        {0.00001, "1e-05"},
        {0.0001, "0.0001"},
        {0, "0"},
        {-0.0, "-0"},
        {-2.5, "-2.5"},
        {123456789012345678.0, "1.2345678901235e+17"},
        {1.7976931348623157e308, "1.7976931348623e+308"},
        {1e30, "1e+30"},
        {-1e30, "-1e+30"},
    };
    for (const auto &c : cases) {
        char buf[64];
        // The fill leaves no zero byte behind the text, so a missing terminator shows in the
        // comparison.
        memset(buf, 'x', sizeof buf);
        format_double_val(buf, c.v);
        EXPECT_STREQ(buf, c.text);
    }
}

// A store with one group of series per behaviour the answers show.
Db answer_store() {
    Db db = make_db();
    vorlume_db *d = db.get();
    vorlume_append(d, "x", nullptr, 1000, 1);
    vorlume_append(d, "x", nullptr, 2000, 2);
    vorlume_append(d, "x", nullptr, 3000, 3);
    vorlume_append(d, "agg", "{\"i\":\"1\"}", 1000, 1);
    vorlume_append(d, "agg", "{\"i\":\"2\"}", 1000, 2);
    // One NaN among ordinary values shows how each aggregation treats it: sum and avg become NaN,
    // count includes it, and min and max pass over it.
    vorlume_append(d, "agg", "{\"i\":\"3\"}", 1000, NAN);
    vorlume_append(d, "nan", "{\"i\":\"1\"}", 1000, NAN);
    vorlume_append(d, "nan", "{\"i\":\"2\"}", 1000, NAN);
    // Values beyond 1e30 in either direction: min starts from 1e30 and max from -1e30, so these
    // samples never replace the starting value, and the answers show it.
    vorlume_append(d, "big", nullptr, 1000, 2e30);
    vorlume_append(d, "small", "{\"i\":\"1\"}", 1000, -2e30);
    vorlume_append(d, "small", "{\"i\":\"2\"}", 1000, -3e30);
    vorlume_append(d, "late", nullptr, 5000, 5);
    vorlume_append(d, "late", nullptr, 6000, 6);
    // Creates a series without samples, which an append cannot do.
    find_or_create_series(d, "empty", nullptr);
    vorlume_append(d, "dup", "{\"__name__\":\"other\"}", 1000, 1);
    int broken = find_or_create_series(d, "broken", "{\"a\":\"1\"}");
    relabel(&d->series[broken], "{\"a\":\"1");  // no longer reads back
    // The append still lands in the relabelled series, so there is one series with a sample and
    // unreadable labels. Its answer shows the name and the value without labels.
    vorlume_append(d, "broken", "{\"a\":\"1\"}", 1000, 1);
    vorlume_append(d, "inf", "{\"s\":\"+\"}", 1000, INFINITY);
    vorlume_append(d, "inf", "{\"s\":\"-\"}", 1000, -INFINITY);
    // From the last two samples irate is (60 - 50) / 2 s = 5; the rate over a minute is (60 - 0) /
    // 12 s = 5.
    vorlume_append(d, "r", nullptr, 1000, 0);
    vorlume_append(d, "r", nullptr, 11000, 50);
    vorlume_append(d, "r", nullptr, 13000, 60);
    return db;
}

TEST(Answers, InstantQueries) {
    Db db = answer_store();
    // Plain answers carry the time of the sample they show, aggregates the time of the query. So
    // late at 1000, before its first sample, shows that sample with 5.0, while an aggregate at
    // 10000 shows 10.0. min(nan) keeps its starting 1e+30 because comparing with NaN is never
    // true.
    const struct {
        const char *query;
        int64_t t;
        const char *want;
    } cases[] = {
        {"x", 10000, "{\"__name__\":\"x\"}[3.0,\"3\"]"},
        {"x", 2500, "{\"__name__\":\"x\"}[2.0,\"2\"]"},
        {"nothing", 10000, ""},
        {"sum(nothing)", 10000, "{}[10.0,\"0\"]"},
        {"avg(nothing)", 10000, "{}[10.0,\"0\"]"},
        {"min(nothing)", 10000, "{}[10.0,\"0\"]"},
        {"max(nothing)", 10000, "{}[10.0,\"0\"]"},
        {"count(nothing)", 10000, "{}[10.0,\"0\"]"},
        {"count(agg)", 10000, "{}[10.0,\"3\"]"},
        {"avg(agg{i!=\"3\"})", 10000, "{}[10.0,\"1.5\"]"},
        {"sum(agg)", 10000, "{}[10.0,\"NaN\"]"},
        {"avg(agg)", 10000, "{}[10.0,\"NaN\"]"},
        {"min(agg)", 10000, "{}[10.0,\"1\"]"},
        {"max(agg)", 10000, "{}[10.0,\"2\"]"},
        {"min(nan)", 10000, "{}[10.0,\"1e+30\"]"},
        {"max(nan)", 10000, "{}[10.0,\"-1e+30\"]"},
        {"count(nan)", 10000, "{}[10.0,\"2\"]"},
        {"min(big)", 10000, "{}[10.0,\"1e+30\"]"},
        {"max(small)", 10000, "{}[10.0,\"-1e+30\"]"},
        {"late", 1000, "{\"__name__\":\"late\"}[5.0,\"5\"]"},
        {"empty", 7000, "{\"__name__\":\"empty\"}[7.0,\"0\"]"},
        {"rate(empty[1m])", 7500, "{\"__name__\":\"empty\"}[7.5,\"0\"]"},
        {"dup", 10000, "{\"__name__\":\"dup\"}[1.0,\"1\"]"},  // a "__name__" label is not kept
        {"broken", 10000, "{\"__name__\":\"broken\"}[1.0,\"1\"]"},
        {"inf", 10000,
         "{\"__name__\":\"inf\",\"s\":\"+\"}[1.0,\"+Inf\"] {\"__name__\":\"inf\",\"s\":\"-\"}[1.0,\"-Inf\"]"},
        {"irate(r[1s])", 20000, "{\"__name__\":\"r\"}[13.0,\"5\"]"},
        {"sum(rate(r[1m]))", 13000, "{}[13.0,\"5\"]"},
        {"{i=\"2\"}", 10000,
         "{\"__name__\":\"agg\",\"i\":\"2\"}[1.0,\"2\"] {\"__name__\":\"nan\",\"i\":\"2\"}[1.0,\"NaN\"] "
         "{\"__name__\":\"small\",\"i\":\"2\"}[1.0,\"-3e+30\"]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        const char *a = vorlume_query(db.get(), c.query, c.t);
        // The answer lives in the handle's own buffer and holds only until the next call, so it is
        // summarised at once.
        EXPECT_EQ(a, db->result_buf);
        EXPECT_EQ(summary(a), c.want);
    }
    // An empty summary cannot tell an empty result from a missing one, so the text itself is
    // checked for the empty array.
    EXPECT_NE(strstr(vorlume_query(db.get(), "nothing", 1), "\"result\": []"), nullptr);
}

TEST(Answers, RangeQueries) {
    Db db = answer_store();
    // Points carry the step time, not the sample's. For late, steps at 1000 and 3500 come before
    // its first sample and take the oldest value, 5; the step at 6000 takes 6. A start after the
    // end is moved to the end and gives one point, as does a step longer than the span.
    const struct {
        const char *query;
        int64_t start, end, step;
        const char *want;
    } cases[] = {
        {"x", 1000, 3000, 1000, "{\"__name__\":\"x\"}[[1.0,\"1\"],[2.0,\"2\"],[3.0,\"3\"]]"},
        {"x", 500, 2600, 1000, "{\"__name__\":\"x\"}[[0.5,\"1\"],[1.5,\"1\"],[2.5,\"2\"]]"},
        {"x", 5000, 3000, 1000, "{\"__name__\":\"x\"}[[3.0,\"3\"]]"},
        {"x", 2000, 2000, 1000, "{\"__name__\":\"x\"}[[2.0,\"2\"]]"},
        {"x", 1000, 3000, 5000, "{\"__name__\":\"x\"}[[1.0,\"1\"]]"},
        {"nothing", 1000, 3000, 1000, ""},
        {"sum(nothing)", 1000, 2000, 1000, "{}[[1.0,\"0\"],[2.0,\"0\"]]"},
        {"empty", 1000, 2000, 1000, "{\"__name__\":\"empty\"}[[1.0,\"0\"],[2.0,\"0\"]]"},
        {"sum(x)", 1000, 3000, 1000, "{}[[1.0,\"1\"],[2.0,\"2\"],[3.0,\"3\"]]"},
        {"max(x)", 500, 1500, 1000, "{}[[0.5,\"1\"],[1.5,\"1\"]]"},
        {"count(agg)", 1000, 2000, 1000, "{}[[1.0,\"3\"],[2.0,\"3\"]]"},
        {"rate(x[1s])", 1000, 3000, 1000, "{\"__name__\":\"x\"}[[1.0,\"0\"],[2.0,\"1\"],[3.0,\"1\"]]"},
        {"late", 1000, 6000, 2500, "{\"__name__\":\"late\"}[[1.0,\"5\"],[3.5,\"5\"],[6.0,\"6\"]]"},
        {"{s!=\"+\",__name__=\"inf\"}", 1000, 1000, 1, "{\"__name__\":\"inf\",\"s\":\"-\"}[[1.0,\"-Inf\"]]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        const char *a = vorlume_query_range(db.get(), c.query, c.start, c.end, c.step);
        EXPECT_EQ(summary(a), c.want);
    }
}

// Counts the points of the first result element and, if asked, collects their times in seconds. A
// text without such an element counts as 0 points.
size_t point_count(const char *answer, std::vector<double> *times = nullptr) {
    yyjson_doc *doc = yyjson_read(answer, strlen(answer), 0);
    yyjson_val *result = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "data"), "result");
    yyjson_val *values = yyjson_obj_get(yyjson_arr_get_first(result), "values");
    size_t i, n;
    yyjson_val *p;
    yyjson_arr_foreach(values, i, n, p) if (times) times->push_back(yyjson_get_real(yyjson_arr_get_first(p)));
    size_t count = yyjson_arr_size(values);
    yyjson_doc_free(doc);
    return count;
}

TEST(Answers, RangeGridDefaultsAndItsEndNearTheLargestTime) {
    Db db = answer_store();
    int64_t before = (int64_t)time(nullptr);
    std::vector<double> times;
    // With everything 0 the grid ends now, starts 900 seconds earlier and steps by 15 seconds: 900
    // / 15 + 1 = 61 points.
    ASSERT_EQ(point_count(vorlume_query_range(db.get(), "count(x)", 0, 0, 0), &times), 61u);
    int64_t after = (int64_t)time(nullptr);
    // The clock may tick during the query, so the last time is held between readings taken before
    // and after it.
    EXPECT_GE(times.back(), (double)before);
    EXPECT_LE(times.back(), (double)after);
    EXPECT_EQ(times.back(), floor(times.back()));
    EXPECT_EQ(times.back() - times.front(), 900.0);
    EXPECT_EQ(times[1] - times[0], 15.0);

    // Adding the step must not wrap past the largest time. From INT64_MAX - 10 by 7 the points are
    // that and INT64_MAX - 3; the next sum would overflow, so the grid ends with two. From 1 by
    // INT64_MAX - 1 the second point lands exactly on the end and is included; a step of INT64_MAX
    // already overflows.
    const struct {
        int64_t start, end, step;
        size_t points;
    } cases[] = {
        {INT64_MAX - 10, INT64_MAX, 7, 2},
        {1, INT64_MAX, INT64_MAX - 1, 2},  // the second point is INT64_MAX itself
        {1, INT64_MAX, INT64_MAX, 1},
        {INT64_MAX, INT64_MAX, INT64_MAX, 1},
        {INT64_MAX - 1, 0, 1, 1},  // end now, start later than it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(point_count(vorlume_query_range(db.get(), "x", c.start, c.end, c.step)), c.points);
        EXPECT_EQ(point_count(vorlume_query_range(db.get(), "sum(x)", c.start, c.end, c.step)), c.points);
    }
}

TEST(Answers, InstantTimeZeroMeansThisWholeSecond) {
    Db db = make_db();
    int64_t before = (int64_t)time(nullptr);
    // An aggregate over nothing still gives a point at the query time, so the default time can be
    // read from an empty store.
    std::string a = summary(vorlume_query(db.get(), "count(x)", 0));
    int64_t after = (int64_t)time(nullptr);
    double secs = 0;
    ASSERT_EQ(sscanf(a.c_str(), "{}[%lf,\"0\"]", &secs), 1) << a;
    EXPECT_EQ(secs, floor(secs));
    EXPECT_GE(secs, (double)before);
    EXPECT_LE(secs, (double)after);
}

TEST(Answers, GoldenTexts) {
    Db db = make_db();
    vorlume_db *d = db.get();
    vorlume_append(d, "up", "{\"job\":\"api\",\"instance\":\"h1\"}", 1700000000000, 1);
    // The half second shows how a time that is not a whole second is written.
    vorlume_append(d, "up", "{\"job\":\"web\"}", 1700000000500, 0.25);
    vorlume_append(d, "down", "{\"job\":\"api\"}", 1700000000000, 5);
    vorlume_append(d, "up", "{\"path\":\"C:\\\\dir \\\"x\\\"\",\"job\":\"ops\"}", 1700000001000, NAN);
    EXPECT_EQ(vorlume_query(d, "up", 1700000002000), golden("query_instant_vector_with_labels.json"));

    vorlume_append(d, "reqs_total", "{\"i\":\"1\"}", 1700000000000, 0);
    vorlume_append(d, "reqs_total", "{\"i\":\"1\"}", 1700000060000, 90);
    vorlume_append(d, "reqs_total", "{\"i\":\"2\"}", 1700000030000, 10);
    vorlume_append(d, "reqs_total", "{\"i\":\"2\"}", 1700000060000, 70);
    // The window starts at 1700000000000. The first series rises by 90 in 60 s, which is 1.5; the
    // second by 60 in 30 s, which is 2; the sum is 3.5.
    EXPECT_EQ(vorlume_query(d, "sum(rate(reqs_total[1m]))", 1700000060000),
              golden("query_instant_sum_of_rates.json"));

    vorlume_append(d, "up", "{\"job\":\"api\",\"instance\":\"h1\"}", 1700000020000, 2);  // not selected
    // These samples come after the first stored answer was compared, because they would add to
    // what "up" selects. The grid below has three points: at 0 and 15 s the value is 1, at 30 s it
    // is 2.
    vorlume_append(d, "up", "{\"job\":\"api\"}", 1700000000000, 1);
    vorlume_append(d, "up", "{\"job\":\"api\"}", 1700000020000, 2);
    EXPECT_EQ(vorlume_query_range(d, "up{job=\"api\",instance!=\"h1\"}", 1700000000000, 1700000030000, 15000),
              golden("query_range_matrix.json"));

    // An empty query and one that does not parse are answered with different error texts, so each
    // has its own stored answer.
    EXPECT_EQ(vorlume_query(d, "", 0), golden("query_missing_parameter.json"));
    EXPECT_EQ(vorlume_query_range(d, "up{job=~\"a\"}", 0, 0, 0), golden("query_parse_error.json"));
}

// The answering operations write into the caller's buffer and leave the
// handle's response buffer and the last-error text alone; their compact
// layout is the pretty answer with the layout taken out (yyjson's reader
// keeps member order and duplicate keys).
TEST(Answers, CallersBufferInEitherLayoutLeavesTheHandleAlone) {
    Db db = make_db();
    vorlume_db *d = db.get();
    vorlume_append(d, "up", "{\"job\":\"api\",\"instance\":\"h1\"}", 1700000000000, 1);
    vorlume_append(d, "up", "{\"path\":\"C:\\\\dir \\\"x\\\"\",\"job\":\"ops\"}", 1700000001000, NAN);
    vorlume_append(d, "reqs_total", "{\"i\":\"1\"}", 1700000000000, 0);
    vorlume_append(d, "reqs_total", "{\"i\":\"1\"}", 1700000060000, 90);
    using answer_fn = std::function<const char *(answer_out_t *)>;
    // Each pair holds the text the public call gives and the same question asked through the
    // answering operation. The first is stored as a string at once, since the next public call on
    // the handle overwrites its buffer.
    const std::pair<std::string, answer_fn> cases[] = {
        {vorlume_query(d, "up", 1700000002000),
         [&](answer_out_t *o) { return answer_query(d, "up", 1700000002000, o); }},
        {vorlume_query(d, "sum(rate(reqs_total[1m]))", 1700000060000),
         [&](answer_out_t *o) { return answer_query(d, "sum(rate(reqs_total[1m]))", 1700000060000, o); }},
        {vorlume_query_range(d, "up", 1700000000000, 1700000030000, 15000),
         [&](answer_out_t *o) { return answer_query_range(d, "up", 1700000000000, 1700000030000, 15000, o); }},
        {vorlume_get_label_names(d), [&](answer_out_t *o) { return answer_label_names(d, o); }},
        {vorlume_get_label_values(d, "job"), [&](answer_out_t *o) { return answer_label_values(d, "job", o); }},
        {vorlume_query(d, "", 0), [&](answer_out_t *o) { return answer_query(d, "", 0, o); }},
        {vorlume_query(d, "up{a=~\"b\"}", 0),
         [&](answer_out_t *o) { return answer_query(d, "up{a=~\"b\"}", 0, o); }},
        {vorlume_get_label_names(nullptr), [&](answer_out_t *o) { return answer_label_names(nullptr, o); }},
    };
    for (const auto &c : cases) {
        const std::string &pretty = c.first;
        // Marker texts are planted in the last error and in the handle's buffer, so any write to
        // either by the operation shows at the end of the loop.
        set_error("untouched");
        set_result_json(d, "{\"held\":1}");
        answer_out_t out = {};
        out.growable = true;
        out.layout = VL_LAYOUT_PRETTY;
        const char *a = c.second(&out);
        EXPECT_EQ(std::string(a, out.len), pretty);
        free(out.buf);
        // The expected compact text is made by reading the pretty answer and writing it without
        // layout, so the two layouts cannot differ in content.
        yyjson_doc *doc = yyjson_read(pretty.data(), pretty.size(), 0);
        char *rewritten = yyjson_write(doc, 0, nullptr);
        EXPECT_EQ(compact_answer(c.second), rewritten);
        free(rewritten);
        yyjson_doc_free(doc);
        EXPECT_STREQ(vorlume_last_error(), "untouched");
        EXPECT_STREQ(d->result_buf, "{\"held\":1}");
    }
}

TEST(Answers, BadInputGetsTheCannedBodies) {
    Db db = answer_store();
    // Without a handle even a good query gets the missing-query text. With one, null and empty
    // texts count as missing, and whatever the parser refuses gets the parse error.
    const struct {
        bool handle;
        const char *query;
        const char *body;
    } cases[] = {
        {false, "x", k_missing_query_body},
        {false, "{}", k_missing_query_body},
        {true, nullptr, k_missing_query_body},
        {true, "", k_missing_query_body},
        {true, "{}", k_parse_error_body},
        {true, " ", k_parse_error_body},
        {true, "sum()", k_parse_error_body},
        {true, "x{job=~\"a.*\"}", k_parse_error_body},
        {true, "x{job!~\"a\"}", k_parse_error_body},
        {true, "x[9223372036854775807s]", k_parse_error_body},
    };
    set_error("untouched");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query ? c.query : "(null)");
        vorlume_db *d = c.handle ? db.get() : nullptr;
        const char *a = vorlume_query(d, c.query, 1000);
        EXPECT_STREQ(a, c.body);
        // The answer lies in the handle's buffer exactly when a handle was given.
        EXPECT_EQ(a == db->result_buf, c.handle);
        a = vorlume_query_range(d, c.query, 1000, 2000, 1000);
        EXPECT_STREQ(a, c.body);
        EXPECT_EQ(a == db->result_buf, c.handle);
    }
    EXPECT_STREQ(vorlume_last_error(), "untouched");
}

TEST(Answers, TextsThatAreNotUtf8) {
    Db db = make_db();
    vorlume_append(db.get(), "bad\xff", "{\"job\":\"api\"}", 1000, 1);
    vorlume_append(db.get(), "ok", "{\"job\":\"\xfe\"}", 1000, 2);
    // A name the writer refuses spoils the whole answer.
    EXPECT_STREQ(vorlume_query(db.get(), "{job=\"api\"}", 1000), "{}");
    EXPECT_STREQ(vorlume_query_range(db.get(), "{job=\"api\"}", 1000, 2000, 1000), "{}");
    // Aggregates carry no name; a labels text that does not read back adds no labels.
    EXPECT_EQ(summary(vorlume_query(db.get(), "count({job!=\"x\"})", 1000)), "{}[1.0,\"2\"]");
    EXPECT_EQ(summary(vorlume_query(db.get(), "ok", 1000)), "{\"__name__\":\"ok\"}[1.0,\"2\"]");
}

// Every run with one failing allocation ends in the full answer, a shorter
// success answer, or "{}", and leaves no memory behind.
void sweep_query(vorlume_db *db, const std::function<const char *()> &query) {
    // Copied because every later run writes over the buffer it came from.
    const std::string full = query();
    ASSERT_NE(full.find("\"status\": \"success\""), std::string::npos);
    uint64_t runs = alloc_sweep(
        [&] {
            // Measured inside each run, around the query alone, so what the sweep itself allocates
            // between runs does not count as a leak.
            int64_t live = alloc_live_bytes();
            query();
            EXPECT_EQ(alloc_live_bytes(), live);
        },
        [&](uint64_t k) {
            // Reads the handle's buffer, where the failing run left its answer.
            std::string a = db->result_buf;
            if (a == "{}" || a == full) return;
            yyjson_doc *doc = yyjson_read(a.c_str(), a.size(), 0);
            EXPECT_TRUE(doc) << k << ": " << a;
            yyjson_doc_free(doc);
            // Searching backwards from position 0 tests for a prefix: even a shortened answer must
            // open as a success.
            EXPECT_EQ(a.rfind("{\n    \"status\": \"success\"", 0), 0u) << k << ": " << a;
            // A differing answer must also be shorter, so a failure may leave parts out but not
            // add or garble text at full length.
            EXPECT_LT(a.size(), full.size()) << k;
        });
    EXPECT_GE(runs, 5u);
    EXPECT_EQ(query(), full);
}

TEST(Answers, AllocationFailuresGiveShorterAnswersAndLeakNothing) {
    REQUIRE_ALLOC_HOOK();
    Db db = make_db();
    vorlume_db *d = db.get();
    vorlume_append(d, "up", "{\"job\":\"api\",\"instance\":\"h1\"}", 1000, 1);
    vorlume_append(d, "up", "{\"job\":\"web\"}", 2000, 0.5);
    vorlume_append(d, "up", nullptr, 3000, NAN);
    // The four queries cover plain and aggregated answers, each as an instant and as a range
    // query, since they build their results in different ways.
    sweep_query(d, [&] { return vorlume_query(d, "up{job!=\"x\"}", 5000); });
    sweep_query(d, [&] { return vorlume_query(d, "avg(up)", 5000); });
    sweep_query(d, [&] { return vorlume_query_range(d, "rate(up[1m])", 1000, 4000, 1000); });
    sweep_query(d, [&] { return vorlume_query_range(d, "max(up)", 1000, 4000, 1000); });
}

// Range answers keep their value texts in chunks (an array of 3000 points
// takes a chunk of its own) and fall back to document arrays, array by
// array, without memory for them; the writer lays those out the same way,
// so a failed time table or chunk still gives the full answer, also when
// only some arrays are texts.
TEST(Answers, RangeValuesTextsWithoutMemoryKeepTheFullAnswer) {
    REQUIRE_ALLOC_HOOK();
    Db db = make_db(8, 64);
    vorlume_db *d = db.get();
    for (int s = 0; s < 4; s++) {
        char labels[32];
        snprintf(labels, sizeof labels, "{\"s\":\"%d\"}", s);
        // Each ring is filled exactly, and the fraction in the values gives long texts of
        // differing lengths, not just whole numbers.
        for (int k = 0; k < 64; k++) vorlume_append(d, "m", labels, 1000000 + 15000 * k, k * (s + 0.37));
    }
    for (const char *text : {"rate(m[1m])", "sum(m)"}) {
        SCOPED_TRACE(text);
        // The end lies 2999 steps after the start, which with the first point makes 3000.
        auto query = [&] { return vorlume_query_range(d, text, 1000000, 1000000 + 2999 * 1000, 1000); };
        const std::string full = query();
        ASSERT_GT(full.size(), 100000u);
        int identical = 0;
        // Counts the runs that still gave the complete text. Failures in other allocations may
        // shorten the answer, so not every run is required to match.
        alloc_sweep([&] { query(); }, [&](uint64_t) { identical += std::string(db->result_buf) == full; });
        // The time table, then each chunk (and the walks of the aggregation).
        EXPECT_GE(identical, strcmp(text, "sum(m)") == 0 ? 3 : 5);
        EXPECT_EQ(query(), full);
    }
}

// The value text has its own fast path for most magnitudes; it must give
// exactly the C library's "%.14g" everywhere: around powers of ten (where
// rounding carries into the exponent), at exact rounding ties (integers of
// 15 and 16 digits), and for values spread over every exponent.
TEST(Answers, ValueTextIsPrintfG14) {
    std::vector<double> values;
    // The exponents go past both ends of what a double can hold; those powers become 0 or
    // infinity, and the infinities are skipped when the texts are compared.
    for (int e = -330; e <= 310; e++) {
        double p = pow(10, e);
        // The factors sit around the point where 14 digits round up to the next power. 1 - 5e-15
        // is fourteen nines and a 5, so it lies near the middle between two texts; its neighbours
        // at 4.9e-15 and 5.1e-15 fall to either side.
        for (double f : {1.0, 1 - 5e-15, 1 - 4.9e-15, 1 - 5.1e-15, 9.99999999999995, 9.999999999999949,
                         9.999999999999951, 1.00000000000005, 1.5, 2.5, 0.5})
            values.push_back(p * f);
        values.push_back(nextafter(p, 0));
        values.push_back(nextafter(p, INFINITY));
    }
    // 100000000000005 has 15 digits and ends in 5, so at 14 digits it is an exact tie. Rounding to
    // even gives 1e+14, while 100000000000015 goes up to 1.0000000000002e+14. A fast path that
    // always rounds half up would get the first one wrong.
    for (double tie : {100000000000005.0, 100000000000015.0, 1000000000000025.0, 123456789012345.0, 0.5, 2.5, 1e-9,
                       1e26, 9.9999999999999e25, 5e-324, 2.2250738585072014e-308, 0.0})
        values.push_back(tie);
    uint64_t r = 88172645463325252ull;
    for (int i = 0; i < 300000; i++) {
        r ^= r << 13, r ^= r >> 7, r ^= r << 17;  // xorshift64
        double v;
        // Five ways to turn the same random bits into a value, since bits alone would rarely hit
        // the middle magnitudes or the ties. Shifting by 11 leaves 53 bits, as many as a double
        // holds exactly.
        switch (i % 5) {
        case 0: memcpy(&v, &r, sizeof v); break;                            // any bits
        case 1: v = (double)(r >> 11) / 9007199254740992.0; break;          // [0, 1)
        case 2: v = (double)(r % 2000000000000000ull); break;               // ties among them
        case 3: v = ldexp((double)(r >> 11), (int)(r % 160) - 110); break;  // every exponent
        default: v = (double)(r % 100000) / 64.0 * pow(10, (int)(r % 40) - 20); break;
        }
        // The sign follows the parity of i and the kind its remainder by 5, so every kind appears
        // with both signs.
        values.push_back((i & 1) ? v : -v);
    }
    char want[64], got[64];
    int wrong = 0;
    for (double v : values) {
        if (!isfinite(v)) continue;  // written apart: NaN, +Inf, -Inf
        snprintf(want, sizeof want, "%.14g", v);
        format_double_val(got, v);
        // All differences are counted, but only the first five are printed, so a broken fast path
        // does not flood the log.
        if (strcmp(want, got) != 0 && wrong++ < 5) ADD_FAILURE() << want << " written as " << got;
    }
    EXPECT_EQ(wrong, 0);
}

// The value of a series at time t, straight from the rules, one sample
// at a time from the newest: the end sample is the first at or before t
// (for t of 0 or below the newest), else the oldest; irate compares it with
// the one appended before; rate with the oldest of the unbroken run of
// older samples at or after t - range (for t of 0 or below, the end's time
// - range), else the one before.
double stepwise_value(const series_t &s, const promql_query_t &q, int64_t t) {
    if (s.count == 0) return 0.0;
    // Counts back from the newest sample: at(0) is the newest and at(count - 1) the oldest,
    // whatever the position of the head.
    auto at = [&](uint32_t i) { return s.samples[ring_index(&s, i)]; };
    uint32_t e = 0;
    while (t > 0 && e + 1 < s.count && at(e).ts_ms > t) e++;
    const sample_t end = at(e);
    if (q.func != 1 && q.func != 2) return end.value;
    // Without an older sample there is nothing to compare with, so rate and irate are 0.
    if (e + 1 >= s.count) return 0.0;
    uint32_t start = e + 1;
    if (q.func == 1) {
        // Widened to 128 bits because subtracting a large negative range from t could pass the
        // 64-bit limit.
        const __int128 window_start = (__int128)(t > 0 ? t : end.ts_ms) - q.range_ms;
        // Stops at the first sample outside the window even if an older one would be inside again,
        // which matters when samples were appended out of order. If none is inside, start stays at
        // the sample just before the end.
        for (uint32_t j = e + 1; j < s.count && at(j).ts_ms >= window_start; j++) start = j;
    }
    const sample_t a = at(start);
    // Converted before subtracting, so times far apart cannot overflow.
    const double seconds = ((double)end.ts_ms - (double)a.ts_ms) / 1000.0;
    // Rejects equal and backward times. One millisecond is 0.001 s and passes.
    if (!(seconds > 0.0001)) return 0.0;
    const double increase = end.value - a.value;
    // A falling value counts as no increase. NaN is not below 0, so it passes through and the
    // result is NaN.
    return (increase < 0.0 ? 0.0 : increase) / seconds;
}

// A range query walks each ordered ring once over all its step times, and
// both it and eval_sample seek by bisection over the newest samples
// appended in time order; every point, and eval_sample at every step time,
// must still be exactly the value stepping from the newest sample gives
// (folded over the series in table order when aggregated). Rings are small
// and big (up to 5000 samples, wrapped), with out-of-order and repeated
// timestamps, and grids fall anywhere from before the oldest sample to
// after the newest.
TEST(Answers, RangePointsEqualStepByStepEvaluation) {
    // Besides ordinary windows these include a zero and a negative range, where the window holds
    // no older sample unless times repeat or go back, and one of an hour that often covers the
    // whole ring.
    const char *queries[] = {"m",
                             "rate(m[1m])",
                             "rate(m[30s])",
                             "rate(m[0s])",
                             "rate(m[-1m])",
                             "irate(m[1m])",
                             "sum(rate(m[1m]))",
                             "max(m)",
                             "avg(irate(m))",
                             "min(rate(m[30s]))",
                             "count(m)",
                             "rate(m[1h])"};
    uint64_t r = 0x2545F4914F6CDD1Dull;
    // The result lies between 0 and n - 1, and n must not be 0.
    auto next = [&](uint64_t n) {
        r ^= r << 13, r ^= r >> 7, r ^= r << 17;
        return (int64_t)(r % n);
    };
    int checked = 0;
    for (int round = 0; round < 330; round++) {
        const bool big = round >= 300;  // big rings, grids over the oldest data
        const uint32_t ring = big ? 1000 + (uint32_t)next(4000) : 1 + (uint32_t)next(round % 2 ? 40 : 8);
        Db db = make_db(8, ring);
        const bool shuffled = round % 3 == 0;
        for (int s = 0; s < 4; s++) {
            char labels[32];
            snprintf(labels, sizeof labels, "{\"s\":\"%d\"}", s);
            int64_t ts = 1000 * (1 + next(20));
            double v = 0;
            // Big rings get from half to two and a half times their size in samples, so some stay
            // partly filled and others wrap more than once. A small ring may get none at all, in
            // which case its series is never created; the checks below therefore use series_count,
            // not 4.
            const int n = big ? (int)(ring / 2 + next(ring * 2)) : (int)next(100);
            for (int k = 0; k < n; k++) {
                // In big rings a repeated or backward time is rarer, one in 400 each, so that long
                // ordered runs form and the search by bisection has something to search.
                int64_t kind = next(big ? 400 : 10);
                if (shuffled && kind == 0) ts -= next(40000);                 // out of order
                else if (kind != 1) ts += next(4) ? 15000 : 1000 * next(60);  // kind 1 repeats ts
                if (ts < 1) ts = 1;
                // About one step in five falls or stays level, so rates meet decreases as well as
                // growth.
                v += next(5) == 0 ? -(double)next(10) : (double)next(100) / 7.0;
                ASSERT_EQ(vorlume_append(db.get(), "m", labels, ts, v), 0);
            }
        }
        char why[640];
        ASSERT_EQ(check_invariants(db.get(), UINT64_MAX, why, sizeof why), 0) << why;
        int64_t oldest = INT64_MAX, newest = 1;
        for (uint32_t i = 0; i < db->series_count; i++) {
            const series_t &s = db->series[i];
            if (!s.count) continue;
            oldest = std::min(oldest, s.samples[ring_index(&s, s.count - 1)].ts_ms);
            newest = std::max(newest, s.samples[s.head].ts_ms);
        }
        for (const char *text : queries) {
            // Times of 1 and above are taken as given (below 1 they mean now).
            // Half the grids fall on whole seconds, as the samples mostly do,
            // so that window starts meet sample times exactly.
            const int64_t unit = round % 2 ? 1000 : 1;
            int64_t step = unit * (1 + next(20000 / unit)), start = unit * (1 + next(200000 / unit));
            int64_t end = start + next(80 * step);
            if (big) {  // a short grid anywhere from just before the oldest to past the newest
                start = oldest - 30000 + next((uint64_t)(newest - oldest + 60000));
                if (next(2)) start -= start % unit;
                end = start + next(30 * step);
            }
            promql_query_t q;
            ASSERT_EQ(parse_promql(text, &q), 0);
            const char *answer = vorlume_query_range(db.get(), text, start, end, step);
            yyjson_doc *doc = yyjson_read(answer, strlen(answer), 0);
            yyjson_val *result = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "data"), "result");
            // Compares the written text, not the number, so NaN and negative zero are checked too
            // and the formatting is part of the test.
            auto expect_point = [&](yyjson_val *values, size_t p, double want_value, int64_t t) {
                char want[64];
                format_double_val(want, want_value);
                ASSERT_STREQ(yyjson_get_str(yyjson_arr_get(yyjson_arr_get(values, p), 1)), want)
                    << text << " t " << t << " round " << round;
                checked++;
            };
            // The fold visits the series in table order, because adding doubles in another order
            // can change the last digits.
            if (q.agg) {  // one element: the series folded in table order at each step time
                ASSERT_EQ(yyjson_arr_size(result), 1u) << text;
                yyjson_val *values = yyjson_obj_get(yyjson_arr_get(result, 0), "values");
                int64_t t = start;
                for (size_t p = 0; p < yyjson_arr_size(values); p++, t += step) {
                    double sum = 0, lo = 1e30, hi = -1e30;
                    for (uint32_t i = 0; i < db->series_count; i++) {
                        const double v = stepwise_value(db->series[i], q, t);
                        sum += v;
                        if (v < lo) lo = v;
                        if (v > hi) hi = v;
                    }
                    const double n = db->series_count;
                    // Indexed by the aggregation code: 1 sum, 2 average, 3 least, 4 greatest, 5
                    // count. Every series is called m and the queries have no matchers, so all of
                    // them take part.
                    const double folded[] = {0, sum, sum / n, lo, hi, n};
                    expect_point(values, p, folded[q.agg], t);
                }
                yyjson_doc_free(doc);
                continue;
            }
            // One result per series and in table order, which lets element i be checked against
            // series i.
            ASSERT_EQ(yyjson_arr_size(result), db->series_count) << text;
            for (uint32_t i = 0; i < db->series_count; i++) {
                yyjson_val *values = yyjson_obj_get(yyjson_arr_get(result, i), "values");
                int64_t t = start;
                for (size_t p = 0; p < yyjson_arr_size(values); p++, t += step) {
                    const double want = stepwise_value(db->series[i], q, t);
                    expect_point(values, p, want, t);
                    int64_t ts = t;
                    // The single evaluation is held against the same reference value at every
                    // step, so both ways of searching the ring are covered.
                    const double instant = eval_sample(&db->series[i], &q, t, &ts);
                    ASSERT_TRUE(instant == want || (isnan(instant) && isnan(want)))
                        << text << " eval_sample at " << t << " round " << round;
                }
            }
            yyjson_doc_free(doc);
        }
    }
    // Guards against passing without work: empty answers would let the loops above run without a
    // single comparison.
    EXPECT_GT(checked, 50000);
}

// The layout of a range answer. src/answer.cpp writes the "values" arrays
// as text itself, relying on this:
//  - depth: every "values" array sits at the same depth of the answer
//    (root, "data", "result", element, "values"), so its closing bracket
//    is indented four levels, its points five and their members six, four
//    spaces a level, one member or element a line, as yyjson's pretty
//    writer lays out any document;
//  - number form: a point is [seconds, "value text"]: the step time in ms
//    divided by 1000 as a JSON real, in the writer's own text for a real
//    (shortest round trip, ".0" on whole seconds), and the value text as a
//    JSON string ("NaN", "+Inf", "-Inf" or the bytes of "%.14g");
//  - the rest (envelope, "metric" objects with their escaped names and
//    labels) is a document value like any other.
// The test below pins it: any answer equals the plain document's
// pretty text, byte for byte.
//
// A matrix answer built the plain way: a document with one value per time,
// value text, point array and "values" array, pretty-written by yyjson. The
// answers format their "values" arrays as text themselves and must give
// exactly these bytes. Points are evaluated step by step with eval_sample
// (the walks give the same values; see the test above).
std::string reference_matrix(vorlume_db *db, const char *text, int64_t start, int64_t end, int64_t step,
                             yyjson_write_flag flags = YYJSON_WRITE_PRETTY) {
    // Applies the range defaults by hand: a start below 1 becomes 900 seconds before the end, one
    // after the end becomes the end, and a step below 1 becomes 15 seconds. The present time is
    // not filled in for a missing end, so callers must pass a real one.
    if (start < 1) start = end - 900000;
    else if (start > end) start = end;
    if (step < 1) step = 15000;
    promql_query_t q;
    EXPECT_EQ(parse_promql(text, &q), 0) << text;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc), *data = yyjson_mut_obj(doc), *result = yyjson_mut_arr(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_str(doc, root, "status", "success");
    yyjson_mut_obj_add_val(doc, root, "data", data);
    yyjson_mut_obj_add_str(doc, data, "resultType", "matrix");
    yyjson_mut_obj_add_val(doc, data, "result", result);
    // Adds one element with a point for each step time. The value comes from a function, so a
    // single series and a fold over many share the same loop.
    auto add_element = [&](yyjson_mut_val *metric, const std::function<double(int64_t)> &value_at) {
        yyjson_mut_val *values = yyjson_mut_arr(doc);
        int64_t t = start;
        for (;;) {
            char value[64];
            format_double_val(value, value_at(t));
            yyjson_mut_val *point = yyjson_mut_arr(doc);
            // Added as a real so that whole seconds are written with ".0".
            yyjson_mut_arr_add_real(doc, point, (double)t / 1000.0);
            // The text is copied into the document because the buffer is reused for the next
            // point.
            yyjson_mut_arr_add_strcpy(doc, point, value);
            yyjson_mut_arr_append(values, point);
            // Checked after the point is added, so every grid has at least one. If adding the step
            // overflows, the largest time has been passed and the grid ends.
            if (__builtin_add_overflow(t, step, &t) || t > end) break;
        }
        yyjson_mut_val *element = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_val(doc, element, "metric", metric);
        yyjson_mut_obj_add_val(doc, element, "values", values);
        yyjson_mut_arr_append(result, element);
    };
    std::vector<const series_t *> selected;
    for (uint32_t i = 0; i < db->series_count; i++)
        if (series_matches(&db->series[i], &q)) selected.push_back(&db->series[i]);
    if (q.agg) {
        add_element(yyjson_mut_obj(doc), [&](int64_t t) {
            double sum = 0, lo = 1e30, hi = -1e30;
            for (const series_t *s : selected) {
                int64_t ts = t;
                double v = eval_sample(s, &q, t, &ts);
                sum += v;
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            }
            const double n = (double)selected.size();
            const double folded[] = {0, sum, sum / n, lo, hi, n};
            // Over no series every aggregate is 0. Without this the average would be 0 / 0 and the
            // least value would still be its starting 1e30.
            return selected.empty() ? 0.0 : folded[q.agg];
        });
    } else {
        for (const series_t *s : selected) {
            yyjson_mut_val *metric = yyjson_mut_obj(doc);
            yyjson_mut_obj_add_strcpy(doc, metric, "__name__", s->name);
            yyjson_doc *labels = yyjson_read(s->labels_json, strlen(s->labels_json), 0);
            size_t i, n;
            yyjson_val *k, *v;
            // Labels that do not read back have no root, so the loop runs zero times and the
            // metric holds only its name.
            yyjson_obj_foreach(yyjson_doc_get_root(labels), i, n, k, v) {
                if (yyjson_is_str(v))
                    yyjson_mut_obj_add(metric, yyjson_mut_strcpy(doc, yyjson_get_str(k)),
                                       yyjson_mut_strncpy(doc, yyjson_get_str(v), yyjson_get_len(v)));
            }
            yyjson_doc_free(labels);
            add_element(metric, [&](int64_t t) {
                int64_t ts = t;
                return eval_sample(s, &q, t, &ts);
            });
        }
    }
    size_t len = 0;
    char *out = yyjson_mut_write_opts(doc, flags, nullptr, &len, nullptr);
    // The writer returns null for a document it refuses, such as one with a name that is not
    // UTF-8; the answer is then "{}", as in the code under test.
    std::string answer = out ? std::string(out, len) : "{}";
    free(out);
    yyjson_mut_doc_free(doc);
    return answer;
}

// Seeded random stores and grids: escaped and non-ASCII label values,
// labels texts that do not read back, names the writer refuses, NaN and
// infinite values, empty, wrapped and out-of-order rings, grids of one and
// of many points, step times at or below 0 and near the largest time.
TEST(Answers, MatrixTextsEqualTheDocumentWriters) {
    const char *label_values[] = {"a",
                                  "x\\\"y\\\"",
                                  "C:\\\\dir",
                                  "tab\\tnl\\n\\u0001",
                                  "\xc3\xa9t\xc3\xa9",
                                  "\\u00e9/\\/",
                                  "",
                                  "\xe6\x97\xa5\xe6\x9c\xac",
                                  "0",
                                  "idle"};
    const char *label_keys[] = {"mode", "core", "path", "__name__", "z"};
    const char *names[] = {"m", "m", "m", "n:sub", "other"};
    const char *queries[] = {
        "m",        "rate(m[1m])", "irate(m[30s])", "m{mode=\"idle\"}", "{core!=\"0\"}", "{path=\"C:\\\\dir\"}",
        "n:sub",    "nothing",     "sum(m)",        "avg(rate(m[2m]))", "min(irate(m))", "max({mode!=\"a\"})",
        "count(m)", "sum(nothing)"};
    const double specials[] = {
        NAN, INFINITY, -INFINITY, 0.0, -0.0, 1e-300, 5e-324, 1.7976931348623157e308, 123456789012345678.0,
        0.1, 1e21,     -2.5};
    uint64_t r = 0x9E3779B97F4A7C15ull;
    auto next = [&](uint64_t n) {
        r ^= r << 13, r ^= r >> 7, r ^= r << 17;
        return n ? (int64_t)(r % n) : 0;
    };
    int compared = 0, points = 0;
    for (int round = 0; round < 200; round++) {
        // Most rounds at ordinary times; some near the epoch's largest times.
        const bool high = round % 5 == 4;
        // The high base leaves 4000000 ms up to the largest time. The latest default grid ends
        // less than 3600000 after it and the samples stay below that, so the test's own sums do
        // not overflow.
        const int64_t base = high ? INT64_MAX - 4000000 : 1700000000000 + next(1000000);
        Db db = make_db(16, 1 + (uint32_t)next(12));
        for (int s = 0, series = (int)next(7); s < series; s++) {
            std::string labels;
            // One series in eight gets labels that are not JSON and one in eight an empty object;
            // the others get 1 to 4 pairs, in which a key may repeat.
            switch (next(8)) {
            case 0: labels = "not json"; break;
            case 1: labels = "{}"; break;
            default:
                labels = "{";
                for (int p = 0, pairs = 1 + (int)next(4); p < pairs; p++) {
                    if (p) labels += ',';
                    labels += std::string("\"") + label_keys[next(5)] + "\":\"" + label_values[next(10)] + "\"";
                }
                labels += "}";
            }
            const char *name = round % 23 == 22 && s == 0 ? "m\xff" : names[next(5)];  // not UTF-8
            // Created before any sample is added, so a series that draws zero samples still exists
            // and appears in the answers.
            if (find_or_create_series(db.get(), name, labels.c_str()) < 0) continue;
            int64_t ts = base + next(600000);
            for (int k = 0, n = (int)next(30); k < n; k++) {
                if (round % 3 == 0 && next(6) == 0) ts -= next(100000);  // out of order
                else ts += next(3) ? 15000 : next(40000);
                if (ts < 1) ts = 1;
                const double v = next(4) == 0 ? specials[next(12)] : (double)next(1000000) / (1 + next(1000));
                vorlume_append(db.get(), name, labels.c_str(), ts, (next(2) ? v : -v));
            }
        }
        for (const char *text : queries) {
            int64_t start, end, step;
            // The first two grids have a single point, once with start equal to end and once with
            // a step longer than the span. The fifth runs up to the largest time, where the next
            // step overflows.
            switch (next(6)) {
            case 0: start = end = base + next(600000), step = 1 + next(30000); break;  // one point
            case 1: start = base + next(600000), end = start + next(1000), step = 1000 + next(30000); break;
            case 2: start = 0, end = high ? base : 1 + next(1200000), step = next(3) ? 15000 : 0; break;  // t <= 0
            case 3: start = base + next(600000), end = start - 1 - next(5000), step = 1000; break;  // start > end
            case 4: start = INT64_MAX - next(100000), end = INT64_MAX, step = 1 + next(40000); break;
            default: start = base + next(600000), end = start + next(3000000), step = 1 + next(60000); break;
            }
            // Half the ordinary grids are moved to whole seconds to exercise the ".0" form. A step
            // under 1000 becomes 0 here, which selects the default of 15 seconds.
            if (!high && next(2)) start -= start % 1000, end -= end % 1000, step -= step % 1000;
            std::string want = reference_matrix(db.get(), text, start, end, step);
            std::string got = vorlume_query_range(db.get(), text, start, end, step);
            if (round % 4 == 0) {  // the compact layout against the compact writer
                // In every fourth round the same question is also asked in the compact layout,
                // against the same document written without layout.
                ASSERT_EQ(compact_answer([&](answer_out_t *out) {
                              return answer_query_range(db.get(), text, start, end, step, out);
                          }),
                          reference_matrix(db.get(), text, start, end, step, YYJSON_WRITE_NOFLAG))
                    << text << " round " << round;
            }
            ASSERT_EQ(got, want) << text << " round " << round << " start " << start << " end " << end << " step "
                                 << step;
            compared++;
            // Half the number of quotes is the number of strings in the text, a rough measure that
            // the answers were not mostly empty.
            points += (int)std::count(want.begin(), want.end(), '"') / 2;
        }
    }
    EXPECT_EQ(compared, 200 * (int)(sizeof queries / sizeof queries[0]));
    EXPECT_GT(points, 20000);
}

}  // namespace
