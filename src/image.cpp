// The store's image: every series in table order with its identity and
// ring, and the two store-wide counters. A host that keeps the store on disk
// writes it and reads it back into an empty store of the same limits, which
// then answers every operation exactly as the original did.
//
// Layout, little-endian, no padding:
//   header  u32 max_series, u32 ring_capacity, u32 series_count,
//           u64 total_samples, i64 latest_ts_ms
//   series  u16 name length, u16 labels length, u32 head, u32 count,
//           the name, the canonical labels text (neither terminated),
//           count samples {i64 ts_ms, f64 value}: ring entries 0..count-1
//
// A ring fills from entry 0, so its valid entries are always the first
// count ones; only they are written. Reading trusts nothing: every length,
// index and text is checked, the labels text must already be canonical and
// each series new, so a damaged image is refused rather than loaded.
#include <string.h>

#include "internal.h"

static const size_t k_header_size = 4 + 4 + 4 + 8 + 8;
static const size_t k_series_head_size = 2 + 2 + 4 + 4;
static const size_t k_sample_size = 8 + 8;

static uint8_t *put_u16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

static uint8_t *put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
    return p + 4;
}

static uint8_t *put_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
    return p + 8;
}

static uint16_t get_u16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

static uint32_t get_u32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

static uint64_t get_u64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

size_t image_size(const vorlume_db *db) {
    if (!db) return 0;
    size_t n = k_header_size;
    for (uint32_t i = 0; i < db->series_count; i++) {
        const series_t *s = &db->series[i];
        n += k_series_head_size + strlen(s->name) + strlen(s->labels_json) + (size_t)s->count * k_sample_size;
    }
    return n;
}

size_t image_write(const vorlume_db *db, uint8_t *out, size_t cap) {
    const size_t n = image_size(db);
    if (!db || n > cap) return 0;
    uint8_t *p = out;
    p = put_u32(p, db->max_series);
    p = put_u32(p, db->ring_capacity);
    p = put_u32(p, db->series_count);
    p = put_u64(p, db->total_samples);
    p = put_u64(p, (uint64_t)db->latest_ts_ms);
    for (uint32_t i = 0; i < db->series_count; i++) {
        const series_t *s = &db->series[i];
        const size_t nlen = strlen(s->name), llen = strlen(s->labels_json);
        p = put_u16(p, (uint16_t)nlen);
        p = put_u16(p, (uint16_t)llen);
        p = put_u32(p, s->head);
        p = put_u32(p, s->count);
        memcpy(p, s->name, nlen);
        p += nlen;
        memcpy(p, s->labels_json, llen);
        p += llen;
        for (uint32_t j = 0; j < s->count; j++) {
            uint64_t bits;
            memcpy(&bits, &s->samples[j].value, 8);
            p = put_u64(p, (uint64_t)s->samples[j].ts_ms);
            p = put_u64(p, bits);
        }
    }
    return (size_t)(p - out);
}

static int refuse(vorlume_db *db, char *why, size_t cap, const char *text) {
    if (why && cap) {
        size_t n = strlen(text) < cap - 1 ? strlen(text) : cap - 1;
        memcpy(why, text, n);
        why[n] = '\0';
    }
    vorlume_clear(db);
    return -1;
}

int image_read(vorlume_db *db, const uint8_t *data, size_t len, char *why, size_t cap) {
    if (!db) return -1;
    if (db->series_count != 0) return refuse(db, why, cap, "the store is not empty");
    if (len < k_header_size) return refuse(db, why, cap, "image shorter than its header");
    const uint8_t *p = data, *end = data + len;
    const uint32_t max_series = get_u32(p), ring = get_u32(p + 4), count = get_u32(p + 8);
    const uint64_t total = get_u64(p + 12);
    const int64_t latest = (int64_t)get_u64(p + 20);
    p += k_header_size;
    if (max_series != db->max_series || ring != db->ring_capacity)
        return refuse(db, why, cap, "image of a store with other limits");
    if (count > max_series) return refuse(db, why, cap, "image holds more series than the limit");

    uint64_t kept = 0;
    for (uint32_t i = 0; i < count; i++) {
        if ((size_t)(end - p) < k_series_head_size) return refuse(db, why, cap, "image cut in a series");
        const size_t nlen = get_u16(p), llen = get_u16(p + 2);
        const uint32_t head = get_u32(p + 4), n = get_u32(p + 8);
        p += k_series_head_size;
        if (nlen == 0 || nlen >= VL_NAME_MAX || llen >= VL_LABELS_JSON_MAX)
            return refuse(db, why, cap, "series name or labels of an impossible length");
        if (n > ring || head >= ring || (n < ring && head != (n + ring - 1) % ring))
            return refuse(db, why, cap, "series ring head or count out of range");
        if ((size_t)(end - p) < nlen + llen || (size_t)(end - p - nlen - llen) / k_sample_size < n)
            return refuse(db, why, cap, "image cut in a series");
        char name[VL_NAME_MAX], labels[VL_LABELS_JSON_MAX];
        memcpy(name, p, nlen);
        name[nlen] = '\0';
        memcpy(labels, p + nlen, llen);
        labels[llen] = '\0';
        p += nlen + llen;
        if (strlen(name) != nlen || strlen(labels) != llen)
            return refuse(db, why, cap, "series name or labels holding a NUL byte");
        // A labels text is taken as the record held it: canonical, or cut at
        // the labels limit (a cut text no longer parses, so it cannot be
        // canonicalised again, and the store never made one any other way).
        if (llen != VL_LABELS_JSON_MAX - 1) {
            char canon[VL_LABELS_JSON_MAX];
            if (!canonical_labels(labels, canon)) return refuse(db, why, cap, "no memory to read series labels");
            if (strcmp(canon, labels) != 0) return refuse(db, why, cap, "series labels not in canonical form");
        }
        const int idx = find_or_create_canonical(db, name, labels, llen);
        if (idx < 0) return refuse(db, why, cap, "no memory for a series");
        series_t *s = &db->series[idx];
        if ((uint32_t)idx != i || db->series_count != i + 1) return refuse(db, why, cap, "series listed twice");
        if (strcmp(s->name, name) != 0) return refuse(db, why, cap, "series name not as the store cuts it");
        for (uint32_t j = 0; j < n; j++) {
            uint64_t bits = get_u64(p + 8);
            s->samples[j].ts_ms = (int64_t)get_u64(p);
            memcpy(&s->samples[j].value, &bits, 8);
            if (s->samples[j].ts_ms > latest) return refuse(db, why, cap, "sample later than the newest time");
            p += k_sample_size;
        }
        s->head = head;
        s->count = n;
        count_in_order(s);
        kept += n;
    }
    if (p != end) return refuse(db, why, cap, "bytes after the last series");
    if (kept > total) return refuse(db, why, cap, "rings hold more samples than were appended");
    db->total_samples = total;
    db->latest_ts_ms = latest;
    return 0;
}
