/* A small host: creates a store, appends labelled samples, shows the
 * counters and what a failure looks like. */
#include <stdio.h>

#include "vorlume.h"

int main(void) {
    vorlume_db *db = vorlume_create(8, 60);
    if (!db) {
        fprintf(stderr, "vorlume_create: %s\n", vorlume_last_error());
        return 1;
    }

    const char *modes[] = {"user", "system", "idle"};
    for (int t = 0; t < 5; t++) {
        for (int core = 0; core < 2; core++) {
            for (int m = 0; m < 3; m++) {
                char labels[64];
                snprintf(labels, sizeof labels, "{\"core\":\"%d\",\"mode\":\"%s\"}", core, modes[m]);
                int64_t ts = 1700000000000 + t * 15000;
                vorlume_append(db, "windows_cpu_time_total", labels, ts, 10.0 * t + m);
            }
        }
    }
    printf("series:  %u\n", vorlume_series_count(db));
    printf("samples: %llu\n", (unsigned long long)vorlume_total_samples(db));

    /* The table holds 8 series; a ninth identity is refused. */
    for (int i = 0; i < 3; i++) {
        char labels[32];
        snprintf(labels, sizeof labels, "{\"n\":\"%d\"}", i);
        if (vorlume_append(db, "extra", labels, 0, 1.0) != 0) printf("append refused: %s\n", vorlume_last_error());
    }
    printf("series:  %u\n", vorlume_series_count(db));

    vorlume_free(db);
    return 0;
}
