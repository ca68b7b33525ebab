// The server's own counters; see stats.h.
#include "ops/stats.h"

#include <cstring>

#include "base/log.h"

namespace vs {

// Counting takes the lock because requests_ is a plain map, unlike the atomic counters.
void Stats::count_request(const char *path, unsigned code) {
    std::lock_guard<std::mutex> lock(mu_);
    // A new pair starts at 0, so its first answer makes it 1.
    requests_[{path, code}]++;
}

void Stats::samples_failed(const char *source, uint64_t n, const std::string &why, bool full) {
    if (n == 0) return;
    (strcmp(source, "collector") == 0      ? samples_failed_collector
     : strcmp(source, "remote_write") == 0 ? samples_failed_remote_write
                                           : samples_failed_http) += n;
    // A subset of the counter above: 5 samples refused by a full table add 5 to both.
    if (full) table_full_samples += n;
    // Separate slots, so a full table does not silence the first message about another cause.
    if (log_due(full ? &table_full_logged_ : &other_failure_logged_, 60))
        log_event(LogLevel::warn, "%llu samples from %s not stored: %s%s", static_cast<unsigned long long>(n),
                  source, why.c_str(), full ? " (raise --max-series)" : "");
}

// Returns a copy, so the caller reads it without the lock while other threads count on.
std::map<std::pair<std::string, unsigned>, uint64_t> Stats::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

}  // namespace vs
