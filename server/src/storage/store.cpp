// Shared and exclusive access to the store; see store.h for the rules.
#include "storage/store.h"

#include <yyjson.h>

#include <cstdlib>
#include <cstring>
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

// Selects every series: the name of none is the empty text.
constexpr const char *kEverySeries = "{__name__!=\"\"}";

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

// The labels text of a series as a document. The store cuts a text longer
// than 511 characters, leaving it without its closing brace: then the pairs
// before the cut are read, so a series keeps the labels it stores whole. A
// prefix ending at a comma inside a key or value leaves that string open and
// does not read back, so the first one that does ends between two pairs.
yyjson_doc *read_labels_text(const char *text) {
    size_t len = strlen(text);
    if (yyjson_doc *doc = yyjson_read(text, len, 0)) return doc;
    std::string cut(text, len);
    for (size_t comma = cut.rfind(','); comma != std::string::npos && comma > 0;
         comma = cut.rfind(',', comma - 1)) {
        std::string whole = cut.substr(0, comma) + "}";
        if (yyjson_doc *doc = yyjson_read(whole.data(), whole.size(), 0)) return doc;
    }
    return nullptr;
}

}  // namespace

LabelList labels_of(const series_t &s) {
    LabelList out;
    out.emplace_back(kNameLabel, s.name);
    yyjson_doc *doc = read_labels_text(s.labels_json);
    yyjson_val *key, *val;
    size_t i, n;
    yyjson_obj_foreach(yyjson_doc_get_root(doc), i, n, key, val) {
        if (yyjson_is_str(val) && std::string_view(yyjson_get_str(key), yyjson_get_len(key)) != kNameLabel)
            out.emplace_back(std::string(yyjson_get_str(key), yyjson_get_len(key)),
                             std::string(yyjson_get_str(val), yyjson_get_len(val)));
    }
    yyjson_doc_free(doc);
    std::sort(out.begin(), out.end());
    return out;
}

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
    labels_.reset();
    labels_.sync(db_);
    return true;
}

void Store::close() {
    std::unique_lock<RwLock> lock(lock_);
    vorlume_free(db_);
    db_ = nullptr;
    labels_.reset();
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
// begin with "values:". The label sets are copied out under the shared
// lock, with the generation they belong to; the answer is written after.
std::string Store::label_names() {
    return cached_listing("names", [this](uint64_t *generation) {
        std::vector<LabelSet> sets = promql_read([&](StoreSeriesSource &source) {
            *generation = generation_.load();
            return select_label_sets(source, SeriesFilter{});
        });
        bool cut = false;
        return success_body(label_names_answer(sets, 0, &cut), {});
    });
}

std::string Store::label_values(const std::string &label) {
    return cached_listing("values:" + label, [&](uint64_t *generation) {
        std::vector<LabelSet> sets = promql_read([&](StoreSeriesSource &source) {
            *generation = generation_.load();
            return select_label_sets(source, SeriesFilter{});
        });
        bool cut = false;
        return success_body(label_values_answer(sets, label, 0, &cut), {});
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
    if (result.samples < 0 || failed > 0) result.error = vorlume_last_error();
    if (result.samples < 0) {
        if (journal_) journal_->retract();
    } else {
        generation_++;
    }
    labels_.sync(db_);
    return result;
}

AppendCounts Store::append_series(const std::vector<RemoteSeries> &series) {
    struct Identity {
        std::string name, labels;
        bool named;
    };
    std::vector<Identity> ids(series.size());
    for (size_t i = 0; i < series.size(); i++)
        ids[i].named = series_identity(series[i], &ids[i].name, &ids[i].labels);
    AppendCounts counts;
    std::unique_lock<RwLock> lock(lock_);
    bool journaled = false;
    if (journal_) {
        // The appends go to the journal as they will be made, so a replay
        // makes them again.
        std::string record;
        for (size_t i = 0; i < series.size(); i++) {
            if (!ids[i].named || series[i].samples.empty()) continue;
            put_appends_series(&record, ids[i].name, ids[i].labels,
                               static_cast<uint32_t>(series[i].samples.size()));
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
        for (const RemoteSample &sample : series[i].samples) {
            if (ids[i].named &&
                vorlume_append(db_, ids[i].name.c_str(), ids[i].labels.c_str(), sample.ts_ms, sample.value) == 0) {
                counts.stored++;
                continue;
            }
            if (counts.failed++ == 0)
                counts.error = ids[i].named ? vorlume_last_error() : "a series without a metric name (__name__)";
        }
    }
    if (counts.stored > 0) generation_++;
    else if (journaled) journal_->retract();  // nothing to make again
    labels_.sync(db_);
    return counts;
}

bool Store::read_series(const RemoteQuery &query, std::vector<RemoteSeries> *out, std::string *error) {
    std::vector<promql::Matcher> matchers;
    for (const RemoteMatcher &m : query.matchers) {
        promql::MatchOp op = m.type == MatchType::eq    ? promql::MatchOp::eq
                             : m.type == MatchType::neq ? promql::MatchOp::neq
                             : m.type == MatchType::re  ? promql::MatchOp::re
                                                        : promql::MatchOp::nre;
        promql::Matcher pm;
        if (!promql::Matcher::make(op, m.name, m.value, &pm, error)) return false;
        matchers.push_back(std::move(pm));
    }
    return promql_read([&](StoreSeriesSource &source) {
        std::vector<uint32_t> refs;
        source.select(matchers, &refs);
        std::vector<promql::Sample> samples;
        for (uint32_t ref : refs) {
            samples.clear();
            source.samples(ref, query.start_ms, query.end_ms, &samples);
            if (samples.empty()) continue;
            RemoteSeries rs;
            for (const promql::Label &l : source.labels(ref)->pairs()) rs.labels.emplace_back(l.name, l.value);
            rs.samples.reserve(samples.size());
            for (const promql::Sample &x : samples) rs.samples.push_back(RemoteSample{x.t, x.v});
            out->push_back(std::move(rs));
        }
        return true;
    });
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
    labels_.reset();  // the table may be another now
    labels_.sync(db_);
    generation_++;
}

StoreCounts Store::counts() {
    std::shared_lock<RwLock> lock(lock_);
    return StoreCounts{vorlume_series_count(db_), vorlume_total_samples(db_)};
}

std::string Store::newest_samples(StoreCounts *counts) {
    // At the latest possible time every series rests on its newest sample.
    return read_answer([&](const vorlume_db *db, answer_out_t *out) {
        *counts = StoreCounts{db ? db->series_count : 0, db ? db->total_samples : 0};
        return answer_query(db, kEverySeries, INT64_MAX, out);
    });
}

}  // namespace vs
