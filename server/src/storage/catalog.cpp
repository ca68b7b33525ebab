// Listings read from the series table; see catalog.h.
//
// Costs: the series the selection reads (through the label index when a
// matcher names a term, every series otherwise; with a time span, each
// selected ring as well), one hash-set insertion per listed label, and the
// sort of what is distinct. Nothing is allocated per series but the
// listing's own arrays.
#include "storage/catalog.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "promql/parser.h"
#include "base/texts.h"
#include "storage/store.h"

namespace vs {

namespace {

constexpr size_t kTopEntries = 10;
constexpr std::string_view kNameLabel = "__name__";

static_assert(SeriesLabels::kMax == 1 + VL_MAX_LABEL_PAIRS, "the name and every pair of a series");

// Equality of two short texts without a call out (label names mostly are).
inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i]) return false;
    return true;
}

void append_string(std::string *out, std::string_view text) {
    *out += '"';
    json_escape_append(out, text);
    *out += '"';
}

// The distinct texts of a listing: an open-addressing set of views, at most
// half full, then sorted once.
class Distinct {
  public:
    void add(std::string_view text) {
        if (2 * (items_.size() + 1) > slots_.size()) grow();
        size_t mask = slots_.size() - 1;
        for (size_t i = std::hash<std::string_view>{}(text)&mask;; i = (i + 1) & mask) {
            if (slots_[i] == kEmpty) {
                slots_[i] = static_cast<uint32_t>(items_.size());
                items_.push_back(text);
                return;
            }
            if (items_[slots_[i]] == text) return;
        }
    }
    // The texts in byte order, as a JSON array of at most limit (0: all).
    std::string list(uint64_t limit, bool *cut) {
        std::sort(items_.begin(), items_.end());
        std::string data = "[";
        uint64_t n = 0;
        for (std::string_view item : items_) {
            if (limit && n == limit) break;
            if (n++) data += ',';
            append_string(&data, item);
        }
        data += ']';
        *cut = limit && items_.size() > limit;
        return data;
    }

  private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    void grow() {
        slots_.assign(slots_.empty() ? 64 : 2 * slots_.size(), kEmpty);
        size_t mask = slots_.size() - 1;
        for (uint32_t k = 0; k < items_.size(); k++) {
            size_t i = std::hash<std::string_view>{}(items_[k]) & mask;
            while (slots_[i] != kEmpty) i = (i + 1) & mask;
            slots_[i] = k;
        }
    }
    std::vector<uint32_t> slots_;
    std::vector<std::string_view> items_;
};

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

std::vector<uint32_t> selected(StoreSeriesSource &source, const SeriesFilter &f) {
    std::vector<uint32_t> refs;
    if (f.selectors.empty()) {
        for (uint32_t i = 0; i < source.count(); i++) refs.push_back(i);
    } else {
        for (const std::vector<promql::Matcher> &ms : f.selectors) source.select_in_table_order(ms, &refs);
        // One selector's series come in table order; several are merged.
        if (f.selectors.size() > 1) {
            std::sort(refs.begin(), refs.end());
            refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
        }
    }
    if (!f.spans_all())
        refs.erase(std::remove_if(refs.begin(), refs.end(),
                                  [&](uint32_t r) { return !source.has_sample(r, f.start_ms, f.end_ms); }),
                   refs.end());
    return refs;
}

SeriesLabels labels_of(const series_t &s) {
    // The views are in key order already: the name goes in before the first
    // key above it, and only the values of equal keys (rare) need sorting.
    SeriesLabels out;
    const LabelView name(kNameLabel, s.name);
    bool named = false, equal_keys = false;
    for (uint32_t i = 0; i < s.label_count && out.count < SeriesLabels::kMax; i++) {
        std::string_view key(label_key(&s, i), s.labels[i].klen);
        if (!named && key > kNameLabel) {
            out.pairs[out.count++] = name;
            named = true;
        }
        if (key == kNameLabel) continue;  // the metric name is the series' name
        if (out.count > 0 && out.pairs[out.count - 1].first == key) equal_keys = true;
        out.pairs[out.count++] = LabelView(key, std::string_view(label_value(&s, i), s.labels[i].vlen));
    }
    if (!named) out.pairs[out.count++] = name;
    if (equal_keys)
        for (size_t i = 1; i < out.count; i++)
            for (size_t j = i; j > 0 && out.pairs[j] < out.pairs[j - 1]; j--)
                std::swap(out.pairs[j], out.pairs[j - 1]);
    return out;
}

std::string series_data(StoreSeriesSource &source, const SeriesFilter &filter, uint64_t limit, bool *cut) {
    const vorlume_db *db = source.db();
    // Every selected series' pairs in one array, each set a range of it.
    struct Range {
        uint32_t begin, count;
    };
    std::vector<LabelView> pairs;
    std::vector<Range> sets;
    for (uint32_t i : selected(source, filter)) {
        SeriesLabels labels = labels_of(db->series[i]);
        sets.push_back(Range{static_cast<uint32_t>(pairs.size()), static_cast<uint32_t>(labels.count)});
        pairs.insert(pairs.end(), labels.begin(), labels.end());
    }
    auto first = [&](const Range &r) { return pairs.begin() + r.begin; };
    auto less = [&](const Range &a, const Range &b) {
        return std::lexicographical_compare(first(a), first(a) + a.count, first(b), first(b) + b.count);
    };
    auto same = [&](const Range &a, const Range &b) {
        return a.count == b.count && std::equal(first(a), first(a) + a.count, first(b));
    };
    std::sort(sets.begin(), sets.end(), less);
    sets.erase(std::unique(sets.begin(), sets.end(), same), sets.end());
    std::string data = "[";
    uint64_t n = 0;
    for (const Range &r : sets) {
        if (limit && n == limit) break;
        if (n++) data += ',';
        data += '{';
        for (uint32_t i = 0; i < r.count; i++) {
            if (i) data += ',';
            append_string(&data, pairs[r.begin + i].first);
            data += ':';
            append_string(&data, pairs[r.begin + i].second);
        }
        data += '}';
    }
    data += ']';
    *cut = limit && sets.size() > limit;
    return data;
}

// The list is sorted at the end: the listings read the views directly, in
// no order. Series mostly share their label names, in the same places: a
// name equal to the one met last at its place is not looked up again.
std::string label_names_data(StoreSeriesSource &source, const SeriesFilter &filter, uint64_t limit, bool *cut) {
    const vorlume_db *db = source.db();
    Distinct names;
    std::string_view recent[VL_MAX_LABEL_PAIRS];
    uint32_t seen = 0;  // places of recent that hold a name
    bool any = false;
    for (uint32_t i : selected(source, filter)) {
        const series_t &s = db->series[i];
        any = true;
        for (uint32_t k = 0; k < s.label_count; k++) {
            std::string_view key(label_key(&s, k), s.labels[k].klen);
            if (k < seen && same_text(key, recent[k])) continue;
            recent[k] = key;
            seen = std::max<uint32_t>(seen, k + 1);
            names.add(key);
        }
    }
    if (any) names.add(kNameLabel);
    return names.list(limit, cut);
}

std::string label_values_data(StoreSeriesSource &source, const SeriesFilter &filter, std::string_view name,
                              uint64_t limit, bool *cut) {
    const vorlume_db *db = source.db();
    Distinct values;
    const bool metric = name == kNameLabel;
    std::string_view recent, last[8];
    size_t next = 0;
    for (uint32_t i : selected(source, filter)) {
        const series_t &s = db->series[i];
        if (metric) {
            std::string_view v = s.name;
            if (v != recent) values.add(v);
            recent = v;
            continue;
        }
        for (uint32_t k = 0; k < s.label_count; k++) {
            if (!same_text(std::string_view(label_key(&s, k), s.labels[k].klen), name)) continue;
            // A label's values mostly come round in a short cycle (the modes
            // of each core): one among the last few added is not looked up.
            std::string_view v(label_value(&s, k), s.labels[k].vlen);
            bool seen = false;
            for (size_t r = 0; r < std::min(next, std::size(last)); r++) seen = seen || same_text(last[r], v);
            if (seen) continue;
            last[next++ % std::size(last)] = v;
            values.add(v);
        }
    }
    return values.list(limit, cut);
}

HeadFigures head_figures(const vorlume_db *db, const History &history) {
    HeadFigures f;
    std::map<std::string, uint64_t> by_name, pairs, bytes;
    std::map<std::string, std::set<std::string>> values;
    for (uint32_t i = 0; db && i < db->series_count; i++) {
        const series_t &s = db->series[i];
        f.series++;
        f.samples += history.exposed(i);
        f.chunks += history.chunks(i);
        int64_t min_t, max_t;
        if (history.bounds(i, &min_t, &max_t)) {
            f.min_time = std::min(f.min_time, min_t);
            f.max_time = std::max(f.max_time, max_t);
        }
        by_name[s.name]++;
        for (const auto &[name, value] : labels_of(s)) {
            std::string key(name);
            pairs[key + "=" + std::string(value)]++;
            if (values[key].insert(std::string(value)).second) bytes[key] += value.size();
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

std::string head_stats_answer(const HeadFigures &f) {
    std::string data = "{\"headStats\":{\"numSeries\":" + std::to_string(f.series) +
                       ",\"numLabelPairs\":" + std::to_string(f.label_pairs) +
                       ",\"numSamples\":" + std::to_string(f.samples) +
                       ",\"chunkCount\":" + std::to_string(f.chunks) +
                       ",\"minTime\":" + std::to_string(f.samples ? f.min_time : 0) +
                       ",\"maxTime\":" + std::to_string(f.samples ? f.max_time : 0) + "}";
    append_top(&data, "seriesCountByMetricName", f.series_by_name);
    append_top(&data, "labelValueCountByLabelName", f.values_by_label);
    append_top(&data, "memoryInBytesByLabelName", f.bytes_by_label);
    append_top(&data, "seriesCountByLabelValuePair", f.series_by_label_pair);
    data += '}';
    return data;
}

}  // namespace vs
