// The gate of requests; see gate.h.
#include "api/gate.h"

#include <algorithm>

namespace vs {

bool Gate::enter(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (free_ > 0 && line_.empty()) {
        free_--;
        return true;
    }
    Waiter me;
    line_.push_back(&me);
    if (me.cv.wait_until(lock, deadline, [&] { return me.granted; })) return true;
    // Out of time: leave the line (a place handed over meanwhile is ours).
    if (me.granted) return true;
    line_.erase(std::find(line_.begin(), line_.end(), &me));
    return false;
}

void Gate::leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (line_.empty()) {
        free_++;
        return;
    }
    Waiter *next = line_.front();
    line_.pop_front();
    next->granted = true;
    next->cv.notify_one();
}

}  // namespace vs
