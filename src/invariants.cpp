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

    for (uint32_t i = 0; i < db->series_count; i++) {
        const series_t *s = &db->series[i];
        if (!s->samples) return fail(why, cap, "series %u has no ring", i);
        if (s->capacity == 0 || s->count > s->capacity || s->head >= s->capacity)
            return fail(why, cap, "series %u ring head %u count %u capacity %u", i, s->head, s->count,
                        s->capacity);
        if (memchr(s->name, 0, sizeof s->name) == nullptr || memchr(s->labels_json, 0, sizeof s->labels_json) == nullptr)
            return fail(why, cap, "series %u has an unterminated text", i);
        if (s->key) {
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
    for (uint32_t i = db->series_count; i < db->max_series; i++)
        if (db->series[i].key || db->series[i].samples)
            return fail(why, cap, "record %u beyond series_count holds heap memory", i);
    return 0;
}
