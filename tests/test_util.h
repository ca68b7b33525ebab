// Helpers shared by the test programs.
#ifndef VORLUME_TEST_UTIL_H
#define VORLUME_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "alloc_hook.h"
#include "internal.h"
#include "vorlume.h"

// A store freed when it goes out of scope.
struct DbDeleter {
    void operator()(vorlume_db *db) const { vorlume_free(db); }
};
using Db = std::unique_ptr<vorlume_db, DbDeleter>;

// Allocation-failure cases need the heap hook, which sanitizer builds lack.
#define REQUIRE_ALLOC_HOOK() \
    if (!alloc_hook_available()) GTEST_SKIP() << "allocation hook unavailable under sanitizers"

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A sample document of examples/data.
// Gives a series another stored text (one that a cut or an older writer
// could have left), read into its label views as a new series' text is.
inline void relabel(series_t *s, const char *text) {
    snprintf(s->labels_json, sizeof s->labels_json, "%s", text);
    free(s->labels);
    if (!make_label_views(s)) abort();
}

inline std::string example(const char *file) { return read_file(std::string(VORLUME_EXAMPLE_DATA) + "/" + file); }

#endif
