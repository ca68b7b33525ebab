// Consistency checks of a store handle, for tests and fuzzers. Nothing here
// runs on the library's own paths.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

static int fail(char *why, size_t cap, const char *fmt, ...) {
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
    if (text[0] != '{') return "do not begin with a brace";
    if (len == VL_LABELS_JSON_MAX - 1 && text[len - 1] != '}') return nullptr;  // cut
    yyjson_doc *doc = yyjson_read(text, len, YYJSON_READ_ALLOW_INVALID_UNICODE);
    if (!doc) return len == VL_LABELS_JSON_MAX - 1 ? nullptr : "do not read back";
    const char *bad = nullptr;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root) || yyjson_obj_size(root) > VL_MAX_LABEL_PAIRS) bad = "are not an object of up to 32 pairs";
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    for (yyjson_val *k; !bad && (k = yyjson_obj_iter_next(&it));) {
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        if (yyjson_get_len(k) == 0 || yyjson_get_len(k) >= VL_LABEL_KEY_MAX) bad = "hold a key of a wrong length";
        else if (!yyjson_is_str(v) || yyjson_get_len(v) >= VL_LABEL_VALUE_MAX) bad = "hold a value that is not a short string";
    }
    yyjson_doc_free(doc);
    return bad;
}

int check_invariants(const vorlume_db *db, uint64_t expected_total, char *why, size_t cap) {
    if (why && cap) why[0] = '\0';
    if (!db) return 0;
    if (db->series_count > db->max_series)
        return fail(why, cap, "series_count %u above max_series %u", db->series_count, db->max_series);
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
    for (uint32_t i = 0; i < db->hash_size && rc == 0; i++) {
        uint32_t idx = db->hash_slots[i];
        if (idx == VL_EMPTY_SLOT) continue;
        occupied++;
        if (idx >= db->series_count)
            rc = fail(why, cap, "slot %u holds index %u beyond series_count %u", i, idx, db->series_count);
        else if (seen[idx]++)
            rc = fail(why, cap, "index %u held by more than one slot", idx);
    }
    for (uint32_t i = 0; i < db->series_count && rc == 0; i++)
        if (!seen[i]) rc = fail(why, cap, "index %u held by no slot", i);
    free(seen);
    if (rc) return rc;
    if (occupied > db->hash_size / 2)
        return fail(why, cap, "%u of %u slots occupied", occupied, db->hash_size);

    uint64_t kept = 0;
    for (uint32_t i = 0; i < db->series_count; i++) {
        const series_t *s = &db->series[i];
        if (!s->samples) return fail(why, cap, "series %u has no ring", i);
        if (s->capacity == 0 || s->count > s->capacity || s->head >= s->capacity)
            return fail(why, cap, "series %u ring head %u count %u capacity %u", i, s->head, s->count,
                        s->capacity);
        if (s->capacity != db->ring_capacity)
            return fail(why, cap, "series %u ring capacity %u, handle's %u", i, s->capacity, db->ring_capacity);
        // A ring fills from entry 0, so until it is full its newest entry is count - 1.
        if (s->count < s->capacity && s->head != (s->count + s->capacity - 1) % s->capacity)
            return fail(why, cap, "series %u ring head %u with count %u", i, s->head, s->count);
        kept += s->count;
        if (memchr(s->name, 0, sizeof s->name) == nullptr || memchr(s->labels_json, 0, sizeof s->labels_json) == nullptr)
            return fail(why, cap, "series %u has an unterminated text", i);
        if (!s->name[0]) return fail(why, cap, "series %u has an empty name", i);
        if (const char *bad = labels_shape(s->labels_json))
            return fail(why, cap, "series %u labels %s: %s", i, bad, s->labels_json);
        for (uint32_t j = 0; j < s->count; j++)
            if (s->samples[ring_index(s, j)].ts_ms > db->latest_ts_ms)
                return fail(why, cap, "series %u holds a sample later than latest_ts_ms", i);
        if (s->key) {
            // The key is the full name, "|" and the labels text, cut at 639.
            size_t nlen = strlen(s->name), klen = strlen(s->key), llen = strlen(s->labels_json);
            if (klen >= VL_KEY_MAX || strncmp(s->key, s->name, nlen) != 0)
                return fail(why, cap, "series %u key does not begin with its name", i);
            if (klen < VL_KEY_MAX - 1 &&
                (klen < llen + 1 || s->key[klen - llen - 1] != '|' || strcmp(s->key + klen - llen, s->labels_json) != 0))
                return fail(why, cap, "series %u key does not end in its labels", i);
            // Reachable by its key: the probe from its hash meets it before an empty slot.
            uint32_t slot = hash_key(s->key) & db->hash_mask, start = slot;
            bool found = false;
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
    if (kept > db->total_samples)
        return fail(why, cap, "rings hold %llu samples, more than total_samples %llu", (unsigned long long)kept,
                    (unsigned long long)db->total_samples);
    for (uint32_t i = db->series_count; i < db->max_series; i++)
        if (db->series[i].key || db->series[i].samples)
            return fail(why, cap, "record %u beyond series_count holds heap memory", i);
    return 0;
}
