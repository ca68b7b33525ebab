// The engine's read interface over the store; see series_source.h.
#include "storage/series_source.h"

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "storage/store.h"

namespace vs {

promql::Labels pairs_of(const series_t &s) {
    // From the views the series' labels were read into when it was made:
    // no label text is parsed here.
    std::vector<promql::Label> pairs;
    for (const auto &[name, value] : labels_of(s))
        pairs.push_back(promql::Label{std::string(name), std::string(value)});
    return promql::Labels(std::move(pairs));
}

void LabelCache::sync(const vorlume_db *db) {
    const uint32_t count = db ? db->series_count : 0;
    if (count < labels_.size()) reset();  // cleared since
    labels_.reserve(count);
    unnamed_.reserve(count);
    for (uint32_t i = static_cast<uint32_t>(labels_.size()); i < count; i++) {
        labels_.push_back(std::make_shared<const promql::Labels>(pairs_of(db->series[i])));
        const promql::LabelsPtr &l = labels_.back();
        unnamed_.push_back(l->has(promql::kMetricName) ? std::make_shared<const promql::Labels>(l->without_name())
                                                       : l);
    }
}

uint32_t StoreSeriesSource::count() const {
    return db_ ? std::min<uint32_t>(db_->series_count, static_cast<uint32_t>(cache_.size())) : 0;
}

namespace {

// The postings of the terms a matcher names, merged; false when it names
// none (then it cannot narrow the selection).
bool matcher_postings(const vorlume_db *db, const promql::Matcher &m, std::vector<uint32_t> *out) {
    std::vector<std::string> values;
    if (!m.literal_values(&values)) return false;
    out->clear();
    const bool is_name = m.name() == promql::kMetricName;
    for (const std::string &v : values) {
        const index_term_t *t;
        if (is_name) {
            t = index_find(db, true, v.c_str(), v.size());
        } else {
            char buf[VL_LABELS_JSON_MAX];
            size_t n = format_label_pair(buf, sizeof buf, m.name().c_str(), v.c_str());
            if (n >= sizeof buf) continue;  // longer than any stored pair
            t = index_find(db, false, buf, n);
        }
        if (!t) continue;
        const uint32_t *p = term_postings(t);
        out->insert(out->end(), p, p + t->count);
    }
    // One term's postings are ascending already; several are merged.
    if (values.size() > 1) {
        std::sort(out->begin(), out->end());
        out->erase(std::unique(out->begin(), out->end()), out->end());
    }
    return true;
}

}  // namespace

void StoreSeriesSource::select(const std::vector<promql::Matcher> &matchers, std::vector<uint32_t> *out) {
    const uint32_t n = count();
    if (n == 0) return;
    std::vector<uint32_t> best, cand;
    bool narrowed = false;
    for (const promql::Matcher &m : matchers) {
        if (!matcher_postings(db_, m, &cand)) continue;
        if (!narrowed || cand.size() < best.size()) best.swap(cand);
        narrowed = true;
        if (best.empty()) return;
    }
    if (narrowed) {
        for (uint32_t ref : best)
            if (ref < n && promql::matches_all(matchers, *cache_.at(ref))) out->push_back(ref);
        return;
    }
    for (uint32_t ref = 0; ref < n; ref++)
        if (promql::matches_all(matchers, *cache_.at(ref))) out->push_back(ref);
}

namespace {

// Walk position i: 0 is the newest appended.
inline const sample_t &at_walk(const series_t &s, uint32_t i) { return s.samples[ring_index(&s, i)]; }

}  // namespace

void StoreSeriesSource::samples(uint32_t ref, int64_t mint, int64_t maxt, std::vector<promql::Sample> *out) {
    if (ref >= count() || mint > maxt) return;
    const series_t &s = db_->series[ref];
    if (s.count == 0) return;
    if (s.in_order >= s.count) {
        // Times never increase from walk position 0 (newest) on: bisect for
        // the first position at or below maxt and the first below mint.
        uint32_t lo = 0, hi = s.count;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (at_walk(s, mid).ts_ms > maxt) lo = mid + 1;
            else hi = mid;
        }
        const uint32_t first = lo;
        hi = s.count;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (at_walk(s, mid).ts_ms >= mint) lo = mid + 1;
            else hi = mid;
        }
        const uint32_t end = lo;  // positions [first, end) lie in the window
        out->reserve(out->size() + (end - first));
        for (uint32_t i = end; i-- > first;) {
            const sample_t &p = at_walk(s, i);
            // Equal times: the later appended (the lower position) wins.
            if (i > first && at_walk(s, i - 1).ts_ms == p.ts_ms) continue;
            out->push_back(promql::Sample{p.ts_ms, p.value});
        }
        return;
    }
    // Out of order: a sorted copy, appends kept in order among equal times.
    std::vector<promql::Sample> copy;
    copy.reserve(s.count);
    for (uint32_t i = s.count; i-- > 0;) {
        const sample_t &p = at_walk(s, i);
        if (p.ts_ms >= mint && p.ts_ms <= maxt) copy.push_back(promql::Sample{p.ts_ms, p.value});
    }
    std::stable_sort(copy.begin(), copy.end(),
                     [](const promql::Sample &a, const promql::Sample &b) { return a.t < b.t; });
    for (size_t i = 0; i < copy.size(); i++)
        if (i + 1 == copy.size() || copy[i + 1].t != copy[i].t) out->push_back(copy[i]);
}

bool StoreSeriesSource::has_sample(uint32_t ref, int64_t mint, int64_t maxt) {
    if (ref >= count()) return false;
    const series_t &s = db_->series[ref];
    for (uint32_t i = 0; i < s.count; i++) {
        int64_t t = at_walk(s, i).ts_ms;
        if (t >= mint && t <= maxt) return true;
    }
    return false;
}

bool StoreSeriesSource::newest(uint32_t ref, promql::Sample *out) {
    if (ref >= count()) return false;
    const series_t &s = db_->series[ref];
    if (s.count == 0) return false;
    // The newest by time: the head, unless the ring is out of order.
    const sample_t *best = &at_walk(s, 0);
    if (s.in_order < s.count)
        for (uint32_t i = 1; i < s.count; i++)
            if (at_walk(s, i).ts_ms > best->ts_ms) best = &at_walk(s, i);
    *out = promql::Sample{best->ts_ms, best->value};
    return true;
}

}  // namespace vs
