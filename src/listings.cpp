// Listings: the label names of the store and the values of one label.
//
// Listings do not use the label index (index.cpp): every listing walks the
// series table in creation order and reads each series' canonical labels JSON back with the
// JSON reader, releasing the parse at once. The lists are fixed call-local
// storage (16 KiB of names, 64 KiB of values), kept unique by a linear
// search, and the walk ends as soon as a list is full. The only heap use is
// the per-series parse and the answer document.
#include <string.h>

#include "internal.h"

// ------------------------------------------------------------------- lists

enum {
    NAME_LIST_MAX = 256,  // "__name__" and the first 255 keys met
    VALUE_LIST_MAX = 512,
};

// True when the first n bytes of text equal entry (which has no more).
static bool same_text(const char *entry, const char *text, size_t n) {
    return strlen(entry) == n && memcmp(entry, text, n) == 0;
}

// Adds text (n bytes) to a list of entries of `size` bytes unless it is
// there already; a new entry is cut to size - 1 bytes, never inside a
// character.
static void add_unique(char *list, size_t size, uint32_t *count, const char *text, size_t n) {
    for (uint32_t i = 0; i < *count; i++)
        if (same_text(list + i * size, text, n)) return;
    if (n > size - 1) n = utf8_cut(text, size - 1);
    char *e = list + *count * size;
    memcpy(e, text, n);
    e[n] = '\0';
    (*count)++;
}

// The series' labels as a parsed object, or null when they are "{}", not
// well-formed (a text cut at its size limit) or not an object. The caller
// frees *doc.
static yyjson_val *read_labels(const series_t *s, yyjson_doc **doc) {
    *doc = nullptr;
    if (!s->labels_json[0] || strcmp(s->labels_json, "{}") == 0) return nullptr;
    *doc = yyjson_read_opts((char *)s->labels_json, strlen(s->labels_json), 0, nullptr, nullptr);
    yyjson_val *root = yyjson_doc_get_root(*doc);
    return yyjson_is_obj(root) ? root : nullptr;
}

static void add_strings(yyjson_mut_doc *doc, yyjson_mut_val *data, const char *list, size_t size, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) yyjson_mut_arr_add_strcpy(doc, data, list + i * size);
}

// ------------------------------------------------------ answering operations

const char *answer_label_names(const vorlume_db *db, answer_out_t *out) {
    yyjson_mut_val *data = nullptr;
    yyjson_mut_doc *answer = answer_begin(true, &data);

    char names[(size_t)NAME_LIST_MAX * VL_LABEL_KEY_MAX];  // entries of 64 bytes
    uint32_t count = 1;
    strcpy(names, "__name__");

    for (uint32_t i = 0; db && i < db->series_count && count < NAME_LIST_MAX; i++) {
        yyjson_doc *doc;
        yyjson_val *obj = read_labels(&db->series[i], &doc);
        yyjson_obj_iter it = yyjson_obj_iter_with(obj);
        yyjson_val *key;
        while ((key = yyjson_obj_iter_next(&it)) && count < NAME_LIST_MAX)
            add_unique(names, VL_LABEL_KEY_MAX, &count, yyjson_get_str(key), yyjson_get_len(key));
        yyjson_doc_free(doc);
    }

    add_strings(answer, data, names, VL_LABEL_KEY_MAX, count);
    return answer_finish(out, answer);
}

const char *answer_label_values(const vorlume_db *db, const char *label, answer_out_t *out) {
    yyjson_mut_val *data = nullptr;
    yyjson_mut_doc *answer = answer_begin(true, &data);

    char values[(size_t)VALUE_LIST_MAX * VL_LABEL_VALUE_MAX];  // entries of 128 bytes
    uint32_t count = 0;

    if (db && label && label[0]) {
        const bool metric_names = strcmp(label, "__name__") == 0;
        const size_t label_len = strlen(label);
        for (uint32_t i = 0; i < db->series_count && count < VALUE_LIST_MAX; i++) {
            const series_t *s = &db->series[i];
            if (metric_names) {
                add_unique(values, VL_LABEL_VALUE_MAX, &count, s->name, strlen(s->name));
                continue;
            }
            yyjson_doc *doc;
            yyjson_val *obj = read_labels(s, &doc);
            yyjson_val *v = yyjson_obj_getn(obj, label, label_len);
            if (yyjson_is_str(v))
                add_unique(values, VL_LABEL_VALUE_MAX, &count, yyjson_get_str(v), yyjson_get_len(v));
            yyjson_doc_free(doc);
        }
    }

    add_strings(answer, data, values, VL_LABEL_VALUE_MAX, count);
    return answer_finish(out, answer);
}

// ------------------------------------------------------- exported operations

extern "C" {

VORLUME_API const char *vorlume_get_label_names(vorlume_db *db) {
    answer_out_t out = handle_out(db);
    return handle_answer(db, &out, answer_label_names(db, &out));
}

VORLUME_API const char *vorlume_get_label_values(vorlume_db *db, const char *label) {
    answer_out_t out = handle_out(db);
    return handle_answer(db, &out, answer_label_values(db, label, &out));
}

}  // extern "C"
