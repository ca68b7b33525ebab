// Helpers shared by the test programs.
#ifndef VORLUME_TEST_UTIL_H
#define VORLUME_TEST_UTIL_H

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "alloc_hook.h"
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
inline std::string example(const char *file) { return read_file(std::string(VORLUME_EXAMPLE_DATA) + "/" + file); }

#endif
