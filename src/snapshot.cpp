// Snapshot ingestion: snapshot documents, metric entries and the machine
// sections.
//
// A document is parsed once into a read-only tree; every reading in it
// becomes one vorlume_append, counted when the append returns 0. A failed
// append is skipped and the ingestion goes on, so whatever was stored before
// it stays stored.
//
// The machine sections are data: each is a table of rows {member, reading
// rule, series}, walked by one loop that looks every member up once per
// object. Label texts are formatted into call-local buffers (64, 96 and 160
// bytes), so the only heap use of the ingestion itself is the parsed tree
// and, per metric entry with labels, its re-serialised "labels" object.
//
// Member lookup takes the first occurrence of a key (yyjson_obj_get scans
// from the first member); the kind of a value is the reader's: integers and
// reals are never taken for one another.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

// ------------------------------------------------------------ section tables

enum read_rule_t : uint8_t {
    RULE_INTEGER,  // integer: its 64 bits as unsigned, to the nearest double
    RULE_REAL,     // real, unchanged
    RULE_BOOL,     // bool: 1.0 or 0.0
    RULE_LOW32,    // integer: its low 32 bits as unsigned
};

struct member_row_t {
    const char *member;        // key looked up in the section object
    read_rule_t rule;          // how the value is read; another kind reads 0.0
    const char *series;        // metric name of the sample
    const char *label_format;  // per-row labels ("%u" is the core); null: the object's labels
    bool only_if_set;          // no sample unless the rule accepts a non-zero value
};

enum {
    CORE_LABEL_MAX = 64,     // {"core":"%u"}
    MODE_LABEL_MAX = 96,     // {"core":"%u","mode":"..."}
    VOLUME_LABEL_MAX = 96,   // {"volume":"%s"}: names up to 82 bytes fit
    NIC_LABEL_MAX = 160,     // {"nic":"%s"}: names up to 149 bytes fit
    ENTRY_LABELS_MAX = 512,  // a metric entry's serialised "labels"
};

static const member_row_t k_cpu_rows[] = {
    {"total_usage_percent", RULE_REAL, "windows_cpu_total_usage_percent", nullptr, false},
};

// One logical processor; the object's labels are {"core":"N"}.
static const member_row_t k_core_rows[] = {
    {"usage_percent", RULE_REAL, "windows_cpu_usage_percent", nullptr, false},
    {"frequency_mhz", RULE_LOW32, "windows_cpu_core_frequency_mhz", nullptr, true},
    {"user_seconds", RULE_REAL, "windows_cpu_time_total", "{\"core\":\"%u\",\"mode\":\"user\"}", false},
    {"system_seconds", RULE_REAL, "windows_cpu_time_total", "{\"core\":\"%u\",\"mode\":\"system\"}", false},
    {"idle_seconds", RULE_REAL, "windows_cpu_time_total", "{\"core\":\"%u\",\"mode\":\"idle\"}", false},
    {"interrupt_seconds", RULE_REAL, "windows_cpu_time_total", "{\"core\":\"%u\",\"mode\":\"interrupt\"}", false},
    {"dpc_seconds", RULE_REAL, "windows_cpu_time_total", "{\"core\":\"%u\",\"mode\":\"dpc\"}", false},
};

static const member_row_t k_memory_rows[] = {
    {"available_physical_bytes", RULE_INTEGER, "windows_os_physical_memory_free_bytes", nullptr, false},
    {"total_physical_bytes", RULE_INTEGER, "windows_cs_physical_memory_bytes", nullptr, false},
    {"committed_bytes", RULE_INTEGER, "windows_memory_committed_bytes", nullptr, false},
    {"total_commit_bytes", RULE_INTEGER, "windows_memory_commit_limit_bytes", nullptr, false},
    {"pool_paged_bytes", RULE_INTEGER, "windows_memory_pool_paged_bytes", nullptr, false},
    {"pool_nonpaged_bytes", RULE_INTEGER, "windows_memory_pool_nonpaged_bytes", nullptr, false},
    {"cache_bytes", RULE_INTEGER, "windows_memory_cache_bytes", nullptr, false},
    {"memory_load_percent", RULE_REAL, "windows_memory_load_percent", nullptr, false},
};

static const member_row_t k_disk_rows[] = {
    {"total_bytes", RULE_INTEGER, "windows_logical_disk_size_bytes", nullptr, false},
    {"free_bytes", RULE_INTEGER, "windows_logical_disk_free_bytes", nullptr, false},
    {"read_bytes_sec", RULE_INTEGER, "windows_logical_disk_read_bytes_sec", nullptr, false},
    {"write_bytes_sec", RULE_INTEGER, "windows_logical_disk_write_bytes_sec", nullptr, false},
    {"read_iops", RULE_INTEGER, "windows_logical_disk_reads_sec", nullptr, false},
    {"write_iops", RULE_INTEGER, "windows_logical_disk_writes_sec", nullptr, false},
    {"queue_length", RULE_REAL, "windows_logical_disk_queue_length", nullptr, false},
};

static const member_row_t k_nic_rows[] = {
    {"bytes_recv_sec", RULE_INTEGER, "windows_net_bytes_recv_sec", nullptr, false},
    {"bytes_sent_sec", RULE_INTEGER, "windows_net_bytes_sent_sec", nullptr, false},
    {"packets_recv_sec", RULE_INTEGER, "windows_net_packets_recv_sec", nullptr, false},
    {"packets_sent_sec", RULE_INTEGER, "windows_net_packets_sent_sec", nullptr, false},
    {"errors_in", RULE_INTEGER, "windows_net_errors_in", nullptr, false},
    {"errors_out", RULE_INTEGER, "windows_net_errors_out", nullptr, false},
    {"is_up", RULE_BOOL, "windows_net_is_up", nullptr, false},
};

static const member_row_t k_system_rows[] = {
    {"uptime_seconds", RULE_INTEGER, "windows_system_system_up_time", nullptr, false},
    {"process_count", RULE_INTEGER, "windows_system_processes", nullptr, false},
    {"thread_count", RULE_INTEGER, "windows_system_threads", nullptr, false},
    {"handle_count", RULE_INTEGER, "windows_system_handle_count", nullptr, false},
    {"context_switches_sec", RULE_INTEGER, "windows_system_context_switches_sec", nullptr, false},
    {"system_calls_sec", RULE_INTEGER, "windows_system_system_calls_sec", nullptr, false},
};

// A section after "cpu": an object read with "{}", or an array of objects
// each labelled by its "name" (or the default) through name_format.
struct section_t {
    const char *member;
    const member_row_t *rows;
    size_t row_count;
    const char *name_format;   // null: an object section labelled "{}"
    const char *default_name;  // when an element's "name" is not a string
    size_t label_size;         // buffer bound of the element label
};

#define ROWS(t) t, sizeof t / sizeof t[0]

static const section_t k_sections[] = {
    {"memory", ROWS(k_memory_rows), nullptr, nullptr, 0},
    {"disks", ROWS(k_disk_rows), "{\"volume\":\"%s\"}", "C:", VOLUME_LABEL_MAX},
    {"network", ROWS(k_nic_rows), "{\"nic\":\"%s\"}", "eth0", NIC_LABEL_MAX},
    {"system", ROWS(k_system_rows), nullptr, nullptr, 0},
};

// ---------------------------------------------------------------- ingestion

struct ingest_t {
    vorlume_db *db;
    int64_t ts_ms;        // the call timestamp
    int32_t count;        // appends that returned 0
    int32_t failed;       // appends that returned -1
    reading_sink_t sink;  // set: readings go here instead of the store
    void *sink_ctx;
};

static void store_sample(ingest_t *in, const char *name, const char *labels, int64_t ts_ms, double value) {
    if (in->sink) {
        in->sink(in->sink_ctx, name, labels, ts_ms, value);
        in->count++;
    } else if (vorlume_append(in->db, name, labels, ts_ms, value) == 0) {
        in->count++;
    } else {
        in->failed++;
    }
}

// Reads v by rule into *out; false (and 0.0) when v is absent or of a kind
// the rule does not accept.
static bool read_value(yyjson_val *v, read_rule_t rule, double *out) {
    *out = 0.0;
    switch (rule) {
    case RULE_INTEGER:
        if (!yyjson_is_int(v)) return false;
        *out = (double)yyjson_get_uint(v);  // a negative integer reads as 2^64 + value
        return true;
    case RULE_REAL:
        if (!yyjson_is_real(v)) return false;
        *out = yyjson_get_real(v);
        return true;
    case RULE_BOOL:
        if (!yyjson_is_bool(v)) return false;
        *out = yyjson_get_bool(v) ? 1.0 : 0.0;
        return true;
    case RULE_LOW32:
        if (!yyjson_is_int(v)) return false;
        *out = (double)(uint32_t)yyjson_get_uint(v);
        return true;
    }
    return false;
}

// snprintf(out, cap, format, arg) for a label format whose one conversion
// is "%u" or "%s", with arg already as text: the same bytes, cut at cap - 1
// characters (or before a character that would straddle them), by bounded
// copies (this runs for nearly every sample).
static void format_label(char *out, size_t cap, const char *format, const char *arg) {
    const size_t room = cap - 1;
    size_t n = 0;
    bool cut = false;  // nothing follows a cut
    auto put = [&](const char *text, size_t len) {
        if (cut) return;
        size_t k = len;
        if (len > room - n) {
            k = utf8_cut(text, room - n);
            cut = true;
        }
        memcpy(out + n, text, k);
        n += k;
    };
    const char *conv = strchr(format, '%');
    put(format, (size_t)(conv - format));
    put(arg, strlen(arg));
    put(conv + 2, strlen(conv + 2));
    out[n] = '\0';
}

// One sample per row, in row order. obj may be any value: what is not an
// object has no members and reads 0.0 throughout.
static void ingest_rows(ingest_t *in, yyjson_val *obj, const member_row_t *rows, size_t n, const char *labels,
                        const char *core) {
    for (size_t i = 0; i < n; i++) {
        const member_row_t *r = &rows[i];
        double value;
        bool ok = read_value(yyjson_obj_get(obj, r->member), r->rule, &value);
        if (r->only_if_set && (!ok || value == 0.0)) continue;
        char row_labels[MODE_LABEL_MAX];
        const char *l = labels;
        if (r->label_format) {
            format_label(row_labels, sizeof row_labels, r->label_format, core);
            l = row_labels;
        }
        store_sample(in, r->series, l, in->ts_ms, value);
    }
}

static void ingest_cpu(ingest_t *in, yyjson_val *cpu) {
    if (!yyjson_is_obj(cpu)) return;
    ingest_rows(in, cpu, ROWS(k_cpu_rows), "{}", "0");
    yyjson_val *cores = yyjson_obj_get(cpu, "cores");
    yyjson_arr_iter it = yyjson_arr_iter_with(cores);  // empty for a non-array
    yyjson_val *el;
    while ((el = yyjson_arr_iter_next(&it))) {
        yyjson_val *n = yyjson_obj_get(el, "core");
        uint32_t core = yyjson_is_int(n) ? (uint32_t)yyjson_get_uint(n) : 0;
        char number[16], labels[CORE_LABEL_MAX];
        format_decimal(number, core, false);  // as "%u" writes it
        format_label(labels, sizeof labels, "{\"core\":\"%u\"}", number);
        ingest_rows(in, el, ROWS(k_core_rows), labels, number);
    }
}

// Element names are JSON-escaped, so a name holding '"' or '\' still yields
// one label with exactly that value (never a broken text or a second label);
// names without those or control characters are written as they stand.
static void ingest_section(ingest_t *in, yyjson_val *root, const section_t *sec) {
    yyjson_val *v = yyjson_obj_get(root, sec->member);
    if (!sec->name_format) {
        if (yyjson_is_obj(v)) ingest_rows(in, v, sec->rows, sec->row_count, "{}", "0");
        return;
    }
    yyjson_arr_iter it = yyjson_arr_iter_with(v);  // empty for a non-array
    yyjson_val *el;
    while ((el = yyjson_arr_iter_next(&it))) {
        const char *name = yyjson_get_str(yyjson_obj_get(el, "name"));
        if (!name) name = sec->default_name;
        // The label keeps at most label_size - 1 characters, so no more of
        // the escaped name can survive than that.
        char escaped[NIC_LABEL_MAX];
        json_escape(escaped, sec->label_size, name);
        char labels[NIC_LABEL_MAX];
        format_label(labels, sec->label_size, sec->name_format, escaped);
        ingest_rows(in, el, sec->rows, sec->row_count, labels, "0");
    }
}

static void ingest_entry(ingest_t *in, yyjson_val *e) {
    if (!yyjson_is_obj(e) || yyjson_obj_size(e) == 0) return;
    const char *name = yyjson_get_str(yyjson_obj_get(e, "name"));
    if (!name) name = yyjson_get_str(yyjson_obj_get(e, "metric"));
    if (!name) return;

    yyjson_val *v = yyjson_obj_get(e, "value");
    double value = yyjson_is_num(v) ? yyjson_get_num(v) : 0.0;  // an integer to its nearest double
    yyjson_val *t = yyjson_obj_get(e, "timestamp_ms");
    int64_t ts_ms = yyjson_is_int(t) ? yyjson_get_sint(t) : in->ts_ms;

    char labels[ENTRY_LABELS_MAX] = "{}";
    yyjson_val *l = yyjson_obj_get(e, "labels");
    if (yyjson_is_obj(l)) {
        size_t len = 0;
        char *text = yyjson_val_write_opts(l, 0, nullptr, &len, nullptr);
        if (text) {
            if (len > sizeof labels - 1) len = utf8_cut(text, sizeof labels - 1);
            memcpy(labels, text, len);
            labels[len] = '\0';
            free(text);
        }
    }
    store_sample(in, name, labels, ts_ms, value);
}

static void ingest_entries(ingest_t *in, yyjson_val *arr) {
    yyjson_arr_iter it = yyjson_arr_iter_with(arr);
    yyjson_val *e;
    while ((e = yyjson_arr_iter_next(&it))) ingest_entry(in, e);
}

// ------------------------------------------------------------- operations

// Walks a document into in; -1 when it is refused.
static int walk_document(ingest_t *in, const char *json) {
    if (!json || !json[0]) {
        set_failure(VL_ERR_INVALID, "vorlume_ingest_snapshot_json: empty or invalid json parameter");
        return -1;
    }
    yyjson_doc *doc = yyjson_read_opts((char *)json, strlen(json), 0, nullptr, nullptr);
    if (!doc) {
        set_failure(VL_ERR_INVALID, "vorlume_ingest_snapshot_json: json parse failed");
        return -1;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!root) {
        yyjson_doc_free(doc);
        set_failure(VL_ERR_INVALID, "vorlume_ingest_snapshot_json: missing root element");
        return -1;
    }

    if (yyjson_is_arr(root)) {
        ingest_entries(in, root);
    } else if (yyjson_is_obj(root)) {
        yyjson_val *metrics = yyjson_obj_get(root, "metrics");
        if (yyjson_is_arr(metrics)) ingest_entries(in, metrics);
        ingest_cpu(in, yyjson_obj_get(root, "cpu"));
        for (const section_t &sec : k_sections) ingest_section(in, root, &sec);
    }
    yyjson_doc_free(doc);
    return in->count;
}

int ingest_snapshot(vorlume_db *db, const char *json, int64_t ts_ms, int32_t *failed) {
    *failed = 0;
    if (!db) {
        set_failure(VL_ERR_INVALID, "vorlume_ingest_snapshot_json: empty or invalid json parameter");
        return -1;
    }
    ingest_t in = {db, ts_ms > 0 ? ts_ms : wall_clock_seconds_ms(), 0, 0, nullptr, nullptr};
    int n = walk_document(&in, json);
    if (n >= 0) *failed = in.failed;
    return n;
}

int snapshot_readings(const char *json, int64_t ts_ms, reading_sink_t sink, void *ctx) {
    ingest_t in = {nullptr, ts_ms > 0 ? ts_ms : wall_clock_seconds_ms(), 0, 0, sink, ctx};
    return walk_document(&in, json);
}

extern "C" {

VORLUME_API int vorlume_ingest_snapshot_json(vorlume_db *db, const char *json, int64_t ts_ms) {
    int32_t failed;
    return ingest_snapshot(db, json, ts_ms, &failed);
}

}  // extern "C"
