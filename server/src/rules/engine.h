// What the rules need of a query engine: read an expression once, and
// evaluate it at one instant into a vector of labelled values.
//
// The rules see the engine only through this interface: make_engine gives
// the server's PromQL engine over its store.
#ifndef VORLUME_SERVER_RULES_ENGINE_H
#define VORLUME_SERVER_RULES_ENGINE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "promql/engine.h"
#include "storage/records.h"

namespace vs {
class Store;
}

namespace vs::rules {

struct InstantSample {
    LabelList labels;  // sorted by name, __name__ among them when the result has one
    double value = 0;
};

struct InstantResult {
    bool ok = false;
    std::vector<InstantSample> samples;  // a scalar answer is one sample without labels
    std::string error;                   // when !ok
};

class QueryEngine {
  public:
    virtual ~QueryEngine() = default;
    // "" when the engine reads expr; its parse error otherwise.
    virtual std::string check(const std::string &expr) = 0;
    // The instant vector of expr at t_ms (an error for a string or range
    // vector result, as Prometheus's rules refuse them), under the limits
    // of the server's queries (timeout, max samples); cancel (null: none),
    // once set, ends the evaluation with an error.
    virtual InstantResult instant(const std::string &expr, int64_t t_ms, const std::atomic<bool> *cancel) = 0;
    // The newest stored sample from mint to maxt (both included) of the
    // series with exactly these labels (__name__ among them), stale markers
    // as stored; false when there is none.
    virtual bool newest_sample(const LabelList &labels, int64_t mint, int64_t maxt, RemoteSample *out) = 0;
};

// The engine the server's queries use, over its store, with their limits.
std::unique_ptr<QueryEngine> make_engine(Store &store, const promql::EngineOptions &options);

}  // namespace vs::rules

#endif
