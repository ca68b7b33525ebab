// The function library: every function of Prometheus 2.42 on float
// samples, as its promql/functions.go computes them (extrapolated rate,
// increase and delta with counter resets; Kahan sums; Go's regexp
// expansion in label_replace; classic-bucket histogram_quantile). The
// native-histogram functions answer nothing, as they do for float samples.
//
// Every function is a row of kFunctions (at the end): its name, argument
// and result types for the parser, and its implementation for the
// evaluator: the value of one window (functions over a range), of one
// element (functions of each value), or a call of its own. A function over
// a range reads each series' window by two cursors moving forward with the
// steps, so a range query reads every sample once per window edge instead
// of selecting per step.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <map>

#include "promql/eval.h"

namespace vs::promql {

// ----------------------------------------------------------- range functions

// The counter resets of a window: positions k (1 <= k < n) where a sample
// is below the one before it, ascending. Found once per series for the
// whole query (a window slides over the same samples step after step), or
// null to look through the window.
struct Resets {
    const uint32_t *at = nullptr, *end = nullptr;  // positions in the series
    size_t base = 0;                               // the window's first position there
};

// What a window function is told beside its samples; times are in ms. range_start and range_end
// are the window's edges after @ and offset have moved it, while ts is the step itself. For a step
// at 100000 with range 60000 and offset 10000 they are 30000 and 90000, both edges included.
struct RangeArgs {
    int64_t ts, range_start, range_end, range_ms;
    double a1, a2;  // the scalar arguments at this step
    Resets resets;  // rate and increase
};

// What an element function is told beside the value. a1 and a2 read NaN where the call has no such
// argument, so a function with an optional argument has to look at nargs to tell a missing one
// from a NaN that was passed.
struct ElementArgs {
    int64_t ts;     // the step's time
    double a1, a2;  // the scalar arguments at this step
    size_t nargs;   // how many arguments the call has
};

namespace {

// How the evaluator treats a function's windows or elements.
enum : unsigned {
    kCounter = 1,    // windows: the counter resets are found once per series
    kKeepName = 2,   // windows: the result keeps __name__
    kAbsent = 4,     // windows: the result is 1 at the steps where no window had samples
    kClamp = 8,      // elements: none at a step where the second scalar is below the first
    kStepTime = 16,  // elements: without an argument, of the step's time
};

// extrapolatedRate: the increase over the window, extrapolated to its
// edges unless the first or last sample lies far from them (more than 1.1
// average intervals), never below zero for counters. The arithmetic is
// Prometheus's, operation for operation: each reset adds the value before
// it in turn, and one factor (the extrapolation, over the range for a rate)
// multiplies the increase.
bool extrapolated_rate(const Sample *p, size_t n, int64_t range_start, int64_t range_end, int64_t range_ms,
                       bool counter, bool rate, const Resets &resets, double *out) {
    // One sample shows no change and gives no interval to extrapolate by. From two samples on,
    // sampled is above zero, because a window holds one sample per timestamp; the divisions by it
    // and by n - 1 below rest on that.
    if (n < 2) return false;
    // Last minus first is the increase as long as the counter did not restart. With 5, 8, 2, 4 it
    // gives -1; the reset at 2 adds the 8 before it, which makes 7, the sum of the rises 3, 2 and
    // 2.
    double result = p[n - 1].v - p[0].v;
    if (counter) {
        if (p[0].v < 0) result += 0;  // Prometheus's first comparison is with 0 (it turns -0 into 0)
        if (resets.at) {
            // Positions in resets count from the series' first sample, p from the window's, so
            // base is taken off, and one more to reach the sample before the reset. With base 3 a
            // reset at 5 reads p[1], the series' sample 4. A reset must lie above base, or the
            // index would fall below zero.
            for (const uint32_t *r = resets.at; r < resets.end; r++) result += p[*r - resets.base - 1].v;
        } else {
            // Without a list the same resets are found by comparing neighbours, and are added in
            // the same ascending order, so that the rounding of the sum does not depend on which
            // way was taken.
            for (size_t i = 1; i < n; i++)
                if (p[i].v < p[i - 1].v) result += p[i - 1].v;
        }
    }
    double to_start = static_cast<double>(p[0].t - range_start) / 1000;
    double to_end = static_cast<double>(range_end - p[n - 1].t) / 1000;
    double sampled = static_cast<double>(p[n - 1].t - p[0].t) / 1000;
    double avg = sampled / static_cast<double>(n - 1);
    // A counter cannot have been below zero, so going back from the first sample at the measured
    // slope stops where the line meets zero. With a first value of 1 and an increase of 9 over 45
    // s that is 5 s back, and a gap of 10 s to the window's start is cut to 5. An increase of zero
    // is left out, as it would be divided by.
    if (counter && result > 0 && p[0].v >= 0) {
        double to_zero = sampled * (p[0].v / result);
        if (to_zero < to_start) to_start = to_zero;
    }
    // A gap shorter than 1.1 average intervals is covered whole; a longer one suggests that the
    // series begins or ends inside the window, and just half an interval is added. Samples at 5,
    // 20, 35 and 50 s in a window of 0 to 60 s have an average of 15 and a threshold of 16.5, so
    // both gaps count: 45 + 5 + 10 = 60, a factor of 60 / 45. An increase of 9 becomes 12, and its
    // rate 0.2 per second.
    double threshold = avg * 1.1;
    double interval = sampled;
    interval += to_start < threshold ? to_start : avg / 2;
    interval += to_end < threshold ? to_end : avg / 2;
    double factor = interval / sampled;
    if (rate) factor /= static_cast<double>(range_ms) / 1000;
    *out = result * factor;
    return true;
}

// Uses the window's last two samples alone. For a rate, a fall means that the counter restarted,
// and the last value is then the increase since zero: 10 followed by 4 two seconds later gives 2
// per second, where the plain difference is -6.
bool instant_value(const Sample *p, size_t n, bool rate, double *out) {
    if (n < 2) return false;
    const Sample &last = p[n - 1], &prev = p[n - 2];
    double v = rate && last.v < prev.v ? last.v : last.v - prev.v;
    int64_t interval = last.t - prev.t;
    if (interval == 0) return false;
    if (rate) v /= static_cast<double>(interval) / 1000;
    *out = v;
    return true;
}

// Least squares line through the window, with x in seconds from intercept_time, so the intercept
// is the line's value at that time. Samples 1 at 0 s and 3 at 10 s, seen from 0 s, give cov = 30 -
// 10 * 4 / 2 = 10 and var = 100 - 10 * 10 / 2 = 50: slope 0.2, intercept 1. Needs at least one
// sample here, and two different times for a var above zero; the callers turn away windows of
// fewer than two samples.
void linear_regression(const Sample *p, size_t n, int64_t intercept_time, double *slope, double *intercept) {
    double count = 0, sum_x = 0, c_x = 0, sum_y = 0, c_y = 0, sum_xy = 0, c_xy = 0, sum_x2 = 0, c_x2 = 0;
    double init_y = p[0].v;
    bool const_y = true;
    for (size_t i = 0; i < n; i++) {
        // Cleared by the first value that differs from the first sample. A NaN differs from
        // itself, so a window of NaNs does not count as constant and goes through the sums, which
        // carry the NaN to the result.
        if (const_y && i > 0 && p[i].v != init_y) const_y = false;
        count += 1;
        double x = static_cast<double>(p[i].t - intercept_time) / 1e3;
        kahan_inc(x, &sum_x, &c_x);
        kahan_inc(p[i].v, &sum_y, &c_y);
        kahan_inc(x * p[i].v, &sum_xy, &c_xy);
        kahan_inc(x * x, &sum_x2, &c_x2);
    }
    // Equal values have slope 0 exactly, where the sums could leave a small rounding error. Equal
    // infinities have no slope at all and answer NaN for both.
    if (const_y) {
        if (std::isinf(init_y)) {
            *slope = NAN;
            *intercept = NAN;
        } else {
            *slope = 0;
            *intercept = init_y;
        }
        return;
    }
    // The compensations gathered by the Kahan steps are added once, after the loop; adding them
    // inside it would count them again with the next sample.
    sum_x += c_x;
    sum_y += c_y;
    sum_xy += c_xy;
    sum_x2 += c_x2;
    double cov = sum_xy - sum_x * sum_y / count;
    double var = sum_x2 - sum_x * sum_x / count;
    *slope = cov / var;
    *intercept = sum_y / count - *slope * sum_x / count;
}

bool w_rate(const Sample *p, size_t n, const RangeArgs &a, double *out) {
    return extrapolated_rate(p, n, a.range_start, a.range_end, a.range_ms, true, true, a.resets, out);
}
bool w_increase(const Sample *p, size_t n, const RangeArgs &a, double *out) {
    return extrapolated_rate(p, n, a.range_start, a.range_end, a.range_ms, true, false, a.resets, out);
}
bool w_delta(const Sample *p, size_t n, const RangeArgs &a, double *out) {
    return extrapolated_rate(p, n, a.range_start, a.range_end, a.range_ms, false, false, {}, out);
}
bool w_irate(const Sample *p, size_t n, const RangeArgs &, double *out) { return instant_value(p, n, true, out); }
bool w_idelta(const Sample *p, size_t n, const RangeArgs &, double *out) {
    return instant_value(p, n, false, out);
}

// Double exponential smoothing: s1 is the smoothed value, s0 the one before it, b the trend. With
// both factors 0.5, the samples 1, 3, 5 start at s1 = 1, b = 2, go to 1.5 + 1.5 = 3 and then to
// 2.5 + 2.5 = 5: a straight line comes back unchanged.
bool w_holt_winters(const Sample *p, size_t n, const RangeArgs &a, double *out) {
    double sf = a.a1, tf = a.a2;
    // Both factors are checked before the sample count, so a factor out of range fails the query
    // even when the window holds a single sample.
    if (sf <= 0 || sf >= 1)
        exec_error("invalid smoothing factor. Expected: 0 < sf < 1, got: " + go_format_float(sf, 'f', 6));
    if (tf <= 0 || tf >= 1)
        exec_error("invalid trend factor. Expected: 0 < tf < 1, got: " + go_format_float(tf, 'f', 6));
    if (n < 2) return false;
    double s0 = 0, s1 = p[0].v, b = p[1].v - p[0].v;
    for (size_t i = 1; i < n; i++) {
        double x = sf * p[i].v;
        // The first round keeps the trend taken from the first two samples, since s0 has no
        // smoothed value yet. From the second on, the trend blends the last smoothed step with the
        // old trend.
        if (i - 1 != 0) b = tf * (s1 - s0) + (1 - tf) * b;
        // Has to use the old s1 and the new b, so s0 and s1 move on just after it.
        double y = (1 - sf) * (s1 + b);
        s0 = s1;
        s1 = x + y;
    }
    *out = s1;
    return true;
}

// How many samples of the window stand in relation counts to the one before.
template <class Counts>
double count_pairs(const Sample *p, size_t n, Counts counts) {
    // Starts from the first sample, so a window of one sample counts 0 and still answers a point.
    // The window must not be empty; over_windows skips empty ones before it calls a window
    // function.
    int count = 0;
    double prev = p[0].v;
    for (size_t i = 1; i < n; i++) {
        double cur = p[i].v;
        if (counts(cur, prev)) count++;
        prev = cur;
    }
    return count;
}
// A step from NaN to NaN is no change, though NaN compares unequal to itself; from a number to NaN
// or back is one. The samples 1, NaN, NaN, 2 give 2.
bool w_changes(const Sample *p, size_t n, const RangeArgs &, double *out) {
    *out = count_pairs(
        p, n, [](double cur, double prev) { return cur != prev && !(std::isnan(cur) && std::isnan(prev)); });
    return true;
}
// Counts the falls between neighbours. A comparison with NaN is false, so a NaN among the samples
// hides a fall across it: 5, NaN, 2 counts 0.
bool w_resets(const Sample *p, size_t n, const RangeArgs &, double *out) {
    *out = count_pairs(p, n, [](double cur, double prev) { return cur < prev; });
    return true;
}

bool w_deriv(const Sample *p, size_t n, const RangeArgs &, double *out) {
    if (n < 2) return false;
    double slope, intercept;
    // The slope does not depend on where x starts; the first sample's time keeps x, and the
    // squares summed from it, small.
    linear_regression(p, n, p[0].t, &slope, &intercept);
    *out = slope;
    return true;
}

bool w_predict_linear(const Sample *p, size_t n, const RangeArgs &a, double *out) {
    if (n < 2) return false;
    double slope, intercept;
    // The intercept is taken at the step's own time, not at the window's end, so a1 counts seconds
    // from the evaluation time even when an offset moved the window.
    linear_regression(p, n, a.ts, &slope, &intercept);
    *out = slope * a.a1 + intercept;
    return true;
}

// A running mean, moved by v / count - mean / count at each sample, rather than a sum divided at
// the end: the sum of large finite values could overflow to infinity where their mean does not.
bool w_avg_over_time(const Sample *p, size_t n, const RangeArgs &, double *out) {
    double mean = 0, count = 0, c = 0;
    for (size_t i = 0; i < n; i++) {
        double v = p[i].v;
        count++;
        // Once the mean is infinite, finite values and infinities of the same sign leave it alone;
        // the update would subtract infinity from infinity and give NaN. An infinity of the other
        // sign or a NaN goes on to the update, and the mean becomes NaN as it should.
        if (std::isinf(mean)) {
            if (std::isinf(v) && (mean > 0) == (v > 0)) continue;
            if (!std::isinf(v) && !std::isnan(v)) continue;
        }
        kahan_inc(v / count - mean / count, &mean, &c);
    }
    *out = std::isinf(mean) ? mean : mean + c;
    return true;
}

bool w_count_over_time(const Sample *, size_t n, const RangeArgs &, double *out) {
    *out = static_cast<double>(n);
    return true;
}
// Reads p[n - 1] without a look at n, which holds because windows without samples are not passed
// in.
bool w_last_over_time(const Sample *p, size_t n, const RangeArgs &, double *out) {
    *out = p[n - 1].v;
    return true;
}
// present_over_time, and absent_over_time before its steps are turned over.
bool w_present(const Sample *, size_t, const RangeArgs &, double *out) {
    *out = 1;
    return true;
}

// A NaN gives way to whatever sample comes next, so the result is NaN only when the whole window
// is. Starting from the first sample instead of an infinity is what lets an all-NaN window answer
// NaN.
bool w_max_over_time(const Sample *p, size_t n, const RangeArgs &, double *out) {
    double m = p[0].v;
    for (size_t i = 0; i < n; i++)
        if (p[i].v > m || std::isnan(m)) m = p[i].v;
    *out = m;
    return true;
}

// The mirror of w_max_over_time, with the same treatment of NaN: a leading NaN is replaced by the
// sample after it, and a later one loses the comparison.
bool w_min_over_time(const Sample *p, size_t n, const RangeArgs &, double *out) {
    double m = p[0].v;
    for (size_t i = 0; i < n; i++)
        if (p[i].v < m || std::isnan(m)) m = p[i].v;
    *out = m;
    return true;
}

bool w_sum_over_time(const Sample *p, size_t n, const RangeArgs &, double *out) {
    double sum = 0, c = 0;
    // Once the sum is infinite, the compensation has become NaN through infinity minus infinity,
    // so the sum is then answered without it.
    for (size_t i = 0; i < n; i++) kahan_inc(p[i].v, &sum, &c);
    *out = std::isinf(sum) ? sum : sum + c;
    return true;
}

bool w_quantile_over_time(const Sample *p, size_t n, const RangeArgs &a, double *out) {
    // The values are copied because quantile_of sorts what it is given. The window is a view of
    // the series' buffer, which the windows of later steps still read in time order.
    std::vector<double> values(n);
    for (size_t i = 0; i < n; i++) values[i] = p[i].v;
    *out = quantile_of(a.a1, &values);
    return true;
}

// Population variance (divided by n, not n - 1) in one pass: aux gathers each sample's distance
// from the mean before the update times its distance after it. For 2 and 4 the mean goes 2, 3 and
// aux 0, 2 * 1 = 2, so the variance is 1. One sample gives 0.
double variance(const Sample *p, size_t n) {
    double count = 0, mean = 0, c_mean = 0, aux = 0, c_aux = 0;
    for (size_t i = 0; i < n; i++) {
        double v = p[i].v;
        count++;
        // The old mean is needed here and the new one two lines down, so the order of these three
        // steps matters. Both reads add the compensation to get the corrected mean.
        double delta = v - (mean + c_mean);
        kahan_inc(delta / count, &mean, &c_mean);
        kahan_inc(delta * (v - (mean + c_mean)), &aux, &c_aux);
    }
    return (aux + c_aux) / count;
}
bool w_stddev_over_time(const Sample *p, size_t n, const RangeArgs &, double *out) {
    *out = std::sqrt(variance(p, n));
    return true;
}
bool w_stdvar_over_time(const Sample *p, size_t n, const RangeArgs &, double *out) {
    *out = variance(p, n);
    return true;
}

// Prometheus's createLabelsForAbsentFunction, matcher by matcher (but
// __name__): the first = of a label sets it (an empty value sets nothing),
// and any later matcher of the label, or one of another type, deletes it.
// So {a!="x", a="y"} keeps a="y", while {a="y", a!="x"}, {a="x", a="y"},
// {a="x", a="y", a="z"} and {a="", a="y"} keep nothing.
LabelsPtr absent_labels(const Node *arg) {
    while (arg->kind == NodeKind::paren) arg = arg->args[0].get();
    // The range selector's matchers sit on the vector selector inside it.
    if (arg->kind == NodeKind::matrix_selector) arg = arg->args[0].get();
    // A subquery or any other expression has no matchers to take labels from, so its answer
    // carries the empty label set.
    if (arg->kind != NodeKind::vector_selector) return std::make_shared<const Labels>();
    std::vector<Label> out;
    std::vector<std::string_view> set_once;  // names an = matcher has met
    for (const Matcher &m : arg->matchers) {
        if (m.name() == kMetricName) continue;
        // Decided before the label is erased and before its name is recorded, as both steps below
        // change what this one reads.
        const bool first_eq = m.op() == MatchOp::eq &&
                              std::find(set_once.begin(), set_once.end(), m.name()) == set_once.end();
        out.erase(std::remove_if(out.begin(), out.end(), [&](const Label &l) { return l.name == m.name(); }),
                  out.end());
        if (first_eq) {
            // The name is recorded even when the value is empty, which is why a later = of the
            // same label no longer counts as the first.
            set_once.push_back(m.name());
            if (!m.value().empty()) out.push_back(Label{m.name(), m.value()});
        }
    }
    return std::make_shared<const Labels>(Labels(std::move(out)));
}

// ------------------------------------------------------- element functions

// Days since the epoch to year, month (1-12), day (1-31): Hinnant's
// civil_from_days, exact over the whole int64 range Go's time uses here.
void civil(int64_t days, int64_t *y, int *m, int *d) {
    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of a counted year and
    // the month lengths follow one formula. 1970-01-01 becomes day 719468.
    days += 719468;
    // An era is 400 years, 146097 days. Division truncates toward zero, so negative days are moved
    // down first to round toward the past; that keeps doe within 0 to 146096.
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    // The year within the era, with its leap days taken out. For 1970-01-01, era is 4 and doe
    // 135080, so yoe = (135080 - 92 + 3 - 0) / 365 = 369; doy is then 306, mp 10, and the date
    // reads 1 January of 369 + 1600 + 1.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March as 0. January and February are 10 and 11 and belong to the next
    // calendar year, which the last line adds.
    int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A time in seconds as a date, in UTC.
struct Date {
    int64_t y;
    int m, d;           // 1-12, 1-31
    int64_t days, rem;  // since the epoch; seconds into the day
};

// The fraction of a second is dropped toward zero, so -0.5 falls on 1970-01-01 and not on the day
// before. The range test has to come before the cast, which is undefined in C++ for values that
// int64 cannot hold.
Date date_of(double seconds) {
    // Go's int64(float64): out of range (and NaN) is the minimum on amd64.
    int64_t s = std::isnan(seconds) || seconds >= 9223372036854775807.0 || seconds < -9223372036854775808.0
                    ? INT64_MIN
                    : static_cast<int64_t>(seconds);
    Date t;
    t.days = s / 86400;
    t.rem = s % 86400;
    // The remainder of a negative time is negative; one day is borrowed to bring it into 0 to
    // 86399. -1 s becomes day -1, second 86399: 1969-12-31 23:59:59.
    if (t.rem < 0) t.rem += 86400, t.days--;
    civil(t.days, &t.y, &t.m, &t.d);
    return t;
}

constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

double e_year(double v, const ElementArgs &) { return static_cast<double>(date_of(v).y); }
double e_month(double v, const ElementArgs &) { return date_of(v).m; }
double e_day_of_month(double v, const ElementArgs &) { return date_of(v).d; }
// 0 is Sunday. Day 0, 1970-01-01, was a Thursday, hence the 4. Before the epoch the remainder may
// be negative: day -5 gives -1, which becomes 6, a Saturday.
double e_day_of_week(double v, const ElementArgs &) {
    int64_t w = (date_of(v).days + 4) % 7;
    return static_cast<double>(w < 0 ? w + 7 : w);
}
// 1 is the first of January. The table holds a common year's months, so the leap day is added from
// March on: 1 March is 31 + 28 + 1 = 60, or 61 in a leap year.
double e_day_of_year(double v, const ElementArgs &) {
    Date t = date_of(v);
    int doy = t.d;
    for (int i = 0; i < t.m - 1; i++) doy += kMonthDays[i];
    if (t.m > 2 && leap(t.y)) doy++;
    return doy;
}
double e_days_in_month(double v, const ElementArgs &) {
    Date t = date_of(v);
    return t.m == 2 && leap(t.y) ? 29 : kMonthDays[t.m - 1];
}
double e_hour(double v, const ElementArgs &) { return static_cast<double>(date_of(v).rem / 3600); }
double e_minute(double v, const ElementArgs &) { return static_cast<double>(date_of(v).rem % 3600 / 60); }

double e_abs(double v, const ElementArgs &) { return std::fabs(v); }
double e_ceil(double v, const ElementArgs &) { return std::ceil(v); }
double e_floor(double v, const ElementArgs &) { return std::floor(v); }
double e_exp(double v, const ElementArgs &) { return std::exp(v); }
double e_sqrt(double v, const ElementArgs &) { return std::sqrt(v); }
double e_ln(double v, const ElementArgs &) { return std::log(v); }
double e_log2(double v, const ElementArgs &) { return go_log2(v); }
double e_log10(double v, const ElementArgs &) { return std::log10(v); }
double e_sin(double v, const ElementArgs &) { return go_sin(v); }
double e_cos(double v, const ElementArgs &) { return go_cos(v); }
double e_tan(double v, const ElementArgs &) { return go_tan(v); }
double e_asin(double v, const ElementArgs &) { return std::asin(v); }
double e_acos(double v, const ElementArgs &) { return std::acos(v); }
double e_atan(double v, const ElementArgs &) { return std::atan(v); }
double e_sinh(double v, const ElementArgs &) { return go_sinh(v); }
double e_cosh(double v, const ElementArgs &) { return go_cosh(v); }
double e_tanh(double v, const ElementArgs &) { return std::tanh(v); }
double e_asinh(double v, const ElementArgs &) { return std::asinh(v); }
double e_acosh(double v, const ElementArgs &) { return std::acosh(v); }
double e_atanh(double v, const ElementArgs &) { return std::atanh(v); }
double e_rad(double v, const ElementArgs &) { return v * std::numbers::pi / 180; }
double e_deg(double v, const ElementArgs &) { return v * 180 / std::numbers::pi; }
// Zero and NaN come back as they are, so the sign of a zero is kept.
double e_sgn(double v, const ElementArgs &) { return v < 0 ? -1 : v > 0 ? 1 : v; }
// If the bounds cross, over_windows's counterpart elementwise answers no elements at all (kClamp),
// so this runs with a1 <= a2 or with a NaN among them.
double e_clamp(double v, const ElementArgs &a) { return go_max(a.a1, go_min(a.a2, v)); }
double e_clamp_max(double v, const ElementArgs &a) { return go_min(a.a1, v); }
double e_clamp_min(double v, const ElementArgs &a) { return go_max(a.a1, v); }
double e_round(double v, const ElementArgs &a) {
    // Works with the inverse of the unit, 1 when none is given. Rounding 7.5 to 5 goes 7.5 * 0.2 +
    // 0.5 = 2, and 2 / 0.2 = 10. Halves go up, also below zero: -2.5 becomes -2.
    double inverse = 1.0 / (a.nargs > 1 ? a.a1 : 1);
    return std::floor(v * inverse + 0.5) / inverse;
}
double e_timestamp(double, const ElementArgs &a) { return static_cast<double>(a.ts) / 1000; }

// Go's Regexp.ExpandString of template for a match of src.
std::string expand(const re2::RE2 &re, const std::string &tmpl, const std::vector<re2::StringPiece> &groups) {
    const std::map<std::string, int> &names = re.NamedCapturingGroups();
    std::string dst;
    size_t i = 0;
    auto is_name = [](char c) {
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    while (i < tmpl.size()) {
        size_t dollar = tmpl.find('$', i);
        if (dollar == std::string::npos) break;
        dst.append(tmpl, i, dollar - i);
        i = dollar + 1;
        if (i < tmpl.size() && tmpl[i] == '$') {
            dst += '$';
            i++;
            continue;
        }
        // extract: a name, or {name}
        size_t j = i;
        bool brace = j < tmpl.size() && tmpl[j] == '{';
        if (brace) j++;
        size_t name_start = j;
        while (j < tmpl.size() && is_name(tmpl[j])) j++;
        // With no name after the dollar sign, or a brace left open, the sign itself is written and
        // reading goes on right after it, so the text that followed is copied as plain text.
        if (j == name_start || (brace && (j >= tmpl.size() || tmpl[j] != '}'))) {
            dst += '$';
            continue;
        }
        std::string name = tmpl.substr(name_start, j - name_start);
        i = brace ? j + 1 : j;
        int num = 0;
        for (char c : name) {
            // A name with any character but digits is looked up as a named group. The bound stops
            // before the multiplication could overflow an int; a longer number is treated as a
            // name too.
            if (c < '0' || c > '9' || num >= 100000000) {
                num = -1;
                break;
            }
            num = num * 10 + (c - '0');
        }
        if (num < 0) {
            auto it = names.find(name);
            if (it == names.end()) continue;
            num = it->second;
        }
        // A number beyond the pattern's groups writes nothing, and neither does a group that took
        // no part in the match, whose piece has a null pointer.
        if (num >= 0 && static_cast<size_t>(num) < groups.size() && groups[num].data() != nullptr)
            dst.append(groups[num].data(), groups[num].size());
    }
    if (i < tmpl.size()) dst.append(tmpl, i, std::string::npos);
    return dst;
}

const std::string &string_arg(const Node *n) { return unwrap(n)->text; }

struct Bucket {
    double upper, count;
};

// b holds cumulative counts per upper bound, in any order, and must not be empty; it is sorted and
// changed in place. For bounds 1, 2, +Inf with counts 2, 6, 8 and q = 0.5 the rank is 4, found in
// the second bucket: 1 + (2 - 1) * (4 - 2) / (6 - 2) = 1.5.
double bucket_quantile(double q, std::vector<Bucket> &b) {
    if (std::isnan(q)) return NAN;
    if (q < 0) return -INFINITY;
    if (q > 1) return INFINITY;
    std::stable_sort(b.begin(), b.end(), [](const Bucket &x, const Bucket &y) { return x.upper < y.upper; });
    // Without a +Inf bucket the total number of observations is unknown. Tested after the sort,
    // which brings the highest bound to the end.
    if (!(std::isinf(b.back().upper) && b.back().upper > 0)) return NAN;
    // coalesce buckets of one bound, then make the counts monotonic
    size_t w = 0;
    for (size_t i = 1; i < b.size(); i++) {
        // Bounds written differently may read as the same number, such as "1" and "1.0"; their
        // counts are added. w is the last bucket kept, and it does not pass i, so writing in place
        // loses nothing.
        if (b[i].upper == b[w].upper) b[w].count += b[i].count;
        else b[++w] = b[i];
    }
    b.resize(w + 1);
    double max = b[0].count;
    for (size_t i = 1; i < b.size(); i++) {
        // A cumulative count below an earlier one, as happens when buckets were scraped at
        // different moments, is raised to the highest so far: 2, 6, 5 becomes 2, 6, 6. The binary
        // search below needs them ascending.
        if (b[i].count > max) max = b[i].count;
        else if (b[i].count < max) b[i].count = max;
    }
    if (b.size() < 2) return NAN;
    double observations = b.back().count;
    if (observations == 0) return NAN;
    double rank = q * observations;
    // Finds the first bucket whose count reaches rank. The last bucket is not compared; lo ends on
    // it when none before it is enough.
    size_t lo = 0, hi = b.size() - 1;  // sort.Search over the first n-1
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (b[mid].count >= rank) hi = mid;
        else lo = mid + 1;
    }
    size_t i = lo;
    // The rank lies in the +Inf bucket, which has no upper end to interpolate to, so the highest
    // finite bound is the answer. With the counts 2, 6, 8 above, q = 0.9 gives rank 7.2 and the
    // answer 2.
    if (i == b.size() - 1) return b[b.size() - 2].upper;
    // The first bucket is taken to start at 0, which makes no sense when its bound is zero or
    // below; the bound itself is answered.
    if (i == 0 && b[0].upper <= 0) return b[0].upper;
    double start = 0, end = b[i].upper, count = b[i].count;
    if (i > 0) {
        start = b[i - 1].upper;
        count -= b[i - 1].count;
        rank -= b[i - 1].count;
    }
    return start + (end - start) * (rank / count);
}

bool is_range(const Node *n) {
    const Node *a = unwrap(n);
    return a->kind == NodeKind::matrix_selector || a->kind == NodeKind::subquery;
}

// ---------------------------------------------------- calls of their own

// A call's arguments but its strings, evaluated. What they hold counts as
// held by the query until released.
struct Evaluated {
    Evaluator &ev;
    std::vector<Matrix> m;

    // String arguments are left as empty matrices and read from the expression by string_arg
    // instead. The index is held at the last declared type, since a variadic call may have more
    // arguments than the row lists: the fifth argument of label_join has the type of the fourth.
    Evaluated(Evaluator &e, const Node *n) : ev(e), m(n->args.size()) {
        for (size_t i = 0; i < n->args.size(); i++)
            if (n->func->args[std::min(i, n->func->args.size() - 1)] != ValueType::string)
                m[i] = ev.eval(n->args[i].get());
    }
    // The i-th argument, a scalar, at step j (NaN without it).
    double scalar_at(size_t i, size_t j) const {
        return i < m.size() && !m[i].empty() && m[i][0].points.size() > j ? m[i][0].points[j].v : NAN;
    }
    // Gives back the count alone; the matrices stay readable until the object goes. To be called
    // once per object: a second call would take points off that others still hold.
    void release() const {
        for (const Matrix &x : m) ev.ctx().sub(points_of(x));
    }
};

// A scalar result: value(j) at every step j.
template <class F>
Matrix at_every_step(Evaluator &ev, F value) {
    // number() supplies the unlabelled series with a point at every step, and the loop overwrites
    // the values in place.
    Matrix m = ev.number(0);
    for (size_t j = 0; j < ev.steps(); j++) {
        ev.ctx().check_time();
        m[0].points[j].v = value(j);
    }
    return m;
}

Matrix c_time(Evaluator &ev, const Node *) {
    return at_every_step(ev, [&](size_t j) { return static_cast<double>(ev.step_time(j)) / 1000; });
}

Matrix c_pi(Evaluator &ev, const Node *) {
    return at_every_step(ev, [](size_t) { return std::numbers::pi; });
}

Matrix c_scalar(Evaluator &ev, const Node *n) {
    Evaluated args(ev, n);
    StepCursor cur(args.m[0]);
    std::vector<Elem> vec;
    Matrix m = at_every_step(ev, [&](size_t j) {
        cur.gather(ev.step_time(j), &vec);
        // Anything but exactly one element at the step, none or several, makes the scalar NaN, so
        // a scalar has a value at every step whatever its argument held.
        return vec.size() == 1 ? vec[0].v : NAN;
    });
    args.release();
    return m;
}

// One series without labels: value(j) at every step j.
template <class F>
Matrix one_series(Evaluator &ev, F value) {
    Out out(ev.ctx());
    uint32_t o = out.intern(std::make_shared<const Labels>());
    for (size_t j = 0; j < ev.steps(); j++) {
        out.stage(o, value(j));
        out.commit(ev.step_time(j));
    }
    return out.take();
}

Matrix c_vector(Evaluator &ev, const Node *n) {
    Evaluated args(ev, n);
    Matrix m = one_series(ev, [&](size_t j) { return args.scalar_at(0, j); });
    args.release();
    return m;
}

// histogram_count, histogram_sum, histogram_fraction: float samples hold no
// native histograms.
Matrix c_native_histogram(Evaluator &ev, const Node *n) {
    // The argument is evaluated though its points are not used, so an error or a limit met inside
    // it still ends the query.
    Evaluated(ev, n).release();
    return {};
}

// timestamp() of a selector reads the samples' own times; of anything else,
// the step's.
Matrix c_timestamp(Evaluator &ev, const Node *n) {
    const Node *a = unwrap(n->args[0].get());
    // elementwise then runs e_timestamp, which this function's row carries beside the call for
    // that purpose.
    if (a->kind != NodeKind::vector_selector) return ev.elementwise(n);
    Context &ctx = ev.ctx();
    // The flag asks for sample times in place of sample values, so the points go through to the
    // output unchanged.
    Matrix m = ev.vector_selector(a, true);
    Out out(ctx);
    std::vector<uint32_t> outs(m.size(), UINT32_MAX);
    for (size_t i = 0; i < m.size(); i++) outs[i] = out.intern(ctx.unnamed(m[i].metric));
    StepCursor cur(m);
    std::vector<Elem> vec;
    for (size_t j = 0; j < ev.steps(); j++) {
        cur.gather(ev.step_time(j), &vec);
        for (const Elem &e : vec) out.stage(outs[e.s], e.v);
        out.commit(ev.step_time(j));
    }
    ctx.sub(points_of(m));
    return out.take();
}

Matrix c_absent(Evaluator &ev, const Node *n) {
    Evaluated args(ev, n);
    StepCursor cur(args.m[0]);
    std::vector<Elem> vec;
    Out out(ev.ctx());
    LabelsPtr labels = absent_labels(n->args[0].get());
    uint32_t o = UINT32_MAX;
    for (size_t j = 0; j < ev.steps(); j++) {
        cur.gather(ev.step_time(j), &vec);
        if (vec.empty()) {
            // The label set is entered on the first step that needs it; with elements at every
            // step no output series is made.
            if (o == UINT32_MAX) o = out.intern(labels);
            out.stage(o, 1);
        }
        out.commit(ev.step_time(j));
    }
    args.release();
    return out.take();
}

Matrix sorted(Evaluator &ev, const Node *n, bool desc) {
    Evaluated args(ev, n);
    const Matrix &in = args.m[0];
    StepCursor cur(in);
    std::vector<Elem> vec;
    Out out(ev.ctx());
    std::vector<uint32_t> outs(in.size(), UINT32_MAX);
    for (size_t j = 0; j < ev.steps(); j++) {
        cur.gather(ev.step_time(j), &vec);
        // NaN sorts last in both directions. The comparison has to be written out, since a plain <
        // or > on NaN gives std::stable_sort no consistent order.
        std::stable_sort(vec.begin(), vec.end(), [desc](const Elem &x, const Elem &y) {
            if (std::isnan(x.v)) return false;
            if (std::isnan(y.v)) return true;
            return desc ? x.v > y.v : x.v < y.v;
        });
        for (const Elem &e : vec) {
            uint32_t &o = outs[e.s];
            // Series enter the output in the order they first appear in a sorted step. For an
            // instant query, with its single step, that is the sorted order itself. The metric
            // keeps its name.
            if (o == UINT32_MAX) o = out.intern(in[e.s].metric);
            out.stage(o, e.v);
        }
        out.commit(ev.step_time(j));
    }
    args.release();
    return out.take();
}
Matrix c_sort(Evaluator &ev, const Node *n) { return sorted(ev, n, false); }
Matrix c_sort_desc(Evaluator &ev, const Node *n) { return sorted(ev, n, true); }

// The argument's elements under the labels relabeled[series].
Matrix relabeled_out(Evaluator &ev, const Evaluated &args, const std::vector<LabelsPtr> &relabeled) {
    StepCursor cur(args.m[0]);
    std::vector<Elem> vec;
    Out out(ev.ctx());
    std::vector<uint32_t> outs(relabeled.size(), UINT32_MAX);
    for (size_t j = 0; j < ev.steps(); j++) {
        cur.gather(ev.step_time(j), &vec);
        for (const Elem &e : vec) {
            uint32_t &o = outs[e.s];
            if (o == UINT32_MAX) o = out.intern(relabeled[e.s]);
            out.stage(o, e.v);
        }
        out.commit(ev.step_time(j));
    }
    args.release();
    return out.take();
}

Matrix c_label_replace(Evaluator &ev, const Node *n) {
    Evaluated args(ev, n);
    const Matrix &in = args.m[0];
    const std::string &dst = string_arg(n->args[1].get());
    const std::string &repl = string_arg(n->args[2].get());
    const std::string &src = string_arg(n->args[3].get());
    const std::string &pattern = string_arg(n->args[4].get());
    auto re = compile_anchored(pattern, nullptr);
    // The pattern and the label name are checked before the series are looked at, so a bad one is
    // an error even when the argument selects nothing.
    if (!re) exec_error("invalid regular expression in label_replace(): " + pattern);
    if (!go_label_name_valid(dst)) exec_error("invalid destination label name in label_replace(): " + dst);
    std::vector<LabelsPtr> relabeled(in.size());
    // One more than the pattern's groups, for the whole match at index 0.
    std::vector<re2::StringPiece> groups(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
    for (size_t i = 0; i < in.size(); i++) {
        // The pieces in groups point into this string, so it has to outlive the call of expand()
        // below.
        std::string value(in[i].metric->get(src));
        if (!re->Match(value, 0, value.size(), re2::RE2::ANCHOR_BOTH, groups.data(),
                       static_cast<int>(groups.size()))) {
            // A value that the pattern does not match as a whole leaves the series as it is,
            // sharing its label set.
            relabeled[i] = in[i].metric;
            continue;
        }
        relabeled[i] = std::make_shared<const Labels>(in[i].metric->with(dst, expand(*re, repl, groups)));
    }
    return relabeled_out(ev, args, relabeled);
}

Matrix c_label_join(Evaluator &ev, const Node *n) {
    Evaluated args(ev, n);
    const Matrix &in = args.m[0];
    const std::string &dst = string_arg(n->args[1].get());
    const std::string &sep = string_arg(n->args[2].get());
    std::vector<std::string> srcs;
    // The source labels are the arguments after the destination and the separator; there may be
    // none, and the joined value is then empty.
    for (size_t i = 3; i < n->args.size(); i++) {
        const std::string &s = string_arg(n->args[i].get());
        if (!go_label_name_valid(s)) exec_error("invalid source label name in label_join(): " + s);
        srcs.push_back(s);
    }
    if (!go_label_name_valid(dst)) exec_error("invalid destination label name in label_join(): " + dst);
    std::vector<LabelsPtr> relabeled(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        std::string joined;
        for (size_t k = 0; k < srcs.size(); k++) {
            // The separator stands between values even when one is empty: a, an empty value and c
            // joined by "-" give "a--c".
            if (k) joined += sep;
            joined += in[i].metric->get(srcs[k]);
        }
        relabeled[i] = std::make_shared<const Labels>(in[i].metric->with(dst, joined));
    }
    return relabeled_out(ev, args, relabeled);
}

Matrix c_histogram_quantile(Evaluator &ev, const Node *n) {
    Evaluated args(ev, n);
    Out out(ev.ctx());
    std::vector<Elem> vec;
    const Matrix &b = args.m[1];
    StepCursor bc(b);
    // Per series once: its bound, and its group (its labels but le;
    // the output drops __name__ too).
    std::vector<double> le(b.size());
    std::vector<int32_t> group(b.size(), -1);
    std::vector<LabelsPtr> glabels;
    std::unordered_map<std::string, int32_t> gindex;
    for (size_t i = 0; i < b.size(); i++) {
        // A series whose le does not read as a number stays in group -1 and is passed over at
        // every step.
        if (go_parse_float(b[i].metric->get("le"), &le[i]) != FloatParse::ok) continue;
        std::string key;
        // The key keeps __name__, so buckets of two metrics with equal labels are not mixed into
        // one histogram, though both groups then have the same output labels. The byte 0xff, which
        // UTF-8 text cannot hold, separates the fields: without it "a" with "bc" and "ab" with "c"
        // would read alike.
        for (const Label &l : b[i].metric->pairs())
            if (l.name != "le") key.append(l.name).append("\xff").append(l.value).append("\xff");
        auto it = gindex.find(key);
        if (it == gindex.end()) {
            it = gindex.emplace(key, static_cast<int32_t>(glabels.size())).first;
            glabels.push_back(std::make_shared<const Labels>(b[i].metric->drop({kMetricName, "le"})));
        }
        group[i] = it->second;
    }
    std::vector<std::vector<Bucket>> buckets(glabels.size());
    std::vector<uint32_t> gout(glabels.size(), UINT32_MAX);
    std::vector<int32_t> touched;
    for (size_t j = 0; j < ev.steps(); j++) {
        bc.gather(ev.step_time(j), &vec);
        touched.clear();
        for (const Elem &e : vec) {
            int32_t g = group[e.s];
            if (g < 0) continue;
            // A group's first bucket in this step puts it on the list, which relies on the buckets
            // having been emptied after the step before. The cost of a step then follows the
            // groups present in it, not the number known.
            if (buckets[g].empty()) touched.push_back(g);
            buckets[g].push_back(Bucket{le[e.s], e.v});
        }
        // Read at each step, as the quantile may be an expression that changes over time.
        double q = args.scalar_at(0, j);
        for (int32_t g : touched) {
            double v = bucket_quantile(q, buckets[g]);
            buckets[g].clear();
            if (gout[g] == UINT32_MAX) gout[g] = out.intern(glabels[g]);
            out.stage(gout[g], v);
        }
        out.commit(ev.step_time(j));
    }
    args.release();
    return out.take();
}

constexpr ValueType S = ValueType::scalar, V = ValueType::vector, M = ValueType::matrix, T = ValueType::string;

// These helpers fill one of the three pointers of a row's implementation. Evaluator::call tries
// them in the order call, window, element, so a row that sets two is run by the earlier one.
constexpr FunctionImpl call(Matrix (*f)(Evaluator &, const Node *)) { return {f, nullptr, nullptr, 0}; }
constexpr FunctionImpl window(bool (*f)(const Sample *, size_t, const RangeArgs &, double *), unsigned flags = 0) {
    return {nullptr, f, nullptr, flags};
}
constexpr FunctionImpl element(double (*f)(double, const ElementArgs &), unsigned flags = 0) {
    return {nullptr, nullptr, f, flags};
}

// Every function of Prometheus 2.42: name, arguments, how many more of the
// last may follow, result type, whether its value depends on the evaluation
// time itself (Prometheus's AtModifierUnsafeFunctions), and how it is
// computed.
const Function kFunctions[] = {
    {"abs", {V}, 0, V, false, element(e_abs)},
    {"absent", {V}, 0, V, false, call(c_absent)},
    {"absent_over_time", {M}, 0, V, false, window(w_present, kAbsent)},
    {"acos", {V}, 0, V, false, element(e_acos)},
    {"acosh", {V}, 0, V, false, element(e_acosh)},
    {"asin", {V}, 0, V, false, element(e_asin)},
    {"asinh", {V}, 0, V, false, element(e_asinh)},
    {"atan", {V}, 0, V, false, element(e_atan)},
    {"atanh", {V}, 0, V, false, element(e_atanh)},
    {"avg_over_time", {M}, 0, V, false, window(w_avg_over_time)},
    {"ceil", {V}, 0, V, false, element(e_ceil)},
    {"changes", {M}, 0, V, false, window(w_changes)},
    {"clamp", {V, S, S}, 0, V, false, element(e_clamp, kClamp)},
    {"clamp_max", {V, S}, 0, V, false, element(e_clamp_max)},
    {"clamp_min", {V, S}, 0, V, false, element(e_clamp_min)},
    {"cos", {V}, 0, V, false, element(e_cos)},
    {"cosh", {V}, 0, V, false, element(e_cosh)},
    {"count_over_time", {M}, 0, V, false, window(w_count_over_time)},
    {"days_in_month", {V}, 1, V, true, element(e_days_in_month, kStepTime)},
    {"day_of_month", {V}, 1, V, true, element(e_day_of_month, kStepTime)},
    {"day_of_week", {V}, 1, V, true, element(e_day_of_week, kStepTime)},
    {"day_of_year", {V}, 1, V, true, element(e_day_of_year, kStepTime)},
    {"deg", {V}, 0, V, false, element(e_deg)},
    {"delta", {M}, 0, V, false, window(w_delta)},
    {"deriv", {M}, 0, V, false, window(w_deriv)},
    {"exp", {V}, 0, V, false, element(e_exp)},
    {"floor", {V}, 0, V, false, element(e_floor)},
    {"histogram_count", {V}, 0, V, false, call(c_native_histogram)},
    {"histogram_sum", {V}, 0, V, false, call(c_native_histogram)},
    {"histogram_fraction", {S, S, V}, 0, V, false, call(c_native_histogram)},
    {"histogram_quantile", {S, V}, 0, V, false, call(c_histogram_quantile)},
    {"holt_winters", {M, S, S}, 0, V, false, window(w_holt_winters)},
    {"hour", {V}, 1, V, true, element(e_hour, kStepTime)},
    {"idelta", {M}, 0, V, false, window(w_idelta)},
    {"increase", {M}, 0, V, false, window(w_increase, kCounter)},
    {"irate", {M}, 0, V, false, window(w_irate)},
    {"label_replace", {V, T, T, T, T}, 0, V, false, call(c_label_replace)},
    {"label_join", {V, T, T, T}, -1, V, false, call(c_label_join)},
    {"last_over_time", {M}, 0, V, false, window(w_last_over_time, kKeepName)},
    {"ln", {V}, 0, V, false, element(e_ln)},
    {"log10", {V}, 0, V, false, element(e_log10)},
    {"log2", {V}, 0, V, false, element(e_log2)},
    {"max_over_time", {M}, 0, V, false, window(w_max_over_time)},
    {"min_over_time", {M}, 0, V, false, window(w_min_over_time)},
    {"minute", {V}, 1, V, true, element(e_minute, kStepTime)},
    {"month", {V}, 1, V, true, element(e_month, kStepTime)},
    {"pi", {}, 0, S, false, call(c_pi)},
    {"predict_linear", {M, S}, 0, V, true, window(w_predict_linear)},
    {"present_over_time", {M}, 0, V, false, window(w_present)},
    {"quantile_over_time", {S, M}, 0, V, false, window(w_quantile_over_time)},
    {"rad", {V}, 0, V, false, element(e_rad)},
    {"rate", {M}, 0, V, false, window(w_rate, kCounter)},
    {"resets", {M}, 0, V, false, window(w_resets)},
    {"round", {V, S}, 1, V, false, element(e_round)},
    {"scalar", {V}, 0, S, false, call(c_scalar)},
    {"sgn", {V}, 0, V, false, element(e_sgn)},
    {"sin", {V}, 0, V, false, element(e_sin)},
    {"sinh", {V}, 0, V, false, element(e_sinh)},
    {"sort", {V}, 0, V, false, call(c_sort)},
    {"sort_desc", {V}, 0, V, false, call(c_sort_desc)},
    {"sqrt", {V}, 0, V, false, element(e_sqrt)},
    {"stddev_over_time", {M}, 0, V, false, window(w_stddev_over_time)},
    {"stdvar_over_time", {M}, 0, V, false, window(w_stdvar_over_time)},
    {"sum_over_time", {M}, 0, V, false, window(w_sum_over_time)},
    {"tan", {V}, 0, V, false, element(e_tan)},
    {"tanh", {V}, 0, V, false, element(e_tanh)},
    {"time", {}, 0, S, true, call(c_time)},
    {"timestamp", {V}, 0, V, true, {c_timestamp, nullptr, e_timestamp, 0}},
    {"vector", {S}, 0, V, false, call(c_vector)},
    {"year", {V}, 1, V, true, element(e_year, kStepTime)},
};

}  // namespace

// Null for an unknown name. The pointer is into the static table and stays valid for the life of
// the program.
const Function *find_function(const std::string &name) {
    for (const Function &f : kFunctions)
        if (name == f.name) return &f;
    return nullptr;
}

// ---------------------------------------------------------------- calls

Matrix Evaluator::call(const Node *n) {
    const FunctionImpl &f = n->func->impl;
    if (f.call) return f.call(*this, n);
    if (f.window) return over_windows(n);
    return elementwise(n);
}

Matrix Evaluator::over_windows(const Node *n) {
    const FunctionImpl &f = n->func->impl;
    // The range need not come first: in quantile_over_time it follows the scalar. A call that gets
    // here has such an argument, and the search would otherwise run past the end into a missing
    // one.
    size_t mi = 0;  // the range argument
    while (mi < n->args.size() && !is_range(n->args[mi].get())) mi++;
    const Node *a = unwrap(n->args[mi].get());
    // The scalar arguments are evaluated over the whole grid before the windows, and stay counted
    // until the loop over the series is done. The range argument's slot stays empty.
    std::vector<Matrix> others(n->args.size());
    for (size_t i = 0; i < n->args.size(); i++)
        if (i != mi) others[i] = eval(n->args[i].get());

    // The windows' samples, series by series: read from the store for a
    // range selector, taken from the subquery's result (each series freed
    // once read) for a subquery.
    const SelectorData *data;
    // Carries the subquery's label sets alone. Its unnamed list stays empty, which is how the loop
    // below knows to make the nameless labels through the context.
    SelectorData sub;
    Matrix inner;
    std::vector<Sample> inner_samples;
    const Node *mod;  // the node holding offset and @
    if (a->kind == NodeKind::matrix_selector) {
        // For a range selector, @ and offset belong to the vector selector inside, which is also
        // the key its selection was stored under. A subquery holds its own.
        mod = a->args[0].get();
        data = &ctx_.data(mod);
    } else {
        mod = a;
        inner = subquery(a);
        for (const Series &s : inner) sub.labels.push_back(s.metric);
        data = &sub;
    }
    SampleReader reader(ctx_, *data);
    // The span it returns is a view of a buffer that the next call reuses, so a series has to be
    // finished before the next is asked for. Series must be asked for in ascending order, as the
    // reader loads them in batches.
    auto series_at = [&](size_t i) {
        if (a->kind == NodeKind::matrix_selector) return reader.series(i);
        std::pmr::vector<Point> &pts = inner[i].points;
        inner_samples.resize(pts.size());
        for (size_t k = 0; k < pts.size(); k++) inner_samples[k] = Sample{pts[k].t, pts[k].v};
        // The subquery's points were counted when it was evaluated; they are taken off here as the
        // series is copied out and freed.
        ctx_.sub(pts.size());
        pts.clear();
        pts.shrink_to_fit();
        return SampleSpan{inner_samples.data(), inner_samples.size()};
    };
    const int64_t range = a->range_ms;
    const bool keep_name = f.flags & kKeepName;

    Matrix out;
    RangeArgs args{};
    args.range_ms = range;
    const bool counter = f.flags & kCounter;
    std::vector<uint32_t> resets;
    for (size_t i = 0; i < data->labels.size(); i++) {
        ctx_.check_time();
        const SampleSpan p = series_at(i);
        if (p.empty()) continue;
        Series s = ctx_.series(keep_name               ? data->labels[i]
                               : data->unnamed.empty() ? ctx_.unnamed(data->labels[i])
                                                       : data->unnamed[i]);
        // Bounded, so that a series with a few points in a very long range does not reserve room
        // for every step; past that the vector grows.
        s.points.reserve(std::min<size_t>(steps_, 4096));
        if (counter) {
            resets.clear();
            for (uint32_t k = 1; k < p.size(); k++)
                if (p[k].v < p[k - 1].v) resets.push_back(k);
        }
        size_t lo = 0, hi = 0, r_lo = 0, r_hi = 0;  // resets [r_lo, r_hi) lie in (lo, hi)
        for (size_t j = 0; j < steps_; j++) {
            ctx_.check_time();
            const int64_t ts = step_time(j);
            // With @ the window is the same at every step, otherwise it moves with the step; the
            // offset applies to both. Either way ref does not go back as j rises, which is what
            // lets the cursors below move forward alone.
            const int64_t ref = sat_sub(mod->at != AtKind::none ? mod->at_ms : ts, mod->offset_ms);
            const int64_t mint = sat_sub(ref, range);
            while (hi < p.size() && p[hi].t <= ref) hi++;
            while (lo < hi && p[lo].t < mint) lo++;
            if (hi == lo) continue;
            // A reset at lo itself is left out, since it compares with a sample before the window.
            // With resets at 2 and 5 and the window [2, 5), the first is at lo and the second at
            // hi, so neither counts.
            if (counter) {
                while (r_hi < resets.size() && resets[r_hi] < hi) r_hi++;
                while (r_lo < r_hi && resets[r_lo] <= lo) r_lo++;
                args.resets = Resets{resets.data() + r_lo, resets.data() + r_hi, lo};
            }
            args.ts = ts;
            args.range_start = mint;
            args.range_end = ref;
            args.a1 = args.a2 = 0;
            // Scalar arguments are the others, in order.
            int k = 0;
            // Arguments are handed over by their order among the scalars, not by their position:
            // in quantile_over_time the scalar is argument 0 and the range argument 1, in
            // predict_linear the other way round, and both read a1.
            for (size_t q = 0; q < n->args.size(); q++) {
                if (q == mi || others[q].empty()) continue;
                double v = others[q][0].points.size() > j ? others[q][0].points[j].v : NAN;
                (k++ == 0 ? args.a1 : args.a2) = v;
            }
            // The window's samples count as held while its function runs and are taken off right
            // after, so one window larger than max_samples ends the query.
            ctx_.add(hi - lo);
            double v;
            bool has = f.window(p.data() + lo, hi - lo, args, &v);
            ctx_.sub(hi - lo);
            // A function answers false for a window it has no value for, such as a rate over one
            // sample, and the series has a gap at that step.
            if (has) {
                ctx_.add(1);
                s.points.push_back(Point{ts, v});
            }
        }
        if (!s.points.empty()) out.push_back(std::move(s));
    }
    for (const Matrix &m : others) ctx_.sub(points_of(m));

    if (f.flags & kAbsent) {
        for (const Series &s : out)
            if (s.points.size() == steps_) return {};
        // A bit a step, at most as many as the points it may answer.
        ctx_.add(steps_ / 64);
        // Marks the steps where some series had samples. No single series needs to cover the grid:
        // two that fill one half each leave nothing absent.
        std::vector<bool> found(steps_, false);
        size_t nfound = 0;
        for (const Series &s : out)
            for (const Point &pt : s.points) {
                size_t j = static_cast<size_t>((pt.t - start_) / interval_);
                if (j < steps_ && !found[j]) found[j] = true, nfound++;
            }
        ctx_.sub(steps_ / 64);
        if (nfound == steps_) return {};
        ctx_.sub(points_of(out));
        ctx_.add(steps_ - nfound);
        Matrix res;
        res.push_back(ctx_.series(absent_labels(n->args[0].get())));
        res[0].points.reserve(steps_ - nfound);
        for (size_t j = 0; j < steps_; j++)
            if (!found[j]) res[0].points.push_back(Point{step_time(j), 1});
        return res;
    }
    // Dropping __name__ can leave two series with equal labels, as when a selector matches several
    // metrics. That is an error here even if they share no step.
    check_distinct(out);
    return out;
}

Matrix Evaluator::elementwise(const Node *n) {
    const FunctionImpl &f = n->func->impl;
    Evaluated args(*this, n);
    ElementArgs ea{0, 0, 0, n->args.size()};
    // Called without an argument, the date functions take the step's own time, cut to whole
    // seconds, and answer one series without labels.
    if ((f.flags & kStepTime) && n->args.empty()) {
        Matrix m = one_series(*this, [&](size_t j) {
            ea.ts = step_time(j);
            return f.element(static_cast<double>(step_time(j) / 1000), ea);
        });
        args.release();
        return m;
    }

    // One value each, __name__ dropped.
    const Matrix &in = args.m[0];
    Out out(ctx_);
    StepCursor cur(in);
    std::vector<Elem> vec;
    std::vector<uint32_t> outs(in.size(), UINT32_MAX);
    for (size_t j = 0; j < steps_; j++) {
        ctx_.check_time();
        const int64_t ts = step_time(j);
        cur.gather(ts, &vec);
        ea.ts = ts;
        // A function of this kind takes its vector first and its scalars after it, and both
        // scalars are read anew at each step.
        ea.a1 = args.scalar_at(1, j);
        ea.a2 = args.scalar_at(2, j);
        // Crossed bounds answer nothing at this step alone; the step is still committed, empty. A
        // NaN bound makes the comparison false and goes on to the function.
        if ((f.flags & kClamp) && ea.a2 < ea.a1) {
            out.commit(ts);
            continue;
        }
        for (const Elem &e : vec) {
            uint32_t &o = outs[e.s];
            // An output index is looked up at a series' first element and kept, so later steps do
            // not search by label set again. Series that become equal without their name share one
            // index, and commit() fails when both have a value in one step.
            if (o == UINT32_MAX) o = out.intern(ctx_.unnamed(in[e.s].metric));
            out.stage(o, f.element(e.v, ea));
        }
        out.commit(ts);
    }
    args.release();
    return out.take();
}

}  // namespace vs::promql
