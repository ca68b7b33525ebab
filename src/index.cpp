// Label index: postings from each metric name and each stored label pair to
// the series that hold it, so that a selector with an equality test reads
// only the series of its rarest term instead of every labels text.
//
// A term is either a series name or one complete pair `"key":"value"` of a
// canonical labels text, byte for byte as stored (escaped, and only pairs
// whose closing quote lies within a text cut at 511 characters). Those are
// exactly the texts a selector's escaped pair probe finds at a pair start,
// so a series the substring test accepts always sits in the postings of
// each of its query's equality terms.
//
// Invariants kept here:
//  - a term's text is not copied: it is read from the record of the first
//    series that held it (its holder), which does not change until the
//    store is cleared, and the clear releases the whole index;
//  - each series sits once in the postings of each of its distinct terms,
//    and postings are in table order (a new series has the highest index);
//  - the term hash table has at least twice as many slots as there are
//    terms, so every probe ends at an empty slot.
//
// Costs and memory: nothing is allocated at creation; a series creation
// adds one term record (32 bytes) and about two hash slots (8 bytes) per
// term seen for the first time, and one posting (4 bytes, up to twice that
// with the slack of doubling) per term already known; postings of one or
// two series live inside the term record. At most max_series x 33 terms
// (a name and 32 pairs per series) and as many postings, so the index is
// bounded by the limits given at creation. Appends to an existing series
// never touch it.
//
// Failure: every allocation a series creation needs is made before the
// index changes. When one fails the index is left exactly as it was and
// the creation is refused, so the index always describes every series in
// the table.
#include <stdlib.h>
#include <string.h>

#include "internal.h"

static const uint16_t VL_TERM_NAME = 0xFFFF;  // off of a name term: its text is the holder's name
static const uint32_t VL_TERMS_PER_SERIES = 1 + VL_MAX_LABEL_PAIRS;
static const uint64_t VL_INITIAL_TERMS = 64;
static const uint64_t VL_INITIAL_TERM_SLOTS = 256;
static const uint32_t VL_INITIAL_POSTINGS = 4;

// ------------------------------------------------------------------- terms

static uint32_t term_hash(bool is_name, const char *text, size_t len) {
    uint32_t h = hash_bytes(text, len) ^ (is_name ? 0x9E3779B9u : 0u);
    // The slot comes from the low bits, which djb2 mixes poorly: finish
    // with a full avalanche.
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

static const char *term_text(const vorlume_db *db, const index_term_t *t) {
    const series_t *s = &db->series[t->holder];
    return t->off == VL_TERM_NAME ? s->name : s->labels_json + t->off;
}

static bool term_is(const vorlume_db *db, const index_term_t *t, uint32_t hash, bool is_name, const char *text,
                    size_t len) {
    return t->hash == hash && (t->off == VL_TERM_NAME) == is_name && t->len == len &&
           memcmp(term_text(db, t), text, len) == 0;
}

// Id of the term, or VL_EMPTY_SLOT when no series holds it.
static uint32_t find_term(const vorlume_db *db, uint32_t hash, bool is_name, const char *text, size_t len) {
    const label_index_t *ix = &db->index;
    if (!ix->slot_count) return VL_EMPTY_SLOT;
    const uint32_t mask = ix->slot_count - 1;
    for (uint32_t slot = hash & mask;; slot = (slot + 1) & mask) {
        uint32_t id = ix->slots[slot];
        if (id == VL_EMPTY_SLOT || term_is(db, &ix->terms[id], hash, is_name, text, len)) return id;
    }
}

const uint32_t *term_postings(const index_term_t *t) { return t->cap ? t->postings.many : t->postings.one; }

const index_term_t *index_find(const vorlume_db *db, bool is_name, const char *text, size_t len) {
    if (!db || len > UINT16_MAX) return nullptr;
    uint32_t id = find_term(db, term_hash(is_name, text, len), is_name, text, len);
    return id == VL_EMPTY_SLOT ? nullptr : &db->index.terms[id];
}

size_t labels_pairs(const char *labels, uint16_t *off, uint16_t *len) {
    // A quoted text from p, its escapes taken whole; the position of its
    // closing quote, or 0 when the text ends first.
    auto string_end = [labels](size_t p) -> size_t {
        for (p++; labels[p] != '"'; p++) {
            if (!labels[p]) return 0;
            if (labels[p] == '\\' && !labels[++p]) return 0;
        }
        return p;
    };
    size_t n = 0;
    if (labels[0] != '{') return 0;
    for (size_t p = 1; n < VL_MAX_LABEL_PAIRS && labels[p] == '"';) {
        const size_t key_end = string_end(p);
        if (!key_end || labels[key_end + 1] != ':' || labels[key_end + 2] != '"') break;
        const size_t value_end = string_end(key_end + 2);
        if (!value_end) break;
        off[n] = (uint16_t)p;
        len[n] = (uint16_t)(value_end + 1 - p);
        n++;
        if (labels[value_end + 1] != ',') break;
        p = value_end + 2;
    }
    return n;
}

// ----------------------------------------------------------------- growth

// Room for `more` new terms in the term records and the hash table.
static bool reserve_terms(label_index_t *ix, uint32_t more) {
    const uint64_t want = (uint64_t)ix->term_count + more;
    if (want > ix->term_cap) {
        uint64_t cap = ix->term_cap ? 2ull * ix->term_cap : VL_INITIAL_TERMS;
        if (cap < want) cap = want;
        if (cap > (1ull << 30)) return false;
        void *grown = realloc(ix->terms, (size_t)cap * sizeof(index_term_t));
        if (!grown) return false;
        ix->terms = (index_term_t *)grown;
        ix->term_cap = (uint32_t)cap;
    }
    if (2 * want <= ix->slot_count) return true;
    uint64_t size = ix->slot_count ? 2ull * ix->slot_count : VL_INITIAL_TERM_SLOTS;
    while (size < 2 * want) size *= 2;
    if (size > (1ull << 31)) return false;
    uint32_t *slots = (uint32_t *)malloc((size_t)size * sizeof(uint32_t));
    if (!slots) return false;
    memset(slots, 0xFF, (size_t)size * sizeof(uint32_t));
    const uint32_t mask = (uint32_t)size - 1;
    for (uint32_t id = 0; id < ix->term_count; id++) {
        uint32_t slot = ix->terms[id].hash & mask;
        while (slots[slot] != VL_EMPTY_SLOT) slot = (slot + 1) & mask;
        slots[slot] = id;
    }
    free(ix->slots);
    ix->slots = slots;
    ix->slot_count = (uint32_t)size;
    return true;
}

// Room for one more posting in a term's list.
static bool reserve_posting(index_term_t *t) {
    if (t->cap ? t->count < t->cap : t->count < 2) return true;
    const uint32_t cap = t->cap ? 2 * t->cap : VL_INITIAL_POSTINGS;  // count < 2^30: no overflow
    if (!t->cap) {
        uint32_t *list = (uint32_t *)malloc((size_t)cap * sizeof(uint32_t));
        if (!list) return false;
        memcpy(list, t->postings.one, sizeof t->postings.one);
        t->postings.many = list;
    } else {
        uint32_t *list = (uint32_t *)realloc(t->postings.many, (size_t)cap * sizeof(uint32_t));
        if (!list) return false;
        t->postings.many = list;
    }
    t->cap = cap;
    return true;
}

// ------------------------------------------------------------ adding series

bool index_add_series(vorlume_db *db, uint32_t idx) {
    label_index_t *ix = &db->index;
    const series_t *s = &db->series[idx];

    // The distinct terms of the series: its name, then its complete pairs.
    struct planned_t {
        uint32_t hash;
        uint32_t id;  // existing term, or VL_EMPTY_SLOT for a new one
        uint16_t off, len;
    } plan[VL_TERMS_PER_SERIES];
    uint16_t off[VL_MAX_LABEL_PAIRS], len[VL_MAX_LABEL_PAIRS];
    const size_t pairs = labels_pairs(s->labels_json, off, len);
    uint32_t n = 0, fresh = 0;
    for (size_t k = 0; k <= pairs; k++) {
        const bool is_name = k == 0;
        const char *text = is_name ? s->name : s->labels_json + off[k - 1];
        const size_t tlen = is_name ? strlen(s->name) : len[k - 1];
        const uint32_t hash = term_hash(is_name, text, tlen);
        bool repeated = false;  // a pair stored twice in one text counts once
        for (uint32_t j = 1; j < n && !repeated; j++)
            repeated = plan[j].hash == hash && plan[j].len == tlen &&
                       memcmp(s->labels_json + plan[j].off, text, tlen) == 0;
        if (repeated) continue;
        planned_t &p = plan[n++];
        p.hash = hash;
        p.off = is_name ? VL_TERM_NAME : off[k - 1];
        p.len = (uint16_t)tlen;
        p.id = find_term(db, hash, is_name, text, tlen);
        if (p.id == VL_EMPTY_SLOT) fresh++;
    }

    // Every allocation first; a failure leaves the index unchanged.
    if (fresh && !reserve_terms(ix, fresh)) return false;
    for (uint32_t j = 0; j < n; j++)
        if (plan[j].id != VL_EMPTY_SLOT && !reserve_posting(&ix->terms[plan[j].id])) return false;

    const uint32_t mask = ix->slot_count - 1;
    for (uint32_t j = 0; j < n; j++) {
        const planned_t &p = plan[j];
        if (p.id == VL_EMPTY_SLOT) {
            const uint32_t id = ix->term_count++;
            index_term_t *t = &ix->terms[id];
            t->hash = p.hash;
            t->holder = idx;
            t->off = p.off;
            t->len = p.len;
            t->count = 1;
            t->cap = 0;
            t->postings.one[0] = idx;
            t->postings.one[1] = VL_EMPTY_SLOT;
            uint32_t slot = p.hash & mask;
            while (ix->slots[slot] != VL_EMPTY_SLOT) slot = (slot + 1) & mask;
            ix->slots[slot] = id;
        } else {
            index_term_t *t = &ix->terms[p.id];
            (t->cap ? t->postings.many : t->postings.one)[t->count++] = idx;
        }
        ix->posting_count++;
    }
    return true;
}

void index_release(label_index_t *ix) {
    for (uint32_t id = 0; id < ix->term_count; id++)
        if (ix->terms[id].cap) free(ix->terms[id].postings.many);
    free(ix->terms);
    free(ix->slots);
    memset(ix, 0, sizeof *ix);
}
