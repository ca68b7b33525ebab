// Store-core scenarios: appends to existing and new series, and the
// labels-parse floor beneath every append.
#include <benchmark/benchmark.h>
#include <string.h>

#include "fixtures.h"

namespace {

// The mask wraps the rotation without a division: after index 1023 comes 1024 & 1023 = 0, which
// works only while kSeries is a power of two.
constexpr uint32_t kMask = fx::kSeries - 1;
static_assert((fx::kSeries & kMask) == 0, "rotation by mask");

// A default store holding the 1024 rotation series, one sample each.
vorlume_db *store_with_series() {
    vorlume_db *db = vorlume_create(0, 0);
    for (uint32_t s = 0; s < fx::kSeries; s++) vorlume_append(db, fx::kMetric, fx::labels_text(s), fx::kT0, 1.0);
    return db;
}

// One clock serves the whole rotation: series 0 gets kT0 + 2, series 1 gets kT0 + 3, and series 0
// comes round again at kT0 + 1026, so timestamps rise within each series and stay later than the
// setup sample at kT0. Return codes are only ORed inside the loop; the checks wait until timing is
// over.
void BM_AppendExisting(benchmark::State &state) {
    vorlume_db *db = store_with_series();
    const uint64_t before = vorlume_total_samples(db);
    uint32_t i = 0;
    int64_t ts = fx::kT0 + 2;
    int failed = 0;
    for (auto _ : state) {
        failed |= vorlume_append(db, fx::kMetric, fx::labels_text(i), ts++, 3.0);
        i = (i + 1) & kMask;
    }
    const uint64_t appended = vorlume_total_samples(db) - before;
    if (failed || appended != (uint64_t)state.iterations() || vorlume_series_count(db) != fx::kSeries)
        state.SkipWithError("appends lost or series created");
    state.SetItemsProcessed((int64_t)appended);
    vorlume_free(db);
}
BENCHMARK(BM_AppendExisting);

// Each text has two members and a failed parse adds 0, so a single failure leaves the sum short of
// twice the iterations. With flags 0 yyjson does not modify its input, which is why the cast may
// drop const.
void BM_FloorLabelsParse(benchmark::State &state) {
    uint32_t i = 0;
    uint64_t members = 0;
    for (auto _ : state) {
        const char *t = fx::labels_text(i);
        yyjson_doc *doc = yyjson_read_opts((char *)t, strlen(t), 0, nullptr, nullptr);
        members += yyjson_obj_size(yyjson_doc_get_root(doc));
        yyjson_doc_free(doc);
        i = (i + 1) & kMask;
    }
    if (members != 2 * (uint64_t)state.iterations()) state.SkipWithError("labels texts did not parse");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorLabelsParse);

// Every iteration needs an empty store, because a second pass over the same one would find its
// series already there. Creating and freeing it happen with the clock paused. An item is a series,
// so three iterations must report 3072.
void BM_AppendNewSeries(benchmark::State &state) {
    uint64_t created = 0;
    for (auto _ : state) {
        state.PauseTiming();
        vorlume_db *db = vorlume_create(0, 0);
        state.ResumeTiming();
        for (uint32_t s = 0; s < fx::kSeries; s++)
            vorlume_append(db, fx::kMetric, fx::labels_text(s), fx::kT0, 1.0);
        state.PauseTiming();
        created += vorlume_series_count(db);
        vorlume_free(db);
        state.ResumeTiming();
    }
    if (created != (uint64_t)fx::kSeries * state.iterations()) state.SkipWithError("series not created");
    state.SetItemsProcessed((int64_t)created);
}
BENCHMARK(BM_AppendNewSeries);

}  // namespace
