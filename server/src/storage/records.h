// The plain records that the store takes and gives for whole series: a
// series' labels (the metric name among them as __name__), its samples, the
// matchers of a selection, and the appends the store makes. The remote
// protocols decode into and encode from them, so that the store sees neither
// protobuf nor snappy.
#ifndef VORLUME_SERVER_STORAGE_RECORDS_H
#define VORLUME_SERVER_STORAGE_RECORDS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "promql/labels.h"

namespace vs {

struct RemoteSample {
    int64_t ts_ms;
    double value;
};

using LabelList = std::vector<std::pair<std::string, std::string>>;

// One label as views: (name, value).
using LabelView = std::pair<std::string_view, std::string_view>;

// The labels of a stored series as views into its record (see labels_of in
// store.h): __name__ (the metric name) among them, sorted by name and then
// value. They live as long as the store's lock is held.
struct SeriesLabels {
    static constexpr size_t kMax = 33;  // the name and at most 32 pairs
    LabelView pairs[kMax];
    size_t count = 0;
    const LabelView *begin() const { return pairs; }
    const LabelView *end() const { return pairs + count; }
    size_t size() const { return count; }
};

// A whole series as the store takes and gives it: one series of a write
// request, of a read answer, of the server's own rules and collector; every
// label, the metric name among them as __name__.
struct SeriesRecord {
    LabelList labels;
    std::vector<RemoteSample> samples;
};

// Appends as the store makes them, in order: each sample of a series with
// its time resolved, never 0 or less once the store has it. A series is its
// metric name and either its label pairs (whole series: remote write, the
// server's own) or the labels text of a document's reading, each as the
// store's append takes it. Documents, remote write and the server's own
// series all become one of these, which the journal records and the store
// then applies, so what the log gives back is what the store was given.
//
// Pairs are kept as one block: per pair a u32 key length, the key, a u32
// value length, the value (lengths little-endian), the log's own layout.
class AppendBatch {
  public:
    struct Series {
        uint32_t name, labels;  // offsets in text(): the NUL-terminated name; the labels text (NUL-
                                // terminated) or the pair block
        uint32_t name_len, labels_len;
        uint32_t pair_count;  // pairs in the block
        bool pairs;           // labels is a pair block, not a text
    };
    struct Sample {
        uint32_t series;  // index in series()
        int64_t ts_ms;
        double value;
    };
    // A text is taken up to its first NUL byte, as the store's append reads
    // it: what follows a NUL never reaches the store, so it is not logged.
    void add_series(std::string_view name, std::string_view labels) {
        labels = labels.substr(0, labels.find('\0'));
        Series &s = begin_series(name);
        s.labels = static_cast<uint32_t>(text_.size());
        s.labels_len = static_cast<uint32_t>(labels.size());
        text_.append(labels).push_back('\0');
    }
    // A series by pairs: its name (up to a NUL, as above), then each pair
    // with add_pair, as they are; the store canonicalises them.
    void add_series_by_pairs(std::string_view name) {
        Series &s = begin_series(name);
        s.labels = static_cast<uint32_t>(text_.size());
        s.pairs = true;
    }
    // A pair of the series added last by pairs.
    void add_pair(std::string_view key, std::string_view value) {
        put_text(key);
        put_text(value);
        Series &s = series_.back();
        s.labels_len = static_cast<uint32_t>(text_.size() - s.labels);
        s.pair_count++;
    }
    // A sample of the series added last.
    void add_sample(int64_t ts_ms, double value) {
        samples_.push_back({static_cast<uint32_t>(series_.size() - 1), ts_ms, value});
    }
    void clear() {
        text_.clear();
        series_.clear();
        samples_.clear();
    }
    const std::vector<Series> &series() const { return series_; }
    const std::vector<Sample> &samples() const { return samples_; }
    std::vector<Sample> &samples() { return samples_; }
    const char *name(const Series &s) const { return text_.data() + s.name; }
    // A series' labels text, or its pair block.
    const char *labels(const Series &s) const { return text_.data() + s.labels; }
    std::string_view labels_bytes(const Series &s) const { return {text_.data() + s.labels, s.labels_len}; }
    bool empty() const { return samples_.empty(); }

    // Walks a pair block of count pairs: fn(key, value) for each. False when
    // the block is not one (a log record's damage): then fn may have seen
    // some of it.
    template <class F>
    static bool each_pair(std::string_view block, uint32_t count, F &&fn) {
        size_t pos = 0;
        for (uint32_t i = 0; i < count; i++) {
            std::string_view key, value;
            if (!take_text(block, &pos, &key) || !take_text(block, &pos, &value)) return false;
            fn(key, value);
        }
        return pos == block.size();
    }

  private:
    Series &begin_series(std::string_view name) {
        name = name.substr(0, name.find('\0'));
        series_.push_back(
            Series{static_cast<uint32_t>(text_.size()), 0, static_cast<uint32_t>(name.size()), 0, 0, false});
        text_.append(name).push_back('\0');
        return series_.back();
    }
    void put_text(std::string_view t) {
        const auto n = static_cast<uint32_t>(t.size());
        const char b[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 24)};
        text_.append(b, 4).append(t);
    }
    static bool take_text(std::string_view block, size_t *pos, std::string_view *out) {
        if (block.size() - *pos < 4) return false;
        const auto *p = reinterpret_cast<const unsigned char *>(block.data() + *pos);
        const uint32_t n = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        *pos += 4;
        if (block.size() - *pos < n) return false;
        *out = block.substr(*pos, n);
        *pos += n;
        return true;
    }
    std::string text_;
    std::vector<Series> series_;
    std::vector<Sample> samples_;
};

struct RemoteMatcher {
    promql::MatchOp type;
    std::string name, value;
};

struct RemoteQuery {
    int64_t start_ms = 0, end_ms = 0;  // both ends included
    std::vector<RemoteMatcher> matchers;
};

}  // namespace vs

#endif
