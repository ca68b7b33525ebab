/* The public header compiled as C11: every exported operation is called
 * through the shared library. */
#include <stdio.h>
#include <string.h>

#include "vorlume.h"

/* Drives one store through appends, queries, a snapshot ingest, label listings, clear and free,
   then repeats some calls with a null handle. The steps share that store, so their order matters:
   later counts include what earlier steps stored. A failed check is printed and counted but does
   not stop the run; the exit status is 1 if any failed. */
static int failures = 0;

/* Evaluates cond once, which matters because many conditions append or ingest. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

int main(void) {
    vorlume_db *db = vorlume_create(0, 0);
    CHECK(db != NULL);
    /* Must precede the first failing call: the error text is process-wide and a successful call
       does not reset it. */
    CHECK(strcmp(vorlume_last_error(), "") == 0);

    CHECK(vorlume_append(db, "up", "{\"job\":\"api\"}", 1000, 1.0) == 0);
    /* Same name and labels, so this lands in the existing series: one series, two samples. The
       empty name below is refused before lookup and changes neither count. */
    CHECK(vorlume_append(db, "up", "{\"job\":\"api\"}", 2000, 1.0) == 0);
    CHECK(vorlume_append(db, "", NULL, 1000, 1.0) == -1);
    CHECK(strcmp(vorlume_last_error(), "vorlume_append: invalid parameters") == 0);
    CHECK(vorlume_series_count(db) == 1);
    CHECK(vorlume_total_samples(db) == 2);

    {
        const char *a = vorlume_query(db, "up{job=\"api\"}", 3000);
        CHECK(a != NULL && strstr(a, "\"resultType\": \"vector\"") != NULL);
        CHECK(a != NULL && strstr(a, "\"job\": \"api\"") != NULL);
        /* The sum is 1 throughout, so "3.0" matches the last step's time, 3000 ms in seconds. */
        a = vorlume_query_range(db, "sum(up)", 1000, 3000, 1000);
        CHECK(a != NULL && strstr(a, "\"resultType\": \"matrix\"") != NULL);
        CHECK(a != NULL && strstr(a, "3.0") != NULL);
        a = vorlume_query(db, "{}", 0);
        CHECK(a != NULL && strstr(a, "parse error: invalid PromQL") != NULL);
        a = vorlume_query_range(NULL, "up", 0, 0, 0);
        CHECK(a != NULL && strstr(a, "missing query parameter") != NULL);
    }
    /* Eight samples, each in a new series, bring the table from 1 to 9. */
    CHECK(vorlume_ingest_snapshot_json(db,
                                       "{\"metrics\":[{\"name\":\"jobs\",\"labels\":{\"queue\":\"mail\"},"
                                       "\"value\":3}],\"network\":[{\"name\":\"Ethernet\",\"is_up\":true}]}",
                                       5000) == 8);
    CHECK(vorlume_series_count(db) == 9);
    CHECK(vorlume_ingest_snapshot_json(db, "[", 0) == -1);
    CHECK(strcmp(vorlume_last_error(), "vorlume_ingest_snapshot_json: json parse failed") == 0);
    CHECK(vorlume_ingest_snapshot_json(NULL, "[]", 0) == -1);

    /* Checked before the next call on this handle, which may overwrite or move the shared response
       buffer. */
    const char *names = vorlume_get_label_names(db);
    CHECK(names != NULL && strstr(names, "\"__name__\"") != NULL && strstr(names, "\"nic\"") != NULL);
    const char *values = vorlume_get_label_values(db, "queue");
    CHECK(values != NULL && strstr(values, "\"mail\"") != NULL);
    CHECK(strstr(vorlume_get_label_values(NULL, "queue"), "\"data\": []") != NULL);
    CHECK(strstr(vorlume_get_label_values(db, NULL), "\"data\": []") != NULL);

    /* Clearing empties the store but keeps the handle, which still has to be freed. */
    vorlume_clear(db);
    CHECK(vorlume_series_count(db) == 0);
    CHECK(vorlume_total_samples(db) == 0);
    vorlume_free(db);

    vorlume_free(NULL);
    vorlume_clear(NULL);
    CHECK(vorlume_series_count(NULL) == 0);
    CHECK(vorlume_total_samples(NULL) == 0);

    if (failures) {
        fprintf(stderr, "%d failed\n", failures);
        return 1;
    }
    puts("1 passed, 0 failed");
    return 0;
}
