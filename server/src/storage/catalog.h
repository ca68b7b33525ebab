// What the store holds, read from its series table: the series that
// match[] selectors select, their label sets, names and values, and head
// statistics.
//
// The library's own listing operations answer into fixed buffers (256
// names, 512 values) in order of first appearance; these listings are
// complete and sorted as Prometheus sorts them (byte order; label sets by
// their sorted pairs). Each reads the series' labels as the views they
// were read into when created (labels_of, store.h), so a listing parses
// nothing and copies no label: it is written while the store is read,
// under its shared lock.
#ifndef VORLUME_SERVER_STORAGE_CATALOG_H
#define VORLUME_SERVER_STORAGE_CATALOG_H

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal.h"
#include "base/params.h"
#include "promql/labels.h"
#include "storage/series_source.h"

namespace vs {

struct SeriesFilter {
    std::vector<std::vector<promql::Matcher>> selectors;  // a series is selected by any; none: every series
    int64_t start_ms = INT64_MIN;                         // with end_ms: a sample in [start, end] is needed
    int64_t end_ms = INT64_MAX;
    bool spans_all() const { return start_ms == INT64_MIN && end_ms == INT64_MAX; }
};

// Reads every match[] of the form into filter->selectors, as Prometheus's
// ParseMetricSelector reads them (every matcher type). False with
// Prometheus's refusal text in error.
bool read_selectors(const Form &form, SeriesFilter *filter, std::string *error);

// The series the filter selects, in table order: through the query
// engine's selection (the label index for the terms a matcher names).
std::vector<uint32_t> selected(StoreSeriesSource &source, const SeriesFilter &filter);

// The data members of the listings' answers, written while source reads
// the store (under its lock), limit 0 for none; *cut is set when the limit
// left entries out (the answer then says so, as Prometheus does).
std::string series_data(StoreSeriesSource &source, const SeriesFilter &filter, uint64_t limit, bool *cut);
std::string label_names_data(StoreSeriesSource &source, const SeriesFilter &filter, uint64_t limit, bool *cut);
std::string label_values_data(StoreSeriesSource &source, const SeriesFilter &filter, std::string_view name,
                              uint64_t limit, bool *cut);

// Figures of the whole store, for the head statistics.
struct HeadFigures {
    uint64_t series = 0;
    uint64_t label_pairs = 0;  // distinct name=value pairs, "__name__" included
    uint64_t samples = 0;      // samples the series expose
    uint64_t chunks = 0;       // compressed chunks holding them
    int64_t min_time = INT64_MAX, max_time = INT64_MIN;
    std::vector<std::pair<std::string, uint64_t>> series_by_name;        // top 10
    std::vector<std::pair<std::string, uint64_t>> values_by_label;       // top 10
    std::vector<std::pair<std::string, uint64_t>> bytes_by_label;        // top 10
    std::vector<std::pair<std::string, uint64_t>> series_by_label_pair;  // top 10
};
HeadFigures head_figures(const vorlume_db *db, const History &history);

std::string head_stats_answer(const HeadFigures &figures);

}  // namespace vs

#endif
