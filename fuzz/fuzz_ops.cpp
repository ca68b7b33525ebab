// A byte-coded sequence of operations on one small store: append, ingest,
// query, range query, label names, label values, clear. After every step the
// store's invariants hold (with total_samples counted here), every answer
// has one of its documented forms, and an instant answer selects the series
// a scan of the table selects.
#include "fuzz_util.h"

// The empty last name is there to be refused: the append check below accepts a failure only for an
// empty name or a full table.
static const char *const k_names[] = {"up", "reqs_total", "windows_cpu_time_total", "m", ""};
// The null entry means no label text at all, which differs from "{}". The array and the non-string
// values must not make an append fail either.
static const char *const k_labels[] = {
    nullptr,
    "{}",
    "{\"job\":\"api\"}",
    "{\"job\":\"web\",\"code\":\"500\"}",
    "{\"mode\":\"idle\",\"core\":\"0\"}",
    "{\"q\":\"a\\\"b\\\\c\"}",
    "[1]",
    "{\"a\":1,\"b\":true,\"c\":null}",
};
static const char *const k_queries[] = {
    "up",
    "sum(up)",
    "rate(reqs_total[5m])",
    "max(irate(reqs_total{job=\"api\"}[1m]))",
    "count({job!=\"x\"})",
    "avg(windows_cpu_time_total{mode=\"idle\"})",
    "min(m)",
    "{__name__=\"m\"}",
    "sum(",
    "",
};

static std::string pick(fuzz_input &in, const char *const *pool, size_t n) {
    // Codes below 240 pick from the pool and the other 16 read a free text. 240 divides evenly by
    // the pool sizes used here, 5 and 10, so no entry is favoured; code 12 with n = 5 gives entry
    // 2.
    uint8_t code = in.byte();
    return code < 0xF0 ? std::string(pool[code % n] ? pool[code % n] : "") : in.text(64);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static vorlume_db *db = vorlume_create(8, 4);
    // The store outlives the call, so it is emptied first; otherwise a failure would depend on
    // earlier inputs and the saved one would not reproduce it.
    vorlume_clear(db);
    uint64_t total = 0;
    fuzz_input in{data, size};
    const int64_t t0 = 1700000000000;
    for (int step = 0; in.n > 0 && step < 64; step++) {
        uint8_t op = in.byte();
        // The top bit gives time 0 and reads no time byte. Otherwise t lies up to 1275 seconds
        // after t0, in any order from step to step.
        int64_t t = op & 0x80 ? 0 : t0 + (int64_t)in.byte() * 5000;
        switch ((op & 0x7F) % 7) {
        case 0: {  // append
            std::string name = pick(in, k_names, 5);
            uint8_t lc = in.byte();
            // A code that lands on the null entry, such as 8, still takes a text off the input,
            // but lab is then null and that text goes unused.
            std::string labels = lc < 0xF0 && k_labels[lc % 8] ? k_labels[lc % 8] : in.text(64);
            const char *lab = lc < 0xF0 && !k_labels[lc % 8] ? nullptr : labels.c_str();
            // Taken before the call, since a failure is excused only if the table was already full
            // at that point.
            uint64_t before = db->series_count;
            int rc = vorlume_append(db, name.c_str(), lab, t, (double)(int8_t)in.byte());
            FUZZ_CHECK(rc == 0 || rc == -1, "append gave %d", rc);
            if (rc == 0) total++;
            else
                FUZZ_CHECK(name.c_str()[0] == 0 || before == db->max_series, "append failed: %s",
                           vorlume_last_error());
            break;
        }
        case 1: {  // ingest
            std::string doc = in.text(255);
            int rc = vorlume_ingest_snapshot_json(db, doc.c_str(), t);
            FUZZ_CHECK(rc >= -1, "ingest gave %d", rc);
            // Only a positive count is added: -1 cast to unsigned would wrap the total.
            if (rc > 0) total += (uint64_t)rc;
            break;
        }
        case 2: {
            // An unaggregated answer, whose series come from the label
            // index, has one element per series the table scan selects.
            std::string text = pick(in, k_queries, 10);
            yyjson_doc *doc = fuzz_check_answer(db, vorlume_query(db, text.c_str(), t), ANSWER_VECTOR);
            promql_query_t q;
            // q is filled only by a successful parse, and an aggregated answer has one element
            // however many series match, so both are ruled out before counting.
            if (doc && parse_promql(text.c_str(), &q) == 0 && !q.agg) {
                size_t scanned = 0;
                for (uint32_t i = 0; i < db->series_count; i++) scanned += series_matches(&db->series[i], &q);
                yyjson_val *result = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "data"), "result");
                FUZZ_CHECK(yyjson_arr_size(result) == scanned, "%s: %zu elements, %zu series selected",
                           text.c_str(), yyjson_arr_size(result), scanned);
            }
            yyjson_doc_free(doc);
            break;
        }
        case 3: {
            // Stride bytes 0 and 1 give -1000 and 0, steps that are not positive; the largest is
            // 254000 ms.
            int64_t start = t - (int64_t)in.byte() * 10000, stride = (int64_t)in.byte() * 1000 - 1000;
            std::string q = pick(in, k_queries, 10);
            yyjson_doc_free(
                fuzz_check_answer(db, vorlume_query_range(db, q.c_str(), start, t, stride), ANSWER_MATRIX));
            break;
        }
        case 4: yyjson_doc_free(fuzz_check_answer(db, vorlume_get_label_names(db), ANSWER_NAMES)); break;
        case 5: {
            const char *const labels[] = {"__name__", "job", "mode", "", "q"};
            std::string l = pick(in, labels, 5);
            yyjson_doc_free(fuzz_check_answer(db, vorlume_get_label_values(db, l.c_str()), ANSWER_VALUES));
            break;
        }
        case 6:
            vorlume_clear(db);
            // Reset together with the store, or the check after the switch would compare against
            // samples already gone.
            total = 0;
            FUZZ_CHECK(db->series_count == 0, "clear left %u series", db->series_count);
            break;
        }
        fuzz_check_store(db, total);
    }
    return 0;
}
