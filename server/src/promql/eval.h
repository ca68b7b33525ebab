// The evaluator's own records, shared by engine.cpp (nodes, aggregations,
// operators) and functions.cpp (the function library). Not for other rooms.
//
// Every vector-valued node evaluates to a matrix over the evaluator's steps:
// one series per label set, holding a point at each step where the set has
// a value. A scalar node is one series without labels with a point at every
// step. Per step, operators read their operands through StepCursor (one
// position per series, so a step costs one look at each series) and write
// their results through Out, which keys output series by label set once,
// checks that a step holds each set at most once, and appends points.
#ifndef VORLUME_SERVER_PROMQL_EVAL_H
#define VORLUME_SERVER_PROMQL_EVAL_H

#include <chrono>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "promql/engine.h"

namespace vs::promql {

using Matrix = std::vector<Series>;

struct EvalError {
    ErrorKind kind;
    std::string message;
};

[[noreturn]] void exec_error(std::string message);

// What load() copied for one selector node.
struct SelectorData {
    std::vector<LabelsPtr> labels;
    std::vector<LabelsPtr> unnamed;            // the same without __name__ (selectors only, not subqueries)
    std::vector<std::vector<Sample>> samples;  // time order; stale markers dropped under a range
};

// Limits and the loaded data of one query.
struct Context {
    const EngineOptions *opts;
    std::chrono::steady_clock::time_point deadline;
    uint64_t current = 0;  // points held by the evaluation
    uint32_t tick = 0;
    const std::unordered_map<const Node *, SelectorData> *loaded;

    void check_time() {
        if ((++tick & 63) == 0 && std::chrono::steady_clock::now() > deadline)
            throw EvalError{ErrorKind::timeout, "query timed out in expression evaluation"};
    }
    void add(uint64_t n) {
        current += n;
        if (current > opts->max_samples)
            throw EvalError{ErrorKind::execution,
                            "query processing would load too many samples into memory in query execution"};
    }
    void sub(uint64_t n) { current = n > current ? 0 : current - n; }
    const SelectorData &data(const Node *n) const { return loaded->at(n); }
};

uint64_t points_of(const Matrix &m);

// One element of a step's vector: a series of the operand and its value.
struct Elem {
    uint32_t s;
    double v;
};

class StepCursor {
  public:
    explicit StepCursor(const Matrix &m) : m_(&m), pos_(m.size(), 0) {}
    // The elements of the operand at ts, in series order.
    void gather(int64_t ts, std::vector<Elem> *out) {
        out->clear();
        for (uint32_t i = 0; i < m_->size(); i++) {
            const std::vector<Point> &p = (*m_)[i].points;
            uint32_t &k = pos_[i];
            if (k < p.size() && p[k].t == ts) out->push_back(Elem{i, p[k++].v});
        }
    }

  private:
    const Matrix *m_;
    std::vector<uint32_t> pos_;
};

// Output series by label set. A step's points are staged, then committed:
// two for one set in one step is Prometheus's duplicate-labelset error.
class Out {
  public:
    explicit Out(Context &ctx) : ctx_(ctx) {}
    uint32_t intern(const LabelsPtr &labels);
    void stage(uint32_t idx, double v) { staged_.push_back(Elem{idx, v}); }
    void commit(int64_t ts);
    Matrix take();

  private:
    Context &ctx_;
    Matrix series_;
    std::unordered_multimap<uint64_t, uint32_t> index_;
    std::vector<uint64_t> last_commit_;
    uint64_t commits_ = 0;
    std::vector<Elem> staged_;
};

class Evaluator {
  public:
    Evaluator(Context &ctx, int64_t start, int64_t end, int64_t interval)
        : ctx_(ctx),
          start_(start),
          end_(end),
          interval_(interval),
          steps_(end >= start ? static_cast<size_t>((end - start) / interval) + 1 : 0) {}

    Matrix eval(const Node *n);

    int64_t step_time(size_t j) const { return start_ + static_cast<int64_t>(j) * interval_; }
    size_t steps() const { return steps_; }
    Context &ctx() { return ctx_; }

    // functions.cpp
    Matrix call(const Node *n);

  private:
    Context &ctx_;
    int64_t start_, end_, interval_;
    size_t steps_;

    Matrix number(double v);
    Matrix vector_selector(const Node *n, bool timestamps);
    Matrix matrix_selector(const Node *n);
    Matrix subquery(const Node *n);
    Matrix step_invariant(const Node *n);
    Matrix aggregate(const Node *n);
    Matrix fold_series_major(Agg op, const Matrix &in, const std::vector<uint32_t> &gid,
                             const std::vector<LabelsPtr> &glabels);
    Matrix binary(const Node *n);
    Matrix unary(const Node *n);

    // functions.cpp
    Matrix call_range(const Node *n, size_t matrix_arg);
    Matrix call_instant(const Node *n);
};

// Both labels sets of a matrix differ (Prometheus's ContainsSameLabelset).
void check_distinct(const Matrix &m);

// Go's strconv.FormatFloat(v, 'f', -1, 64) and 'g' (for %v).
std::string go_format_f(double v);
std::string go_format_g(double v);

// Kahan summation step, as Prometheus's kahanSumInc.
inline void kahan_inc(double inc, double *sum, double *c) {
    double t = *sum + inc;
    if (std::fabs(*sum) >= std::fabs(inc)) *c += (*sum - t) + inc;
    else *c += (inc - t) + *sum;
    *sum = t;
}

// Prometheus's quantile over values (sorted here; NaN sorts first).
double quantile_of(double q, std::vector<double> *values);

}  // namespace vs::promql

#endif
