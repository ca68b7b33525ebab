/*
 * Builds the deterministic data the benchmarks run on and reads the answers they get back. The
 * fill functions write whole stores sample by sample from generated labels texts and abort on the
 * first refused append, so a benchmark never measures a half-filled store. Labels texts, the full
 * store and sample documents are made on first use and kept in function-local statics; callers
 * borrow them and must not free them. The answer helpers parse a JSON answer, count what it holds
 * and free the document before returning.
 */
#include "fixtures.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace fx {

static const char *const k_modes[kModes] = {"user", "system", "idle", "interrupt"};

const char *mode_of(uint32_t i) { return k_modes[i % kModes]; }

// Four neighbouring indexes share a core: index 5 gives core 5 / 4 = 1 and mode 5 % 4 = 1,
// "system". The longest text, core 255 with "interrupt", takes 34 bytes with its terminator, so 48
// are enough. Indexes past the table wrap round.
const char *labels_text(uint32_t i) {
    static char texts[kSeries][48];
    static bool made = false;
    if (!made) {
        for (uint32_t s = 0; s < kSeries; s++)
            snprintf(texts[s], sizeof texts[s], "{\"core\":\"%u\",\"mode\":\"%s\"}", s / kModes, mode_of(s));
        made = true;
    }
    return texts[i % kSeries];
}

void fill_full(vorlume_db *db) {
    // Sample-major, as a scraper would feed the store: every series gets its
    // k-th sample before any gets its (k+1)-th.
    static double value[kSeries];
    // The array is static and keeps the last call's sums; without this reset a second store would
    // be filled with different values.
    memset(value, 0, sizeof value);
    // A fixed seed gives every run and every store the same values, so answers can be compared
    // between them.
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    for (uint32_t k = 0; k < kRing; k++) {
        int64_t ts = kT0 + (int64_t)k * kStepMs;
        for (uint32_t s = 0; s < kSeries; s++) {
            rng = rng * 6364136223846793005ull + 1442695040888963407ull;
            // The shift leaves 53 random bits and the factor is 2^-53, so the draw lies in [0, 1)
            // and a counter grows by less than 15 per 15 s step, a rate below 1 per second.
            value[s] += 15.0 * (double)(rng >> 11) * (1.0 / 9007199254740992.0);
            if (vorlume_append(db, kMetric, labels_text(s), ts, value[s]) != 0) {
                fprintf(stderr, "fill_full: append failed: %s\n", vorlume_last_error());
                abort();
            }
        }
    }
}

// Index 12345 becomes group g5, host h123, instance i12345, so a host covers 100 consecutive
// series while a group takes every tenth.
void fleet_labels(char *out, size_t cap, uint32_t i) {
    snprintf(out, cap, "{\"group\":\"g%u\",\"host\":\"h%u\",\"instance\":\"i%u\",\"job\":\"fleet\"}", i % 10,
             i / 100, i);
}

void fill_fleet(vorlume_db *db, uint32_t n) {
    char labels[128];
    for (uint32_t k = 0; k < kFleetRing; k++) {
        for (uint32_t i = 0; i < n; i++) {
            fleet_labels(labels, sizeof labels, i);
            // Each series climbs in a straight line with a slope of 1 to 7 per step: series 9 has
            // slope 9 % 7 + 1 = 3 and ends at 15 * 3 = 45.
            if (vorlume_append(db, kFleetMetric, labels, kT0 + (int64_t)k * kStepMs, (double)(k * (i % 7 + 1))) !=
                0) {
                fprintf(stderr, "fill_fleet: append failed: %s\n", vorlume_last_error());
                abort();
            }
        }
    }
}

vorlume_db *full_store() {
    static vorlume_db *db = nullptr;
    if (!db) {
        db = vorlume_create(0, 0);
        if (!db) abort();
        fill_full(db);
        if (vorlume_series_count(db) != kSeries || vorlume_total_samples(db) != (uint64_t)kSeries * kRing) {
            fprintf(stderr, "full_store: unexpected counts\n");
            abort();
        }
    }
    return db;
}

// The text is zero-terminated and stays owned here. A missing file is not remembered, so the next
// call tries to open it again.
const char *sample_document(const char *name) {
    struct entry {
        char name[64];
        char *text;
    };
    static entry cache[8];
    static int used = 0;
    for (int i = 0; i < used; i++)
        if (strcmp(cache[i].name, name) == 0) return cache[i].text;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", VORLUME_EXAMPLE_DATA, name);
    FILE *f = fopen(path, "rb");
    if (!f) return nullptr;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *text = (char *)malloc((size_t)n + 1);
    if (!text || fread(text, 1, (size_t)n, f) != (size_t)n) abort();
    text[n] = '\0';
    fclose(f);
    if (used < 8) {
        snprintf(cache[used].name, sizeof cache[used].name, "%s", name);
        cache[used].text = text;
        used++;
    }
    return text;
}

// The yyjson getters pass null through, so a null document or a missing key ends in a null result
// without separate checks. The value belongs to doc and must not be used once doc is freed.
yyjson_val *answer_result(yyjson_doc *doc) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    const char *status = yyjson_get_str(yyjson_obj_get(root, "status"));
    if (!status || strcmp(status, "success") != 0) return nullptr;
    return yyjson_obj_get(yyjson_obj_get(root, "data"), "result");
}

int64_t matrix_points(const std::string &answer) {
    yyjson_doc *doc = yyjson_read(answer.data(), answer.size(), 0);
    yyjson_val *result = answer_result(doc);
    // The loop below runs zero times over a null result, so -1 survives as the mark of an
    // unsuccessful answer.
    int64_t points = result ? 0 : -1;
    size_t i, n;
    yyjson_val *el;
    yyjson_arr_foreach(result, i, n, el) points += (int64_t)yyjson_arr_size(yyjson_obj_get(el, "values"));
    yyjson_doc_free(doc);
    return points;
}

size_t vector_elements(const std::string &answer) {
    yyjson_doc *doc = yyjson_read(answer.data(), answer.size(), 0);
    // The size must be read before the document is freed; an unsuccessful answer counts as 0
    // elements.
    size_t n = yyjson_arr_size(answer_result(doc));
    yyjson_doc_free(doc);
    return n;
}

uint32_t fnv1a(const char *text, size_t n) {
    uint32_t h = 2166136261u;
    // The cast keeps bytes above 127 from being sign-extended into the upper bits of the hash.
    for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)text[i]) * 16777619u;
    return h;
}

}  // namespace fx
