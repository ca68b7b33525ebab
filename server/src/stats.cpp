// The server's own counters; see stats.h.
#include "stats.h"

namespace vs {

void Stats::count_request(const char *path, unsigned code) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_[{path, code}]++;
}

std::map<std::pair<std::string, unsigned>, uint64_t> Stats::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

}  // namespace vs
