// Answer texts: value texts, points, metric objects, the envelope of every
// answer, and the layout of range answers' "values" arrays.
//
// An answer is a yyjson document written into the caller's output, in
// yyjson's pretty or compact layout. Range answers are most of their bytes
// in "values" arrays, so those are not document values: each array's value
// texts are kept in chunks, the document holds a short marker in its
// place, and the writer's text is expanded into the output with every
// marker replaced by its array laid out exactly as the writer would lay it
// out. The layout
// this depends on is pinned by the matrix-text test in
// tests/test_query.cpp, where it is written down.
//
// Nothing here touches process-wide state: answers of one store can be
// written side by side into outputs of their own.
//
// Costs: a value text is exact integer arithmetic for most magnitudes (the
// C library's printf for the rest); the step time texts of a range answer
// are written once per query; the output is written once.
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

// ------------------------------------------------------------- value texts

// "%.14g" without the C library's multi-precision printing, for finite
// values with 1e-9 <= |v| < 1e26 (the rest is left to snprintf). |v| is
// m * 2^q exactly; scaled by a power of ten into [1e13, 1e14) it is a
// quotient of integers below 2^128, so the 14 digits and their rounding
// (to nearest, ties to even, as printf rounds) are exact. Returns the
// length, or 0 when v is outside that range.
static size_t g14_fast(char *buf, double v) {
    typedef unsigned __int128 u128;
    static const uint64_t pow10[20] = {
        1ull,
        10ull,
        100ull,
        1000ull,
        10000ull,
        100000ull,
        1000000ull,
        10000000ull,
        100000000ull,
        1000000000ull,
        10000000000ull,
        100000000000ull,
        1000000000000ull,
        10000000000000ull,
        100000000000000ull,
        1000000000000000ull,
        10000000000000000ull,
        100000000000000000ull,
        1000000000000000000ull,
        10000000000000000000ull,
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
            const int j = -k;                                  // 1..12 for a < 1e26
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

size_t value_text(char *buf, double v) {
    const char *fixed = nullptr;
    if (isnan(v)) fixed = "NaN";
    else if (fabs(v) > DBL_MAX) fixed = v > 0 ? "+Inf" : "-Inf";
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

// ----------------------------------------------------------------- layouts

// The bytes around the points of a "values" array at its depth, in each
// layout (the contract is written beside the test that pins it).
#define VL_INDENT4 "                "
#define VL_INDENT5 VL_INDENT4 "    "
#define VL_INDENT6 VL_INDENT5 "    "
struct pretty_layout_t {
    static constexpr char values_open[] = "[\n";
    static constexpr char point_open[] = VL_INDENT5 "[\n" VL_INDENT6;  // then the time text
    static constexpr char point_mid[] = ",\n" VL_INDENT6 "\"";         // then the value text
    static constexpr char point_close[] = "\"\n" VL_INDENT5 "]";
    static constexpr char point_sep[] = ",\n";
    static constexpr char values_close[] = "\n" VL_INDENT4 "]";
    static constexpr yyjson_write_flag flags = YYJSON_WRITE_PRETTY;
};
#undef VL_INDENT4
#undef VL_INDENT5
#undef VL_INDENT6

struct compact_layout_t {
    static constexpr char values_open[] = "[";
    static constexpr char point_open[] = "[";
    static constexpr char point_mid[] = ",\"";
    static constexpr char point_close[] = "\"]";
    static constexpr char point_sep[] = ",";
    static constexpr char values_close[] = "]";
    static constexpr yyjson_write_flag flags = YYJSON_WRITE_NOFLAG;
};

enum {
    VL_TIME_SLOT = 32,        // one step time text: its length byte, then at most 31 characters
    VL_VALUE_SLOT = 22,       // the most one stored value text takes: length byte and 21 characters
    VL_TEXT_SLACK = 64,       // value_text and the fixed-size copies reach up to 64 bytes ahead
    VL_TEXT_CHUNK = 1 << 16,  // value texts are kept in chunks of at least this size
    VL_MARKER_LEN = 9,        // "\x01" and 8 hex digits
    VL_ARRAYS_FIRST = 16,     // first size of the table of stored arrays
};

#define VL_LEN(text) (sizeof(text) - 1)

// The longest point of a layout with its separator.
template <class L>
constexpr size_t k_point_max = VL_LEN(L::point_sep) + VL_LEN(L::point_open) + VL_TIME_SLOT - 1 +
                               VL_LEN(L::point_mid) + VL_VALUE_SLOT - 1 + VL_LEN(L::point_close);

static_assert(k_point_max<pretty_layout_t> == 150 && k_point_max<compact_layout_t> == 58, "point bounds");

// ------------------------------------------------------------------ points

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
// its stored labels text in stored order, from the views made when the
// series was created. A text that does not read back as an object (one cut
// at 511 characters) adds nothing. Null series: the empty object of an
// aggregate.
static yyjson_mut_val *make_series_metric(yyjson_mut_doc *doc, const series_t *s) {
    yyjson_mut_val *metric = yyjson_mut_obj(doc);
    if (!metric || !s) return metric;
    yyjson_mut_obj_add_strcpy(doc, metric, "__name__", s->name);
    if (!s->labels_whole) return metric;
    for (uint32_t i = 0; i < s->label_count; i++) {
        const label_view_t *lv = &s->labels[i];
        yyjson_mut_obj_add(metric, yyjson_mut_strncpy(doc, label_key(s, i), lv->klen),
                           yyjson_mut_strncpy(doc, label_value(s, i), lv->vlen));
    }
    return metric;
}

// ---------------------------------------------------------------- envelope

yyjson_mut_doc *answer_begin(bool data_is_array, yyjson_mut_val **data) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_str(doc, root, "status", "success");
    yyjson_mut_val *d = data_is_array ? yyjson_mut_arr(doc) : yyjson_mut_obj(doc);
    yyjson_mut_obj_add_val(doc, root, "data", d);
    *data = d;
    return doc;
}

const char *answer_finish(answer_out_t *out, yyjson_mut_doc *doc) {
    size_t len = 0;
    const yyjson_write_flag flags = out->layout == VL_LAYOUT_COMPACT ? compact_layout_t::flags
                                                                     : pretty_layout_t::flags;
    char *text = yyjson_mut_write_opts(doc, flags, nullptr, &len, nullptr);
    // The writer gives the length (its text holds no NUL: control characters
    // in strings are escaped), so the answer is not measured again.
    const char *answer = text ? out_store(out, text, len) : out_store(out, "{}", 2);
    free(text);
    yyjson_mut_doc_free(doc);
    return answer;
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
static void add_element(yyjson_mut_doc *doc, yyjson_mut_val *result, yyjson_mut_val *metric, const char *member,
                        yyjson_mut_val *val) {
    yyjson_mut_val *element = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_val(doc, element, "metric", metric);
    yyjson_mut_obj_add_val(doc, element, member, val);
    yyjson_mut_arr_append(result, element);
}

// ---------------------------------------------------------- instant answer

void vector_begin(vector_answer_t *va) { va->doc = query_answer_begin("vector", &va->result); }

void vector_add(vector_answer_t *va, const series_t *s, int64_t ts_ms, double v) {
    yyjson_mut_doc *doc = va->doc;
    add_element(doc, va->result, make_series_metric(doc, s), "value", make_point(doc, ts_ms, v));
}

const char *vector_finish(answer_out_t *out, vector_answer_t *va) { return answer_finish(out, va->doc); }

// ------------------------------------------------------------ range answer
//
// The document gets a short marker in place of each "values" array: a raw
// value of "\x01" and 8 hex digits, the index of the array's stored value
// texts in the answer's table of stored arrays. A 0x01 byte appears nowhere
// else in the writer's text (strings escape control characters), so after
// writing the answer is laid out directly in the output: the
// writer's text up to each marker, then the array expanded exactly as the
// writer lays out an array of [time, "value text"] points at that depth.
// The names, labels and the envelope stay document values, escaped and
// checked by the writer as before. Time texts are the writer's own for a
// real, formatted once per query, since every series has the same step
// times.
//
// Only the value texts (about 16 bytes a point) are held during the call,
// not the answer-sized document and writer text; the layout, which is most
// of an answer's bytes, is written once, into the output, whose
// pages earlier answers have already touched.

// Fills the time table and the sizes of an array; leaves times null when
// the sizes overflow, memory is short or a time text would not fit its
// slot.
template <class L>
static void matrix_text_init(matrix_text_t *mt, int64_t start, int64_t end, int64_t step) {
    memset(mt, 0, sizeof *mt);
    mt->steps = ((uint64_t)end - (uint64_t)start) / (uint64_t)step + 1;  // start <= end, step >= 1
    uint64_t table, per_array, fixed;
    const uint64_t per_point = VL_LEN(L::point_open) + VL_LEN(L::point_mid) + VL_LEN(L::point_close);
    if (__builtin_mul_overflow(mt->steps, (uint64_t)VL_TIME_SLOT, &table) || table > SIZE_MAX ||
        __builtin_mul_overflow(mt->steps, (uint64_t)VL_VALUE_SLOT, &per_array) ||
        __builtin_add_overflow(per_array, (uint64_t)(8 + VL_TEXT_SLACK), &per_array) ||
        per_array > SIZE_MAX - sizeof(char *) ||
        __builtin_mul_overflow(mt->steps, per_point + VL_LEN(L::point_sep) + VL_TIME_SLOT, &fixed))
        return;
    char *times = (char *)malloc((size_t)table);
    if (!times) return;
    // Separators between points, the brackets of the array and the time texts.
    fixed = VL_LEN(L::values_open) + VL_LEN(L::values_close) - VL_LEN(L::point_sep) +
            mt->steps * (per_point + VL_LEN(L::point_sep));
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

// Room for one more stored array at mt->cursor and its row in the table of
// stored arrays; false without memory.
static bool matrix_text_reserve(matrix_text_t *mt) {
    if (!mt->times) return false;
    if (mt->array_count == mt->array_cap) {
        const uint32_t cap = mt->array_cap ? mt->array_cap * 2 : (uint32_t)VL_ARRAYS_FIRST;
        if (cap <= mt->array_cap) return false;  // not reached: one array per series
        char **grown = (char **)realloc(mt->arrays, (size_t)cap * sizeof(char *));
        if (!grown) return false;
        mt->arrays = grown;
        mt->array_cap = cap;
    }
    if (mt->cursor && (size_t)(mt->limit - mt->cursor) >= mt->per_array) return true;
    const size_t size = sizeof(char *) +
                        (mt->per_array > (size_t)VL_TEXT_CHUNK ? mt->per_array : (size_t)VL_TEXT_CHUNK);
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
    free(mt->arrays);
    free(mt->times);
}

// The stored array a marker at p names.
static const char *marker_target(const matrix_text_t *mt, const char *p) {
    uint32_t index = 0;
    for (int i = 1; i < VL_MARKER_LEN; i++) {
        const char c = p[i];
        index = index << 4 | (uint32_t)(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return mt->arrays[index];
}

static uint64_t stored_expanded_len(const char *stored) {
    uint64_t n;
    memcpy(&n, stored, 8);
    return n;
}

// Writes the expanded array of a stored one at o (room for exactly its
// expanded length); returns the end.
template <class L>
static char *expand_array(char *o, const char *end, const matrix_text_t *mt, const char *stored) {
    memcpy(o, L::values_open, VL_LEN(L::values_open));
    o += VL_LEN(L::values_open);
    const char *v = stored + 8;
    for (uint64_t k = 0; k < mt->steps; k++) {
        const char *slot = mt->times + k * VL_TIME_SLOT;
        const size_t tn = (unsigned char)slot[0], vn = (unsigned char)v[0];
        if (end - o >= (ptrdiff_t)(k_point_max<L> + VL_TEXT_SLACK)) {  // fixed-size copies, overwritten after
            if (k > 0) {
                memcpy(o, L::point_sep, VL_LEN(L::point_sep));
                o += VL_LEN(L::point_sep);
            }
            memcpy(o, L::point_open, VL_LEN(L::point_open));
            o += VL_LEN(L::point_open);
            memcpy(o, slot + 1, VL_TIME_SLOT - 1);
            o += tn;
            memcpy(o, L::point_mid, VL_LEN(L::point_mid));
            o += VL_LEN(L::point_mid);
            memcpy(o, v + 1, VL_VALUE_SLOT - 1);
            o += vn;
            memcpy(o, L::point_close, VL_LEN(L::point_close));
            o += VL_LEN(L::point_close);
        } else {  // the last points: exactly their bytes
            if (k > 0) o = (char *)memcpy(o, L::point_sep, VL_LEN(L::point_sep)) + VL_LEN(L::point_sep);
            o = (char *)memcpy(o, L::point_open, VL_LEN(L::point_open)) + VL_LEN(L::point_open);
            o = (char *)memcpy(o, slot + 1, tn) + tn;
            o = (char *)memcpy(o, L::point_mid, VL_LEN(L::point_mid)) + VL_LEN(L::point_mid);
            o = (char *)memcpy(o, v + 1, vn) + vn;
            o = (char *)memcpy(o, L::point_close, VL_LEN(L::point_close)) + VL_LEN(L::point_close);
        }
        v += 1 + vn;
    }
    memcpy(o, L::values_close, VL_LEN(L::values_close));
    return o + VL_LEN(L::values_close);
}

// Lays out the answer of the writer's text w (n characters) with its
// markers expanded into out, which has room for exactly `len` characters
// and a terminating zero.
template <class L>
static void expand_answer(char *out, uint64_t len, const char *w, size_t n, const matrix_text_t *mt) {
    char *o = out;
    const char *end = out + len, *w_end = w + n;
    for (;;) {
        const char *m = (const char *)memchr(w, '\x01', (size_t)(w_end - w));
        const size_t seg = (size_t)((m ? m : w_end) - w);
        memcpy(o, w, seg);
        o += seg;
        if (!m) break;
        o = expand_array<L>(o, end, mt, marker_target(mt, m));
        w = m + VL_MARKER_LEN;
    }
    *o = '\0';
}

void matrix_begin(matrix_answer_t *ma, int64_t start, int64_t end, int64_t step, uint8_t layout) {
    ma->doc = query_answer_begin("matrix", &ma->result);
    ma->start = start;
    ma->end = end;
    ma->step = step;
    ma->layout = layout;
    if (layout == VL_LAYOUT_COMPACT) matrix_text_init<compact_layout_t>(&ma->mt, start, end, step);
    else matrix_text_init<pretty_layout_t>(&ma->mt, start, end, step);
}

// The points of one "values" array go as value texts into a chunk when
// there is room for them, else (without memory for that) into a document
// array of point arrays, which the writer lays out the same way.
void matrix_element_begin(matrix_answer_t *ma, const series_t *s) {
    ma->metric = make_series_metric(ma->doc, s);
    ma->arr = nullptr;
    ma->o = nullptr;
    ma->value_len = 0;
    ma->t = ma->start;
    if (matrix_text_reserve(&ma->mt)) ma->o = ma->mt.cursor + 8;
    else ma->arr = yyjson_mut_arr(ma->doc);
}

void matrix_add(matrix_answer_t *ma, const double *values, size_t n) {
    if (ma->o) {
        char *o = ma->o;
        uint64_t value_len = ma->value_len;
        for (size_t i = 0; i < n; i++) {
            const size_t len = value_text(o + 1, values[i]);
            o[0] = (char)len;
            o += 1 + len;
            value_len += len;
        }
        ma->o = o;
        ma->value_len = value_len;
        return;
    }
    for (size_t i = 0; i < n; i++) {
        yyjson_mut_arr_append(ma->arr, make_point(ma->doc, ma->t, values[i]));
        next_step(&ma->t, ma->step, ma->end);
    }
}

// The finished "values" value is the document array, or the marker of the
// stored texts (null without memory for it).
void matrix_element_end(matrix_answer_t *ma) {
    yyjson_mut_val *values = ma->arr;
    if (ma->o) {
        matrix_text_t *mt = &ma->mt;
        char *stored = mt->cursor;
        const uint64_t expanded = mt->fixed_len + ma->value_len;
        memcpy(stored, &expanded, 8);
        mt->cursor = ma->o;
        uint32_t index = mt->array_count++;
        mt->arrays[index] = stored;
        char marker[VL_MARKER_LEN];
        marker[0] = '\x01';
        for (int i = VL_MARKER_LEN - 1; i > 0; i--, index >>= 4) marker[i] = "0123456789abcdef"[index & 15];
        values = yyjson_mut_rawncpy(ma->doc, marker, VL_MARKER_LEN);
    }
    add_element(ma->doc, ma->result, ma->metric, "values", values);
}

// Writes the document and stores the answer with its arrays expanded: in
// the output's buffer, else cut into its cut; "{}" when the writer fails.
template <class L>
static const char *matrix_write(answer_out_t *out, matrix_answer_t *ma) {
    const matrix_text_t *mt = &ma->mt;
    size_t n = 0;
    char *w = yyjson_mut_write_opts(ma->doc, L::flags, nullptr, &n, nullptr);
    if (!w) return out_store(out, "{}", 2);
    uint64_t len = n;
    for (const char *m = (const char *)memchr(w, '\x01', n); m;
         m = (const char *)memchr(m + 1, '\x01', n - (size_t)(m + 1 - w)))
        len += stored_expanded_len(marker_target(mt, m)) - VL_MARKER_LEN;
    const char *answer = nullptr;
    char *buf = len < SIZE_MAX ? out_reserve(out, (size_t)len) : nullptr;
    if (buf) {
        expand_answer<L>(buf, len, w, n, mt);
        out->len = (size_t)len;
        answer = buf;
    } else if (out->cut) {
        // Without room in the buffer the whole answer is still laid out
        // once, for the cut's first characters.
        char *full = len < SIZE_MAX ? (char *)malloc((size_t)len + 1) : nullptr;
        if (full) {
            expand_answer<L>(full, len, w, n, mt);
            answer = out_cut(out, full, (size_t)len);
            free(full);
        } else {
            answer = out_cut(out, "{}", 2);
        }
    }
    free(w);
    return answer;
}

const char *matrix_finish(answer_out_t *out, matrix_answer_t *ma) {
    const char *answer = ma->layout == VL_LAYOUT_COMPACT ? matrix_write<compact_layout_t>(out, ma)
                                                         : matrix_write<pretty_layout_t>(out, ma);
    yyjson_mut_doc_free(ma->doc);
    matrix_text_free(&ma->mt);
    return answer;
}
