// The server's own counters, shared by every request thread and the
// collector, and written out on /metrics.
#ifndef VORLUME_SERVER_STATS_H
#define VORLUME_SERVER_STATS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vs {

class Stats {
  public:
    // One answered request, under the route's path ("unmatched" for none).
    void count_request(const char *path, unsigned code);
    std::atomic<uint64_t> snapshot_failures_http{0};
    std::atomic<uint64_t> snapshot_failures_collector{0};
    std::atomic<uint64_t> collections{0};
    std::atomic<uint64_t> exposition_renamed{0};
    std::atomic<uint64_t> exposition_skipped{0};
    std::atomic<int64_t> in_flight{0};  // requests begun and not yet completed
    double start_time_seconds = 0;

    // (path, status code) -> requests answered.
    std::map<std::pair<std::string, unsigned>, uint64_t> requests() const;

  private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, unsigned>, uint64_t> requests_;
};

}  // namespace vs

#endif
