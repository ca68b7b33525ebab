// The server's data directory (server/src/datadir.h) against the same work
// without one: ingestion of the large document through the server's store
// with its log (fsync once a second) and without, and a checkpoint and a
// load of a full default store beside writing and reading its bytes plainly.
// The directories live under TMPDIR (or /tmp), on whatever disk holds it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "storage/datadir.h"
#include "fixtures.h"
#include "ops/stats.h"
#include "storage/store.h"

namespace {

constexpr int64_t kIngestTs = 1700000000000;

std::string fresh_dir() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlume-bench-disk.XXXXXX";
    if (!mkdtemp(tmpl.data())) return {};
    return tmpl;
}

vs::DataDirConfig config_for(const std::string &dir) {
    vs::DataDirConfig c;
    c.dir = dir;
    c.limits = vs::FileLimits{fx::kSeries, fx::kRing};
    c.fsync = vs::FsyncPolicy::interval;
    c.checkpoint_seconds = 86400;  // only when a scenario asks for one
    return c;
}

void ingest_large(benchmark::State &state, bool with_log) {
    const char *doc = fx::sample_document("large.json");
    std::string dir = with_log ? fresh_dir() : std::string();
    if (!doc || (with_log && dir.empty())) {
        state.SkipWithError("sample document or temporary directory missing");
        return;
    }
    vs::Store store;
    std::string error;
    store.open(0, 0, &error);
    vs::DiskCounters counters;
    std::unique_ptr<vs::DataDir> data;
    if (with_log) {
        data = std::make_unique<vs::DataDir>(store, counters, config_for(dir));
        if (!data->open(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        data->load();
    }
    int64_t ts = kIngestTs, stored = 0, per_doc = store.ingest(doc, ts).samples;
    for (auto _ : state) {
        ts += fx::kStepMs;
        stored += store.ingest(doc, ts).samples;
    }
    if (per_doc <= 0 || stored != per_doc * (int64_t)state.iterations()) state.SkipWithError("samples lost");
    state.SetItemsProcessed(stored);
    if (with_log) {
        state.counters["log_bytes"] = (double)counters.log_bytes.load();
        data->close();
        data.reset();
        std::filesystem::remove_all(dir);
    }
}

// The large document into the server's store, without a data directory.
void BM_IngestLargeMemory(benchmark::State &state) { ingest_large(state, false); }
BENCHMARK(BM_IngestLargeMemory);

// The same with every document logged first (--wal-fsync interval).
void BM_IngestLargeDataDir(benchmark::State &state) { ingest_large(state, true); }
BENCHMARK(BM_IngestLargeDataDir);

// Checkpoints of a full default store: image, new segment, temporary file,
// fsync, rename, directory fsync.
void BM_CheckpointFullStore(benchmark::State &state) {
    std::string dir = fresh_dir();
    vs::Store store;
    std::string error;
    store.open(0, 0, &error);
    store.exclusive([](vorlume_db *db) { fx::fill_full(db); });
    vs::DiskCounters counters;
    auto data = std::make_unique<vs::DataDir>(store, counters, config_for(dir));
    if (dir.empty() || !data->open(&error)) {
        state.SkipWithError("cannot use a temporary data directory");
        return;
    }
    data->load();
    bool ok = true;
    for (auto _ : state) ok = ok && data->checkpoint("benchmark");
    if (!ok) state.SkipWithError("a checkpoint failed");
    state.SetItemsProcessed((int64_t)state.iterations());
    data->close();
    data.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CheckpointFullStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// Its floor: the same number of bytes written to a new file, fsynced,
// renamed, the directory fsynced.
void BM_FloorWriteImage(benchmark::State &state) {
    std::string dir = fresh_dir();
    const std::string bytes(image_size(fx::full_store()) + 44, 'x');
    bool ok = !dir.empty();
    for (auto _ : state) {
        int fd = open((dir + "/f.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok = ok && fd >= 0 && write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size() && fdatasync(fd) == 0;
        close(fd);
        ok = ok && rename((dir + "/f.tmp").c_str(), (dir + "/f").c_str()) == 0;
        int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ok = ok && fsync(d) == 0;
        close(d);
    }
    if (!ok) state.SkipWithError("writing failed");
    state.SetItemsProcessed((int64_t)state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FloorWriteImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up loads of a full default store's checkpoint: reading the file,
// checking it and rebuilding every series (timed by the loader itself, the
// start-up checkpoint after it left out).
void BM_LoadFullStore(benchmark::State &state) {
    std::string dir = fresh_dir();
    std::string error;
    {
        vs::Store store;
        store.open(0, 0, &error);
        store.exclusive([](vorlume_db *db) { fx::fill_full(db); });
        vs::DiskCounters counters;
        vs::DataDir data(store, counters, config_for(dir));
        if (dir.empty() || !data.open(&error)) {
            state.SkipWithError("cannot use a temporary data directory");
            return;
        }
        data.load();
        data.checkpoint("benchmark");  // the store was filled behind the log's back
    }
    bool ok = true;
    for (auto _ : state) {
        vs::Store store;
        store.open(0, 0, &error);
        vs::DiskCounters counters;
        vs::DataDir data(store, counters, config_for(dir));
        ok = ok && data.open(&error);
        data.load();
        state.SetIterationTime(counters.replay_seconds.load());
        ok = ok && store.counts().samples == (uint64_t)fx::kSeries * fx::kRing;
    }
    if (!ok) state.SkipWithError("the store did not load whole");
    state.SetItemsProcessed((int64_t)state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadFullStore)->Unit(benchmark::kMillisecond)->UseManualTime();

// Its floor: reading the checkpoint's bytes back from the page cache.
void BM_FloorReadImage(benchmark::State &state) {
    std::string dir = fresh_dir();
    const std::string bytes(image_size(fx::full_store()) + 44, 'x');
    const std::string path = dir + "/f";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    close(fd);
    std::string back;
    for (auto _ : state) {
        back.assign(bytes.size(), '\0');
        fd = open(path.c_str(), O_RDONLY);
        ok = ok && fd >= 0 && read(fd, back.data(), back.size()) == (ssize_t)back.size();
        close(fd);
    }
    if (!ok || back != bytes) state.SkipWithError("reading failed");
    state.SetItemsProcessed((int64_t)state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FloorReadImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
