// Request handling: routing, form decoding, limits, and the endpoints.
//
// A request's life: the URI callback makes its record (and keeps the raw
// URI, whose query string is decoded here, strictly); the first call of the
// access handler routes it and refuses what it can refuse before any body is
// read (unknown path, method, declared length); the body arrives in chunks,
// counted against the limit and fed to the form parser or kept whole; the
// last call answers; the completion callback frees the record.
#include "http.h"

#include <microhttpd.h>
#include <strings.h>
#include <unistd.h>
#include <yyjson.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "metrics.h"
#include "params.h"
#include "store.h"
#include "web_assets.h"

namespace vs {

namespace {

// Serves a Prometheus-style query API, snapshot uploads, metrics, health checks and the graph page
// over libmicrohttpd. One Request record carries a request through the callbacks: on_uri creates
// it, on_access passes it to begin, take_body and finish in turn, and on_completed deletes it.
// finish hands a Form to dispatch, whose endpoints build a Reply that send compresses where it can
// and queues. begin may answer early, and the rest of the body is then discarded. Connections run
// on threads of their own and share the store, the stats and the stopping flag through HttpServer.
constexpr size_t kFormBufferSize = 16384;
constexpr const char *kJson = "application/json";
constexpr const char *kText = "text/plain; charset=utf-8";
// The version parameter names the Prometheus text exposition format, from which a scraper chooses
// its parser.
constexpr const char *kExposition = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char *kListingWarning =
    "match[] is not applied: the store lists the labels of every series";

// Every value has a row in kRoutes. A new one needs its row there to be matched and a case in
// dispatch to be answered with anything but 404.
enum class Route {
    query, query_range, labels, label_values, buildinfo, metadata, snapshot, metrics,
    healthy, ready, page, unknown,
};

struct RouteInfo {
    Route route;
    const char *path;   // as counted in the request metrics
    bool get, post;     // GET includes HEAD
    bool form;          // parameters may come in an urlencoded POST body
};

// The paths are also the names under which send counts requests, so they are fixed strings:
// requests for all label names share the ":name" row and static files count as "/". The unknown
// row stays last because info falls back to the last row.
constexpr RouteInfo kRoutes[] = {
    {Route::query, "/api/v1/query", true, true, true},
    {Route::query_range, "/api/v1/query_range", true, true, true},
    {Route::labels, "/api/v1/labels", true, true, true},
    {Route::label_values, "/api/v1/label/:name/values", true, false, false},
    {Route::buildinfo, "/api/v1/status/buildinfo", true, false, false},
    {Route::metadata, "/api/v1/metadata", true, false, false},
    {Route::snapshot, "/api/v1/snapshot", false, true, false},
    {Route::metrics, "/metrics", true, false, false},
    {Route::healthy, "/-/healthy", true, false, false},
    {Route::ready, "/-/ready", true, false, false},
    {Route::page, "/", true, false, false},  // the graph page and /static/
    {Route::unknown, "unmatched", false, false, false},
};

const RouteInfo &info(Route r) {
    for (const RouteInfo &ri : kRoutes)
        if (ri.route == r) return ri;
    return kRoutes[std::size(kRoutes) - 1];
}

// The two pointers are borrowed and must stay valid until send has added the headers; here they
// are string literals or come from the asset table.
struct Reply {
    unsigned code = 200;
    std::string body;
    const char *content_type = kJson;
    const char *allow = nullptr;
};

// Counts itself in in_flight for exactly as long as it exists, which is what HttpServer::stop
// waits on. The URI is copied, so it does not depend on the library's buffer.
struct Request {
    explicit Request(HttpServer *s, const char *raw_uri) : server(s), uri(raw_uri ? raw_uri : "") {
        server->stats.in_flight++;
    }
    ~Request() {
        // finish destroys the processor itself and clears the pointer; this covers requests that
        // end before that, such as a dropped connection or a body over the limit.
        if (post) MHD_destroy_post_processor(post);
        server->stats.in_flight--;
    }
    HttpServer *server;
    std::string uri;            // as the client wrote it, query string included
    std::string query_string;
    bool started = false;
    bool answered = false;
    Route route = Route::unknown;
    std::string label;          // the decoded <name> of /api/v1/label/<name>/values
    std::string page_path;      // the decoded path of a page request
    MHD_PostProcessor *post = nullptr;
    EscapeChecker escapes;
    Form body_form;
    bool body_form_failed = false;
    bool keep_body = false;
    std::string body;
    // Counts received bytes even when they are not kept, so the limit also holds for form posts
    // and for bodies that no endpoint reads.
    uint64_t body_size = 0;
    bool too_large = false;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A prefix is enough, so "application/x-www-form-urlencoded; charset=UTF-8" still counts as a
// form. A missing header arrives as null and does not match.
bool starts_with_nocase(const char *text, const char *prefix) {
    if (!text) return false;
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

Reply json_reply(unsigned code, std::string body) { return Reply{code, std::move(body), kJson, nullptr}; }

Reply bad_data(std::string_view message) { return json_reply(400, error_body("bad_data", message)); }

Reply bad_param(std::string_view name, std::string_view message) {
    return bad_data("invalid parameter " + go_quote(name) + ": " + std::string(message));
}

// The status member of an answer: the library writes it first, either
// compact ("status":"error") or pretty ("status": "success").
std::string_view answer_status(std::string_view text) {
    // For {"status":"error"} the brace moves i to 1, the eight characters of the quoted key to 9,
    // the colon to 10 and the opening quote to 11; the closing quote is found at 16, so the result
    // is the five characters from 11.
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) i++;
    };
    skip();
    // Each single-character test checks the bound before it reads, so a text that breaks off early
    // gives an empty view.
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
// calls for. An answer that is neither (the store could not build one) is
// an internal error.
Reply library_reply(std::string text) {
    // The view points into text, so it is compared before text is moved into the reply.
    std::string_view status = answer_status(text);
    if (status == "success") return json_reply(200, std::move(text));
    if (status == "error") return json_reply(400, std::move(text));
    return json_reply(500, error_body("internal", "the store could not build the answer"));
}

// A time parameter that may be left out (then def) or empty (also def).
bool optional_time(const Form &form, const char *name, int64_t def, int64_t *out, Reply *error) {
    // On false, error holds the finished 400 answer and out must not be used.
    const std::string *v = form_get(form, name);
    if (!v || v->empty()) {
        *out = def;
        return true;
    }
    if (parse_time_ms(*v, out)) return true;
    *error = bad_param(name, std::string("Invalid time value for '") + name + "': cannot parse " +
                                 go_quote(*v) + " to a valid timestamp");
    return false;
}

// Adds a "warnings" array to a success answer, keeping its layout style.
std::string with_warning(const std::string &answer, const char *warning) {
    yyjson_doc *doc = yyjson_read(answer.data(), answer.size(), 0);
    // An answer that cannot be parsed, copied or written again goes out as it came, without the
    // warning.
    if (!doc) return answer;
    // The mutable copy does not depend on the parsed document, which can therefore be freed at
    // once.
    yyjson_mut_doc *mut = yyjson_doc_mut_copy(doc, nullptr);
    yyjson_doc_free(doc);
    std::string out = answer;
    yyjson_mut_val *root = mut ? yyjson_mut_doc_get_root(mut) : nullptr;
    if (yyjson_mut_is_obj(root)) {
        yyjson_mut_val *list = yyjson_mut_arr(mut);
        // yyjson stores this pointer without copying the text, so the warning has to live until
        // the document is written. The literal passed by listing_reply does.
        yyjson_mut_arr_add_str(mut, list, warning);
        yyjson_mut_obj_add_val(mut, root, "warnings", list);
        size_t len = 0;
        // The text is allocated by yyjson's default allocator and belongs to this function, hence
        // the free below.
        char *text = yyjson_mut_write(mut, YYJSON_WRITE_PRETTY, &len);
        if (text) {
            out.assign(text, len);
            free(text);
        }
    }
    yyjson_mut_doc_free(mut);
    return out;
}

// ---------------------------------------------------------------- endpoints

Reply do_query(HttpServer *s, const Form &form) {
    Reply error;
    int64_t t;
    if (!optional_time(form, "time", now_ms(), &t, &error)) return error;
    const std::string *q = form_get(form, "query");
    // A missing query is passed on as an empty one, and the status of the store's answer decides
    // the code.
    return library_reply(s->store.query(q ? *q : std::string(), t));
}

Reply do_query_range(HttpServer *s, const Form &form) {
    int64_t start, end, step_ns;
    const std::string *v = form_get(form, "start");
    if (!v || !parse_time_ms(*v, &start))
        return bad_param("start", "cannot parse " + go_quote(v ? *v : "") + " to a valid timestamp");
    v = form_get(form, "end");
    if (!v || !parse_time_ms(*v, &end))
        return bad_param("end", "cannot parse " + go_quote(v ? *v : "") + " to a valid timestamp");
    // Equal times are accepted and make a range of one instant.
    if (end < start) return bad_param("end", "end timestamp must not be before start time");
    v = form_get(form, "step");
    std::string step_text = v ? *v : "";
    // A missing step is parsed as empty text. Overflow has its own message, so a number that is
    // too large is not reported as bad syntax.
    switch (parse_duration_ns(step_text, &step_ns)) {
        case DurationResult::ok: break;
        case DurationResult::overflow:
            return bad_param("step", "cannot parse " + go_quote(step_text) + " to a valid duration. It overflows int64");
        case DurationResult::invalid:
            return bad_param("step", "cannot parse " + go_quote(step_text) + " to a valid duration");
    }
    // The store steps in whole milliseconds: a finer step is no step at all.
    int64_t step_ms = step_ns / 1000000;
    // Half a millisecond is 500000 ns and divides to 0 ms, so it is refused here. The test also
    // has to come before the division by step_ns below.
    if (step_ns <= 0 || step_ms <= 0)
        return bad_param("step",
                         "zero or negative query resolution step widths are not accepted. Try a positive integer");
    // The difference of two int64 times, and its product with a million, can exceed 64 bits, so
    // the sum is done in 128. One hour at a 15 s step is 3600000 ms, or 3600000000000 ns, which
    // divided by 15000000000 gives 240 steps; a quotient equal to max_points still passes.
    __int128 span_ns = (static_cast<__int128>(end) - start) * 1000000;
    if (span_ns / step_ns > static_cast<__int128>(s->config.max_points))
        return bad_data("exceeded maximum resolution of " + group_thousands(s->config.max_points) +
                        " points per timeseries. Try decreasing the query resolution (?step=XX)");
    const std::string *q = form_get(form, "query");
    return library_reply(s->store.query_range(q ? *q : std::string(), start, end, step_ms));
}

// start and end are checked as Prometheus checks them, though the store's
// listings cover all of its time.
bool listing_times(const Form &form, Reply *error) {
    int64_t ignored;
    // The first bad parameter ends the check, so error describes start before end. The values are
    // dropped and their order is not compared.
    return optional_time(form, "start", INT64_MIN, &ignored, error) &&
           optional_time(form, "end", INT64_MAX, &ignored, error);
}

Reply listing_reply(std::string answer, const Form &form) {
    // The status is checked first so that an error answer goes out without a warning added.
    if (form_get(form, "match[]") && answer_status(answer) == "success")
        answer = with_warning(answer, kListingWarning);
    return library_reply(std::move(answer));
}

Reply do_labels(HttpServer *s, const Form &form) {
    Reply error;
    if (!listing_times(form, &error)) return error;
    return listing_reply(s->store.label_names(), form);
}

Reply do_label_values(HttpServer *s, const Request *r, const Form &form) {
    // The path /api/v1/label//values reaches this point, since its empty segment still matches the
    // route.
    if (r->label.empty()) return bad_data("invalid label name: \"\"");
    Reply error;
    if (!listing_times(form, &error)) return error;
    return listing_reply(s->store.label_values(r->label), form);
}

Reply do_buildinfo() {
    // The version is joined in as a literal at compile time, so it must need no JSON escaping; the
    // values below go through json_escape_append.
    std::string body = "{\"status\":\"success\",\"data\":{\"version\":\"" VORLUME_SERVER_VERSION
                       "\",\"revision\":\"";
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
    body += "\"}}";
    return json_reply(200, body);
}

Reply do_snapshot(HttpServer *s, Request *r, const Form &form) {
    int64_t ts = 0;
    const std::string *v = form_get(form, "ts");
    // A missing or empty ts leaves 0, and that 0 is what ingest receives.
    if (v && !v->empty() && !parse_int64(*v, &ts))
        return bad_param("ts", "cannot parse " + go_quote(*v) + " to a valid timestamp in milliseconds");
    // The store reads the document up to its first NUL; one inside would
    // silently cut it.
    if (r->body.find('\0') != std::string::npos) {
        s->stats.snapshot_failures_http++;
        return bad_data("the snapshot document contains a NUL byte");
    }
    IngestResult result = s->store.ingest(r->body.c_str(), ts);
    // Tested before the sample count, because an unavailable store says nothing about the
    // document: the client gets 503, and the failure is not added to snapshot_failures_http.
    if (result.unavailable) return json_reply(503, error_body("unavailable", result.error));
    if (result.samples < 0) {
        s->stats.snapshot_failures_http++;
        return bad_data(result.error);
    }
    return json_reply(200, "{\"status\":\"success\",\"data\":{\"samples\":" +
                               std::to_string(result.samples) + "}}");
}

Reply do_metrics(HttpServer *s) {
    StoreCounts counts;
    std::string answer = s->store.newest_samples(&counts);
    std::string out;
    out.reserve(answer.size() / 2 + 4096);
    ExpositionCounts ec;
    // When the store's answer cannot be turned into exposition text, every series the store
    // counted is added to the skipped total instead.
    if (append_store_series(answer, &out, &ec)) {
        s->stats.exposition_renamed += ec.renamed;
        s->stats.exposition_skipped += ec.skipped;
    } else if (counts.series > 0) {
        s->stats.exposition_skipped += counts.series;
    }
    // Runs after the counters above are updated, so figures it takes from the stats already
    // include this scrape.
    append_server_series(s->stats, counts, &out);
    return Reply{200, std::move(out), kExposition, nullptr};
}

// The graph page's files, built into the server (web/web_assets.h).
Reply page_reply(const std::string &path) {
    const web_asset *a = web_asset_find(path.c_str());
    if (!a) return json_reply(404, error_body("not_found", "not found"));
    // The asset is copied because send moves the body into a string that the response later frees.
    return Reply{200, std::string(reinterpret_cast<const char *>(a->data), a->size), a->content_type, nullptr};
}

constexpr const char *kLoading = "vorlume-server is loading its data directory";

Reply dispatch(HttpServer *s, Request *r, const Form &form) {
    // Until the data directory is loaded the store holds only part of it.
    if (!s->stats.ready.load()) {
        // A new route that uses the store belongs in this list, or it would answer from partly
        // loaded data. Build information, metadata and the health check fall through and are
        // answered during loading as well.
        switch (r->route) {
            case Route::query: case Route::query_range: case Route::labels: case Route::label_values:
            case Route::snapshot: case Route::metrics:
                return json_reply(503, error_body("unavailable", kLoading));
            case Route::ready: return Reply{503, std::string(kLoading) + ".\n", kText, nullptr};
            default: break;
        }
    }
    switch (r->route) {
        case Route::query: return do_query(s, form);
        case Route::query_range: return do_query_range(s, form);
        case Route::labels: return do_labels(s, form);
        case Route::label_values: return do_label_values(s, r, form);
        case Route::buildinfo: return do_buildinfo();
        case Route::metadata: return json_reply(200, "{\"status\":\"success\",\"data\":{}}");
        case Route::snapshot: return do_snapshot(s, r, form);
        case Route::metrics: return do_metrics(s);
        case Route::healthy: return Reply{200, "vorlume-server is Healthy.\n", kText, nullptr};
        case Route::ready: return Reply{200, "vorlume-server is Ready.\n", kText, nullptr};
        case Route::page: return page_reply(r->page_path);
        case Route::unknown: break;
    }
    return json_reply(404, error_body("not_found", "not found"));
}

// ------------------------------------------------------------ compression

// Bodies below this are sent as they are: compressing them saves little.
constexpr size_t kGzipMin = 1024;

// Whether an Accept-Encoding value takes gzip: a "gzip" (or "*") coding
// whose q is not 0.
bool accepts_gzip(const char *accept) {
    if (!accept) return false;
    std::string_view rest = accept;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view coding = item.substr(0, semi);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        // The length is compared first because the view is not NUL-terminated and strncasecmp
        // alone would read past a shorter coding.
        bool named = (coding.size() == 4 && strncasecmp(coding.data(), "gzip", 4) == 0) || coding == "*";
        if (!named) continue;
        double q = 1.0;
        if (semi != std::string_view::npos) {
            // strstr and strtod need a terminated string, hence the copy. "gzip;q=0" gives 0 and
            // refuses gzip, "gzip;q=0.5" accepts it, and without a q the weight stays 1.
            std::string params(item.substr(semi + 1));
            const char *qp = strstr(params.c_str(), "q=");
            if (qp) q = strtod(qp + 2, nullptr);
        }
        return q > 0;
    }
    return false;
}

// The gzip form of text, at zlib's fastest level; false when zlib fails.
bool gzip_text(const std::string &text, std::string *out) {
    z_stream zs{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own, which is what the Content-Encoding "gzip" promises.
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound gives the largest size the output can take, so a single deflate call with
    // Z_FINISH can complete the stream.
    out->resize(deflateBound(&zs, text.size()));
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    // zlib's length fields are narrower than size_t on 64-bit platforms; send keeps bodies of
    // UINT32_MAX bytes or more away from here.
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef *>(out->data());
    zs.avail_out = static_cast<uInt>(out->size());
    int rc = deflate(&zs, Z_FINISH);
    // total_out is read before deflateEnd releases the stream. If the result is false, out may
    // hold a partial stream, which send does not use.
    out->resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// ------------------------------------------------------------ the callbacks

void free_body(void *cls) { delete static_cast<std::string *>(cls); }

MHD_Result send(MHD_Connection *c, Request *r, Reply reply) {
    // Clients that say so get large bodies gzip-compressed; the answers of
    // range queries are mostly indentation and shrink some twentyfold.
    const bool compressible = reply.body.size() >= kGzipMin && reply.body.size() < UINT32_MAX;
    bool gzipped = false;
    if (compressible &&
        accepts_gzip(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING))) {
        std::string packed;
        if (gzip_text(reply.body, &packed)) {
            reply.body.swap(packed);
            gzipped = true;
        }
    }
    // The response refers to this string's buffer without copying it, so the string lives on the
    // heap until free_body deletes it.
    auto *body = new std::string(std::move(reply.body));
    MHD_Response *resp = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), free_body, body);
    if (!resp) {
        // Without a response the free callback will not run, so the body is released here.
        delete body;
        return MHD_NO;
    }
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type);
    // Sent for large bodies even when they go out uncompressed, so that a cache does not give one
    // client's encoding to another.
    if (compressible) MHD_add_response_header(resp, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (gzipped) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    if (reply.allow) MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, reply.allow);
    // Keeps clients from reusing their connections while stop waits for the requests to end.
    if (r->server->stopping.load()) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result ok = MHD_queue_response(c, reply.code, resp);
    // Drops this function's reference; a queued response keeps its own until it has been sent.
    MHD_destroy_response(resp);
    // Requests are counted once their answer is queued. The answered flag makes on_access discard
    // what remains of the body.
    if (ok == MHD_YES) {
        r->answered = true;
        r->server->stats.count_request(info(r->route).path, reply.code);
    }
    return ok;
}

const char *allowed_methods(const RouteInfo &ri) {
    // The case for neither method does not arise, since begin answers an unknown route with 404
    // before it asks for this list.
    if (ri.get && ri.post) return "GET, HEAD, POST";
    return ri.get ? "GET, HEAD" : "POST";
}

// Splits the raw URI into a route (and label name) and the query string.
void route_request(Request *r) {
    std::string_view uri = r->uri;
    if (uri.compare(0, 7, "http://") == 0 || uri.compare(0, 8, "https://") == 0) {
        size_t slash = uri.find('/', uri.find("//") + 2);
        uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
    }
    size_t q = uri.find('?');
    // The split comes before decoding, so an escaped question mark stays part of the path.
    std::string_view raw_path = uri.substr(0, q);
    if (q != std::string_view::npos) r->query_string = std::string(uri.substr(q + 1));

    constexpr std::string_view kLabelPrefix = "/api/v1/label/", kLabelSuffix = "/values";
    // The length test keeps prefix and suffix from sharing a slash: /api/v1/label/values has 20
    // characters, one fewer than the two together, and is not a label request.
    if (raw_path.size() >= kLabelPrefix.size() + kLabelSuffix.size() &&
        raw_path.compare(0, kLabelPrefix.size(), kLabelPrefix) == 0 &&
        raw_path.compare(raw_path.size() - kLabelSuffix.size(), kLabelSuffix.size(), kLabelSuffix) == 0) {
        std::string_view segment = raw_path.substr(
            kLabelPrefix.size(), raw_path.size() - kLabelPrefix.size() - kLabelSuffix.size());
        // The slash is looked for in the undecoded segment, so one written as %2F can be part of a
        // label name.
        if (segment.find('/') == std::string_view::npos && percent_decode(segment, &r->label)) {
            r->route = Route::label_values;
            return;
        }
    }
    std::string path;
    // A path that cannot be decoded leaves the route unknown, which begin answers with 404.
    if (!percent_decode(raw_path, &path)) return;
    if (path == "/" || path.compare(0, 8, "/static/") == 0) {
        r->route = Route::page;
        r->page_path = std::move(path);
        return;
    }
    // The two excluded rows hold a placeholder and a counting name rather than real paths; without
    // the test, a request for the literal text would match them.
    for (const RouteInfo &ri : kRoutes)
        if (ri.route != Route::unknown && ri.route != Route::label_values && path == ri.path) {
            r->route = ri.route;
            return;
        }
}

// libmicrohttpd hands this return value to on_access as the initial *con_cls.
void *on_uri(void *cls, const char *uri, MHD_Connection *) {
    return new Request(static_cast<HttpServer *>(cls), uri);
}

MHD_Result on_form_field(void *cls, MHD_ValueKind, const char *key, const char *, const char *,
                         const char *, const char *data, uint64_t off, size_t size) {
    auto *r = static_cast<Request *>(cls);
    // A long value arrives in pieces. Offset 0 starts a new entry, even for a repeated key, and
    // later pieces are appended to the last entry.
    if (off == 0 || r->body_form.empty() || r->body_form.back().first != key)
        r->body_form.emplace_back(key ? key : "", std::string());
    if (data && size) r->body_form.back().second.append(data, size);
    return MHD_YES;
}

Reply too_large_reply(const HttpServer *s) {
    return json_reply(413, error_body("bad_data", "request body exceeds the limit of " +
                                                      std::to_string(s->config.max_body) + " bytes"));
}

// First call: headers are in, no body has been read yet.
MHD_Result begin(MHD_Connection *c, Request *r, const char *method) {
    HttpServer *s = r->server;
    // Comes before any send, because send counts the request under the route's path.
    route_request(r);
    const RouteInfo &ri = info(r->route);
    if (r->route == Route::unknown) return send(c, r, json_reply(404, error_body("not_found", "not found")));
    bool is_get = strcmp(method, MHD_HTTP_METHOD_GET) == 0 || strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    bool is_post = strcmp(method, MHD_HTTP_METHOD_POST) == 0;
    if (!((is_get && ri.get) || (is_post && ri.post))) {
        Reply reply = json_reply(405, error_body("bad_data", std::string("method ") + method +
                                                                 " is not allowed for " + ri.path));
        reply.allow = allowed_methods(ri);
        return send(c, r, std::move(reply));
    }
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    int64_t declared;
    // A length that does not parse is not refused here; take_body still counts the bytes that
    // arrive. The test for a positive value precedes the cast, which would turn a negative one
    // into a huge number.
    if (length && parse_int64(length, &declared) && declared > 0 &&
        static_cast<uint64_t>(declared) > s->config.max_body)
        return send(c, r, too_large_reply(s));
    // A POST with another content type gets no processor, so its parameters come from the query
    // string alone.
    if (is_post && ri.form &&
        starts_with_nocase(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE),
                           MHD_HTTP_POST_ENCODING_FORM_URLENCODED)) {
        r->post = MHD_create_post_processor(c, kFormBufferSize, on_form_field, r);
        if (!r->post) return send(c, r, bad_data("error parsing form values: unsupported form encoding"));
    }
    // The page's query string belongs to the page: it is not read here.
    if (r->route == Route::page) return send(c, r, page_reply(r->page_path));
    r->keep_body = is_post && r->route == Route::snapshot;
    return MHD_YES;
}

// A body without a declared length can only be refused once it has ended
// (libmicrohttpd queues no response while a request is still arriving), so what
// comes past the limit is read and dropped; one that goes on to twice the
// limit is cut off by closing the connection. False asks for that.
bool take_body(Request *r, const char *data, size_t size) {
    const uint64_t limit = r->server->config.max_body;
    // With a limit of 1000, a body of 1200 bytes is read to its end and then answered with 413,
    // while the chunk that brings the total to 2001 returns false.
    r->body_size += size;
    if (r->body_size > limit) r->too_large = true;
    if (r->too_large) return r->body_size <= limit * 2;
    if (r->post) {
        // The checker is fed the same raw bytes as the form parser, so that finish can name a bad
        // escape in its message.
        r->escapes.feed(data, size);
        if (MHD_post_process(r->post, data, size) != MHD_YES) r->body_form_failed = true;
    }
    if (r->keep_body) r->body.append(data, size);
    return true;
}

// Last call: the whole body has been read.
MHD_Result finish(MHD_Connection *c, Request *r) {
    HttpServer *s = r->server;
    // Comes first because take_body has dropped data by now, and what was kept is incomplete.
    if (r->too_large) return send(c, r, too_large_reply(s));
    Form form = std::move(r->body_form);
    if (r->post) {
        bool well_formed = r->escapes.finish();
        if (MHD_destroy_post_processor(r->post) != MHD_YES) r->body_form_failed = true;
        r->post = nullptr;
        if (!well_formed)
            return send(c, r, bad_data("error parsing form values: invalid URL escape " + go_quote(r->escapes.bad)));
        if (r->body_form_failed) return send(c, r, bad_data("error parsing form values: malformed form body"));
    }
    std::string error;
    // The query string is checked for every route that gets this far, so a malformed one gives 400
    // even where no parameter is read.
    if (!parse_urlencoded(r->query_string, &form, &error))
        return send(c, r, bad_data("error parsing form values: " + error));
    return send(c, r, dispatch(s, r, form));
}

MHD_Result on_access(void *cls, MHD_Connection *c, const char *, const char *method, const char *,
                     const char *upload_data, size_t *upload_data_size, void **con_cls) {
    auto *r = static_cast<Request *>(*con_cls);
    // Covers a call that arrives without a record; its URI is then empty.
    if (!r) *con_cls = r = new Request(static_cast<HttpServer *>(cls), nullptr);
    if (!r->started) {
        // The library's first call brings headers and no body, and this flag tells it from the
        // later ones.
        r->started = true;
        return begin(c, r, method);
    }
    if (*upload_data_size > 0) {
        // The size is set to 0 below to report the chunk as consumed. Returning MHD_NO makes the
        // library close the connection.
        bool go_on = r->answered || take_body(r, upload_data, *upload_data_size);
        *upload_data_size = 0;
        return go_on ? MHD_YES : MHD_NO;
    }
    // The final call also comes for requests that begin has answered, and a second response must
    // not be queued.
    if (r->answered) return MHD_YES;
    return finish(c, r);
}

void on_completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
    // Runs however the request ended, and gives up the in_flight count through the destructor.
    delete static_cast<Request *>(*con_cls);
    *con_cls = nullptr;
}

}  // namespace

HttpServer::HttpServer(Store &st, Stats &sts, const HttpConfig &cfg) : store(st), stats(sts), config(cfg) {}

// A grace of zero skips the wait for running requests; after an earlier stop this does nothing.
HttpServer::~HttpServer() { stop(std::chrono::milliseconds(0)); }

bool HttpServer::start(int listen_fd, std::string *error) {
    listen_fd_ = listen_fd;
    // Each connection has its own thread, so a slow store call holds up just its own client. The
    // ITC flag gives the daemon the wake-up channel that quiescing relies on.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL |
                     MHD_USE_ITC;
    // The port is 0 because the listening socket is handed over as an option. The options are
    // variadic, so each value must have exactly the type the library reads, hence the cast to
    // size_t, and the list must end with MHD_OPTION_END.
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_access, this,
        MHD_OPTION_LISTEN_SOCKET, listen_fd,
        MHD_OPTION_CONNECTION_LIMIT, config.max_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, config.connection_timeout_s,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(128 * 1024),
        MHD_OPTION_URI_LOG_CALLBACK, on_uri, this,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, this,
        MHD_OPTION_END);
    if (!daemon_) {
        *error = "the HTTP daemon could not be started";
        return false;
    }
    return true;
}

void HttpServer::stop(std::chrono::milliseconds grace) {
    if (!daemon_) return;
    // Set before the wait, so that answers sent during it already ask clients to close.
    stopping = true;
    // Stops accepting connections while existing ones go on, and hands the listening socket back,
    // which is then this function's to close.
    int fd = MHD_quiesce_daemon(daemon_);
    if (fd >= 0) close(fd);
    listen_fd_ = -1;
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (stats.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Ends the connections that outlasted the grace period and joins the daemon's threads, so no
    // callback uses this object afterwards.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace vs
