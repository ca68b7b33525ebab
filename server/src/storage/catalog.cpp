// Listings read from the series table; see catalog.h.
//
// Costs: one pass over the table, one read of each selected series' labels
// text, and, with a time span, one pass over each selected ring. Sorting is
// done outside the lock.
#include "storage/catalog.h"

#include <yyjson.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "promql/parser.h"
#include "base/texts.h"
#include "storage/store.h"

namespace vs {

namespace {

constexpr size_t kTopEntries = 10;

// The refs of the series the filter selects, in table order.
std::vector<uint32_t> selected(StoreSeriesSource &source, const SeriesFilter &f) {
    std::vector<uint32_t> refs;
    if (f.selectors.empty()) {
        for (uint32_t i = 0; i < source.count(); i++) refs.push_back(i);
    } else {
        for (const std::vector<promql::Matcher> &ms : f.selectors) source.select(ms, &refs);
        std::sort(refs.begin(), refs.end());
        refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    }
    if (!f.spans_all())
        refs.erase(std::remove_if(refs.begin(), refs.end(),
                                  [&](uint32_t r) { return !source.has_sample(r, f.start_ms, f.end_ms); }),
                   refs.end());
    return refs;
}

LabelSet label_set(const promql::Labels &l) {
    LabelSet set;
    set.reserve(l.size());
    for (const promql::Label &p : l.pairs()) set.emplace_back(p.name, p.value);
    return set;
}

void append_string(std::string *out, std::string_view text) {
    *out += '"';
    json_escape_append(out, text);
    *out += '"';
}

std::string string_list(const std::set<std::string> &items, uint64_t limit, bool *cut) {
    std::string data = "[";
    uint64_t n = 0;
    for (const std::string &item : items) {
        if (limit && n == limit) break;
        if (n++) data += ',';
        append_string(&data, item);
    }
    data += ']';
    *cut = limit && items.size() > limit;
    return data;
}

// The largest entries first, then by name; at most ten.
std::vector<std::pair<std::string, uint64_t>> top(const std::map<std::string, uint64_t> &counts) {
    std::vector<std::pair<std::string, uint64_t>> v(counts.begin(), counts.end());
    std::stable_sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    if (v.size() > kTopEntries) v.resize(kTopEntries);
    return v;
}

void append_top(std::string *out, const char *member, const std::vector<std::pair<std::string, uint64_t>> &v) {
    *out += ",\"";
    *out += member;
    *out += "\":[";
    for (size_t i = 0; i < v.size(); i++) {
        if (i) *out += ',';
        *out += "{\"name\":";
        append_string(out, v[i].first);
        *out += ",\"value\":" + std::to_string(v[i].second) + "}";
    }
    *out += ']';
}

}  // namespace

bool read_selectors(const Form &form, SeriesFilter *filter, std::string *error) {
    for (const auto &[name, value] : form) {
        if (name != "match[]") continue;
        std::vector<promql::Matcher> ms;
        if (!promql::parse_selector(value, &ms, error)) return false;
        filter->selectors.push_back(std::move(ms));
    }
    for (const std::vector<promql::Matcher> &ms : filter->selectors) {
        bool any = false;
        for (const promql::Matcher &m : ms) any = any || !m.matches("");
        if (!any) {
            *error = "match[] must contain at least one non-empty matcher";
            return false;
        }
    }
    return true;
}

std::vector<LabelSet> select_label_sets(StoreSeriesSource &source, const SeriesFilter &filter) {
    std::vector<LabelSet> sets;
    for (uint32_t ref : selected(source, filter)) sets.push_back(label_set(*source.labels(ref)));
    return sets;
}

std::vector<NewestSample> select_newest(StoreSeriesSource &source, const SeriesFilter &filter) {
    std::vector<NewestSample> out;
    promql::Sample newest;
    for (uint32_t ref : selected(source, filter))
        if (source.newest(ref, &newest))
            out.push_back(NewestSample{label_set(*source.labels(ref)), newest.t, newest.v});
    return out;
}

HeadFigures head_figures(const vorlume_db *db) {
    HeadFigures f;
    std::map<std::string, uint64_t> by_name, pairs, bytes;
    std::map<std::string, std::set<std::string>> values;
    for (uint32_t i = 0; db && i < db->series_count; i++) {
        const series_t &s = db->series[i];
        f.series++;
        f.samples += s.count;
        for (uint32_t j = 0; j < s.count; j++) {
            int64_t t = s.samples[ring_index(&s, j)].ts_ms;
            f.min_time = std::min(f.min_time, t);
            f.max_time = std::max(f.max_time, t);
        }
        by_name[s.name]++;
        for (const auto &[name, value] : labels_of(s)) {
            pairs[name + "=" + value]++;
            if (values[name].insert(value).second) bytes[name] += value.size();
        }
    }
    f.label_pairs = pairs.size();
    std::map<std::string, uint64_t> value_counts;
    for (const auto &[name, set] : values) value_counts[name] = set.size();
    f.series_by_name = top(by_name);
    f.values_by_label = top(value_counts);
    f.bytes_by_label = top(bytes);
    f.series_by_label_pair = top(pairs);
    return f;
}

std::string series_answer(const std::vector<LabelSet> &sets, uint64_t limit, bool *cut) {
    std::vector<const LabelSet *> sorted;
    for (const LabelSet &s : sets) sorted.push_back(&s);
    std::sort(sorted.begin(), sorted.end(), [](const LabelSet *a, const LabelSet *b) { return *a < *b; });
    sorted.erase(
        std::unique(sorted.begin(), sorted.end(), [](const LabelSet *a, const LabelSet *b) { return *a == *b; }),
        sorted.end());
    std::string data = "[";
    uint64_t n = 0;
    for (const LabelSet *set : sorted) {
        if (limit && n == limit) break;
        if (n++) data += ',';
        data += '{';
        for (size_t i = 0; i < set->size(); i++) {
            if (i) data += ',';
            append_string(&data, (*set)[i].first);
            data += ':';
            append_string(&data, (*set)[i].second);
        }
        data += '}';
    }
    data += ']';
    *cut = limit && sorted.size() > limit;
    return data;
}

std::string label_names_answer(const std::vector<LabelSet> &sets, uint64_t limit, bool *cut) {
    std::set<std::string> names;
    for (const LabelSet &set : sets)
        for (const auto &pair : set) names.insert(pair.first);
    return string_list(names, limit, cut);
}

std::string label_values_answer(const std::vector<LabelSet> &sets, const std::string &name, uint64_t limit,
                                bool *cut) {
    std::set<std::string> values;
    for (const LabelSet &set : sets)
        for (const auto &pair : set)
            if (pair.first == name) values.insert(pair.second);
    return string_list(values, limit, cut);
}

std::string head_stats_answer(const HeadFigures &f) {
    std::string data = "{\"headStats\":{\"numSeries\":" + std::to_string(f.series) +
                       ",\"numLabelPairs\":" + std::to_string(f.label_pairs) +
                       ",\"numSamples\":" + std::to_string(f.samples) +
                       ",\"chunkCount\":0,\"minTime\":" + std::to_string(f.samples ? f.min_time : 0) +
                       ",\"maxTime\":" + std::to_string(f.samples ? f.max_time : 0) + "}";
    append_top(&data, "seriesCountByMetricName", f.series_by_name);
    append_top(&data, "labelValueCountByLabelName", f.values_by_label);
    append_top(&data, "memoryInBytesByLabelName", f.bytes_by_label);
    append_top(&data, "seriesCountByLabelValuePair", f.series_by_label_pair);
    data += '}';
    return data;
}

}  // namespace vs
