// Shared records and the functions that cross modules. Nothing here is
// exported from the shared library; the tests, the fuzzers, the benchmarks
// and vorlume-server reach it through the internal target.
//
// Sections, in this order: limits; records; store core; answer outputs and
// the response buffer; snapshot ingestion; store image; label index; query
// engine; answers; answering operations (for hosts that answer outside the
// handle's buffer); for tests and fuzzers.
//
// Names: VL_ for limits and tags, s_ for the two process-wide buffers, k_
// for constant data, _t for records.
#ifndef VORLUME_INTERNAL_H
#define VORLUME_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <yyjson.h>

#include "vorlume.h"

// ------------------------------------------------------------------ limits

enum {
    VL_DEFAULT_MAX_SERIES = 1024,
    VL_DEFAULT_RING_CAPACITY = 1440,
    VL_MAX_SERIES_LIMIT = 1 << 30,  // beyond this the hash size needs 64 bits
    VL_MIN_HASH_SLOTS = 1024,
    VL_NAME_MAX = 128,         // metric name buffer: 127 characters
    VL_LABELS_JSON_MAX = 512,  // canonical labels JSON: 511 characters
    VL_KEY_MAX = 640,          // series key: 639 characters
    VL_LABEL_KEY_MAX = 64,     // label key: 63 characters
    VL_LABEL_VALUE_MAX = 128,  // label value: 127 characters
    VL_MAX_LABEL_PAIRS = 32,
    VL_MAX_MATCHERS = 16,
    VL_ERROR_MAX = 512,            // last-error text: 511 characters
    VL_STATIC_RESULT_MAX = 65536,  // fallback answer: 65535 characters
};

#define VL_DB_TAG 0x56524C4Du
#define VL_DB_VERSION 1u
#define VL_EMPTY_SLOT 0xFFFFFFFFu
#define VL_EMPTY_RAW_SLOT UINT64_MAX
#define VL_INITIAL_RESULT_CAP 524288u

// ----------------------------------------------------------------- records

struct sample_t {
    int64_t ts_ms;  // ms since the Unix epoch
    double value;   // stored unchanged, NaN and infinities included
};

// One label of a series, read from its canonical text once when the series
// is created: where the key and the value lie, unescaped and each
// zero-terminated, in the series' label block (offsets from its start,
// after the views; label_key and label_value below give them). 8 bytes.
struct label_view_t {
    uint16_t key_at;    // offset of the key's klen bytes
    uint16_t klen;      // at most 63 in texts the store writes
    uint16_t value_at;  // offset of the value's vlen bytes
    uint16_t vlen;      // at most 127 in texts the store writes
};

struct series_t {
    char name[VL_NAME_MAX];                // metric name, at most 127 characters
    char labels_json[VL_LABELS_JSON_MAX];  // canonical labels JSON, at most 511
    char *key;                             // owned "name|labels" text, at most 639; null if its copy failed
    label_view_t *labels;                  // owned block: label_count views, then their texts; null for none
    uint32_t label_count;                  // the pairs labels_json holds whole, in stored order: all of
                                           // them, or those before the cut of a cut text; 0..32
    bool labels_whole;                     // labels_json reads back as an object (it was not cut)
    bool pairs_cached;                     // in the raw-text cache under its label views, for appends by
                                           // pairs (then it keeps no raw_labels)
    uint16_t raw_len;                      // characters of raw_labels, below 65535
    char *raw_labels;                      // the first labels text appended under, for the raw-text cache:
                                           // labels_json when they are equal, else an owned copy; null
                                           // when none was kept
    uint32_t head;                         // ring index of the newest sample; capacity - 1 when empty
    uint32_t count;                        // valid samples, 0..capacity
    uint32_t capacity;                     // ring size in samples
    uint32_t in_order;                     // newest samples appended in time order: walk positions
                                           // 0..in_order - 1 never increase in ts_ms; 0..count
    sample_t *samples;                     // owned ring of capacity samples
};

// The key and the value of a series' i-th label view.
inline const char *label_key(const series_t *s, uint32_t i) {
    return (const char *)s->labels + s->labels[i].key_at;
}
inline const char *label_value(const series_t *s, uint32_t i) {
    return (const char *)s->labels + s->labels[i].value_at;
}

// ------------------------------------------------------------ label index
// (records; the functions are in the label index section below)

// One indexed term: a series name, or one complete "key":"value" pair of a
// canonical labels text as stored. 32 bytes.
struct index_term_t {
    uint32_t hash;    // term hash, name and pair terms apart
    uint32_t holder;  // first series that held the term; its record holds the text
    uint16_t off;     // offset of the pair in the holder's labels_json; 0xFFFF: its name
    uint16_t len;     // characters of the term, at most 511
    uint32_t count;   // series holding the term
    uint32_t cap;     // capacity of postings.many; 0 while the postings fit inline
    union {
        uint32_t one[2];  // the first two series, while cap is 0
        uint32_t *many;   // owned, count <= cap
    } postings;           // series indices, ascending (table order)
};

// Postings of every term, grown as series are created, released whole by
// clear and free. All zero (nothing allocated) until the first series.
struct label_index_t {
    index_term_t *terms;  // term_count records of term_cap allocated
    uint32_t term_count;
    uint32_t term_cap;
    uint32_t *slots;         // slot_count slots: a term id or VL_EMPTY_SLOT
    uint32_t slot_count;     // power of two, >= 2 * term_count; 0 before any term
    uint64_t posting_count;  // postings of all terms, for the consistency checks
};

// Told of every sample the store takes and of every clear, on the caller's
// thread, after the change is made. The internal interface's hook for hosts
// that pass samples on (a sender to another store, a log on disk); the
// library itself never sets one, and unset it costs one test per append.
struct append_observer_t {
    // series_index is the sample's record in db->series, stable until the
    // next clear; created is true for the first sample of a new series.
    // The record's name and canonical labels_json are set when it runs.
    void (*sample)(void *ctx, uint32_t series_index, const series_t *series, bool created, int64_t ts_ms,
                   double value);
    void (*clear)(void *ctx);  // optional: every series was dropped
    void *ctx;
};

struct vorlume_db {
    uint32_t tag;                // VL_DB_TAG, never read
    uint32_t version;            // VL_DB_VERSION, never read
    uint32_t max_series;         // capacity of series, fixed
    uint32_t ring_capacity;      // ring size of every new series, fixed
    uint32_t series_count;       // series in use: the first series_count records
    uint64_t total_samples;      // successful appends since creation or clear
    int64_t latest_ts_ms;        // largest timestamp appended, 0 when none
    series_t *series;            // max_series records
    uint32_t *hash_slots;        // hash_size slots: a series index or VL_EMPTY_SLOT
    uint64_t *raw_slots;         // hash_size slots: (hash << 32 | series index) of each series' raw_labels
                                 // with its name, or of its name and label views (pairs_cached), or
                                 // VL_EMPTY_RAW_SLOT; null when it could not be had
    uint32_t hash_size;          // power of two, >= 2 * max_series, >= 1024
    uint32_t hash_mask;          // hash_size - 1
    char *result_buf;            // response buffer; null when it failed to allocate
    uint64_t result_cap;         // bytes of result_buf; 0 without a buffer
    append_observer_t observer;  // all null unless a host set one
    label_index_t index;         // postings of names and label pairs
};

struct label_pair_t {
    char key[VL_LABEL_KEY_MAX];      // at most 63 characters
    char value[VL_LABEL_VALUE_MAX];  // at most 127 characters
};

struct label_matcher_t {
    char name[VL_LABEL_KEY_MAX];     // 1..63 characters in a stored matcher
    char value[VL_LABEL_VALUE_MAX];  // after escape processing, at most 127
    int32_t negate;                  // 1 for !=, 0 for =
};

// Aggregation around the selector (the values are those of promql_query_t.agg).
enum vl_agg_t : int32_t {
    VL_AGG_NONE = 0,
    VL_AGG_SUM = 1,
    VL_AGG_AVG = 2,
    VL_AGG_MIN = 3,
    VL_AGG_MAX = 4,
    VL_AGG_COUNT = 5,
};

// Function of a range around the selector (the values of promql_query_t.func).
enum vl_func_t : int32_t {
    VL_FUNC_NONE = 0,
    VL_FUNC_RATE = 1,   // per-second increase over the samples in the window
    VL_FUNC_IRATE = 2,  // per-second increase between the last two samples
};

// Whether a function reads samples before the end sample (its value needs
// two samples, else it is 0) rather than the end sample's value alone.
inline bool func_uses_window(int32_t func) { return func == VL_FUNC_RATE || func == VL_FUNC_IRATE; }

struct promql_query_t {
    char metric[VL_NAME_MAX];  // at most 127 characters; empty when none named
    int32_t agg;               // a vl_agg_t
    int32_t func;              // a vl_func_t
    int64_t range_ms;          // window in ms, 60000 unless a known unit is given
    uint32_t matcher_count;    // 0..16
    label_matcher_t matchers[VL_MAX_MATCHERS];
};

// -------------------------------------------------------------- store core

// What a failure was, for hosts that must tell failures apart without
// reading their texts. Set with the last-error text and kept as long as it.
enum vl_error_t : int32_t {
    VL_ERR_NONE = 0,        // no failure (the text is empty or set by a host)
    VL_ERR_INVALID = 1,     // invalid parameters or input: a null handle or name, a document that does not read
    VL_ERR_TABLE_FULL = 2,  // the series table holds max_series series: "series table full"
    VL_ERR_NO_MEMORY = 3,   // an allocation failed ("out of memory ...")
    VL_ERR_LIMIT = 4,       // a limit beyond what the store can be made with
};

// Writes msg into the process-wide last-error text, cut to 511 characters,
// and code beside it.
void set_failure(vl_error_t code, const char *msg);
// set_failure with VL_ERR_NONE: a text without a failure code.
void set_error(const char *msg);
// The code of the last failure whose text is the last-error text.
vl_error_t last_error_code(void);

// The wall clock in whole seconds since the epoch, as milliseconds (the
// store stamps samples to the second).
int64_t wall_clock_seconds_ms(void);

// Writes src as the body of a JSON string (without the surrounding quotes):
// '"' and '\' are backslash-escaped, control characters below 0x20 become
// \b \f \n \r \t or \u00xx. Like snprintf: writes at most cap - 1 characters
// and a terminating zero (when cap > 0) and returns the full escaped length.
size_t json_escape(char *dst, size_t cap, const char *src);

// Writes the decimal digits of v, after a minus sign when negative, and a
// terminating zero: the bytes of "%llu" (or "%lld" of -v). out needs 22 bytes
// for any value, 11 for one that fits 32 bits.
void format_decimal(char *out, uint64_t v, bool negative);

// Writes one canonical pair "key":"value" with both sides escaped, with
// snprintf's contract: at most cap - 1 characters, returns the full length.
size_t format_label_pair(char *dst, size_t cap, const char *key, const char *value);

// Canonical labels JSON of a labels text (null, empty or non-object: "{}").
// out must hold VL_LABELS_JSON_MAX bytes. False (and "{}") when the text
// could not be read for want of memory.
bool canonical_labels(const char *labels, char *out);

// canonical_labels giving the text's length, or VL_LABELS_NO_MEMORY (and
// "{}" in out) when the text could not be read for want of memory: that is
// not "no labels", and filing a sample under the unlabelled series would put
// it in the wrong series.
#define VL_LABELS_NO_MEMORY SIZE_MAX
size_t canonical_labels_len(const char *labels, char *out);

// One label of an append by pairs: texts given with their lengths (no
// terminating zero needed).
struct label_arg_t {
    const char *key;
    size_t klen;
    const char *value;
    size_t vlen;
};

// The canonical labels JSON that canonical_labels writes for an object of
// these string members in this order (each text up to its first NUL; an
// empty key or "__name__" left out; the first 32 pairs), without a JSON
// text between: into out (VL_LABELS_JSON_MAX bytes), returning its length.
size_t canonical_labels_of_pairs(const label_arg_t *pairs, size_t n, char *out);

// Reads the series' labels_json into its label views (labels, label_count,
// labels_whole), as yyjson reads the text back: every member of a whole
// text; of a cut one, the pairs of the longest prefix ending at a comma that
// reads back once closed. False when memory is short; nothing is then held.
bool make_label_views(series_t *s);

// Where a text of more than n bytes is cut to n: n, or less when byte n
// continues a UTF-8 character, so that the kept bytes end with that
// character's predecessor and no character is split. Bytes that are not
// well-formed UTF-8 are cut where they fall. s must hold at least n + 1
// bytes.
size_t utf8_cut(const char *s, size_t n);

// djb2 over the bytes of a zero-terminated text, in 32-bit arithmetic.
uint32_t hash_key(const char *key);

// djb2 over len bytes, as hash_key over a text of that length.
uint32_t hash_bytes(const char *key, size_t len);

// Sets the handle's observer (a copy of *observer), or unsets it with null.
void set_append_observer(vorlume_db *db, const append_observer_t *observer);

// Index of the series (name, labels), creating it on first sight; -1 on
// failure ("series table full", no memory to read the labels text, or no
// memory for the ring). Null handle, null or empty name: -1 without
// touching the last-error text.
int find_or_create_series(vorlume_db *db, const char *name, const char *labels);

// The same for a labels text that is already canonical (clen bytes, as a
// series record holds it, cut texts included): nothing is parsed again.
// The store's image is read back through it.
int find_or_create_canonical(vorlume_db *db, const char *name, const char *canon, size_t clen);

// find_or_create_series through the raw-text cache, as vorlume_append finds
// its series: a name and labels text equal byte for byte to those a series
// was first appended under find it without reading the text.
int find_or_create_cached(vorlume_db *db, const char *name, const char *labels);

// find_or_create_series for labels given as pairs (canonical_labels_of_pairs):
// the series an append under the equivalent JSON text would find or make,
// with nothing built or parsed.
int find_or_create_pairs(vorlume_db *db, const char *name, const label_arg_t *pairs, size_t n);

// find_or_create_pairs through the raw-text cache, for hosts that append
// by pairs: pairs equal byte for byte and in order to a whole series' label
// views, under its name, find it without building its canonical text. Its
// parameters are checked as find_for_append checks them; *created tells
// whether the series was made now.
int find_for_append_pairs(vorlume_db *db, const char *name, const label_arg_t *pairs, size_t n, bool *created);

// The series vorlume_append appends to: its parameters checked as it checks
// them (failing with its text), then found or made through the raw-text
// cache; *created tells whether it was made now.
int find_for_append(vorlume_db *db, const char *name, const char *labels, bool *created);

// Appends a sample to series idx, as vorlume_append does once it has found
// the series (ts_ms <= 0: now); created tells the observer that the series
// was made for this sample. For hosts that find a series once and append
// many samples to it.
void append_to_series(vorlume_db *db, uint32_t idx, bool created, int64_t ts_ms, double value);

// Entry of the i-th newest sample (0 = newest) of a series; exact for any
// capacity because it is computed in 64 bits.
inline uint32_t ring_index(const series_t *s, uint32_t i) {
    return (uint32_t)(((uint64_t)s->head + s->capacity - i) % s->capacity);
}

// Sets in_order from the ring's contents, for a ring filled other than by
// appends (appends keep it themselves).
void count_in_order(series_t *s);

// ---------------------------------------- answer outputs and response buffer

// Where an answer is written: a buffer owned by the caller, grown by the
// response buffer's rule (double, or the answer's length and 1024 more when
// that is short), and what became of the answer. Writing into an output
// touches nothing process-wide: no last-error text, no fallback (unless the
// caller names the fallback as the output's cut).
enum answer_layout_t : uint8_t {
    VL_LAYOUT_PRETTY,   // yyjson's pretty layout: the exported operations' answers
    VL_LAYOUT_COMPACT,  // yyjson's compact layout: same members, order and texts
};

struct answer_out_t {
    char *buf;         // the caller's buffer, realloc'ed when it grows; may be null
    uint64_t cap;      // its bytes; 0 without one
    bool growable;     // false: an answer beyond cap goes to cut
    bool grow_failed;  // set when growing buf failed for want of memory
    uint8_t layout;    // an answer_layout_t
    char *cut;         // an answer that buf cannot hold goes here, cut to cut_cap - 1
    size_t cut_cap;    // bytes of cut; 0 (or a null cut): such an answer is lost
    size_t len;        // length of the answer written last
};

// Room in out->buf for an answer of n characters and its terminating zero,
// growing it; null when it cannot be had (not growable, or out of memory:
// grow_failed set, buffer and capacity unchanged).
char *out_reserve(answer_out_t *out, size_t n);

// Copies the first characters of an answer of n into the cut, as many as it
// holds; returns the cut, or null without one.
const char *out_cut(answer_out_t *out, const char *text, size_t n);

// Copies an answer of n characters into the buffer, else into the cut.
// Returns the stored copy, or null when it could be stored nowhere.
const char *out_store(answer_out_t *out, const char *text, size_t n);

// The handle's response buffer as an output in the pretty layout, with the
// process-wide fallback (65535 characters) as its cut; without a handle, an
// output of the fallback alone.
answer_out_t handle_out(vorlume_db *db);

// Gives the output's buffer back to the handle, records a failed growth in
// the last-error text ("out of memory expanding result buffer") and
// returns answer.
const char *handle_answer(vorlume_db *db, const answer_out_t *out, const char *answer);

// Copies an answer text into the handle's response buffer (growing it) or,
// without a handle or when growth fails, into the process-wide fallback cut
// at 65535 bytes. A null text stores "{}". Returns the stored copy.
const char *set_result_json(vorlume_db *db, const char *text);

// The two canned error bodies of the query operations.
extern const char k_missing_query_body[];
extern const char k_parse_error_body[];

// ------------------------------------------------------- snapshot ingestion

// vorlume_ingest_snapshot_json, also telling how many readings were not
// stored (their appends failed; the last of their failures is in the
// last-error text). *failed is 0 when the document is refused.
int ingest_snapshot(vorlume_db *db, const char *json, int64_t ts_ms, int32_t *failed);

// The readings of a document without storing them: sink gets exactly the
// (name, labels, time, value) that ingest_snapshot would pass to
// vorlume_append, in the same order (a time of 0 or less is left for the
// append to stamp). For a host that logs what a document will store before
// it stores it. Returns the readings, or -1 (last-error text set) when the
// document is refused, with no reading handed on.
typedef void (*reading_sink_t)(void *ctx, const char *name, const char *labels, int64_t ts_ms, double value);
int snapshot_readings(const char *json, int64_t ts_ms, reading_sink_t sink, void *ctx);

// ------------------------------------------------------------- store image

// Bytes of the store's image (src/image.cpp describes its layout).
size_t image_size(const vorlume_db *db);

// Writes the image into out; returns its length, or 0 when cap is smaller
// than image_size.
size_t image_write(const vorlume_db *db, uint8_t *out, size_t cap);

// Loads an image into an empty store of the same limits. Returns 0, or -1
// with the reason in why (cut to cap - 1) and the store emptied again.
int image_read(vorlume_db *db, const uint8_t *data, size_t len, char *why, size_t cap);

// ------------------------------------------------------------ label index

// Offsets and lengths of the complete pairs "key":"value" of a canonical
// labels text, in stored order: those whose closing quote lies within the
// text. off and len hold VL_MAX_LABEL_PAIRS entries; returns the count.
size_t labels_pairs(const char *labels, uint16_t *off, uint16_t *len);

// Adds series idx (the newest record, its texts written) to the postings
// of its name and of each of its distinct complete pairs. False when
// memory is short; the index is then unchanged.
bool index_add_series(vorlume_db *db, uint32_t idx);

// The term of a name (is_name) or of a pair text, or null when no series
// holds it. The pointer lives until the next series is created.
const index_term_t *index_find(const vorlume_db *db, bool is_name, const char *text, size_t len);

// A term's series indices, ascending; t->count of them.
const uint32_t *term_postings(const index_term_t *t);

// Releases everything the index holds and leaves it empty.
void index_release(label_index_t *ix);

// --------------------------------------------------------------- query engine

// Parses a query text of the subset into *q: 0, or -1 when it is refused
// (q then holds no meaning; a null text leaves it untouched).
int parse_promql(const char *text, promql_query_t *q);
// parse_promql that also tells where reading stopped: *end (when end is not
// null) receives the position after the selector, its range and the white
// space after them, before the closing parentheses, whose text the parser
// ignores. Set unless the selector or the range was refused.
int parse_promql_end(const char *text, promql_query_t *q, const char **end);
// 1 when the series has the query's metric name (if it names one) and
// passes every matcher, else 0. Neither argument may be null.
int series_matches(const series_t *s, const promql_query_t *q);
// The value of a series at t_ms (<= 0: at its newest sample) as the query's
// function asks, with the time of the sample it rests on in *ts_out
// (t_ms for a null or empty series, whose value is 0).
double eval_sample(const series_t *s, const promql_query_t *q, int64_t t_ms, int64_t *ts_out);

// The step time after *t of a grid ending at end, or false when it would
// pass end or INT64_MAX.
inline bool next_step(int64_t *t, int64_t step, int64_t end) {
    int64_t next;
    if (__builtin_add_overflow(*t, step, &next) || next > end) return false;
    *t = next;
    return true;
}

// ------------------------------------------------------------------ answers

enum { VL_VALUE_TEXT_MAX = 64 };  // a value text and its terminating zero fit

// Value text of v into buf (VL_VALUE_TEXT_MAX bytes): "NaN", "+Inf", "-Inf"
// or the bytes of "%.14g". Returns its length.
size_t value_text(char *buf, double v);
void format_double_val(char *buf, double v);  // value_text without the length

// A new document whose root object holds "status":"success" and "data".
// *data receives the data member, created by the caller's choice of kind
// (object or array); null without memory.
yyjson_mut_doc *answer_begin(bool data_is_array, yyjson_mut_val **data);

// Writes the document in the output's layout into the output ("{}" when
// the writer fails), releases the document and returns the stored answer
// (null when it could be stored nowhere).
const char *answer_finish(answer_out_t *out, yyjson_mut_doc *doc);

// An instant answer: a "vector" of elements {"metric", "value"}.
struct vector_answer_t {
    yyjson_mut_doc *doc;
    yyjson_mut_val *result;  // the "result" array
};

// Starts the document of an instant answer (doc null without memory).
void vector_begin(vector_answer_t *va);
// One element: the metric of s (null: the empty metric of an aggregate)
// and the point [ts_ms in seconds, value text of v].
void vector_add(vector_answer_t *va, const series_t *s, int64_t ts_ms, double v);
// answer_finish of the document.
const char *vector_finish(answer_out_t *out, vector_answer_t *va);

// The texts of a range answer: the step time table, and the value texts of
// each "values" array in chunks that never move while the document refers
// to them, found through the table of stored arrays. A stored array is its
// expanded length (8 bytes), then one length byte and the value text per
// point.
struct matrix_text_t {
    char *times;         // the step time table; null when it could not be made
    uint64_t steps;      // step times of the grid
    uint64_t fixed_len;  // expanded length of an array without its value texts
    size_t per_array;    // the most one stored array can take, slack included
    char *chunk;         // newest chunk; its first bytes hold the one before, or null
    char *cursor;        // free room of the newest chunk, from cursor to limit
    char *limit;
    char **arrays;         // the stored arrays, in the order of their markers
    uint32_t array_count;  // rows of arrays in use
    uint32_t array_cap;    // rows of arrays
};

// A range answer: a "matrix" of elements {"metric", "values"} over the grid
// start, start + step, ... up to end (start <= end, step >= 1).
struct matrix_answer_t {
    yyjson_mut_doc *doc;
    yyjson_mut_val *result;  // the "result" array
    int64_t start, end, step;
    uint8_t layout;  // an answer_layout_t
    matrix_text_t mt;
    // The element being filled.
    yyjson_mut_val *metric;
    yyjson_mut_val *arr;  // its points as a document array, when the texts have no room
    char *o;              // else the end of its stored texts so far
    uint64_t value_len;   // their characters
    int64_t t;            // step time of its next point
};

// Starts the document and texts of a range answer over the grid, to be
// written in the given answer_layout_t.
void matrix_begin(matrix_answer_t *ma, int64_t start, int64_t end, int64_t step, uint8_t layout);
// Starts the element of s (null: the empty metric of an aggregate).
void matrix_element_begin(matrix_answer_t *ma, const series_t *s);
// The values at the element's next n step times.
void matrix_add(matrix_answer_t *ma, const double *values, size_t n);
// Closes the element and adds it to the result.
void matrix_element_end(matrix_answer_t *ma);
// Writes the answer into the output, as answer_finish does, and releases
// everything the answer held.
const char *matrix_finish(answer_out_t *out, matrix_answer_t *ma);

// ------------------------------------------------------ answering operations
//
// The exported answering operations, writing into a caller's output
// instead of the handle's response buffer. They only read the store and
// touch no process-wide state, so any number of them may run side by side
// on one handle while nothing writes to it. Each returns the answer (in
// out->buf or out->cut, out->len characters), or null when it could be
// stored nowhere; answers and outcomes are those of the exported operation,
// whose wrapper passes handle_out().

const char *answer_query(const vorlume_db *db, const char *query, int64_t time_ms, answer_out_t *out);
const char *answer_query_range(const vorlume_db *db, const char *query, int64_t start_ms, int64_t end_ms,
                               int64_t step_ms, answer_out_t *out);
const char *answer_label_names(const vorlume_db *db, answer_out_t *out);
const char *answer_label_values(const vorlume_db *db, const char *label, answer_out_t *out);

// Elements of the answer of query, instant or range, without writing it: 1
// for an aggregation, else the series selected; 0 for a refused query.
uint64_t answer_elements(const vorlume_db *db, const char *query);

// ------------------------------------------------- for tests and fuzzers
//
// Never called by the library itself.

// Checks the handle's invariants (hash index; rings, their fill order and
// their runs in time order; the shape of names, canonical labels texts and
// keys; records beyond series_count; latest_ts_ms; the label index; and
// total_samples when expected_total is not UINT64_MAX).
// Returns 0, or -1 with the first violation described in why (cut to
// cap - 1). In src/invariants.cpp, linked only into the internal target.
int check_invariants(const vorlume_db *db, uint64_t expected_total, char *why, size_t cap);

#endif  // VORLUME_INTERNAL_H
