// Locked access to the store; see store.h for the rules.
#include "store.h"

#include <climits>

#include "catalog.h"
#include "vorlume.h"

namespace vs {

namespace {

// A label listing is cached per label name; a flood of distinct names must
// not grow the cache without bound.
constexpr size_t kMaxCachedValueListings = 4096;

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

std::string Store::label_names() {
    {
        std::lock_guard<std::mutex> lock(cache_mu_);
        if (names_.generation == generation_.load()) return names_.text;
    }
    uint64_t generation;
    std::vector<LabelSet> sets;
    {
        std::lock_guard<std::mutex> lock(mu_);
        generation = generation_.load();
        sets = select_label_sets(db_, SeriesFilter{});
    }
    std::string text = label_names_answer(sets, 0);
    std::lock_guard<std::mutex> lock(cache_mu_);
    names_ = Cached{generation, text};
    return text;
}

std::string Store::label_values(const std::string &label) {
    {
        std::lock_guard<std::mutex> lock(cache_mu_);
        auto it = values_.find(label);
        if (it != values_.end() && it->second.generation == generation_.load())
            return it->second.text;
    }
    uint64_t generation;
    std::vector<LabelSet> sets;
    {
        std::lock_guard<std::mutex> lock(mu_);
        generation = generation_.load();
        sets = select_label_sets(db_, SeriesFilter{});
    }
    std::string text = label_values_answer(sets, label, 0);
    std::lock_guard<std::mutex> lock(cache_mu_);
    if (values_.size() >= kMaxCachedValueListings) values_.clear();
    values_[label] = Cached{generation, text};
    return text;
}

IngestResult Store::ingest(const char *document, int64_t ts_ms) {
    IngestResult result;
    std::lock_guard<std::mutex> lock(mu_);
    result.samples = vorlume_ingest_snapshot_json(db_, document, ts_ms);
    if (result.samples < 0)
        result.error = vorlume_last_error();
    else
        generation_++;
    return result;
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
