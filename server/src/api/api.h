// The endpoints of the server: one table of routes and a handler per row.
//
// The transport (http.cpp) finds the route of a request, checks its method,
// reads what the row asks for (the query string, an urlencoded body, the
// whole body) into an ApiRequest and calls the row's handler, which sees the
// store, the counters and the limits, never libmicrohttpd's types.
#ifndef VORLUME_SERVER_API_API_H
#define VORLUME_SERVER_API_API_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/params.h"
#include "ops/options.h"
#include "promql/engine.h"

namespace vs {

class Budget;
class Stats;
class Store;

// What the endpoints are held to (the transport's own limits are in http.h).
struct Limits {
    uint64_t max_body = 8u << 20;             // request bodies above this get 413
    uint64_t max_points = kDefaultMaxPoints;  // per series, as Prometheus limits them
    // The query engine's limits: --query.timeout, --query.lookback-delta and
    // --max-samples (points held at once), and --query.max-concurrency.
    promql::EngineOptions engine;
    unsigned max_concurrency = 20;
    // The command line as /api/v1/status/flags lists it: (name, value).
    std::vector<std::pair<std::string, std::string>> flags;
    // Remote read, under Prometheus's option names and defaults:
    // --storage.remote.read-sample-limit (samples of one request's answer,
    // 0: none), --storage.remote.read-concurrent-limit (requests answered
    // at once, 0: any number) and --storage.remote.read-max-bytes-in-frame
    // (streamed answers only, which are not served: kept for the flag).
    uint64_t remote_read_sample_limit = 50000000;
    uint64_t remote_read_concurrent_limit = 10;
    uint64_t remote_read_max_bytes_in_frame = 1048576;
};

// What a handler has to work with.
struct Api {
    Store &store;
    Stats &stats;
    const Limits &limits;
    Budget *budget = nullptr;  // bytes in flight; decoding a body takes from it too
};

struct ApiRequest {
    bool post = false;    // POST; otherwise GET or HEAD
    std::string path;     // the percent-decoded path
    std::string segment;  // the decoded ":name" segment of the route, if it has one
    Form form;            // the parameters: an urlencoded body, then the query string
    std::string body;     // the whole body, for routes that read it (Input::body)
};

// What a JSON endpoint found: the text of the envelope's data member and
// the warnings to go with it. One writer (respond, in respond.cpp) puts them
// into the envelope, so a warning is never added to a written answer.
struct Answer {
    std::string data;
    std::vector<std::string> warnings;
};

struct Reply {
    unsigned code = 200;
    std::string body;
    const char *content_type = "application/json";
    const char *allow = nullptr;                                  // the Allow header of a 405
    const char *encoding = nullptr;                               // the Content-Encoding the body already has
    std::vector<std::pair<const char *, std::string>> headers{};  // any further headers
};

// Why a JSON endpoint refuses, as Prometheus's API types its errors. The
// type alone picks the status and the errorType text (kErrorTypes, in
// respond.cpp), as respondError does; the transport's own refusals are
// types of their own that Prometheus's router answers before its API, each
// with its status, written in the API's envelope.
enum class ErrorType {
    bad_data,         // 400 "bad_data"
    execution,        // 422 "execution"
    timeout,          // 503 "timeout"
    canceled,         // 503 "canceled"
    unavailable,      // 503 "unavailable"
    not_found,        // 404 "not_found"
    not_allowed,      // 405 "bad_data": a method the route does not answer
    too_large,        // 413 "bad_data": a body past --max-body
    not_implemented,  // 501 "bad_data": a transfer coding other than chunked
};

struct ApiError {
    ErrorType type = ErrorType::bad_data;
    std::string message;
};

// What a JSON handler gives back: what it found, or why it refuses. enveloped
// is an answer already in its envelope (the library's listings), passed on
// as it is.
struct ApiResult {
    ApiResult(Answer a) : answer(std::move(a)) {}                 // NOLINT: a handler returns either
    ApiResult(ApiError e) : failed(true), error(std::move(e)) {}  // NOLINT
    static ApiResult whole(std::string body) {
        ApiResult r(Answer{});
        r.enveloped = true;
        r.answer.data = std::move(body);
        return r;
    }
    Answer answer;
    bool failed = false;
    bool enveloped = false;
    ApiError error;
};

// The one writer of the API's JSON answers: the envelope, the warnings, and
// the status that an error's type calls for.
Reply respond(ApiResult result);
Reply respond_error(const ApiError &error);
// For an answer written straight after the envelope's head (the query
// endpoints' results, large enough not to be copied once more): a body
// holding kSuccessHead and the data, closed with the warnings.
std::string success_head();
Reply respond_written(std::string body, const std::vector<std::string> &warnings);

// The methods a route answers; GET includes HEAD.
enum Method : unsigned { kGet = 1, kPost = 2 };

// What the transport reads before calling the handler.
enum class Input {
    query,  // the query string
    form,   // the query string and, for POST, an urlencoded body
    body,   // the query string and the whole body
    none,   // nothing: answered as soon as the headers are in
};

using Handler = Reply (*)(const Api &api, const ApiRequest &request);

struct Route {
    const char *path;  // how it is matched, and its name in the request counters
    unsigned methods;  // Method bits
    Input input;
    Handler handler;
    bool reads_store;  // answered with 503 until the data directory is loaded
};

// The route's answer to a request.
Reply answer(const Api &api, const Route &route, const ApiRequest &request);

// The route for a raw request path (before percent-decoding), or null. Fills
// request->path and, for a route with a ":name" segment, request->segment.
const Route *find_route(std::string_view raw_path, ApiRequest *request);

// The transport's own refusals, written as the endpoints write theirs.
Reply not_found();
Reply method_not_allowed(const Route &route, const char *method);
Reply too_large(const Limits &limits);
Reply bad_form(std::string_view detail);            // "error parsing form values: <detail>"
Reply out_of_memory();                              // 503: an answer or request found no memory
Reply busy();                                       // 503: request bodies in flight fill their budget
Reply bad_request(std::string_view message);        // 400 "bad_data"
Reply unsupported_coding(std::string_view coding);  // 501: a transfer coding other than chunked

}  // namespace vs

#endif
