/* The embedded files are the source files, byte for byte, under the paths
 * and content types the server serves them with.
 *
 *   embed_test BUILT URL=FILE...
 *
 * BUILT is 1 for the real page and 0 for the not-built placeholder. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "web_assets.h"

/* Running total of failed checks: a mismatch doesn't stop the run, and main turns a nonzero total
   into exit status 1. Bad arguments return 2 at once. */
static int failures = 0;

/* Only counts and prints, never leaves the function, so a pointer it has checked must be tested
   again before use. */
#define CHECK(cond, ...)                                         \
    do {                                                         \
        if (!(cond)) {                                           \
            fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__); \
            fprintf(stderr, __VA_ARGS__);                        \
            fputc('\n', stderr);                                 \
            failures++;                                          \
        }                                                        \
    } while (0)

/* Returns a malloc'd buffer that the caller frees, or NULL if opening or allocating fails. An
   empty file gives a non-null buffer and length 0. */
static unsigned char *slurp(const char *path, size_t *len) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 16, n = 0;
    unsigned char *buf = malloc(cap);
    size_t got;
    while (buf && (got = fread(buf + n, 1, cap - n, f)) > 0) {
        n += got;
        /* Growing once full keeps cap - n above zero; a zero-size fread returns 0 and would pass
           for end of file. At 65536 bytes read, cap becomes 131072. */
        if (n == cap) {
            unsigned char *grown = realloc(buf, cap *= 2);
            /* A failed realloc leaves the old block allocated, so it is freed here; the NULL buf
               then ends the loop. */
            if (!grown) {
                free(buf);
                buf = NULL;
            } else buf = grown;
        }
    }
    fclose(f);
    *len = n;
    return buf;
}

/* Goes by the source file's last extension, since a URL such as "/" has none. An unlisted
   extension gives "?", which fails the comparison in main. */
static const char *expected_type(const char *file) {
    const char *dot = strrchr(file, '.');
    if (dot && strcmp(dot, ".html") == 0) return "text/html; charset=utf-8";
    if (dot && strcmp(dot, ".js") == 0) return "text/javascript; charset=utf-8";
    if (dot && strcmp(dot, ".css") == 0) return "text/css; charset=utf-8";
    return "?";
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: embed_test BUILT URL=FILE...\n");
        return 2;
    }
    CHECK(web_asset_page_is_built() == atoi(argv[1]), "page built flag %d", web_asset_page_is_built());
    for (int i = 2; i < argc; i++) {
        char url[256];
        const char *eq = strchr(argv[i], '=');
        /* Leaves room for the terminator: a 255-character URL fits, 256 is rejected. */
        if (!eq || (size_t)(eq - argv[i]) >= sizeof url) {
            fprintf(stderr, "bad argument %s\n", argv[i]);
            return 2;
        }
        memcpy(url, argv[i], (size_t)(eq - argv[i]));
        url[eq - argv[i]] = '\0';
        const char *file = eq + 1;

        const struct web_asset *a = web_asset_find(url);
        CHECK(a != NULL, "%s is not embedded", url);
        if (!a) continue;
        size_t len = 0;
        unsigned char *want = slurp(file, &len);
        CHECK(want != NULL, "cannot read %s", file);
        if (!want) continue;
        CHECK(a->size == len, "%s: %zu bytes embedded, %zu in %s", url, a->size, len, file);
        /* Sizes are compared first so memcmp stays within both buffers. */
        CHECK(a->size == len && memcmp(a->data, want, len) == 0, "%s differs from %s", url, file);
        CHECK(a->data[a->size] == 0, "%s is not followed by a zero byte", url);
        CHECK(strcmp(a->content_type, expected_type(file)) == 0, "%s served as %s", url, a->content_type);
        free(want);
    }
    /* Lookup matches whole paths exactly, with no prefix matching or normalising. */
    CHECK(web_asset_find("/static/") == NULL, "a folder is not a file");
    CHECK(web_asset_find("/index.html") == NULL, "the page lives at / only");
    CHECK(web_asset_find("/static/../") == NULL, "no path tricks");
    CHECK(web_asset_find("") == NULL && web_asset_find(NULL) == NULL, "empty and null paths");
    if (failures) fprintf(stderr, "%d failure(s)\n", failures);
    return failures ? 1 : 0;
}
