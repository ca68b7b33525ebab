// Store core: the handle and its limits, the series table with its hash
// index and canonical label texts, the sample rings, the last-error text and
// the response buffer through which every JSON answer is handed out.
//
// Invariants kept here:
//  - the hash index has at least twice as many slots as the table has
//    records, so at most half of them are ever occupied and every probe
//    ends at an empty slot;
//  - each index below series_count sits in exactly one slot; records at
//    series_count and beyond hold no heap memory;
//  - a ring write is constant-time and allocates nothing; the only heap use
//    of an append to an existing series is the temporary parse of its labels.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "internal.h"

// ------------------------------------------------------------ process-wide

static char s_last_error[VL_ERROR_MAX];
static char s_static_result[VL_STATIC_RESULT_MAX] = "{}";

const char k_missing_query_body[] =
    "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"missing query parameter\"}";
const char k_parse_error_body[] =
    "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"parse error: invalid PromQL\"}";

void set_error(const char *msg) {
    snprintf(s_last_error, sizeof s_last_error, "%s", msg ? msg : "");
}

int64_t now_ms(void) { return (int64_t)time(nullptr) * 1000; }

// ------------------------------------------------------ canonical labels JSON

size_t json_escape(char *dst, size_t cap, const char *src) {
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < cap) dst[n] = c;
        n++;
    };
    for (const unsigned char *p = (const unsigned char *)src; *p; p++) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            put('\\');
            put((char)c);
        } else if (c < 0x20) {
            put('\\');
            switch (c) {
            case '\b': put('b'); break;
            case '\f': put('f'); break;
            case '\n': put('n'); break;
            case '\r': put('r'); break;
            case '\t': put('t'); break;
            default:
                put('u'); put('0'); put('0');
                put(hex[c >> 4]); put(hex[c & 15]);
            }
        } else {
            put((char)c);
        }
    }
    if (cap > 0) dst[n < cap ? n : cap - 1] = '\0';
    return n;
}

size_t format_label_pair(char *dst, size_t cap, const char *key, const char *value) {
    size_t n = 0;
    auto room = [&]() -> size_t { return n < cap ? cap - n : 0; };
    auto put = [&](char c) {
        if (n + 1 < cap) dst[n] = c;
        n++;
    };
    put('"');
    n += json_escape(dst + (n < cap ? n : 0), room(), key);
    put('"'); put(':'); put('"');
    n += json_escape(dst + (n < cap ? n : 0), room(), value);
    put('"');
    if (cap > 0) dst[n < cap ? n : cap - 1] = '\0';
    return n;
}

// Sort order of the pairs: by key alone, as strcmp orders bytes.
static int cmp_kv_pairs(const void *a, const void *b) {
    return strcmp(((const label_pair_t *)a)->key, ((const label_pair_t *)b)->key);
}

// The text of one label value as the canonical form keeps it.
static void label_value_text(yyjson_val *v, char *out, size_t cap) {
    switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_STR:
        snprintf(out, cap, "%s", yyjson_get_str(v));  // up to its first NUL
        break;
    case YYJSON_TYPE_NUM:
        if (yyjson_is_sint(v))
            snprintf(out, cap, "%lld", (long long)yyjson_get_sint(v));
        else if (yyjson_is_uint(v))
            snprintf(out, cap, "%llu", (unsigned long long)yyjson_get_uint(v));
        else
            snprintf(out, cap, "%g", yyjson_get_real(v));
        break;
    case YYJSON_TYPE_BOOL:
        snprintf(out, cap, "%s", yyjson_get_bool(v) ? "true" : "false");
        break;
    default:
        out[0] = '\0';
    }
}

void canonical_labels(const char *labels, char *out) {
    strcpy(out, "{}");
    if (!labels || !labels[0] || strcmp(labels, "{}") == 0) return;

    yyjson_doc *doc = yyjson_read_opts((char *)labels, strlen(labels), 0, nullptr, nullptr);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        return;
    }
    label_pair_t pairs[VL_MAX_LABEL_PAIRS];
    size_t n = 0;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    yyjson_val *k;
    while (n < VL_MAX_LABEL_PAIRS && (k = yyjson_obj_iter_next(&it))) {
        const char *ks = yyjson_get_str(k);
        if (!ks || !ks[0]) continue;
        snprintf(pairs[n].key, sizeof pairs[n].key, "%s", ks);
        label_value_text(yyjson_obj_iter_get_val(k), pairs[n].value, sizeof pairs[n].value);
        n++;
    }
    yyjson_doc_free(doc);
    if (n == 0) return;

    qsort(pairs, n, sizeof pairs[0], cmp_kv_pairs);

    // Each pair is written at p with room for 511 - p characters. A pair
    // ending exactly at 509 still gets its closing brace at 510; one that
    // would end beyond leaves the text cut at 511 with no brace.
    const size_t last = VL_LABELS_JSON_MAX - 1;  // 511
    size_t p = 1;
    out[0] = '{';
    for (size_t i = 0; i < n; i++) {
        size_t e = p + format_label_pair(out + p, last - p + 1, pairs[i].key, pairs[i].value);
        if (e == last - 1) {
            out[last - 1] = '}';
            out[last] = '\0';
            return;
        }
        if (e > last - 1) return;  // cut text, already terminated at 511
        if (i + 1 == n) {
            out[e] = '}';
            out[e + 1] = '\0';
            return;
        }
        out[e] = ',';
        p = e + 1;
    }
}

// ------------------------------------------------------------- series table

uint32_t hash_key(const char *key) {
    uint32_t h = 5381;
    for (const unsigned char *p = (const unsigned char *)key; *p; p++) h = h * 33 + *p;
    return h;
}

int find_or_create_series(vorlume_db *db, const char *name, const char *labels) {
    if (!db || !name || !name[0]) return -1;

    char canon[VL_LABELS_JSON_MAX];
    canonical_labels(labels, canon);
    char key[VL_KEY_MAX];
    snprintf(key, sizeof key, "%s|%s", name, canon);

    const uint32_t start = hash_key(key) & db->hash_mask;
    uint32_t slot = start;
    do {
        uint32_t idx = db->hash_slots[slot];
        if (idx == VL_EMPTY_SLOT) break;
        if (idx < db->series_count && db->series[idx].key && strcmp(db->series[idx].key, key) == 0)
            return (int)idx;
        slot = (slot + 1) & db->hash_mask;
    } while (slot != start);

    if (db->series_count >= db->max_series) {
        set_error("series table full");
        return -1;
    }
    uint32_t idx = db->series_count++;
    series_t *s = &db->series[idx];
    memset(s, 0, sizeof *s);
    snprintf(s->name, sizeof s->name, "%s", name);
    memcpy(s->labels_json, canon, sizeof canon);
    size_t klen = strlen(key);
    s->key = (char *)malloc(klen + 1);
    if (s->key) memcpy(s->key, key, klen + 1);
    s->count = 0;
    s->capacity = db->ring_capacity;
    s->head = s->capacity - 1;
    s->samples = (sample_t *)calloc(s->capacity, sizeof(sample_t));
    if (!s->samples) {
        set_error("out of memory allocating series samples ring buffer");
        db->series_count--;
        free(s->key);
        s->key = nullptr;
        return -1;
    }
    slot = start;
    while (db->hash_slots[slot] != VL_EMPTY_SLOT) slot = (slot + 1) & db->hash_mask;
    db->hash_slots[slot] = idx;
    return (int)idx;
}

// ---------------------------------------------------------- response buffer

const char *set_result_json(vorlume_db *db, const char *text) {
    if (!text) text = "{}";
    size_t n = strlen(text);
    if (db) {
        if (db->result_cap >= (uint64_t)n + 1) {
            memcpy(db->result_buf, text, n + 1);
            return db->result_buf;
        }
        uint64_t cap = db->result_cap * 2;
        if ((uint64_t)n + 1 > cap) cap = (uint64_t)n + 1024;
        char *grown = cap <= SIZE_MAX ? (char *)realloc(db->result_buf, (size_t)cap) : nullptr;
        if (grown) {
            db->result_buf = grown;
            db->result_cap = cap;
            memcpy(db->result_buf, text, n + 1);
            return db->result_buf;
        }
        set_error("out of memory expanding result buffer");
    }
    if (n > VL_STATIC_RESULT_MAX - 1) n = VL_STATIC_RESULT_MAX - 1;
    memcpy(s_static_result, text, n);
    s_static_result[n] = '\0';
    return s_static_result;
}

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

const char *answer_finish(vorlume_db *db, yyjson_mut_doc *doc) {
    size_t len = 0;
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_PRETTY, nullptr, &len, nullptr);
    const char *answer = set_result_json(db, text);
    free(text);
    yyjson_mut_doc_free(doc);
    return answer;
}

// ------------------------------------------------------- exported operations

extern "C" {

VORLUME_API vorlume_db *vorlume_create(uint32_t max_series, uint32_t ring_capacity) {
    if (max_series == 0) max_series = VL_DEFAULT_MAX_SERIES;
    if (ring_capacity == 0) ring_capacity = VL_DEFAULT_RING_CAPACITY;
    if (max_series > (uint32_t)VL_MAX_SERIES_LIMIT) {
        set_error("vorlume_create: series limit above 1073741824");
        return nullptr;
    }
    vorlume_db *db = (vorlume_db *)calloc(1, sizeof *db);
    if (!db) {
        set_error("vorlume_create: out of memory allocating db structure");
        return nullptr;
    }
    db->max_series = max_series;
    db->tag = VL_DB_TAG;
    db->version = VL_DB_VERSION;
    db->ring_capacity = ring_capacity;
    db->series_count = 0;
    db->total_samples = 0;
    db->latest_ts_ms = 0;

    db->series = (series_t *)calloc(max_series, sizeof(series_t));
    if (!db->series) {
        set_error("vorlume_create: out of memory allocating series table");
        free(db);
        return nullptr;
    }
    uint32_t size = 2 * max_series - 1;
    size |= size >> 1;
    size |= size >> 2;
    size |= size >> 4;
    size |= size >> 8;
    size |= size >> 16;
    size += 1;
    if (size < VL_MIN_HASH_SLOTS) size = VL_MIN_HASH_SLOTS;
    db->hash_size = size;
    db->hash_mask = size - 1;
    db->hash_slots = (uint32_t *)malloc((size_t)size * sizeof(uint32_t));
    if (!db->hash_slots) {
        set_error("vorlume_create: out of memory allocating hash table");
        free(db->series);
        free(db);
        return nullptr;
    }
    memset(db->hash_slots, 0xFF, (size_t)size * sizeof(uint32_t));

    db->result_buf = (char *)malloc(VL_INITIAL_RESULT_CAP);
    if (db->result_buf) {
        db->result_cap = VL_INITIAL_RESULT_CAP;
        db->result_buf[0] = '\0';
    }
    return db;
}

VORLUME_API void vorlume_free(vorlume_db *db) {
    if (!db) return;
    if (db->series) {
        for (uint32_t i = 0; i < db->series_count; i++) {
            free(db->series[i].samples);
            db->series[i].samples = nullptr;
            free(db->series[i].key);
            db->series[i].key = nullptr;
        }
        free(db->series);
    }
    free(db->hash_slots);
    free(db->result_buf);
    free(db);
}

VORLUME_API void vorlume_clear(vorlume_db *db) {
    if (!db) return;
    for (uint32_t i = 0; i < db->series_count; i++) {
        free(db->series[i].key);
        db->series[i].key = nullptr;
        free(db->series[i].samples);
        db->series[i].samples = nullptr;
    }
    db->series_count = 0;
    db->total_samples = 0;
    db->latest_ts_ms = 0;
    if (db->hash_slots && db->hash_size != 0)
        memset(db->hash_slots, 0xFF, (size_t)db->hash_size * sizeof(uint32_t));
}

VORLUME_API uint32_t vorlume_series_count(const vorlume_db *db) { return db ? db->series_count : 0; }

VORLUME_API uint64_t vorlume_total_samples(const vorlume_db *db) { return db ? db->total_samples : 0; }

VORLUME_API const char *vorlume_last_error(void) { return s_last_error; }

VORLUME_API int vorlume_append(vorlume_db *db, const char *name, const char *labels, int64_t ts_ms,
                               double value) {
    if (!db || !name || !name[0]) {
        set_error("vorlume_append: invalid parameters");
        return -1;
    }
    if (ts_ms <= 0) ts_ms = now_ms();
    int idx = find_or_create_series(db, name, labels);
    if (idx < 0) return -1;
    series_t *s = &db->series[idx];
    s->head = (uint32_t)(((uint64_t)s->head + 1) % s->capacity);
    s->samples[s->head].ts_ms = ts_ms;
    s->samples[s->head].value = value;
    if (s->count < s->capacity) s->count++;
    db->total_samples++;
    if (ts_ms > db->latest_ts_ms) db->latest_ts_ms = ts_ms;
    return 0;
}

}  // extern "C"
