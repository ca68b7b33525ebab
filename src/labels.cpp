// Label texts: the canonical labels JSON of a series, the escaping and
// cutting rules it is written by, and the hash that the series table and
// the label index key texts by (here, below both, so neither calls into the
// other for it).
//
// The canonical text is what the store keys a series by: its string members
// ordered by key (stably, so equal keys keep document order), keys cut to 63
// characters and values to 127 (never inside a character), the whole cut
// to 511 characters. It is written on every append, so the writers here
// use bounded copies rather than snprintf.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

// ------------------------------------------------------ canonical labels JSON
//
// These run on every append, so they write with bounded copies rather than
// snprintf: every function below produces exactly the bytes that the
// equivalent snprintf call would ("%s" cut to the buffer, "%lld", "%llu").

// Characters that a JSON string body cannot hold as they are, 16 a row.
// clang-format off
static const bool k_needs_escape[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // '"'
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // '\\'
};
// clang-format on

// Appends the escaped body of src, up to its first zero or its first `max`
// characters, at full length n of a text of which only the first `room`
// characters are stored. Returns the new full length; writes no terminator.
static size_t put_escaped(char *dst, size_t room, size_t n, const char *src, size_t max) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = (const unsigned char *)src;
    for (;;) {
        // A run of plain characters is copied while room lasts and only
        // counted beyond it. The zero that ends src is a control character,
        // so every run stops there.
        if (n < room) {
            size_t lim = room - n < max ? room - n : max;
            size_t i = 0;
            while (i < lim && !k_needs_escape[p[i]]) {
                dst[n + i] = (char)p[i];
                i++;
            }
            p += i;
            n += i;
            max -= i;
        }
        if (n >= room)
            while (max && !k_needs_escape[*p]) p++, n++, max--;
        if (!max || !*p) return n;
        unsigned char c = *p++;
        max--;
        char esc[6] = {'\\', (char)c, 0, 0, 0, 0};
        size_t elen = 2;
        if (c < 0x20) {
            switch (c) {
            case '\b': esc[1] = 'b'; break;
            case '\f': esc[1] = 'f'; break;
            case '\n': esc[1] = 'n'; break;
            case '\r': esc[1] = 'r'; break;
            case '\t': esc[1] = 't'; break;
            default:
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = hex[c >> 4];
                esc[5] = hex[c & 15];
                elen = 6;
            }
        }
        for (size_t i = 0; i < elen; i++, n++)
            if (n < room) dst[n] = esc[i];
    }
}

size_t utf8_cut(const char *s, size_t n) {
    const unsigned char *p = (const unsigned char *)s;
    size_t k = n;
    // At most three continuation bytes follow a lead byte.
    while (k > 0 && n - k < 3 && (p[k] & 0xC0) == 0x80) k--;
    if (k == n || p[k] < 0xC0 || p[k] >= 0xF8) return n;  // a boundary, or no lead byte
    // Cut only when the character starting at k does not end by n.
    const size_t width = p[k] >= 0xF0 ? 4 : p[k] >= 0xE0 ? 3 : 2;
    return k + width > n ? k : n;
}

// Bytes kept of a text cut to at most max bytes at its first zero: its
// length, or the UTF-8-safe cut of a longer one.
static size_t cut_len(const char *s, size_t max) {
    const size_t len = strnlen(s, max + 1);
    return len > max ? utf8_cut(s, max) : len;
}

static inline size_t put_char(char *dst, size_t room, size_t n, char c) {
    if (n < room) dst[n] = c;
    return n + 1;
}

// One pair "key":"value" with both sides escaped, at full length n; key and
// value are taken up to their first zero or kmax and vmax characters.
static size_t put_pair(char *dst, size_t room, size_t n, const char *key, size_t kmax, const char *value,
                       size_t vmax) {
    n = put_char(dst, room, n, '"');
    n = put_escaped(dst, room, n, key, kmax);
    n = put_char(dst, room, n, '"');
    n = put_char(dst, room, n, ':');
    n = put_char(dst, room, n, '"');
    n = put_escaped(dst, room, n, value, vmax);
    return put_char(dst, room, n, '"');
}

size_t json_escape(char *dst, size_t cap, const char *src) {
    size_t room = cap ? cap - 1 : 0;
    size_t n = put_escaped(dst, room, 0, src, SIZE_MAX);
    if (cap > 0) dst[n < room ? n : room] = '\0';
    return n;
}

size_t format_label_pair(char *dst, size_t cap, const char *key, const char *value) {
    size_t room = cap ? cap - 1 : 0;
    size_t n = put_pair(dst, room, 0, key, SIZE_MAX, value, SIZE_MAX);
    if (cap > 0) dst[n < room ? n : room] = '\0';
    return n;
}

// One label pair while a labels text is canonicalised. Key and value are
// zero-terminated texts in the parsed document (or, for a value that is not
// a string, in num); the pair holds their first klen and vlen bytes: at most
// 63 and 127, never part of a character.
struct pair_ref_t {
    const char *key;
    const char *value;
    size_t klen, vlen;
    char num[24];
};

// Sort order of the pairs: by key alone, as strcmp orders the cut keys.
static int cmp_kv_pairs(const pair_ref_t *a, const pair_ref_t *b) {
    const size_t n = a->klen < b->klen ? a->klen : b->klen;
    const int c = memcmp(a->key, b->key, n);
    return c ? c : (a->klen > b->klen) - (a->klen < b->klen);
}

void format_decimal(char *out, uint64_t v, bool negative) {
    char digits[24];
    uint32_t d = 0;
    do {
        digits[d++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    uint32_t n = 0;
    if (negative) out[n++] = '-';
    while (d) out[n++] = digits[--d];
    out[n] = '\0';
}

// djb2 over len bytes, four at a time: h * 33^4 + (b0 * 33^3 + b1 * 33^2 +
// b2 * 33 + b3) is four steps of h = h * 33 + b in 32-bit arithmetic, with a
// shorter chain of dependent operations.
uint32_t hash_bytes(const char *key, size_t len) {
    const unsigned char *p = (const unsigned char *)key;
    uint32_t h = 5381;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) h = h * 1185921u + (p[i] * 35937u + p[i + 1] * 1089u + p[i + 2] * 33u + p[i + 3]);
    for (; i < len; i++) h = h * 33 + p[i];
    return h;
}

uint32_t hash_key(const char *key) { return hash_bytes(key, strlen(key)); }

// The text of one label value as the canonical form keeps it (the same
// bytes as "%s", "%lld", "%llu" or "%g"; put_pair cuts it to 127).
static void label_value_text(yyjson_val *v, pair_ref_t *pr) {
    pr->value = pr->num;
    switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_STR:
        pr->value = yyjson_get_str(v);  // zero-terminated; up to its first NUL
        break;
    case YYJSON_TYPE_NUM:
        if (yyjson_is_sint(v)) {
            int64_t i = yyjson_get_sint(v);
            format_decimal(pr->num, i < 0 ? 0 - (uint64_t)i : (uint64_t)i, i < 0);
        } else if (yyjson_is_uint(v)) {
            format_decimal(pr->num, yyjson_get_uint(v), false);
        } else {
            snprintf(pr->num, sizeof pr->num, "%g", yyjson_get_real(v));
        }
        break;
    case YYJSON_TYPE_BOOL: pr->value = yyjson_get_bool(v) ? "true" : "false"; break;
    default: pr->value = ""; break;
    }
}

// Stable insertion of pair n into the order by key: pairs of equal keys stay
// in document order.
static void insert_ordered(const pair_ref_t *pairs, uint8_t *order, size_t n) {
    size_t j = n;
    while (j > 0 && cmp_kv_pairs(&pairs[order[j - 1]], &pairs[n]) > 0) {
        order[j] = order[j - 1];
        j--;
    }
    order[j] = (uint8_t)n;
}

// Writes the n pairs in their order as the canonical text into out (512
// bytes) and returns its length. Each pair is written at p with room for
// 511 - p characters. A pair ending exactly at 509 still gets its closing
// brace at 510; one that would end beyond leaves the text cut at 511 with
// no brace.
static size_t write_canonical(const pair_ref_t *pairs, const uint8_t *order, size_t n, char *out) {
    out[0] = '{';
    out[1] = '}';
    out[2] = '\0';
    const size_t last = VL_LABELS_JSON_MAX - 1;  // 511
    size_t p = 1, len = 2;
    for (size_t i = 0; i < n; i++) {
        const pair_ref_t &pr = pairs[order[i]];
        size_t e = put_pair(out, last, p, pr.key, pr.klen, pr.value, pr.vlen);
        if (e == last - 1) {
            out[last - 1] = '}';
            out[last] = '\0';
            len = last;
            break;
        }
        if (e > last - 1) {  // cut text
            out[last] = '\0';
            len = last;
            break;
        }
        if (i + 1 == n) {
            out[e] = '}';
            out[e + 1] = '\0';
            len = e + 1;
            break;
        }
        out[e] = ',';
        p = e + 1;
    }
    return len;
}

// Writes the canonical labels JSON of a labels text into out (512 bytes)
// and returns its length, or VL_LABELS_NO_MEMORY (with "{}" in out) when the
// labels could not be read for want of memory: that is not "no labels", and
// filing the sample under the unlabelled series would put it in the wrong
// series.
size_t canonical_labels_len(const char *labels, char *out) {
    out[0] = '{';
    out[1] = '}';
    out[2] = '\0';
    if (!labels || !labels[0] || (labels[0] == '{' && labels[1] == '}' && !labels[2])) return 2;

    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts((char *)labels, strlen(labels), 0, nullptr, &err);
    if (!doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return VL_LABELS_NO_MEMORY;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        return 2;
    }
    // The pairs point into the document, which is released once the text
    // is written.
    pair_ref_t pairs[VL_MAX_LABEL_PAIRS];
    uint8_t order[VL_MAX_LABEL_PAIRS];
    size_t n = 0;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    yyjson_val *k;
    while (n < VL_MAX_LABEL_PAIRS && (k = yyjson_obj_iter_next(&it))) {
        const char *ks = yyjson_get_str(k);
        // The series name comes from the name argument alone: a member
        // "__name__" would put a second name in the answers' metric objects.
        if (!ks || !ks[0] || strcmp(ks, "__name__") == 0) continue;
        pairs[n].key = ks;
        pairs[n].klen = cut_len(ks, VL_LABEL_KEY_MAX - 1);
        label_value_text(yyjson_obj_iter_get_val(k), &pairs[n]);
        pairs[n].vlen = cut_len(pairs[n].value, VL_LABEL_VALUE_MAX - 1);
        insert_ordered(pairs, order, n++);
    }
    const size_t len = write_canonical(pairs, order, n, out);
    yyjson_doc_free(doc);
    return len;
}

size_t canonical_labels_of_pairs(const label_arg_t *args, size_t count, char *out) {
    pair_ref_t pairs[VL_MAX_LABEL_PAIRS];
    uint8_t order[VL_MAX_LABEL_PAIRS];
    size_t n = 0;
    for (size_t i = 0; i < count && n < VL_MAX_LABEL_PAIRS; i++) {
        // As the text's reader sees a member: each text up to its first NUL.
        const void *knul = memchr(args[i].key, 0, args[i].klen);
        const size_t klen = knul ? (size_t)((const char *)knul - args[i].key) : args[i].klen;
        if (klen == 0 || (klen == 8 && memcmp(args[i].key, "__name__", 8) == 0)) continue;
        const void *vnul = memchr(args[i].value, 0, args[i].vlen);
        const size_t vlen = vnul ? (size_t)((const char *)vnul - args[i].value) : args[i].vlen;
        pairs[n].key = args[i].key;
        pairs[n].klen = klen > VL_LABEL_KEY_MAX - 1 ? utf8_cut(args[i].key, VL_LABEL_KEY_MAX - 1) : klen;
        pairs[n].value = args[i].value;
        pairs[n].vlen = vlen > VL_LABEL_VALUE_MAX - 1 ? utf8_cut(args[i].value, VL_LABEL_VALUE_MAX - 1) : vlen;
        insert_ordered(pairs, order, n++);
    }
    return write_canonical(pairs, order, n, out);
}
bool canonical_labels(const char *labels, char *out) {
    return canonical_labels_len(labels, out) != VL_LABELS_NO_MEMORY;
}

// ------------------------------------------------------------- label views
//
// A series' labels are read back from its canonical text once, when it is
// created, into one block it owns; every later reader (answers, listings,
// the server) uses the views instead of parsing the text again.

// The text as a document, or its longest prefix ending at a comma that
// reads back once closed: a text cut at 511 characters has no closing brace,
// and a prefix ending at a comma inside a key or value leaves that string
// open, so the first one that reads ends between two whole pairs. False
// when memory is short; *doc is null when nothing reads back.
static bool read_whole_pairs(const char *text, size_t len, yyjson_doc **doc, bool *whole) {
    yyjson_read_err err;
    *doc = yyjson_read_opts((char *)text, len, 0, nullptr, &err);
    *whole = *doc != nullptr;
    if (*doc) return true;
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return false;
    char prefix[VL_LABELS_JSON_MAX];
    for (size_t comma = len; comma-- > 1;) {
        if (text[comma] != ',') continue;
        memcpy(prefix, text, comma);
        prefix[comma] = '}';
        *doc = yyjson_read_opts(prefix, comma + 1, 0, nullptr, &err);
        if (*doc) return true;
        if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return false;
    }
    return true;
}

bool make_label_views(series_t *s) {
    s->labels = nullptr;
    s->label_count = 0;
    s->labels_whole = true;
    const char *text = s->labels_json;
    const size_t len = strlen(text);
    if (len == 0 || (len == 2 && text[0] == '{' && text[1] == '}')) return true;
    yyjson_doc *doc;
    bool whole;
    if (!read_whole_pairs(text, len, &doc, &whole)) return false;
    s->labels_whole = whole;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        return true;
    }
    size_t count = 0, bytes = 0;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    yyjson_val *k;
    while ((k = yyjson_obj_iter_next(&it))) {
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        if (!yyjson_is_str(v) || count == VL_MAX_LABEL_PAIRS) continue;
        count++;
        bytes += yyjson_get_len(k) + 1 + yyjson_get_len(v) + 1;
    }
    if (count == 0) {
        yyjson_doc_free(doc);
        return true;
    }
    label_view_t *views = (label_view_t *)malloc(count * sizeof(label_view_t) + bytes);
    if (!views) {
        yyjson_doc_free(doc);
        return false;
    }
    char *const block = (char *)views;
    char *o = (char *)(views + count);
    size_t n = 0;
    it = yyjson_obj_iter_with(root);
    while ((k = yyjson_obj_iter_next(&it)) && n < count) {
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        if (!yyjson_is_str(v)) continue;
        label_view_t *lv = &views[n++];
        // A canonical text is at most 511 bytes: every offset and length
        // fits 16 bits.
        lv->klen = (uint16_t)yyjson_get_len(k);
        lv->vlen = (uint16_t)yyjson_get_len(v);
        lv->key_at = (uint16_t)(o - block);
        memcpy(o, yyjson_get_str(k), lv->klen);
        o[lv->klen] = '\0';
        o += lv->klen + 1;
        lv->value_at = (uint16_t)(o - block);
        memcpy(o, yyjson_get_str(v), lv->vlen);
        o[lv->vlen] = '\0';
        o += lv->vlen + 1;
    }
    yyjson_doc_free(doc);
    s->labels = views;
    s->label_count = (uint32_t)count;
    return true;
}
