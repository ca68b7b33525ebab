/*
 * Creates a store, appends one sample, prints the series count and frees the store, exiting with 1
 * when creating or appending fails.
 */
#include <stdio.h>

#include <vorlume.h>

int main(void) {
    vorlume_db *db = vorlume_create(0, 0);
    if (!db || vorlume_append(db, "up", "{\"job\":\"embed\"}", 1000, 1.0) != 0) return 1;
    printf("series %u\n", vorlume_series_count(db));
    vorlume_free(db);
    return 0;
}
