// /api/v1/query and /api/v1/query_range: PromQL through the engine
// (promql/engine.h), answered as Prometheus answers them.
//
// A query is parsed, then waits its turn among --query.max-concurrency
// queries running at once (the wait counts toward its timeout), reads the
// store under its shared lock, and is evaluated after the lock is released.
#ifndef VORLUME_SERVER_API_QUERY_H
#define VORLUME_SERVER_API_QUERY_H

#include "api/api.h"

namespace vs {

Reply answer_instant_query(const Api &api, const ApiRequest &req, int64_t time_ms);
Reply answer_range_query(const Api &api, const ApiRequest &req, int64_t start_ms, int64_t end_ms, int64_t step_ms);

}  // namespace vs

#endif
