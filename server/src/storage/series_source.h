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
// Selection: a matcher that a series without its label fails narrows the
// selection to candidates. One that names terms (an = of a non-empty
// value, a regex of literals alternated) takes the label index's postings
// of those terms; =~".+" and != "" take every series with the label, kept
// here per label name; any other regex is matched against the label's
// distinct values, not its series, when they are fewer than the
// candidates so far, and takes the postings of those that pass. The
// smallest candidate list is then checked against every matcher. Only a
// selector whose every matcher passes the empty value reads every series.
//
// Order: the cache keeps every series' rank among the label sets (placed
// by bisection when the series is added), and a selection is answered in
// that order, as Prometheus iterates one; the engine then needs no sort of
// label sets, whose cost grew faster than the series.
//
// Samples: read from the series' chunks (history.h) in time order; of
// samples with one timestamp, the last appended wins.
#ifndef VORLUME_SERVER_STORAGE_SERIES_SOURCE_H
#define VORLUME_SERVER_STORAGE_SERIES_SOURCE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "promql/engine.h"
#include "storage/history.h"
#include "storage/records.h"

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
        names_.clear();
        order_.clear();
        rank_.clear();
    }
    const promql::LabelsPtr &at(uint32_t i) const { return labels_[i]; }
    // The same without __name__, as functions and arithmetic answer them:
    // made once here, not once per series of every query.
    const promql::LabelsPtr &unnamed(uint32_t i) const { return unnamed_[i]; }
    size_t size() const { return labels_.size(); }

    // Per label name: the series that have it (in table order; not kept
    // for __name__, which every series has) and its distinct values, each
    // a view of the value in the label set of the first series that holds
    // it (those sets live until the cache is reset; their texts are
    // zero-terminated).
    struct Name {
        std::vector<uint32_t> series;
        std::vector<std::string_view> values;
        // Adds a value not among values yet; false when it is.
        bool add_value(std::string_view v);

      private:
        // Open addressing over values: each slot 0 or a place in values
        // plus 1; at most half full.
        std::vector<uint32_t> slots_;
    };
    // Null when no series has the label.
    const Name *name(const std::string &label) const {
        auto it = names_.find(label);
        return it == names_.end() ? nullptr : &it->second;
    }

    // Sorts (*refs)[from..] by their label sets (ties by table order).
    void in_label_order(std::vector<uint32_t> *refs, size_t from) const;

  private:
    std::vector<promql::LabelsPtr> labels_, unnamed_;
    std::unordered_map<std::string, Name> names_;
    std::vector<uint32_t> order_;  // every ref, by label set
    std::vector<uint32_t> rank_;   // rank_[ref]: its place in order_
};

// Reads the store under the caller's shared lock; lives no longer than it.
class StoreSeriesSource : public promql::SeriesSource {
  public:
    // Without a history, the series hold no samples.
    StoreSeriesSource(const vorlume_db *db, const LabelCache &cache, const History *history = nullptr)
        : db_(db), cache_(cache), history_(history) {}

    // Appends the selected series in the order of their label sets.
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
    // The samples themselves, for what reads them whole (null: none).
    const History *history() const { return history_; }
    // A series' metric name, and its labels as views into its record (see
    // labels_of): what the exposition writes without a copy.
    std::string_view name(uint32_t ref) const;
    SeriesLabels stored_labels(uint32_t ref) const;

    // The same in table order, for what needs no order (the listings).
    void select_in_table_order(const std::vector<promql::Matcher> &matchers, std::vector<uint32_t> *out);

  private:
    const vorlume_db *db_;
    const LabelCache &cache_;
    const History *history_;
};

}  // namespace vs

#endif
