// The engine's read interface over the store; see series_source.h.
#include "storage/series_source.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"
#include "storage/store.h"

namespace vs {

namespace {

static_assert(sizeof(label_view_t) == 8 && offsetof(label_view_t, key_at) == 0 &&
                  offsetof(label_view_t, klen) == 2 && offsetof(label_view_t, value_at) == 4 &&
                  offsetof(label_view_t, vlen) == 6,
              "a series' label views are the engine's Labels::Block entries");

// A series' pairs, __name__ among them or not, copied from the views its
// labels were read into when it was made (no label text is parsed), for a
// block a set cannot read in place.
promql::Labels stored_pairs(const series_t &s, bool with_name) {
    const SeriesLabels labels = labels_of(s);
    std::vector<promql::Label> pairs;
    pairs.reserve(labels.size());
    for (const auto &[name, value] : labels)
        if (with_name || name != promql::kMetricName) pairs.push_back(promql::Label{name, value});
    return promql::Labels(std::move(pairs));
}

// Whether a set can read the series' block as it stands: keys ascending
// (so distinct), none "__name__", no value empty.
bool readable_in_place(const series_t &s) {
    std::string_view last;
    for (uint32_t i = 0; i < s.label_count; i++) {
        const std::string_view key(label_key(&s, i), s.labels[i].klen);
        if ((i > 0 && key <= last) || key == promql::kMetricName || s.labels[i].vlen == 0) return false;
        last = key;
    }
    return true;
}

// The bytes of a series' label block: its views, then their texts.
size_t block_bytes(const series_t &s) {
    size_t end = s.label_count * sizeof(label_view_t);
    for (uint32_t i = 0; i < s.label_count; i++) {
        end = std::max<size_t>(end, size_t{s.labels[i].key_at} + s.labels[i].klen + 1);
        end = std::max<size_t>(end, size_t{s.labels[i].value_at} + s.labels[i].vlen + 1);
    }
    return end;
}

}  // namespace

LabelCache::Kept::~Kept() {
    for (void *block : blocks) free(block);
}

LabelCache::LabelCache() : kept_(std::make_shared<Kept>()) {}

void LabelCache::reset() {
    chunks_.clear();
    size_ = 0;
    kept_ = std::make_shared<Kept>();
    names_.clear();
    order_.clear();
    rank_.clear();
}

void LabelCache::release(vorlume_db *db) {
    bool held = false;
    for (const auto &c : chunks_) held = held || c.use_count() > 1;
    if (held && db) {
        // The views stay where they are; the table reads copies from now on.
        const uint32_t n = std::min<uint32_t>(db->series_count, static_cast<uint32_t>(size_));
        kept_->blocks.reserve(kept_->blocks.size() + n);
        for (uint32_t i = 0; i < n; i++) {
            series_t &s = db->series[i];
            if (!s.labels) continue;
            const size_t bytes = block_bytes(s);
            void *copy = malloc(bytes);
            if (!copy) throw std::bad_alloc();
            memcpy(copy, s.labels, bytes);
            kept_->blocks.push_back(s.labels);
            s.labels = static_cast<label_view_t *>(copy);
        }
    }
    reset();
}

promql::LabelsPtr LabelCache::at(uint32_t i) const {
    const std::shared_ptr<Chunk> &c = chunks_[i / kChunk];
    return promql::LabelsPtr(c, &c->named[i % kChunk]);
}

promql::LabelsPtr LabelCache::unnamed(uint32_t i) const {
    const std::shared_ptr<Chunk> &c = chunks_[i / kChunk];
    return promql::LabelsPtr(c, &c->unnamed[i % kChunk]);
}

bool LabelCache::Name::add_value(std::string_view v) {
    if (2 * (values.size() + 1) > slots_.size()) {
        std::vector<uint32_t> grown(std::max<size_t>(16, 2 * slots_.size()));
        const size_t mask = grown.size() - 1;
        for (uint32_t at = 0; at < values.size(); at++) {
            size_t slot = std::hash<std::string_view>()(values[at]) & mask;
            while (grown[slot]) slot = (slot + 1) & mask;
            grown[slot] = at + 1;
        }
        slots_.swap(grown);
    }
    const size_t mask = slots_.size() - 1;
    size_t slot = std::hash<std::string_view>()(v) & mask;
    for (; slots_[slot]; slot = (slot + 1) & mask)
        if (values[slots_[slot] - 1] == v) return false;
    slots_[slot] = static_cast<uint32_t>(values.size()) + 1;
    values.push_back(v);
    return true;
}

void LabelCache::sync(const vorlume_db *db) {
    const uint32_t count = db ? db->series_count : 0;
    if (count < size_) reset();  // cleared since
    const uint32_t first = static_cast<uint32_t>(size_);
    for (uint32_t i = first; i < count; i++) {
        if (i % kChunk == 0) {
            auto c = std::make_shared<Chunk>();
            c->kept = kept_;
            c->named.reserve(kChunk);
            c->unnamed.reserve(kChunk);
            chunks_.push_back(std::move(c));
        }
        Chunk &c = *chunks_.back();
        const series_t &s = db->series[i];
        if (readable_in_place(s)) {
            const std::string_view name = *kept_->names.emplace(s.name).first;
            c.named.emplace_back(promql::Labels::Block{s.labels, s.label_count, name});
            c.unnamed.emplace_back(promql::Labels::Block{s.labels, s.label_count, {}});
        } else {
            c.named.push_back(stored_pairs(s, true));
            c.unnamed.push_back(stored_pairs(s, false));
        }
        size_++;
        for (const promql::Label &pair : c.named.back().pairs()) {
            auto it = names_.find(pair.name);
            if (it == names_.end()) it = names_.emplace(std::string(pair.name), Name{}).first;
            Name &n = it->second;
            if (pair.name != promql::kMetricName) n.series.push_back(i);
            n.add_value(pair.value);
        }
    }
    if (first == count) return;
    // The new series sorted among themselves, each placed by bisection
    // (k log n comparisons of label sets), then the ranks renumbered.
    auto less = [this](uint32_t a, uint32_t b) {
        int c = promql::Labels::compare(set(a), set(b));
        return c < 0 || (c == 0 && a < b);
    };
    std::vector<uint32_t> fresh(count - first);
    for (uint32_t i = first; i < count; i++) fresh[i - first] = i;
    std::sort(fresh.begin(), fresh.end(), less);
    std::vector<uint32_t> merged;
    merged.reserve(count);
    auto from = order_.begin();
    for (uint32_t ref : fresh) {
        auto at = std::lower_bound(from, order_.end(), ref, less);
        merged.insert(merged.end(), from, at);
        merged.push_back(ref);
        from = at;
    }
    merged.insert(merged.end(), from, order_.end());
    order_.swap(merged);
    rank_.resize(count);
    for (uint32_t r = 0; r < count; r++) rank_[order_[r]] = r;
}

void LabelCache::in_label_order(std::vector<uint32_t> *refs, size_t from) const {
    const size_t k = refs->size() - from;
    if (k < 2) return;
    if (k * 16 < order_.size()) {
        std::sort(refs->begin() + static_cast<ptrdiff_t>(from), refs->end(),
                  [this](uint32_t a, uint32_t b) { return rank_[a] < rank_[b]; });
        return;
    }
    // A large share of the table: one walk of the order, no comparisons.
    std::vector<bool> chosen(order_.size());
    for (size_t i = from; i < refs->size(); i++) chosen[(*refs)[i]] = true;
    refs->resize(from);
    for (uint32_t ref : order_)
        if (chosen[ref]) refs->push_back(ref);
}

uint32_t StoreSeriesSource::count() const {
    return db_ ? std::min<uint32_t>(db_->series_count, static_cast<uint32_t>(cache_.size())) : 0;
}

std::string_view StoreSeriesSource::name(uint32_t ref) const { return db_->series[ref].name; }

SeriesLabels StoreSeriesSource::stored_labels(uint32_t ref) const { return labels_of(db_->series[ref]); }

namespace {

// The postings of one term (a metric name, or a label's pair); value is
// zero-terminated at its end.
const index_term_t *term_of(const vorlume_db *db, const std::string &name, std::string_view value) {
    if (name == promql::kMetricName) return index_find(db, true, value.data(), value.size());
    char buf[VL_LABELS_JSON_MAX];
    size_t n = format_label_pair(buf, sizeof buf, name.c_str(), value.data());
    if (n >= sizeof buf) return nullptr;  // longer than any stored pair
    return index_find(db, false, buf, n);
}

// The postings of these values of a label, merged into *out.
void value_postings(const vorlume_db *db, const std::string &name, const std::vector<std::string_view> &values,
                    std::vector<uint32_t> *out) {
    out->clear();
    for (std::string_view v : values)
        if (const index_term_t *t = term_of(db, name, v)) {
            const uint32_t *p = term_postings(t);
            out->insert(out->end(), p, p + t->count);
        }
    // One term's postings are ascending already; several are merged.
    if (values.size() > 1) {
        std::sort(out->begin(), out->end());
        out->erase(std::unique(out->begin(), out->end()), out->end());
    }
}

}  // namespace

void StoreSeriesSource::select(const std::vector<promql::Matcher> &matchers, std::vector<uint32_t> *out) {
    const size_t from = out->size();
    select_in_table_order(matchers, out);
    cache_.in_label_order(out, from);
}

void StoreSeriesSource::select_in_table_order(const std::vector<promql::Matcher> &matchers,
                                              std::vector<uint32_t> *out) {
    const uint32_t n = count();
    if (n == 0) return;
    // The candidates so far: a list of one's own, or a label's series as kept.
    std::vector<uint32_t> best, cand;
    const std::vector<uint32_t> *kept = nullptr;
    // The matcher the candidates pass already: a metric name's postings
    // are exactly its series (a series has one name), so it is not
    // checked again on each.
    const promql::Matcher *exact = nullptr;
    bool narrowed = false;
    auto size = [&] { return kept ? kept->size() : best.size(); };
    auto take = [&](const std::vector<uint32_t> *list, const promql::Matcher *m) {
        if (list) {
            if (!narrowed || list->size() < size()) kept = list, exact = nullptr;
        } else if (!narrowed || cand.size() < size()) {
            best.swap(cand);
            kept = nullptr;
            exact = m->op() == promql::MatchOp::eq && m->name() == promql::kMetricName ? m : nullptr;
        }
        narrowed = true;
    };
    std::vector<std::string> literals;
    std::vector<std::string_view> values;
    // Terms and whole labels first: they bound what matching values is worth.
    for (int pass = 0; pass < 2; pass++) {
        for (const promql::Matcher &m : matchers) {
            if (m.matches("")) continue;  // series without the label pass: no narrowing
            if (m.name() == promql::kMetricName && m.passes_any_label()) continue;  // every series has a name
            const LabelCache::Name *name = cache_.name(m.name());
            if (!name) return;  // no series has the label
            const bool literal = m.literal_values(&literals);
            const bool whole = m.passes_any_label() && m.name() != promql::kMetricName;
            if (pass == 0 && literal) {
                values.clear();
                for (const std::string &v : literals) values.push_back(v);
                value_postings(db_, m.name(), values, &cand);
                take(nullptr, &m);
            } else if (pass == 0 && whole) {
                take(&name->series, &m);
            } else if (pass == 1 && !literal && !whole && (!narrowed || name->values.size() < size())) {
                values.clear();
                for (std::string_view v : name->values)
                    if (m.matches(v)) values.push_back(v);
                value_postings(db_, m.name(), values, &cand);
                take(nullptr, &m);
            }
            if (narrowed && size() == 0) return;
        }
    }
    if (narrowed) {
        for (uint32_t ref : kept ? *kept : best) {
            if (ref >= n) continue;
            const promql::Labels &labels = cache_.set(ref);
            bool pass = true;
            for (const promql::Matcher &m : matchers)
                if (&m != exact && !m.matches(labels.get(m.name()))) {
                    pass = false;
                    break;
                }
            if (pass) out->push_back(ref);
        }
        return;
    }
    for (uint32_t ref = 0; ref < n; ref++)
        if (promql::matches_all(matchers, cache_.set(ref))) out->push_back(ref);
}

void StoreSeriesSource::samples(uint32_t ref, int64_t mint, int64_t maxt, std::vector<promql::Sample> *out) {
    if (history_ && ref < count()) history_->samples(ref, mint, maxt, out);
}

bool StoreSeriesSource::has_sample(uint32_t ref, int64_t mint, int64_t maxt) {
    return history_ && ref < count() && history_->has_sample(ref, mint, maxt);
}

bool StoreSeriesSource::newest(uint32_t ref, promql::Sample *out) {
    return history_ && ref < count() && history_->newest(ref, out);
}

}  // namespace vs
