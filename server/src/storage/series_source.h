// The query engine's read interface over the store (promql/engine.h's
// SeriesSource), and the label pairs of every series that it reads.
//
// Label pairs: each series' labels are parsed once, when the store first
// holds the series, into a shared promql::Labels (name/value pairs with
// their hash); queries never read the JSON label texts. The cache is
// extended by the store's writers under its exclusive lock and read by
// queries under the shared one; pairs_of() is the one place that turns a
// stored series into pairs.
//
// Selection: a matcher that names a term (an = of a non-empty value, or a
// regular expression that is a literal or an alternation of literals) is
// answered from the label index's postings; the smallest such posting list
// is then checked against every matcher. Only a selector without such a
// matcher reads every series.
//
// Samples: a ring is read in time order. Its in-order run (the newest
// samples, appended in time order) is searched by bisection; a ring with
// older samples out of order is read through a sorted copy. Of samples
// with one timestamp, the last appended wins.
#ifndef VORLUME_SERVER_SERIES_SOURCE_H
#define VORLUME_SERVER_SERIES_SOURCE_H

#include <cstdint>
#include <vector>

#include "promql/engine.h"

struct vorlume_db;
struct series_t;

namespace vs {

// A stored series' labels as pairs, __name__ among them.
promql::Labels pairs_of(const series_t &s);

class LabelCache {
  public:
    // Brings the cache up to the table: parses series added since the last
    // call. Under the store's exclusive lock (or before readers exist).
    void sync(const vorlume_db *db);
    // Forgets everything: the table was replaced or cleared.
    void reset() {
        labels_.clear();
        unnamed_.clear();
    }
    const promql::LabelsPtr &at(uint32_t i) const { return labels_[i]; }
    // The same without __name__, as functions and arithmetic answer them:
    // made once here, not once per series of every query.
    const promql::LabelsPtr &unnamed(uint32_t i) const { return unnamed_[i]; }
    size_t size() const { return labels_.size(); }

  private:
    std::vector<promql::LabelsPtr> labels_, unnamed_;
};

// Reads the store under the caller's shared lock; lives no longer than it.
class StoreSeriesSource : public promql::SeriesSource {
  public:
    StoreSeriesSource(const vorlume_db *db, const LabelCache &cache) : db_(db), cache_(cache) {}

    void select(const std::vector<promql::Matcher> &matchers, std::vector<uint32_t> *out) override;
    promql::LabelsPtr labels(uint32_t ref) override { return cache_.at(ref); }
    promql::LabelsPtr labels_without_name(uint32_t ref) override { return cache_.unnamed(ref); }
    void samples(uint32_t ref, int64_t mint, int64_t maxt, std::vector<promql::Sample> *out) override;
    // The cache's pairs are made once per series and replaced only when the
    // table is: the same pointer is the same series.
    bool holds(uint32_t ref, const promql::Labels *labels) override {
        return ref < count() && cache_.at(ref).get() == labels;
    }

    // Whether a series holds a sample with mint <= t <= maxt.
    bool has_sample(uint32_t ref, int64_t mint, int64_t maxt);
    // The newest sample by time; false for an empty series.
    bool newest(uint32_t ref, promql::Sample *out);
    // Every series (the refs 0..count-1).
    uint32_t count() const;
    // The table read, for what reads a series' own record (its label views).
    const vorlume_db *db() const { return db_; }

  private:
    const vorlume_db *db_;
    const LabelCache &cache_;
};

}  // namespace vs

#endif
