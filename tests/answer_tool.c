/* The library's own answers, for tests that compare another front with
 * them byte for byte (the Python binding, vorlume-server): runs a script of
 * requests through the C interface and writes every result exactly as the
 * library gives it, each followed by a NUL byte.
 *
 * One request per line on stdin, fields separated by tabs; "-" stands for a
 * null text:
 *   create  MAX_SERIES RING_CAPACITY     (replaces the store; no output)
 *   append  NAME LABELS TS_MS VALUE      -> "0", or "-1" TAB last-error text
 *   ingest  PATH TS_MS                   -> the count, or "-1" TAB last-error text
 *   query   TEXT TIME_MS                 -> the answer text
 *   range   TEXT START_MS END_MS STEP_MS -> the answer text
 *   names                                -> the answer text
 *   values  NAME                         -> the answer text
 *   counts                               -> "SERIES SAMPLES"
 * VALUE is read with strtod, so hexadecimal floats ("0x1.8p+0") are exact.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "vorlume.h"

#define MAX_FIELDS 6

static const char *text_or_null(const char *field) { return strcmp(field, "-") == 0 ? NULL : field; }

static long long number(const char *field) { return strtoll(field, NULL, 10); }

static char *read_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 16, len = 0;
    char *buf = malloc(cap);
    size_t got;
    while (buf && (got = fread(buf + len, 1, cap - len - 1, f)) > 0) {
        len += got;
        if (cap - len - 1 == 0) {
            char *grown = realloc(buf, cap * 2);
            if (!grown) {
                free(buf);
                buf = NULL;
                break;
            }
            buf = grown;
            cap *= 2;
        }
    }
    fclose(f);
    if (buf) buf[len] = '\0';
    return buf;
}

static void emit(const char *text) {
    fputs(text, stdout);
    fputc('\0', stdout);
}

static void emit_status(int rc) {
    if (rc < 0) printf("-1\t%s", vorlume_last_error());
    else printf("%d", rc);
    fputc('\0', stdout);
}

int main(void) {
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY); /* answers byte for byte, no CR added */
#endif
    vorlume_db *db = vorlume_create(0, 0);
    static char line[1 << 20];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        char *f[MAX_FIELDS] = {0};
        int n = 0;
        for (char *p = line; n < MAX_FIELDS; n++) {
            f[n] = p;
            char *tab = strchr(p, '\t');
            if (!tab) {
                n++;
                break;
            }
            *tab = '\0';
            p = tab + 1;
        }
        for (int i = n; i < MAX_FIELDS; i++) f[i] = "";
        const char *cmd = f[0];
        if (strcmp(cmd, "create") == 0) {
            vorlume_free(db);
            db = vorlume_create((uint32_t)number(f[1]), (uint32_t)number(f[2]));
        } else if (strcmp(cmd, "append") == 0) {
            emit_status(
                vorlume_append(db, text_or_null(f[1]), text_or_null(f[2]), number(f[3]), strtod(f[4], NULL)));
        } else if (strcmp(cmd, "ingest") == 0) {
            char *doc = read_file(f[1]);
            if (!doc) {
                fprintf(stderr, "answer_tool: cannot read %s\n", f[1]);
                return 2;
            }
            emit_status(vorlume_ingest_snapshot_json(db, doc, number(f[2])));
            free(doc);
        } else if (strcmp(cmd, "query") == 0) {
            emit(vorlume_query(db, text_or_null(f[1]), number(f[2])));
        } else if (strcmp(cmd, "range") == 0) {
            emit(vorlume_query_range(db, text_or_null(f[1]), number(f[2]), number(f[3]), number(f[4])));
        } else if (strcmp(cmd, "names") == 0) {
            emit(vorlume_get_label_names(db));
        } else if (strcmp(cmd, "values") == 0) {
            emit(vorlume_get_label_values(db, text_or_null(f[1])));
        } else if (strcmp(cmd, "counts") == 0) {
            printf("%u %llu", vorlume_series_count(db), (unsigned long long)vorlume_total_samples(db));
            fputc('\0', stdout);
        } else {
            fprintf(stderr, "answer_tool: unknown request '%s'\n", cmd);
            return 2;
        }
    }
    vorlume_free(db);
    return 0;
}
