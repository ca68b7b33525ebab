// Locked access to the store; see store.h for the rules.
#include "store.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "catalog.h"
#include "internal.h"
#include "vorlume.h"

namespace vs {

namespace {

// A label listing is cached per label name; a flood of distinct names must
// not grow the cache without bound, in entries or in bytes.
constexpr size_t kMaxCachedListings = 4096;
constexpr size_t kMaxCachedBytes = 16u << 20;

// The store's ring: 1440 samples unless told, each a 64-bit time and a double.
constexpr uint64_t kDefaultRing = 1440;
constexpr size_t kSampleBytes = sizeof(int64_t) + sizeof(double);

// Selects every series: the name of none is the empty text.
constexpr const char *kEverySeries = "{__name__!=\"\"}";

// The answer text, or the empty text when it is not in the handle's
// response buffer: then the buffer could not grow, and the answer is "{}"
// or cut in the library's fallback.
std::string answer_text(const vorlume_db *db, const char *answer) {
    if (!db || answer != db->result_buf) return std::string();
    return answer;
}

// Elements of an instant answer: each has a "metric" member whose value is
// an object (a label value is a string, so a label named "metric" never
// reads so).
uint64_t count_elements(const char *answer) {
    uint64_t n = 0;
    for (const char *p = strstr(answer, "\"metric\""); p; p = strstr(p + 1, "\"metric\"")) {
        const char *q = p + 8;
        while (*q == ' ' || *q == '\n') q++;
        if (*q++ != ':') continue;
        while (*q == ' ' || *q == '\n') q++;
        n += *q == '{';
    }
    return n;
}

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
    return answer_text(db_, vorlume_query(db_, expr.c_str(), time_ms));
}

std::string Store::query_range(const std::string &expr, int64_t start_ms, int64_t end_ms,
                               int64_t step_ms, uint64_t max_samples, bool *too_many) {
    std::lock_guard<std::mutex> lock(mu_);
    // Selection does not depend on time, so the instant answer has as many
    // elements as the range answer; counted under the same lock, it is the
    // count of the answer that follows.
    *too_many = false;
    const uint64_t points = (static_cast<uint64_t>(end_ms) - static_cast<uint64_t>(start_ms)) /
                                static_cast<uint64_t>(step_ms) + 1;
    const uint64_t series = count_elements(vorlume_query(db_, expr.c_str(), end_ms));
    if (series > 0 && points > max_samples / series) {
        *too_many = true;
        return std::string();
    }
    return answer_text(db_, vorlume_query_range(db_, expr.c_str(), start_ms, end_ms, step_ms));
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
    const size_t bytes = key.size() + text.size();
    if (text.empty() || bytes > kMaxCachedBytes) return text;
    std::lock_guard<std::mutex> lock(cache_mu_);
    auto it = listings_.find(key);
    if (it != listings_.end()) {
        listings_bytes_ -= it->first.size() + it->second.text.size();
        listings_.erase(it);
    }
    if (listings_.size() >= kMaxCachedListings || listings_bytes_ + bytes > kMaxCachedBytes) {
        listings_.clear();
        listings_bytes_ = 0;
    }
    listings_.emplace(key, Cached{generation, text});
    listings_bytes_ += bytes;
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
    int32_t failed = 0;
    result.samples = ingest_snapshot(db_, document, ts_ms, &failed);
    result.failed = failed;
    if (result.samples < 0 || failed > 0) result.error = vorlume_last_error();
    if (result.samples < 0) {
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
    std::string text = answer_text(db_, vorlume_query(db_, kEverySeries, INT64_MAX));
    *counts = StoreCounts{vorlume_series_count(db_), vorlume_total_samples(db_)};
    return text;
}

}  // namespace vs
