// Snapshot ingestion against its floor: the same samples appended directly.
//
// The floor is recorded, not rebuilt: the suite is linked with
// --wrap=vorlume_append, so while a recording is on every append that the
// ingestion makes is copied (name, labels text, timestamp, value) on its way
// to the store. Replaying that list is exactly the appends of the document,
// with the same names and label texts, in the same order.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace {

struct recorded_t {
    std::string name, labels;
    int64_t ts_ms;
    double value;
};

std::vector<recorded_t> *g_recording = nullptr;

}  // namespace

extern "C" int __real_vorlume_append(vorlume_db *db, const char *name, const char *labels, int64_t ts_ms,
                                     double value);

extern "C" int __wrap_vorlume_append(vorlume_db *db, const char *name, const char *labels, int64_t ts_ms,
                                     double value) {
    if (__builtin_expect(g_recording != nullptr, 0))
        g_recording->push_back({name ? name : "", labels ? labels : "", ts_ms, value});
    return __real_vorlume_append(db, name, labels, ts_ms, value);
}

namespace {

constexpr int64_t kCallTs = fx::kT0;  // the call timestamp of the recording

// One recorded ingestion of a sample document: what it appends, with the
// entries that carried no timestamp of their own marked by kCallTs.
struct snapshot_fixture_t {
    const char *text = nullptr;
    std::vector<recorded_t> appends;
    int samples = -1;
};

bool same_store(const vorlume_db *a, const vorlume_db *b) {
    if (a->series_count != b->series_count || a->total_samples != b->total_samples) return false;
    for (uint32_t i = 0; i < a->series_count; i++) {
        const series_t &x = a->series[i], &y = b->series[i];
        if (strcmp(x.name, y.name) || strcmp(x.labels_json, y.labels_json) || x.count != y.count ||
            x.head != y.head || memcmp(x.samples, y.samples, x.count * sizeof(sample_t)))
            return false;
    }
    return true;
}

const snapshot_fixture_t *snapshot_fixture(const char *file) {
    static snapshot_fixture_t small, large;
    snapshot_fixture_t &f = strcmp(file, "small.json") == 0 ? small : large;
    if (f.text) return &f;
    f.text = fx::sample_document(file);
    if (!f.text) return nullptr;
    vorlume_db *ingested = vorlume_create(0, 0);
    g_recording = &f.appends;
    f.samples = vorlume_ingest_snapshot_json(ingested, f.text, kCallTs);
    g_recording = nullptr;
    // The replay must build exactly the store the ingestion built.
    vorlume_db *replayed = vorlume_create(0, 0);
    for (const recorded_t &r : f.appends)
        vorlume_append(replayed, r.name.c_str(), r.labels.c_str(), r.ts_ms, r.value);
    if (f.samples <= 0 || (size_t)f.samples != f.appends.size() || !same_store(ingested, replayed)) f.samples = -1;
    vorlume_free(ingested);
    vorlume_free(replayed);
    return &f;
}

// Ingests one document per iteration into a store that already holds its
// series, each call 15 s after the previous one.
// The recorded fixture of a sample document, or null after marking the
// benchmark as failed when the document is missing or its replay is wrong.
const snapshot_fixture_t *checked_fixture(benchmark::State &state, const char *file) {
    const snapshot_fixture_t *f = snapshot_fixture(file);
    if (f && f->samples >= 0) return f;
    state.SkipWithError(f ? "recorded appends do not rebuild the store" : "sample document missing");
    return nullptr;
}

void ingest_document(benchmark::State &state, const char *file) {
    const snapshot_fixture_t *f = checked_fixture(state, file);
    if (!f) return;
    vorlume_db *db = vorlume_create(0, 0);
    vorlume_ingest_snapshot_json(db, f->text, kCallTs);
    int64_t ts = kCallTs;
    int64_t stored = 0;
    for (auto _ : state) {
        ts += fx::kStepMs;
        stored += vorlume_ingest_snapshot_json(db, f->text, ts);
    }
    if (stored != (int64_t)f->samples * state.iterations()) state.SkipWithError("samples lost");
    state.SetItemsProcessed(stored);
    vorlume_free(db);
}

void BM_IngestSnapshotSmall(benchmark::State &state) { ingest_document(state, "small.json"); }
BENCHMARK(BM_IngestSnapshotSmall);

void BM_IngestSnapshotLarge(benchmark::State &state) { ingest_document(state, "large.json"); }
BENCHMARK(BM_IngestSnapshotLarge);

// The large document's appends, made directly: its floor.
void BM_AppendEquivalentLarge(benchmark::State &state) {
    const snapshot_fixture_t *f = checked_fixture(state, "large.json");
    if (!f) return;
    struct call_t {
        const char *name, *labels;
        int64_t ts_ms;  // 0: the call timestamp of the iteration
        double value;
    };
    std::vector<call_t> calls;
    for (const recorded_t &r : f->appends)
        calls.push_back({r.name.c_str(), r.labels.c_str(), r.ts_ms == kCallTs ? 0 : r.ts_ms, r.value});

    vorlume_db *db = vorlume_create(0, 0);
    vorlume_ingest_snapshot_json(db, f->text, kCallTs);
    int64_t ts = kCallTs;
    int64_t stored = 0;
    for (auto _ : state) {
        ts += fx::kStepMs;
        int32_t count = 0;
        for (const call_t &c : calls)
            if (vorlume_append(db, c.name, c.labels, c.ts_ms ? c.ts_ms : ts, c.value) == 0) count++;
        stored += count;
    }
    if (stored != (int64_t)f->samples * state.iterations()) state.SkipWithError("samples lost");
    state.SetItemsProcessed(stored);
    vorlume_free(db);
}
BENCHMARK(BM_AppendEquivalentLarge);

}  // namespace
