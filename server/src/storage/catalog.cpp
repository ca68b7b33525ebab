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

#include "promql/promql.h"
#include "base/texts.h"

namespace vs {

namespace {

constexpr size_t kTopEntries = 10;

// The labels text of a series as a document. The store cuts a text longer
// than 511 characters, leaving it without its closing brace: then the pairs
// before the cut are read, so a series keeps the labels it stores whole. A
// prefix ending at a comma inside a key or value leaves that string open and
// does not read back, so the first one that does ends between two pairs.
yyjson_doc *read_labels(const char *text) {
    size_t len = strlen(text);
    if (yyjson_doc *doc = yyjson_read(text, len, 0)) return doc;
    std::string cut(text, len);
    for (size_t comma = cut.rfind(','); comma != std::string::npos && comma > 0;
         comma = cut.rfind(',', comma - 1)) {
        std::string whole = cut.substr(0, comma) + "}";
        if (yyjson_doc *doc = yyjson_read(whole.data(), whole.size(), 0)) return doc;
    }
    return nullptr;
}

LabelSet labels_of(const series_t &s) {
    LabelSet set;
    set.emplace_back("__name__", s.name);
    yyjson_doc *doc = read_labels(s.labels_json);
    yyjson_val *root = yyjson_doc_get_root(doc);
    size_t idx, max;
    yyjson_val *k, *v;
    if (yyjson_is_obj(root)) {
        yyjson_obj_foreach(root, idx, max, k, v) {
            if (!yyjson_is_str(v)) continue;
            std::string key(yyjson_get_str(k), yyjson_get_len(k));
            if (key == "__name__") continue;  // the metric name is the series' name
            set.emplace_back(std::move(key), std::string(yyjson_get_str(v), yyjson_get_len(v)));
        }
    }
    yyjson_doc_free(doc);
    std::sort(set.begin(), set.end());
    return set;
}

bool has_sample_in(const series_t &s, int64_t start, int64_t end) {
    for (uint32_t i = 0; i < s.count; i++) {
        int64_t t = s.samples[ring_index(&s, i)].ts_ms;
        if (t >= start && t <= end) return true;
    }
    return false;
}

bool selected(const series_t &s, const SeriesFilter &f) {
    if (!f.selectors.empty()) {
        bool any = false;
        for (const promql_query_t &q : f.selectors)
            if (series_matches(&s, &q)) {
                any = true;
                break;
            }
        if (!any) return false;
    }
    return f.spans_all() || has_sample_in(s, f.start_ms, f.end_ms);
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
        QueryCheck c = check_selector(value);
        promql_query_t q;
        if (c.kind != QueryCheck::Kind::subset || parse_promql(value.c_str(), &q) != 0) {
            *error = c.error.empty() ? "parse error: invalid PromQL" : c.error;
            return false;
        }
        filter->selectors.push_back(q);
    }
    return true;
}

std::vector<LabelSet> select_label_sets(const vorlume_db *db, const SeriesFilter &filter) {
    std::vector<LabelSet> sets;
    for (uint32_t i = 0; db && i < db->series_count; i++)
        if (selected(db->series[i], filter)) sets.push_back(labels_of(db->series[i]));
    return sets;
}

std::vector<NewestSample> select_newest(const vorlume_db *db, const SeriesFilter &filter) {
    std::vector<NewestSample> out;
    for (uint32_t i = 0; db && i < db->series_count; i++) {
        const series_t &s = db->series[i];
        if (s.count == 0 || !selected(s, filter)) continue;
        const sample_t &newest = s.samples[s.head];
        out.push_back(NewestSample{labels_of(s), newest.ts_ms, newest.value});
    }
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
