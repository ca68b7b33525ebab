// The endpoints: the route table and one handler per row.
//
// A handler reads its parameters from the request's form, asks the store and
// returns what it found: an Answer (the data member's text and warnings) that
// respond() puts into the envelope, or a refusal that error_body() writes.
// The library's answer texts are already in the envelope and are passed on
// unchanged, with the status code their status calls for (a warning is
// added where the envelope closes, not by reading the answer again). The
// server's own answers and refusals use Prometheus's envelopes and texts.
#include "api/api.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "storage/catalog.h"
#include "api/families.h"
#include "api/metrics.h"
#include "base/platform.h"
#include "promql/promql.h"
#include "remote/remote.h"
#include "ops/stats.h"
#include "storage/store.h"
#include "base/texts.h"
#include "web_assets.h"

namespace vs {

namespace {

constexpr const char *kJson = "application/json";
constexpr const char *kText = "text/plain; charset=utf-8";
constexpr const char *kExposition = "text/plain; version=0.0.4; charset=utf-8";
constexpr int64_t kDefaultRangeMs = 900000;  // the store's span of a range without a start
constexpr const char *kLoading = "vorlume-server is loading its data directory";

// The wall clock in milliseconds since the epoch (to the millisecond), for
// a missing "time".
int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Reply json_reply(unsigned code, std::string body) { return Reply{code, std::move(body), kJson, nullptr}; }

constexpr const char *kLimitWarning = "results truncated due to limit";

// The one writer of a successful JSON answer.
Reply respond(const Answer &answer) { return json_reply(200, success_body(answer.data, answer.warnings)); }

// A listing's data, with the warning of an answer its limit cut.
Reply respond_listing(std::string data, bool cut) {
    Answer answer{std::move(data), {}};
    if (cut) answer.warnings.emplace_back(kLimitWarning);
    return respond(answer);
}

Reply bad_data(std::string_view message) { return json_reply(400, error_body("bad_data", message)); }

Reply bad_param(std::string_view name, std::string_view message) {
    return bad_data("invalid parameter " + go_quote(name) + ": " + std::string(message));
}

// The status member of an answer: the library writes it first, either
// compact ("status":"error") or pretty ("status": "success").
std::string_view answer_status(std::string_view text) {
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) i++;
    };
    skip();
    if (i >= text.size() || text[i++] != '{') return {};
    skip();
    if (text.substr(i, 8) != "\"status\"") return {};
    i += 8;
    skip();
    if (i >= text.size() || text[i++] != ':') return {};
    skip();
    if (i >= text.size() || text[i++] != '"') return {};
    size_t end = text.find('"', i);
    return end == std::string_view::npos ? std::string_view{} : text.substr(i, end - i);
}

// The library's answer, unchanged, with the status code that its status
// calls for, and the warnings of a success. An answer that is neither (the
// store could not build one) is an internal error.
Reply library_reply(std::string text, const std::vector<std::string> &warnings = {}) {
    if (text.empty()) return out_of_memory();
    std::string_view status = answer_status(text);
    if (status == "success") {
        // The server's store answers compact: the text is the envelope's
        // head, the data and the closing brace, which is reopened for the
        // warnings.
        if (!warnings.empty() && text.size() > kSuccessHead.size() && text.back() == '}' &&
            std::string_view(text).substr(0, kSuccessHead.size()) == kSuccessHead) {
            text.pop_back();
            close_success(&text, warnings);
        }
        return json_reply(200, std::move(text));
    }
    if (status == "error") return json_reply(400, std::move(text));
    return json_reply(500, error_body("internal", "the store could not build the answer"));
}

// A time parameter that may be left out (then def) or empty (also def).
bool optional_time(const Form &form, const char *name, int64_t def, int64_t *out, Reply *error) {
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

// -------------------------------------------------------- query answers

// A time in ms as the store writes it: seconds as a JSON real.
std::string time_text(int64_t ms) {
    int64_t seconds = ms / 1000, frac = ms % 1000;
    if (frac < 0) {
        seconds -= 1;
        frac += 1000;
    }
    char buf[48];
    if (frac == 0) {
        snprintf(buf, sizeof buf, "%lld.0", static_cast<long long>(seconds));
    } else {
        int n = snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(seconds),
                         static_cast<long long>(frac));
        while (n > 0 && buf[n - 1] == '0') buf[--n] = '\0';
    }
    return buf;
}

// [time, "value"], the value written as the store writes it.
std::string point_text(int64_t ms, double v) {
    char value[64];
    format_double_val(value, v);
    return "[" + time_text(ms) + ",\"" + value + "\"]";
}

// The library's answer to a query the check let through, with the
// warning of a lenient reading.
Reply subset_reply(std::string answer, const QueryCheck &check) {
    if (check.warning.empty()) return library_reply(std::move(answer));
    return library_reply(std::move(answer), {check.warning});
}

// ------------------------------------------------------------- listings

// The span and the match[] selectors of a listing.
bool read_filter(const Form &form, SeriesFilter *filter, Reply *error) {
    if (!optional_time(form, "start", INT64_MIN, &filter->start_ms, error) ||
        !optional_time(form, "end", INT64_MAX, &filter->end_ms, error))
        return false;
    std::string refusal;
    if (!read_selectors(form, filter, &refusal)) {
        *error = bad_param("match[]", refusal);
        return false;
    }
    return true;
}

// "limit": a whole number; 0 or none is no limit.
bool read_limit(const Form &form, uint64_t *limit, Reply *error) {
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

Reply success_reply(std::string data) { return respond(Answer{std::move(data), {}}); }

// ---------------------------------------------------------------- handlers

Reply do_query(const Api &api, const ApiRequest &req) {
    Reply error;
    int64_t t;
    if (!optional_time(req.form, "time", wall_clock_ms(), &t, &error)) return error;
    const std::string *q = form_get(req.form, "query");
    if (!q || q->empty()) return library_reply(api.store.query(std::string(), t));
    QueryCheck check = check_query(*q, api.limits.lenient_promql);
    switch (check.kind) {
    case QueryCheck::Kind::refused: return bad_data(check.error);
    case QueryCheck::Kind::scalar:
        return success_reply("{\"resultType\":\"scalar\",\"result\":" + point_text(t, check.value) + "}");
    case QueryCheck::Kind::subset: break;
    }
    return subset_reply(api.store.query(*q, t), check);
}

Reply do_query_range(const Api &api, const ApiRequest &req) {
    int64_t start, end, step_ns;
    const std::string *v = form_get(req.form, "start");
    if (!v || !parse_time_ms(*v, &start))
        return bad_param("start", "cannot parse " + go_quote(v ? *v : "") + " to a valid timestamp");
    v = form_get(req.form, "end");
    if (!v || !parse_time_ms(*v, &end))
        return bad_param("end", "cannot parse " + go_quote(v ? *v : "") + " to a valid timestamp");
    if (end < start) return bad_param("end", "end timestamp must not be before start time");
    v = form_get(req.form, "step");
    std::string step_text = v ? *v : "";
    switch (parse_duration_ns(step_text, &step_ns)) {
    case DurationResult::ok: break;
    case DurationResult::overflow:
        return bad_param("step",
                         "cannot parse " + go_quote(step_text) + " to a valid duration. It overflows int64");
    case DurationResult::invalid:
        return bad_param("step", "cannot parse " + go_quote(step_text) + " to a valid duration");
    }
    // The store steps in whole milliseconds: a finer step is no step at all,
    // and a step with a fraction of a millisecond steps by its whole ones.
    int64_t step_ms = step_ns / 1000000;
    if (step_ns <= 0 || step_ms <= 0)
        return bad_param("step",
                         "zero or negative query resolution step widths are not accepted. Try a positive integer");
    // The store reads an end below 1 ms as now (in whole seconds) and a
    // start below 1 ms as 15 minutes before the end. The limits hold for the
    // grid it evaluates, so they are applied to that grid, which it is given
    // resolved.
    if (end < 1) end = wall_clock_ms() / 1000 * 1000;
    if (start < 1) start = end - kDefaultRangeMs;
    const uint64_t intervals = (static_cast<uint64_t>(end) - static_cast<uint64_t>(start)) /
                               static_cast<uint64_t>(step_ms);
    if (intervals > api.limits.max_points)
        return bad_data("exceeded maximum resolution of " + group_thousands(api.limits.max_points) +
                        " points per timeseries. Try decreasing the query resolution (?step=XX)");
    const std::string *q = form_get(req.form, "query");
    QueryCheck check;
    check.kind = QueryCheck::Kind::subset;  // no query: the store's own answer
    if (q && !q->empty()) check = check_query(*q, api.limits.lenient_promql);
    switch (check.kind) {
    case QueryCheck::Kind::refused: return bad_data(check.error);
    case QueryCheck::Kind::scalar: {
        std::string values;
        for (int64_t t = start;; t += step_ms) {
            if (!values.empty()) values += ',';
            values += point_text(t, check.value);
            if (t > end - step_ms) break;
        }
        return success_reply("{\"resultType\":\"matrix\",\"result\":[{\"metric\":{},\"values\":[" + values +
                             "]}]}");
    }
    case QueryCheck::Kind::subset: break;
    }
    bool too_many = false;
    std::string answer = api.store.query_range(q ? *q : std::string(), start, end, step_ms, api.limits.max_samples,
                                               &too_many);
    if (too_many)
        return json_reply(422, error_body("execution",
                                          "query processing would load too many samples into "
                                          "memory in query execution"));
    return subset_reply(std::move(answer), check);
}

Reply do_series(const Api &api, const ApiRequest &req) {
    Reply error;
    SeriesFilter filter;
    uint64_t limit;
    if (!read_filter(req.form, &filter, &error) || !read_limit(req.form, &limit, &error)) return error;
    if (filter.selectors.empty()) return bad_data("no match[] parameter provided");
    bool cut = false;
    std::string data = api.store.read([&](const vorlume_db *db) { return series_data(db, filter, limit, &cut); });
    return respond_listing(std::move(data), cut);
}

Reply do_labels(const Api &api, const ApiRequest &req) {
    Reply error;
    SeriesFilter filter;
    uint64_t limit;
    if (!read_filter(req.form, &filter, &error) || !read_limit(req.form, &limit, &error)) return error;
    if (whole_store(filter, limit)) return json_reply(200, api.store.label_names());
    bool cut = false;
    std::string data = api.store.read(
        [&](const vorlume_db *db) { return label_names_data(db, filter, limit, &cut); });
    return respond_listing(std::move(data), cut);
}

Reply do_label_values(const Api &api, const ApiRequest &req) {
    // A NUL would cut the name where the store reads it.
    if (req.segment.empty() || req.segment.find('\0') != std::string::npos)
        return bad_data("invalid label name: " + go_quote(req.segment));
    Reply error;
    SeriesFilter filter;
    uint64_t limit;
    if (!read_filter(req.form, &filter, &error) || !read_limit(req.form, &limit, &error)) return error;
    if (whole_store(filter, limit)) return json_reply(200, api.store.label_values(req.segment));
    bool cut = false;
    std::string data = api.store.read(
        [&](const vorlume_db *db) { return label_values_data(db, filter, req.segment, limit, &cut); });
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
    api.store.read([&](const vorlume_db *db) {
        char value[VL_VALUE_TEXT_MAX];
        for (uint32_t i : selected_series(db, filter)) {
            const series_t &s = db->series[i];
            if (s.count == 0) continue;
            SeriesLabels pairs = labels_of(s);
            const sample_t &newest = s.samples[s.head];
            value_text(value, newest.value);
            exposition.add(s.name, pairs.begin(), pairs.size(), value, newest.ts_ms);
        }
    });
    exposition.write(&out);
    return Reply{200, std::move(out), kExposition, nullptr};
}

Reply do_buildinfo(const Api &, const ApiRequest &) {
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
Reply do_metadata(const Api &api, const ApiRequest &req) {
    Reply error;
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
Reply do_exemplars(const Api &, const ApiRequest &) { return success_reply("[]"); }
Reply do_rules(const Api &, const ApiRequest &) { return success_reply("{\"groups\":[]}"); }
Reply do_alerts(const Api &, const ApiRequest &) { return success_reply("{\"alerts\":[]}"); }
Reply do_targets(const Api &, const ApiRequest &) {
    return success_reply("{\"activeTargets\":[],\"droppedTargets\":[]}");
}
Reply do_config(const Api &, const ApiRequest &) { return success_reply("{\"yaml\":\"\"}"); }

Reply do_flags(const Api &api, const ApiRequest &) {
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

Reply do_runtimeinfo(const Api &api, const ApiRequest &) {
    uint32_t ring = api.store.read([](const vorlume_db *db) { return db ? db->ring_capacity : 0u; });
    char cwd[4096];
    std::string started = rfc3339(api.stats.start_time_seconds);
    std::string data = "{\"startTime\":\"" + started + "\",\"CWD\":\"";
    json_escape_append(&data, getcwd(cwd, sizeof cwd) ? cwd : "");
    data += "\",\"reloadConfigSuccess\":true,\"lastConfigTime\":\"" + started +
            "\",\"corruptionCount\":0,\"storageRetention\":\"" + std::to_string(ring) + " samples per series\"}";
    return success_reply(data);
}

Reply do_tsdb(const Api &api, const ApiRequest &) {
    return success_reply(head_stats_answer(api.store.read([](const vorlume_db *db) { return head_figures(db); })));
}

Reply do_snapshot(const Api &api, const ApiRequest &req) {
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
    if (result.unavailable) return json_reply(503, error_body("unavailable", result.error));
    if (result.samples < 0) {
        api.stats.snapshot_failures_http++;
        return bad_data(result.error);
    }
    // Readings that could not be stored (a full series table) are not an
    // error of the document: the rest is stored, and the answer says how
    // many were lost and why.
    api.stats.samples_failed("http", static_cast<uint64_t>(result.failed), result.error, result.code);
    Answer answer{
        "{\"samples\":" + std::to_string(result.samples) + ",\"failed\":" + std::to_string(result.failed) + "}",
        {}};
    if (result.failed > 0) answer.warnings.push_back(result.error);
    return respond(answer);
}

Reply text_reply(unsigned code, std::string body) { return Reply{code, std::move(body) + "\n", kText}; }

// Remote write in: each series' samples appended under its labels. Every
// sample stored: 204, as receivers answer. Samples the store could not take
// are counted and reported as a snapshot's are: 200 with the counts and why.
Reply do_remote_write(const Api &api, const ApiRequest &req) {
    std::vector<RemoteSeries> series;
    std::string error;
    if (!decode_write_request(req.body, api.limits.max_body * kDecodedPerBodyByte, &series, &error)) {
        api.stats.remote_write_in_refused++;
        return text_reply(400, error);
    }
    AppendCounts counts = api.store.append_series(series);
    if (counts.unavailable) return json_reply(503, error_body("unavailable", counts.error));
    api.stats.remote_write_in_stored += counts.stored;
    if (counts.failed == 0) return Reply{204, "", kText};
    api.stats.samples_failed("http", counts.failed, counts.error, counts.code);
    return respond(Answer{
        "{\"samples\":" + std::to_string(counts.stored) + ",\"failed\":" + std::to_string(counts.failed) + "}",
        {counts.error}});
}

// Remote read: the stored samples of each query's span, SAMPLES only.
Reply do_remote_read(const Api &api, const ApiRequest &req) {
    ReadRequest request;
    std::string error;
    if (!decode_read_request(req.body, api.limits.max_body * kDecodedPerBodyByte, &request, &error))
        return text_reply(400, error);
    if (!request.samples_accepted)
        return text_reply(400,
                          "server does not support any of the requested response types; supported: [SAMPLES]");
    for (const RemoteQuery &q : request.queries)
        for (const RemoteMatcher &m : q.matchers)
            if (m.type == MatchType::re || m.type == MatchType::nre)
                return text_reply(400, "regular-expression matchers are not supported: " + m.name +
                                           (m.type == MatchType::re ? "=~" : "!~") + go_quote(m.value));
    std::vector<std::vector<RemoteSeries>> results;
    for (const RemoteQuery &q : request.queries) results.push_back(api.store.read_series(q));
    return Reply{200, encode_read_response(results), "application/x-protobuf", nullptr, "snappy"};
}

Reply do_metrics(const Api &api, const ApiRequest &) {
    StoreCounts counts;
    Exposition exposition(false);
    api.store.read([&](const vorlume_db *db) {
        if (db) counts = StoreCounts{db->series_count, db->total_samples};
        append_newest(db, &exposition);
    });
    std::string out;
    exposition.write(&out);
    api.stats.exposition_renamed += exposition.counts.renamed;
    api.stats.exposition_skipped += exposition.counts.skipped;
    append_server_series(api.stats, counts, &out);
    return Reply{200, std::move(out), kExposition, nullptr};
}

Reply do_healthy(const Api &, const ApiRequest &) {
    return Reply{200, "vorlume-server is Healthy.\n", kText, nullptr};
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

// ------------------------------------------------------------- the routes

// Every endpoint is one row here and one handler above; the transport needs
// nothing else. A path is matched after percent-decoding; a ":name" segment
// matches one raw segment (decoded into ApiRequest::segment) and a trailing
// "*" any rest. The page's query string belongs to the page (Input::none).
constexpr Route kRoutes[] = {
    {"/api/v1/query", kGet | kPost, Input::form, do_query, true},
    {"/api/v1/query_range", kGet | kPost, Input::form, do_query_range, true},
    {"/api/v1/series", kGet | kPost, Input::form, do_series, true},
    {"/api/v1/labels", kGet | kPost, Input::form, do_labels, true},
    {"/api/v1/label/:name/values", kGet, Input::query, do_label_values, true},
    {"/api/v1/metadata", kGet, Input::query, do_metadata, true},
    {"/api/v1/query_exemplars", kGet | kPost, Input::form, do_exemplars, false},
    {"/api/v1/rules", kGet, Input::query, do_rules, false},
    {"/api/v1/alerts", kGet, Input::query, do_alerts, false},
    {"/api/v1/targets", kGet, Input::query, do_targets, false},
    {"/api/v1/status/buildinfo", kGet, Input::query, do_buildinfo, false},
    {"/api/v1/status/config", kGet, Input::query, do_config, false},
    {"/api/v1/status/flags", kGet, Input::query, do_flags, false},
    {"/api/v1/status/runtimeinfo", kGet, Input::query, do_runtimeinfo, true},
    {"/api/v1/status/tsdb", kGet, Input::query, do_tsdb, true},
    {"/federate", kGet, Input::query, do_federate, true},
    {"/api/v1/snapshot", kPost, Input::body, do_snapshot, true},
    {"/api/v1/write", kPost, Input::body, do_remote_write, true},
    {"/api/v1/read", kPost, Input::body, do_remote_read, true},
    {"/metrics", kGet, Input::query, do_metrics, true},
    {"/-/healthy", kGet, Input::query, do_healthy, false},
    {"/-/ready", kGet, Input::query, do_ready, false},
    {"/", kGet, Input::none, do_page, false},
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
    if (route.reads_store && !api.stats.ready.load()) return json_reply(503, error_body("unavailable", kLoading));
    return route.handler(api, request);
}

const Route *find_route(std::string_view raw_path, ApiRequest *request) {
    const bool decoded = percent_decode(raw_path, &request->path);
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

Reply not_found() { return json_reply(404, error_body("not_found", "not found")); }

Reply method_not_allowed(const Route &route, const char *method) {
    Reply reply = json_reply(
        405, error_body("bad_data", std::string("method ") + method + " is not allowed for " + route.path));
    reply.allow = route.methods == (kGet | kPost) ? "GET, HEAD, POST"
                  : route.methods == kGet         ? "GET, HEAD"
                                                  : "POST";
    return reply;
}

Reply too_large(const Limits &limits) {
    return json_reply(413, error_body("bad_data", "request body exceeds the limit of " +
                                                      std::to_string(limits.max_body) + " bytes"));
}

Reply out_of_memory() {
    Reply reply = json_reply(503, error_body("unavailable", "not enough memory for the answer"));
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
}

Reply busy() {
    Reply reply = json_reply(503, error_body("unavailable", "too many request bodies in flight; try again"));
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
}

Reply bad_request(std::string_view message) { return bad_data(message); }

Reply bad_form(std::string_view detail) { return bad_data("error parsing form values: " + std::string(detail)); }

}  // namespace vs
