// The query engine: instant and range queries over a read interface of the
// store, with Prometheus 2.42's semantics.
//
// A query runs in two phases. load() reads, through SeriesSource, the
// series every selector of the expression selects and their samples in
// the window the expression needs (computed as Prometheus computes it:
// lookback, ranges, offsets, @, subqueries); the caller runs it under the
// store's shared lock, and the lock can go once it returns, because load()
// copies what it reads. run() then evaluates step by step without the
// store: series are selected once per query, not once per step, and every
// step reuses the buffers of the one before.
//
// Results are answered as Prometheus's HTTP API answers them (answer.cpp).
#ifndef VORLUME_SERVER_PROMQL_ENGINE_H
#define VORLUME_SERVER_PROMQL_ENGINE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
};

struct EngineOptions {
    int64_t lookback_ms = 300000;      // --query.lookback-delta
    uint64_t max_samples = 50000000;   // --max-samples: points held at once
    int64_t timeout_ms = 120000;       // --query.timeout
    int64_t subquery_step_ms = 60000;  // a subquery's step when it names none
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

struct Series {
    LabelsPtr metric;
    std::vector<Point> points;
};

struct Result {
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

    // Phase one, under the store's lock: selects and copies. False (with
    // the error) when the copied samples alone pass max_samples.
    bool load(SeriesSource &source, QueryError *error);
    // Phase two: evaluates. The deadline counts from the query's creation.
    bool run(Result *result, QueryError *error);

    const Node &expr() const { return *root_; }

  private:
    Query() = default;
    struct Loaded;
    NodePtr root_;
    int64_t start_ = 0, end_ = 0, interval_ = 1;
    bool is_range_ = false;
    EngineOptions opts_;
    std::chrono::steady_clock::time_point created_;
    std::unique_ptr<Loaded> loaded_;
};

// The answer's data member: {"resultType":...,"result":...}.
void append_result_json(std::string *out, const Result &r);

// The longest text format_value or format_value_fixed writes, its NUL
// included: "-0." and 323 zeros before the 17 digits of a subnormal.
constexpr size_t kMaxValueText = 400;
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
