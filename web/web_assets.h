/* The graph page's files, embedded in vorlume-server at build time.
 *
 * The server hands every GET for "/" or a path under "/static/" to
 * web_asset_find() and sends what it finds with status 200 and the given
 * content type; nothing found is a 404. When the page was not built (no npm
 * at build time), "/" is a short page that says so and "/static/" holds
 * nothing. */
#ifndef VORLUME_WEB_ASSETS_H
#define VORLUME_WEB_ASSETS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct web_asset {
    const char *path;          /* "/", "/static/app.js", ... */
    const char *content_type;  /* a full Content-Type value */
    const unsigned char *data; /* size bytes, followed by one zero byte */
    size_t size;
};

/* The file served at path (no query string), or NULL. */
const struct web_asset *web_asset_find(const char *path);

/* 1 when the page itself was built, 0 when "/" only says that it was not. */
int web_asset_page_is_built(void);

#ifdef __cplusplus
}
#endif

#endif
