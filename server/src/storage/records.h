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

// One series of a write request, or of a read answer: every label, the
// metric name among them as __name__.
struct RemoteSeries {
    LabelList labels;
    std::vector<RemoteSample> samples;
};

// Appends as the store makes them, in order: each sample of a series (its
// metric name and labels text as the store's append takes them) with its
// time resolved, never 0 or less once the store has it. Documents, remote
// write and the server's own series all become one of these, which the
// journal records and the store then applies, so what the log gives back is
// what the store was given.
class AppendBatch {
  public:
    struct Series {
        uint32_t name, labels;  // offsets of NUL-terminated texts in text()
        uint32_t name_len, labels_len;
    };
    struct Sample {
        uint32_t series;  // index in series()
        int64_t ts_ms;
        double value;
    };
    // A text is taken up to its first NUL byte, as the store's append reads
    // it: what follows a NUL never reaches the store, so it is not logged.
    void add_series(std::string_view name, std::string_view labels) {
        name = name.substr(0, name.find('\0'));
        labels = labels.substr(0, labels.find('\0'));
        Series s{static_cast<uint32_t>(text_.size()), 0, static_cast<uint32_t>(name.size()),
                 static_cast<uint32_t>(labels.size())};
        text_.append(name).push_back('\0');
        s.labels = static_cast<uint32_t>(text_.size());
        text_.append(labels).push_back('\0');
        series_.push_back(s);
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
    const char *labels(const Series &s) const { return text_.data() + s.labels; }
    bool empty() const { return samples_.empty(); }

  private:
    std::string text_;
    std::vector<Series> series_;
    std::vector<Sample> samples_;
};

enum class MatchType { eq, neq, re, nre };

struct RemoteMatcher {
    MatchType type;
    std::string name, value;
};

struct RemoteQuery {
    int64_t start_ms = 0, end_ms = 0;  // both ends included
    std::vector<RemoteMatcher> matchers;
};

}  // namespace vs

#endif
