// Locked access to the store; see store.h for the rules.
#include "store.h"

#include <climits>
#include <cstdlib>

#include "catalog.h"
#include "internal.h"
#include "vorlume.h"

namespace vs {

namespace {

// A label listing is cached per label name; a flood of distinct names must
// not grow the cache without bound.
constexpr size_t kMaxCachedListings = 4096;

// The store's ring: 1440 samples unless told, each a 64-bit time and a double.
constexpr uint64_t kDefaultRing = 1440;
constexpr size_t kSampleBytes = sizeof(int64_t) + sizeof(double);

// Selects every series: the name of none is the empty text.
constexpr const char *kEverySeries = "{__name__!=\"\"}";

}  // namespace

Store::~Store() { close(); }

bool Store::open(uint32_t max_series, uint32_t ring_capacity, std::string *error) {
    std::lock_guard<std::mutex> lock(mu_);
    db_ = vorlume_create(max_series, ring_capacity);
    if (!db_) {
        *error = vorlume_last_error();
        return false;
    }
    // The store takes each series' ring when the series is first seen, so a
    // ring size the machine cannot give would only show as every append
    // failing. One ring, taken as the library takes it and given back at
    // once, tells now.
    const uint64_t samples = ring_capacity ? ring_capacity : kDefaultRing;
    void *ring = std::calloc(samples, kSampleBytes);
    if (!ring) {
        vorlume_free(db_);
        db_ = nullptr;
        *error = "no memory for a ring of " + std::to_string(samples) + " samples (" +
                 std::to_string(samples * kSampleBytes) + " bytes)";
        return false;
    }
    std::free(ring);
    return true;
}

void Store::close() {
    std::lock_guard<std::mutex> lock(mu_);
    vorlume_free(db_);
    db_ = nullptr;
    generation_++;
}

std::string Store::query(const std::string &expr, int64_t time_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    return vorlume_query(db_, expr.c_str(), time_ms);
}

std::string Store::query_range(const std::string &expr, int64_t start_ms, int64_t end_ms,
                               int64_t step_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    return vorlume_query_range(db_, expr.c_str(), start_ms, end_ms, step_ms);
}

std::string Store::cached_listing(const std::string &key, const std::function<std::string()> &fetch) {
    {
        std::lock_guard<std::mutex> lock(cache_mu_);
        auto it = listings_.find(key);
        if (it != listings_.end() && it->second.generation == generation_.load()) return it->second.text;
    }
    uint64_t generation;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mu_);
        generation = generation_.load();
        text = fetch();
    }
    std::lock_guard<std::mutex> lock(cache_mu_);
    if (listings_.size() >= kMaxCachedListings) listings_.clear();
    listings_[key] = Cached{generation, text};
    return text;
}

// The keys of the two listings cannot meet: one is "names", the others
// begin with "values:".
std::string Store::label_names() {
    return cached_listing("names", [this] { return label_names_answer(select_label_sets(db_, SeriesFilter{}), 0); });
}

std::string Store::label_values(const std::string &label) {
    return cached_listing("values:" + label, [&] {
        return label_values_answer(select_label_sets(db_, SeriesFilter{}), label, 0);
    });
}

IngestResult Store::ingest(const char *document, int64_t ts_ms) {
    IngestResult result;
    std::lock_guard<std::mutex> lock(mu_);
    if (journal_) {
        // The journal must hold the time the store will stamp.
        if (ts_ms <= 0) ts_ms = wall_clock_seconds_ms();
        if (!journal_->record(document, ts_ms, &result.error)) {
            result.unavailable = true;
            return result;
        }
    }
    result.samples = vorlume_ingest_snapshot_json(db_, document, ts_ms);
    if (result.samples < 0) {
        result.error = vorlume_last_error();
        if (journal_) journal_->retract();
    } else {
        generation_++;
    }
    return result;
}

void Store::set_journal(Journal *journal) {
    std::lock_guard<std::mutex> lock(mu_);
    journal_ = journal;
}

void Store::exclusive(const std::function<void(vorlume_db *)> &fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn(db_);
    generation_++;
}

StoreCounts Store::counts() {
    std::lock_guard<std::mutex> lock(mu_);
    return StoreCounts{vorlume_series_count(db_), vorlume_total_samples(db_)};
}

std::string Store::newest_samples(StoreCounts *counts) {
    std::lock_guard<std::mutex> lock(mu_);
    // At the latest possible time every series rests on its newest sample.
    std::string text = vorlume_query(db_, kEverySeries, INT64_MAX);
    *counts = StoreCounts{vorlume_series_count(db_), vorlume_total_samples(db_)};
    return text;
}

}  // namespace vs
