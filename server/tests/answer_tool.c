/* Prints the library's own answer for a store filled with the given snapshot
 * documents, so the server's answers can be compared with it byte for byte.
 *
 *   answer_tool [--max-series N] [--ring N] [--ingest FILE TS_MS]... OP ARGS
 *     query EXPR TIME_MS | range EXPR START_MS END_MS STEP_MS
 *     names | values LABEL | count
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorlume.h"

/* Reads a whole file into a NUL-terminated buffer that the caller frees. Null means the file could
   not be opened or memory ran out; an empty file gives the empty string. */
static char *read_all(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 65536, len = 0;
    char *buf = malloc(cap);
    size_t n;
    /* One byte is kept back for the terminator, so the first read asks for at most 65535 of the
       65536 bytes. */
    while (buf && (n = fread(buf + len, 1, cap - len - 1, f)) > 0) {
        len += n;
        /* With one byte left the next read would ask for 0 bytes and look like the end of the
           file, so the buffer doubles first. */
        if (cap - len < 2) {
            char *grown = realloc(buf, cap * 2);
            if (!grown) { free(buf); buf = NULL; break; }
            buf = grown;
            cap *= 2;
        }
    }
    fclose(f);
    if (buf) buf[len] = '\0';
    return buf;
}

static int usage(void) {
    fputs("usage: answer_tool [--max-series N] [--ring N] [--ingest FILE TS_MS]... "
          "query EXPR T | range EXPR S E STEP | names | values LABEL | count\n", stderr);
    return 2;
}

int main(int argc, char **argv) {
    unsigned long max_series = 0, ring = 0;
    int i = 1;
    /* Options must come first: the first other word, or an option without its value, ends this
       loop. */
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--max-series") == 0 && i + 1 < argc) max_series = strtoul(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--ring") == 0 && i + 1 < argc) ring = strtoul(argv[++i], NULL, 10);
        else break;
    }
    vorlume_db *db = vorlume_create((uint32_t)max_series, (uint32_t)ring);
    if (!db) {
        fprintf(stderr, "answer_tool: %s\n", vorlume_last_error());
        return 1;
    }
    int rc = 0;
    /* Documents go in as ordered on the command line; a refused one ends the run with 1 before
       anything is answered. */
    for (; i + 2 < argc && strcmp(argv[i], "--ingest") == 0; i += 3) {
        char *doc = read_all(argv[i + 1]);
        if (!doc) { fprintf(stderr, "answer_tool: cannot read %s\n", argv[i + 1]); rc = 1; goto done; }
        int n = vorlume_ingest_snapshot_json(db, doc, strtoll(argv[i + 2], NULL, 10));
        /* Freed before n is looked at, so both outcomes release it. */
        free(doc);
        if (n < 0) { fprintf(stderr, "answer_tool: %s\n", vorlume_last_error()); rc = 1; goto done; }
    }
    if (i >= argc) { rc = usage(); goto done; }
    const char *op = argv[i];
    const char *answer = NULL;
    if (strcmp(op, "query") == 0 && i + 2 < argc)
        answer = vorlume_query(db, argv[i + 1], strtoll(argv[i + 2], NULL, 10));
    else if (strcmp(op, "range") == 0 && i + 4 < argc)
        answer = vorlume_query_range(db, argv[i + 1], strtoll(argv[i + 2], NULL, 10),
                                     strtoll(argv[i + 3], NULL, 10), strtoll(argv[i + 4], NULL, 10));
    else if (strcmp(op, "names") == 0)
        answer = vorlume_get_label_names(db);
    else if (strcmp(op, "values") == 0 && i + 1 < argc)
        answer = vorlume_get_label_values(db, argv[i + 1]);
    else if (strcmp(op, "count") == 0) {
        /* Printed here because the counts are numbers, not an answer text. */
        printf("%u %llu", vorlume_series_count(db), (unsigned long long)vorlume_total_samples(db));
        goto done;
    } else {
        rc = usage();
        goto done;
    }
    /* No newline is added, to keep the bytes comparable. The text lives in the handle, so this
       must precede vorlume_free. */
    fputs(answer, stdout);
done:
    vorlume_free(db);
    return rc;
}
