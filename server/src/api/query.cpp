// PromQL queries; see query.h.
#include "api/query.h"

#include <chrono>

#include "api/gate.h"
#include "base/texts.h"
#include "storage/store.h"

namespace vs {

namespace {

// At most --query.max-concurrency queries evaluate at once.
Gate &gate(unsigned n) {
    // A function static is built once, on the first call: that call's n sets the width, and later
    // calls share the same gate whatever they pass. An n of 0 becomes 1.
    static Gate g(n ? n : 1);
    return g;
}

// The engine's error as the API types it.
Reply error_reply(const promql::QueryError &e) {
    // respond_error turns the type into the status: 400 for bad_data, 503 for timeout and
    // canceled, and 422 for execution, which also takes any kind not listed here.
    switch (e.kind) {
    case promql::ErrorKind::bad_data: return respond_error({ErrorType::bad_data, e.message});
    case promql::ErrorKind::timeout: return respond_error({ErrorType::timeout, e.message});
    case promql::ErrorKind::canceled: return respond_error({ErrorType::canceled, e.message});
    default: return respond_error({ErrorType::execution, e.message});
    }
}

// The engine's options for this request: a "timeout" parameter shortens
// the server's, as Prometheus lets it.
bool request_options(const Api &api, const ApiRequest &req, promql::EngineOptions *opts, Reply *error) {
    *opts = api.limits.engine;
    const std::string *t = form_get(req.form, "timeout");
    // An empty value counts as absent and leaves the server's timeout in place.
    if (t && !t->empty()) {
        int64_t ns;
        if (parse_duration_ns(*t, &ns) != DurationResult::ok) {
            *error = respond_error({ErrorType::bad_data, "invalid parameter \"timeout\": cannot parse " +
                                                             go_quote(*t) + " to a valid duration"});
            return false;
        }
        // Only a shorter timeout is taken, in whole milliseconds: against a limit of 120000, 30s
        // gives 30000 and replaces it, while 5m gives 300000 and changes nothing.
        if (ns / 1000000 < opts->timeout_ms) opts->timeout_ms = ns / 1000000;
    }
    return true;
}

Reply run(const Api &api, std::unique_ptr<promql::Query> q, const promql::EngineOptions &opts) {
    // Taken before the gate, so that time spent queueing uses up the timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
    // The pass stays in scope until the reply is built, so writing the JSON falls within it too.
    GatePass pass(&gate(api.limits.max_concurrency), deadline);
    if (!pass.ok())
        return error_reply(promql::QueryError{promql::ErrorKind::timeout, "query timed out in query queue"});
    promql::QueryError err;
    promql::Result result;
    if (!q->execute(api.store.engine_access(), &result, &err)) return error_reply(err);
    // One buffer: append_result_json reserves what the answer takes.
    std::string body = success_head();
    promql::append_result_json(&body, result);
    // Closes the envelope that success_head opened, with no warnings.
    return respond_written(std::move(body), {});
}

}  // namespace

Reply answer_instant_query(const Api &api, const ApiRequest &req, int64_t time_ms) {
    promql::EngineOptions opts;
    Reply error;
    if (!request_options(api, req, &opts, &error)) return error;
    const std::string *text = form_get(req.form, "query");
    promql::QueryError err;
    auto q = promql::Query::instant(text ? *text : std::string(), time_ms, opts, &err);
    // Checked first, so that a timeout while building the query keeps its 503; any other failure
    // is answered as a 400 naming the parameter.
    if (!q && err.kind == promql::ErrorKind::timeout) return error_reply(err);
    if (!q) return respond_error({ErrorType::bad_data, "invalid parameter \"query\": " + err.message});
    return run(api, std::move(q), opts);
}

Reply answer_range_query(const Api &api, const ApiRequest &req, int64_t start_ms, int64_t end_ms,
                         int64_t step_ms) {
    promql::EngineOptions opts;
    Reply error;
    if (!request_options(api, req, &opts, &error)) return error;
    const std::string *text = form_get(req.form, "query");
    promql::QueryError err;
    auto q = promql::Query::range(text ? *text : std::string(), start_ms, end_ms, step_ms, opts, &err);
    // Unlike the instant form, this keeps the engine's kind and its message without a prefix.
    if (!q) return error_reply(err);
    return run(api, std::move(q), opts);
}

}  // namespace vs
