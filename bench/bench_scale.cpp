// Scenarios of scale: selectors over stores of 1k to 1M series, where a
// query's cost should follow what it selects rather than what the store
// holds, and range queries over the newest and the oldest data of a big
// ring, where it should not depend on how far back the window lies.
//
// The fleet store at n series (fixtures.h): one metric, four labels, one
// of them unique to the series and one shared by a tenth of them, rings of
// 16 samples 15 s apart (enough for a 1m rate; the 1M store fits the
// machine, and selection does not read the rings). One store is kept at a
// time, built on first use by the scenarios of its
// size, which run together. VORLUME_BENCH_MAX_SERIES leaves out the sizes
// above it (the test suite's short pass runs only the small ones).
//
// The seek store: 10 series of seek_bytes_total with rings of 100,000
// samples 15 s apart, full; a 60-point range rate over the newest and over
// the oldest 15 minutes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fixtures.h"

namespace {

using fx::kFleetMetric;
using fx::kFleetRing;
constexpr int64_t kFleetLastMs = fx::kT0 + (kFleetRing - 1) * fx::kStepMs;

// The fleet store of n series, built on first use; n = 0 releases it.
vorlume_db *fleet_store(uint32_t n) {
    static vorlume_db *db = nullptr;
    static uint32_t size = 0;
    if (db && size == n) return db;
    vorlume_free(db);
    db = nullptr;
    size = n;
    if (n == 0) return nullptr;
    db = vorlume_create(n, kFleetRing);
    if (!db) abort();
    fx::fill_fleet(db, n);
    if (vorlume_series_count(db) != n) abort();
    return db;
}

void BM_FleetSelect(benchmark::State &state, uint32_t n, std::string query, size_t want) {
    vorlume_db *db = fleet_store(n);
    auto q = [db, &query] { return vorlume_query(db, query.c_str(), kFleetLastMs); };
    fx::run_answers(state, q, fx::vector_elements(q()) == want, (int64_t)want);
}

// Creating n series, one sample each, into an empty store: the cost of a
// series creation, index entries included.
void BM_FleetCreate(benchmark::State &state, uint32_t n) {
    fleet_store(0);  // its scenarios have run: one store of this size at a time
    char labels[128];
    uint64_t created = 0;
    for (auto _ : state) {
        state.PauseTiming();
        vorlume_db *db = vorlume_create(n, kFleetRing);
        state.ResumeTiming();
        for (uint32_t i = 0; i < n; i++) {
            fx::fleet_labels(labels, sizeof labels, i);
            vorlume_append(db, kFleetMetric, labels, fx::kT0, 1.0);
        }
        state.PauseTiming();
        created += vorlume_series_count(db);
        vorlume_free(db);
        state.ResumeTiming();
    }
    if (created != (uint64_t)n * state.iterations()) state.SkipWithError("series not created");
    state.SetItemsProcessed((int64_t)created);
}

constexpr uint32_t kSeekSeries = 10;
constexpr uint32_t kSeekRing = 100000;
constexpr int64_t kSeekLastMs = fx::kT0 + (int64_t)(kSeekRing - 1) * fx::kStepMs;
constexpr int64_t kSeekSpanMs = 59 * fx::kStepMs;  // 60 points

vorlume_db *seek_store() {
    static vorlume_db *db = nullptr;
    if (db) return db;
    db = vorlume_create(kSeekSeries, kSeekRing);
    if (!db) abort();
    char labels[32];
    for (uint32_t k = 0; k < kSeekRing; k++) {
        for (uint32_t i = 0; i < kSeekSeries; i++) {
            snprintf(labels, sizeof labels, "{\"disk\":\"d%u\"}", i);
            if (vorlume_append(db, "seek_bytes_total", labels, fx::kT0 + (int64_t)k * fx::kStepMs,
                               (double)k * (i + 1)) != 0)
                abort();
        }
    }
    return db;
}

// A 60-point range rate ending at `end`; items are the points.
void BM_Seek(benchmark::State &state, int64_t end) {
    vorlume_db *db = seek_store();
    auto q = [db, end] {
        return vorlume_query_range(db, "rate(seek_bytes_total[1m])", end - kSeekSpanMs, end, fx::kStepMs);
    };
    const int64_t points = (int64_t)kSeekSeries * 60;
    fx::run_answers(state, q, fx::matrix_points(q()) == points, points);
}

// Registered size by size, so that each fleet store is built once.
int register_scale() {
    const char *env = getenv("VORLUME_BENCH_MAX_SERIES");
    const uint64_t max = env && *env ? strtoull(env, nullptr, 10) : UINT64_MAX;
    const struct {
        uint32_t n;
        const char *tag;
    } sizes[] = {{1000, "1k"}, {10000, "10k"}, {100000, "100k"}, {1000000, "1M"}};
    for (const auto &sz : sizes) {
        if (sz.n > max) continue;
        const uint32_t n = sz.n;
        const std::string one = std::string(kFleetMetric) + "{instance=\"i" + std::to_string(n / 2) + "\"}";
        const std::string tenth = std::string(kFleetMetric) + "{group=\"g3\"}";
        const std::string sum_rate = std::string("sum(rate(") + kFleetMetric + "{group=\"g3\"}[1m]))";
        benchmark::RegisterBenchmark((std::string("BM_FleetOneMatch_") + sz.tag).c_str(), BM_FleetSelect, n, one,
                                     1);
        benchmark::RegisterBenchmark((std::string("BM_FleetTenth_") + sz.tag).c_str(), BM_FleetSelect, n, tenth,
                                     n / 10);
        benchmark::RegisterBenchmark((std::string("BM_FleetSumRate_") + sz.tag).c_str(), BM_FleetSelect, n,
                                     sum_rate, 1);
        benchmark::RegisterBenchmark((std::string("BM_FleetCreate_") + sz.tag).c_str(), BM_FleetCreate, n)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_SeekRangeNewest", BM_Seek, kSeekLastMs);
    benchmark::RegisterBenchmark("BM_SeekRangeOldest", BM_Seek, fx::kT0 + kSeekSpanMs);
    return 0;
}
const int registered = register_scale();

}  // namespace
