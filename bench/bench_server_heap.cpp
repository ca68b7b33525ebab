// The heap a server's store holds per series of the 100k-series fleet,
// remote-written as whole series (name and label pairs), beside its data
// model: the records, rings and hash index are the model, and what is held
// beyond it per series is the copies of each label set (the library's
// texts, key and views, the engine's label sets, the listings' values) and
// the label index. In vorlume_bench_heap beside the library's figures.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "alloc_hook.h"
#include "fixtures.h"
#include "storage/store.h"

namespace {

// The record type the store's append of whole series takes.
template <class F>
struct series_arg;
template <class C, class R, class A>
struct series_arg<R (C::*)(const std::vector<A> &)> {
    using type = A;
};
using Record = series_arg<decltype(&vs::Store::append_series)>::type;

// Fleet series i as remote write sends it: labels sorted, __name__ first.
Record fleet_series(uint32_t i, int64_t ts, double v) {
    Record r;
    r.labels = {{"__name__", fx::kFleetMetric},
                {"group", "g" + std::to_string(i % 10)},
                {"host", "h" + std::to_string(i / 100)},
                {"instance", "i" + std::to_string(i)},
                {"job", "fleet"}};
    r.samples = {{ts, v}};
    return r;
}

void BM_HeapFleetServerStore(benchmark::State &state) {
    if (!alloc_hook_available()) {
        state.SkipWithError("heap hook unavailable in sanitizer builds");
        return;
    }
    const uint32_t n = 100000, per_request = 2000;
    int64_t held = 0, model = 0, library = 0;
    for (auto _ : state) {
        // The requests are made before counting and freed after: only what
        // the store keeps (with the append's own kept batch) is counted.
        std::vector<std::vector<Record>> requests;
        for (uint32_t k = 0; k < fx::kFleetRing; k++)
            for (uint32_t at = 0; at < n; at += per_request) {
                std::vector<Record> req;
                for (uint32_t i = at; i < at + per_request; i++)
                    req.push_back(fleet_series(i, fx::kT0 + (int64_t)k * fx::kStepMs, (double)k));
                requests.push_back(std::move(req));
            }
        alloc_count_begin();
        {
            vs::Store store;
            std::string error;
            if (!store.open(n, fx::kFleetRing, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            for (const std::vector<Record> &req : requests)
                if (store.append_series(req).stored != req.size()) {
                    state.SkipWithError("append failed");
                    return;
                }
            held = alloc_count_end().bytes;
            store.exclusive([&](vorlume_db *db) {
                if (db->series_count != n) state.SkipWithError("series missing");
                // The library's own copies: key, label views, a raw text
                // kept apart, and the label index.
                for (uint32_t i = 0; i < db->series_count; i++) {
                    const series_t &s = db->series[i];
                    library += alloc_usable_size(s.key) + alloc_usable_size(s.labels);
                    if (s.raw_labels != s.labels_json) library += alloc_usable_size(s.raw_labels);
                }
                const label_index_t &ix = db->index;
                library += alloc_usable_size(ix.terms) + alloc_usable_size(ix.slots);
                for (uint32_t t = 0; t < ix.term_count; t++)
                    if (ix.terms[t].cap) library += alloc_usable_size(ix.terms[t].postings.many);
                model = (int64_t)db->max_series * (int64_t)sizeof(series_t) +
                        (int64_t)db->series_count * (int64_t)db->ring_capacity * (int64_t)sizeof(sample_t) +
                        (int64_t)db->hash_size * (int64_t)sizeof(uint32_t) + (int64_t)VL_INITIAL_RESULT_CAP;
            });
        }
    }
    state.counters["heap_bytes_per_series"] = (double)held / n;
    state.counters["beyond_model_per_series"] = (double)(held - model) / n;
    state.counters["library_copies_and_index_per_series"] = (double)library / n;
    state.counters["server_rest_per_series"] = (double)(held - model - library) / n;
    state.SetItemsProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_HeapFleetServerStore)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
