// The rules' query engine: the server's PromQL engine over its store, as
// /api/v1/query answers, with the result read as an instant vector.
#include "rules/engine.h"

#include <algorithm>

#include "promql/engine.h"
#include "storage/store.h"

namespace vs::rules {

namespace {

// Answers the rules' queries with the PromQL engine and the store. instant() parses and runs an
// expression at one time and flattens a vector or scalar into labelled samples, while
// newest_sample() goes past PromQL and reads the stored series directly. The object keeps only a
// reference to the store, which must outlive it.
class StoreEngine : public QueryEngine {
  public:
    StoreEngine(Store &store, const promql::EngineOptions &options) : store_(store), options_(options) {}

    std::string check(const std::string &expr) override {
        // The query is built but not executed, so the time 0 plays no part in the answer.
        promql::QueryError error;
        return promql::Query::instant(expr, 0, options_, &error) ? "" : error.message;
    }

    InstantResult instant(const std::string &expr, int64_t t_ms, const std::atomic<bool> *cancel) override {
        InstantResult r;
        promql::QueryError error;
        // A copy, because the cancel flag belongs to this one evaluation and options_ is shared by
        // all calls.
        promql::EngineOptions options = options_;
        options.cancel = cancel;
        std::unique_ptr<promql::Query> query = promql::Query::instant(expr, t_ms, options, &error);
        promql::Result result;
        if (!query || !query->execute(store_.engine_access(), &result, &error)) {
            r.error = error.message;
            return r;
        }
        switch (result.type) {
        case promql::ValueType::vector:
            for (const promql::Series &s : result.series) {
                if (s.points.empty()) continue;
                InstantSample sample;
                for (const promql::Label &l : s.metric->pairs()) sample.labels.emplace_back(l.name, l.value);
                // set_label in the manager finds labels by binary search, so they must be sorted
                // by name.
                std::sort(sample.labels.begin(), sample.labels.end());
                sample.value = s.points[0].v;
                r.samples.push_back(std::move(sample));
            }
            break;
        case promql::ValueType::scalar: r.samples.push_back({{}, result.scalar.v}); break;
        default: r.error = "rule result is not a vector or scalar"; return r;
        }
        r.ok = true;
        return r;
    }

    bool newest_sample(const LabelList &labels, int64_t mint, int64_t maxt, RemoteSample *out) override {
        RemoteQuery q;
        q.start_ms = mint;
        q.end_ms = maxt;
        // Equality matchers also let through series that have further labels; the size test below
        // leaves only the exact one.
        for (const auto &[n, v] : labels) q.matchers.push_back({promql::MatchOp::eq, n, v});
        std::vector<SeriesRecord> found;
        std::string error;
        // A failed read gives the same answer as no sample.
        if (!store_.read_series(q, &found, &error)) return false;
        // The one series with exactly these labels, not one with more.
        for (const SeriesRecord &s : found)
            if (s.labels.size() == labels.size() && !s.samples.empty()) {
                *out = s.samples.back();
                return true;
            }
        return false;
    }

  private:
    Store &store_;
    const promql::EngineOptions options_;
};

}  // namespace

std::unique_ptr<QueryEngine> make_engine(Store &store, const promql::EngineOptions &options) {
    return std::make_unique<StoreEngine>(store, options);
}

}  // namespace vs::rules
