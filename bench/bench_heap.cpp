// Heap figures, measured in their own binary (vorlume_bench_heap) because the
// counting hook interposes on malloc and free and would slow every timed
// scenario down: the heap held by a full default store and by a 100k-series
// fleet beside the size of their data model, with the label index's share,
// and the allocations of an append to an existing series
// beside those of parsing its labels text.
#include <benchmark/benchmark.h>
#include <string.h>

#include "fixtures.h"
#include "alloc_hook.h"

namespace {

// Bytes the label index holds: term records, slots and postings lists.
int64_t index_bytes(const vorlume_db *db) {
    const label_index_t &ix = db->index;
    int64_t n = alloc_usable_size(ix.terms) + alloc_usable_size(ix.slots);
    for (uint32_t t = 0; t < ix.term_count; t++)
        if (ix.terms[t].cap) n += alloc_usable_size(ix.terms[t].postings.many);
    return n;
}

// The data model of a store: records and rings, the hash index and the
// initial response buffer. The label index is left out, so the ratio of
// the heap to the model shows what it costs.
int64_t model_bytes(const vorlume_db *db) {
    return (int64_t)db->max_series * (int64_t)sizeof(series_t) +
           (int64_t)db->series_count * (int64_t)db->ring_capacity * (int64_t)sizeof(sample_t) +
           (int64_t)db->hash_size * (int64_t)sizeof(uint32_t) + (int64_t)VL_INITIAL_RESULT_CAP;
}

// Fills a store made by vorlume_create(max_series, ring) with fill and
// reports its heap, its data model and its label index beside each other.
template <typename Fill>
void report_store_heap(benchmark::State &state, uint32_t max_series, uint32_t ring, Fill fill) {
    if (!alloc_hook_available()) {
        state.SkipWithError("heap hook unavailable in sanitizer builds");
        return;
    }
    int64_t held = 0, model = 0, index = 0;
    uint32_t series = 0;
    for (auto _ : state) {
        alloc_count_begin();
        vorlume_db *db = vorlume_create(max_series, ring);
        fill(db);
        held = alloc_count_end().bytes;
        model = model_bytes(db);
        index = index_bytes(db);
        series = db->series_count;
        vorlume_free(db);
    }
    state.counters["heap_bytes"] = (double)held;
    state.counters["model_bytes"] = (double)model;
    state.counters["heap_over_model"] = (double)held / (double)model;
    state.counters["index_bytes"] = (double)index;
    state.counters["index_bytes_per_series"] = (double)index / series;
    state.counters["heap_bytes_per_series"] = (double)held / series;
}

void BM_HeapFullStore(benchmark::State &state) {
    report_store_heap(state, 0, 0, fx::fill_full);
    state.SetItemsProcessed((int64_t)state.iterations() * fx::kSeries * fx::kRing);
}
BENCHMARK(BM_HeapFullStore)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same figures for the 100k-series fleet of the scale scenarios, whose
// rings are short and whose every series has a label of its own: the case
// where the label index weighs most beside the data.
void BM_HeapFleetStore(benchmark::State &state) {
    const uint32_t n = 100000;
    report_store_heap(state, n, fx::kFleetRing, [=](vorlume_db *db) { fx::fill_fleet(db, n); });
    state.SetItemsProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_HeapFleetStore)->Iterations(1)->Unit(benchmark::kMillisecond);

// Allocation calls per append to an existing series and per parse of the
// same labels text, over one rotation of the 1024 texts.
void BM_AllocsPerAppend(benchmark::State &state) {
    if (!alloc_hook_available()) {
        state.SkipWithError("heap hook unavailable in sanitizer builds");
        return;
    }
    vorlume_db *db = vorlume_create(0, 0);
    for (uint32_t s = 0; s < fx::kSeries; s++) vorlume_append(db, fx::kMetric, fx::labels_text(s), fx::kT0, 1.0);
    uint64_t appends = 0, parses = 0;
    for (auto _ : state) {
        alloc_count_begin();
        for (uint32_t s = 0; s < fx::kSeries; s++)
            vorlume_append(db, fx::kMetric, fx::labels_text(s), fx::kT0 + 1, 2.0);
        appends += alloc_count_end().allocs;
        alloc_count_begin();
        for (uint32_t s = 0; s < fx::kSeries; s++) {
            const char *t = fx::labels_text(s);
            yyjson_doc_free(yyjson_read_opts((char *)t, strlen(t), 0, nullptr, nullptr));
        }
        parses += alloc_count_end().allocs;
    }
    if (vorlume_series_count(db) != fx::kSeries) state.SkipWithError("series created");
    const double n = (double)state.iterations() * fx::kSeries;
    state.counters["append_allocs"] = (double)appends / n;
    state.counters["parse_allocs"] = (double)parses / n;
    state.SetItemsProcessed((int64_t)n);
    vorlume_free(db);
}
BENCHMARK(BM_AllocsPerAppend)->Iterations(4);

}  // namespace
