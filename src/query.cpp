// Query engine: the PromQL subset parser, series selection, sample
// evaluation, and the instant and range queries built from them (their
// answer texts are written by answer.cpp).
//
// The subset is one optional aggregation around one optional rate or irate
// around one selector (metric name, brace list of = and != matchers, range).
// The parser reads those pieces from the front of the text and ignores what
// follows them; inside the braces every character must be consumed by some
// step, so operators it does not know (=~, !~) are refused instead of being
// misread, and every pass over a matcher advances, so parsing always ends.
//
// Costs: a query with an equality test (its metric name, a __name__ or a
// label = matcher) reads the postings of its rarest such term in the label
// index and tests only those series; one with none walks the series table
// (an aggregating range query without memory for its walks does either
// once per step time). Selection allocates nothing: the matchers' pair
// probes are formatted once per query, escaped exactly as the store escapes
// canonical labels, and each test is one metric-name comparison and a
// substring search per matcher. Evaluation finds its samples by bisection
// over the newest samples that were appended in time order and steps from
// newest to oldest beyond them; a range query walks each ordered ring once
// over all its step times. Besides the answer (see answer.cpp), an aggregated range
// query allocates an array of ring walks.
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

static const prefix_t k_agg_prefixes[] = {
    {"sum(", 4, VL_AGG_SUM}, {"avg(", 4, VL_AGG_AVG},     {"min(", 4, VL_AGG_MIN},
    {"max(", 4, VL_AGG_MAX}, {"count(", 6, VL_AGG_COUNT},
};

static const prefix_t k_func_prefixes[] = {
    {"rate(", 5, VL_FUNC_RATE},
    {"irate(", 6, VL_FUNC_IRATE},
};

struct range_unit_t {
    char unit;
    int64_t ms;
};

static const range_unit_t k_range_units[] = {
    {'s', 1000},
    {'m', 60000},
    {'h', 3600000},
    {'d', 86400000},
};

enum {
    VL_DEFAULT_RANGE_MS = 60000,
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
                // The value is cut as stored values are, never inside a
                // character: a lead byte whose character would pass 127
                // bytes stays for the next matcher.
                const unsigned char c = (unsigned char)p[width - 1];
                const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
                if (v + need > VL_LABEL_VALUE_MAX - 1) {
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

// Reads a range from p (at "["): a strtoll number, a unit right after it,
// then on past the first "]". Returns -1 when the number is beyond 64 bits
// or the number times its unit does not fit them. The number is read as a
// long long, not a long, whose 32 bits on Windows would refuse ranges that
// fit in milliseconds.
static int parse_range(const char *&p, promql_query_t *q) {
    p = skip_space(p + 1);
    int saved_errno = errno;
    errno = 0;
    char *end = nullptr;
    long long number = strtoll(p, &end, 10);  // no digits: 0, and end stays at p
    bool out_of_range = errno == ERANGE;
    errno = saved_errno;
    if (out_of_range) return -1;
    p = end;

    int64_t ms = VL_DEFAULT_RANGE_MS;
    for (const range_unit_t &u : k_range_units) {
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
    q->agg = match_prefix(p, k_agg_prefixes, sizeof k_agg_prefixes / sizeof k_agg_prefixes[0]);
    if (q->agg) p = skip_space(p);
    q->func = match_prefix(p, k_func_prefixes, sizeof k_func_prefixes / sizeof k_func_prefixes[0]);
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

// The matchers of one query, ready to be tested against many series, and
// the series that can pass them: the postings of the query's rarest
// equality term (its metric name, a __name__ matcher's value or an
// escaped pair probe), or every series when it has none. Every series the
// tests accept holds each such term, so testing the candidates in table
// order gives the same series, in the same order, as testing the table.
struct selector_t {
    const promql_query_t *q;
    char probe[VL_MAX_MATCHERS][VL_PROBE_MAX];  // "name":"value", escaped
    size_t probe_len[VL_MAX_MATCHERS];
    const uint32_t *candidates;  // series indices, ascending; null: the whole table
    uint32_t candidate_count;
};

static bool is_name_matcher(const label_matcher_t *m) { return strcmp(m->name, "__name__") == 0; }

// A matcher name the parser can produce: the index holds a pair probe of
// such a name only where the substring test finds it.
static bool is_label_name(const char *name) {
    if (!name[0]) return false;
    for (; *name; name++)
        if (!is_label_char(*name)) return false;
    return true;
}

// Narrows the candidates to the postings of a term; a term no series holds
// leaves none.
static void narrow(selector_t *sel, const vorlume_db *db, bool is_name, const char *text, size_t len) {
    static const uint32_t k_none[1] = {0};
    const index_term_t *t = index_find(db, is_name, text, len);
    const uint32_t count = t ? t->count : 0;
    if (sel->candidates && sel->candidate_count <= count) return;
    sel->candidates = t ? term_postings(t) : k_none;
    sel->candidate_count = count;
}

// Formats the probes; with a handle, also finds the candidates.
static void selector_init(selector_t *sel, const promql_query_t *q, const vorlume_db *db) {
    sel->q = q;
    sel->candidates = nullptr;
    sel->candidate_count = db ? db->series_count : 0;
    for (uint32_t i = 0; i < q->matcher_count && i < VL_MAX_MATCHERS; i++) {
        const label_matcher_t *m = &q->matchers[i];
        if (is_name_matcher(m)) {
            sel->probe[i][0] = '\0';
            sel->probe_len[i] = 0;
        } else {
            sel->probe_len[i] = format_label_pair(sel->probe[i], sizeof sel->probe[i], m->name, m->value);
        }
    }
    if (!db) return;
    if (q->metric[0]) narrow(sel, db, true, q->metric, strlen(q->metric));
    for (uint32_t i = 0; i < q->matcher_count && i < VL_MAX_MATCHERS; i++) {
        const label_matcher_t *m = &q->matchers[i];
        if (m->negate) continue;
        if (is_name_matcher(m)) narrow(sel, db, true, m->value, strlen(m->value));
        else if (is_label_name(m->name)) narrow(sel, db, false, sel->probe[i], sel->probe_len[i]);
    }
}

// The k-th candidate, k < candidate_count.
static inline const series_t *candidate(const vorlume_db *db, const selector_t *sel, uint32_t k) {
    return &db->series[sel->candidates ? sel->candidates[k] : k];
}

// Whether a stored labels text holds the pair. A hit counts only where a
// pair begins (after "{" or ","): there the probe's quotes fall on the
// text's own quotes, so it matches one whole key and one whole value. A
// quote inside a stored key or value is always escaped and never follows
// "{" or ",".
static bool labels_hold(const char *labels, const char *probe) {
    for (const char *hit = strstr(labels, probe); hit; hit = strstr(hit + 1, probe))
        if (hit > labels && (hit[-1] == '{' || hit[-1] == ',')) return true;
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
    selector_init(&sel, q, nullptr);
    return selector_accepts(&sel, s) ? 1 : 0;
}

// -------------------------------------------------------------- evaluation
//
// The value of a series at time t is chosen in two steps, each rule written
// once and used both by eval_sample and by the walks of range queries:
//  - the end sample is the first in append order (newest first) at or
//    before t, else the oldest; for t of 0 or below, the newest;
//  - chosen_value turns the end sample, and for a function of a window the
//    samples before it, into the value.
// A rate's window is anchored at t (for t of 0 or below at the end sample)
// and reaches range_ms back from there.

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

// Walk position i (0 = newest) of a series' ring; i < count.
static inline const sample_t *walk_at(const series_t *s, uint32_t i) {
    return &s->samples[i <= s->head ? s->head - i : s->head + (s->capacity - i)];
}

// The value of the samples chosen at one time: e is the end position; for
// a rate, g is the first position after e whose sample is older than the
// window's start (count when there is none), so the samples from e + 1 to
// g - 1 are the unbroken run inside the window.
static double chosen_value(const series_t *s, int32_t func, uint32_t e, uint32_t g) {
    const sample_t *end = walk_at(s, e);
    if (!func_uses_window(func)) return end->value;
    if (e + 1 >= s->count) return 0.0;  // a single sample, or the end is the oldest
    uint32_t start = e + 1;             // the sample just before the end
    switch (func) {
    case VL_FUNC_RATE:  // the oldest of the run inside the window, else the one before the end
        if (g > e + 1) start = g - 1;
        break;
    default:  // irate: the one before the end
        break;
    }
    return per_second_increase(walk_at(s, start), end);
}

// One series evaluated at ascending times without starting every walk
// over. While the timestamps, in walk order from the newest sample, never
// increase, the end sample of a later time is the same or a newer one, and
// so is the first sample past the rate window: both positions only move
// towards the newest sample as t grows, and each step costs what it moves.
// The first positive time walks as eval_sample does and checks that order
// over every position it reads; later times read no position beyond those.
// A ring out of order there, and a time of 0 or below (the newest sample),
// are evaluated by eval_sample.
struct series_walk_t {
    const series_t *s;
    const promql_query_t *q;
    uint32_t e;  // end position
    uint32_t g;  // rate: first position after e older than the window, else count
    bool ordered;
    bool primed;  // e and g hold the positions of an earlier time
};

static void walk_init(series_walk_t *w, const series_t *s, const promql_query_t *q) {
    w->s = s;
    w->q = q;
    w->e = 0;
    w->g = 0;
    w->ordered = s->count > 0;
    w->primed = false;
}

// The first walk position from lo to hi whose timestamp passes `below`
// (ts <= t for an end, ts < window start for a rate's bound), for
// positions lo..hi within the series' run in time order, where the test
// holds from some position on, and holds at hi.
template <class Below>
static uint32_t seek_first(const series_t *s, uint32_t lo, uint32_t hi, Below below) {
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (below(walk_at(s, mid)->ts_ms)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// e and g at time t, walking from the newest sample (count > 0), and, when
// asked, whether the timestamps never increase over the positions read.
// Over the newest samples that were appended in time order (in_order of
// them) the walk seeks by bisection instead: it lands where stepping would
// stop, or at the last of the run, from where it steps on as before.
template <bool check_order>
static void walk_prime(series_walk_t *w, int64_t t) {
    const series_t *s = w->s;
    const uint32_t last_in_order = s->in_order > 1 ? s->in_order - 1 : 0;
    uint32_t i = 0;
    if (t > 0 && last_in_order > 0) {
        auto at_or_before = [t](int64_t ts) { return ts <= t; };
        i = at_or_before(walk_at(s, last_in_order)->ts_ms) ? seek_first(s, 0, last_in_order, at_or_before)
                                                           : last_in_order;
    }
    int64_t prev = walk_at(s, i)->ts_ms;
    bool ordered = true;
    while (t > 0 && i + 1 < s->count && prev > t) {
        int64_t ts = walk_at(s, ++i)->ts_ms;
        if (check_order) ordered &= ts <= prev;
        prev = ts;
    }
    uint32_t g = i + 1;
    const int32_t func = w->q->func;
    if (func_uses_window(func) && g < s->count) {
        const __int128 window_start = (__int128)(t > 0 ? t : walk_at(s, i)->ts_ms) - w->q->range_ms;
        int64_t ts = walk_at(s, g)->ts_ms;  // the one before the end
        if (check_order) ordered &= ts <= prev;
        prev = ts;
        if (func == VL_FUNC_RATE && g < last_in_order && prev >= window_start) {
            auto before_window = [window_start](int64_t ts) { return ts < window_start; };
            g = before_window(walk_at(s, last_in_order)->ts_ms) ? seek_first(s, g, last_in_order, before_window)
                                                                : last_in_order;
            prev = walk_at(s, g)->ts_ms;
        }
        if (func == VL_FUNC_RATE) {
            while (prev >= window_start && ++g < s->count) {
                ts = walk_at(s, g)->ts_ms;
                if (check_order) ordered &= ts <= prev;
                prev = ts;
            }
        }
    }
    w->e = i;
    w->g = g;
    w->ordered = ordered;
    w->primed = true;
}

double eval_sample(const series_t *s, const promql_query_t *q, int64_t t_ms, int64_t *ts_out) {
    if (!s || s->count == 0) {
        *ts_out = t_ms;
        return 0.0;
    }
    series_walk_t w;
    walk_init(&w, s, q);
    walk_prime<false>(&w, t_ms);
    *ts_out = walk_at(s, w.e)->ts_ms;
    return chosen_value(s, q->func, w.e, w.g);
}

static double walk_eval(series_walk_t *w, int64_t t) {
    const series_t *s = w->s;
    if (t > 0 && w->ordered && !w->primed) walk_prime<true>(w, t);
    if (t <= 0 || !w->ordered) {
        int64_t ts = t;
        return eval_sample(s, w->q, t, &ts);
    }
    while (w->e > 0 && walk_at(s, w->e - 1)->ts_ms <= t) w->e--;
    if (w->q->func == VL_FUNC_RATE) {
        const __int128 window_start = (__int128)t - w->q->range_ms;
        if (w->g < w->e + 1) w->g = w->e + 1;
        while (w->g > w->e + 1 && walk_at(s, w->g - 1)->ts_ms < window_start) w->g--;
    }
    return chosen_value(s, w->q->func, w->e, w->g);
}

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
    case VL_AGG_SUM: return a->sum;
    case VL_AGG_AVG: return a->sum / a->count;
    case VL_AGG_MIN: return a->min;
    case VL_AGG_MAX: return a->max;
    case VL_AGG_COUNT: return (double)a->count;
    default: return 0.0;
    }
}

// ----------------------------------------------------------- query answers

enum { VL_GRID_BATCH = 256 };  // values handed to the answer at a time

// The values of value_at over the grid from ma's start, into the element
// being filled.
template <class F>
static void add_grid(matrix_answer_t *ma, F value_at) {
    double batch[VL_GRID_BATCH];
    size_t n = 0;
    int64_t t = ma->start;
    do {
        batch[n++] = value_at(t);
        if (n == VL_GRID_BATCH) {
            matrix_add(ma, batch, n);
            n = 0;
        }
    } while (next_step(&t, ma->step, ma->end));
    if (n) matrix_add(ma, batch, n);
}

// The checks both query operations start with: no handle or no text gets
// the missing-parameter body, a text the parser refuses the parse-error
// body. Otherwise q and sel are ready, *refused is false and the result is
// null. (The time defaults come after; they have no effect on either check.)
static const char *refuse_query(const vorlume_db *db, const char *query, promql_query_t *q, selector_t *sel,
                                answer_out_t *out, bool *refused) {
    *refused = true;
    if (!db || !query || !query[0]) return out_store(out, k_missing_query_body, strlen(k_missing_query_body));
    if (parse_promql(query, q) != 0) return out_store(out, k_parse_error_body, strlen(k_parse_error_body));
    selector_init(sel, q, db);
    *refused = false;
    return nullptr;
}

const char *answer_query(const vorlume_db *db, const char *query, int64_t time_ms, answer_out_t *out) {
    promql_query_t q;
    selector_t sel;
    bool refused;
    const char *refusal = refuse_query(db, query, &q, &sel, out, &refused);
    if (refused) return refusal;
    if (time_ms < 1) time_ms = wall_clock_seconds_ms();
    vector_answer_t va;
    vector_begin(&va);
    accumulator_t acc;
    acc_reset(&acc);

    for (uint32_t k = 0; k < sel.candidate_count; k++) {
        const series_t *s = candidate(db, &sel, k);
        if (!selector_accepts(&sel, s)) continue;
        int64_t ts = time_ms;
        double v = eval_sample(s, &q, time_ms, &ts);
        if (q.agg) acc_add(&acc, v);
        else vector_add(&va, s, ts, v);
    }
    if (q.agg) vector_add(&va, nullptr, time_ms, acc_result(&acc, q.agg));
    return vector_finish(out, &va);
}

const char *answer_query_range(const vorlume_db *db, const char *query, int64_t start_ms, int64_t end_ms,
                               int64_t step_ms, answer_out_t *out) {
    promql_query_t q;
    selector_t sel;
    bool refused;
    const char *refusal = refuse_query(db, query, &q, &sel, out, &refused);
    if (refused) return refusal;
    if (end_ms < 1) end_ms = wall_clock_seconds_ms();
    if (start_ms < 1) start_ms = end_ms - VL_RANGE_DEFAULT_SPAN_MS;
    else if (start_ms > end_ms) start_ms = end_ms;
    if (step_ms < 1) step_ms = VL_RANGE_DEFAULT_STEP_MS;
    matrix_answer_t ma;
    matrix_begin(&ma, start_ms, end_ms, step_ms, out->layout);

    if (!q.agg) {
        for (uint32_t k = 0; k < sel.candidate_count; k++) {
            const series_t *s = candidate(db, &sel, k);
            if (!selector_accepts(&sel, s)) continue;
            matrix_element_begin(&ma, s);
            series_walk_t walk;
            walk_init(&walk, s, &q);
            add_grid(&ma, [&](int64_t t) { return walk_eval(&walk, t); });
            matrix_element_end(&ma);
        }
        return matrix_finish(out, &ma);
    }

    matrix_element_begin(&ma, nullptr);
    // Selection does not depend on time: the selected series are walked
    // once over all step times, each keeping its place in its ring, and
    // folded at every step time in table order. Without memory for the
    // walks, every step time selects and evaluates afresh.
    uint32_t selected = 0;
    for (uint32_t k = 0; k < sel.candidate_count; k++) selected += selector_accepts(&sel, candidate(db, &sel, k));
    series_walk_t *walks = selected ? (series_walk_t *)malloc((size_t)selected * sizeof(series_walk_t)) : nullptr;
    for (uint32_t k = 0, w = 0; walks && k < sel.candidate_count; k++)
        if (selector_accepts(&sel, candidate(db, &sel, k))) walk_init(&walks[w++], candidate(db, &sel, k), &q);
    add_grid(&ma, [&](int64_t t) {
        accumulator_t acc;
        acc_reset(&acc);
        if (walks) {
            for (uint32_t k = 0; k < selected; k++) acc_add(&acc, walk_eval(&walks[k], t));
        } else {
            for (uint32_t k = 0; k < sel.candidate_count; k++) {
                const series_t *s = candidate(db, &sel, k);
                if (!selector_accepts(&sel, s)) continue;
                int64_t ts = t;
                acc_add(&acc, eval_sample(s, &q, t, &ts));
            }
        }
        return acc_result(&acc, q.agg);
    });
    free(walks);
    matrix_element_end(&ma);
    return matrix_finish(out, &ma);
}

uint64_t answer_elements(const vorlume_db *db, const char *query) {
    promql_query_t q;
    selector_t sel;
    if (!db || !query || !query[0] || parse_promql(query, &q) != 0) return 0;
    if (q.agg) return 1;
    selector_init(&sel, &q, db);
    uint64_t n = 0;
    for (uint32_t k = 0; k < sel.candidate_count; k++) n += selector_accepts(&sel, candidate(db, &sel, k));
    return n;
}

// ------------------------------------------------------- exported operations

extern "C" {

VORLUME_API const char *vorlume_query(vorlume_db *db, const char *query, int64_t time_ms) {
    answer_out_t out = handle_out(db);
    return handle_answer(db, &out, answer_query(db, query, time_ms, &out));
}

VORLUME_API const char *vorlume_query_range(vorlume_db *db, const char *query, int64_t start_ms, int64_t end_ms,
                                            int64_t step_ms) {
    answer_out_t out = handle_out(db);
    return handle_answer(db, &out, answer_query_range(db, query, start_ms, end_ms, step_ms, &out));
}

}  // extern "C"
