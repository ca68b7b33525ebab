// Shared fixtures of the benchmark suite: the default limits, the rotation of
// two-label texts, the full store and the sample documents.
#ifndef VORLUME_BENCH_FIXTURES_H
#define VORLUME_BENCH_FIXTURES_H

#include <benchmark/benchmark.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "internal.h"

namespace fx {

constexpr uint32_t kSeries = VL_DEFAULT_MAX_SERIES;   // 1024
constexpr uint32_t kRing = VL_DEFAULT_RING_CAPACITY;  // 1440
constexpr uint32_t kCores = 256;
constexpr uint32_t kModes = 4;          // kCores * kModes == kSeries
constexpr int64_t kT0 = 1700000000000;  // first sample, ms
constexpr int64_t kStepMs = 15000;      // samples 15 s apart
constexpr int64_t kLastMs = kT0 + (int64_t)(kRing - 1) * kStepMs;
constexpr const char *kMetric = "windows_cpu_time_total";

static_assert(kCores * kModes == kSeries, "one series per core and mode");

// The 1024 labels texts {"core":"N","mode":"M"}, core-major, and their modes.
const char *labels_text(uint32_t i);
const char *mode_of(uint32_t i);

// A default store holding kSeries series of kMetric, one per labels text in
// rotation order, each ring full: kRing samples 15 s apart ending at kLastMs,
// counters growing by pseudo-random amounts so that rates have full-length
// value texts. Built once, on first use; never changed afterwards.
vorlume_db *full_store();

// Fills db exactly as full_store() is filled.
void fill_full(vorlume_db *db);

// The fleet of the scale scenarios: n series of kFleetMetric with rings of
// kFleetRing samples, series i labelled {"group":"g<i % 10>","host":
// "h<i / 100>","instance":"i<i>","job":"fleet"}.
constexpr uint32_t kFleetRing = 16;
constexpr const char *kFleetMetric = "fleet_cpu_seconds_total";

// Labels text of fleet series i into out (128 bytes are enough).
void fleet_labels(char *out, size_t cap, uint32_t i);

// Fills a store created with kFleetRing and at least n series with n
// series, sample-major as a scraper feeds it, rings full.
void fill_fleet(vorlume_db *db, uint32_t n);

// Contents of examples/data/<name>, or null when the file is missing.
// Loaded once per name and kept for the life of the process.
const char *sample_document(const char *name);

// FNV-1a over a text, for checking that an answer stays the same.
uint32_t fnv1a(const char *text, size_t n);

// The "result" array of an answer, or null unless it is a success.
yyjson_val *answer_result(yyjson_doc *doc);

// Points in a matrix result (elements times their values), -1 when not one.
int64_t matrix_points(const std::string &answer);

// Elements of a vector result.
size_t vector_elements(const std::string &answer);

// Runs query() once per iteration; every answer must have the length and
// the checksum of the first, which has been checked by `valid`.
template <class Query>
void run_answers(benchmark::State &state, Query query, bool valid, int64_t items_per_answer) {
    if (!valid) {
        state.SkipWithError("unexpected answer");
        return;
    }
    std::string first = query();
    const uint32_t sum = fnv1a(first.data(), first.size());
    size_t len_mismatch = 0;
    for (auto _ : state) {
        const char *a = query();
        len_mismatch |= strlen(a) ^ first.size();
    }
    const char *last = query();
    if (len_mismatch || fnv1a(last, strlen(last)) != sum) state.SkipWithError("answer changed");
    state.SetItemsProcessed(items_per_answer * state.iterations());
}

}  // namespace fx

#endif
