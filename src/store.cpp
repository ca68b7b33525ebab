// Store core: the handle and its limits, the series table with its hash
// index (series are keyed by their canonical label texts, see labels.cpp),
// the sample rings, the last-error text and the response buffer through
// which every JSON answer is handed out.
//
// Invariants kept here:
//  - the hash index has at least twice as many slots as the table has
//    records, so at most half of them are ever occupied and every probe
//    ends at an empty slot;
//  - each index below series_count sits in exactly one slot; records at
//    series_count and beyond hold no heap memory;
//  - a ring write is constant-time and allocates nothing, and keeps count
//    of the newest samples that were appended in time order, over which
//    queries seek by bisection instead of walking;
//  - each series keeps the first labels text it was appended under, and the
//    raw-text cache (raw_slots, an open-addressing table by the hash of name
//    and text) points at it: an append whose name and labels text equal a cached pair
//    byte for byte is filed under that series without reading the text, as
//    the same text always canonicalises to the same key. An append to an
//    existing series then allocates nothing; a miss costs the labels parse;
//  - the same cache finds a series appended to by pairs: an entry under
//    the hash of its name and label views, which pairs equal to those views
//    in order hit without the canonical text being written. A series has
//    one entry at most, of either kind;
//  - a series' labels are read into its label views once, when it is
//    created (labels.cpp), and freed with it;
//  - every series in the table is in the label index (index.cpp): a series
//    whose postings find no memory is not created.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "internal.h"

// ------------------------------------------------------------ process-wide

static char s_last_error[VL_ERROR_MAX];
static vl_error_t s_last_error_code = VL_ERR_NONE;
static char s_static_result[VL_STATIC_RESULT_MAX] = "{}";

const char k_missing_query_body[] =
    "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"missing query parameter\"}";
const char k_parse_error_body[] =
    "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"parse error: invalid PromQL\"}";

void set_failure(vl_error_t code, const char *msg) {
    snprintf(s_last_error, sizeof s_last_error, "%s", msg ? msg : "");
    s_last_error_code = code;
}

void set_error(const char *msg) { set_failure(VL_ERR_NONE, msg); }

vl_error_t last_error_code(void) { return s_last_error_code; }

int64_t wall_clock_seconds_ms(void) { return (int64_t)time(nullptr) * 1000; }

// ------------------------------------------------------------- series table

void count_in_order(series_t *s) {
    uint32_t run = s->count ? 1 : 0;
    while (run < s->count && s->samples[ring_index(s, run)].ts_ms <= s->samples[ring_index(s, run - 1)].ts_ms)
        run++;
    s->in_order = run;
}

// Frees what a series record holds; the record itself stays.
static void free_series_record(series_t *s) {
    free(s->key);
    s->key = nullptr;
    free(s->samples);
    s->samples = nullptr;
    free(s->labels);
    s->labels = nullptr;
    s->label_count = 0;
    if (s->raw_labels != s->labels_json) free(s->raw_labels);
    s->raw_labels = nullptr;
    s->pairs_cached = false;
}

// Frees every series' memory, and the label index over them; the records
// themselves stay.
static void free_series_memory(vorlume_db *db) {
    for (uint32_t i = 0; i < db->series_count; i++) free_series_record(&db->series[i]);
    index_release(&db->index);
}

int find_or_create_series(vorlume_db *db, const char *name, const char *labels) {
    if (!db || !name || !name[0]) return -1;

    char canon[VL_LABELS_JSON_MAX];
    const size_t clen = canonical_labels_len(labels, canon);
    if (clen == VL_LABELS_NO_MEMORY) {
        set_failure(VL_ERR_NO_MEMORY, "out of memory reading series labels");
        return -1;
    }
    return find_or_create_canonical(db, name, canon, clen);
}

int find_or_create_pairs(vorlume_db *db, const char *name, const label_arg_t *pairs, size_t n) {
    if (!db || !name || !name[0]) return -1;
    char canon[VL_LABELS_JSON_MAX];
    const size_t clen = canonical_labels_of_pairs(pairs, n, canon);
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
        set_failure(VL_ERR_TABLE_FULL, "series table full");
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
    else if (!make_label_views(s)) failure = "out of memory reading series labels";
    else if (!index_add_series(db, idx)) failure = "out of memory indexing series labels";
    if (failure) {
        set_failure(VL_ERR_NO_MEMORY, failure);
        db->series_count--;
        free_series_record(s);
        return -1;
    }
    slot = start;
    while (db->hash_slots[slot] != VL_EMPTY_SLOT) slot = (slot + 1) & db->hash_mask;
    db->hash_slots[slot] = idx;
    return (int)idx;
}

// The raw-text cache's hash of a name and labels text.
static uint32_t raw_hash(const char *name, size_t nlen, const char *labels, size_t llen) {
    uint32_t h = hash_bytes(labels, llen) ^ (hash_bytes(name, nlen) * 0x9E3779B1u);
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    return h;
}

// find_or_create_series through the raw-text cache. A name that the record
// would cut is not cached: the record could not tell it from another; nor is
// a labels text of 65535 characters or more. The cache holds one entry per
// series at most, so it is at most half full and every probe ends at an empty
// slot, as in the series hash index. Lengths are compared before bytes, so
// that no comparison reads past the shorter text.
int find_or_create_cached(vorlume_db *db, const char *name, const char *labels) {
    size_t nlen, llen;
    if (!db->raw_slots || !labels || (nlen = strlen(name)) >= VL_NAME_MAX || (llen = strlen(labels)) >= UINT16_MAX)
        return find_or_create_series(db, name, labels);
    const uint32_t h = raw_hash(name, nlen, labels, llen);
    uint32_t slot = h & db->hash_mask;
    for (uint64_t e; (e = db->raw_slots[slot]) != VL_EMPTY_RAW_SLOT; slot = (slot + 1) & db->hash_mask) {
        if ((uint32_t)(e >> 32) != h) continue;
        const series_t *s = &db->series[(uint32_t)e];
        if (s->raw_labels && s->raw_len == llen && memcmp(s->raw_labels, labels, llen) == 0 &&
            memcmp(s->name, name, nlen + 1) == 0)
            return (int)(uint32_t)e;
    }
    const int idx = find_or_create_series(db, name, labels);
    if (idx < 0) return idx;
    series_t *s = &db->series[idx];
    // A series without its key cannot be found again; it is not cached
    // either, so that the next append makes what it always made. A series
    // keeps the first text it was cached under.
    if (!s->key || s->raw_labels || s->pairs_cached) return idx;
    if (llen < VL_LABELS_JSON_MAX && memcmp(labels, s->labels_json, llen + 1) == 0) {
        s->raw_labels = s->labels_json;  // a canonical text is its own copy
    } else {
        char *copy = (char *)malloc(llen + 1);
        if (!copy) return idx;  // uncached: the next append reads the text again
        memcpy(copy, labels, llen + 1);
        s->raw_labels = copy;
    }
    s->raw_len = (uint16_t)llen;
    db->raw_slots[slot] = (uint64_t)h << 32 | (uint32_t)idx;
    return idx;
}

// The cache's hash of a name and label pairs: what pairs_hash gives for
// given pairs equals what it gives for a series' views of the same bytes.
static uint32_t pair_mix(uint32_t h, const char *text, size_t len) {
    return (h ^ hash_bytes(text, len)) * 0x9E3779B1u + (uint32_t)len;
}

static uint32_t pairs_hash_end(uint32_t h) {
    h ^= 0x5bd1e995u;  // apart from the hashes of texts
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    return h;
}

// True when the pairs are the series' label views, in order and byte for
// byte, and the series' labels are whole: then they canonicalise to its
// text, and find its key.
static bool pairs_are_views(const series_t *s, const label_arg_t *pairs, size_t n) {
    if (!s->labels_whole || s->label_count != n) return false;
    for (size_t i = 0; i < n; i++) {
        const label_view_t &v = s->labels[i];
        if (v.klen != pairs[i].klen || v.vlen != pairs[i].vlen ||
            memcmp(label_key(s, (uint32_t)i), pairs[i].key, v.klen) != 0 ||
            memcmp(label_value(s, (uint32_t)i), pairs[i].value, v.vlen) != 0)
            return false;
    }
    return true;
}

// find_or_create_pairs through the cache. A name that the record would
// cut is not cached, as for texts; nor are more pairs than a series holds.
static int find_or_create_pairs_cached(vorlume_db *db, const char *name, const label_arg_t *pairs, size_t n) {
    size_t nlen;
    if (!db->raw_slots || n > VL_MAX_LABEL_PAIRS || (nlen = strlen(name)) >= VL_NAME_MAX)
        return find_or_create_pairs(db, name, pairs, n);
    uint32_t h = hash_bytes(name, nlen);
    for (size_t i = 0; i < n; i++)
        h = pair_mix(pair_mix(h, pairs[i].key, pairs[i].klen), pairs[i].value, pairs[i].vlen);
    h = pairs_hash_end(h);
    uint32_t slot = h & db->hash_mask;
    for (uint64_t e; (e = db->raw_slots[slot]) != VL_EMPTY_RAW_SLOT; slot = (slot + 1) & db->hash_mask) {
        if ((uint32_t)(e >> 32) != h) continue;
        const series_t *s = &db->series[(uint32_t)e];
        if (s->pairs_cached && memcmp(s->name, name, nlen + 1) == 0 && pairs_are_views(s, pairs, n))
            return (int)(uint32_t)e;
    }
    const int idx = find_or_create_pairs(db, name, pairs, n);
    if (idx < 0) return idx;
    series_t *s = &db->series[idx];
    // Cached only under pairs that are its views: any other pairs that find
    // it (unsorted, cut) are canonicalised at each append.
    if (!s->key || s->raw_labels || s->pairs_cached || !pairs_are_views(s, pairs, n)) return idx;
    s->pairs_cached = true;
    db->raw_slots[slot] = (uint64_t)h << 32 | (uint32_t)idx;
    return idx;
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
    if (out->grow_failed) set_failure(VL_ERR_NO_MEMORY, "out of memory expanding result buffer");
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

void append_to_series(vorlume_db *db, uint32_t idx, bool created, int64_t ts_ms, double value) {
    if (ts_ms <= 0) ts_ms = wall_clock_seconds_ms();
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
    if (db->observer.sample) db->observer.sample(db->observer.ctx, idx, s, created, ts_ms, value);
}

int find_for_append(vorlume_db *db, const char *name, const char *labels, bool *created) {
    *created = false;
    if (!db || !name || !name[0]) {
        set_failure(VL_ERR_INVALID, "vorlume_append: invalid parameters");
        return -1;
    }
    const uint32_t before = db->series_count;
    int idx = find_or_create_cached(db, name, labels);
    *created = idx >= 0 && db->series_count != before;
    return idx;
}

int find_for_append_pairs(vorlume_db *db, const char *name, const label_arg_t *pairs, size_t n, bool *created) {
    *created = false;
    if (!db || !name || !name[0]) {
        set_failure(VL_ERR_INVALID, "vorlume_append: invalid parameters");
        return -1;
    }
    const uint32_t before = db->series_count;
    int idx = find_or_create_pairs_cached(db, name, pairs, n);
    *created = idx >= 0 && db->series_count != before;
    return idx;
}

// ------------------------------------------------------- exported operations

extern "C" {

VORLUME_API vorlume_db *vorlume_create(uint32_t max_series, uint32_t ring_capacity) {
    if (max_series == 0) max_series = VL_DEFAULT_MAX_SERIES;
    if (ring_capacity == 0) ring_capacity = VL_DEFAULT_RING_CAPACITY;
    if (max_series > (uint32_t)VL_MAX_SERIES_LIMIT) {
        set_failure(VL_ERR_LIMIT, "vorlume_create: series limit above 1073741824");
        return nullptr;
    }
    vorlume_db *db = (vorlume_db *)calloc(1, sizeof *db);
    if (!db) {
        set_failure(VL_ERR_NO_MEMORY, "vorlume_create: out of memory allocating db structure");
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
        set_failure(VL_ERR_NO_MEMORY, "vorlume_create: out of memory allocating series table");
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
        set_failure(VL_ERR_NO_MEMORY, "vorlume_create: out of memory allocating hash table");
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
    // Without the raw-text cache appends are only slower.
    db->raw_slots = (uint64_t *)malloc((size_t)size * sizeof(uint64_t));
    if (db->raw_slots) memset(db->raw_slots, 0xFF, (size_t)size * sizeof(uint64_t));
    return db;
}

VORLUME_API void vorlume_free(vorlume_db *db) {
    if (!db) return;
    if (db->series) {
        free_series_memory(db);
        free(db->series);
    }
    free(db->hash_slots);
    free(db->raw_slots);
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
    if (db->raw_slots) memset(db->raw_slots, 0xFF, (size_t)db->hash_size * sizeof(uint64_t));
    if (db->observer.clear) db->observer.clear(db->observer.ctx);
}

VORLUME_API uint32_t vorlume_series_count(const vorlume_db *db) { return db ? db->series_count : 0; }

VORLUME_API uint64_t vorlume_total_samples(const vorlume_db *db) { return db ? db->total_samples : 0; }

VORLUME_API const char *vorlume_last_error(void) { return s_last_error; }

VORLUME_API int vorlume_append(vorlume_db *db, const char *name, const char *labels, int64_t ts_ms, double value) {
    bool created;
    int idx = find_for_append(db, name, labels, &created);
    if (idx < 0) return -1;
    append_to_series(db, (uint32_t)idx, created, ts_ms, value);
    return 0;
}

}  // extern "C"
