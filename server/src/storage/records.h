// The plain records that the store takes and gives for whole series: a
// series' labels (the metric name among them as __name__), its samples, and
// the matchers of a selection. The remote protocols decode into and encode
// from them, so that the store sees neither protobuf nor snappy.
#ifndef VORLUME_SERVER_RECORDS_H
#define VORLUME_SERVER_RECORDS_H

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
