// The rules' query engine: one adapter to whichever engine the server
// answers its queries with.
//
// With the PromQL engine (promql/engine.h), rules evaluate exactly as
// /api/v1/query does. Without it, the store answers its own subset as
// /api/v1/query would and the answer's vector is read back; the store
// answers a plain selector with each series' newest sample whatever its
// age, so here such a sample counts only within Prometheus's lookback of 5
// minutes before the evaluation time (both ends included, as in Prometheus
// 2), and not when it is a stale marker (NaN), so that a series that stops
// ends its alerts and recorded series as it would in Prometheus.
#include "rules/engine.h"

#include <yyjson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "storage/store.h"

#if __has_include("promql/engine.h")
#include "promql/engine.h"
#define VORLUME_RULES_PROMQL 1
#else
#include "promql/promql.h"
#define VORLUME_RULES_PROMQL 0
#endif

namespace vs::rules {

namespace {

// The newest sample of the one series among found with exactly n labels.
bool take_newest(const std::vector<RemoteSeries> &found, size_t n, RemoteSample *out) {
    for (const RemoteSeries &s : found)
        if (s.labels.size() == n && !s.samples.empty()) {
            *out = s.samples.back();
            return true;
        }
    return false;
}

#if VORLUME_RULES_PROMQL

// The PromQL engine, as the query endpoints run it: loaded under the
// store's shared lock, evaluated after it.
class PromqlEngine : public QueryEngine {
  public:
    explicit PromqlEngine(Store &store) : store_(store) {}

    std::string check(const std::string &expr) override {
        promql::QueryError e;
        auto q = promql::Query::instant(expr, 0, opts_, &e);
        return q ? "" : e.message;
    }

    InstantResult instant(const std::string &expr, int64_t t_ms) override {
        InstantResult r;
        promql::QueryError e;
        auto q = promql::Query::instant(expr, t_ms, opts_, &e);
        promql::Result result;
        if (!q || !store_.promql_read([&](auto &source) { return q->load(source, &e); }) || !q->run(&result, &e)) {
            r.error = e.message;
            return r;
        }
        if (result.type == promql::ValueType::scalar) {
            r.samples.push_back({{}, result.scalar.v});
        } else if (result.type == promql::ValueType::vector) {
            for (const promql::Series &s : result.series) {
                InstantSample out;
                for (const promql::Label &l : s.metric->pairs()) out.labels.emplace_back(l.name, l.value);
                out.value = s.points.empty() ? 0 : s.points[0].v;
                r.samples.push_back(std::move(out));
            }
        } else {
            r.error = "rule result is not a vector or scalar";
            return r;
        }
        r.ok = true;
        return r;
    }

    bool newest_sample(const LabelList &labels, int64_t mint, int64_t maxt, RemoteSample *out) override {
        RemoteQuery q;
        q.start_ms = mint;
        q.end_ms = maxt;
        for (const auto &[n, v] : labels) q.matchers.push_back({MatchType::eq, n, v});
        std::vector<RemoteSeries> found;
        std::string error;
        if (!store_.read_series(q, &found, &error)) return false;
        return take_newest(found, labels.size(), out);
    }

  private:
    Store &store_;
    promql::EngineOptions opts_;
};

#else

constexpr int64_t kLookbackMs = 300000;

double sample_value(const char *text) {
    if (!text) return 0;
    std::string t = text;
    if (t == "NaN") return std::nan("");
    if (t == "+Inf") return HUGE_VAL;
    if (t == "-Inf") return -HUGE_VAL;
    return std::strtod(text, nullptr);
}

class StoreEngine : public QueryEngine {
  public:
    explicit StoreEngine(Store &store) : store_(store) {}

    std::string check(const std::string &expr) override {
        QueryCheck c = check_query(expr, false);
        return c.kind == QueryCheck::Kind::refused ? c.error : "";
    }

    InstantResult instant(const std::string &expr, int64_t t_ms) override {
        InstantResult r;
        QueryCheck c = check_query(expr, false);
        if (c.kind == QueryCheck::Kind::refused) {
            r.error = c.error;
            return r;
        }
        if (c.kind == QueryCheck::Kind::scalar) {
            r.ok = true;
            r.samples.push_back({{}, c.value});
            return r;
        }
        std::string answer = store_.query(expr, t_ms);
        yyjson_doc *doc = yyjson_read(answer.data(), answer.size(), 0);
        yyjson_val *root = yyjson_doc_get_root(doc);
        const char *status = yyjson_get_str(yyjson_obj_get(root, "status"));
        if (!status || std::string(status) != "success") {
            const char *why = yyjson_get_str(yyjson_obj_get(root, "error"));
            r.error = why ? why : "the store could not answer the query";
            yyjson_doc_free(doc);
            return r;
        }
        yyjson_val *result = yyjson_obj_get(yyjson_obj_get(root, "data"), "result");
        size_t i, n;
        yyjson_val *item;
        yyjson_arr_foreach(result, i, n, item) {
            InstantSample s;
            yyjson_val *metric = yyjson_obj_get(item, "metric");
            size_t j, m;
            yyjson_val *k, *v;
            yyjson_obj_foreach(metric, j, m, k, v) {
                const char *value = yyjson_get_str(v);
                if (value && *value) s.labels.emplace_back(yyjson_get_str(k), value);
            }
            std::sort(s.labels.begin(), s.labels.end());
            yyjson_val *point = yyjson_obj_get(item, "value");
            s.value = sample_value(yyjson_get_str(yyjson_arr_get(point, 1)));
            if (c.selector) {
                auto at = static_cast<int64_t>(std::llround(yyjson_get_num(yyjson_arr_get(point, 0)) * 1000));
                if (at > t_ms || at < t_ms - kLookbackMs || std::isnan(s.value)) continue;
            }
            r.samples.push_back(std::move(s));
        }
        yyjson_doc_free(doc);
        r.ok = true;
        return r;
    }

    bool newest_sample(const LabelList &labels, int64_t mint, int64_t maxt, RemoteSample *out) override {
        RemoteQuery q;
        q.start_ms = mint;
        q.end_ms = maxt;
        for (const auto &[n, v] : labels) q.matchers.push_back({MatchType::eq, n, v});
        return take_newest(store_.read_series(q), labels.size(), out);
    }

  private:
    Store &store_;
};

#endif

}  // namespace

std::unique_ptr<QueryEngine> make_engine(Store &store) {
#if VORLUME_RULES_PROMQL
    return std::make_unique<PromqlEngine>(store);
#else
    return std::make_unique<StoreEngine>(store);
#endif
}

}  // namespace vs::rules
