// Query engine: the PromQL subset parser, series selection, sample
// evaluation, and the instant and range answers.
//
// The subset is one optional aggregation around one optional rate or irate
// around one selector (metric name, brace list of = and != matchers, range).
// The parser reads those pieces from the front of the text and ignores what
// follows them; inside the braces every character must be consumed by some
// step, so operators it does not know (=~, !~) are refused instead of being
// misread, and every pass over a matcher advances, so parsing always ends.
//
// Costs: a query walks the series table once (an aggregating range query
// once per step time). Selection allocates nothing: the matchers' pair
// probes are formatted once per query, escaped exactly as the store escapes
// canonical labels, and each test is one metric-name comparison and a
// substring search per matcher. Evaluation is one pass over a ring from
// newest to oldest; a range query walks each ordered ring once over all its
// step times. The answer document is the only allocation, plus one
// read-back of each selected series' labels text for unaggregated answers;
// range answers also take a table of step time texts and chunks holding
// their values texts, and aggregated ones an array of ring walks.
#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

// ------------------------------------------------------------------ tables

struct prefix_t {
    const char *text;  // lower-case word and its opening parenthesis
    size_t len;
    int32_t code;
};

static const prefix_t s_agg_prefixes[] = {
    {"sum(", 4, 1}, {"avg(", 4, 2}, {"min(", 4, 3}, {"max(", 4, 4}, {"count(", 6, 5},
};

static const prefix_t s_func_prefixes[] = {
    {"rate(", 5, 1},
    {"irate(", 6, 2},
};

struct range_unit_t {
    char unit;
    int64_t ms;
};

static const range_unit_t s_range_units[] = {
    {'s', 1000}, {'m', 60000}, {'h', 3600000}, {'d', 86400000},
};

enum {
    VL_DEFAULT_RANGE_MS = 60000,
    VL_VALUE_TEXT_MAX = 64,
    // "name":"value" with both sides escaped: 63 and 127 characters of at
    // most six bytes each (\u00xx) and five quotes and colon, 1145 in all.
    VL_PROBE_MAX = 1200,
    VL_RANGE_DEFAULT_SPAN_MS = 900000,  // start of a range query: end - 15 minutes
    VL_RANGE_DEFAULT_STEP_MS = 15000,
};

// ------------------------------------------------------------------ parser

// Character classes of the default C locale, independent of the host's.
static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static bool is_metric_char(char c) { return is_label_char(c) || c == ':'; }

static const char *skip_space(const char *p) {
    while (is_space(*p)) p++;
    return p;
}

// Code of the prefix at p (moving p past it), or 0 without a match.
static int32_t match_prefix(const char *&p, const prefix_t *table, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (strncmp(p, table[i].text, table[i].len) == 0) {
            p += table[i].len;
            return table[i].code;
        }
    }
    return 0;
}

// Reads one brace list from p (at "{") to its "}" or the end of the text.
// Returns -1 when a pass over a matcher consumes nothing: the character at
// the cursor is one that no step accepts.
static int parse_selector(const char *&p, promql_query_t *q) {
    p++;  // '{'
    for (;;) {
        p = skip_space(p);
        if (*p == '}') {
            p++;
            break;
        }
        if (!*p) break;
        const char *start = p;

        label_matcher_t m;
        size_t n = 0;
        while (is_label_char(*p) && n < VL_LABEL_KEY_MAX - 1) m.name[n++] = *p++;
        m.name[n] = '\0';
        p = skip_space(p);

        m.negate = 0;
        if (p[0] == '!' && p[1] == '=') {
            p += 2;
            m.negate = 1;
        } else if (*p == '=') {
            p++;
        }
        p = skip_space(p);

        size_t v = 0;
        if (*p == '"') {
            p++;
            bool cut = false;
            while (*p && *p != '"') {
                size_t width = (p[0] == '\\' && p[1]) ? 2 : 1;  // a final '\' is itself
                if (v == VL_LABEL_VALUE_MAX - 1) {
                    cut = true;  // the rest of the quoted text is read as matcher text
                    break;
                }
                m.value[v++] = p[width - 1];
                p += width;
            }
            if (!cut && *p == '"') p++;
        }
        m.value[v] = '\0';

        if (n > 0 && q->matcher_count < VL_MAX_MATCHERS) {
            label_matcher_t *slot = &q->matchers[q->matcher_count++];
            memcpy(slot->name, m.name, n + 1);
            memcpy(slot->value, m.value, v + 1);
            slot->negate = m.negate;
        }

        p = skip_space(p);
        if (*p == ',') p++;
        if (!*p) break;
        if (*p == '}') {
            p++;
            break;
        }
        if (p == start) return -1;
    }
    p = skip_space(p);
    return 0;
}

// Reads a range from p (at "["): a strtol number, a unit right after it,
// then on past the first "]". Returns -1 when the number is beyond strtol's
// range or the number times its unit does not fit 64 bits.
static int parse_range(const char *&p, promql_query_t *q) {
    p = skip_space(p + 1);
    int saved_errno = errno;
    errno = 0;
    char *end = nullptr;
    long number = strtol(p, &end, 10);  // no digits: 0, and end stays at p
    bool out_of_range = errno == ERANGE;
    errno = saved_errno;
    if (out_of_range) return -1;
    p = end;

    int64_t ms = VL_DEFAULT_RANGE_MS;
    for (const range_unit_t &u : s_range_units) {
        if (*p == u.unit) {
            if (__builtin_mul_overflow((int64_t)number, u.ms, &ms)) return -1;
            break;
        }
    }
    q->range_ms = ms;

    if (*p == ']') {
        p++;
    } else if (*p) {
        p++;
        while (*p && *p != ']') p++;
        if (*p) p++;
    }
    return 0;
}

int parse_promql(const char *text, promql_query_t *q) { return parse_promql_end(text, q, nullptr); }

int parse_promql_end(const char *text, promql_query_t *q, const char **end) {
    if (!text) return -1;
    memset(q, 0, sizeof *q);
    q->range_ms = VL_DEFAULT_RANGE_MS;

    const char *p = skip_space(text);
    q->agg = match_prefix(p, s_agg_prefixes, sizeof s_agg_prefixes / sizeof s_agg_prefixes[0]);
    if (q->agg) p = skip_space(p);
    q->func = match_prefix(p, s_func_prefixes, sizeof s_func_prefixes / sizeof s_func_prefixes[0]);
    p = skip_space(p);

    // A 128th name character stays under the cursor, so an over-long name
    // hides its selector and range.
    size_t n = 0;
    while (is_metric_char(*p) && n < VL_NAME_MAX - 1) q->metric[n++] = *p++;
    p = skip_space(p);

    if (*p == '{' && parse_selector(p, q) != 0) return -1;
    if (*p == '[' && parse_range(p, q) != 0) return -1;
    // Closing parentheses and anything after them are ignored.
    if (end) *end = skip_space(p);
    return (q->metric[0] || q->matcher_count > 0) ? 0 : -1;
}

// --------------------------------------------------------------- selection

// The matchers of one query, ready to be tested against many series.
struct selector_t {
    const promql_query_t *q;
    char probe[VL_MAX_MATCHERS][VL_PROBE_MAX];  // "name":"value", escaped
};

static bool is_name_matcher(const label_matcher_t *m) { return strcmp(m->name, "__name__") == 0; }

static void selector_init(selector_t *sel, const promql_query_t *q) {
    sel->q = q;
    for (uint32_t i = 0; i < q->matcher_count && i < VL_MAX_MATCHERS; i++) {
        const label_matcher_t *m = &q->matchers[i];
        if (is_name_matcher(m))
            sel->probe[i][0] = '\0';
        else
            format_label_pair(sel->probe[i], sizeof sel->probe[i], m->name, m->value);
    }
}

// Whether a stored labels text holds the pair. A hit counts only where a
// pair begins (after "{" or ","): there the probe's quotes fall on the
// text's own quotes, so it matches one whole key and one whole value. A
// quote inside a stored key or value is always escaped and never follows
// "{" or ",".
static bool labels_hold(const char *labels, const char *probe) {
    for (const char *hit = strstr(labels, probe); hit; hit = strstr(hit + 1, probe))
        if (hit > labels && (hit[-1] == '{' || hit[-1] == ','))
            return true;
    return false;
}

static bool selector_accepts(const selector_t *sel, const series_t *s) {
    const promql_query_t *q = sel->q;
    if (q->metric[0] && strcmp(q->metric, s->name) != 0) return false;
    for (uint32_t i = 0; i < q->matcher_count && i < VL_MAX_MATCHERS; i++) {
        const label_matcher_t *m = &q->matchers[i];
        bool found = is_name_matcher(m) ? strcmp(s->name, m->value) == 0
                                        : labels_hold(s->labels_json, sel->probe[i]);
        if (found == (m->negate != 0)) return false;
    }
    return true;
}

int series_matches(const series_t *s, const promql_query_t *q) {
    selector_t sel;
    selector_init(&sel, q);
    return selector_accepts(&sel, s) ? 1 : 0;
}

// -------------------------------------------------------------- evaluation

// Per-second increase from the older sample a to the newer sample b: 0 for
// a gap of 0.1 ms or less and for a decrease; NaN stays NaN.
static double per_second_increase(const sample_t *a, const sample_t *b) {
    int64_t diff_ms;
    double seconds = __builtin_sub_overflow(b->ts_ms, a->ts_ms, &diff_ms)
                         ? ((double)b->ts_ms - (double)a->ts_ms) / 1000.0
                         : (double)diff_ms / 1000.0;
    if (!(seconds > 0.0001)) return 0.0;
    double increase = b->value - a->value;
    if (increase < 0.0) increase = 0.0;
    return increase / seconds;
}

// Ring entry one step older than entry j.
static uint32_t older(const series_t *s, uint32_t j) { return j == 0 ? s->capacity - 1 : j - 1; }

double eval_sample(const series_t *s, const promql_query_t *q, int64_t t_ms, int64_t *ts_out) {
    if (!s || s->count == 0) {
        *ts_out = t_ms;
        return 0.0;
    }
    // End sample: the first in append order at or before t, else the oldest.
    uint32_t e = 0;
    uint32_t j = ring_index(s, 0);
    if (t_ms > 0) {
        while (e + 1 < s->count && s->samples[j].ts_ms > t_ms) {
            e++;
            j = older(s, j);
        }
    }
    const sample_t *end = &s->samples[j];
    *ts_out = end->ts_ms;
    if (q->func != 1 && q->func != 2) return end->value;
    if (e + 1 >= s->count) return 0.0;  // a single sample, or the end is the oldest

    j = older(s, j);
    const sample_t *start = &s->samples[j];
    if (q->func == 1) {
        // The window is anchored at t, not at the end sample; the oldest of
        // the unbroken run of older samples inside it is the start, else the
        // one just before the end sample.
        __int128 window_start = (__int128)(t_ms > 0 ? t_ms : end->ts_ms) - q->range_ms;
        if (start->ts_ms >= window_start) {
            for (uint32_t i = e + 2; i < s->count; i++) {
                j = older(s, j);
                if (s->samples[j].ts_ms < window_start) break;
                start = &s->samples[j];
            }
        }
    }
    return per_second_increase(start, end);
}

// One series evaluated at the ascending step times of a range query without
// starting every walk over. While the timestamps, in walk order from the
// newest sample, never increase, the end sample of a later step time is the
// same or a newer one, and so is the first sample past the rate window:
// both positions only move towards the newest sample as t grows, and each
// step costs what it moves. The first step time walks as eval_sample does
// and checks that order over every position it reads; later steps read no
// position beyond those. A ring out of order there is evaluated step by
// step by eval_sample. Step times must be positive (a time of 0 or below
// means the newest sample, which the caller leaves to eval_sample).
struct series_walk_t {
    const series_t *s;
    const promql_query_t *q;
    uint32_t e;  // end position: first with ts <= t, else the oldest
    uint32_t g;  // rate: first position after e with ts < window start, else count
    bool ordered;
    bool primed;  // e and g hold the positions of an earlier step time
};

// Walk position i (0 = newest) of a series' ring; i < count.
static inline const sample_t *walk_at(const series_t *s, uint32_t i) {
    return &s->samples[i <= s->head ? s->head - i : s->head + (s->capacity - i)];
}

static void walk_init(series_walk_t *w, const series_t *s, const promql_query_t *q) {
    w->s = s;
    w->q = q;
    w->e = 0;
    w->g = 0;
    w->ordered = s->count > 0;
    w->primed = false;
}

// The first step time: e and g as eval_sample's walk finds them, and
// whether the timestamps never increase over the positions it reads.
static void walk_prime(series_walk_t *w, int64_t t, __int128 window_start) {
    const series_t *s = w->s;
    int64_t prev = walk_at(s, 0)->ts_ms;
    bool ordered = true;
    uint32_t i = 0;
    while (i + 1 < s->count && prev > t) {
        int64_t ts = walk_at(s, ++i)->ts_ms;
        ordered &= ts <= prev;
        prev = ts;
    }
    w->e = i;  // first with ts <= t, else the oldest
    w->g = i + 1;
    const int32_t func = w->q->func;
    if ((func == 1 || func == 2) && w->g < s->count) {
        int64_t ts = walk_at(s, w->g)->ts_ms;  // read by both: the one before the end
        ordered &= ts <= prev;
        prev = ts;
        if (func == 1) {
            while (w->g < s->count && prev >= window_start) {
                if (++w->g == s->count) break;
                ts = walk_at(s, w->g)->ts_ms;
                ordered &= ts <= prev;
                prev = ts;
            }
        }
    }
    w->ordered = ordered;
    w->primed = true;
}

static double walk_eval(series_walk_t *w, int64_t t) {
    const series_t *s = w->s;
    const int32_t func = w->q->func;
    const __int128 window_start = (__int128)t - w->q->range_ms;
    if (w->ordered && !w->primed) walk_prime(w, t, window_start);
    if (!w->ordered) {
        int64_t ts = t;
        return eval_sample(s, w->q, t, &ts);
    }
    while (w->e > 0 && walk_at(s, w->e - 1)->ts_ms <= t) w->e--;
    const sample_t *end = walk_at(s, w->e);
    if (func != 1 && func != 2) return end->value;
    if (w->e + 1 >= s->count) return 0.0;  // a single sample, or the end is the oldest
    if (func == 2) return per_second_increase(walk_at(s, w->e + 1), end);
    if (w->g < w->e + 1) w->g = w->e + 1;
    while (w->g > w->e + 1 && walk_at(s, w->g - 1)->ts_ms < window_start) w->g--;
    // The oldest of the unbroken run inside the window, else the sample
    // just before the end.
    const uint32_t start = w->g > w->e + 1 ? w->g - 1 : w->e + 1;
    return per_second_increase(walk_at(s, start), end);
}

// ----------------------------------------------------------------- answers

// "%.14g" without the C library's multi-precision printing, for finite
// values with 1e-9 <= |v| < 1e26 (the rest is left to snprintf). |v| is
// m * 2^q exactly; scaled by a power of ten into [1e13, 1e14) it is a
// quotient of integers below 2^128, so the 14 digits and their rounding
// (to nearest, ties to even, as printf rounds) are exact. Returns the
// length, or 0 when v is outside that range.
static size_t g14_fast(char *buf, double v) {
    typedef unsigned __int128 u128;
    static const uint64_t pow10[20] = {
        1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
        100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
        10000000000000ull, 100000000000000ull, 1000000000000000ull, 10000000000000000ull,
        100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull,
    };
    const double a = fabs(v);
    if (!(a >= 1e-9 && a < 1e26)) return 0;
    uint64_t bits;
    memcpy(&bits, &a, sizeof bits);
    const int biased = (int)(bits >> 52);  // a normal number here
    const uint64_t m = (bits & ((1ull << 52) - 1)) | (1ull << 52);
    const int q = biased - 1075;  // a = m * 2^q
    // floor(log10 2^e) for e = biased - 1023 (exact for |e| < 1100): floor(log10 a),
    // or one below it.
    int x = ((biased - 1023) * 78913) >> 18;
    if (x < -9) x = -9;  // still not above it

    uint64_t d = 0;  // the 14 digits
    for (;;) {
        const int k = 13 - x;  // a * 10^k in [1e13, 1e14)
        u128 n;
        int cmp;  // remainder against half the divisor
        if (k >= 0) {
            if (q >= 0) return 0;  // not reached: a < 1e15 < 2^52 here
            u128 num = (u128)m * (k <= 19 ? pow10[k] : pow10[19]);
            if (k > 19) num *= pow10[k - 19];  // k <= 22: below 2^127
            const int sh = -q;                 // 1..82 for a >= 1e-9
            n = num >> sh;
            const u128 rem = num & (((u128)1 << sh) - 1), half = (u128)1 << (sh - 1);
            cmp = rem > half ? 1 : rem == half ? 0 : -1;
        } else {
            const int j = -k;  // 1..12 for a < 1e26
            const u128 num = q >= 0 ? (u128)m << q : (u128)m;  // q <= 34 here
            const u128 den = q >= 0 ? (u128)pow10[j] : (u128)pow10[j] << -q;
            n = num / den;
            const u128 rem2 = (num % den) * 2;
            cmp = rem2 > den ? 1 : rem2 == den ? 0 : -1;
        }
        if (n >= 100000000000000ull) {  // x was one below
            x++;
            continue;
        }
        d = (uint64_t)n;
        if (cmp > 0 || (cmp == 0 && (d & 1))) d++;
        if (d == 100000000000000ull) {  // rounded up to the next power of ten
            d = 10000000000000ull;
            x++;
        }
        break;
    }

    // The 14 digits as two independent groups of seven, two at a time.
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char dig[32];  // 14 digits; the rest is slack for fixed-size copies
    const uint32_t half7[2] = {(uint32_t)(d / 10000000), (uint32_t)(d % 10000000)};
    for (int h = 0; h < 2; h++) {
        char *o = dig + 7 * h;
        const uint32_t hi = half7[h] / 10000, lo = half7[h] % 10000;  // 3 and 4 digits
        o[0] = (char)('0' + hi / 100);
        memcpy(o + 1, pairs + 2 * (hi % 100), 2);
        memcpy(o + 3, pairs + 2 * (lo / 100), 2);
        memcpy(o + 5, pairs + 2 * (lo % 100), 2);
    }
    memset(dig + 14, '0', sizeof dig - 14);
    int last = 13;  // last digit kept: trailing zeros go
    while (last > 0 && dig[last] == '0') last--;

    // buf has 64 bytes; the copies below write at most 32 of them.
    size_t n = 0;
    if (v < 0) buf[n++] = '-';
    if (x < -4 || x >= 14) {
        buf[n] = dig[0];
        buf[n + 1] = '.';
        memcpy(buf + n + 2, dig + 1, 13);
        n += last > 0 ? (size_t)last + 2 : 1;
        const int ex = x < 0 ? -x : x;  // two digits: |x| <= 25
        buf[n++] = 'e';
        buf[n++] = x < 0 ? '-' : '+';
        buf[n++] = (char)('0' + ex / 10);
        buf[n++] = (char)('0' + ex % 10);
    } else if (x >= 0) {
        memcpy(buf + n, dig, 16);  // the integer part, x + 1 digits
        buf[n + x + 1] = '.';
        memcpy(buf + n + x + 2, dig + x + 1, 16);
        n += last > x ? (size_t)last + 2 : (size_t)x + 1;
    } else {
        memcpy(buf + n, "0.0000", 6);  // "0." and -x - 1 zeros
        memcpy(buf + n + 1 - x, dig, 16);
        n += (size_t)(1 - x) + (size_t)last + 1;
    }
    buf[n] = '\0';
    return n;
}

// Value text of v into buf (64 bytes); returns its length.
static size_t value_text(char *buf, double v) {
    const char *fixed = nullptr;
    if (isnan(v))
        fixed = "NaN";
    else if (fabs(v) > DBL_MAX)
        fixed = v > 0 ? "+Inf" : "-Inf";
    if (fixed) {
        size_t n = strlen(fixed);
        memcpy(buf, fixed, n + 1);
        return n;
    }
    if (size_t fast = g14_fast(buf, v)) return fast;
    int n = snprintf(buf, VL_VALUE_TEXT_MAX, "%.14g", v);
    return n < 0 ? 0 : (size_t)n;
}

void format_double_val(char *buf, double v) { value_text(buf, v); }

// Aggregation over one group: min and max start at finite bounds, which
// show when no value passes them (all NaN, or beyond the bounds).
struct accumulator_t {
    int32_t count;
    double sum, min, max;
};

static void acc_reset(accumulator_t *a) {
    a->count = 0;
    a->sum = 0.0;
    a->min = 1e30;
    a->max = -1e30;
}

static void acc_add(accumulator_t *a, double v) {
    a->count++;
    a->sum += v;
    if (v < a->min) a->min = v;
    if (v > a->max) a->max = v;
}

static double acc_result(const accumulator_t *a, int32_t agg) {
    if (a->count == 0) return 0.0;
    switch (agg) {
    case 1: return a->sum;
    case 2: return a->sum / a->count;
    case 3: return a->min;
    case 4: return a->max;
    case 5: return (double)a->count;
    default: return 0.0;
    }
}

// [seconds, "value text"]: the time in ms as a JSON real in seconds.
static yyjson_mut_val *make_point(yyjson_mut_doc *doc, int64_t ms, double v) {
    char text[VL_VALUE_TEXT_MAX];
    size_t n = value_text(text, v);
    yyjson_mut_val *point = yyjson_mut_arr(doc);
    yyjson_mut_arr_add_real(doc, point, (double)ms / 1000.0);
    yyjson_mut_arr_add_strncpy(doc, point, text, n);
    return point;
}

// The "metric" object of a series: "__name__", then every string member of
// its stored labels text in stored order. A text that does not read back as
// an object adds nothing.
static yyjson_mut_val *make_series_metric(yyjson_mut_doc *doc, const series_t *s) {
    yyjson_mut_val *metric = yyjson_mut_obj(doc);
    if (!metric) return nullptr;
    yyjson_mut_obj_add_strcpy(doc, metric, "__name__", s->name);
    const char *labels = s->labels_json;
    if (!labels[0] || strcmp(labels, "{}") == 0) return metric;

    yyjson_doc *read = yyjson_read_opts((char *)labels, strlen(labels), 0, nullptr, nullptr);
    yyjson_val *root = yyjson_doc_get_root(read);
    if (yyjson_is_obj(root)) {
        yyjson_obj_iter it = yyjson_obj_iter_with(root);
        yyjson_val *k;
        while ((k = yyjson_obj_iter_next(&it))) {
            yyjson_val *v = yyjson_obj_iter_get_val(k);
            if (!yyjson_is_str(k) || !yyjson_is_str(v)) continue;
            yyjson_mut_obj_add(metric, yyjson_mut_strncpy(doc, yyjson_get_str(k), yyjson_get_len(k)),
                               yyjson_mut_strncpy(doc, yyjson_get_str(v), yyjson_get_len(v)));
        }
    }
    yyjson_doc_free(read);
    return metric;
}

// Starts a query answer; *result receives the empty "result" array.
static yyjson_mut_doc *query_answer_begin(const char *result_type, yyjson_mut_val **result) {
    yyjson_mut_val *data = nullptr;
    yyjson_mut_doc *doc = answer_begin(false, &data);
    yyjson_mut_obj_add_str(doc, data, "resultType", result_type);
    *result = yyjson_mut_arr(doc);
    yyjson_mut_obj_add_val(doc, data, "result", *result);
    return doc;
}

// Appends {"metric": metric, member: val} to result.
static void add_element(yyjson_mut_doc *doc, yyjson_mut_val *result, yyjson_mut_val *metric,
                        const char *member, yyjson_mut_val *val) {
    yyjson_mut_val *element = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_val(doc, element, "metric", metric);
    yyjson_mut_obj_add_val(doc, element, member, val);
    yyjson_mut_arr_append(result, element);
}

// The step time after *t, or false when it would pass end or INT64_MAX.
static bool next_step(int64_t *t, int64_t step, int64_t end) {
    int64_t next;
    if (__builtin_add_overflow(*t, step, &next) || next > end) return false;
    *t = next;
    return true;
}

// ------------------------------------------------------ matrix values text

// Every "values" array of a matrix answer sits at the same depth of the
// pretty answer (root, "data", "result", element, "values"): its closing
// bracket is indented four levels, its points five and their members six.
// The document gets a short marker in place of each such array: a raw
// value of "\x01" and 16 hex digits, the address of the array's stored
// value texts. A 0x01 byte appears nowhere else in the writer's text
// (strings escape control characters), so after writing the answer is
// laid out directly in the response buffer: the writer's text up to each
// marker, then the array expanded exactly as the writer lays out an array
// of [time, "value text"] points at that depth. The names, labels and the
// envelope stay document values, escaped and checked by the writer as
// before. Time texts are the writer's own for a real, formatted once per
// query, since every series has the same step times.
//
// Only the value texts (about 16 bytes a point) are held during the call,
// not the answer-sized document and writer text; the layout, which is most
// of an answer's bytes, is written once, into the response buffer, whose
// pages earlier answers have already touched.
#define VL_INDENT4 "                "
#define VL_INDENT5 VL_INDENT4 "    "
#define VL_INDENT6 VL_INDENT5 "    "
static const char k_values_open[] = "[\n";
static const char k_point_open[] = VL_INDENT5 "[\n" VL_INDENT6;  // then the time text
static const char k_point_mid[] = ",\n" VL_INDENT6 "\"";         // then the value text
static const char k_point_close[] = "\"\n" VL_INDENT5 "]";
static const char k_point_sep[] = ",\n";
static const char k_values_close[] = "\n" VL_INDENT4 "]";
#undef VL_INDENT4
#undef VL_INDENT5
#undef VL_INDENT6

enum {
    VL_TIME_SLOT = 32,        // one step time text: its length byte, then at most 31 characters
    VL_VALUE_SLOT = 22,       // the most one stored value text takes: length byte and 21 characters
    VL_TEXT_SLACK = 64,       // value_text and the fixed-size copies reach up to 64 bytes ahead
    VL_TEXT_CHUNK = 1 << 16,  // value texts are kept in chunks of at least this size
    VL_MARKER_LEN = 17,       // "\x01" and 16 hex digits
    VL_POINT_MAX = 2 + 46 + 31 + 27 + 21 + 23,  // the longest point with its separator
};

#define VL_LEN(text) (sizeof(text) - 1)

static_assert(VL_LEN(k_point_sep) + VL_LEN(k_point_open) + VL_TIME_SLOT - 1 + VL_LEN(k_point_mid) +
                      VL_VALUE_SLOT - 1 + VL_LEN(k_point_close) == VL_POINT_MAX,
              "point bound");

// The texts of one range query: the step time table, and the value texts
// of each array in chunks that never move while the document refers to
// them. A stored array is its expanded length (8 bytes), then one length
// byte and the value text per point.
struct matrix_text_t {
    char *times;         // the step time table; null when it could not be made
    uint64_t steps;      // step times of the grid
    uint64_t fixed_len;  // expanded length of an array without its value texts
    size_t per_array;    // the most one stored array can take, slack included
    char *chunk;         // newest chunk; its first bytes hold the one before, or null
    char *cursor;        // free room of the newest chunk, from cursor to limit
    char *limit;
};

// Fills the time table and the sizes of an array; leaves times null when
// the sizes overflow, memory is short or a time text would not fit its
// slot.
static void matrix_text_init(matrix_text_t *mt, int64_t start, int64_t end, int64_t step) {
    mt->times = nullptr;
    mt->chunk = mt->cursor = mt->limit = nullptr;
    mt->steps = ((uint64_t)end - (uint64_t)start) / (uint64_t)step + 1;  // start <= end, step >= 1
    uint64_t table, per_array, fixed;
    const uint64_t per_point = VL_LEN(k_point_open) + VL_LEN(k_point_mid) + VL_LEN(k_point_close);
    if (__builtin_mul_overflow(mt->steps, (uint64_t)VL_TIME_SLOT, &table) || table > SIZE_MAX ||
        __builtin_mul_overflow(mt->steps, (uint64_t)VL_VALUE_SLOT, &per_array) ||
        __builtin_add_overflow(per_array, (uint64_t)(8 + VL_TEXT_SLACK), &per_array) ||
        per_array > SIZE_MAX - sizeof(char *) ||
        __builtin_mul_overflow(mt->steps, per_point + VL_LEN(k_point_sep) + VL_TIME_SLOT, &fixed))
        return;
    char *times = (char *)malloc((size_t)table);
    if (!times) return;
    // Separators between points, the brackets of the array and the time texts.
    fixed = VL_LEN(k_values_open) + VL_LEN(k_values_close) - VL_LEN(k_point_sep) + mt->steps * (per_point + 2);
    int64_t t = start;
    char *slot = times;
    uint64_t k = 0;
    do {
        yyjson_mut_val real;
        unsafe_yyjson_set_real(&real, (double)t / 1000.0);
        char text[40];  // the writer's number buffer for a real
        const char *text_end = yyjson_mut_write_number(&real, text);
        const size_t n = text_end ? (size_t)(text_end - text) : (size_t)VL_TIME_SLOT;
        if (n >= VL_TIME_SLOT) {  // not reached: a time in seconds needs at most 24
            free(times);
            return;
        }
        slot[0] = (char)n;
        memcpy(slot + 1, text, n);
        slot += VL_TIME_SLOT;
        fixed += n;
    } while (++k < mt->steps && next_step(&t, step, end));
    mt->fixed_len = fixed;
    mt->per_array = (size_t)per_array;
    mt->times = times;
}

// Room for one more stored array at mt->cursor; false without memory.
static bool matrix_text_reserve(matrix_text_t *mt) {
    if (!mt->times) return false;
    if (mt->cursor && (size_t)(mt->limit - mt->cursor) >= mt->per_array) return true;
    const size_t size =
        sizeof(char *) + (mt->per_array > (size_t)VL_TEXT_CHUNK ? mt->per_array : (size_t)VL_TEXT_CHUNK);
    char *chunk = (char *)malloc(size);
    if (!chunk) return false;
    memcpy(chunk, &mt->chunk, sizeof(char *));
    mt->chunk = chunk;
    mt->cursor = chunk + sizeof(char *);
    mt->limit = chunk + size;
    return true;
}

static void matrix_text_free(matrix_text_t *mt) {
    while (mt->chunk) {
        char *older;
        memcpy(&older, mt->chunk, sizeof(char *));
        free(mt->chunk);
        mt->chunk = older;
    }
    free(mt->times);
}

// Where the points of one "values" array go: its value texts in a chunk
// when there is room for them, else (without memory for that) a document
// array of point arrays, which the writer lays out the same way.
struct values_sink_t {
    yyjson_mut_doc *doc;
    matrix_text_t *mt;
    yyjson_mut_val *arr;  // the document array, when the texts have no room
    char *o;              // else the end of the stored texts so far
    uint64_t value_len;   // their characters
};

static void sink_begin(values_sink_t *vs, yyjson_mut_doc *doc, matrix_text_t *mt) {
    vs->doc = doc;
    vs->mt = mt;
    vs->arr = nullptr;
    vs->o = nullptr;
    vs->value_len = 0;
    if (matrix_text_reserve(mt))
        vs->o = mt->cursor + 8;
    else
        vs->arr = yyjson_mut_arr(doc);
}

static inline void sink_add(values_sink_t *vs, int64_t t, double v) {
    if (vs->o) {
        const size_t n = value_text(vs->o + 1, v);
        vs->o[0] = (char)n;
        vs->o += 1 + n;
        vs->value_len += n;
    } else {
        yyjson_mut_arr_append(vs->arr, make_point(vs->doc, t, v));
    }
}

// The finished "values" value: the document array, or the marker of the
// stored texts (null without memory for it).
static yyjson_mut_val *sink_end(values_sink_t *vs) {
    if (!vs->o) return vs->arr;
    char *stored = vs->mt->cursor;
    const uint64_t expanded = vs->mt->fixed_len + vs->value_len;
    memcpy(stored, &expanded, 8);
    vs->mt->cursor = vs->o;
    char marker[VL_MARKER_LEN];
    uint64_t address = (uint64_t)(uintptr_t)stored;
    marker[0] = '\x01';
    for (int i = VL_MARKER_LEN - 1; i > 0; i--, address >>= 4) marker[i] = "0123456789abcdef"[address & 15];
    return yyjson_mut_rawncpy(vs->doc, marker, VL_MARKER_LEN);
}

// The stored array a marker at p names.
static const char *marker_target(const char *p) {
    uint64_t address = 0;
    for (int i = 1; i < VL_MARKER_LEN; i++) {
        const char c = p[i];
        address = address << 4 | (uint64_t)(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return (const char *)(uintptr_t)address;
}

static uint64_t stored_expanded_len(const char *stored) {
    uint64_t n;
    memcpy(&n, stored, 8);
    return n;
}

// Writes the expanded array of a stored one at o (room for exactly its
// expanded length); returns the end.
static char *expand_array(char *o, const char *end, const matrix_text_t *mt, const char *stored) {
    memcpy(o, k_values_open, VL_LEN(k_values_open));
    o += VL_LEN(k_values_open);
    const char *v = stored + 8;
    for (uint64_t k = 0; k < mt->steps; k++) {
        const char *slot = mt->times + k * VL_TIME_SLOT;
        const size_t tn = (unsigned char)slot[0], vn = (unsigned char)v[0];
        if (end - o >= VL_POINT_MAX + VL_TEXT_SLACK) {  // fixed-size copies, overwritten after
            if (k > 0) {
                memcpy(o, k_point_sep, VL_LEN(k_point_sep));
                o += VL_LEN(k_point_sep);
            }
            memcpy(o, k_point_open, VL_LEN(k_point_open));
            o += VL_LEN(k_point_open);
            memcpy(o, slot + 1, VL_TIME_SLOT - 1);
            o += tn;
            memcpy(o, k_point_mid, VL_LEN(k_point_mid));
            o += VL_LEN(k_point_mid);
            memcpy(o, v + 1, VL_VALUE_SLOT - 1);
            o += vn;
            memcpy(o, k_point_close, VL_LEN(k_point_close));
            o += VL_LEN(k_point_close);
        } else {  // the last points: exactly their bytes
            if (k > 0) o = (char *)memcpy(o, k_point_sep, VL_LEN(k_point_sep)) + VL_LEN(k_point_sep);
            o = (char *)memcpy(o, k_point_open, VL_LEN(k_point_open)) + VL_LEN(k_point_open);
            o = (char *)memcpy(o, slot + 1, tn) + tn;
            o = (char *)memcpy(o, k_point_mid, VL_LEN(k_point_mid)) + VL_LEN(k_point_mid);
            o = (char *)memcpy(o, v + 1, vn) + vn;
            o = (char *)memcpy(o, k_point_close, VL_LEN(k_point_close)) + VL_LEN(k_point_close);
        }
        v += 1 + vn;
    }
    memcpy(o, k_values_close, VL_LEN(k_values_close));
    return o + VL_LEN(k_values_close);
}

// Lays out the answer of the writer's text w (n characters) with its
// markers expanded into out, which has room for exactly `len` characters
// and a terminating zero.
static void expand_answer(char *out, uint64_t len, const char *w, size_t n, const matrix_text_t *mt) {
    char *o = out;
    const char *end = out + len, *w_end = w + n;
    for (;;) {
        const char *m = (const char *)memchr(w, '\x01', (size_t)(w_end - w));
        const size_t seg = (size_t)((m ? m : w_end) - w);
        memcpy(o, w, seg);
        o += seg;
        if (!m) break;
        o = expand_array(o, end, mt, marker_target(m));
        w = m + VL_MARKER_LEN;
    }
    *o = '\0';
}

// Writes the document and stores the answer with its arrays expanded: in
// the response buffer, grown as set_result_json grows it, or else cut
// into the process-wide fallback; "{}" when the writer fails.
static const char *matrix_answer_finish(vorlume_db *db, yyjson_mut_doc *doc, const matrix_text_t *mt) {
    size_t n = 0;
    char *w = yyjson_mut_write_opts(doc, YYJSON_WRITE_PRETTY, nullptr, &n, nullptr);
    yyjson_mut_doc_free(doc);
    if (!w) return set_result_json(db, nullptr);
    uint64_t len = n;
    for (const char *m = (const char *)memchr(w, '\x01', n); m;
         m = (const char *)memchr(m + 1, '\x01', n - (size_t)(m + 1 - w)))
        len += stored_expanded_len(marker_target(m)) - VL_MARKER_LEN;
    const char *answer = nullptr;
    char *buf = len < SIZE_MAX ? reserve_result(db, (size_t)len) : nullptr;
    if (buf) {
        expand_answer(buf, len, w, n, mt);
        answer = buf;
    } else {
        // Without room in the response buffer the whole answer is still
        // laid out once, for the fallback's first 65535 characters.
        char *full = len < SIZE_MAX ? (char *)malloc((size_t)len + 1) : nullptr;
        if (full) {
            expand_answer(full, len, w, n, mt);
            answer = fallback_result(full, (size_t)len);
            free(full);
        } else {
            answer = fallback_result("{}", 2);
        }
    }
    free(w);
    return answer;
}

// The checks both query operations start with: no handle or no text gets
// the missing-parameter body, a text the parser refuses the parse-error
// body. Otherwise q and sel are ready and the result is null. (The time
// defaults come after; they have no effect on either check.)
static const char *refuse_query(vorlume_db *db, const char *query, promql_query_t *q, selector_t *sel) {
    if (!db || !query || !query[0]) return set_result_json(db, k_missing_query_body);
    if (parse_promql(query, q) != 0) return set_result_json(db, k_parse_error_body);
    selector_init(sel, q);
    return nullptr;
}

// ------------------------------------------------------- exported operations

extern "C" {

VORLUME_API const char *vorlume_query(vorlume_db *db, const char *query, int64_t time_ms) {
    promql_query_t q;
    selector_t sel;
    if (const char *refused = refuse_query(db, query, &q, &sel)) return refused;
    if (time_ms < 1) time_ms = now_ms();
    yyjson_mut_val *result = nullptr;
    yyjson_mut_doc *doc = query_answer_begin("vector", &result);
    accumulator_t acc;
    acc_reset(&acc);

    for (uint32_t i = 0; i < db->series_count; i++) {
        const series_t *s = &db->series[i];
        if (!selector_accepts(&sel, s)) continue;
        int64_t ts = time_ms;
        double v = eval_sample(s, &q, time_ms, &ts);
        if (q.agg)
            acc_add(&acc, v);
        else
            add_element(doc, result, make_series_metric(doc, s), "value", make_point(doc, ts, v));
    }
    if (q.agg)
        add_element(doc, result, yyjson_mut_obj(doc), "value",
                    make_point(doc, time_ms, acc_result(&acc, q.agg)));
    return answer_finish(db, doc);
}

VORLUME_API const char *vorlume_query_range(vorlume_db *db, const char *query, int64_t start_ms,
                                            int64_t end_ms, int64_t step_ms) {
    promql_query_t q;
    selector_t sel;
    if (const char *refused = refuse_query(db, query, &q, &sel)) return refused;
    if (end_ms < 1) end_ms = now_ms();
    if (start_ms < 1)
        start_ms = end_ms - VL_RANGE_DEFAULT_SPAN_MS;
    else if (start_ms > end_ms)
        start_ms = end_ms;
    if (step_ms < 1) step_ms = VL_RANGE_DEFAULT_STEP_MS;
    yyjson_mut_val *result = nullptr;
    yyjson_mut_doc *doc = query_answer_begin("matrix", &result);

    matrix_text_t mt;
    matrix_text_init(&mt, start_ms, end_ms, step_ms);
    values_sink_t vs;

    if (!q.agg) {
        for (uint32_t i = 0; i < db->series_count; i++) {
            const series_t *s = &db->series[i];
            if (!selector_accepts(&sel, s)) continue;
            yyjson_mut_val *metric = make_series_metric(doc, s);
            sink_begin(&vs, doc, &mt);
            int64_t t = start_ms;
            series_walk_t walk;
            walk_init(&walk, s, &q);
            do {
                int64_t ts = t;
                sink_add(&vs, t, t > 0 ? walk_eval(&walk, t) : eval_sample(s, &q, t, &ts));
            } while (next_step(&t, step_ms, end_ms));
            add_element(doc, result, metric, "values", sink_end(&vs));
        }
    } else {
        yyjson_mut_val *metric = yyjson_mut_obj(doc);
        sink_begin(&vs, doc, &mt);
        // Selection does not depend on time: the selected series are walked
        // once over all step times, each keeping its place in its ring, and
        // folded at every step time in table order. Without memory for the
        // walks, every step time selects and evaluates afresh.
        uint32_t selected = 0;
        for (uint32_t i = 0; i < db->series_count; i++) selected += selector_accepts(&sel, &db->series[i]);
        series_walk_t *walks =
            selected ? (series_walk_t *)malloc((size_t)selected * sizeof(series_walk_t)) : nullptr;
        for (uint32_t i = 0, k = 0; walks && i < db->series_count; i++)
            if (selector_accepts(&sel, &db->series[i])) walk_init(&walks[k++], &db->series[i], &q);
        int64_t t = start_ms;
        do {
            accumulator_t acc;
            acc_reset(&acc);
            if (walks) {
                for (uint32_t k = 0; k < selected; k++) {
                    int64_t ts = t;
                    acc_add(&acc, t > 0 ? walk_eval(&walks[k], t) : eval_sample(walks[k].s, &q, t, &ts));
                }
            } else {
                for (uint32_t i = 0; i < db->series_count; i++) {
                    const series_t *s = &db->series[i];
                    if (!selector_accepts(&sel, s)) continue;
                    int64_t ts = t;
                    acc_add(&acc, eval_sample(s, &q, t, &ts));
                }
            }
            sink_add(&vs, t, acc_result(&acc, q.agg));
        } while (next_step(&t, step_ms, end_ms));
        free(walks);
        add_element(doc, result, metric, "values", sink_end(&vs));
    }
    const char *answer = matrix_answer_finish(db, doc, &mt);
    matrix_text_free(&mt);
    return answer;
}

}  // extern "C"
