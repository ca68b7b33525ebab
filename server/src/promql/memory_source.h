// A SeriesSource over series held in memory: for the engine's tests and
// fuzzers, which need a store without the store. Samples are kept as added
// and read in time order (the last added wins for equal times), as the
// store's adapter reads its rings.
#ifndef VORLUME_SERVER_PROMQL_MEMORY_SOURCE_H
#define VORLUME_SERVER_PROMQL_MEMORY_SOURCE_H

#include <algorithm>
#include <utility>
#include <vector>

#include "promql/engine.h"

namespace vs::promql {

class MemorySource : public SeriesSource {
  public:
    // Adds a series (labels with __name__) and returns its ref.
    uint32_t add_series(std::vector<Label> labels) {
        series_.push_back(Entry{std::make_shared<const Labels>(std::move(labels)), {}});
        return static_cast<uint32_t>(series_.size() - 1);
    }
    void add_sample(uint32_t ref, int64_t t, double v) { series_[ref].samples.push_back(Sample{t, v}); }

    void select(const std::vector<Matcher> &matchers, std::vector<uint32_t> *out) override {
        for (uint32_t i = 0; i < series_.size(); i++)
            if (matches_all(matchers, *series_[i].labels)) out->push_back(i);
    }
    LabelsPtr labels(uint32_t ref) override { return series_[ref].labels; }
    void samples(uint32_t ref, int64_t mint, int64_t maxt, std::vector<Sample> *out) override {
        std::vector<Sample> s = series_[ref].samples;
        std::stable_sort(s.begin(), s.end(), [](const Sample &a, const Sample &b) { return a.t < b.t; });
        for (size_t i = 0; i < s.size(); i++) {
            if (i + 1 < s.size() && s[i + 1].t == s[i].t) continue;  // the later of equal times wins
            if (s[i].t >= mint && s[i].t <= maxt) out->push_back(s[i]);
        }
    }

  private:
    struct Entry {
        LabelsPtr labels;
        std::vector<Sample> samples;
    };
    std::vector<Entry> series_;
};

}  // namespace vs::promql

#endif
