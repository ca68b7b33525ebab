/*
 * vorlume.h — an embeddable, in-memory time-series store.
 *
 * Conventions of this interface:
 *
 *  1. A store is an opaque handle, vorlume_db, created by vorlume_create and
 *     released by vorlume_free. Everything the store holds lives in memory
 *     and dies with the handle; the library opens no files, starts no
 *     threads and reads no configuration.
 *  2. Texts are NUL-terminated UTF-8. Labels are given as a JSON object text
 *     such as {"core":"7","mode":"idle"}; answers are JSON texts shaped like
 *     the responses of the Prometheus HTTP API.
 *  3. Failure is reported by -1 (int results) or a null handle, together with
 *     a message in the process-wide last-error text (vorlume_last_error).
 *     A successful call never clears that text. Operations that answer with
 *     JSON never return null: they return a success envelope, an error body
 *     ({"status":"error","errorType":"bad_data",...}) or "{}".
 *  4. Answer texts belong to the library. An answer lives in the handle's
 *     response buffer until the next call on the same handle that answers,
 *     or until vorlume_free. With a null handle, or when the buffer cannot
 *     grow, it lives in a process-wide buffer until the next answer that
 *     lands there. Copy what you want to keep; never free an answer.
 *  5. Timestamps are signed 64-bit milliseconds since the Unix epoch. A
 *     sample time, snapshot time, evaluation time or end time of 0 or less
 *     means "now", in whole seconds.
 *  6. One thread per handle at a time. Nothing in the library is locked. The
 *     last-error text and the fallback answer buffer are shared by the whole
 *     process, so a host calling from several threads serialises its calls
 *     (at least every call whose failure text or fallback answer it reads).
 *  7. Every operation accepts a null handle without crashing.
 */
#ifndef VORLUME_H
#define VORLUME_H

/*
 * The release this header belongs to. This is the one place the version is
 * written: the build, the package files and the server read it from here.
 * The shared library's SONAME is libvorlume.so.VORLUME_VERSION_MAJOR.
 */
#define VORLUME_VERSION_MAJOR 0
#define VORLUME_VERSION_MINOR 3
#define VORLUME_VERSION_PATCH 0

#include <stdint.h>

/* On Windows the operations come from vorlume.dll; a host that links the
 * library's objects into itself instead defines VORLUME_STATIC. */
#if defined(_WIN32)
#if defined(VORLUME_STATIC)
#define VORLUME_API
#elif defined(VORLUME_BUILDING)
#define VORLUME_API __declspec(dllexport)
#else
#define VORLUME_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VORLUME_API __attribute__((visibility("default")))
#else
#define VORLUME_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The store handle. Its layout is private to the library. */
typedef struct vorlume_db vorlume_db;

/* ---------------------------------------------------------------- lifecycle */

/**
 * Creates an empty store.
 * max_series:    capacity of the series table; 0 means 1024. At most 2^30.
 * ring_capacity: samples kept per series (older ones are overwritten);
 *                0 means 1440.
 * Returns the handle, or null with the last-error text set (out of memory,
 * or a series limit above 2^30). The whole table, its hash index and a
 * 512 KiB response buffer are allocated here; each series' ring is
 * allocated when the series is first seen.
 */
VORLUME_API vorlume_db *vorlume_create(uint32_t max_series, uint32_t ring_capacity);

/**
 * Releases the store and everything it owns. Answer texts previously
 * returned for this handle become invalid. A null handle does nothing.
 */
VORLUME_API void vorlume_free(vorlume_db *db);

/**
 * Drops every series and sample; the limits and the response buffer (with
 * its last answer) stay. Afterwards the store behaves as a new one.
 * A null handle does nothing.
 */
VORLUME_API void vorlume_clear(vorlume_db *db);

/** Number of series in the store; 0 for a null handle. */
VORLUME_API uint32_t vorlume_series_count(const vorlume_db *db);

/**
 * Number of successful appends since creation or the last clear,
 * overwritten samples included; 0 for a null handle.
 */
VORLUME_API uint64_t vorlume_total_samples(const vorlume_db *db);

/**
 * The text describing the last failure anywhere in the process (at most 511
 * characters), or the empty text before any failure. Never null. Read it
 * right after a call has reported failure: it is not cleared by success and
 * is overwritten by the next failure.
 */
VORLUME_API const char *vorlume_last_error(void);

/* ------------------------------------------------------------------- writes */

/**
 * Appends one sample.
 * name:   metric name, non-empty; a series keeps its first 127 bytes.
 * labels: JSON object text of string (or scalar) members, or null. Anything
 *         that is not a JSON object counts as no labels. Members are sorted
 *         by key; at most 32 are kept, keys cut to 63 and values to 127
 *         bytes. A member with an empty key or the key "__name__" is
 *         skipped: the name comes from name alone.
 *         Every cut (of a name, key or value) ends before a UTF-8 character
 *         that would straddle its limit, so it never splits a character.
 * ts_ms:  sample time; 0 or less means now.
 * value:  stored unchanged (NaN and infinities included).
 * Returns 0, or -1 with the last-error text set: invalid parameters, a full
 * series table ("series table full") or no memory (to read the labels, or
 * for a new series' ring or its entries in the store's label index; the
 * series is then not created and the store is unchanged).
 * Samples are kept in append order, whatever their timestamps.
 */
VORLUME_API int vorlume_append(vorlume_db *db, const char *name, const char *labels, int64_t ts_ms, double value);

/**
 * Ingests one snapshot document: a JSON array of metric entries
 * ({"name", "labels", "value", "timestamp_ms"}), or an object with such an
 * array in "metrics" and the machine sections "cpu", "memory", "disks",
 * "network" and "system". Entries are stored first, then the sections in
 * that order, whatever their order in the text; each section counter maps
 * onto a fixed windows_* series. Integers and reals are different kinds: a
 * counter written with the other kind reads 0.0. Disk and adapter names are
 * JSON-escaped into their "volume" and "nic" labels, so a name holding a
 * quote or a backslash is still one label with exactly that value.
 * json:  strict standard JSON (no BOM, comments or trailing content).
 * ts_ms: time of every sample without its own timestamp; 0 or less is now.
 * Returns the number of samples stored (failed appends are skipped and not
 * counted; the last failure's text stays readable), or -1 with the
 * last-error text set when the handle or text is missing or the text is not
 * valid JSON. Nothing already stored is taken back.
 */
VORLUME_API int vorlume_ingest_snapshot_json(vorlume_db *db, const char *json, int64_t ts_ms);

/* ------------------------------------------------------------------ queries */

/**
 * Answers a PromQL-subset expression at one instant, as a "vector" result:
 *   [agg(] [rate(|irate(] metric [{label="v",label!="v"}] [[5m]] [)] [)]
 * with agg one of sum, avg, min, max, count, written in lower case with its
 * "(" right after the word (otherwise the word is read as the metric name).
 * The metric may be left out when a matcher is given; the label
 * "__name__" tests the metric name. Values are in double quotes with
 * backslash escapes; the range unit is s, m, h or d (anything else means one
 * minute). What follows the selector and the range is ignored.
 * query:   the expression; null or empty gives the "missing query
 *          parameter" body. Inside the braces, characters other than label
 *          names, =, !=, quoted values, commas and blanks (for instance =~),
 *          a range that does not fit 64-bit milliseconds, or a text with
 *          neither a metric nor a matcher give the "parse error: invalid
 *          PromQL" body.
 * time_ms: evaluation time; 0 or less means now. Each selected series gives
 *          its latest sample at or before that time (or its oldest one), or
 *          its per-second increase for rate and irate, stamped with the time
 *          of the sample used; an aggregation gives one element stamped with
 *          the evaluation time.
 * Returns the answer text (never null; see convention 4): a success
 * envelope, one of the two error bodies, or "{}" when the answer could not
 * be built (out of memory, or a series name that is not valid UTF-8).
 */
VORLUME_API const char *vorlume_query(vorlume_db *db, const char *query, int64_t time_ms);

/**
 * Answers a PromQL-subset expression (as vorlume_query reads it) at start,
 * start + step, ... up to end, as a "matrix" result: one element per
 * selected series, or one for an aggregation, each with one point per step
 * time stamped with that step time.
 * end_ms:   0 or less means now.
 * start_ms: 0 or less means end - 15 minutes; later than end means end.
 * step_ms:  0 or less means 15 seconds.
 * The grid ends at the last step time not later than end, and before a step
 * time would pass the largest 64-bit value. The number of points is not
 * capped: the caller chooses the step.
 * Returns the answer text, as vorlume_query does.
 */
VORLUME_API const char *vorlume_query_range(vorlume_db *db, const char *query, int64_t start_ms, int64_t end_ms,
                                            int64_t step_ms);

/**
 * Answers the label names of the store: "__name__" first, then every label
 * key in order of first appearance over the series in creation order (at
 * most 256 names; later keys are dropped). A null handle lists "__name__"
 * alone. Returns the answer text (never null; see convention 4).
 */
VORLUME_API const char *vorlume_get_label_names(vorlume_db *db);

/**
 * Answers the distinct values of one label in order of first appearance
 * over the series in creation order (at most 512; later values are
 * dropped); "__name__" lists the metric names. A null handle, or a null or
 * empty label name, gives an empty list. Returns the answer text (never
 * null; convention 4).
 */
VORLUME_API const char *vorlume_get_label_values(vorlume_db *db, const char *label);

#ifdef __cplusplus
}
#endif

#endif /* VORLUME_H */
