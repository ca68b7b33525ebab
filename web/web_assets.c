/* Lookup over the table that web/embed.cmake generates at build time. */
#include <string.h>

#include "web_assets.h"

extern const struct web_asset web_asset_table[];
extern const int web_asset_page_built;

const struct web_asset *web_asset_find(const char *path) {
    if (!path) return NULL;
    for (const struct web_asset *a = web_asset_table; a->path; a++)
        if (strcmp(a->path, path) == 0) return a;
    return NULL;
}

int web_asset_page_is_built(void) { return web_asset_page_built; }
