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
#include <memory_resource>
#include <optional>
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

// What a query selected for one selector node: its series in label order
// and the window of samples evaluation reads of each.
struct SelectorData {
    std::vector<uint32_t> refs;
    std::vector<LabelsPtr> labels;
    std::vector<LabelsPtr> unnamed;  // the same without __name__
    int64_t mint = 0, maxt = -1;     // both included
    bool under_range = false;        // stale markers are no samples of a range
};

// The limits of one query (see engine.h), its arena and its selections.
struct Context {
    const EngineOptions *opts;
    Arena *arena = nullptr;
    std::chrono::steady_clock::time_point deadline;
    uint64_t current = 0;  // points held by the evaluation
    uint32_t work = 0;     // units of work since the clock was last read
    SourceAccess *access = nullptr;
    const std::unordered_map<const Node *, SelectorData> *selected = nullptr;

    // Cheap enough for every inner loop: the clock and the flag are read
    // once per kCheckEvery units of work.
    static constexpr uint32_t kCheckEvery = 1024;
    void check_time(uint32_t units = 1) {
        work += units;
        if (work >= kCheckEvery) {
            work = 0;
            check_now();
        }
    }
    void check_now() const {
        if (opts->cancel && opts->cancel->load(std::memory_order_relaxed))
            throw EvalError{ErrorKind::canceled, "query was canceled in expression evaluation"};
        if (std::chrono::steady_clock::now() > deadline)
            throw EvalError{ErrorKind::timeout, "query timed out in expression evaluation"};
    }
    // Counts n more points held: before they are allocated.
    void add(uint64_t n) {
        current += n;
        if (current > opts->max_samples || current < n)
            throw EvalError{ErrorKind::execution,
                            "query processing would load too many samples into memory in query execution"};
    }
    void sub(uint64_t n) { current = n > current ? 0 : current - n; }
    const SelectorData &data(const Node *n) const { return selected->at(n); }

    // A series without points yet, its points to come from the arena.
    Series series(LabelsPtr labels) const { return Series{std::move(labels), std::pmr::vector<Point>(arena)}; }
    // The labels without __name__: for a selected series, the set the
    // store keeps (looked up by address), else made here.
    LabelsPtr unnamed(const LabelsPtr &labels);

  private:
    std::optional<std::pmr::unordered_map<const Labels *, const LabelsPtr *>> unnamed_;  // made when first asked
};

// The label set without labels, shared.
const LabelsPtr &no_labels();

// a - b and a + b held to int64's range: times at its ends stay there.
inline int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? INT64_MIN : INT64_MAX) : r;
}
inline int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}

// One series' samples as read for a selector: a view into SampleReader's
// buffer, valid until the reader's next call.
struct SampleSpan {
    const Sample *p = nullptr;
    size_t n = 0;
    const Sample *data() const { return p; }
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    const Sample &operator[](size_t i) const { return p[i]; }
    const Sample *begin() const { return p; }
    const Sample *end() const { return p + n; }
};

// Reads a selector's series in ascending order, a batch of series per
// hold of the source (bounded in samples, so a writer waits at most for
// one batch), each series whole within one hold. A batch is transient and
// bounded; what evaluation keeps of it counts against max_samples.
class SampleReader {
  public:
    SampleReader(Context &ctx, const SelectorData &d) : ctx_(ctx), d_(d) {}
    SampleSpan series(size_t i);

  private:
    static constexpr size_t kBatchSamples = 16384, kBatchSeries = 256;
    Context &ctx_;
    const SelectorData &d_;
    size_t first_ = 0;          // the batch holds series [first_, first_ + ends_.size())
    std::vector<size_t> ends_;  // each one's end in buf_
    std::vector<Sample> buf_;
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
            const std::pmr::vector<Point> &p = (*m_)[i].points;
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
    std::pmr::unordered_multimap<uint64_t, uint32_t> index_{ctx_.arena};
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
          steps_(end >= start ? static_cast<size_t>((static_cast<uint64_t>(end) - static_cast<uint64_t>(start)) /
                                                    static_cast<uint64_t>(interval)) +
                                    1
                              : 0) {}

    Matrix eval(const Node *n);

    // Unsigned: a grid may span all of int64's times.
    int64_t step_time(size_t j) const {
        return static_cast<int64_t>(static_cast<uint64_t>(start_) + j * static_cast<uint64_t>(interval_));
    }
    size_t steps() const { return steps_; }
    Context &ctx() { return ctx_; }

    Matrix number(double v);
    Matrix vector_selector(const Node *n, bool timestamps);

    // functions.cpp: a call, and the two ways of computing one that
    // functions share (see FunctionImpl).
    Matrix call(const Node *n);
    Matrix over_windows(const Node *n);
    Matrix elementwise(const Node *n);

  private:
    Context &ctx_;
    int64_t start_, end_, interval_;
    size_t steps_;

    // How many steps lie in [first, last] moved by offset.
    size_t steps_within(int64_t first, int64_t last, int64_t offset) const;
    Matrix matrix_selector(const Node *n);
    Matrix subquery(const Node *n);
    Matrix step_invariant(const Node *n);
    Matrix aggregate(const Node *n);
    Matrix fold_series_major(Tok op, const Matrix &in, const std::vector<uint32_t> &gid,
                             const std::vector<LabelsPtr> &glabels);
    Matrix binary(const Node *n);
    Matrix unary(const Node *n);
};

// Both labels sets of a matrix differ (Prometheus's ContainsSameLabelset).
void check_distinct(const Matrix &m);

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
