// Shared checks of the fuzz targets: a failed check prints what was wrong
// and aborts, which libFuzzer reports as a crash with the input saved.
#ifndef VORLUME_FUZZ_UTIL_H
#define VORLUME_FUZZ_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "internal.h"

#define FUZZ_CHECK(cond, ...)                                                        \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                            \
            fputc('\n', stderr);                                                     \
            abort();                                                                 \
        }                                                                            \
    } while (0)

// Reads bytes off the fuzzer's input; past its end every read gives 0.
struct fuzz_input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    uint32_t u32() {
        return (uint32_t)byte() | (uint32_t)byte() << 8 | (uint32_t)byte() << 16 | (uint32_t)byte() << 24;
    }
    // A text of up to max bytes: a length byte, then that many bytes.
    std::string text(size_t max = 255) {
        size_t len = byte() % (max + 1);
        if (len > n) len = n;
        std::string s((const char *)p, len);
        p += len;
        n -= len;
        return s;
    }
    std::string rest() {
        std::string s((const char *)p, n);
        p += n;
        n = 0;
        return s;
    }
};

inline void fuzz_check_store(const vorlume_db *db, uint64_t expected_total) {
    char why[640];
    FUZZ_CHECK(check_invariants(db, expected_total, why, sizeof why) == 0, "%s", why);
}

// A value text: a number as %.14g writes it, "NaN", "+Inf" or "-Inf".
inline bool value_text_ok(yyjson_val *v) {
    const char *s = yyjson_get_str(v);
    if (!s || !*s) return false;
    if (!strcmp(s, "NaN") || !strcmp(s, "+Inf") || !strcmp(s, "-Inf")) return true;
    char *end = nullptr;
    strtod(s, &end);
    return *end == '\0' && s[strspn(s, "+-.0123456789e")] == '\0';
}

inline bool point_ok(yyjson_val *pt) {
    return yyjson_is_arr(pt) && yyjson_arr_size(pt) == 2 && yyjson_is_real(yyjson_arr_get(pt, 0)) &&
           value_text_ok(yyjson_arr_get(pt, 1));
}

enum answer_kind { ANSWER_VECTOR, ANSWER_MATRIX, ANSWER_NAMES, ANSWER_VALUES };

// Every answer is a success envelope, a canned error body (queries only),
// "{}" (no document, or a text the writer refused), or, when the response
// buffer could not take it, the fallback cut at 65535 characters. Returns
// the parsed success envelope for further checks, or null for the others.
inline yyjson_doc *fuzz_check_answer(const vorlume_db *db, const char *a, answer_kind kind) {
    FUZZ_CHECK(a != nullptr, "null answer");
    size_t len = strlen(a);
    if (db && a != db->result_buf) {
        FUZZ_CHECK(len <= VL_STATIC_RESULT_MAX - 1, "fallback answer of %zu characters", len);
        if (len == VL_STATIC_RESULT_MAX - 1) return nullptr;
    }
    if (!strcmp(a, "{}")) return nullptr;
    bool listing = kind == ANSWER_NAMES || kind == ANSWER_VALUES;
    if (!listing && (!strcmp(a, k_missing_query_body) || !strcmp(a, k_parse_error_body))) return nullptr;
    yyjson_doc *doc = yyjson_read(a, len, 0);
    FUZZ_CHECK(doc, "answer is not JSON: %.300s", a);
    yyjson_val *root = yyjson_doc_get_root(doc);
    FUZZ_CHECK(yyjson_is_obj(root) && yyjson_obj_size(root) == 2, "%.300s", a);
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    yyjson_val *k1 = yyjson_obj_iter_next(&it), *v1 = yyjson_obj_iter_get_val(k1);
    yyjson_val *k2 = yyjson_obj_iter_next(&it), *data = yyjson_obj_iter_get_val(k2);
    FUZZ_CHECK(
        yyjson_equals_str(k1, "status") && yyjson_equals_str(v1, "success") && yyjson_equals_str(k2, "data"),
        "%.300s", a);
    if (listing) {
        // Unique strings; names begin with "__name__" and are at most 256,
        // values at most 512.
        FUZZ_CHECK(yyjson_is_arr(data), "%.300s", a);
        size_t i, max, n = yyjson_arr_size(data);
        FUZZ_CHECK(kind == ANSWER_NAMES
                       ? n >= 1 && n <= 256 && yyjson_equals_str(yyjson_arr_get(data, 0), "__name__")
                       : n <= 512,
                   "%zu names or values", n);
        std::set<std::string> seen;
        yyjson_val *v;
        yyjson_arr_foreach(data, i, max, v) {
            FUZZ_CHECK(yyjson_is_str(v), "%.300s", a);
            FUZZ_CHECK(seen.emplace(yyjson_get_str(v), yyjson_get_len(v)).second, "repeated %s",
                       yyjson_get_str(v));
        }
        return doc;
    }
    FUZZ_CHECK(yyjson_is_obj(data) && yyjson_obj_size(data) == 2, "%.300s", a);
    const char *type = yyjson_get_str(yyjson_obj_get(data, "resultType"));
    FUZZ_CHECK(type && !strcmp(type, kind == ANSWER_VECTOR ? "vector" : "matrix"), "%.300s", a);
    yyjson_val *result = yyjson_obj_get(data, "result");
    FUZZ_CHECK(yyjson_is_arr(result), "%.300s", a);
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(result, i, max, el) {
        // A metric object is empty (aggregated) or begins with "__name__".
        yyjson_val *metric = yyjson_obj_get(el, "metric");
        FUZZ_CHECK(yyjson_is_obj(el) && yyjson_obj_size(el) == 2 && yyjson_is_obj(metric), "%.300s", a);
        size_t j, jmax;
        yyjson_val *mk, *mv;
        yyjson_obj_foreach(metric, j, jmax, mk, mv)
            FUZZ_CHECK(yyjson_is_str(mv) && (j > 0 || yyjson_equals_str(mk, "__name__")), "%.300s", a);
        if (kind == ANSWER_VECTOR) {
            FUZZ_CHECK(point_ok(yyjson_obj_get(el, "value")), "%.300s", a);
        } else {
            // Points in step-time order; far from the epoch neighbouring
            // step times may round to one double of seconds.
            yyjson_val *values = yyjson_obj_get(el, "values"), *pt;
            FUZZ_CHECK(yyjson_is_arr(values) && yyjson_arr_size(values) >= 1, "%.300s", a);
            size_t k, kmax;
            double prev = -1e300;
            yyjson_arr_foreach(values, k, kmax, pt) {
                FUZZ_CHECK(point_ok(pt) && yyjson_get_real(yyjson_arr_get(pt, 0)) >= prev, "point %zu: %.300s", k,
                           a);
                prev = yyjson_get_real(yyjson_arr_get(pt, 0));
            }
        }
    }
    return doc;
}

#endif
