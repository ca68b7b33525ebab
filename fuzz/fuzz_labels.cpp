// Appends with arbitrary metric names and labels texts: the input is the
// name, a zero byte, and the labels text. The canonical text must have its
// documented shape, read back to itself, and name the same series again.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static vorlume_db *db = vorlume_create(4, 2);
    vorlume_clear(db);
    std::string in((const char *)data, size);
    size_t cut = in.find('\0');
    std::string name = in.substr(0, cut);
    std::string labels = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    const char *lab = cut == std::string::npos ? nullptr : labels.c_str();

    int rc = vorlume_append(db, name.c_str(), lab, 1000, 1.0);
    if (name.empty()) {
        FUZZ_CHECK(rc == -1 && !strcmp(vorlume_last_error(), "vorlume_append: invalid parameters"), "rc %d", rc);
        fuzz_check_store(db, 0);
        return 0;
    }
    FUZZ_CHECK(rc == 0, "append failed: %s", vorlume_last_error());
    FUZZ_CHECK(db->series_count == 1, "%u series", db->series_count);
    fuzz_check_store(db, 1);
    const series_t *s = &db->series[0];
    // The name is kept whole, or cut to fit without splitting a character:
    // at most three bytes short of the limit.
    const size_t kept = strlen(s->name);
    FUZZ_CHECK(name.compare(0, kept, s->name) == 0 &&
                   (kept == name.size() || (name.size() > VL_NAME_MAX - 1 && kept + 3 >= VL_NAME_MAX - 1)),
               "name %s", s->name);

    // The same identity finds the same series.
    FUZZ_CHECK(vorlume_append(db, name.c_str(), lab, 2000, 2.0) == 0 && db->series_count == 1, "%u series",
               db->series_count);
    FUZZ_CHECK(s->count == 2, "count %u", s->count);

    // A canonical text that reads back strictly is its own canonical form
    // (unless two keys are equal, whose order the sort leaves open).
    std::string stored = s->labels_json;
    yyjson_doc *doc = yyjson_read(stored.c_str(), stored.size(), 0);
    bool distinct = doc != nullptr;
    if (doc) {
        yyjson_val *root = yyjson_doc_get_root(doc), *k, *prev = nullptr;
        yyjson_obj_iter it = yyjson_obj_iter_with(root);
        while ((k = yyjson_obj_iter_next(&it))) {
            if (prev && strcmp(yyjson_get_str(prev), yyjson_get_str(k)) >= 0) distinct = false;
            prev = k;
        }
        yyjson_doc_free(doc);
    }
    if (distinct) {
        char again[VL_LABELS_JSON_MAX];
        canonical_labels(stored.c_str(), again);
        FUZZ_CHECK(stored == again, "canonical text %s reads back as %s", stored.c_str(), again);
        FUZZ_CHECK(vorlume_append(db, name.c_str(), stored.c_str(), 3000, 3.0) == 0 && db->series_count == 1,
                   "canonical text %s names another series", stored.c_str());
        fuzz_check_store(db, 3);
    }
    return 0;
}
