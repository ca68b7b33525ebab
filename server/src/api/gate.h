// A gate: at most n requests of a kind inside at once (PromQL queries,
// remote reads); the others wait in arrival order, each until its deadline.
//
// A leaving request hands its place straight to the first in line and
// wakes that one thread alone: with a shared condition variable every leave
// woke every waiter, and the place stayed idle until the one whose turn it
// was got scheduled (a convoy on a loaded machine).
#ifndef VORLUME_SERVER_API_GATE_H
#define VORLUME_SERVER_API_GATE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace vs {

class Gate {
  public:
    explicit Gate(uint64_t n) : free_(n) {}
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    // True once inside; false when the deadline came first.
    bool enter(std::chrono::steady_clock::time_point deadline);
    void leave();

  private:
    struct Waiter {
        std::condition_variable cv;
        bool granted = false;
    };
    std::mutex mu_;
    uint64_t free_;
    std::deque<Waiter *> line_;  // each lives on its waiting thread's stack
};

// A place in a gate for a scope, left at its end (also when memory runs
// out and the transport answers 503). Without a gate, always inside.
class GatePass {
  public:
    GatePass(Gate *gate, std::chrono::steady_clock::time_point deadline)
        : gate_(gate && gate->enter(deadline) ? gate : nullptr), ok_(!gate || gate_) {}
    ~GatePass() {
        if (gate_) gate_->leave();
    }
    GatePass(const GatePass &) = delete;
    GatePass &operator=(const GatePass &) = delete;
    bool ok() const { return ok_; }

  private:
    Gate *gate_;  // null: none, or not entered
    bool ok_;
};

}  // namespace vs

#endif
