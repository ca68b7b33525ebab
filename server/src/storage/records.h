// The plain records that the store takes and gives for whole series: a
// series' labels (the metric name among them as __name__), its samples, and
// the matchers of a selection. The remote protocols decode into and encode
// from them, so that the store sees neither protobuf nor snappy.
#ifndef VORLUME_SERVER_RECORDS_H
#define VORLUME_SERVER_RECORDS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vs {

struct RemoteSample {
    int64_t ts_ms;
    double value;
};

using LabelList = std::vector<std::pair<std::string, std::string>>;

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
