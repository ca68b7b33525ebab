// Listings: the label names of the store and the values of one label.
//
// Listings do not use the label index (index.cpp): every listing walks the
// series table in creation order and reads each series' label views (made
// from its canonical text when it was created). The lists are fixed
// call-local storage (16 KiB of names, 64 KiB of values), kept unique by a
// linear search, and the walk ends as soon as a list is full. The only heap
// use is the answer document.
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

// The labels a listing reads of a series: none unless its text reads back
// whole ("{}", or a text cut at its size limit, gives none).
static uint32_t listed_labels(const series_t *s) { return s->labels_whole ? s->label_count : 0; }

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
        const series_t *s = &db->series[i];
        for (uint32_t k = 0; k < listed_labels(s) && count < NAME_LIST_MAX; k++)
            add_unique(names, VL_LABEL_KEY_MAX, &count, label_key(s, k), s->labels[k].klen);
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
            // The first pair of the label, as a look-up in the document finds it.
            for (uint32_t k = 0; k < listed_labels(s); k++) {
                const label_view_t *lv = &s->labels[k];
                if (lv->klen == label_len && memcmp(label_key(s, k), label, label_len) == 0) {
                    add_unique(values, VL_LABEL_VALUE_MAX, &count, label_value(s, k), lv->vlen);
                    break;
                }
            }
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
