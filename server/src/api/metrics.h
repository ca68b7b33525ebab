// The scrape endpoint: the text exposition format (version 0.0.4) of the
// store's newest samples and of the server's own counters.
//
// The store accepts any metric name and label key, the format only
// [a-zA-Z_:][a-zA-Z0-9_:]* and [a-zA-Z_][a-zA-Z0-9_]*: other characters
// become "_" (a leading digit gets a "_" in front). A series that still
// cannot be written — its rewritten identity collides with another one, two
// of its labels end up with the same name, or its name is one the server
// uses for itself — is left out and counted.
#ifndef VORLUME_SERVER_API_METRICS_H
#define VORLUME_SERVER_API_METRICS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/series_source.h"

namespace vs {

class Stats;
struct StoreCounts;

// What writing the store's series came to.
struct ExpositionCounts {
    uint64_t written = 0;
    uint64_t renamed = 0;  // written under a rewritten name or label name
    uint64_t skipped = 0;  // left out
};

// Series gathered into one family per metric name, in order of first
// appearance, each family with the HELP and TYPE lines of its kind; with
// timestamps (as federation writes them), each line ends with its sample's
// time in milliseconds. Where two series end up with one identity (name and
// labels as written), the one whose names needed no rewriting is written,
// so a series is never shown under another's values; among rewritten ones
// the first added.
class Exposition {
  public:
    using Label = std::pair<std::string_view, std::string_view>;
    explicit Exposition(bool timestamps);
    // One series: its metric name, its labels ("__name__" is passed over),
    // the value text and the sample time.
    void add(std::string_view name, const Label *labels, size_t n, std::string_view value, int64_t ts_ms);
    void add(std::string_view name, const std::vector<Label> &labels, std::string_view value, int64_t ts_ms) {
        add(name, labels.data(), labels.size(), value, ts_ms);
    }
    // Writes the families and completes the counts.
    void write(std::string *out);
    ExpositionCounts counts;

  private:
    // A written line in text_: the name, the labels, then the value.
    struct Entry {
        size_t off;             // where the line begins in text_
        uint32_t name_len;      // the metric name as written, at the line's start
        uint32_t identity_len;  // name and labels
        uint32_t len;           // the whole line, its newline included
        bool renamed;
    };
    bool timestamps_;
    std::string text_;  // every line, one after the other
    std::vector<Entry> entries_;
};

// The current sample of a series, which /federate and /metrics both
// write: its newest by time (of one time, the last appended); none for an
// empty series or a stale marker, which the exposition cannot carry.
bool current_sample(StoreSeriesSource &source, uint32_t ref, promql::Sample *out);

// Adds the current sample of each series of refs (every series when null,
// in table order) from the series' label views, its value written as
// Prometheus's exposition writes one: Go's shortest 'g' text, which reads
// back as the same double.
void append_current(StoreSeriesSource &source, const std::vector<uint32_t> *refs, Exposition *exposition);

// Appends the server's own families.
void append_server_series(const Stats &stats, const StoreCounts &store, std::string *out);

// Helpers, exposed for the tests.
std::string valid_metric_name(std::string_view name);  // "" when nothing is left
std::string valid_label_name(std::string_view name);
void append_label_value(std::string *out, std::string_view value);

}  // namespace vs

#endif
