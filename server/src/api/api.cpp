// The endpoints: the route table and one handler per row.
//
// A handler reads its parameters from the request's form, asks the store and
// returns what it found: an Answer (the data member's text and warnings) or
// an ApiError (a type and a message), which respond() (respond.cpp) writes
// into the envelope with the status the error's type calls for.
// The library's answer texts are already in the envelope and are passed on
// unchanged, with the status code their status calls for (a warning is
// added where the envelope closes, not by reading the answer again). The
// server's own answers and refusals use Prometheus's envelopes and texts.
#include "api/api.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "storage/catalog.h"
#include "collect/families.h"
#include "api/metrics.h"
#include "base/budget.h"
#include "base/kept.h"
#include "base/platform.h"
#include "api/gate.h"
#include "api/query.h"
#include "promql/parser.h"
#include "promql/printer.h"
#include "remote/remote.h"
#include "rules/manager.h"
#include "ops/stats.h"
#include "storage/store.h"
#include "base/texts.h"
#include "web_assets.h"

namespace vs {

namespace {

constexpr const char *kText = "text/plain; charset=utf-8";
constexpr const char *kExposition = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char *kLoading = "vorlume-server is loading its data directory";

// The wall clock in milliseconds since the epoch (to the millisecond), for
// a missing "time".
int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr const char *kLimitWarning = "results truncated due to limit";

// A listing's data, with the warning of an answer its limit cut.
Answer respond_listing(std::string data, bool cut) {
    Answer answer{std::move(data), {}};
    if (cut) answer.warnings.emplace_back(kLimitWarning);
    return answer;
}

ApiError bad_data(std::string_view message) { return ApiError{ErrorType::bad_data, std::string(message)}; }

ApiError bad_param(std::string_view name, std::string_view message) {
    return bad_data("invalid parameter " + go_quote(name) + ": " + std::string(message));
}

// A time parameter that may be left out (then def) or empty (also def).
bool optional_time(const Form &form, const char *name, int64_t def, int64_t *out, ApiError *error) {
    const std::string *v = form_get(form, name);
    if (!v || v->empty()) {
        *out = def;
        return true;
    }
    if (parse_time_ms(*v, out)) return true;
    *error = bad_param(name, std::string("Invalid time value for '") + name + "': cannot parse " + go_quote(*v) +
                                 " to a valid timestamp");
    return false;
}

// ------------------------------------------------------------- listings

// The span and the match[] selectors of a listing. Prometheus names the
// parameter in a selector's error for /api/v1/series; the label listings
// answer the parser's text alone.
bool read_filter(const Form &form, SeriesFilter *filter, ApiError *error, bool name_param = true) {
    if (!optional_time(form, "start", INT64_MIN, &filter->start_ms, error) ||
        !optional_time(form, "end", INT64_MAX, &filter->end_ms, error))
        return false;
    std::string refusal;
    if (!read_selectors(form, filter, &refusal)) {
        *error = name_param ? bad_param("match[]", refusal) : bad_data(refusal);
        return false;
    }
    return true;
}

// "limit": a whole number; 0 or none is no limit.
bool read_limit(const Form &form, uint64_t *limit, ApiError *error) {
    const std::string *v = form_get(form, "limit");
    int64_t n = 0;
    if (v && !v->empty() && (!parse_int64(*v, &n) || n < 0)) {
        *error = bad_param("limit", "cannot parse " + go_quote(*v) + " to a valid limit");
        return false;
    }
    *limit = static_cast<uint64_t>(n);
    return true;
}

bool whole_store(const SeriesFilter &filter, uint64_t limit) {
    return filter.selectors.empty() && filter.spans_all() && limit == 0;
}

Answer success_reply(std::string data) { return Answer{std::move(data), {}}; }

// A plain-text answer, as Go's http.Error writes one.
Reply text_reply(unsigned code, std::string body) { return Reply{code, std::move(body) + "\n", kText}; }

// ---------------------------------------------------------------- handlers

// PromQL through the engine (api/query.cpp); time=0 and negative times
// are those times.
Reply do_query(const Api &api, const ApiRequest &req) {
    ApiError error;
    int64_t t;
    if (!optional_time(req.form, "time", wall_clock_ms(), &t, &error)) return respond_error(error);
    return answer_instant_query(api, req, t);
}

Reply do_query_range(const Api &api, const ApiRequest &req) {
    int64_t start, end, step_ns;
    const std::string *v = form_get(req.form, "start");
    if (!v || !parse_time_ms(*v, &start))
        return respond_error(
            bad_param("start", "cannot parse " + go_quote(v ? *v : "") + " to a valid timestamp"));
    v = form_get(req.form, "end");
    if (!v || !parse_time_ms(*v, &end))
        return respond_error(bad_param("end", "cannot parse " + go_quote(v ? *v : "") + " to a valid timestamp"));
    if (end < start) return respond_error(bad_param("end", "end timestamp must not be before start time"));
    v = form_get(req.form, "step");
    std::string step_text = v ? *v : "";
    switch (parse_duration_ns(step_text, &step_ns)) {
    case DurationResult::ok: break;
    case DurationResult::overflow:
        return respond_error(
            bad_param("step", "cannot parse " + go_quote(step_text) + " to a valid duration. It overflows int64"));
    case DurationResult::invalid:
        return respond_error(bad_param("step", "cannot parse " + go_quote(step_text) + " to a valid duration"));
    }
    // The engine steps in whole milliseconds, as Prometheus's does.
    int64_t step_ms = step_ns / 1000000;
    if (step_ns <= 0 || step_ms <= 0)
        return respond_error(bad_param(
            "step", "zero or negative query resolution step widths are not accepted. Try a positive integer"));
    const uint64_t intervals = (static_cast<uint64_t>(end) - static_cast<uint64_t>(start)) /
                               static_cast<uint64_t>(step_ms);
    if (intervals > api.limits.max_points)
        return respond_error(bad_data("exceeded maximum resolution of " + group_thousands(api.limits.max_points) +
                                      " points per timeseries. Try decreasing the query resolution (?step=XX)"));
    return answer_range_query(api, req, start, end, step_ms);
}

ApiResult do_series(const Api &api, const ApiRequest &req) {
    ApiError error;
    SeriesFilter filter;
    uint64_t limit;
    if (!read_filter(req.form, &filter, &error) || !read_limit(req.form, &limit, &error)) return error;
    if (filter.selectors.empty()) return bad_data("no match[] parameter provided");
    bool cut = false;
    std::string data = api.store.promql_read(
        [&](StoreSeriesSource &source) { return series_data(source, filter, limit, &cut); });
    return respond_listing(std::move(data), cut);
}

ApiResult do_labels(const Api &api, const ApiRequest &req) {
    ApiError error;
    SeriesFilter filter;
    uint64_t limit;
    if (!read_filter(req.form, &filter, &error, false) || !read_limit(req.form, &limit, &error)) return error;
    if (whole_store(filter, limit)) return ApiResult::whole(api.store.label_names());
    bool cut = false;
    std::string data = api.store.promql_read(
        [&](StoreSeriesSource &source) { return label_names_data(source, filter, limit, &cut); });
    return respond_listing(std::move(data), cut);
}

ApiResult do_label_values(const Api &api, const ApiRequest &req) {
    // A NUL would cut the name where the store reads it.
    if (req.segment.empty() || req.segment.find('\0') != std::string::npos)
        return bad_data("invalid label name: " + go_quote(req.segment));
    ApiError error;
    SeriesFilter filter;
    uint64_t limit;
    if (!read_filter(req.form, &filter, &error, false) || !read_limit(req.form, &limit, &error)) return error;
    if (whole_store(filter, limit)) return ApiResult::whole(api.store.label_values(req.segment));
    bool cut = false;
    std::string data = api.store.promql_read(
        [&](StoreSeriesSource &source) { return label_values_data(source, filter, req.segment, limit, &cut); });
    return respond_listing(std::move(data), cut);
}

// The newest sample of each selected series, with its time, in the text
// exposition format, as a Prometheus federates from another.
Reply do_federate(const Api &api, const ApiRequest &req) {
    SeriesFilter filter;
    std::string refusal;
    if (!read_selectors(req.form, &filter, &refusal))
        return Reply{400, "invalid parameter \"match[]\": " + refusal + "\n", kText, nullptr};
    std::string out;
    if (filter.selectors.empty()) return Reply{200, std::move(out), kExposition, nullptr};
    Exposition exposition(true);
    api.store.promql_read([&](StoreSeriesSource &source) {
        const std::vector<uint32_t> refs = selected(source, filter);
        append_current(source, &refs, &exposition);
    });
    exposition.write(&out);
    return Reply{200, std::move(out), kExposition, nullptr};
}

ApiResult do_buildinfo(const Api &, const ApiRequest &) {
    std::string body = "{\"version\":\"" VORLUME_SERVER_VERSION "\",\"revision\":\"";
    json_escape_append(&body, VORLUME_SERVER_REVISION);
    body += "\",\"branch\":\"";
    json_escape_append(&body, VORLUME_SERVER_BRANCH);
    body += "\",\"buildDate\":\"";
    json_escape_append(&body, __DATE__ " " __TIME__);  // when this file was compiled
    body += "\",\"compiler\":\"";
#ifdef __clang__
    json_escape_append(&body, "clang " __clang_version__);
#else
    json_escape_append(&body, "gcc " __VERSION__);
#endif
    body += "\"}";
    return success_reply(std::move(body));
}

// The families of the metric names in the store, each with its type and
// help text (metric: one name only; limit: that many names).
ApiResult do_metadata(const Api &api, const ApiRequest &req) {
    ApiError error;
    uint64_t limit;
    if (!read_limit(req.form, &limit, &error)) return error;
    const std::string *metric = form_get(req.form, "metric");
    std::set<std::string> names;
    api.store.read([&](const vorlume_db *db) {
        for (uint32_t i = 0; db && i < db->series_count; i++) {
            std::string_view name = db->series[i].name;
            if (!metric || metric->empty() || *metric == name) names.emplace(name);
        }
    });
    std::string data = "{";
    uint64_t n = 0;
    for (const std::string &name : names) {
        if (limit && n == limit) break;
        if (n++) data += ',';
        FamilyInfo family = family_of(name);
        data += '"';
        json_escape_append(&data, name);
        data += "\":[{\"type\":\"";
        data += family.type;
        data += "\",\"help\":\"";
        json_escape_append(&data, family.help);
        data += "\",\"unit\":\"\"}]";
    }
    data += '}';
    return success_reply(data);
}

// What vorlume has none of: answered as a Prometheus without any.
ApiResult do_exemplars(const Api &, const ApiRequest &) { return success_reply("[]"); }
// The rules' views; a server without rule files answers as a Prometheus without any.
ApiResult do_rules(const Api &api, const ApiRequest &request) {
    std::string type;
    for (const auto &[name, value] : request.form)
        if (name == "type") type = value;
    if (!type.empty() && type != "alert" && type != "record")
        return bad_param("type", "not supported value " + go_quote(type));
    if (!api.stats.rules) return success_reply("{\"groups\":[]}");
    return success_reply(api.stats.rules->rules_json(type));
}

ApiResult do_alerts(const Api &api, const ApiRequest &) {
    if (!api.stats.rules) return success_reply("{\"alerts\":[]}");
    return success_reply(api.stats.rules->alerts_json());
}

// Evaluates every rule group once at "time", for tests that drive the
// rules at chosen times (--rules.manual-evaluation).
ApiResult do_rules_evaluate(const Api &api, const ApiRequest &request) {
    if (!api.stats.rules || !api.stats.rules->manual())
        return bad_data("rules are evaluated on their groups' intervals: start with --rules.manual-evaluation");
    std::string time;
    for (const auto &[name, value] : request.form)
        if (name == "time") time = value;
    int64_t ts = 0;
    if (!parse_time_ms(time, &ts) || ts <= 0)
        return bad_param("time", "cannot parse " + go_quote(time) + " to a valid timestamp");
    api.stats.rules->evaluate_at(ts);
    return success_reply("{}");
}
ApiResult do_targets(const Api &, const ApiRequest &) {
    return success_reply("{\"activeTargets\":[],\"droppedTargets\":[]}");
}

// The metadata of scraped targets: vorlume scrapes none, so the answer is
// Prometheus's with none, after its checks of "limit" and "match_target".
ApiResult do_targets_metadata(const Api &, const ApiRequest &req) {
    const std::string *limit = form_get(req.form, "limit");
    int64_t n = 0;
    if (limit && !limit->empty() && !parse_int64(*limit, &n)) return bad_data("limit must be a number");
    const std::string *target = form_get(req.form, "match_target");
    std::vector<promql::Matcher> matchers;
    std::string error;
    if (target && !target->empty() && !promql::parse_selector(*target, &matchers, &error))
        return bad_param("match_target", error);
    return success_reply("[]");
}

// The Alertmanagers the rules' alerts are posted to (none without rule
// files); vorlume relabels none away, so none are dropped.
ApiResult do_alertmanagers(const Api &api, const ApiRequest &) {
    std::string data = "{\"activeAlertmanagers\":[";
    const std::vector<std::string> urls = api.stats.rules ? api.stats.rules->alertmanagers()
                                                          : std::vector<std::string>();
    for (size_t i = 0; i < urls.size(); i++) {
        if (i) data += ',';
        data += "{\"url\":\"";
        json_escape_append(&data, urls[i]);
        data += "\"}";
    }
    data += "],\"droppedAlertmanagers\":[]}";
    return success_reply(data);
}

// The expression read and printed back as Prometheus lays it out.
ApiResult do_format_query(const Api &, const ApiRequest &req) {
    const std::string *query = form_get(req.form, "query");
    std::string error;
    promql::NodePtr tree = promql::parse_expr(query ? *query : "", &error);
    if (!tree) return bad_param("query", error);
    std::string data = "\"";
    json_escape_append(&data, promql::pretty_text(*tree));
    data += '"';
    return success_reply(data);
}

ApiResult do_config(const Api &, const ApiRequest &) { return success_reply("{\"yaml\":\"\"}"); }

ApiResult do_flags(const Api &api, const ApiRequest &) {
    std::string data = "{";
    for (const auto &[name, value] : api.limits.flags) {
        if (data.size() > 1) data += ',';
        data += '"';
        json_escape_append(&data, name);
        data += "\":\"";
        json_escape_append(&data, value);
        data += '"';
    }
    data += '}';
    return success_reply(data);
}

// An RFC 3339 time, UTC, to the millisecond.
std::string rfc3339(double seconds) {
    time_t whole = static_cast<time_t>(seconds);
    struct tm tm;
    gmtime_r(&whole, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>((seconds - static_cast<double>(whole)) * 1000));
    return buf;
}

ApiResult do_runtimeinfo(const Api &api, const ApiRequest &) {
    const uint32_t ring = api.store.ring();
    char cwd[4096];
    std::string started = rfc3339(api.stats.start_time_seconds);
    std::string data = "{\"startTime\":\"" + started + "\",\"CWD\":\"";
    json_escape_append(&data, getcwd(cwd, sizeof cwd) ? cwd : "");
    data += "\",\"reloadConfigSuccess\":true,\"lastConfigTime\":\"" + started +
            "\",\"corruptionCount\":0,\"storageRetention\":\"" + std::to_string(ring) + " samples per series" +
            (api.store.retention_ms() ? " or " + go_model_duration_text(api.store.retention_ms()) : "") + "\"}";
    return success_reply(data);
}

// The data directory's replay at start-up: the first and last log segment
// and the last one replayed (all 0 without a data directory).
ApiResult do_walreplay(const Api &api, const ApiRequest &) {
    const DiskCounters &disk = api.stats.disk;
    const uint64_t min = disk.replay_min, current = disk.replay_current, max = disk.replay_max;  // in this order
    return success_reply("{\"min\":" + std::to_string(min) + ",\"max\":" + std::to_string(max) +
                         ",\"current\":" + std::to_string(current) + "}");
}

ApiResult do_tsdb(const Api &api, const ApiRequest &) {
    return success_reply(head_stats_answer(
        api.store.read_with_history([](const vorlume_db *db, const History &h) { return head_figures(db, h); })));
}

ApiResult do_snapshot(const Api &api, const ApiRequest &req) {
    int64_t ts = 0;
    const std::string *v = form_get(req.form, "ts");
    if (v && !v->empty() && !parse_int64(*v, &ts))
        return bad_param("ts", "cannot parse " + go_quote(*v) + " to a valid timestamp in milliseconds");
    // The store reads the document up to its first NUL; one inside would
    // silently cut it.
    if (req.body.find('\0') != std::string::npos) {
        api.stats.snapshot_failures_http++;
        return bad_data("the snapshot document contains a NUL byte");
    }
    IngestResult result = api.store.ingest(req.body.c_str(), ts);
    if (result.unavailable) return ApiError{ErrorType::unavailable, result.error};
    if (result.samples < 0) {
        api.stats.snapshot_failures_http++;
        return bad_data(result.error);
    }
    // Readings that could not be stored (a full series table) are not an
    // error of the document: the rest is stored, and the answer says how
    // many were lost and why.
    api.stats.samples_failed("http", static_cast<uint64_t>(result.failed), result.error,
                             result.code == VL_ERR_TABLE_FULL);
    Answer answer{
        "{\"samples\":" + std::to_string(result.samples) + ",\"failed\":" + std::to_string(result.failed) + "}",
        {}};
    if (result.failed > 0) answer.warnings.push_back(result.error);
    return answer;
}

// What decoding a body would take when the budget cannot give it: 400
// when it never could (the client must send smaller bodies), 503 when
// other bodies hold it now.
Reply over_budget(const Api &api, uint64_t bytes) {
    if (bytes > api.budget->limit())
        return text_reply(400, "decoding the request would take " + std::to_string(bytes) +
                                   " bytes, more than the " + std::to_string(api.budget->limit()) +
                                   " bytes all requests in flight may take");
    return busy();
}

// Each request thread decodes its remote-write bodies into storage kept
// for its next body (one of the same shape then allocates nothing) unless
// the body's records took more than kKeepDecoded bytes (base/kept.h: on
// Windows each body has storage of its own).
constexpr uint64_t kKeepDecoded = 512u << 10;

// The heap bytes decoded series hold.
uint64_t held_bytes(const std::vector<SeriesRecord> &series) {
    uint64_t n = series.capacity() * sizeof(SeriesRecord);
    for (const SeriesRecord &s : series) {
        n += s.samples.capacity() * sizeof(RemoteSample) + s.labels.capacity() * sizeof(LabelList::value_type);
        for (const auto &[name, value] : s.labels) n += name.capacity() + value.capacity();
    }
    return n;
}

// The request's decoding storage, given back on every way out of a request
// once it grew past kKeepDecoded.
struct DecodeStorage {
    Kept<std::string, DecodeStorage> kept_raw;
    Kept<std::vector<SeriesRecord>, DecodeStorage> kept_series;
    std::string &raw = *kept_raw;
    std::vector<SeriesRecord> &series = *kept_series;
    ~DecodeStorage() {
        if (!kKeptPerThread) return;
        if (raw.capacity() > kKeepDecoded) std::string().swap(raw);
        if (held_bytes(series) > kKeepDecoded) std::vector<SeriesRecord>().swap(series);
    }
};

// Remote write in. The decoded body, and then the records decoded from it,
// are counted in the budget of bytes in flight before they are made.
// Series the store cannot hold as sent (see series_refusal) are left out
// and counted as failed, as are appends the store refuses. Every sample
// stored: 204, as receivers answer. None stored but some failed: 400 with
// the first reason, as Prometheus answers a write it stores nothing of.
// Some stored and some not: 200 with the counts and the first reason.
Reply do_remote_write(const Api &api, const ApiRequest &req) {
    const uint64_t limit = api.limits.max_body * kDecodedPerBodyByte;
    const uint64_t length = std::min(snappy_decoded_length(req.body), limit);
    Reservation decoded(api.budget, length);
    if (!decoded.ok()) return over_budget(api, length);
    DecodeStorage storage;
    std::string &raw = storage.raw, error;
    WriteShape shape;
    if (!unsnappy(req.body, limit, &raw, &error) || !scan_write_request(raw, series_refusal, &shape, &error)) {
        api.stats.remote_write_in_refused++;
        return text_reply(400, error);
    }
    const uint64_t records = shape.bytes > raw.size() ? shape.bytes - raw.size() : 0;
    Reservation decoding(api.budget, records);
    if (!decoding.ok()) {
        api.stats.remote_write_in_refused++;
        return over_budget(api, shape.bytes);
    }
    std::vector<SeriesRecord> &series = storage.series;
    decode_write_series(raw, series_refusal, shape, &series);
    if (raw.capacity() > kKeepDecoded) std::string().swap(raw);
    const WriteRefusals &refused = shape.refused;
    AppendCounts counts = api.store.append_series(series);
    if (counts.unavailable) return respond_error({ErrorType::unavailable, counts.error});
    api.stats.remote_write_in_stored += counts.stored;
    const uint64_t failed = refused.samples + counts.failed;
    if (failed == 0) return Reply{204, "", kText};
    const std::string &first = refused.series ? refused.first : counts.error;
    api.stats.samples_failed("remote_write", failed, first, !refused.series && counts.code == VL_ERR_TABLE_FULL);
    if (counts.stored == 0) return text_reply(400, first);
    return respond(Answer{
        "{\"samples\":" + std::to_string(counts.stored) + ",\"failed\":" + std::to_string(failed) + "}", {first}});
}

// Remote reads answered at once (--storage.remote.read-concurrent-limit):
// one more waits for a slot, as Prometheus's gate makes it wait, up to
// kReadSlotWait; then it is answered 503 and asked to come again.
constexpr std::chrono::seconds kReadSlotWait{30};

Gate &read_gate(uint64_t limit) {
    static Gate g(limit);
    return g;
}

// Remote read: the stored samples of each query's span, SAMPLES only, at
// most --storage.remote.read-sample-limit of them in all the answer's
// results (Prometheus counts them per query; a request of many queries
// would multiply its limit).
Reply do_remote_read(const Api &api, const ApiRequest &req) {
    const uint64_t slots = api.limits.remote_read_concurrent_limit;
    GatePass slot(slots ? &read_gate(slots) : nullptr, std::chrono::steady_clock::now() + kReadSlotWait);
    if (!slot.ok()) {
        Reply reply = text_reply(503, "remote read: all " +
                                          std::to_string(api.limits.remote_read_concurrent_limit) +
                                          " read slots stayed busy; try again");
        reply.headers.emplace_back("Retry-After", "1");
        return reply;
    }
    const uint64_t limit = api.limits.max_body * kDecodedPerBodyByte;
    const uint64_t length = std::min(snappy_decoded_length(req.body), limit);
    Reservation decoded(api.budget, length);
    if (!decoded.ok()) return over_budget(api, length);
    ReadRequest request;
    std::string error;
    if (!decode_read_request(req.body, limit, &request, &error)) return text_reply(400, error);
    if (!request.samples_accepted)
        return text_reply(400,
                          "server does not support any of the requested response types; supported: [SAMPLES]");
    const uint64_t sample_limit = api.limits.remote_read_sample_limit;
    uint64_t samples = 0;
    std::string response, packed;
    std::vector<SeriesRecord> result;
    for (const RemoteQuery &q : request.queries) {
        result.clear();
        if (!api.store.read_series(q, &result, &error)) return text_reply(400, error);
        for (const SeriesRecord &s : result) samples += s.samples.size();
        if (sample_limit && samples > sample_limit)
            return text_reply(400, "exceeded sample limit (" + std::to_string(sample_limit) + ")");
        append_query_result(&response, result);
    }
    snappy_block(response, &packed);
    return Reply{200, std::move(packed), "application/x-protobuf", nullptr, "snappy"};
}

Reply do_metrics(const Api &api, const ApiRequest &) {
    StoreCounts counts;
    Exposition exposition(false);
    api.store.promql_read([&](StoreSeriesSource &source) {
        const vorlume_db *db = source.db();
        if (db) counts = StoreCounts{db->series_count, db->total_samples, db->max_series};
        append_current(source, nullptr, &exposition);
    });
    std::string out;
    exposition.write(&out);
    api.stats.exposition_renamed += exposition.counts.renamed;
    api.stats.exposition_skipped += exposition.counts.skipped;
    append_server_series(api.stats, counts, &out);
    if (api.stats.rules) api.stats.rules->append_metrics(&out);
    return Reply{200, std::move(out), kExposition, nullptr};
}

// Healthy (200) whatever the store holds: a restart would lose it. A full
// series table, which drops every sample of a new series, is said here too.
Reply do_healthy(const Api &api, const ApiRequest &) {
    std::string body = "vorlume-server is Healthy.\n";
    if (const uint64_t dropped = api.stats.table_full_samples.load())
        body += "The series table is full: " + std::to_string(dropped) +
                " samples of new series were not stored (raise --max-series).\n";
    return Reply{200, std::move(body), kText, nullptr};
}

Reply do_ready(const Api &api, const ApiRequest &) {
    if (!api.stats.ready.load()) return Reply{503, std::string(kLoading) + ".\n", kText, nullptr};
    return Reply{200, "vorlume-server is Ready.\n", kText, nullptr};
}

// The graph page's files, built into the server (web/web_assets.h).
Reply do_page(const Api &, const ApiRequest &req) {
    const web_asset *a = web_asset_find(req.path.c_str());
    if (!a) return not_found();
    return Reply{200, std::string(reinterpret_cast<const char *>(a->data), a->size), a->content_type, nullptr};
}

// Prometheus's address of its graph page, which alerts link to (their
// generatorURL, /graph?g0.expr=...&g0.tab=1) and Prometheus users type:
// the same page, which reads the g0.* parameters as its own.
Reply do_graph(const Api &api, const ApiRequest &req) {
    ApiRequest page = req;
    page.path = "/";
    return do_page(api, page);
}

// ------------------------------------------------------------- the routes

// A JSON handler's row: its result written by the one writer.
template <ApiResult (*handler)(const Api &, const ApiRequest &)>
Reply json(const Api &api, const ApiRequest &request) {
    return respond(handler(api, request));
}

// Every endpoint is one row here and one handler above; the transport needs
// nothing else. A path is matched after percent-decoding; a ":name" segment
// matches one raw segment (decoded into ApiRequest::segment) and a trailing
// "*" any rest. The page's query string belongs to the page (Input::none).
constexpr Route kRoutes[] = {
    {"/api/v1/query", kGet | kPost, Input::form, do_query, true},
    {"/api/v1/query_range", kGet | kPost, Input::form, do_query_range, true},
    {"/api/v1/series", kGet | kPost, Input::form, json<do_series>, true},
    {"/api/v1/labels", kGet | kPost, Input::form, json<do_labels>, true},
    {"/api/v1/label/:name/values", kGet, Input::query, json<do_label_values>, true},
    {"/api/v1/metadata", kGet, Input::query, json<do_metadata>, true},
    {"/api/v1/query_exemplars", kGet | kPost, Input::form, json<do_exemplars>, false},
    {"/api/v1/format_query", kGet | kPost, Input::form, json<do_format_query>, false},
    {"/api/v1/rules", kGet, Input::query, json<do_rules>, false},
    {"/api/v1/alerts", kGet, Input::query, json<do_alerts>, false},
    {"/-/rules/evaluate", kPost, Input::form, json<do_rules_evaluate>, true},
    {"/api/v1/targets", kGet, Input::query, json<do_targets>, false},
    {"/api/v1/targets/metadata", kGet, Input::query, json<do_targets_metadata>, false},
    {"/api/v1/alertmanagers", kGet, Input::query, json<do_alertmanagers>, false},
    {"/api/v1/status/buildinfo", kGet, Input::query, json<do_buildinfo>, false},
    {"/api/v1/status/config", kGet, Input::query, json<do_config>, false},
    {"/api/v1/status/flags", kGet, Input::query, json<do_flags>, false},
    {"/api/v1/status/runtimeinfo", kGet, Input::query, json<do_runtimeinfo>, true},
    {"/api/v1/status/tsdb", kGet, Input::query, json<do_tsdb>, true},
    {"/api/v1/status/walreplay", kGet, Input::query, json<do_walreplay>, false},
    {"/federate", kGet, Input::query, do_federate, true},
    {"/api/v1/snapshot", kPost, Input::body, json<do_snapshot>, true},
    {"/api/v1/write", kPost, Input::body, do_remote_write, true},
    {"/api/v1/read", kPost, Input::body, do_remote_read, true},
    {"/metrics", kGet, Input::query, do_metrics, true},
    {"/-/healthy", kGet, Input::query, do_healthy, false},
    {"/-/ready", kGet, Input::query, do_ready, false},
    {"/", kGet, Input::none, do_page, false},
    {"/graph", kGet, Input::none, do_graph, false},
    {"/static/*", kGet, Input::none, do_page, false},
};

// A pattern with a ":name" segment, matched against the raw path so that an
// escaped "/" stays inside the segment.
bool match_segment(std::string_view pattern, std::string_view raw_path, std::string *segment) {
    size_t colon = pattern.find("/:");
    if (colon == std::string_view::npos) return false;
    std::string_view prefix = pattern.substr(0, colon + 1);
    size_t next = pattern.find('/', colon + 1);
    std::string_view suffix = next == std::string_view::npos ? std::string_view() : pattern.substr(next);
    if (raw_path.size() < prefix.size() + suffix.size() || raw_path.substr(0, prefix.size()) != prefix ||
        raw_path.substr(raw_path.size() - suffix.size()) != suffix)
        return false;
    std::string_view middle = raw_path.substr(prefix.size(), raw_path.size() - prefix.size() - suffix.size());
    return middle.find('/') == std::string_view::npos && percent_decode(middle, segment);
}

bool match_path(std::string_view pattern, std::string_view path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
    return path == pattern;
}

}  // namespace

Reply answer(const Api &api, const Route &route, const ApiRequest &request) {
    // Until the data directory is loaded the store holds only part of it.
    if (route.reads_store && !api.stats.ready.load()) return respond_error({ErrorType::unavailable, kLoading});
    return route.handler(api, request);
}

const Route *find_route(std::string_view raw_path, ApiRequest *request) {
    // A NUL would cut the path where a file name is looked up: such a path
    // names no route (a ":name" segment refuses it as its own handler says).
    const bool decoded = percent_decode(raw_path, &request->path) && request->path.find('\0') == std::string::npos;
    for (const Route &route : kRoutes) {
        std::string_view pattern = route.path;
        if (pattern.find("/:") != std::string_view::npos) {
            if (match_segment(pattern, raw_path, &request->segment)) return &route;
        } else if (decoded && match_path(pattern, request->path)) {
            return &route;
        }
    }
    return nullptr;
}

Reply not_found() { return respond_error({ErrorType::not_found, "not found"}); }

Reply method_not_allowed(const Route &route, const char *method) {
    Reply reply = respond_error(
        {ErrorType::not_allowed, std::string("method ") + method + " is not allowed for " + route.path});
    reply.allow = route.methods == (kGet | kPost) ? "GET, HEAD, POST"
                  : route.methods == kGet         ? "GET, HEAD"
                                                  : "POST";
    return reply;
}

Reply too_large(const Limits &limits) {
    return respond_error(
        {ErrorType::too_large, "request body exceeds the limit of " + std::to_string(limits.max_body) + " bytes"});
}

Reply out_of_memory() {
    Reply reply = respond_error({ErrorType::unavailable, "not enough memory for the answer"});
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
}

Reply busy() {
    Reply reply = respond_error({ErrorType::unavailable, "too many request bodies in flight; try again"});
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
}

Reply bad_request(std::string_view message) { return respond_error(bad_data(message)); }

Reply unsupported_coding(std::string_view coding) {
    Reply reply = respond_error({ErrorType::not_implemented,
                                 "unsupported transfer coding " + go_quote(coding) + "; only chunked is read"});
    reply.headers.emplace_back("Connection", "close");  // where the body ends is not known
    return reply;
}

Reply bad_form(std::string_view detail) {
    return respond_error(bad_data("error parsing form values: " + std::string(detail)));
}

}  // namespace vs
