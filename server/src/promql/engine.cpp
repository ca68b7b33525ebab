// The evaluator: queries, loading, and every node but function calls
// (functions.cpp). See engine.h for the two phases and eval.h for the
// records.
//
// Semantics follow Prometheus 2.42's promql/engine.go node by node: the
// lookback of instant selectors ([t - lookback, t], a stale marker ends the
// series), closed range windows [t - range, t] without stale markers,
// @ and offset, subqueries stepped on multiples of their step, the
// step-invariant parts of an expression evaluated once, aggregations with
// their grouping and float rules, vector matching with its errors, and
// __name__ dropped where Prometheus drops it (arithmetic, bool comparisons,
// negation, functions but last_over_time).
#include "promql/eval.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <string>
#include <unordered_set>

#include "promql/lexer.h"
#include "promql/parser.h"

namespace vs::promql {

// ------------------------------------------------------------- utilities

bool is_stale(double v) {
    // NaN compares unequal even to itself, so the marker is told by its bits; a NaN with other
    // bits is an ordinary value.
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits == kStaleNaN;
}

// Does not return: the exception unwinds the whole evaluation and Query::execute() turns it into
// the caller's QueryError.
void exec_error(std::string message) { throw EvalError{ErrorKind::execution, std::move(message)}; }

// The points a matrix holds, which aggregate() and binary() hand to ctx_.sub once they have
// finished with their inputs.
uint64_t points_of(const Matrix &m) {
    uint64_t n = 0;
    for (const Series &s : m) n += s.points.size();
    return n;
}

// Throws when two series carry the same label set, as can happen once names are dropped: negating
// a{x="1"} and b{x="1"} makes both {x="1"}. Fewer than two series cannot clash.
void check_distinct(const Matrix &m) {
    if (m.size() < 2) return;
    // By hash, each run of one hash compared pair by pair: one allocation.
    std::vector<std::pair<uint64_t, const Labels *>> seen;
    seen.reserve(m.size());
    for (const Series &s : m) seen.emplace_back(s.metric->hash(), s.metric.get());
    // Sorting puts equal hashes side by side, so the inner loop can stop at the first different
    // one. The labels themselves are still compared, so two sets that merely share a hash raise no
    // error.
    std::sort(seen.begin(), seen.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < seen.size(); i++)
        for (size_t k = i + 1; k < seen.size() && seen[k].first == seen[i].first; k++)
            if (*seen[k].second == *seen[i].second)
                exec_error("vector cannot contain metrics with the same labelset");
}

double quantile_of(double q, std::vector<double> *values) {
    if (values->empty() || std::isnan(q)) return NAN;
    if (q < 0) return -INFINITY;
    if (q > 1) return INFINITY;
    // NaN sorts before every number and equal to another NaN. A plain a < b would not be a strict
    // weak ordering with NaN present, which the sort requires.
    std::stable_sort(values->begin(), values->end(), [](double a, double b) {
        if (std::isnan(a)) return !std::isnan(b);
        return !std::isnan(b) && a < b;
    });
    double n = static_cast<double>(values->size());
    double rank = q * (n - 1);
    double lower = std::max(0.0, std::floor(rank));
    // With q = 1 the rank is n - 1 and lower + 1 would be past the end; the bound keeps the index
    // valid, and the weight is 0 there anyway.
    double upper = std::min(n - 1, lower + 1);
    double weight = rank - std::floor(rank);
    return (*values)[static_cast<size_t>(lower)] * (1 - weight) + (*values)[static_cast<size_t>(upper)] * weight;
}

// One empty set shared by all unlabelled results. It is never destroyed, so the reference stays
// valid even while the process exits.
const LabelsPtr &no_labels() {
    static const LabelsPtr *empty = new LabelsPtr(std::make_shared<const Labels>());
    return *empty;
}

// Gives the set without __name__, if possible the one loaded with the selection. The lookup goes
// by the address of the label set, not its content, so sets made during evaluation miss and get a
// new copy on each call.
LabelsPtr Context::unnamed(const LabelsPtr &labels) {
    if (!labels->has(kMetricName)) return labels;
    if (!unnamed_) {
        // Built at the first need only. It keeps pointers into the vectors of *selected, so those
        // must not change afterwards; select_all() has filled them before evaluation starts.
        unnamed_.emplace(arena);
        size_t n = 0;
        for (const auto &[node, d] : *selected) n += d.unnamed.size();
        unnamed_->reserve(n);
        for (const auto &[node, d] : *selected)
            for (size_t i = 0; i < d.unnamed.size(); i++) unnamed_->emplace(d.labels[i].get(), &d.unnamed[i]);
    }
    auto it = unnamed_->find(labels.get());
    if (it != unnamed_->end()) return *it->second;
    return std::make_shared<const Labels>(labels->without_name());
}

// Returns the index of the output series with these labels, adding it if it is new. Sets that
// share a hash are told apart by a full comparison. Callers keep the index per input series or
// group, so that labels are hashed once and not at every step.
uint32_t Out::intern(const LabelsPtr &labels) {
    auto range = index_.equal_range(labels->hash());
    for (auto it = range.first; it != range.second; ++it)
        if (*series_[it->second].metric == *labels) return it->second;
    uint32_t idx = static_cast<uint32_t>(series_.size());
    series_.push_back(ctx_.series(labels));
    last_commit_.push_back(0);
    index_.emplace(labels->hash(), idx);
    return idx;
}

// Ends a step: what was staged becomes points at ts. Steps must be committed in ascending order,
// since points are appended as they come. A step with nothing staged is committed too and adds no
// point.
void Out::commit(int64_t ts) {
    ctx_.check_time(1 + static_cast<uint32_t>(staged_.size()));
    ctx_.add(staged_.size());
    ++commits_;
    for (const Elem &e : staged_) {
        // An output series staged twice in one step means that two inputs ended up with the same
        // labels. All elements are checked before the first point is written.
        if (last_commit_[e.s] == commits_) exec_error("vector cannot contain metrics with the same labelset");
        last_commit_[e.s] = commits_;
    }
    for (const Elem &e : staged_) series_[e.s].points.push_back(Point{ts, e.v});
    staged_.clear();
}

// Hands over the series that have points, in the order intern() first met them, which is therefore
// the order of the operator's result.
Matrix Out::take() {
    Matrix out;
    out.reserve(series_.size());
    for (Series &s : series_)
        if (!s.points.empty()) out.push_back(std::move(s));
    series_.clear();
    index_.clear();
    return out;
}

// Samples are read in batches: asking for a series outside the current batch refills buf_ with
// series i and those after it. The span points into buf_ and holds only until the next refill, so
// callers take the series in ascending order and finish with one span before they ask for the
// next.
SampleSpan SampleReader::series(size_t i) {
    if (i < first_ || i >= first_ + ends_.size()) {
        first_ = i;
        ends_.clear();
        buf_.clear();
        ctx_.access->read([&](SeriesSource &source) {
            for (size_t k = i; k < d_.refs.size(); k++) {
                // The first series is taken whatever its size, so each refill makes progress. The
                // limits are looked at between series, so the last one taken may carry the batch
                // past kBatchSamples.
                if (k > i && (buf_.size() >= kBatchSamples || ends_.size() >= kBatchSeries)) break;
                ctx_.check_time(16);
                // When the source does not hold this series under these labels, nothing is read;
                // the push below then records an empty span, which keeps the later series at their
                // positions.
                if (source.holds(d_.refs[k], d_.labels[k].get())) {
                    const size_t from = buf_.size();
                    source.samples(d_.refs[k], d_.mint, d_.maxt, &buf_);
                    // Range windows ignore stale markers, so they are removed once here, from this
                    // series' part of the buffer only. Instant selectors must see them, because a
                    // marker as the newest sample hides the older ones.
                    if (d_.under_range)
                        buf_.erase(std::remove_if(buf_.begin() + static_cast<ptrdiff_t>(from), buf_.end(),
                                                  [](const Sample &x) { return is_stale(x.v); }),
                                   buf_.end());
                }
                ends_.push_back(buf_.size());
            }
        });
    }
    const size_t k = i - first_;
    // ends_ holds the end of each series in buf_: with ends 3, 3, 8 the second series is empty and
    // the third runs from 3 to 8.
    const size_t from = k == 0 ? 0 : ends_[k - 1];
    return SampleSpan{buf_.data() + from, ends_[k] - from};
}

// ------------------------------------------------------------- evaluation

Matrix Evaluator::eval(const Node *n) {
    ctx_.check_time();
    switch (n->kind) {
    case NodeKind::number: return number(n->value);
    // A string has no points; aggregate() and Query::execute() take its text from the node.
    case NodeKind::string: return {};
    case NodeKind::vector_selector: return vector_selector(n, false);
    case NodeKind::matrix_selector: return matrix_selector(n);
    case NodeKind::subquery: return subquery(n);
    case NodeKind::call: return call(n);
    case NodeKind::aggregate: return aggregate(n);
    case NodeKind::binary: return binary(n);
    case NodeKind::unary: return unary(n);
    case NodeKind::paren: return eval(n->args[0].get());
    case NodeKind::step_invariant: return step_invariant(n);
    }
    return {};
}

Matrix Evaluator::number(double v) {
    // One point at every step, counted before the room for them is reserved. binary() relies on
    // this shape when it fills a number(0) in place.
    ctx_.add(steps_);
    Matrix m;
    m.push_back(ctx_.series(no_labels()));
    m[0].points.reserve(steps_);
    for (size_t j = 0; j < steps_; j++) m[0].points.push_back(Point{step_time(j), v});
    return m;
}

// The newest sample at or before each step's reference time, no older than
// the lookback, unless it is a stale marker. With timestamps, its time in
// seconds instead of its value (timestamp() of a selector).
Matrix Evaluator::vector_selector(const Node *n, bool timestamps) {
    const SelectorData &d = ctx_.data(n);
    const int64_t lookback = ctx_.opts->lookback_ms;
    SampleReader reader(ctx_, d);
    Matrix out;
    out.reserve(d.labels.size());
    for (size_t i = 0; i < d.labels.size(); i++) {
        ctx_.check_time();
        const SampleSpan ss = reader.series(i);
        if (ss.empty()) continue;
        Series s = ctx_.series(d.labels[i]);
        // Room for the steps its samples can answer (grown in the arena,
        // a vector would keep each smaller buffer it outgrew), at most as
        // much as rate() takes ahead: the points are counted as they come.
        const size_t room = n->at != AtKind::none
                                ? steps_
                                : steps_within(ss[0].t, sat_add(ss[ss.size() - 1].t, lookback), n->offset_ms);
        s.points.reserve(std::min<size_t>(room, 4096));
        // k only moves forward. The reference time never falls from one step to the next, so one
        // pass over the samples serves all steps, and ss[k - 1] is the newest sample at or before
        // it.
        size_t k = 0;
        for (size_t j = 0; j < steps_; j++) {
            ctx_.check_time();
            int64_t ts = step_time(j);
            // timestamp(x @ t offset d) reads at t: Prometheus sets the
            // selector's offset from @ alone there.
            int64_t ref = n->at != AtKind::none ? (timestamps ? n->at_ms : sat_sub(n->at_ms, n->offset_ms))
                                                : sat_sub(ts, n->offset_ms);
            while (k < ss.size() && ss[k].t <= ref) k++;
            // No sample is old enough for this step yet; a later step may reach one.
            if (k == 0) continue;
            const Sample &x = ss[k - 1];
            // The lookback's far end is included: with ref 1000000 and a lookback of 300000 ms a
            // sample at 700000 counts and one at 699999 does not. A stale marker leaves a gap; the
            // search does not go back to the sample before it.
            if (x.t < sat_sub(ref, lookback) || is_stale(x.v)) continue;
            ctx_.add(1);
            s.points.push_back(Point{ts, timestamps ? static_cast<double>(x.t) / 1000.0 : x.v});
        }
        if (!s.points.empty()) out.push_back(std::move(s));
    }
    return out;
}

// Counts the steps whose time lies between first + offset and last + offset, ends included. With
// start_ 0, interval_ 60 and 11 steps, samples from 90 to 200 and no offset give j_lo = 149 / 60 =
// 2 and j_hi = 200 / 60 = 3, so two steps, at 120 and 180.
size_t Evaluator::steps_within(int64_t first, int64_t last, int64_t offset) const {
    using Wide = __int128;
    // In 128 bits, because a time near the end of the 64-bit range plus an offset would overflow.
    const Wide lo = Wide{first} + offset - start_, hi = Wide{last} + offset - start_;
    if (hi < 0 || lo > Wide{end_} - start_) return 0;
    const Wide j_lo = lo <= 0 ? 0 : (lo + interval_ - 1) / interval_;
    const Wide j_hi = std::min<Wide>(hi / interval_, Wide{static_cast<int64_t>(steps_)} - 1);
    // A span that falls between two steps holds none: from 70 to 110 with an interval of 60, j_lo
    // is 2 and j_hi is 1.
    return j_hi < j_lo ? 0 : static_cast<size_t>(j_hi - j_lo + 1);
}

// A range selector as a result (instant queries only): each series'
// samples of the window, at their own times.
Matrix Evaluator::matrix_selector(const Node *n) {
    const Node *vs = n->args[0].get();
    const SelectorData &d = ctx_.data(vs);
    // start_ is the evaluation time here. The selector's own @ replaces it, and the offset is
    // applied after either.
    int64_t ref = sat_sub(vs->at != AtKind::none ? vs->at_ms : start_, vs->offset_ms);
    int64_t mint = sat_sub(ref, n->range_ms);
    SampleReader reader(ctx_, d);
    Matrix out;
    out.reserve(d.labels.size());
    for (size_t i = 0; i < d.labels.size(); i++) {
        const SampleSpan ss = reader.series(i);
        ctx_.check_time(1 + static_cast<uint32_t>(ss.size() / 64));
        // Trims the span to the window, both ends included: a sample exactly at mint or at ref
        // stays. A series with nothing left is omitted from the result.
        size_t lo = 0, hi = ss.size();
        while (lo < hi && ss[lo].t < mint) lo++;
        while (hi > lo && ss[hi - 1].t > ref) hi--;
        if (lo == hi) continue;
        ctx_.add(hi - lo);
        Series s = ctx_.series(d.labels[i]);
        s.points.reserve(hi - lo);
        for (size_t k = lo; k < hi; k++) s.points.push_back(Point{ss[k].t, ss[k].v});
        out.push_back(std::move(s));
    }
    return out;
}

// The inner expression on a grid of its own: multiples of the step from the
// first at or after (start - offset - range) to (end - offset).
Matrix Evaluator::subquery(const Node *n) {
    // A step of 0 means that none was written, so the engine's default applies.
    int64_t step = n->step_ms ? n->step_ms : ctx_.opts->subquery_step_ms;
    int64_t base_start = n->at != AtKind::none ? n->at_ms : start_;
    int64_t base_end = n->at != AtKind::none ? n->at_ms : end_;
    int64_t first = sat_sub(sat_sub(base_start, n->offset_ms), n->range_ms);
    // Division truncates toward zero, so only a positive start can land too early. With a step of
    // 60, first = 130 gives 120, moved on to 180; first = -130 gives -120, which is already
    // inside.
    int64_t s = step * (first / step);
    if (s < first) s = sat_add(s, step);
    // The inner evaluator has its own grid but the same Context, so the sample count, the deadline
    // and the selected series are shared with the outer query.
    Evaluator inner(ctx_, s, sat_sub(base_end, n->offset_ms), step);
    return inner.eval(n->args[0].get());
}

// Once at the first step, then the same value at every step.
Matrix Evaluator::step_invariant(const Node *n) {
    const Node *inner = n->args[0].get();
    // A literal needs no evaluator of its own; number() fills all steps directly.
    if (inner->kind == NodeKind::number) return number(inner->value);
    if (inner->kind == NodeKind::string) return {};
    // A grid of the first step alone. This is right only for an expression that cannot vary with
    // the step, which preprocess() has established before it wrapped the node.
    Evaluator once(ctx_, start_, start_, interval_);
    Matrix m = once.eval(inner);
    // The points of a range are samples at their own times, not one value per step. Repeating the
    // first over the grid would destroy the window, so the range goes up as it is.
    if (inner->kind == NodeKind::matrix_selector || inner->kind == NodeKind::subquery) return m;
    for (Series &s : m) {
        if (s.points.empty()) continue;
        double v = s.points[0].v;
        // The first point was counted by the inner evaluation, so only the remaining ones are
        // added here.
        ctx_.add(steps_ > 0 ? steps_ - 1 : 0);
        s.points.reserve(steps_);
        for (size_t j = 1; j < steps_; j++) s.points.push_back(Point{step_time(j), v});
    }
    return m;
}

Matrix Evaluator::unary(const Node *n) {
    Matrix m = eval(n->args[0].get());
    // Unary plus changes nothing, not even the name.
    if (!n->negate) return m;
    for (Series &s : m) {
        s.metric = ctx_.unnamed(s.metric);
        for (Point &p : s.points) p.v = -p.v;
    }
    // Dropping __name__ can make two label sets equal, so they have to be checked again.
    check_distinct(m);
    return m;
}

// ------------------------------------------------------------- aggregation

namespace {

// A group's accumulator in the step-by-step loop, reused from one step to the next. What it holds
// counts only while seen_step is the current step; the group's first element in a step starts it
// afresh, so groups absent from a step need no clearing.
struct Group {
    // mean serves avg and the deviations. value is the sum, the minimum or the maximum, or for
    // stddev and stdvar the sum of squared deviations.
    double value, mean;
    int64_t count;
    std::vector<Elem> heap;      // topk, bottomk
    std::vector<double> values;  // quantile
    uint32_t out;                // output series (not topk/bottomk)
    uint64_t seen_step = 0;
};

// Go's container/heap over elements, with Prometheus's orders: topk keeps
// the smallest at the root (NaN smallest), bottomk the largest.
struct GoHeap {
    bool top;
    // NaN is less than anything, even than another NaN. That is not a strict weak ordering, so
    // this must not be handed to std::sort or to the standard heap functions.
    bool less(const Elem &a, const Elem &b) const {
        if (std::isnan(a.v)) return true;
        return top ? a.v < b.v : a.v > b.v;
    }
    void up(std::vector<Elem> &h, size_t j) const {
        while (j > 0) {
            size_t i = (j - 1) / 2;
            if (!less(h[j], h[i])) break;
            std::swap(h[i], h[j]);
            j = i;
        }
    }
    // Works on the first n elements only, since pop() has already parked the removed root at h[n].
    // The right child is chosen only when it is less than the left.
    void down(std::vector<Elem> &h, size_t i, size_t n) const {
        for (;;) {
            size_t j1 = 2 * i + 1;
            if (j1 >= n) break;
            size_t j = j1;
            if (j1 + 1 < n && less(h[j1 + 1], h[j1])) j = j1 + 1;
            if (!less(h[j], h[i])) break;
            std::swap(h[i], h[j]);
            i = j;
        }
    }
    void push(std::vector<Elem> &h, Elem e) const {
        h.push_back(e);
        up(h, h.size() - 1);
    }
    // Removes the root, which is the worst element kept: the topk heap 3, 7, 5 becomes 5, 7. The
    // heap must not be empty.
    void pop(std::vector<Elem> &h) const {
        size_t n = h.size() - 1;
        std::swap(h[0], h[n]);
        down(h, 0, n);
        h.pop_back();
    }
};

// The heap's elements from the best down, as Go's sort.Sort(sort.Reverse(
// heap)) orders them: for the few elements topk usually keeps that is an
// insertion sort with the heap's own (NaN-first) order, whose choices
// among equal values and NaN this repeats; longer heaps are sorted stably.
void sort_heap_reversed(std::vector<Elem> &h, bool top) {
    // Reverse(heap).Less(j, j-1) is heap.Less(j-1, j).
    auto less = [top](const Elem &x, const Elem &y) { return std::isnan(x.v) || (top ? x.v < y.v : x.v > y.v); };
    if (h.size() <= 12) {
        // With topk, 3, 7, 5 becomes 7, 3, 5 and then 7, 5, 3. Each element moves left for as long
        // as its neighbour there is less than it.
        for (size_t i = 1; i < h.size(); i++)
            for (size_t j = i; j > 0 && less(h[j - 1], h[j]); j--) std::swap(h[j], h[j - 1]);
        return;
    }
    // Unlike less above, this is a proper ordering, as stable_sort needs: NaN goes last and two
    // NaN are equal.
    std::stable_sort(h.begin(), h.end(), [top](const Elem &x, const Elem &y) {
        if (std::isnan(x.v)) return false;
        if (std::isnan(y.v)) return true;
        return top ? x.v > y.v : x.v < y.v;
    });
}

// The upper bound is the largest double below 2^63; 2^63 itself would overflow the cast to
// int64_t. NaN fails both comparisons and so is not convertible.
bool convertible_to_int64(double v) { return v <= 9223372036854774784.0 && v >= -9223372036854775808.0; }

}  // namespace

namespace {

// The aggregations that fold each value into one accumulator per group.
bool folds_in_place(Tok op) {
    // The others cannot be folded into a single cell: topk, bottomk and quantile need the step's
    // elements themselves, and the groups of count_values depend on the values.
    switch (op) {
    case Tok::sum:
    case Tok::avg:
    case Tok::count:
    case Tok::min:
    case Tok::max:
    case Tok::group:
    case Tok::stddev:
    case Tok::stdvar: return true;
    default: return false;
    }
}

}  // namespace

// Folding aggregations, series by series: each input series' points go into
// their group's accumulator at their step, so the inputs are read in order
// once (step by step, every step would look at every series). Each step's
// accumulator still meets the values in series order, as Prometheus's
// per-step loop does, so sums overflow and cancel as there, and the output
// series come in the order the step-by-step loop would make them: by the
// first step a group has a value, then by its first series there.
Matrix Evaluator::fold_series_major(Tok op, const Matrix &in, const std::vector<uint32_t> &gid,
                                    const std::vector<LabelsPtr> &glabels) {
    struct Cell {
        double value, mean;
        int64_t count = 0;  // 0: no value at this step yet
    };
    const size_t ngroups = glabels.size();
    // A dense table with one row of steps_ cells per group, so cell (g, j) is at g * steps_ + j.
    // aggregate() has bounded its size against the input.
    std::vector<Cell> cells(ngroups * steps_);
    // SIZE_MAX marks a group that has had no value yet.
    std::vector<size_t> first_step(ngroups, SIZE_MAX), first_series(ngroups, SIZE_MAX);
    for (size_t i = 0; i < in.size(); i++) {
        ctx_.check_time();
        const uint32_t g = gid[i];
        Cell *row = cells.data() + g * steps_;
        for (const Point &p : in[i].points) {
            // The input's points lie on this evaluator's grid, so the division is exact: with
            // start_ 1000 and interval_ 500 a point at 2500 belongs to step 3.
            const size_t j = static_cast<size_t>((p.t - start_) / interval_);
            Cell &c = row[j];
            const double v = p.v;
            // The first value starts the cell and the switch below sees only the later ones. For
            // sum, min, max and group the count then stays at 1 and merely marks the cell as used.
            if (c.count == 0) {
                c.count = 1;
                c.value = op == Tok::group ? 1 : op == Tok::stddev || op == Tok::stdvar ? 0 : v;
                c.mean = v;
                // Series come in ascending order, so on an equal step the earlier series stays
                // recorded.
                if (j < first_step[g]) first_step[g] = j, first_series[g] = i;
                continue;
            }
            switch (op) {
            case Tok::sum: c.value += v; break;
            case Tok::avg:
                c.count++;
                // An infinite mean stays as it is when a finite value or an infinity of the same
                // sign arrives; the formula below would subtract infinity from infinity and give
                // NaN. The opposite infinity and NaN do go through it, and there NaN is the
                // result.
                if (std::isinf(c.mean)) {
                    if (std::isinf(v) && (c.mean > 0) == (v > 0)) break;
                    if (!std::isinf(v) && !std::isnan(v)) break;
                }
                // Moves the mean without keeping a total that could overflow. For 2, 4, 9 it is 2,
                // then 2 + 4/2 - 2/2 = 3, then 3 + 9/3 - 3/3 = 5.
                c.mean += v / static_cast<double>(c.count) - c.mean / static_cast<double>(c.count);
                break;
            case Tok::max:
                // A NaN held from the start gives way to whatever follows, and a later NaN fails
                // the comparison, so the result is NaN only when all values are.
                if (c.value < v || std::isnan(c.value)) c.value = v;
                break;
            case Tok::min:
                if (c.value > v || std::isnan(c.value)) c.value = v;
                break;
            case Tok::count: c.count++; break;
            case Tok::stdvar:
            case Tok::stddev: {
                c.count++;
                // Adds up squared deviations around a moving mean, in one pass. For 2, 4, 6 the
                // mean goes 2, 3, 4 and the value 0, 2, 8; divided by the count of 3 this gives a
                // variance of about 2.67. The mean must be updated between the two uses of v -
                // c.mean.
                const double delta = v - c.mean;
                c.mean += delta / static_cast<double>(c.count);
                c.value += delta * (v - c.mean);
                break;
            }
            default: break;  // group
            }
        }
    }
    std::vector<uint32_t> order;
    for (uint32_t g = 0; g < ngroups; g++)
        if (first_step[g] != SIZE_MAX) order.push_back(g);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return first_step[a] != first_step[b] ? first_step[a] < first_step[b] : first_series[a] < first_series[b];
    });
    Matrix out;
    out.reserve(order.size());
    uint64_t points = 0;
    for (uint32_t g : order) {
        Series s = ctx_.series(glabels[g]);
        // The group has nothing before its first step, so this is room enough for all its points.
        s.points.reserve(steps_ - first_step[g]);
        const Cell *row = cells.data() + g * steps_;
        for (size_t j = first_step[g]; j < steps_; j++) {
            const Cell &c = row[j];
            // No series of the group had a value at this step: the output has a gap there, not a
            // zero.
            if (c.count == 0) continue;
            double v = c.value;
            switch (op) {
            case Tok::avg: v = c.mean; break;
            case Tok::count: v = static_cast<double>(c.count); break;
            case Tok::stdvar: v = c.value / static_cast<double>(c.count); break;
            case Tok::stddev: v = std::sqrt(c.value / static_cast<double>(c.count)); break;
            default: break;
            }
            s.points.push_back(Point{step_time(j), v});
        }
        points += s.points.size();
        out.push_back(std::move(s));
    }
    ctx_.add(points);
    return out;
}

// Evaluates the parameter and the input, assigns each input series to a group, then folds either
// series by series through a table or step by step through Out. count_values alone finds its
// groups during the steps, because a value is part of the group's labels.
Matrix Evaluator::aggregate(const Node *n) {
    const Tok op = n->op;
    Matrix param;
    std::string label;  // count_values
    if (n->param) {
        // The label name of count_values may stand in parentheses, so the string is looked for
        // beneath them.
        const Node *p = unwrap(n->param.get());
        if (p->kind == NodeKind::string) label = p->text;
        else param = eval(n->param.get());
    }
    Matrix in = eval(n->args[0].get());
    std::vector<std::string> grouping = n->grouping;
    std::sort(grouping.begin(), grouping.end());
    std::vector<std::string> dropped = grouping;
    // without (...) removes the metric name too; otherwise series of different names would never
    // share a group.
    dropped.push_back(kMetricName);

    if (op == Tok::count_values) {
        if (!go_label_name_valid(label)) exec_error("invalid label name " + go_quote(label));
        // With by, the new label has to be on the list, or keep() would remove it again. With
        // without it stays by not being listed.
        if (!n->without) {
            grouping.push_back(label);
            std::sort(grouping.begin(), grouping.end());
        }
    }

    // The group of each input series, computed once per query: its pairs
    // picked and hashed in place, a set made once per group.
    std::vector<uint32_t> gid(in.size());
    std::vector<LabelsPtr> glabels;
    std::vector<Group> acc;
    if (op != Tok::count_values) {
        std::pmr::unordered_multimap<uint64_t, uint32_t> index(ctx_.arena);
        std::vector<Label> picked;
        // Compares position by position, which is enough because both sides have their labels in
        // name order.
        auto same = [&picked](const Labels &g) {
            if (g.size() != picked.size()) return false;
            for (size_t k = 0; k < picked.size(); k++)
                if (!(g.at(k) == picked[k])) return false;
            return true;
        };
        for (size_t i = 0; i < in.size(); i++) {
            picked.clear();
            uint64_t h = 0;
            // A plain sum(x) has nothing to pick: every series keeps hash 0 and falls into the one
            // group with the empty set.
            if (n->without || !grouping.empty())
                for (const Label &l : in[i].metric->pairs()) {
                    const auto &names = n->without ? dropped : grouping;
                    const bool listed = std::find(names.begin(), names.end(), l.name) != names.end();
                    // by keeps the listed labels and without keeps the others, so a label is
                    // skipped when being listed equals without.
                    if (listed == n->without) continue;
                    picked.push_back(l);
                    h = Labels::hash_pair(h, l);
                }
            uint32_t id = UINT32_MAX;
            auto range = index.equal_range(h);
            for (auto it = range.first; it != range.second; ++it)
                if (same(*glabels[it->second])) id = it->second;
            if (id == UINT32_MAX) {
                id = static_cast<uint32_t>(glabels.size());
                index.emplace(h, id);
                if (picked.empty()) {
                    glabels.push_back(no_labels());
                } else {
                    glabels.push_back(std::make_shared<const Labels>(Labels(picked)));
                }
            }
            gid[i] = id;
        }
        acc.resize(glabels.size());
        // UINT32_MAX means that the group has no output series yet; it is interned with its first
        // result.
        for (Group &g : acc) g.out = UINT32_MAX;
        // One accumulator per group and step: only while that is no more
        // than the input itself holds (a sum without () over many groups
        // folds step by step, in memory by the groups).
        if (folds_in_place(op) && glabels.size() * steps_ <= 2 * points_of(in) + 65536) {
            // The bound in numbers: 1000 groups over 1000 steps make 1,000,000 cells, which is
            // accepted from 467,232 input points on.
            Matrix m = fold_series_major(op, in, gid, glabels);
            ctx_.sub(points_of(in));
            return m;
        }
    }

    Out out(ctx_);
    std::vector<uint32_t> series_out(in.size(), UINT32_MAX);  // topk/bottomk
    std::vector<uint32_t> order;                              // groups in first-seen order this step
    // Raised before each step is used, so the first step is 1 and a group's initial seen_step of 0
    // matches none.
    uint64_t step_no = 0;
    StepCursor cur(in);
    std::vector<Elem> vec;
    std::unordered_map<std::string, uint32_t> cv_groups;  // count_values: labels text -> group
    std::vector<LabelsPtr> cv_labels;
    const GoHeap heap{op == Tok::topk};

    for (size_t j = 0; j < steps_; j++) {
        ctx_.check_time();
        const int64_t ts = step_time(j);
        cur.gather(ts, &vec);
        ++step_no;
        order.clear();
        int64_t k = 0;
        double q = 0;
        if (op == Tok::topk || op == Tok::bottomk) {
            // The parameter is read anew at each step, so it may be an expression that varies. A
            // missing point counts as NaN, which the conversion check below turns into an error.
            double f = param.empty() || param[0].points.size() <= j ? NAN : param[0].points[j].v;
            if (!convertible_to_int64(f))
                exec_error("Scalar value " + go_format_float(f, 'g') + " overflows int64");
            // The cast cuts off the fraction: 2.9 keeps two elements, while 0.9 and negative
            // numbers keep none and leave the step empty.
            k = static_cast<int64_t>(f);
            if (k < 1) {
                out.commit(ts);
                continue;
            }
        }
        if (op == Tok::quantile) q = param.empty() || param[0].points.size() <= j ? NAN : param[0].points[j].v;
        for (const Elem &e : vec) {
            uint32_t g;
            if (op == Tok::count_values) {
                // The value becomes a label, so the same input series can move to another group
                // from step to step. That is why the group is looked up for each element here and
                // gid stays unused.
                Labels with = in[e.s].metric->with(label, go_format_float(e.v, 'f'));
                Labels gl = n->without ? with.drop(dropped) : with.keep(grouping);
                std::string key;
                // The byte 0xff does not occur in UTF-8 text, so it separates names from values
                // without ambiguity: a="bc" and ab="c" give different keys.
                for (const Label &l : gl.pairs()) key.append(l.name).append("\xff").append(l.value).append("\xff");
                auto it = cv_groups.find(key);
                if (it == cv_groups.end()) {
                    it = cv_groups.emplace(key, static_cast<uint32_t>(acc.size())).first;
                    // acc and cv_labels grow together, since the group's number indexes both.
                    acc.emplace_back();
                    acc.back().out = UINT32_MAX;
                    cv_labels.push_back(std::make_shared<const Labels>(std::move(gl)));
                }
                g = it->second;
            } else {
                g = gid[e.s];
            }
            // Taken only now, because the emplace_back above may have moved the whole vector.
            Group &a = acc[g];
            // The group's first element in this step replaces whatever an earlier step left
            // behind. It is folded in completely here, so the loop goes on to the next element.
            if (a.seen_step != step_no) {
                a.seen_step = step_no;
                order.push_back(g);
                a.value = e.v;
                a.mean = e.v;
                a.count = 1;
                a.heap.clear();
                a.values.clear();
                switch (op) {
                case Tok::stdvar:
                case Tok::stddev: a.value = 0; break;
                case Tok::topk:
                case Tok::bottomk: a.heap.push_back(e); break;
                case Tok::quantile: a.values.push_back(e.v); break;
                case Tok::group: a.value = 1; break;
                default: break;
                }
                continue;
            }
            // The folding operators follow the same rules as in fold_series_major(). The size of
            // the input decides which of the two runs, so a change to one has to be made in the
            // other, or answers would depend on it.
            switch (op) {
            case Tok::sum: a.value += e.v; break;
            case Tok::avg:
                a.count++;
                if (std::isinf(a.mean)) {
                    if (std::isinf(e.v) && (a.mean > 0) == (e.v > 0)) break;
                    if (!std::isinf(e.v) && !std::isnan(e.v)) break;
                }
                a.mean += e.v / static_cast<double>(a.count) - a.mean / static_cast<double>(a.count);
                break;
            case Tok::group: break;
            case Tok::max:
                if (a.value < e.v || std::isnan(a.value)) a.value = e.v;
                break;
            case Tok::min:
                if (a.value > e.v || std::isnan(a.value)) a.value = e.v;
                break;
            case Tok::count:
            case Tok::count_values: a.count++; break;
            case Tok::stdvar:
            case Tok::stddev: {
                a.count++;
                double delta = e.v - a.mean;
                a.mean += delta / static_cast<double>(a.count);
                a.value += delta * (e.v - a.mean);
                break;
            }
            case Tok::topk:
            case Tok::bottomk: {
                std::vector<Elem> &h = a.heap;
                // The root is the worst element kept, so a new one enters when there is room, when
                // it beats the root, or when the root is NaN. For topk with k = 2 over 5, 1, 3 the
                // heap holds 5, then 1 and 5, and then 3 takes the place of 1.
                bool better = op == Tok::topk ? h[0].v < e.v : h[0].v > e.v;
                if (static_cast<int64_t>(h.size()) < k || better || std::isnan(h[0].v)) {
                    // A full heap gives up its root before the new element goes in, so it never
                    // exceeds k.
                    if (static_cast<int64_t>(h.size()) == k) {
                        if (k == 1) {
                            h[0] = e;
                            break;
                        }
                        heap.pop(h);
                    }
                    heap.push(h, e);
                }
                break;
            }
            case Tok::quantile: a.values.push_back(e.v); break;
            default: break;
            }
        }
        // Results are staged in the order in which the groups first appeared in this step, which
        // also decides the order of new output series.
        for (uint32_t g : order) {
            Group &a = acc[g];
            double v = a.value;
            switch (op) {
            case Tok::avg: v = a.mean; break;
            case Tok::count:
            case Tok::count_values: v = static_cast<double>(a.count); break;
            case Tok::stdvar: v = a.value / static_cast<double>(a.count); break;
            case Tok::stddev: v = std::sqrt(a.value / static_cast<double>(a.count)); break;
            // Sorts the group's values in place, which does no harm as the next step that uses the
            // group clears them.
            case Tok::quantile: v = quantile_of(q, &a.values); break;
            case Tok::topk:
            case Tok::bottomk: {
                std::vector<Elem> &h = a.heap;
                sort_heap_reversed(h, op == Tok::topk);
                // topk and bottomk pass on the input series themselves, with their full label sets
                // and names, so the output index is kept per input series and the group's own out
                // stays unused.
                for (const Elem &e : h) {
                    uint32_t &o = series_out[e.s];
                    if (o == UINT32_MAX) o = out.intern(in[e.s].metric);
                    out.stage(o, e.v);
                }
                // Goes on to the next group, past the staging of a single group value below.
                continue;
            }
            default: break;
            }
            if (a.out == UINT32_MAX) a.out = out.intern(op == Tok::count_values ? cv_labels[g] : glabels[g]);
            out.stage(a.out, v);
        }
        out.commit(ts);
    }
    // The input counted until here, next to the output; both existed at the same time.
    ctx_.sub(points_of(in));
    return out.take();
}

// ------------------------------------------------------------- operators

namespace {

// Comparisons are not in this list: they drop the name only with bool, which the callers test
// separately. atan2 is not in it either and keeps the name.
bool drops_name(Tok op) {
    switch (op) {
    case Tok::add:
    case Tok::sub:
    case Tok::mul:
    case Tok::div:
    case Tok::pow:
    case Tok::mod: return true;
    default: return false;
    }
}

// Comparisons give 1 or 0 here. The remainder takes the sign of the left operand, so -7 % 3 is -1,
// and division by zero follows floating-point rules rather than failing.
double scalar_binop(Tok op, double l, double r) {
    switch (op) {
    case Tok::add: return l + r;
    case Tok::sub: return l - r;
    case Tok::mul: return l * r;
    case Tok::div: return l / r;
    case Tok::pow: return go_pow(l, r);
    case Tok::mod: return std::fmod(l, r);
    case Tok::eqlc: return l == r;
    case Tok::neq: return l != r;
    case Tok::gtr: return l > r;
    case Tok::lss: return l < r;
    case Tok::gte: return l >= r;
    case Tok::lte: return l <= r;
    case Tok::atan2: return std::atan2(l, r);
    default: return NAN;
    }
}

// vectorElemBinop: the value, and whether a comparison keeps the element.
double elem_binop(Tok op, double l, double r, bool *keep) {
    *keep = true;
    // A comparison works as a filter and returns the left operand: 5 > 3 yields 5 and keeps it, 2
    // > 3 yields 2 with keep false. Arithmetic leaves keep at true.
    switch (op) {
    case Tok::eqlc: *keep = l == r; return l;
    case Tok::neq: *keep = l != r; return l;
    case Tok::gtr: *keep = l > r; return l;
    case Tok::lss: *keep = l < r; return l;
    case Tok::gte: *keep = l >= r; return l;
    case Tok::lte: *keep = l <= r; return l;
    default: return scalar_binop(op, l, r);
    }
}

// The signature of a series for matching: the labels named by on(...), or
// all but those of ignoring(...) and __name__.
void signature(const Labels &l, const VectorMatching &m, std::string *out) {
    std::string &sig = *out;
    sig.clear();
    for (const Label &p : l.pairs()) {
        bool listed = std::find(m.labels.begin(), m.labels.end(), p.name) != m.labels.end();
        // With on() and no labels every series gets the same empty signature.
        if (m.on ? !listed : (listed || p.name == kMetricName)) continue;
        sig += p.name;
        sig += '\xff';
        sig += p.value;
        sig += '\xff';
    }
}

// Picks the same labels as signature(), but as a set for the error message. The two conditions
// have to agree, or the message would name another group than the one that clashed.
Labels match_labels(const Labels &l, const VectorMatching &m) {
    std::vector<Label> out;
    for (const Label &p : l.pairs()) {
        bool listed = std::find(m.labels.begin(), m.labels.end(), p.name) != m.labels.end();
        if (m.on == listed && (m.on || p.name != kMetricName)) out.push_back(p);
    }
    return Labels(std::move(out));
}

}  // namespace

// Evaluates both sides completely, left first, and then takes one of four ways: scalar with
// scalar, vector with scalar, set operators, or matched vectors. The points of both sides stay
// counted until the result is complete.
Matrix Evaluator::binary(const Node *n) {
    const Node *ln = n->args[0].get(), *rn = n->args[1].get();
    const ValueType lt = ln->type(), rt = rn->type();
    const Tok op = n->op;
    Matrix L = eval(ln);
    Matrix R = eval(rn);

    if (lt == ValueType::scalar && rt == ValueType::scalar) {
        // number(0) supplies the series, its step times and the counting; only the values are
        // replaced. Both scalar operands are expected to have a point at every step.
        Matrix m = number(0);
        for (size_t j = 0; j < steps_; j++)
            m[0].points[j].v = scalar_binop(op, L[0].points[j].v, R[0].points[j].v);
        ctx_.sub(points_of(L) + points_of(R));
        return m;
    }

    Out out(ctx_);
    std::vector<Elem> lv, rv;

    if ((lt == ValueType::vector && rt == ValueType::scalar) ||
        (lt == ValueType::scalar && rt == ValueType::vector)) {
        const bool swap = lt == ValueType::scalar;
        const Matrix &vec = swap ? R : L;
        const Matrix &sc = swap ? L : R;
        const bool drop = drops_name(op) || n->return_bool;
        std::vector<uint32_t> outs(vec.size(), UINT32_MAX);
        StepCursor cur(vec);
        for (size_t j = 0; j < steps_; j++) {
            ctx_.check_time();
            const int64_t ts = step_time(j);
            cur.gather(ts, &lv);
            const double s = sc[0].points[j].v;
            for (const Elem &e : lv) {
                double l = e.v, r = s;
                // Puts the operands back in the order written, which matters for 2 - x or 2 < x.
                if (swap) std::swap(l, r);
                bool keep;
                double v = elem_binop(op, l, r, &keep);
                // A comparison returns its left operand, which is the scalar when it stands first.
                // The filter has to yield the vector's value instead: 2 < x with x = 5 gives 5.
                // After the swap above that value is in r.
                if (is_comparison(op) && swap) v = r;
                // With bool nothing is filtered out; the outcome of the comparison becomes the
                // value.
                if (n->return_bool) {
                    v = keep ? 1 : 0;
                    keep = true;
                }
                if (!keep) continue;
                uint32_t &o = outs[e.s];
                // Two inputs that become equal without their names get the same output index here,
                // and commit() raises the error if both have a value in the same step.
                if (o == UINT32_MAX) o = out.intern(drop ? ctx_.unnamed(vec[e.s].metric) : vec[e.s].metric);
                out.stage(o, v);
            }
            out.commit(ts);
        }
        ctx_.sub(points_of(L) + points_of(R));
        return out.take();
    }

    // Vector and vector: signatures once per series, each kept once in
    // the arena.
    const VectorMatching &m = *n->matching;
    // Both sides share this map, so equal signatures get equal numbers and the ids of left and
    // right series can be compared directly.
    std::pmr::unordered_map<std::pmr::string, uint32_t> sig_ids(ctx_.arena);
    std::string sig;
    auto sig_of = [&](const Matrix &mx) {
        std::vector<uint32_t> ids(mx.size());
        for (size_t i = 0; i < mx.size(); i++) {
            signature(*mx[i].metric, m, &sig);
            std::pmr::string key(sig, ctx_.arena);  // the arena's newest: taken back when found
            auto it = sig_ids.find(key);
            if (it == sig_ids.end())
                it = sig_ids.emplace(std::move(key), static_cast<uint32_t>(sig_ids.size())).first;
            ids[i] = it->second;
        }
        return ids;
    };
    std::vector<uint32_t> lsig = sig_of(L), rsig = sig_of(R);
    const size_t nsigs = sig_ids.size();
    std::vector<uint64_t> stamp(nsigs, 0);  // a signature seen this step (set operators, right side)
    std::vector<uint32_t> lout(L.size(), UINT32_MAX), rout(R.size(), UINT32_MAX);
    StepCursor lc(L), rc(R);
    // Raised at the start of each step, so the stamps of earlier steps lose their meaning by
    // themselves and the arrays need no clearing. A stamp of 0 means never seen.
    uint64_t step_no = 0;

    // Set operators choose elements but do not alter them, so value and labels pass through,
    // __name__ included.
    auto pass = [&](const Matrix &mx, std::vector<uint32_t> &outs, const Elem &e) {
        uint32_t &o = outs[e.s];
        if (o == UINT32_MAX) o = out.intern(mx[e.s].metric);
        out.stage(o, e.v);
    };

    if (is_set_op(op)) {
        for (size_t j = 0; j < steps_; j++) {
            ctx_.check_time();
            const int64_t ts = step_time(j);
            lc.gather(ts, &lv);
            rc.gather(ts, &rv);
            ++step_no;
            switch (op) {
            // Keeps the left elements whose signature occurs on the right in this same step.
            case Tok::land:
                if (lv.empty() || rv.empty()) break;
                for (const Elem &e : rv) stamp[rsig[e.s]] = step_no;
                for (const Elem &e : lv)
                    if (stamp[lsig[e.s]] == step_no) pass(L, lout, e);
                break;
            // All left elements, then the right ones whose signature the left lacks. By default
            // the name is not part of the signature, so a{x="1"} or b{x="1"} yields a alone
            // wherever both have a value.
            case Tok::lor:
                for (const Elem &e : lv) {
                    stamp[lsig[e.s]] = step_no;
                    pass(L, lout, e);
                }
                for (const Elem &e : rv)
                    if (lv.empty() || stamp[rsig[e.s]] != step_no) pass(R, rout, e);
                break;
            default:  // unless
                if (!rv.empty())
                    for (const Elem &e : rv) stamp[rsig[e.s]] = step_no;
                for (const Elem &e : lv)
                    if (rv.empty() || stamp[lsig[e.s]] != step_no) pass(L, lout, e);
                break;
            }
            out.commit(ts);
        }
        ctx_.sub(points_of(L) + points_of(R));
        return out.take();
    }

    // Arithmetic and comparisons. With group_right the sides swap roles:
    // "many" is always the side iterated, "one" the side looked up.
    const bool swapped = m.card == Card::one_to_many;
    const Matrix &many = swapped ? R : L;
    const Matrix &one = swapped ? L : R;
    const std::vector<uint32_t> &many_sig = swapped ? rsig : lsig;
    const std::vector<uint32_t> &one_sig = swapped ? lsig : rsig;
    StepCursor &many_c = swapped ? rc : lc;
    StepCursor &one_c = swapped ? lc : rc;
    // An entry is valid only while one_stamp for the same signature equals step_no; otherwise it
    // is left from an earlier step.
    std::vector<int64_t> one_at(nsigs, -1);  // signature -> index into the step's "one" elements
    std::vector<uint64_t> one_stamp(nsigs, 0);
    std::vector<uint64_t> matched(nsigs, 0);  // one-to-one: signature matched this step
    // The labels of a result depend only on the two series, so they are worked out once per pair
    // and found by this key afterwards. The many series takes the upper 32 bits, the one series
    // the lower.
    std::pmr::unordered_map<uint64_t, uint32_t> pair_out(
        ctx_.arena);                                         // (many series, one series) -> output series
    std::pmr::unordered_set<uint64_t> inserted(ctx_.arena);  // many-to-one: (signature, output series) this step
    // Matched one to one on all labels: the output's set is the many side's
    // own (without __name__ where the operator drops it).
    const bool plain = m.card == Card::one_to_one && !m.on && m.labels.empty() && m.include.empty();
    // Named after the roles but still the buffers of their own sides, in line with the cursors
    // chosen above.
    std::vector<Elem> &mv = swapped ? rv : lv;
    std::vector<Elem> &ov = swapped ? lv : rv;

    for (size_t j = 0; j < steps_; j++) {
        ctx_.check_time();
        const int64_t ts = step_time(j);
        many_c.gather(ts, &mv);
        one_c.gather(ts, &ov);
        ++step_no;
        // With one side empty nothing can match, and duplicates on the other side are not looked
        // for either.
        if (mv.empty() || ov.empty()) {
            out.commit(ts);
            continue;
        }
        // Enters the step's "one" elements by signature. A second element with the same signature
        // is an error even if no "many" element would have matched it. The test is made per step,
        // so two such series pass if they never have a value at the same time.
        for (size_t i = 0; i < ov.size(); i++) {
            uint32_t sig = one_sig[ov[i].s];
            if (one_stamp[sig] == step_no) {
                const Labels &dup = *one[ov[one_at[sig]].s].metric;
                const Labels &rs = *one[ov[i].s].metric;
                exec_error("found duplicate series for the match group " + match_labels(rs, m).to_string() +
                           " on the " + (swapped ? "left" : "right") + " hand-side of the operation: [" +
                           rs.to_string() + ", " + dup.to_string() +
                           "];many-to-many matching not allowed: matching labels must be unique on one side");
            }
            one_stamp[sig] = step_no;
            one_at[sig] = static_cast<int64_t>(i);
        }
        inserted.clear();
        for (const Elem &e : mv) {
            uint32_t sig = many_sig[e.s];
            // No partner on the "one" side in this step: the element is dropped without an error.
            if (one_stamp[sig] != step_no) continue;
            const Elem &o = ov[one_at[sig]];
            double vl = e.v, vr = o.v;
            // With group_right the iterated side is the right one, so the values are exchanged to
            // give the operator its operands in written order.
            if (swapped) std::swap(vl, vr);
            bool keep;
            double v = elem_binop(op, vl, vr, &keep);
            if (n->return_bool) v = keep ? 1 : 0;
            else if (!keep) continue;
            uint64_t key = (static_cast<uint64_t>(e.s) << 32) | o.s;
            auto it = pair_out.find(key);
            if (it == pair_out.end() && plain) {
                const LabelsPtr &ml = many[e.s].metric;
                it = pair_out.emplace(key, out.intern(drops_name(op) || n->return_bool ? ctx_.unnamed(ml) : ml))
                         .first;
            } else if (it == pair_out.end()) {
                const Labels &ml = *many[e.s].metric;
                const Labels &ol = *one[o.s].metric;
                // The order of these steps matters. The matching labels are kept or dropped first,
                // so that those of group_left or group_right are added to what remains, and bool
                // removes the name last. For many{pod="a", node="n"} * on(node) group_left(zone)
                // the result has pod, node and zone.
                Labels res = drops_name(op) ? ml.without_name() : ml;
                if (m.card == Card::one_to_one) res = m.on ? res.keep(m.labels) : res.drop(m.labels);
                for (const std::string &name : m.include) res = res.with(name, ol.get(name));
                if (n->return_bool) res = res.without_name();
                it = pair_out.emplace(key, out.intern(std::make_shared<const Labels>(std::move(res)))).first;
            }
            // One to one, a signature may give one result per step. With grouping, many elements
            // may share a signature as long as they go to different output series. Elements that a
            // comparison filtered out have left the loop before this and do not count.
            const uint32_t idx = it->second;
            if (m.card == Card::one_to_one) {
                if (matched[sig] == step_no)
                    exec_error(
                        "multiple matches for labels: many-to-one matching must be explicit "
                        "(group_left/group_right)");
                matched[sig] = step_no;
            } else if (!inserted.insert((static_cast<uint64_t>(sig) << 32) | idx).second) {
                exec_error("multiple matches for labels: grouping labels must ensure unique matches");
            }
            out.stage(idx, v);
        }
        out.commit(ts);
    }
    ctx_.sub(points_of(L) + points_of(R));
    return out.take();
}

// ------------------------------------------------------------- queries

namespace {

// Prometheus's PreprocessExpr: resolves @ start() and @ end(), and wraps
// the largest step-invariant parts (those under an @, and literals) so
// that they are evaluated once. Returns whether n is step-invariant.
bool preprocess(NodePtr &slot, int64_t start, int64_t end);

// Puts a new node into the slot and moves the old one beneath it. The old node keeps its address,
// so pointers to it stay valid, and the wrapper takes over its position in the text.
void wrap(NodePtr &slot) {
    auto w = std::make_unique<Node>();
    w->kind = NodeKind::step_invariant;
    w->pos = slot->pos;
    w->pos_end = slot->pos_end;
    w->args.push_back(std::move(slot));
    slot = std::move(w);
}

// Only at_ms is filled in; at keeps its kind. The evaluator asks no more than whether at is set
// and then reads at_ms.
void resolve_at(Node *n, int64_t start, int64_t end) {
    if (n->at == AtKind::start) n->at_ms = start;
    if (n->at == AtKind::end) n->at_ms = end;
}

// Says whether the node is step-invariant but leaves wrapping it to the caller, so the wrapper
// ends up as high as possible: in x + sum(y @ 5) the whole sum is wrapped and not just y.
bool preprocess(NodePtr &slot, int64_t start, int64_t end) {
    Node *n = slot.get();
    switch (n->kind) {
    case NodeKind::vector_selector: resolve_at(n, start, end); return n->at != AtKind::none;
    case NodeKind::aggregate: return preprocess(n->args[0], start, end);
    case NodeKind::binary: {
        // Both sides are visited before anything is decided, because the visit also resolves @
        // start() and @ end(). Joining the two calls with && would leave the right side unresolved
        // whenever the left one varies.
        bool l = preprocess(n->args[0], start, end);
        bool r = preprocess(n->args[1], start, end);
        if (l && r) return true;
        if (l) wrap(n->args[0]);
        if (r) wrap(n->args[1]);
        return false;
    }
    case NodeKind::call: {
        // A call is invariant when its function does not depend on the evaluation time and all its
        // arguments are invariant; without arguments the function alone decides.
        bool inv = !n->func->at_unsafe;
        std::vector<bool> each(n->args.size());
        for (size_t i = 0; i < n->args.size(); i++) {
            // Every argument is visited, even after one has turned out to vary, for its @ and for
            // the wrapping below.
            each[i] = preprocess(n->args[i], start, end);
            inv = inv && each[i];
        }
        if (inv) return true;
        for (size_t i = 0; i < n->args.size(); i++)
            if (each[i]) wrap(n->args[i]);
        return false;
    }
    case NodeKind::matrix_selector: return preprocess(n->args[0], start, end);
    case NodeKind::subquery: {
        // The window of a subquery moves with the step even when its inner expression does not, so
        // only an @ of its own makes the subquery invariant.
        if (preprocess(n->args[0], start, end)) wrap(n->args[0]);
        resolve_at(n, start, end);
        return n->at != AtKind::none;
    }
    case NodeKind::paren:
    case NodeKind::unary: return preprocess(n->args[0], start, end);
    case NodeKind::string:
    case NodeKind::number: return true;
    case NodeKind::step_invariant: return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<Query> Query::instant(std::string_view text, int64_t time_ms, const EngineOptions &opts,
                                      QueryError *error) {
    std::string err;
    // Set when parsing ran out of time, which tells a timeout apart from a malformed query in the
    // error below.
    bool late = false;
    NodePtr root = parse_expr(text, &err,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms),
                              RegexBudget::kDefaultBytes, &late);
    if (!root) {
        *error = QueryError{late ? ErrorKind::timeout : ErrorKind::bad_data, err};
        return nullptr;
    }
    std::unique_ptr<Query> q(new Query());
    // The evaluation's time limit counts from this moment; parsing had a deadline of its own.
    q->created_ = std::chrono::steady_clock::now();
    q->opts_ = opts;
    q->start_ = q->end_ = time_ms;
    // There is a single step, but the evaluator divides by the interval, so it must not be 0.
    q->interval_ = 1;
    if (preprocess(root, time_ms, time_ms)) wrap(root);
    q->root_ = std::move(root);
    return q;
}

std::unique_ptr<Query> Query::range(std::string_view text, int64_t start_ms, int64_t end_ms, int64_t step_ms,
                                    const EngineOptions &opts, QueryError *error) {
    std::string err;
    bool late = false;
    NodePtr root = parse_expr(text, &err,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms),
                              RegexBudget::kDefaultBytes, &late);
    if (!root) {
        *error = QueryError{late ? ErrorKind::timeout : ErrorKind::bad_data, err};
        return nullptr;
    }
    // A range query needs one value per step and series, which a range vector or a string cannot
    // give, so x[5m] is refused before anything is loaded.
    ValueType t = root->type();
    if (t != ValueType::vector && t != ValueType::scalar) {
        *error = QueryError{ErrorKind::bad_data, std::string("invalid expression type \"") + type_name(t) +
                                                     "\" for range query, must be Scalar or instant Vector"};
        return nullptr;
    }
    std::unique_ptr<Query> q(new Query());
    q->created_ = std::chrono::steady_clock::now();
    q->opts_ = opts;
    q->start_ = start_ms;
    q->end_ = end_ms;
    // Becomes a divisor in the evaluator, so step_ms has to be above zero.
    q->interval_ = step_ms;
    q->is_range_ = true;
    if (preprocess(root, start_ms, end_ms)) wrap(root);
    q->root_ = std::move(root);
    return q;
}

Query::~Query() = default;

namespace {

// Prometheus's getTimeRangesForSelector: the span of samples a selector
// can read, from the query's span, the subqueries above it, its own @ and
// offset, and its range (or the lookback).
void walk_selectors(const Node *n, std::vector<const Node *> &path, int64_t eval_range,
                    const std::function<void(const Node *, std::vector<const Node *> &, int64_t)> &visit) {
    // Visits each vector selector with the nodes above it, outermost first, and the range of the
    // matrix selector directly around it, or 0. For rate(x[5m]), x is visited with 300000 beneath
    // the call and the matrix selector.
    if (n->kind == NodeKind::vector_selector) {
        visit(n, path, eval_range);
        return;
    }
    int64_t range = n->kind == NodeKind::matrix_selector ? n->range_ms : 0;
    path.push_back(n);
    // A parameter may contain selectors too, as in topk(scalar(y), x), and their series have to be
    // loaded as well.
    if (n->param) walk_selectors(n->param.get(), path, 0, visit);
    for (const NodePtr &a : n->args) walk_selectors(a.get(), path, range, visit);
    // Leaves the path as the caller had it, so that siblings do not see each other's nodes.
    path.pop_back();
}

}  // namespace

namespace {

// A source that lives as long as the query: held throughout.
class DirectAccess : public SourceAccess {
  public:
    explicit DirectAccess(SeriesSource &source) : source_(source) {}
    void read(const std::function<void(SeriesSource &)> &fn) override { fn(source_); }

  private:
    SeriesSource &source_;
};

// Each selector's series, in the order of their label sets, and its window,
// one hold of the source per selector.
void select_all(const Node *root, int64_t q_start, int64_t q_end, Context &ctx,
                std::unordered_map<const Node *, SelectorData> *selected) {
    // Computes for each selector the span of samples it may need. At 10:00,
    // max_over_time(rate(x[5m])[1h:1m]) needs x from 08:55 on: one hour for the subquery and five
    // minutes for the range.
    std::vector<const Node *> path;
    std::vector<uint32_t> refs;
    struct Selected {
        LabelsPtr labels, unnamed;
        uint32_t ref;
    };
    std::vector<Selected> sorted;
    const int64_t lookback = ctx.opts->lookback_ms;
    walk_selectors(root, path, 0, [&](const Node *vs, std::vector<const Node *> &p, int64_t eval_range) {
        ctx.check_now();
        int64_t start = q_start, end = q_end;
        int64_t sub_offset = 0, sub_range = 0;
        bool sub_at = false;
        int64_t sub_ts = 0;
        // From the outermost subquery inward, offsets and ranges add up. An @ on a subquery fixes
        // its time whatever lies around it, so the sums start again from its own offset and range.
        for (const Node *a : p) {
            if (a->kind != NodeKind::subquery) continue;
            sub_offset = sat_add(sub_offset, a->offset_ms);
            sub_range = sat_add(sub_range, a->range_ms);
            if (a->at != AtKind::none) {
                sub_offset = a->offset_ms;
                sub_range = a->range_ms;
                sub_at = true;
                sub_ts = a->at_ms;
            }
        }
        if (sub_at) start = end = sub_ts;
        // The selector's own @ overrides the query's times and all the subqueries above it.
        if (vs->at != AtKind::none) {
            start = end = vs->at_ms;
        } else {
            start = sat_sub(sat_sub(start, sub_offset), sub_range);
            end = sat_sub(end, sub_offset);
        }
        // Without a range the selector looks back for its newest sample, so the lookback has to be
        // loaded before the first step.
        start = sat_sub(start, eval_range ? eval_range : lookback);
        start = sat_sub(start, vs->offset_ms);
        end = sat_sub(end, vs->offset_ms);
        // Keyed by the node's address, by which the evaluator finds the data again, so the tree
        // must stay as it is from here on.
        SelectorData &d = (*selected)[vs];
        d.mint = start;
        d.maxt = end;
        // Tells SampleReader to leave out stale markers.
        d.under_range = eval_range != 0;
        refs.clear();
        sorted.clear();
        bool in_order = false;
        // Refs and labels are taken in one read, so they belong together. Samples come in later
        // reads, which is why SampleReader asks holds() about the pair again.
        ctx.access->read([&](SeriesSource &source) {
            in_order = source.selects_in_label_order();
            source.select(vs->matchers, &refs);
            sorted.reserve(refs.size());
            for (uint32_t ref : refs)
                sorted.push_back(Selected{source.labels(ref), source.labels_without_name(ref), ref});
        });
        ctx.check_now();
        // Series in the order of their label sets, as Prometheus iterates a
        // selection: it decides what aggregations meet first (sums that
        // overflow or cancel, the choice among equal values), so answers
        // do not depend on the order series were stored in.
        auto by_labels = [](const Selected &a, const Selected &b) {
            return Labels::compare(*a.labels, *b.labels) < 0;
        };
        if (!in_order && !std::is_sorted(sorted.begin(), sorted.end(), by_labels))
            std::sort(sorted.begin(), sorted.end(), by_labels);
        // The three vectors are parallel: entry i of each is the same series. SampleReader and
        // Context::unnamed() rely on it.
        d.refs.reserve(sorted.size());
        d.labels.reserve(sorted.size());
        d.unnamed.reserve(sorted.size());
        for (Selected &e : sorted) {
            d.refs.push_back(e.ref);
            d.labels.push_back(std::move(e.labels));
            d.unnamed.push_back(std::move(e.unnamed));
        }
    });
}

}  // namespace

bool Query::load(SeriesSource &source, QueryError *error) {
    (void)error;
    // Nothing is read yet; only the pointer is kept, so the source has to live until run() has
    // returned.
    source_ = &source;
    return true;
}

bool Query::run(Result *result, QueryError *error) {
    if (!source_) {
        *error = QueryError{ErrorKind::execution, "query run without a source"};
        return false;
    }
    DirectAccess access(*source_);
    return execute(access, result, error);
}

// Selects the series, evaluates the tree and shapes the result by the query's type. An EvalError
// thrown on the way ends up in *error with false returned.
bool Query::execute(SourceAccess &access, Result *result, QueryError *error) {
    std::unordered_map<const Node *, SelectorData> selected;
    Context ctx;
    ctx.opts = &opts_;
    // The arena belongs to the result because the points in it are allocated there and outlive
    // this call. An arena that the caller has already put there is used as it is.
    if (!result->memory) result->memory = std::make_unique<Arena>();
    ctx.arena = result->memory.get();
    // Counted from the query's creation, so time spent waiting before execution uses up the limit
    // too.
    ctx.deadline = created_ + std::chrono::milliseconds(opts_.timeout_ms);
    ctx.access = &access;
    ctx.selected = &selected;
    try {
        ctx.check_now();
        const ValueType t = root_->type();
        const Node *top = unwrap(root_.get());
        // A string is answered from the node alone, before any series is selected.
        if (t == ValueType::string) {
            result->type = ValueType::string;
            result->text = top->text;
            result->time_ms = start_;
            return true;
        }
        select_all(root_.get(), start_, end_, ctx, &selected);
        Evaluator ev(ctx, start_, end_, interval_);
        Matrix m = ev.eval(root_.get());
        if (is_range_) {
            result->type = ValueType::matrix;
            // Range results are put in label order. Instant vectors below keep the order of
            // evaluation, without which topk would lose its best-first order.
            std::sort(m.begin(), m.end(),
                      [](const Series &a, const Series &b) { return Labels::compare(*a.metric, *b.metric) < 0; });
            result->series = std::move(m);
            return true;
        }
        switch (t) {
        case ValueType::vector:
            result->type = ValueType::vector;
            // The answer carries the query's own time on each series' single point.
            for (Series &s : m) s.points.resize(1), s.points[0].t = start_;
            result->series = std::move(m);
            return true;
        case ValueType::scalar:
            result->type = ValueType::scalar;
            // A scalar must have a value, so a missing one is reported as NaN.
            result->scalar = Point{start_, m.empty() || m[0].points.empty() ? NAN : m[0].points[0].v};
            return true;
        default:
            result->type = ValueType::matrix;
            result->series = std::move(m);
            return true;
        }
    } catch (const EvalError &e) {
        *error = QueryError{e.kind, e.message};
        return false;
    }
}

}  // namespace vs::promql
