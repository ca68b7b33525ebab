// The server's own counters, shared by every request thread and the
// collector, and written out on /metrics.
#ifndef VORLUME_SERVER_OPS_STATS_H
#define VORLUME_SERVER_OPS_STATS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vs {

class RemoteWriter;
namespace rules {
class Manager;
}

// What /metrics shows of the data directory.
struct DiskCounters {
    std::atomic<bool> enabled{false};
    std::atomic<uint64_t> log_bytes{0};         // log segments on disk
    std::atomic<double> checkpoint_time{0};     // Unix seconds of the last one; 0 before
    std::atomic<double> checkpoint_seconds{0};  // how long the last one took
    std::atomic<double> replay_seconds{0};      // loading at start-up
    std::atomic<uint64_t> replay_min{0};        // the first log segment to replay at start-up
    std::atomic<uint64_t> replay_max{0};        // the last one
    std::atomic<uint64_t> replay_current{0};    // the last one replayed
    std::atomic<uint64_t> write_errors{0};      // failed writes, fsyncs, renames
    std::atomic<uint64_t> refused_writes{0};    // documents turned away for it
    std::atomic<bool> read_only{false};
};

class Stats {
  public:
    // One answered request, under the route's path ("unmatched" for none).
    void count_request(const char *path, unsigned code);
    std::atomic<uint64_t> snapshot_failures_http{0};
    std::atomic<uint64_t> snapshot_failures_collector{0};
    std::atomic<uint64_t> samples_failed_http{0};  // readings not stored
    std::atomic<uint64_t> samples_failed_collector{0};
    std::atomic<uint64_t> samples_failed_remote_write{0};  // of POST /api/v1/write
    std::atomic<uint64_t> table_full_samples{0};           // of the above, for a full series table
    std::atomic<uint64_t> collections{0};
    std::atomic<uint64_t> remote_write_in_stored{0};   // samples of POST /api/v1/write stored
    std::atomic<uint64_t> remote_write_in_refused{0};  // bodies refused as malformed
    std::atomic<uint64_t> slow_connections_closed{0};  // past a header or body deadline
    std::atomic<uint64_t> exposition_renamed{0};
    std::atomic<uint64_t> exposition_skipped{0};
    std::atomic<int64_t> in_flight{0};  // requests begun and not yet completed
    std::atomic<bool> ready{true};      // false while the data directory loads
    DiskCounters disk;
    double start_time_seconds = 0;
    const RemoteWriter *remote_writer = nullptr;  // set when samples are forwarded
    rules::Manager *rules = nullptr;              // set when there are rule files

    // Counts the readings of one document that the store could not take
    // (source "http", "collector" or "remote_write") and logs why, at most once a minute
    // for a full series table (table_full: raise --max-series) and once a
    // minute for any other cause.
    void samples_failed(const char *source, uint64_t n, const std::string &why, bool table_full);

    // (path, status code) -> requests answered.
    std::map<std::pair<std::string, unsigned>, uint64_t> requests() const;

  private:
    long long table_full_logged_ = 0;  // log_due slots
    long long other_failure_logged_ = 0;
    mutable std::mutex mu_;
    std::map<std::pair<std::string, unsigned>, uint64_t> requests_;
};

}  // namespace vs

#endif
