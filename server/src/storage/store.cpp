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
#include "storage/wal.h"
#include "base/params.h"
#include "base/texts.h"
#include "base/platform.h"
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

// The calling thread's answer buffer, freed when the thread ends.
struct AnswerBuffer {
    char *buf = nullptr;
    uint64_t cap = 0;
    ~AnswerBuffer() { std::free(buf); }
};
thread_local AnswerBuffer t_answer;

constexpr const char *kNameLabel = "__name__";

// The metric name and labels text of a series as the store takes them.
bool series_identity(const RemoteSeries &s, std::string *name, std::string *labels) {
    name->clear();
    bool named = false;
    *labels = "{";
    for (const auto &[key, value] : s.labels) {
        if (key == kNameLabel) {
            *name = value;
            named = true;
            continue;
        }
        if (value.empty()) continue;
        if (labels->size() > 1) *labels += ',';
        *labels += '"';
        json_escape_append(labels, key);
        *labels += "\":\"";
        json_escape_append(labels, value);
        *labels += '"';
    }
    *labels += '}';
    return named && !name->empty();
}

}  // namespace

namespace {

bool selects(const RemoteQuery &q, const SeriesLabels &labels) {
    for (const RemoteMatcher &m : q.matchers) {
        std::string_view have;
        for (const auto &[key, value] : labels)
            if (key == m.name) have = value;
        if (m.type == MatchType::eq ? have != m.value : m.type == MatchType::neq ? have == m.value : true)
            return false;
    }
    return true;
}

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

bool Store::open(uint32_t max_series, uint32_t ring_capacity, std::string *error) {
    std::unique_lock<RwLock> lock(lock_);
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
    std::unique_lock<RwLock> lock(lock_);
    vorlume_free(db_);
    db_ = nullptr;
    generation_++;
}

std::string Store::read_answer(const std::function<const char *(const vorlume_db *, answer_out_t *)> &write) {
    AnswerBuffer &mine = t_answer;
    answer_out_t out = {};
    out.buf = mine.buf;
    out.cap = mine.cap;
    out.growable = true;
    out.layout = VL_LAYOUT_COMPACT;
    const char *answer;
    {
        std::shared_lock<RwLock> lock(lock_);
        answer = write(db_, &out);
    }
    mine.buf = out.buf;
    mine.cap = out.cap;
    std::string text = answer ? std::string(answer, out.len) : std::string();
    if (mine.cap > kKeepAnswerBytes) {
        std::free(mine.buf);
        mine.buf = nullptr;
        mine.cap = 0;
    }
    return text;
}

uint64_t Store::thread_buffer_bytes() { return t_answer.cap; }

std::string Store::query(const std::string &expr, int64_t time_ms) {
    return read_answer(
        [&](const vorlume_db *db, answer_out_t *out) { return answer_query(db, expr.c_str(), time_ms, out); });
}

std::string Store::query_range(const std::string &expr, int64_t start_ms, int64_t end_ms, int64_t step_ms,
                               uint64_t max_samples, bool *too_many) {
    *too_many = false;
    const uint64_t points = (static_cast<uint64_t>(end_ms) - static_cast<uint64_t>(start_ms)) /
                                static_cast<uint64_t>(step_ms) +
                            1;
    std::string text = read_answer([&](const vorlume_db *db, answer_out_t *out) -> const char * {
        // Counted under the same lock, it is the count of the answer that
        // follows.
        const uint64_t series = answer_elements(db, expr.c_str());
        if (series > 0 && points > max_samples / series) {
            *too_many = true;
            return nullptr;
        }
        return answer_query_range(db, expr.c_str(), start_ms, end_ms, step_ms, out);
    });
    return *too_many ? std::string() : text;
}

std::string Store::cached_listing(const std::string &key, const std::function<std::string(uint64_t *)> &fetch) {
    {
        std::lock_guard<std::mutex> lock(cache_mu_);
        auto it = listings_.find(key);
        if (it != listings_.end() && it->second.generation == generation_.load()) return it->second.text;
    }
    // Readers that miss at once each make the listing; a newer one kept
    // meanwhile stays.
    uint64_t generation = 0;
    std::string text = fetch(&generation);
    const size_t bytes = key.size() + text.size();
    if (text.empty() || bytes > kMaxCachedBytes) return text;
    std::lock_guard<std::mutex> lock(cache_mu_);
    auto it = listings_.find(key);
    if (it != listings_.end()) {
        if (it->second.generation > generation) return text;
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
// begin with "values:". The listing is written under the shared lock, with
// the generation it belongs to.
std::string Store::label_names() {
    return cached_listing("names", [this](uint64_t *generation) {
        bool cut = false;
        return success_body(read([&](const vorlume_db *db) {
                                *generation = generation_.load();
                                return label_names_data(db, SeriesFilter{}, 0, &cut);
                            }),
                            {});
    });
}

std::string Store::label_values(const std::string &label) {
    return cached_listing("values:" + label, [&](uint64_t *generation) {
        bool cut = false;
        return success_body(read([&](const vorlume_db *db) {
                                *generation = generation_.load();
                                return label_values_data(db, SeriesFilter{}, label, 0, &cut);
                            }),
                            {});
    });
}

IngestResult Store::ingest(const char *document, int64_t ts_ms) {
    IngestResult result;
    std::unique_lock<RwLock> lock(lock_);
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
    if (result.samples < 0 || failed > 0) {
        result.error = vorlume_last_error();
        result.code = last_error_code();
    }
    if (result.samples < 0) {
        if (journal_) journal_->retract();
    } else {
        generation_++;
    }
    return result;
}

AppendCounts Store::append_series(const std::vector<RemoteSeries> &series) {
    // Each series is found once by its pairs and its samples appended to it
    // by index: no labels text is built or read, but for the journal's
    // record. The pairs are the labels but __name__ and those with empty
    // values; a text that is not UTF-8 is mended as a JSON text of it was.
    struct Identity {
        const std::string *name = nullptr;  // the last __name__; null or empty: none
        std::vector<label_arg_t> pairs;
    };
    std::vector<Identity> ids(series.size());
    std::deque<std::string> mended;  // the few mended texts, kept (unmoved) while appending
    auto text_of = [&](const std::string &text) -> std::string_view {
        if (utf8_valid(text)) return text;
        bool changed = false;
        std::string m = utf8_mended(text, &changed);
        if (!changed) return text;
        mended.push_back(std::move(m));
        return mended.back();
    };
    for (size_t i = 0; i < series.size(); i++) {
        for (const auto &[key, value] : series[i].labels) {
            if (key == kNameLabel) {
                ids[i].name = &value;
                continue;
            }
            if (value.empty()) continue;
            std::string_view k = text_of(key), v = text_of(value);
            ids[i].pairs.push_back(label_arg_t{k.data(), k.size(), v.data(), v.size()});
        }
        if (ids[i].name && ids[i].name->empty()) ids[i].name = nullptr;
    }
    AppendCounts counts;
    std::unique_lock<RwLock> lock(lock_);
    bool journaled = false;
    if (journal_) {
        // The appends go to the journal as they will be made, so a replay
        // makes them again.
        std::string record, name, labels;
        for (size_t i = 0; i < series.size(); i++) {
            if (!series_identity(series[i], &name, &labels) || series[i].samples.empty()) continue;
            put_appends_series(&record, name, labels, static_cast<uint32_t>(series[i].samples.size()));
            for (const RemoteSample &sample : series[i].samples)
                put_appends_sample(&record, sample.ts_ms, sample.value);
        }
        if (!record.empty()) {
            if (!journal_->record(record, 0, &counts.error)) {
                counts.unavailable = true;
                return counts;
            }
            journaled = true;
        }
    }
    for (size_t i = 0; i < series.size(); i++) {
        const std::vector<RemoteSample> &samples = series[i].samples;
        if (samples.empty()) continue;
        const uint32_t before = db_ ? db_->series_count : 0;
        // The library reads the name up to its first NUL, as vorlume_append
        // does, and refuses an empty one as it does.
        const bool appendable = ids[i].name && db_ && ids[i].name->c_str()[0];
        const int idx = appendable ? find_or_create_pairs(db_, ids[i].name->c_str(), ids[i].pairs.data(),
                                                          ids[i].pairs.size())
                                   : -1;
        if (idx < 0) {
            if (counts.failed == 0) {
                counts.error = !ids[i].name ? "a series without a metric name (__name__)"
                               : appendable ? vorlume_last_error()
                                            : "vorlume_append: invalid parameters";
                counts.code = appendable ? last_error_code() : VL_ERR_INVALID;
            }
            counts.failed += samples.size();
            continue;
        }
        bool created = db_->series_count != before;
        for (const RemoteSample &sample : samples) {
            append_to_series(db_, static_cast<uint32_t>(idx), created, sample.ts_ms, sample.value);
            created = false;
            counts.stored++;
        }
    }
    if (counts.stored > 0) generation_++;
    else if (journaled) journal_->retract();  // nothing to make again
    return counts;
}

std::vector<RemoteSeries> Store::read_series(const RemoteQuery &query) {
    std::vector<RemoteSeries> out;
    std::shared_lock<RwLock> lock(lock_);
    if (!db_) return out;
    for (uint32_t i = 0; i < db_->series_count; i++) {
        const series_t &s = db_->series[i];
        SeriesLabels labels = labels_of(s);
        if (!selects(query, labels)) continue;
        RemoteSeries rs;
        for (uint32_t k = s.count; k-- > 0;) {  // oldest first
            const sample_t &p = s.samples[ring_index(&s, k)];
            if (p.ts_ms >= query.start_ms && p.ts_ms <= query.end_ms) rs.samples.push_back({p.ts_ms, p.value});
        }
        if (rs.samples.empty()) continue;
        std::stable_sort(rs.samples.begin(), rs.samples.end(),
                         [](const RemoteSample &a, const RemoteSample &b) { return a.ts_ms < b.ts_ms; });
        rs.labels.assign(labels.begin(), labels.end());
        out.push_back(std::move(rs));
    }
    return out;
}

void Store::set_observer(const append_observer_t *observer) {
    std::unique_lock<RwLock> lock(lock_);
    set_append_observer(db_, observer);
}

void Store::set_journal(Journal *journal) {
    std::unique_lock<RwLock> lock(lock_);
    journal_ = journal;
}

void Store::exclusive(const std::function<void(vorlume_db *)> &fn) {
    std::unique_lock<RwLock> lock(lock_);
    fn(db_);
    generation_++;
}

StoreCounts Store::counts() {
    std::shared_lock<RwLock> lock(lock_);
    return StoreCounts{vorlume_series_count(db_), vorlume_total_samples(db_)};
}

}  // namespace vs
