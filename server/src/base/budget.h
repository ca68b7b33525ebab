// A budget of bytes shared by request threads: the request bodies in
// flight, and what decoding them takes besides (--max-body bounds one body;
// this bounds them all at once).
#ifndef VORLUME_SERVER_BASE_BUDGET_H
#define VORLUME_SERVER_BASE_BUDGET_H

#include <atomic>
#include <cstdint>

namespace vs {

class Budget {
  public:
    explicit Budget(uint64_t limit) : limit_(limit) {}
    // Reserves n bytes, or false (and nothing reserved) beyond the limit.
    bool reserve(uint64_t n) {
        uint64_t held = held_.load();
        do {
            if (n > limit_ || held > limit_ - n) return false;
        } while (!held_.compare_exchange_weak(held, held + n));
        return true;
    }
    void release(uint64_t n) { held_ -= n; }
    uint64_t limit() const { return limit_; }

  private:
    const uint64_t limit_;
    std::atomic<uint64_t> held_{0};
};

// Holds a reservation until it goes out of scope.
class Reservation {
  public:
    Reservation(Budget *budget, uint64_t n) : budget_(budget), n_(budget && budget->reserve(n) ? n : 0) {
        ok_ = !budget || n_ == n;
    }
    ~Reservation() {
        if (budget_) budget_->release(n_);
    }
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    bool ok() const { return ok_; }

  private:
    Budget *budget_;
    uint64_t n_;
    bool ok_;
};

}  // namespace vs

#endif
