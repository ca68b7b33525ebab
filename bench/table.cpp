// Prints the benchmark suite's results as a short table: every scenario, its
// throughput and, where it has one, its floor, the ratio of its time per item
// to the floor's and the target for that ratio, then the heap figures.
// Input: the JSON files that vorlume_bench and vorlume_bench_heap write with
// --benchmark_out=FILE --benchmark_out_format=json.
//
//   vorlume_bench_table results.json [heap.json ...]
//
// With repetitions the median of each scenario is used. Exits 0 when the
// table could be printed, whether or not the targets are met, and 1 when a
// scenario failed its own checks (an answer changed, samples were lost).
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <yyjson.h>

namespace {

// Ties a scenario to the floor it is measured against. The two rates stay apart until main()
// divides them, so a rule holds names only and rule_floor() looks it up by exact text.
struct floor_rule {
    const char *scenario;
    const char *floor;
    double target;  // highest acceptable time per item, as a multiple of the floor's
};

// A target bounds time per item, so its inverse bounds the rate: with 1.5, a floor running at 300
// M/s asks at least 200 M/s of its scenario.
const floor_rule k_rules[] = {
    {"BM_AppendExisting", "BM_FloorLabelsParse", 2.0},
    {"BM_IngestSnapshotLarge", "BM_AppendEquivalentLarge", 1.25},
    {"BM_QueryRangeMatrix", "BM_FloorWriteMatrix", 1.5},
    {"BM_QueryRangeMatrixCompact", "BM_FloorWriteMatrixCompact", 1.5},
    // Decoding the chunks against copying the ring's samples.
    {"BM_HistoryReadTail/20", "BM_FloorCopyTail/20", 1.0},
    {"BM_HistoryReadTail/240", "BM_FloorCopyTail/240", 1.0},
    {"BM_IngestLargeDataDir", "BM_IngestLargeMemory", 1.25},  // 80 % of the throughput
};

constexpr int kMaxRuns = 64;

// What is kept of one scenario. The entry points into the parsed JSON document it came from, so
// that document must stay allocated for as long as the run is used.
struct run_t {
    char name[96];
    double items_per_second;
    bool failed;
    bool median;
    yyjson_val *entry;
};

run_t g_runs[kMaxRuns];
int g_nruns = 0;

// Linear search by exact name over the filled part of g_runs; null when the scenario has no entry
// yet.
run_t *find(const char *name) {
    for (int i = 0; i < g_nruns; i++)
        if (strcmp(g_runs[i].name, name) == 0) return &g_runs[i];
    return nullptr;
}

// Reads a number straight from the scenario's JSON entry. A missing or failed scenario, or a key
// that holds no number, gives NAN, which fails every > and >= test, so the callers' range checks
// also serve as presence checks.
double counter(const char *name, const char *key) {
    run_t *r = find(name);
    if (!r || r->failed) return NAN;
    yyjson_val *v = yyjson_obj_get(r->entry, key);
    return yyjson_is_num(v) ? yyjson_get_num(v) : NAN;
}

// Null means the scenario has no rule; target is written only on a match, so the caller sets it
// beforehand.
const char *rule_floor(const char *name, double *target) {
    for (const floor_rule &r : k_rules)
        if (strcmp(r.scenario, name) == 0) {
            *target = r.target;
            return r.floor;
        }
    return nullptr;
}

// The negated test sends NaN to the dash along with zero and negative rates. Thresholds run from
// the largest down, so 2500000 prints as "2.50 M/s".
void human_rate(char *out, size_t cap, double v) {
    if (!(v > 0)) snprintf(out, cap, "-");
    else if (v >= 1e9) snprintf(out, cap, "%.2f G/s", v / 1e9);
    else if (v >= 1e6) snprintf(out, cap, "%.2f M/s", v / 1e6);
    else if (v >= 1e3) snprintf(out, cap, "%.2f k/s", v / 1e3);
    else snprintf(out, cap, "%.2f /s", v);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 9) {
        fprintf(stderr, "usage: %s results.json [more.json ...]\n", argv[0]);
        return 2;
    }
    // One slot per input file, which is why argc may not exceed 9. Unused slots stay null, and
    // yyjson_doc_free() accepts null in the closing loop.
    yyjson_doc *docs[8] = {};
    for (int a = 1; a < argc; a++) {
        yyjson_read_err err;
        yyjson_doc *doc = yyjson_read_file(argv[a], 0, nullptr, &err);
        if (!doc) {
            fprintf(stderr, "vorlume_bench_table: %s: %s\n", argv[a], err.msg);
            return 1;
        }
        docs[a - 1] = doc;
        // If the root has no such array, the list is null and the loop below runs zero times, so
        // the file adds no scenarios.
        yyjson_val *list = yyjson_obj_get(yyjson_doc_get_root(doc), "benchmarks");
        size_t idx, max;
        yyjson_val *b;
        yyjson_arr_foreach(list, idx, max, b) {
            // An aggregate's own name carries a suffix such as "_median", while run_name is the
            // same for the repetitions and their aggregates, so they meet in one entry.
            const char *name = yyjson_get_str(yyjson_obj_get(b, "run_name"));
            if (!name) name = yyjson_get_str(yyjson_obj_get(b, "name"));
            if (!name) continue;
            char base[96];  // "BM_X/iterations:1" and the like stand for BM_X
            // The buffer is as large as run_t's name, so an overlong name is cut to the same 95
            // characters here and in the table, and find() still matches it.
            snprintf(base, sizeof base, "%s", name);
            if (char *slash = strchr(base, '/')) *slash = '\0';
            name = base;
            const char *type = yyjson_get_str(yyjson_obj_get(b, "run_type"));
            const char *agg = yyjson_get_str(yyjson_obj_get(b, "aggregate_name"));
            bool is_agg = type && strcmp(type, "aggregate") == 0;
            bool is_median = is_agg && agg && strcmp(agg, "median") == 0;
            // Means, deviations and other aggregates would otherwise overwrite the entry with
            // figures that are not a run's rate.
            if (is_agg && !is_median) continue;
            run_t *r = find(name);
            // Until a median arrives, a later plain run replaces an earlier one; once it is in,
            // nothing replaces it, whichever order the entries come in.
            if (r && r->median) continue;  // a median already stands for it
            if (!r) {
                // With the table full, new names are dropped, but scenarios already in it can
                // still be updated.
                if (g_nruns == kMaxRuns) continue;
                r = &g_runs[g_nruns++];
                snprintf(r->name, sizeof r->name, "%s", name);
            }
            r->items_per_second = yyjson_get_num(yyjson_obj_get(b, "items_per_second"));
            r->failed = yyjson_get_bool(yyjson_obj_get(b, "error_occurred"));
            r->median = is_median;
            r->entry = b;
        }
    }

    // The suite's own order, whatever order the runs came in (random
    // interleaving shuffles them); scenarios not listed follow.
    static const char *const k_order[] = {
        "BM_AppendExisting",          "BM_FloorLabelsParse",     "BM_AppendNewSeries",
        "BM_IngestSnapshotSmall",     "BM_IngestSnapshotLarge",  "BM_AppendEquivalentLarge",
        "BM_QueryInstantSumRate",     "BM_QueryInstantSelector", "BM_QueryRangeMatrix",
        "BM_QueryRangeMatrixCompact", "BM_QueryRangeSum",        "BM_FloorWriteMatrix",
        "BM_FloorWriteMatrixCompact", "BM_LabelNames",           "BM_LabelValues",
    };
    // Cannot overflow: the names in k_order are distinct and the second loop adds only unlisted
    // runs, so each run is placed once.
    run_t *ordered[kMaxRuns];
    int nordered = 0;
    for (const char *name : k_order)
        if (run_t *r = find(name)) ordered[nordered++] = r;
    for (int i = 0; i < g_nruns; i++) {
        bool listed = false;
        for (const char *name : k_order) listed |= strcmp(g_runs[i].name, name) == 0;
        if (!listed) ordered[nordered++] = &g_runs[i];
    }

    printf("%-26s %12s   %-26s %7s %8s\n", "scenario", "throughput", "floor", "ratio", "target");
    int unmet = 0, failed = 0;
    for (int i = 0; i < nordered; i++) {
        run_t &r = *ordered[i];
        // These entries matter for their counters, not a rate; the heap lines after the loop read
        // them through counter().
        if (strcmp(r.name, "BM_HeapFullStore") == 0 || strcmp(r.name, "BM_AllocsPerAppend") == 0 ||
            strcmp(r.name, "BM_HeapFleetStore") == 0)
            continue;
        char rate[32];
        if (r.failed) {
            const char *why = yyjson_get_str(yyjson_obj_get(r.entry, "error_message"));
            printf("%-26s %12s   %s\n", r.name, "FAILED", why ? why : "");
            failed++;
            continue;
        }
        human_rate(rate, sizeof rate, r.items_per_second);
        double target = 0;
        const char *fl = rule_floor(r.name, &target);
        // A floor that is absent or failed, or a scenario without a positive rate, gives dashes
        // and is not counted as an unmet target.
        run_t *f = fl ? find(fl) : nullptr;
        if (!fl) {
            printf("%-26s %12s\n", r.name, rate);
        } else if (!f || f->failed || !(r.items_per_second > 0)) {
            printf("%-26s %12s   %-26s %7s %8s\n", r.name, rate, fl, "-", "-");
        } else {
            // Time per item is the inverse of the rate, so the floor's rate goes on top: 50 M/s
            // over 40 M/s is 1.25, a quarter more time per item than the floor.
            double ratio = f->items_per_second / r.items_per_second;
            bool met = ratio <= target;
            unmet += !met;
            printf("%-26s %12s   %-26s %7.2f  <= %.2f %s\n", r.name, rate, fl, ratio, target,
                   met ? "met" : "NOT MET");
        }
    }

    double held = counter("BM_HeapFullStore", "heap_bytes");
    double model = counter("BM_HeapFullStore", "model_bytes");
    if (held > 0 && model > 0) {
        double ratio = held / model;
        // The band is two-sided: 1040000 bytes held against a model of 1000000 gives 1.040 and
        // passes, while 940000 gives 0.940 and does not, although it is less memory.
        bool met = fabs(ratio - 1.0) <= 0.05;
        unmet += !met;
        printf(
            "\nheap of a full default store: %.0f bytes; data model: %.0f bytes; %.3f x  "
            "(within 5 %%: %s)\n",
            held, model, ratio, met ? "met" : "NOT MET");
    }
    double index = counter("BM_HeapFullStore", "index_bytes");
    if (index >= 0) printf("  of which the label index: %.0f bytes\n", index);
    double fleet = counter("BM_HeapFleetStore", "heap_bytes");
    double fleet_model = counter("BM_HeapFleetStore", "model_bytes");
    double fleet_index = counter("BM_HeapFleetStore", "index_bytes");
    // Informational only: no target applies, so unmet is left alone. The per-series figures divide
    // by a fixed 100000, which must follow the fleet's size if that changes.
    if (fleet > 0 && fleet_model > 0)
        printf(
            "heap of the 100k-series fleet: %.0f bytes (%.0f a series); data model: %.0f bytes; %.3f x;\n"
            "  of which the label index: %.0f bytes (%.1f a series)\n",
            fleet, fleet / 100000, fleet_model, fleet / fleet_model, fleet_index, fleet_index / 100000);
    double per_append = counter("BM_AllocsPerAppend", "append_allocs");
    double per_parse = counter("BM_AllocsPerAppend", "parse_allocs");
    if (per_append >= 0 && per_parse >= 0) {
        // Equality passes: an append may allocate as often as one parse of the labels, but not
        // more.
        bool met = per_append <= per_parse;
        unmet += !met;
        printf(
            "allocations per append to an existing series: %.2f; per labels parse: %.2f  "
            "(no more: %s)\n",
            per_append, per_parse, met ? "met" : "NOT MET");
    }
    if (unmet) printf("\n%d target(s) not met\n", unmet);
    // Has to come after the last use of any run, because the entries and the error texts read from
    // them live inside these documents.
    for (yyjson_doc *d : docs) yyjson_doc_free(d);
    return failed ? 1 : 0;
}
