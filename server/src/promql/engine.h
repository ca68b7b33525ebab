// The query engine: instant and range queries over a read interface of the
// store, with Prometheus 2.42's semantics.
//
// A query first selects, through SeriesSource, the series of every
// selector of the expression (once per query, not once per step) and the
// window of samples each needs (computed as Prometheus computes it:
// lookback, ranges, offsets, @, subqueries), then evaluates step by step,
// reading each selector's samples series by series as it goes: only the
// series being evaluated (a batch of them) is held in memory, as
// Prometheus's iterators hold them. The store is reached through
// SourceAccess, one short hold of its shared lock per selection or batch,
// so a writer never waits behind a whole query. Each series' samples are
// read in one hold (consistent); selectors are not one snapshot, as they
// are not in Prometheus either.
//
// One budget holds every limit of a query: the deadline (the query's
// timeout, counted from its creation) and a cancellation flag, checked by
// every loop that can run long, and --max-samples, the points held at
// once, counted before they are allocated. Beside it, the query's arena
// (arena.h), which its result keeps: the points, output indexes and label
// lookups of one query come from it, not from the heap one by one.
//
// Results are answered as Prometheus's HTTP API answers them (answer.cpp).
#ifndef VORLUME_SERVER_PROMQL_ENGINE_H
#define VORLUME_SERVER_PROMQL_ENGINE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "base/go.h"
#include "promql/arena.h"
#include "promql/ast.h"
#include "promql/labels.h"

namespace vs::promql {

// One stored sample: ms since the epoch and its value, stale markers as
// stored.
struct Sample {
    int64_t t;
    double v;
};

// The bit pattern Prometheus marks a series' end with (a NaN).
constexpr uint64_t kStaleNaN = 0x7ff0000000000002ull;
bool is_stale(double v);

using LabelsPtr = std::shared_ptr<const Labels>;

// The engine's narrow view of the store. Refs are the source's own series
// numbers, valid while the source lives.
class SeriesSource {
  public:
    virtual ~SeriesSource() = default;
    // Every series whose labels pass all matchers (a missing label reads as
    // the empty value), appended to out in the source's order.
    virtual void select(const std::vector<Matcher> &matchers, std::vector<uint32_t> *out) = 0;
    // A series' labels, __name__ among them.
    virtual LabelsPtr labels(uint32_t ref) = 0;
    // The same without __name__; a source that keeps them saves each query
    // making them again.
    virtual LabelsPtr labels_without_name(uint32_t ref) {
        LabelsPtr l = labels(ref);
        return l->has(kMetricName) ? std::make_shared<const Labels>(l->without_name()) : l;
    }
    // The samples with mint <= t <= maxt, in time order, one per timestamp,
    // appended to out.
    virtual void samples(uint32_t ref, int64_t mint, int64_t maxt, std::vector<Sample> *out) = 0;
    // Whether select() appends in the order of the series' label sets
    // (Labels::compare; equal sets in any order), so that the engine need
    // not check it.
    virtual bool selects_in_label_order() const { return false; }
    // Whether ref is still the series that labels() gave these labels for:
    // a source reached in several holds may have been cleared between them.
    virtual bool holds(uint32_t ref, const Labels *labels) {
        (void)ref, (void)labels;
        return true;
    }
};

// How a query reaches its source: read(fn) runs fn with the source held
// (for the store: its shared lock) for that call only. fn may throw (a
// deadline); the hold ends then too.
class SourceAccess {
  public:
    virtual ~SourceAccess() = default;
    virtual void read(const std::function<void(SeriesSource &)> &fn) = 0;
};

struct EngineOptions {
    int64_t lookback_ms = 300000;      // --query.lookback-delta
    uint64_t max_samples = 50000000;   // --max-samples: points held at once
    int64_t timeout_ms = 120000;       // --query.timeout
    int64_t subquery_step_ms = 60000;  // a subquery's step when it names none
    // Set (by another thread) to stop the query: it ends with ErrorKind::canceled.
    const std::atomic<bool> *cancel = nullptr;
};

enum class ErrorKind { none, bad_data, execution, timeout, canceled };

struct QueryError {
    ErrorKind kind = ErrorKind::none;
    std::string message;
};

struct Point {
    int64_t t;
    double v;
};

// A series' points live in its query's arena (Result::memory).
struct Series {
    LabelsPtr metric;
    std::pmr::vector<Point> points;
};

struct Result {
    // What the series' points were allocated from: released last.
    std::unique_ptr<Arena> memory;
    ValueType type = ValueType::none;  // vector, matrix, scalar or string
    std::vector<Series> series;        // vector: one point each; matrix
    Point scalar{0, 0};
    std::string text;     // string
    int64_t time_ms = 0;  // string's time
};

class Query {
  public:
    // Parses the text and prepares its evaluation; null with the error
    // (bad_data) when the text does not read or a range query is asked of
    // an expression that is neither scalar nor instant vector.
    static std::unique_ptr<Query> instant(std::string_view text, int64_t time_ms, const EngineOptions &opts,
                                          QueryError *error);
    static std::unique_ptr<Query> range(std::string_view text, int64_t start_ms, int64_t end_ms, int64_t step_ms,
                                        const EngineOptions &opts, QueryError *error);
    ~Query();

    // Selects and evaluates, reaching the source through access alone.
    // False with the error: a limit (timeout, canceled, max_samples) or an
    // evaluation error.
    bool execute(SourceAccess &access, Result *result, QueryError *error);
    // The same in two calls, for a source that lives as long as the query
    // (held in memory): load() keeps it, run() executes over it.
    bool load(SeriesSource &source, QueryError *error);
    bool run(Result *result, QueryError *error);

    const Node &expr() const { return *root_; }

  private:
    Query() = default;
    NodePtr root_;
    int64_t start_ = 0, end_ = 0, interval_ = 1;
    bool is_range_ = false;
    EngineOptions opts_;
    std::chrono::steady_clock::time_point created_;
    SeriesSource *source_ = nullptr;  // load()'s
};

// The answer's data member: {"resultType":...,"result":...}.
void append_result_json(std::string *out, const Result &r);

// The longest text format_value or format_value_fixed writes, its NUL
// included.
constexpr size_t kMaxValueText = kMaxFloatText;
// A sample value as Prometheus writes one: the shortest text that reads
// back as the same double, "NaN", "+Inf", "-Inf"; exponent form below 1e-6
// and from 1e21 (not 0), else plain digits. Returns the length.
size_t format_value(char *buf, double v);
// The same always without exponent (Go's 'f', -1): scalars, and label
// values made of numbers (count_values).
size_t format_value_fixed(char *buf, double v);
// The same as Go's strconv.FormatFloat(v, 'g', -1, 64) lays it out, which
// is how Prometheus's text exposition writes a sample: exponent form below
// 1e-4 and from 1e6 ("1.2345678901234568e+17", "5e-324"), else plain
// digits; "-0" for negative zero.
size_t format_value_g(char *buf, double v);
// A time in ms as seconds, as Prometheus writes it: 1.5 s is "1.500".
size_t format_time(char *buf, int64_t ms);

}  // namespace vs::promql

#endif
