// The query engine's read interface over the store (promql/engine.h's
// SeriesSource), and the label pairs of every series that it reads.
//
// Label pairs: each series' set (promql::Labels, its pairs with their
// hash) is made once, when the store first holds the series, and reads the
// pair block the library's table made for it in place (its views and
// texts), the metric name from one kept copy per name; the set without
// __name__ reads the same block. No series' pairs are copied, and queries
// never read the JSON label texts. A series whose block a set cannot read
// as it stands (a "__name__" key, keys repeated, empty values: texts the
// library was given, not the pairs the server appends) gets sets of its
// own. The cache is extended by the store's writers under its exclusive
// lock and read by queries under the shared one.
//
// Lifetimes: queries keep sets beyond a hold of the lock (the sets of
// their answers, between the reads of a range query), while the table
// frees its blocks when it is cleared or freed. The sets live in chunks
// held by shared pointers, which a query's LabelsPtr shares; before the
// table may let go of its blocks (Store::exclusive, close), release()
// finds whether any chunk is still held beyond the cache and, if so,
// keeps the blocks themselves, with the names, until the last such set is
// gone, the table taking copies of them in their place.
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
#include <functional>
#include <string>
#include <string_view>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "promql/engine.h"
#include "storage/history.h"
#include "storage/records.h"

struct vorlume_db;
struct series_t;

namespace vs {

class LabelCache {
  public:
    LabelCache();
    // Brings the cache up to the table: makes the sets of series added
    // since the last call. Under the store's exclusive lock (or before
    // readers exist).
    void sync(const vorlume_db *db);
    // Forgets everything: the table was replaced or cleared.
    void reset();
    // Before the table's label blocks may be freed (db cleared, replaced
    // or freed next), under the exclusive lock: keeps what sets still held
    // beyond the cache read (see above), then forgets everything.
    void release(vorlume_db *db);
    // A series' set, __name__ among it, shared with its chunk.
    promql::LabelsPtr at(uint32_t i) const;
    // The same without __name__, as functions and arithmetic answer them:
    // made once here, not once per series of every query.
    promql::LabelsPtr unnamed(uint32_t i) const;
    // The set itself, for what reads it under the lock alone.
    const promql::Labels &set(uint32_t i) const { return chunks_[i / kChunk]->named[i % kChunk]; }
    size_t size() const { return size_; }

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
    const Name *name(std::string_view label) const {
        auto it = names_.find(label);
        return it == names_.end() ? nullptr : &it->second;
    }

    // Sorts (*refs)[from..] by their label sets (ties by table order).
    void in_label_order(std::vector<uint32_t> *refs, size_t from) const;

  private:
    static constexpr uint32_t kChunk = 256;  // series a chunk
    // What sets of one table read beside its blocks: the metric names,
    // and the blocks the table let go of while sets still read them.
    struct Kept {
        std::unordered_set<std::string> names;
        std::vector<void *> blocks;  // the library's allocations: freed with free()
        Kept() = default;
        Kept(const Kept &) = delete;
        Kept &operator=(const Kept &) = delete;
        ~Kept();
    };
    // The sets of kChunk series (their room made once: never moved).
    struct Chunk {
        std::shared_ptr<Kept> kept;
        std::vector<promql::Labels> named, unnamed;
    };
    std::shared_ptr<Kept> kept_;
    std::vector<std::shared_ptr<Chunk>> chunks_;
    size_t size_ = 0;
    // Names looked up by view, with no text made for the lookup.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, Name, NameHash, std::equal_to<>> names_;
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
    bool selects_in_label_order() const override { return true; }
    // The cache's sets are made once per series and replaced only when the
    // table is: the same pointer is the same series.
    bool holds(uint32_t ref, const promql::Labels *labels) override {
        return ref < count() && &cache_.set(ref) == labels;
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
