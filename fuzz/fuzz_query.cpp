// Instant and range queries and label listings over one fixed store that
// holds a bit of everything: counters that wrap their rings, NaN and
// infinite values, out-of-order and extreme timestamps, an empty series,
// escaped, cut and oversized label sets, and a name that is not UTF-8.
// Input: an operation byte, time bytes, then the query text or label name.
#include <math.h>

#include "fuzz_util.h"

static const int64_t T0 = 1700000000000;
// The bytes 0xff and 0xfe occur in no valid UTF-8 text, so the JSON writer refuses any answer that
// would contain this name.
static const char *const k_bad_name = "bad\xff\xfe";

static vorlume_db *fixed_store() {
    vorlume_db *db = vorlume_create(64, 16);
    const char *modes[] = {"idle", "user"};
    // Twenty samples go into rings of 16, so i = 4 to 19 remain. At i = 12 the value falls from
    // 110 to 70 and then rises to 130, which puts a counter reset inside the kept part.
    for (int i = 0; i < 20; i++)
        for (int core = 0; core < 2; core++)
            for (int m = 0; m < 2; m++) {
                char labels[64];
                snprintf(labels, sizeof labels, "{\"core\":\"%d\",\"mode\":\"%s\"}", core, modes[m]);
                vorlume_append(db, "windows_cpu_time_total", labels, T0 + i * 15000,
                               i * 10.0 + (i == 12 ? -50 : 0));
            }
    // The two series get these values in opposite order, so one ends on -0.0 and the other on NaN.
    const double odd[] = {NAN, INFINITY, -INFINITY, 1e30, -1e300, 0.1, 1.0 / 3, 2e30, -0.0};
    for (int i = 0; i < 9; i++) {
        vorlume_append(db, "up", "{\"job\":\"api\",\"instance\":\"h1\"}", T0 + i * 1000, odd[i]);
        vorlume_append(db, "up", "{\"job\":\"web\"}", T0 + i * 1000, odd[8 - i]);
    }
    // The second sample is older than the first, and the third repeats its timestamp with another
    // value.
    vorlume_append(db, "ooo", nullptr, T0 + 3000, 3);
    vorlume_append(db, "ooo", nullptr, T0 + 1000, 1);
    vorlume_append(db, "ooo", nullptr, T0 + 1000, 9);
    // Timestamps at both ends of the 64-bit range, where careless window arithmetic would
    // overflow.
    vorlume_append(db, "far", "{\"edge\":\"max\"}", INT64_MAX - 1000, 1);
    vorlume_append(db, "far", "{\"edge\":\"max\"}", INT64_MAX, 5);
    vorlume_append(db, "far", "{\"edge\":\"min\"}", INT64_MIN, 7);
    // Created without an append, so it holds no samples, yet the checks below still expect an
    // element for it when a query selects it.
    find_or_create_series(db, "empty", "{\"job\":\"api\"}");
    vorlume_append(db, "m\xc3\xa9trique", "{\"q\":\"say \\\"hi\\\"\",\"bs\":\"a\\\\b\",\"u\":\"\\u00e9\\n\"}", T0,
                   1);
    vorlume_append(db, "named", "{\"__name__\":\"other\",\"job\":\"api\"}", T0, 2);
    vorlume_append(db, k_bad_name, "{\"job\":\"api\"}", T0, 3);
    std::string many = "{", cut = "{";
    for (int i = 0; i < 40; i++)
        many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + std::to_string(i) + "\"";
    // Twelve values of 40 characters make a label text of 615 characters.
    for (int i = 0; i < 12; i++)
        cut += (i ? ",\"long" : "\"long") + std::to_string(i) + "\":\"" + std::string(40, 'v') + "\"";
    vorlume_append(db, "many", (many + "}").c_str(), T0, 4);
    vorlume_append(db, "cut", (cut + "}").c_str(), T0, 5);
    vorlume_append(db, "cut", "{\"\xc3\xa9\xc3\xa9\xc3\xa9\":\"\\u00e9\"}", T0, 6);
    return db;
}

static int64_t pick_time(fuzz_input &in) {
    const int64_t special[] = {0, -1, 1, INT64_MAX, INT64_MIN, INT64_MAX - 500, T0, T0 + 150000};
    uint8_t code = in.byte();
    // Codes 0 to 7 take a special time and no further bytes. Others read four more as a signed
    // offset, which reaches about 24.8 days either side of T0.
    if (code < 8) return special[code];
    return T0 + (int64_t)(int32_t)in.u32();
}

// The same call written compact into a buffer of its own is the pretty
// answer with the layout taken out (when the pretty one reads back).
template <class F>
static void check_compact(const char *pretty, F answer) {
    // The answer goes to a separate buffer because the pretty text may lie in the store's own
    // result buffer and is still needed by the caller's later checks.
    answer_out_t out = {};
    out.growable = true;
    out.layout = VL_LAYOUT_COMPACT;
    const char *a = answer(&out);
    yyjson_doc *doc = yyjson_read(pretty, strlen(pretty), 0);
    // A pretty answer that is not valid JSON, such as a cut fallback, leaves nothing to compare;
    // then only the returned pointer is checked.
    char *want = doc ? yyjson_write(doc, 0, nullptr) : nullptr;
    FUZZ_CHECK(a == out.buf && (!want || !strcmp(a, want)), "compact %.200s", a);
    free(want);
    yyjson_doc_free(doc);
    // The growable buffer belongs to the caller, so it is released here on each call.
    free(out.buf);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static vorlume_db *db = fixed_store();
    // Read once after the store is built. Queries must not change the store, so both exits check
    // against this same number.
    static const uint64_t total = db->total_samples;
    fuzz_input in{data, size};
    uint8_t op = in.byte();
    // The top bit passes a null handle and the remainder by 4 picks the call: 0 instant, 1 range,
    // 2 label names, 3 label values. So 0x81 is a range query on a null handle.
    bool null_handle = op & 0x80;
    vorlume_db *h = null_handle ? nullptr : db;

    if (op % 4 >= 2) {  // label listings
        bool names = op % 4 == 2;
        std::string label = in.rest();
        const char *a = names ? vorlume_get_label_names(h) : vorlume_get_label_values(h, label.c_str());
        check_compact(a, [&](answer_out_t *o) {
            return names ? answer_label_names(h, o) : answer_label_values(h, label.c_str(), o);
        });
        yyjson_doc *doc = fuzz_check_answer(h, a, names ? ANSWER_NAMES : ANSWER_VALUES);
        // The name that is not UTF-8 makes the writer refuse the metric-name listing.
        bool refused = !names && !strcmp(label.c_str(), "__name__") && h;
        FUZZ_CHECK(refused ? !strcmp(a, "{}") : doc != nullptr, "listing answered %.200s", a);
        FUZZ_CHECK(h || names || yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(doc), "data")) == 0, "%.200s",
                   a);
        yyjson_doc_free(doc);
        fuzz_check_store(db, total);
        return 0;
    }

    bool range = op % 4 == 1;
    int64_t start = 0, end = pick_time(in), step = 0, points = 1;
    if (range) {
        // An end of 0 or less means the wall clock, so start is limited to two values whose span
        // does not depend on it: 0 becomes 900000 ms before the end, and INT64_MAX is clamped to
        // the end, giving one point.
        start = end <= 0 ? (in.byte() & 1 ? 0 : INT64_MAX) : pick_time(in);
        step = pick_time(in);
        // Ordinary steps are folded into 1 to 200000 ms; those below 1 or from T0 / 2 up stay as
        // they are to exercise the extremes.
        if (step >= 1 && step < T0 / 2) step = step % 200000 + 1;
        // Effective grid, as the range query derives it, held to 500 points.
        int64_t e = end < 1 ? wall_clock_seconds_ms() : end;
        int64_t s = start < 1 ? e - 900000 : (start > e ? e : start);
        int64_t st = step < 1 ? 15000 : step;
        // step changes along with st because step is what the query receives. A span of 900000
        // with step 1000 would have 901 points; the step becomes 1803 and the grid 500 points.
        if ((uint64_t)(e - s) / (uint64_t)st >= 500) st = step = (int64_t)((uint64_t)(e - s) / 499);
        points = (int64_t)((uint64_t)(e - s) / (uint64_t)st) + 1;
    }
    std::string text = in.rest();
    const char *a = range ? vorlume_query_range(h, text.c_str(), start, end, step)
                          : vorlume_query(h, text.c_str(), end);
    if (end >= 1)  // not "now", which may have moved on
        check_compact(a, [&](answer_out_t *o) {
            return range ? answer_query_range(h, text.c_str(), start, end, step, o)
                         : answer_query(h, text.c_str(), end, o);
        });
    promql_query_t q;
    // The null handle and the empty text come before the parser here, so a null handle gets the
    // missing-query body even when its text would not parse.
    if (!h || !text.c_str()[0]) {
        FUZZ_CHECK(!strcmp(a, k_missing_query_body), "%.200s", a);
    } else if (parse_promql(text.c_str(), &q) != 0) {
        FUZZ_CHECK(!strcmp(a, k_parse_error_body), "%.200s", a);
    } else {
        uint32_t selected = 0;
        bool bad_selected = false;
        // A plain scan of the table gives the expected selection independently of how the query
        // finds its series.
        for (uint32_t i = 0; i < db->series_count; i++)
            if (series_matches(&db->series[i], &q)) {
                selected++;
                bad_selected |= !strcmp(db->series[i].name, k_bad_name);
            }
        yyjson_doc *doc = fuzz_check_answer(h, a, range ? ANSWER_MATRIX : ANSWER_VECTOR);
        // Only an unaggregated answer writes series names, so only there may the bad name cost the
        // whole document.
        FUZZ_CHECK(doc || (bad_selected && q.agg == 0), "query answered %.200s", a);
        yyjson_val *result = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "data"), "result"), *el;
        size_t i, max;
        // An aggregation gives exactly one element, even when no series is selected.
        FUZZ_CHECK(!doc || yyjson_arr_size(result) == (q.agg ? 1 : selected), "%zu elements for %u series",
                   yyjson_arr_size(result), selected);
        yyjson_arr_foreach(result, i, max, el) {
            yyjson_val *values = yyjson_obj_get(el, range ? "values" : "value");
            // Each element must cover the whole grid, including steps at which its series has no
            // sample.
            FUZZ_CHECK(!range || (int64_t)yyjson_arr_size(values) == points, "%zu points, want %lld",
                       yyjson_arr_size(values), (long long)points);
            // Aggregation 5 is the count; its instant value must equal the number of series
            // scanned above, those without samples included.
            FUZZ_CHECK(
                q.agg != 5 || range || (uint32_t)atoi(yyjson_get_str(yyjson_arr_get(values, 1))) == selected,
                "count of %u series", selected);
        }
        yyjson_doc_free(doc);
    }
    fuzz_check_store(db, total);
    return 0;
}
