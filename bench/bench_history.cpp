// The server's samples in compressed chunks (server/src/storage/history.h)
// against the ring they replace: appends, and reads of the window a
// dashboard's instant rate reads (the last 20 samples of a 1,681-sample
// counter) and of an hour (240), each beside a floor that bisects a plain
// array of samples and copies the window, as the ring's reader did. The
// bytes a sample each takes are counters: per series type, of the chunks'
// bits and records.
#include <algorithm>
#include <random>
#include <vector>

#include "fixtures.h"
#include "storage/history.h"

namespace {

constexpr uint32_t kSeries = 1024;
constexpr uint32_t kSamples = 1681;  // 7 h at 15 s
constexpr int64_t kT0 = 1700000000000;

// A counter as the exporter's CPU seconds grow, a gauge's integer walk, a constant.
double value(int kind, uint32_t series, uint32_t i, std::mt19937_64 &rng, double *walk) {
    if (kind == 0) return 1e9 + series * 100 + 10.0 * i;
    if (kind == 1) return *walk += static_cast<double>(static_cast<int64_t>(rng() % 8193) - 4096) * 4096;
    return 1;
}

vs::History &filled(int kind) {
    static vs::History histories[3];
    static bool done[3];
    if (!done[kind]) {
        histories[kind].open(kSeries, 1700, 0);
        std::mt19937_64 rng(static_cast<uint64_t>(kind));
        std::vector<double> walk(kSeries, 8e9);
        for (uint32_t i = 0; i < kSamples; i++)
            for (uint32_t s = 0; s < kSeries; s++) {
                histories[kind].prepare(s);
                histories[kind].append(s, kT0 + 15000 * int64_t{i}, value(kind, s, i, rng, &walk[s]));
            }
        done[kind] = true;
    }
    return histories[kind];
}

const std::vector<std::vector<vs::promql::Sample>> &plain() {
    static std::vector<std::vector<vs::promql::Sample>> rings;
    if (rings.empty()) {
        rings.resize(kSeries);
        for (uint32_t s = 0; s < kSeries; s++)
            for (uint32_t i = 0; i < kSamples; i++)
                rings[s].push_back({kT0 + 15000 * int64_t{i}, 1e9 + s * 100 + 10.0 * i});
    }
    return rings;
}

void read_tail(benchmark::State &state, bool chunks) {
    const uint32_t window = static_cast<uint32_t>(state.range(0));
    const int64_t last = kT0 + 15000 * int64_t{kSamples - 1}, mint = last - 15000 * int64_t{window - 1};
    vs::History &h = filled(0);
    const auto &rings = plain();
    std::vector<vs::promql::Sample> out;
    uint64_t items = 0, check = 0;
    for (auto _ : state) {
        for (uint32_t s = 0; s < kSeries; s++) {
            out.clear();
            if (chunks) {
                h.samples(s, mint, last, &out);
            } else {
                const auto &r = rings[s];
                auto from = std::lower_bound(r.begin(), r.end(), mint,
                                             [](const vs::promql::Sample &p, int64_t t) { return p.t < t; });
                auto to = std::upper_bound(from, r.end(), last,
                                           [](int64_t t, const vs::promql::Sample &p) { return t < p.t; });
                out.insert(out.end(), from, to);
            }
            items += out.size();
            check += static_cast<uint64_t>(out.back().v);
        }
    }
    if (items != uint64_t{window} * kSeries * state.iterations()) state.SkipWithError("wrong sample count");
    benchmark::DoNotOptimize(check);
    state.SetItemsProcessed(static_cast<int64_t>(items));
}

void BM_HistoryReadTail(benchmark::State &state) { read_tail(state, true); }
BENCHMARK(BM_HistoryReadTail)->Arg(20)->Arg(240);

void BM_FloorCopyTail(benchmark::State &state) { read_tail(state, false); }
BENCHMARK(BM_FloorCopyTail)->Arg(20)->Arg(240);

// Appends of a counter to 1,024 series in turn, and their bytes a sample
// per series type.
void BM_HistoryAppend(benchmark::State &state) {
    uint64_t items = 0;
    for (auto _ : state) {
        vs::History h;
        h.open(kSeries, 1700, 0);
        for (uint32_t i = 0; i < 240; i++)
            for (uint32_t s = 0; s < kSeries; s++) {
                h.prepare(s);
                h.append(s, kT0 + 15000 * int64_t{i}, 1e9 + s * 100 + 10.0 * i);
            }
        items += 240 * kSeries;
    }
    state.SetItemsProcessed(static_cast<int64_t>(items));
    const char *names[] = {"counter_B", "gauge_B", "constant_B"};
    for (int kind = 0; kind < 3; kind++) {
        const vs::HistoryFigures f = filled(kind).figures();
        state.counters[names[kind]] = static_cast<double>(f.bytes) / static_cast<double>(f.held);
    }
}
BENCHMARK(BM_HistoryAppend)->Unit(benchmark::kMillisecond);

}  // namespace
