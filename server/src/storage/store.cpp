// Shared and exclusive access to the store; see store.h for the rules.
#include "storage/store.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <shared_mutex>

#include <algorithm>
#include <climits>

#include "storage/catalog.h"
#include "internal.h"
#include "base/kept.h"
#include "base/params.h"
#include "base/texts.h"
#include "base/platform.h"
#include "vorlume.h"

namespace vs {

namespace {

// A request thread's batch that a huge document grew past this many samples
// is given back after it.
constexpr size_t kKeepBatchSamples = 1u << 16;

}  // namespace

RwLock::RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    rwlock_prefer_writers(&attr);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

RwLock::~RwLock() { pthread_rwlock_destroy(&rw_); }

Store::~Store() { close(); }

bool Store::open(uint32_t max_series, uint32_t ring_capacity, std::string *error, int64_t retention_ms) {
    std::unique_lock<RwLock> lock(lock_);
    // The table keeps identities; the samples are the history's.
    db_ = vorlume_create(max_series, 1);
    if (!db_) {
        *error = vorlume_last_error();
        return false;
    }
    history_.open(db_->max_series, ring_capacity ? ring_capacity : uint32_t{VL_DEFAULT_RING_CAPACITY},
                  retention_ms);
    hook_ = append_observer_t{on_sample, on_clear, this};
    set_append_observer(db_, &hook_);
    labels_.reset();
    labels_.sync(db_);
    return true;
}

void Store::on_sample(void *ctx, uint32_t index, const series_t *series, bool created, int64_t ts_ms,
                      double value) {
    auto *store = static_cast<Store *>(ctx);
    // The store's appends took the memory already; replay's may not have it.
    if (!store->history_.add(index, ts_ms, value)) store->lost_++;
    if (store->observer_.sample)
        store->observer_.sample(store->observer_.ctx, index, series, created, ts_ms, value);
}

void Store::on_clear(void *ctx) {
    auto *store = static_cast<Store *>(ctx);
    store->history_.clear();
    if (store->observer_.clear) store->observer_.clear(store->observer_.ctx);
}

void Store::close() {
    std::unique_lock<RwLock> lock(lock_);
    labels_.release(db_);
    vorlume_free(db_);
    db_ = nullptr;
    history_.close();
    generation_++;
}

// The keys of the two listings cannot meet: one is "names", the others
// begin with "values:". The listing is written under the shared lock, with
// the generation it belongs to.
std::string Store::label_names() {
    return listings_.get("names", generation_.load(), [this](uint64_t *generation) {
        bool cut = false;
        return success_body(promql_read([&](StoreSeriesSource &source) {
                                *generation = generation_.load();
                                return label_names_data(source, SeriesFilter{}, 0, &cut);
                            }),
                            {});
    });
}

std::string Store::label_values(const std::string &label) {
    return listings_.get("values:" + label, generation_.load(), [&](uint64_t *generation) {
        bool cut = false;
        return success_body(promql_read([&](StoreSeriesSource &source) {
                                *generation = generation_.load();
                                return label_values_data(source, SeriesFilter{}, label, 0, &cut);
                            }),
                            {});
    });
}

namespace {

void add_reading(void *ctx, const char *name, const char *labels, int64_t ts_ms, double value) {
    auto *batch = static_cast<AppendBatch *>(ctx);
    batch->add_series(name, labels ? labels : "");
    batch->add_sample(ts_ms, value);
}

// Each request thread reads its documents into a batch of its own, reused,
// and finds a batch's series into an index of its own (base/kept.h).

}  // namespace

IngestResult Store::ingest(const char *document, int64_t ts_ms) {
    IngestResult result;
    Kept<AppendBatch, Store> kept_batch;
    AppendBatch &batch = *kept_batch;
    batch.clear();
    if (snapshot_readings(document, ts_ms, add_reading, &batch) < 0) {
        result.error = vorlume_last_error();
        result.code = last_error_code();
        return result;
    }
    AppendCounts counts = append(batch);
    if (counts.unavailable) {
        result.unavailable = true;
        result.error = counts.error;
        return result;
    }
    result.samples = static_cast<int>(counts.stored);
    result.failed = static_cast<int>(counts.failed);
    if (counts.failed > 0) {
        result.error = counts.error;
        result.code = counts.code;
    }
    if (batch.samples().capacity() > kKeepBatchSamples) batch = AppendBatch();
    return result;
}

AppendCounts Store::append(AppendBatch &batch) {
    AppendCounts counts;
    std::unique_lock<RwLock> lock(lock_);
    // The same clock the store's append would read: the log holds the time.
    int64_t now = 0;
    for (AppendBatch::Sample &p : batch.samples())
        if (p.ts_ms <= 0) p.ts_ms = now ? now : (now = wall_clock_seconds_ms());
    if (journal_ && !batch.empty() && !journal_->record_appends(batch, &counts.error)) {
        counts.unavailable = true;
        return counts;
    }
    // Each series of the batch is found once, through the library's
    // raw-text cache (a labels text it has seen for the series is not read
    // again, pairs equal to its own are not canonicalised again), and its
    // samples appended to it by index.
    constexpr int kUnknown = -2;
    Kept<std::vector<int>, Store> kept_index;
    std::vector<int> &index = *kept_index;
    Kept<std::vector<label_arg_t>, Store> kept_pairs;
    std::vector<label_arg_t> &pairs = *kept_pairs;
    index.assign(batch.series().size(), kUnknown);
    for (const AppendBatch::Sample &p : batch.samples()) {
        int &idx = index[p.series];
        bool created = false;
        if (idx == kUnknown) {
            const AppendBatch::Series &s = batch.series()[p.series];
            if (s.pairs) {
                pairs.clear();
                AppendBatch::each_pair(batch.labels_bytes(s), s.pair_count,
                                       [&](std::string_view key, std::string_view value) {
                                           pairs.push_back({key.data(), key.size(), value.data(), value.size()});
                                       });
                idx = find_for_append_pairs(db_, batch.name(s), pairs.data(), pairs.size(), &created);
            } else {
                idx = find_for_append(db_, batch.name(s), batch.labels(s), &created);
            }
        }
        // The history's memory first: a sample it cannot hold is refused
        // (and the next one of the series tries again).
        const bool room = idx >= 0 && history_.prepare(static_cast<uint32_t>(idx));
        if (idx >= 0 && !room) set_failure(VL_ERR_NO_MEMORY, "out of memory for the samples of a series");
        if (!room) {
            if (counts.failed++ == 0) {
                counts.error = vorlume_last_error();
                counts.code = last_error_code();
                counts.first_failed = p.series;
            }
            continue;
        }
        append_to_series(db_, static_cast<uint32_t>(idx), created, p.ts_ms, p.value);
        counts.stored++;
    }
    labels_.sync(db_);
    generation_++;
    return counts;
}

AppendCounts Store::append_series(const std::vector<SeriesRecord> &series) {
    Kept<AppendBatch, Store> kept_batch;
    AppendBatch &batch = *kept_batch;
    batch.clear();
    Kept<std::vector<size_t>, Store> kept_origin;
    std::vector<size_t> &origin = *kept_origin;  // the request's series of each batch series
    origin.clear();
    uint64_t unnamed = 0;
    size_t first_unnamed = SIZE_MAX;
    for (size_t i = 0; i < series.size(); i++) {
        if (series[i].samples.empty()) continue;
        const std::string *name = series_name(series[i]);
        if (!name) {
            unnamed += series[i].samples.size();
            first_unnamed = std::min(first_unnamed, i);
            continue;
        }
        batch.add_series_by_pairs(*name);
        add_stored_pairs(series[i], &batch);
        origin.push_back(i);
        for (const RemoteSample &sample : series[i].samples) batch.add_sample(sample.ts_ms, sample.value);
    }
    AppendCounts counts = append(batch);
    if (!counts.unavailable && unnamed > 0) {
        // The first failure in the request's order names the error.
        if (counts.failed == 0 || first_unnamed < origin[counts.first_failed]) {
            counts.error = "a series without a metric name (__name__)";
            counts.code = VL_ERR_INVALID;
        }
        counts.failed += unnamed;
    }
    if (batch.samples().capacity() > kKeepBatchSamples) {
        batch = AppendBatch();
        std::vector<size_t>().swap(origin);
    }
    return counts;
}

bool Store::read_series(const RemoteQuery &query, std::vector<SeriesRecord> *out, std::string *error) {
    std::vector<promql::Matcher> matchers;
    for (const RemoteMatcher &m : query.matchers) {
        promql::Matcher pm;
        if (!promql::Matcher::make(m.type, m.name, m.value, &pm, error)) return false;
        matchers.push_back(std::move(pm));
    }
    return promql_read([&](StoreSeriesSource &source) {
        std::vector<uint32_t> refs;
        source.select_in_table_order(matchers, &refs);
        std::vector<promql::Sample> samples;
        for (uint32_t ref : refs) {
            samples.clear();
            source.samples(ref, query.start_ms, query.end_ms, &samples);
            if (samples.empty()) continue;
            SeriesRecord rs;
            for (const auto &[name, value] : labels_of(source.db()->series[ref]))
                rs.labels.emplace_back(name, value);
            rs.samples.reserve(samples.size());
            for (const promql::Sample &x : samples) rs.samples.push_back(RemoteSample{x.t, x.v});
            out->push_back(std::move(rs));
        }
        return true;
    });
}

void Store::set_observer(const append_observer_t *observer) {
    std::unique_lock<RwLock> lock(lock_);
    observer_ = observer ? *observer : append_observer_t{};
}

void Store::set_journal(Journal *journal) {
    std::unique_lock<RwLock> lock(lock_);
    journal_ = journal;
}

void Store::exclusive(const std::function<void(vorlume_db *)> &fn) {
    exclusive_with_history([&](vorlume_db *db, History *) { fn(db); });
}

void Store::exclusive_with_history(const std::function<void(vorlume_db *, History *)> &fn) {
    std::unique_lock<RwLock> lock(lock_);
    labels_.release(db_);  // fn may clear the table: its blocks are freed then
    fn(db_, &history_);
    labels_.sync(db_);
    generation_++;
}

StoreCounts Store::counts() {
    std::shared_lock<RwLock> lock(lock_);
    return StoreCounts{vorlume_series_count(db_), vorlume_total_samples(db_)};
}

}  // namespace vs
