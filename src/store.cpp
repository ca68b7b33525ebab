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
//  - a ring write is constant-time and allocates nothing, and keeps count
//    of the newest samples that were appended in time order, over which
//    queries seek by bisection instead of walking; the only heap use
//    of an append to an existing series is the temporary parse of its labels;
//  - every series in the table is in the label index (index.cpp): a series
//    whose postings find no memory is not created.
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

void set_error(const char *msg) { snprintf(s_last_error, sizeof s_last_error, "%s", msg ? msg : ""); }

int64_t wall_clock_seconds_ms(void) { return (int64_t)time(nullptr) * 1000; }

// ------------------------------------------------------ canonical labels JSON
//
// These run on every append, so they write with bounded copies rather than
// snprintf: every function below produces exactly the bytes that the
// equivalent snprintf call would ("%s" cut to the buffer, "%lld", "%llu").

// Characters that a JSON string body cannot hold as they are, 16 a row.
// clang-format off
static const bool k_needs_escape[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // '"'
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // '\\'
};
// clang-format on

// Appends the escaped body of src, up to its first zero or its first `max`
// characters, at full length n of a text of which only the first `room`
// characters are stored. Returns the new full length; writes no terminator.
static size_t put_escaped(char *dst, size_t room, size_t n, const char *src, size_t max) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = (const unsigned char *)src;
    for (;;) {
        // A run of plain characters is copied while room lasts and only
        // counted beyond it. The zero that ends src is a control character,
        // so every run stops there.
        if (n < room) {
            size_t lim = room - n < max ? room - n : max;
            size_t i = 0;
            while (i < lim && !k_needs_escape[p[i]]) {
                dst[n + i] = (char)p[i];
                i++;
            }
            p += i;
            n += i;
            max -= i;
        }
        if (n >= room)
            while (max && !k_needs_escape[*p]) p++, n++, max--;
        if (!max || !*p) return n;
        unsigned char c = *p++;
        max--;
        char esc[6] = {'\\', (char)c, 0, 0, 0, 0};
        size_t elen = 2;
        if (c < 0x20) {
            switch (c) {
            case '\b': esc[1] = 'b'; break;
            case '\f': esc[1] = 'f'; break;
            case '\n': esc[1] = 'n'; break;
            case '\r': esc[1] = 'r'; break;
            case '\t': esc[1] = 't'; break;
            default:
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = hex[c >> 4];
                esc[5] = hex[c & 15];
                elen = 6;
            }
        }
        for (size_t i = 0; i < elen; i++, n++)
            if (n < room) dst[n] = esc[i];
    }
}

size_t utf8_cut(const char *s, size_t n) {
    const unsigned char *p = (const unsigned char *)s;
    size_t k = n;
    // At most three continuation bytes follow a lead byte.
    while (k > 0 && n - k < 3 && (p[k] & 0xC0) == 0x80) k--;
    if (k == n || p[k] < 0xC0 || p[k] >= 0xF8) return n;  // a boundary, or no lead byte
    // Cut only when the character starting at k does not end by n.
    const size_t width = p[k] >= 0xF0 ? 4 : p[k] >= 0xE0 ? 3 : 2;
    return k + width > n ? k : n;
}

// Bytes kept of a text cut to at most max bytes at its first zero: its
// length, or the UTF-8-safe cut of a longer one.
static size_t cut_len(const char *s, size_t max) {
    const size_t len = strnlen(s, max + 1);
    return len > max ? utf8_cut(s, max) : len;
}

static inline size_t put_char(char *dst, size_t room, size_t n, char c) {
    if (n < room) dst[n] = c;
    return n + 1;
}

// One pair "key":"value" with both sides escaped, at full length n; key and
// value are taken up to their first zero or kmax and vmax characters.
static size_t put_pair(char *dst, size_t room, size_t n, const char *key, size_t kmax, const char *value,
                       size_t vmax) {
    n = put_char(dst, room, n, '"');
    n = put_escaped(dst, room, n, key, kmax);
    n = put_char(dst, room, n, '"');
    n = put_char(dst, room, n, ':');
    n = put_char(dst, room, n, '"');
    n = put_escaped(dst, room, n, value, vmax);
    return put_char(dst, room, n, '"');
}

size_t json_escape(char *dst, size_t cap, const char *src) {
    size_t room = cap ? cap - 1 : 0;
    size_t n = put_escaped(dst, room, 0, src, SIZE_MAX);
    if (cap > 0) dst[n < room ? n : room] = '\0';
    return n;
}

size_t format_label_pair(char *dst, size_t cap, const char *key, const char *value) {
    size_t room = cap ? cap - 1 : 0;
    size_t n = put_pair(dst, room, 0, key, SIZE_MAX, value, SIZE_MAX);
    if (cap > 0) dst[n < room ? n : room] = '\0';
    return n;
}

// One label pair while a labels text is canonicalised. Key and value are
// zero-terminated texts in the parsed document (or, for a value that is not
// a string, in num); the pair holds their first klen and vlen bytes: at most
// 63 and 127, never part of a character.
struct pair_ref_t {
    const char *key;
    const char *value;
    size_t klen, vlen;
    char num[24];
};

// Sort order of the pairs: by key alone, as strcmp orders the cut keys.
static int cmp_kv_pairs(const pair_ref_t *a, const pair_ref_t *b) {
    const size_t n = a->klen < b->klen ? a->klen : b->klen;
    const int c = memcmp(a->key, b->key, n);
    return c ? c : (a->klen > b->klen) - (a->klen < b->klen);
}

void format_decimal(char *out, uint64_t v, bool negative) {
    char digits[24];
    uint32_t d = 0;
    do {
        digits[d++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    uint32_t n = 0;
    if (negative) out[n++] = '-';
    while (d) out[n++] = digits[--d];
    out[n] = '\0';
}

// The text of one label value as the canonical form keeps it (the same
// bytes as "%s", "%lld", "%llu" or "%g"; put_pair cuts it to 127).
static void label_value_text(yyjson_val *v, pair_ref_t *pr) {
    pr->value = pr->num;
    switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_STR:
        pr->value = yyjson_get_str(v);  // zero-terminated; up to its first NUL
        break;
    case YYJSON_TYPE_NUM:
        if (yyjson_is_sint(v)) {
            int64_t i = yyjson_get_sint(v);
            format_decimal(pr->num, i < 0 ? 0 - (uint64_t)i : (uint64_t)i, i < 0);
        } else if (yyjson_is_uint(v)) {
            format_decimal(pr->num, yyjson_get_uint(v), false);
        } else {
            snprintf(pr->num, sizeof pr->num, "%g", yyjson_get_real(v));
        }
        break;
    case YYJSON_TYPE_BOOL: pr->value = yyjson_get_bool(v) ? "true" : "false"; break;
    default: pr->value = ""; break;
    }
}

// Writes the canonical labels JSON of a labels text into out (512 bytes)
// and returns its length, or k_labels_no_memory (with "{}" in out) when the
// labels could not be read for want of memory: that is not "no labels", and
// filing the sample under the unlabelled series would put it in the wrong
// series.
static const size_t k_labels_no_memory = SIZE_MAX;

static size_t canonical_labels_len(const char *labels, char *out) {
    out[0] = '{';
    out[1] = '}';
    out[2] = '\0';
    if (!labels || !labels[0] || (labels[0] == '{' && labels[1] == '}' && !labels[2])) return 2;

    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts((char *)labels, strlen(labels), 0, nullptr, &err);
    if (!doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return k_labels_no_memory;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        return 2;
    }
    // The pairs point into the document, which is released once the text
    // is written.
    pair_ref_t pairs[VL_MAX_LABEL_PAIRS];
    uint8_t order[VL_MAX_LABEL_PAIRS];
    size_t n = 0;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    yyjson_val *k;
    while (n < VL_MAX_LABEL_PAIRS && (k = yyjson_obj_iter_next(&it))) {
        const char *ks = yyjson_get_str(k);
        // The series name comes from the name argument alone: a member
        // "__name__" would put a second name in the answers' metric objects.
        if (!ks || !ks[0] || strcmp(ks, "__name__") == 0) continue;
        pairs[n].key = ks;
        pairs[n].klen = cut_len(ks, VL_LABEL_KEY_MAX - 1);
        label_value_text(yyjson_obj_iter_get_val(k), &pairs[n]);
        pairs[n].vlen = cut_len(pairs[n].value, VL_LABEL_VALUE_MAX - 1);
        // Stable insertion into the order by key: pairs of equal keys stay
        // in document order.
        size_t j = n;
        while (j > 0 && cmp_kv_pairs(&pairs[order[j - 1]], &pairs[n]) > 0) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = (uint8_t)n;
        n++;
    }

    // Each pair is written at p with room for 511 - p characters. A pair
    // ending exactly at 509 still gets its closing brace at 510; one that
    // would end beyond leaves the text cut at 511 with no brace.
    const size_t last = VL_LABELS_JSON_MAX - 1;  // 511
    size_t p = 1, len = 2;
    for (size_t i = 0; i < n; i++) {
        const pair_ref_t &pr = pairs[order[i]];
        size_t e = put_pair(out, last, p, pr.key, pr.klen, pr.value, pr.vlen);
        if (e == last - 1) {
            out[last - 1] = '}';
            out[last] = '\0';
            len = last;
            break;
        }
        if (e > last - 1) {  // cut text
            out[last] = '\0';
            len = last;
            break;
        }
        if (i + 1 == n) {
            out[e] = '}';
            out[e + 1] = '\0';
            len = e + 1;
            break;
        }
        out[e] = ',';
        p = e + 1;
    }
    yyjson_doc_free(doc);
    return len;
}

bool canonical_labels(const char *labels, char *out) {
    return canonical_labels_len(labels, out) != k_labels_no_memory;
}

// ------------------------------------------------------------- series table

// djb2 over len bytes, four at a time: h * 33^4 + (b0 * 33^3 + b1 * 33^2 +
// b2 * 33 + b3) is four steps of h = h * 33 + b in 32-bit arithmetic, with a
// shorter chain of dependent operations.
uint32_t hash_bytes(const char *key, size_t len) {
    const unsigned char *p = (const unsigned char *)key;
    uint32_t h = 5381;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) h = h * 1185921u + (p[i] * 35937u + p[i + 1] * 1089u + p[i + 2] * 33u + p[i + 3]);
    for (; i < len; i++) h = h * 33 + p[i];
    return h;
}

uint32_t hash_key(const char *key) { return hash_bytes(key, strlen(key)); }

void count_in_order(series_t *s) {
    uint32_t run = s->count ? 1 : 0;
    while (run < s->count && s->samples[ring_index(s, run)].ts_ms <= s->samples[ring_index(s, run - 1)].ts_ms)
        run++;
    s->in_order = run;
}

// Frees every series' key and ring, and the label index over them; the
// records themselves stay.
static void free_series_memory(vorlume_db *db) {
    for (uint32_t i = 0; i < db->series_count; i++) {
        free(db->series[i].key);
        db->series[i].key = nullptr;
        free(db->series[i].samples);
        db->series[i].samples = nullptr;
    }
    index_release(&db->index);
}

int find_or_create_series(vorlume_db *db, const char *name, const char *labels) {
    if (!db || !name || !name[0]) return -1;

    char canon[VL_LABELS_JSON_MAX];
    const size_t clen = canonical_labels_len(labels, canon);
    if (clen == k_labels_no_memory) {
        set_error("out of memory reading series labels");
        return -1;
    }
    return find_or_create_canonical(db, name, canon, clen);
}

int find_or_create_canonical(vorlume_db *db, const char *name, const char *canon, size_t clen) {
    // The key "%s|%s" of name and canonical text, cut to 639 characters.
    char key[VL_KEY_MAX];
    const size_t kmax = VL_KEY_MAX - 1;
    const size_t nlen = strlen(name);
    size_t klen;
    if (nlen >= kmax) {
        memcpy(key, name, kmax);
        klen = kmax;
    } else {
        memcpy(key, name, nlen);
        key[nlen] = '|';
        size_t rest = kmax - nlen - 1;
        size_t take = clen < rest ? clen : rest;
        memcpy(key + nlen + 1, canon, take);
        klen = nlen + 1 + take;
    }
    key[klen] = '\0';

    const uint32_t start = hash_bytes(key, klen) & db->hash_mask;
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
    size_t name_len = nlen < sizeof s->name - 1 ? nlen : utf8_cut(name, sizeof s->name - 1);
    memcpy(s->name, name, name_len);  // the record is zeroed: terminated
    memcpy(s->labels_json, canon, clen + 1);
    s->key = (char *)malloc(klen + 1);
    if (s->key) memcpy(s->key, key, klen + 1);
    s->count = 0;
    s->capacity = db->ring_capacity;
    s->head = s->capacity - 1;
    s->samples = (sample_t *)calloc(s->capacity, sizeof(sample_t));
    const char *failure = nullptr;
    if (!s->samples) failure = "out of memory allocating series samples ring buffer";
    else if (!index_add_series(db, idx)) failure = "out of memory indexing series labels";
    if (failure) {
        set_error(failure);
        db->series_count--;
        free(s->key);
        s->key = nullptr;
        free(s->samples);
        s->samples = nullptr;
        return -1;
    }
    slot = start;
    while (db->hash_slots[slot] != VL_EMPTY_SLOT) slot = (slot + 1) & db->hash_mask;
    db->hash_slots[slot] = idx;
    return (int)idx;
}

// ---------------------------------------------------------- response buffer

char *out_reserve(answer_out_t *out, size_t n) {
    if (out->cap >= (uint64_t)n + 1) return out->buf;
    if (!out->growable) return nullptr;
    uint64_t cap = out->cap * 2;
    if ((uint64_t)n + 1 > cap) cap = (uint64_t)n + 1024;
    char *grown = cap <= SIZE_MAX ? (char *)realloc(out->buf, (size_t)cap) : nullptr;
    if (!grown) {
        out->grow_failed = true;
        return nullptr;
    }
    out->buf = grown;
    out->cap = cap;
    return grown;
}

const char *out_cut(answer_out_t *out, const char *text, size_t n) {
    if (!out->cut || out->cut_cap == 0) return nullptr;
    if (n > out->cut_cap - 1) n = out->cut_cap - 1;
    memcpy(out->cut, text, n);
    out->cut[n] = '\0';
    out->len = n;
    return out->cut;
}

const char *out_store(answer_out_t *out, const char *text, size_t n) {
    char *buf = out_reserve(out, n);
    if (!buf) return out_cut(out, text, n);
    memcpy(buf, text, n);
    buf[n] = '\0';
    out->len = n;
    return buf;
}

answer_out_t handle_out(vorlume_db *db) {
    answer_out_t out = {};
    if (db) {
        out.buf = db->result_buf;
        out.cap = db->result_cap;
        out.growable = true;
    }
    out.layout = VL_LAYOUT_PRETTY;
    out.cut = s_static_result;
    out.cut_cap = sizeof s_static_result;
    return out;
}

const char *handle_answer(vorlume_db *db, const answer_out_t *out, const char *answer) {
    if (db) {
        db->result_buf = out->buf;
        db->result_cap = out->cap;
    }
    if (out->grow_failed) set_error("out of memory expanding result buffer");
    return answer;
}

const char *set_result_json(vorlume_db *db, const char *text) {
    if (!text) text = "{}";
    answer_out_t out = handle_out(db);
    return handle_answer(db, &out, out_store(&out, text, strlen(text)));
}

void set_append_observer(vorlume_db *db, const append_observer_t *observer) {
    if (!db) return;
    db->observer = observer ? *observer : append_observer_t{};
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
        free_series_memory(db);
        free(db->series);
    }
    free(db->hash_slots);
    free(db->result_buf);
    free(db);
}

VORLUME_API void vorlume_clear(vorlume_db *db) {
    if (!db) return;
    free_series_memory(db);
    db->series_count = 0;
    db->total_samples = 0;
    db->latest_ts_ms = 0;
    if (db->hash_slots && db->hash_size != 0)
        memset(db->hash_slots, 0xFF, (size_t)db->hash_size * sizeof(uint32_t));
    if (db->observer.clear) db->observer.clear(db->observer.ctx);
}

VORLUME_API uint32_t vorlume_series_count(const vorlume_db *db) { return db ? db->series_count : 0; }

VORLUME_API uint64_t vorlume_total_samples(const vorlume_db *db) { return db ? db->total_samples : 0; }

VORLUME_API const char *vorlume_last_error(void) { return s_last_error; }

VORLUME_API int vorlume_append(vorlume_db *db, const char *name, const char *labels, int64_t ts_ms, double value) {
    if (!db || !name || !name[0]) {
        set_error("vorlume_append: invalid parameters");
        return -1;
    }
    if (ts_ms <= 0) ts_ms = wall_clock_seconds_ms();
    uint32_t before = db->series_count;
    int idx = find_or_create_series(db, name, labels);
    if (idx < 0) return -1;
    series_t *s = &db->series[idx];
    // The run of newest samples in time order grows by this one unless it
    // is older than the one before (an empty ring's entries are zero).
    const uint32_t run = ts_ms >= s->samples[s->head].ts_ms ? s->in_order + 1 : 1;
    s->head = s->head + 1 < s->capacity ? s->head + 1 : 0;  // head < capacity
    s->samples[s->head].ts_ms = ts_ms;
    s->samples[s->head].value = value;
    if (s->count < s->capacity) s->count++;
    s->in_order = run < s->count ? run : s->count;
    db->total_samples++;
    if (ts_ms > db->latest_ts_ms) db->latest_ts_ms = ts_ms;
    if (db->observer.sample)
        db->observer.sample(db->observer.ctx, (uint32_t)idx, s, db->series_count != before, ts_ms, value);
    return 0;
}

}  // extern "C"
