// The scrape endpoint: the text exposition format (version 0.0.4) of the
// store's newest samples and of the server's own counters.
//
// The store accepts any metric name and label key, the format only
// [a-zA-Z_:][a-zA-Z0-9_:]* and [a-zA-Z_][a-zA-Z0-9_]*: other characters
// become "_" (a leading digit gets a "_" in front). A series that still
// cannot be written — its rewritten identity collides with another one, two
// of its labels end up with the same name, or its name is one the server
// uses for itself — is left out and counted.
#ifndef VORLUME_SERVER_METRICS_H
#define VORLUME_SERVER_METRICS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vs {

struct StoreCounts;

// What /metrics shows of the data directory.
struct DiskCounters {
    std::atomic<bool> enabled{false};
    std::atomic<uint64_t> log_bytes{0};            // log segments on disk
    std::atomic<double> checkpoint_time{0};        // Unix seconds of the last one; 0 before
    std::atomic<double> checkpoint_seconds{0};     // how long the last one took
    std::atomic<double> replay_seconds{0};         // loading at start-up
    std::atomic<uint64_t> write_errors{0};         // failed writes, fsyncs, renames
    std::atomic<uint64_t> refused_writes{0};       // documents turned away for it
    std::atomic<bool> read_only{false};
};

// Counters of the server itself, shared by every request thread.
class Stats {
  public:
    void count_request(const char *path, unsigned code);
    std::atomic<uint64_t> snapshot_failures_http{0};
    std::atomic<uint64_t> snapshot_failures_collector{0};
    std::atomic<uint64_t> collections{0};
    std::atomic<uint64_t> exposition_renamed{0};
    std::atomic<uint64_t> exposition_skipped{0};
    std::atomic<int64_t> in_flight{0};  // requests begun and not yet completed
    std::atomic<bool> ready{true};      // false while the data directory loads
    DiskCounters disk;
    double start_time_seconds = 0;

    std::map<std::pair<std::string, unsigned>, uint64_t> requests() const;

  private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, unsigned>, uint64_t> requests_;
};

// What writing the store's series came to.
struct ExpositionCounts {
    uint64_t written = 0;
    uint64_t renamed = 0;  // written under a rewritten name or label name
    uint64_t skipped = 0;  // left out
};

// Appends one family per metric name, in order of first appearance, from an
// instant-query answer of the store (one vector element per series). False
// when the answer is not a success envelope; out is then unchanged.
bool append_store_series(std::string_view answer, std::string *out, ExpositionCounts *counts);

// Appends the server's own families.
void append_server_series(const Stats &stats, const StoreCounts &store, std::string *out);

// Helpers, exposed for the tests.
std::string valid_metric_name(std::string_view name);  // "" when nothing is left
std::string valid_label_name(std::string_view name);
void append_label_value(std::string *out, std::string_view value);

}  // namespace vs

#endif
