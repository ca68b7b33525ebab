// Consistency checks of a store handle, for tests and fuzzers. Nothing here
// runs on the library's own paths.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

// Checks a store handle from the outside in and stops at the first broken rule, leaving the reason
// in the caller's buffer. check_invariants goes from the handle's counters and hash slots to the
// raw-text cache, then to each series' ring, texts, label views and key, and ends in check_index
// for the label index. The order matters, because later steps index arrays and call strlen on the
// strength of bounds and terminators that earlier steps have tested. labels_shape and holds only
// answer a question; their callers turn a bad answer into a message through fail, whose constant
// -1 lets a check report and return in one statement.
static int fail(char *why, size_t cap, const char *fmt, ...) {
    // A null why or a zero cap loses only the message; the result is still -1.
    if (why && cap) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, cap, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// Canonical labels text: "{}", or an object of at most 32 string members
// with keys of 1..63 and values of at most 127 bytes; a text cut at 511
// characters need not read back. Byte cuts may split a UTF-8 sequence, so
// the shape is read without validating the encoding. Null when it holds,
// else what is wrong.
static const char *labels_shape(const char *text) {
    size_t len = strlen(text);
    // An empty text fails here too, since its first character is the terminator.
    if (text[0] != '{') return "do not begin with a brace";
    if (len == VL_LABELS_JSON_MAX - 1 && text[len - 1] != '}') return nullptr;  // cut
    yyjson_doc *doc = yyjson_read(text, len, YYJSON_READ_ALLOW_INVALID_UNICODE);
    // A cut text can happen to end in a brace that belongs to a key or value, so it gets past the
    // test above and then fails to parse. At full length that is accepted; in a shorter text it is
    // an error.
    if (!doc) return len == VL_LABELS_JSON_MAX - 1 ? nullptr : "do not read back";
    const char *bad = nullptr;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root) || yyjson_obj_size(root) > VL_MAX_LABEL_PAIRS)
        bad = "are not an object of up to 32 pairs";
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    // bad is tested before the iterator moves, so the first fault found is the one reported, and a
    // root that is not an object is never walked.
    for (yyjson_val *k; !bad && (k = yyjson_obj_iter_next(&it));) {
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        if (yyjson_get_len(k) == 0 || yyjson_get_len(k) >= VL_LABEL_KEY_MAX) bad = "hold a key of a wrong length";
        else if (!yyjson_is_str(v) || yyjson_get_len(v) >= VL_LABEL_VALUE_MAX)
            bad = "hold a value that is not a short string";
    }
    // bad points at a string literal, not into the document, so it stays valid after the free.
    yyjson_doc_free(doc);
    return bad;
}

// Binary search for the first posting not below idx, so the postings must already be ascending;
// check_index proves that for every term before it calls this. With postings 2, 5, 9 and idx 5, hi
// drops to 1, lo rises to 1, and p[1] matches.
static bool holds(const index_term_t *t, uint32_t idx) {
    const uint32_t *p = term_postings(t);
    uint32_t lo = 0, hi = t->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (p[mid] < idx) lo = mid + 1;
        else hi = mid;
    }
    // lo equals count when every posting is below idx, so the bound is tested before the read.
    return lo < t->count && p[lo] == idx;
}

// The label index: every term well-formed, found by its own text, with
// ascending postings below series_count; every series in the postings of
// its name and of each of its complete pairs; and no posting besides
// those (the totals agree, and a series sits once in a term).
static int check_index(const vorlume_db *db, char *why, size_t cap) {
    const label_index_t *ix = &db->index;
    if (ix->term_count > ix->term_cap)
        return fail(why, cap, "index holds %u terms in %u records", ix->term_count, ix->term_cap);
    // The slot count must be a power of two and at least twice the term count: 5 terms need 10,
    // hence 16 slots. Zero slots pass with zero terms. The product is taken in 64 bits so that a
    // large term count cannot wrap.
    if (ix->slot_count & (ix->slot_count - 1) || (uint64_t)ix->slot_count < 2ull * ix->term_count)
        return fail(why, cap, "index has %u slots for %u terms", ix->slot_count, ix->term_count);
    if (db->series_count == 0 && (ix->term_count || ix->posting_count))
        return fail(why, cap, "index of an empty store holds %u terms", ix->term_count);
    uint32_t occupied = 0;
    for (uint32_t i = 0; i < ix->slot_count; i++) {
        if (ix->slots[i] == VL_EMPTY_SLOT) continue;
        occupied++;
        if (ix->slots[i] >= ix->term_count)
            return fail(why, cap, "index slot %u holds term %u of %u", i, ix->slots[i], ix->term_count);
    }
    // Equal counts alone would allow one term in two slots and another in none; the lookup of each
    // term by its own text below tests that separately.
    if (occupied != ix->term_count) return fail(why, cap, "%u index slots for %u terms", occupied, ix->term_count);
    uint64_t postings = 0;
    for (uint32_t id = 0; id < ix->term_count; id++) {
        const index_term_t *t = &ix->terms[id];
        // With cap 0 a term may hold one or two postings, otherwise up to cap. A term without
        // postings is refused, which also makes the read of p[0] below valid.
        if (t->count == 0 || (t->cap ? t->count > t->cap : t->count > 2))
            return fail(why, cap, "term %u holds %u postings with capacity %u", id, t->count, t->cap);
        if (t->holder >= db->series_count) return fail(why, cap, "term %u held by series %u", id, t->holder);
        const series_t *h = &db->series[t->holder];
        // An offset of 0xFFFF marks a term whose text is the holder's name; other offsets point
        // into the holder's labels text.
        const bool is_name = t->off == 0xFFFF;
        // An offset outside the labels array is replaced by 0 only to keep the pointer inside it.
        // The next check uses the real offset and still rejects the term.
        const char *text = is_name ? h->name : h->labels_json + (t->off < VL_LABELS_JSON_MAX ? t->off : 0);
        if (is_name ? strlen(text) != t->len : t->off + (size_t)t->len > strlen(h->labels_json))
            return fail(why, cap, "term %u lies outside its holder's texts", id);
        // Comparing pointers also catches two terms of equal text, since one lookup cannot return
        // both.
        if (index_find(db, is_name, text, t->len) != t) return fail(why, cap, "term %u not found by its text", id);
        const uint32_t *p = term_postings(t);
        // Together with the ascending order checked next, this makes the holder the lowest series
        // index in the term.
        if (p[0] != t->holder) return fail(why, cap, "term %u is not held first by its holder", id);
        // The comparison is strict, so a series listed twice in one term fails as well.
        for (uint32_t k = 0; k < t->count; k++)
            if (p[k] >= db->series_count || (k && p[k] <= p[k - 1]))
                return fail(why, cap, "term %u postings not ascending below series_count", id);
        postings += t->count;
    }
    if (postings != ix->posting_count)
        return fail(why, cap, "index counts %llu postings, its terms hold %llu",
                    (unsigned long long)ix->posting_count, (unsigned long long)postings);
    // Counts the postings the series call for. Each one is looked up as it is counted, so if the
    // totals then agree, the index has no room for a stray posting.
    uint64_t expected = 0;
    for (uint32_t i = 0; i < db->series_count; i++) {
        const series_t *s = &db->series[i];
        const index_term_t *t = index_find(db, true, s->name, strlen(s->name));
        if (!t || !holds(t, i)) return fail(why, cap, "series %u missing from the postings of its name", i);
        expected++;
        uint16_t off[VL_MAX_LABEL_PAIRS], len[VL_MAX_LABEL_PAIRS];
        const size_t n = labels_pairs(s->labels_json, off, len);
        for (size_t k = 0; k < n; k++) {
            t = index_find(db, false, s->labels_json + off[k], len[k]);
            if (!t || !holds(t, i)) return fail(why, cap, "series %u missing from the postings of a pair", i);
            // A pair that occurs twice in one text yields a single posting. A series with pairs
            // a=1, a=1, b=2 therefore adds 3: its name and two distinct pairs. Equal keys with
            // different values count separately.
            bool repeated = false;
            for (size_t j = 0; j < k && !repeated; j++)
                repeated = len[j] == len[k] &&
                           memcmp(s->labels_json + off[j], s->labels_json + off[k], len[k]) == 0;
            expected += !repeated;
        }
    }
    if (expected != postings)
        return fail(why, cap, "index holds %llu postings, the series %llu", (unsigned long long)postings,
                    (unsigned long long)expected);
    return 0;
}

// Returns 0 when everything holds and -1 otherwise, with why emptied first so that it stays empty
// on success. A null handle passes. An expected_total of UINT64_MAX skips the comparison with
// total_samples.
int check_invariants(const vorlume_db *db, uint64_t expected_total, char *why, size_t cap) {
    if (why && cap) why[0] = '\0';
    if (!db) return 0;
    if (db->series_count > db->max_series)
        return fail(why, cap, "series_count %u above max_series %u", db->series_count, db->max_series);
    // Masking replaces a modulo only for a power of two: size 8 with mask 7 passes, while size 12
    // with mask 11 leaves a common bit and fails.
    if (db->hash_size == 0 || (db->hash_size & db->hash_mask) != 0 || db->hash_mask != db->hash_size - 1)
        return fail(why, cap, "hash size %u with mask %u", db->hash_size, db->hash_mask);
    if ((uint64_t)db->hash_size < 2ull * db->max_series)
        return fail(why, cap, "hash size %u below twice max_series %u", db->hash_size, db->max_series);
    if (expected_total != UINT64_MAX && db->total_samples != expected_total)
        return fail(why, cap, "total_samples %llu, expected %llu", (unsigned long long)db->total_samples,
                    (unsigned long long)expected_total);

    // Each index below series_count sits in exactly one slot.
    uint8_t *seen = (uint8_t *)calloc(db->series_count ? db->series_count : 1, 1);
    if (!seen) return fail(why, cap, "out of memory while checking");
    uint32_t occupied = 0;
    int rc = 0;
    // Faults in these two loops set rc instead of returning, so that seen is freed in one place.
    for (uint32_t i = 0; i < db->hash_size && rc == 0; i++) {
        uint32_t idx = db->hash_slots[i];
        if (idx == VL_EMPTY_SLOT) continue;
        occupied++;
        // The bound comes first because idx is used as an index into seen.
        if (idx >= db->series_count)
            rc = fail(why, cap, "slot %u holds index %u beyond series_count %u", i, idx, db->series_count);
        else if (seen[idx]++) rc = fail(why, cap, "index %u held by more than one slot", idx);
    }
    for (uint32_t i = 0; i < db->series_count && rc == 0; i++)
        if (!seen[i]) rc = fail(why, cap, "index %u held by no slot", i);
    free(seen);
    if (rc) return rc;
    if (occupied > db->hash_size / 2) return fail(why, cap, "%u of %u slots occupied", occupied, db->hash_size);
    // The raw-text cache: an entry per series that keeps its first text or
    // is cached by its pairs, each pointing at a series that is.
    uint32_t cached = 0, keeping = 0;
    // Without a cache the loop does not run and cached stays 0, so the count below then demands
    // that no series is marked as cached.
    for (uint32_t i = 0; db->raw_slots && i < db->hash_size; i++) {
        const uint64_t e = db->raw_slots[i];
        if (e == VL_EMPTY_RAW_SLOT) continue;
        cached++;
        // The low 32 bits of an entry are the series index. The two negations are equal when both
        // marks are set or neither is, so a series must have exactly one of them.
        if ((uint32_t)e >= db->series_count ||
            !db->series[(uint32_t)e].raw_labels == !db->series[(uint32_t)e].pairs_cached)
            return fail(why, cap, "raw-text slot %u points at series %u, which keeps no text", i, (uint32_t)e);
    }
    for (uint32_t i = 0; i < db->series_count; i++)
        keeping += db->series[i].raw_labels != nullptr || db->series[i].pairs_cached;
    if (cached != keeping)
        return fail(why, cap, "%u raw-text entries for %u series that keep a text", cached, keeping);

    uint64_t kept = 0;
    for (uint32_t i = 0; i < db->series_count; i++) {
        const series_t *s = &db->series[i];
        if (!s->samples) return fail(why, cap, "series %u has no ring", i);
        // A nonzero capacity is also what the modulo below relies on. There, with capacity 4, an
        // empty ring must have its head at 3 and a ring of 3 samples at 2.
        if (s->capacity == 0 || s->count > s->capacity || s->head >= s->capacity)
            return fail(why, cap, "series %u ring head %u count %u capacity %u", i, s->head, s->count,
                        s->capacity);
        if (s->capacity != db->ring_capacity)
            return fail(why, cap, "series %u ring capacity %u, handle's %u", i, s->capacity, db->ring_capacity);
        // A ring fills from entry 0, so until it is full its newest entry is count - 1.
        if (s->count < s->capacity && s->head != (s->count + s->capacity - 1) % s->capacity)
            return fail(why, cap, "series %u ring head %u with count %u", i, s->head, s->count);
        if (s->in_order > s->count)
            return fail(why, cap, "series %u has %u samples in order of %u", i, s->in_order, s->count);
        // Position 0 is the newest sample, so times may not rise as j grows; equal times pass. A
        // run of 0 or 1 samples has nothing to compare.
        for (uint32_t j = 1; j < s->in_order; j++)
            if (s->samples[ring_index(s, j)].ts_ms > s->samples[ring_index(s, j - 1)].ts_ms)
                return fail(why, cap, "series %u sample %u of its run in time order is newer than the one after",
                            i, j);
        kept += s->count;
        // Must precede the strlen calls on these arrays, here and in check_index, which would
        // otherwise run past an unterminated one.
        if (memchr(s->name, 0, sizeof s->name) == nullptr ||
            memchr(s->labels_json, 0, sizeof s->labels_json) == nullptr)
            return fail(why, cap, "series %u has an unterminated text", i);
        if (!s->name[0]) return fail(why, cap, "series %u has an empty name", i);
        if (const char *bad = labels_shape(s->labels_json))
            return fail(why, cap, "series %u labels %s: %s", i, bad, s->labels_json);
        // The label views: one block, each text terminated where its length
        // says; a whole text has a view for every pair it holds.
        if ((s->labels == nullptr) != (s->label_count == 0) || s->label_count > VL_MAX_LABEL_PAIRS)
            return fail(why, cap, "series %u has %u label views in %s block", i, s->label_count,
                        s->labels ? "a" : "no");
        for (uint32_t j = 0; j < s->label_count; j++) {
            const label_view_t *lv = &s->labels[j];
            const char *key = label_key(s, j), *value = label_value(s, j);
            // Offsets count from the start of the block, so a text may not begin inside the array
            // of views. Testing both the terminator and strlen rejects a wrong length as well as a
            // zero byte inside a text.
            if (lv->key_at < s->label_count * sizeof(label_view_t) ||
                lv->value_at < s->label_count * sizeof(label_view_t) || key[lv->klen] || value[lv->vlen] ||
                strlen(key) != lv->klen || strlen(value) != lv->vlen)
                return fail(why, cap, "series %u label view %u is not its texts' length", i, j);
        }
        // A text that was cut has views only for the pairs that read back, so the numbers are
        // compared for whole texts alone.
        if (s->labels_whole) {
            uint16_t off[VL_MAX_LABEL_PAIRS], len[VL_MAX_LABEL_PAIRS];
            if (labels_pairs(s->labels_json, off, len) != s->label_count)
                return fail(why, cap, "series %u has %u label views of another number of pairs", i,
                            s->label_count);
        }
        if ((s->raw_labels || s->pairs_cached) && !s->key)
            return fail(why, cap, "series %u without a key is cached", i);
        // Views of a cut text lack pairs, so only a series with whole labels may be cached by
        // them.
        if (s->pairs_cached && (!s->labels_whole || !db->raw_slots))
            return fail(why, cap, "series %u is cached by pairs it may not hold whole", i);
        if (s->raw_labels && !db->raw_slots) return fail(why, cap, "series %u is cached without a cache", i);
        for (uint32_t j = 0; j < s->count; j++)
            if (s->samples[ring_index(s, j)].ts_ms > db->latest_ts_ms)
                return fail(why, cap, "series %u holds a sample later than latest_ts_ms", i);
        if (s->key) {
            // The key is the full name, "|" and the labels text, cut at 639.
            size_t nlen = strlen(s->name), klen = strlen(s->key), llen = strlen(s->labels_json);
            if (klen >= VL_KEY_MAX || strncmp(s->key, s->name, nlen) != 0)
                return fail(why, cap, "series %u key does not begin with its name", i);
            // The labels are located from the end of the key, because s->name need not be the full
            // name. For "cpu|{}" klen is 6 and llen 2, so the bar is at 3 and the labels start at
            // 4. Testing klen against llen + 1 first keeps the subtraction from wrapping. A key of
            // 639 characters may have lost its tail and is not compared.
            if (klen < VL_KEY_MAX - 1 && (klen < llen + 1 || s->key[klen - llen - 1] != '|' ||
                                          strcmp(s->key + klen - llen, s->labels_json) != 0))
                return fail(why, cap, "series %u key does not end in its labels", i);
            // Reachable by its key: the probe from its hash meets it before an empty slot.
            uint32_t slot = hash_key(s->key) & db->hash_mask, start = slot;
            bool found = false;
            // Coming back to the start ends the walk, so it finishes even if no slot is empty.
            do {
                uint32_t idx = db->hash_slots[slot];
                if (idx == VL_EMPTY_SLOT) break;
                if (idx == i) {
                    found = true;
                    break;
                }
                slot = (slot + 1) & db->hash_mask;
            } while (slot != start);
            if (!found) return fail(why, cap, "series %u not reachable by its key", i);
        }
    }
    // Only an upper bound, so a handle may have counted more samples than its rings hold now.
    if (kept > db->total_samples)
        return fail(why, cap, "rings hold %llu samples, more than total_samples %llu", (unsigned long long)kept,
                    (unsigned long long)db->total_samples);
    // Records from series_count up to max_series are unused and must own neither a key nor a ring.
    for (uint32_t i = db->series_count; i < db->max_series; i++)
        if (db->series[i].key || db->series[i].samples)
            return fail(why, cap, "record %u beyond series_count holds heap memory", i);
    return check_index(db, why, cap);
}
