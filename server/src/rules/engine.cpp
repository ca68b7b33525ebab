// The rules' query engine over the store's own answers: the query check
// reads the expression, the store answers it as /api/v1/query would, and
// the answer's vector is read back into labelled values.
//
// The store answers a plain selector with each series' newest sample
// whatever its age; here such a sample counts only within Prometheus's
// lookback of 5 minutes before the evaluation time (both ends included, as
// in Prometheus 2), and not when it is a
// stale marker (NaN), so that a series that stops ends its alerts and
// recorded series as it would in Prometheus.
#include "rules/engine.h"

#include <yyjson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "promql/promql.h"
#include "storage/store.h"

namespace vs::rules {

namespace {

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

  private:
    Store &store_;
};

}  // namespace

std::unique_ptr<QueryEngine> make_engine(Store &store) { return std::make_unique<StoreEngine>(store); }

}  // namespace vs::rules
