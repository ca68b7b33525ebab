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

// A request thread's batch that a huge document grew past this many samples
// is given back after it.
constexpr size_t kKeepBatchSamples = 1u << 16;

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

// Well-formed UTF-8, as yyjson reads a labels text: no overlong forms,
// surrogates or code points past U+10FFFF.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; k++) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

std::string invalid(const std::string &why) { return why + ": invalid sample"; }

// A text of a label that the store cannot hold: what is wrong, or null.
const char *bad_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return "holds a NUL byte";
    if (!valid_utf8(text)) return "is not valid UTF-8";
    return nullptr;
}

}  // namespace

std::string series_refusal(const std::vector<std::pair<std::string_view, std::string_view>> &labels) {
    std::string_view name;
    bool named = false;
    size_t pairs = 0;
    for (size_t i = 0; i < labels.size(); i++) {
        const auto &[key, value] = labels[i];
        if (key.empty()) return invalid("empty label name");
        if (i > 0 && labels[i - 1].first == key) return invalid("label name " + go_quote(key) + " is not unique");
        if (i > 0 && labels[i - 1].first > key)
            return invalid("label names out of order: " + go_quote(key) + " after " +
                           go_quote(labels[i - 1].first));
        if (const char *why = bad_text(key)) return invalid("label name " + go_quote(key) + " " + why);
        if (const char *why = bad_text(value)) return invalid("value of label " + go_quote(key) + " " + why);
        if (key == kNameLabel) {
            name = value;
            named = true;
            continue;
        }
        if (value.empty()) continue;
        if (key.size() > VL_LABEL_KEY_MAX - 1)
            return invalid("label name " + go_quote(key) + " longer than " + std::to_string(VL_LABEL_KEY_MAX - 1) +
                           " bytes");
        if (value.size() > VL_LABEL_VALUE_MAX - 1)
            return invalid("value of label " + go_quote(key) + " longer than " +
                           std::to_string(VL_LABEL_VALUE_MAX - 1) + " bytes");
        if (++pairs > VL_MAX_LABEL_PAIRS)
            return invalid("more than " + std::to_string(VL_MAX_LABEL_PAIRS) + " labels besides __name__");
    }
    if (!named || name.empty()) return "a series without a metric name (__name__)";
    if (name.size() > VL_NAME_MAX - 1)
        return invalid("metric name longer than " + std::to_string(VL_NAME_MAX - 1) + " bytes");
    // Each pair fits; all of them must fit the labels text. The store cuts
    // a text past its limit (and may close it early), so the whole text,
    // "{" + pairs "key":"value" joined by "," + "}", escaped as the store
    // escapes it, must be within the limit; its length is counted, not
    // written.
    auto escaped = [](std::string_view text) {
        size_t n = 0;
        for (unsigned char c : text) {
            if (c == '"' || c == '\\') n += 2;
            else if (c >= 0x20) n += 1;
            else n += (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 2 : 6;
        }
        return n;
    };
    size_t length = 2 + (pairs > 0 ? pairs - 1 : 0);
    for (const auto &[key, value] : labels)
        if (key != kNameLabel && !value.empty()) length += escaped(key) + escaped(value) + 5;
    if (length > VL_LABELS_JSON_MAX - 1)
        return invalid("labels text longer than " + std::to_string(VL_LABELS_JSON_MAX - 1) + " bytes");
    return std::string();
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
// begin with "values:". The listing is written under the shared lock, with
// the generation it belongs to.
std::string Store::label_names() {
    return cached_listing("names", [this](uint64_t *generation) {
        bool cut = false;
        return success_body(promql_read([&](StoreSeriesSource &source) {
                                *generation = generation_.load();
                                return label_names_data(source, SeriesFilter{}, 0, &cut);
                            }),
                            {});
    });
}

std::string Store::label_values(const std::string &label) {
    return cached_listing("values:" + label, [&](uint64_t *generation) {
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
// and finds a batch's series into an index of its own.
thread_local AppendBatch t_batch;
thread_local std::vector<int> t_index;

}  // namespace

IngestResult Store::ingest(const char *document, int64_t ts_ms) {
    IngestResult result;
    AppendBatch &batch = t_batch;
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
    // again), and its samples appended to it by index.
    constexpr int kUnknown = -2;
    std::vector<int> &index = t_index;
    index.assign(batch.series().size(), kUnknown);
    for (const AppendBatch::Sample &p : batch.samples()) {
        int &idx = index[p.series];
        bool created = false;
        if (idx == kUnknown) {
            const AppendBatch::Series &s = batch.series()[p.series];
            const char *name = batch.name(s);
            if (!db_ || !name || !name[0]) {
                set_failure(VL_ERR_INVALID, "vorlume_append: invalid parameters");
                idx = -1;
            } else {
                const uint32_t before = db_->series_count;
                idx = find_or_create_cached(db_, name, batch.labels(s));
                created = idx >= 0 && db_->series_count != before;
            }
        }
        if (idx < 0) {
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

AppendCounts Store::append_series(const std::vector<RemoteSeries> &series) {
    AppendBatch batch;
    std::vector<size_t> origin;  // the request's series of each batch series
    std::string name, labels;
    uint64_t unnamed = 0;
    size_t first_unnamed = SIZE_MAX;
    for (size_t i = 0; i < series.size(); i++) {
        if (series[i].samples.empty()) continue;
        if (!series_identity(series[i], &name, &labels)) {
            unnamed += series[i].samples.size();
            first_unnamed = std::min(first_unnamed, i);
            continue;
        }
        batch.add_series(name, labels);
        origin.push_back(i);
        for (const RemoteSample &sample : series[i].samples) batch.add_sample(sample.ts_ms, sample.value);
    }
    AppendCounts counts = append(batch);
    if (counts.unavailable || unnamed == 0) return counts;
    // The first failure in the request's order names the error.
    if (counts.failed == 0 || first_unnamed < origin[counts.first_failed]) {
        counts.error = "a series without a metric name (__name__)";
        counts.code = VL_ERR_INVALID;
    }
    counts.failed += unnamed;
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

}  // namespace vs
