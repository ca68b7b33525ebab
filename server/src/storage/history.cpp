// Every series' samples in compressed chunks; see history.h.
#include "storage/history.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vs {

namespace {

constexpr uint32_t kFirstHeadBytes = 32;
constexpr uint32_t kMaxHeadBytes = kMaxChunkBytes + kReadSlack;

void put16(std::string *out, uint32_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string *out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

uint32_t get16(const char *p) {
    return static_cast<uint8_t>(p[0]) | (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8);
}

}  // namespace

void History::open(uint32_t max_series, uint32_t keep, int64_t retention_ms) {
    close();
    max_series_ = max_series;
    // held stays below keep + kChunkSamples, in 32 bits.
    keep_ = std::min(keep ? keep : 1u, UINT32_MAX - kChunkSamples);
    retention_ms_ = retention_ms > 0 ? retention_ms : 0;
}

void History::clear() {
    for (uint32_t i = 0; i < size_; i++) {
        SeriesHistory &s = series_[i];
        for (uint32_t c = 0; c < s.n; c++) std::free(s.chunks[c].data);
        std::free(s.chunks);
        std::free(s.spare);
        std::free(s.tail);
    }
    std::free(series_);
    series_ = nullptr;
    size_ = cap_ = 0;
    newest_t_ = INT64_MIN;
}

void History::close() { clear(); }

int64_t History::oldest_time() const {
    if (retention_ms_ == 0 || newest_t_ == INT64_MIN) return INT64_MIN;
    return newest_t_ < INT64_MIN + retention_ms_ ? INT64_MIN : newest_t_ - retention_ms_;
}

bool History::take_room(uint32_t ref) {
    if (ref >= size_) {
        if (ref >= max_series_) return false;
        if (ref >= cap_) {
            uint64_t want = std::max<uint64_t>({uint64_t{ref} + 1, uint64_t{cap_} * 2, 64});
            want = std::min<uint64_t>(want, max_series_);
            void *p = std::realloc(series_, want * sizeof(SeriesHistory));
            if (!p) return false;
            series_ = static_cast<SeriesHistory *>(p);
            cap_ = static_cast<uint32_t>(want);
        }
        for (uint32_t i = size_; i <= ref; i++) new (&series_[i]) SeriesHistory();
        size_ = ref + 1;
    }
    SeriesHistory &s = series_[ref];
    if (!s.tail && !(s.tail = static_cast<promql::Sample *>(std::malloc(tail_size() * sizeof(promql::Sample)))))
        return false;
    if (s.n == 0 || s.head.count == kChunkSamples) {
        // A new head: room in the list and its buffer.
        if (s.n == s.cap) {
            // Never beyond what the bound lets a series hold, and one more.
            const uint32_t most = (keep_ + kChunkSamples - 1) / kChunkSamples + 2;
            const uint32_t want = std::min(s.cap < 4 ? 4u : s.cap * 2u, most);
            void *p = std::realloc(s.chunks, want * sizeof(Chunk));
            if (!p) return false;
            s.chunks = static_cast<Chunk *>(p);
            s.cap = want;
        }
        // A series' chunks are much alike: the new head starts at half the
        // bytes of the one before, so that it grows once or not at all
        // rather than by doubling from the least.
        if (!s.spare) {
            const uint32_t before = s.n > 0 ? s.chunks[s.n - 1].bytes / 2 + kMaxSampleBytes + kReadSlack : 0;
            const uint32_t want = std::max(kFirstHeadBytes, before);
            if (!(s.spare = static_cast<uint8_t *>(std::calloc(1, want)))) return false;
            s.spare_cap = static_cast<uint16_t>(want);
        }
        return true;
    }
    const uint32_t need = s.head.bit_len / 8 + kMaxSampleBytes + kReadSlack;
    if (need <= s.head_cap) return true;
    const uint32_t want = std::min(std::max(need, 2u * s.head_cap), kMaxHeadBytes);
    Chunk &c = s.chunks[s.n - 1];
    void *p = std::realloc(c.data, want);
    if (!p) return false;
    c.data = static_cast<uint8_t *>(p);
    memset(c.data + s.head_cap, 0, want - s.head_cap);
    s.head_cap = static_cast<uint16_t>(want);
    return true;
}

void History::drop_oldest(SeriesHistory *s) {
    // Whole chunks that the others make unneeded: hidden by the bound, or
    // wholly older than the retention.
    const int64_t oldest = oldest_time();
    uint32_t drop = 0;
    uint32_t held = s->held;
    while (drop + 1 < s->n) {
        const Chunk &c = s->chunks[drop];
        if (held - c.count < keep_ && c.max_t >= oldest) break;
        held -= c.count;
        std::free(c.data);
        drop++;
    }
    if (drop == 0) return;
    memmove(s->chunks, s->chunks + drop, (s->n - drop) * sizeof(Chunk));
    s->n -= drop;
    s->held = held;
}

void History::put(SeriesHistory &s, int64_t t, double v) {
    if (s.n == 0 || s.head.count == kChunkSamples) {
        if (s.n > 0) {
            // The head is sealed: its buffer trimmed to its bytes.
            Chunk &old = s.chunks[s.n - 1];
            if (void *p = std::realloc(old.data, old.bytes + kReadSlack)) old.data = static_cast<uint8_t *>(p);
        }
        Chunk c;
        c.data = s.spare;
        s.spare = nullptr;
        s.chunks[s.n++] = c;
        s.head = ChunkState();
        s.head_cap = s.spare_cap;
    }
    Chunk &c = s.chunks[s.n - 1];
    const int64_t before = s.head.t;
    chunk_append(c.data, &s.head, t, v);
    if (c.count == 0) {
        c.min_t = c.max_t = t;
    } else {
        if (t < before) c.sorted = false;
        c.min_t = std::min(c.min_t, t);
        c.max_t = std::max(c.max_t, t);
    }
    c.count++;
    c.bytes = static_cast<uint16_t>((s.head.bit_len + 7) / 8);
    s.tail_at = s.tail_at + 1 < tail_size() ? s.tail_at + 1 : 0;
    s.tail[s.tail_at] = promql::Sample{t, v};
    if (s.tail_count < tail_size()) s.tail_count++;
    s.held++;
    if (t > newest_t_) newest_t_ = t;
    // Whether the oldest chunk can go, before the walk that drops it.
    const Chunk &first = s.chunks[0];
    if (s.n > 1 && (s.held - first.count >= keep_ || (retention_ms_ != 0 && first.max_t < oldest_time())))
        drop_oldest(&s);
}

void History::append(uint32_t ref, int64_t t, double v) { put(series_[ref], t, v); }

bool History::add(uint32_t ref, int64_t t, double v) {
    if (ref >= size_ || !has_room(series_[ref])) {
        if (!take_room(ref)) return false;
    }
    put(series_[ref], t, v);
    return true;
}

bool History::in_order(const SeriesHistory &s) const {
    int64_t last = INT64_MIN;
    for (uint32_t i = 0; i < s.n; i++) {
        const Chunk &c = s.chunks[i];
        if (!c.sorted || c.min_t < last) return false;
        last = c.max_t;
    }
    return true;
}

template <class F>
void History::walk(const SeriesHistory &s, F &&fn) const {
    uint32_t skipped = skip(s);
    for (uint32_t i = 0; i < s.n; i++) {
        const Chunk &c = s.chunks[i];
        ChunkReader r(c.data, c.bytes, c.count);
        r.scan([&](int64_t t, double v) {
            if (skipped > 0) return skipped--, true;
            fn(t, v);
            return true;
        });
    }
}

bool History::from_tail(const SeriesHistory &s, int64_t mint, int64_t maxt,
                        std::vector<promql::Sample> *out) const {
    // Position i of the tail, 0 the oldest it holds.
    const uint32_t size = tail_size(), n = s.tail_count;
    auto at = [&](uint32_t i) -> const promql::Sample & {
        return s.tail[(s.tail_at + size - (n - 1 - i)) % size];
    };
    // In time order, a sample newer than the tail's oldest is in the tail;
    // so is every sample when the tail holds them all.
    if (n == 0 || (s.held - skip(s) > n && at(0).t >= mint)) return false;
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (at(mid).t < mint) lo = mid + 1;
        else hi = mid;
    }
    if (out->capacity() - out->size() < n - lo)
        out->reserve(std::max<size_t>(out->size() + (n - lo), 2 * out->capacity()));
    for (uint32_t i = lo; i < n && at(i).t <= maxt; i++) {
        // Equal times: the later appended wins.
        if (i + 1 < n && at(i + 1).t == at(i).t) continue;
        out->push_back(at(i));
    }
    return true;
}

void History::samples(uint32_t ref, int64_t mint, int64_t maxt, std::vector<promql::Sample> *out) const {
    if (ref >= size_) return;
    mint = std::max(mint, oldest_time());
    if (mint > maxt) return;
    const SeriesHistory &s = series_[ref];
    if (s.held == 0) return;
    const size_t start = out->size();
    if (in_order(s)) {
        if (from_tail(s, mint, maxt, out)) return;
        // Chunks in time order: those that meet the window, decoded; equal
        // times are adjacent, the last appended replacing the one before.
        uint32_t skipped = skip(s);
        for (uint32_t i = 0; i < s.n; i++) {
            const Chunk &c = s.chunks[i];
            if (c.min_t > maxt) break;
            if (c.max_t < mint) {
                skipped = 0;
                continue;
            }
            // Grown geometrically: the engine reads a batch of series into
            // one buffer, and an exact reserve per series reallocated it
            // each time.
            if (out->capacity() - out->size() < c.count)
                out->reserve(std::max<size_t>(out->size() + c.count, 2 * out->capacity()));
            ChunkReader r(c.data, c.bytes, c.count);
            r.scan([&](int64_t t, double v) {
                if (skipped > 0) return skipped--, true;
                if (t < mint) return true;
                if (t > maxt) return false;
                if (out->size() > start && out->back().t == t) out->back().v = v;
                else out->push_back(promql::Sample{t, v});
                return true;
            });
            skipped = 0;
        }
        return;
    }
    // Out of order: a sorted copy, appends kept in order among equal times.
    std::vector<promql::Sample> copy;
    walk(s, [&](int64_t t, double v) {
        if (t >= mint && t <= maxt) copy.push_back(promql::Sample{t, v});
    });
    std::stable_sort(copy.begin(), copy.end(),
                     [](const promql::Sample &a, const promql::Sample &b) { return a.t < b.t; });
    for (size_t i = 0; i < copy.size(); i++)
        if (i + 1 == copy.size() || copy[i + 1].t != copy[i].t) out->push_back(copy[i]);
}

bool History::has_sample(uint32_t ref, int64_t mint, int64_t maxt) const {
    if (ref >= size_) return false;
    mint = std::max(mint, oldest_time());
    if (mint > maxt) return false;
    const SeriesHistory &s = series_[ref];
    uint32_t skipped = skip(s);
    for (uint32_t i = 0; i < s.n; i++) {
        const Chunk &c = s.chunks[i];
        const uint32_t from = skipped;
        skipped = 0;
        if (c.max_t < mint || c.min_t > maxt) continue;
        // Every sample of a wholly exposed chunk is held: its least and
        // greatest times are samples.
        if (from == 0 && ((c.min_t >= mint && c.min_t <= maxt) || (c.max_t >= mint && c.max_t <= maxt)))
            return true;
        ChunkReader r(c.data, c.bytes, c.count);
        int64_t t;
        double v;
        for (uint32_t k = 0; r.next(&t, &v); k++)
            if (k >= from && t >= mint && t <= maxt) return true;
    }
    return false;
}

bool History::newest(uint32_t ref, promql::Sample *out) const {
    if (ref >= size_) return false;
    const SeriesHistory &s = series_[ref];
    if (s.held == 0) return false;
    const int64_t oldest = oldest_time();
    if (in_order(s)) {
        // The last appended is the newest by time (and the last of its time).
        if (s.head.t < oldest) return false;
        *out = promql::Sample{s.head.t, bits_double(s.head.bits)};
        return true;
    }
    bool found = false;
    walk(s, [&](int64_t t, double v) {
        if (t >= oldest && (!found || t >= out->t)) *out = promql::Sample{t, v}, found = true;
    });
    return found;
}

uint32_t History::exposed(uint32_t ref) const {
    if (ref >= size_) return 0;
    const SeriesHistory &s = series_[ref];
    if (retention_ms_ == 0) return s.held - skip(s);
    const int64_t oldest = oldest_time();
    uint32_t n = 0;
    walk(s, [&](int64_t t, double) { n += t >= oldest; });
    return n;
}

bool History::bounds(uint32_t ref, int64_t *min_t, int64_t *max_t) const {
    if (ref >= size_) return false;
    const SeriesHistory &s = series_[ref];
    const int64_t oldest = oldest_time();
    bool found = false;
    if (skip(s) == 0 && retention_ms_ == 0) {
        for (uint32_t i = 0; i < s.n; i++) {
            *min_t = found ? std::min(*min_t, s.chunks[i].min_t) : s.chunks[i].min_t;
            *max_t = found ? std::max(*max_t, s.chunks[i].max_t) : s.chunks[i].max_t;
            found = true;
        }
        return found;
    }
    walk(s, [&](int64_t t, double) {
        if (t < oldest) return;
        *min_t = found ? std::min(*min_t, t) : t;
        *max_t = found ? std::max(*max_t, t) : t;
        found = true;
    });
    return found;
}

HistoryFigures History::figures() const {
    HistoryFigures f;
    f.bytes = uint64_t{cap_} * sizeof(SeriesHistory);
    for (uint32_t i = 0; i < size_; i++) {
        const SeriesHistory &s = series_[i];
        f.samples += exposed(i);
        f.held += s.held;
        f.chunks += s.n;
        f.bytes += uint64_t{s.cap} * sizeof(Chunk) + (s.spare ? s.spare_cap : 0) +
                   (s.tail ? tail_size() * sizeof(promql::Sample) : 0);
        for (uint32_t c = 0; c < s.n; c++) f.bytes += c + 1 == s.n ? s.head_cap : s.chunks[c].bytes + kReadSlack;
    }
    return f;
}

void History::encode(uint32_t series_count, std::string *out) const {
    for (uint32_t i = 0; i < series_count; i++) {
        if (i >= size_) {
            put32(out, 0);
            continue;
        }
        const SeriesHistory &s = series_[i];
        put32(out, s.n);
        for (uint32_t c = 0; c < s.n; c++) {
            put16(out, s.chunks[c].count);
            put16(out, s.chunks[c].bytes);
            out->append(reinterpret_cast<const char *>(s.chunks[c].data), s.chunks[c].bytes);
        }
    }
}

bool History::decode(std::string_view data, uint32_t series_count, std::string *why) {
    size_t pos = 0;
    auto fail = [&](const std::string &reason) {
        clear();
        *why = reason;
        return false;
    };
    // Each series may hold what the bound lets it: its chunks but the
    // oldest expose fewer than keep samples.
    const uint64_t max_chunks = (uint64_t{keep_} + kChunkSamples - 1) / kChunkSamples + 1;
    for (uint32_t i = 0; i < series_count; i++) {
        if (data.size() - pos < 4) return fail("samples section cut short");
        const uint32_t n = get16(data.data() + pos) | (get16(data.data() + pos + 2) << 16);
        pos += 4;
        if (n > max_chunks) return fail("a series holds more chunks than --ring lets it");
        for (uint32_t c = 0; c < n; c++) {
            if (data.size() - pos < 4) return fail("samples section cut short");
            const uint32_t count = get16(data.data() + pos), bytes = get16(data.data() + pos + 2);
            pos += 4;
            if (count == 0 || count > kChunkSamples || bytes > kMaxChunkBytes ||
                (c + 1 < n && count != kChunkSamples))
                return fail("a chunk of a wrong size");
            if (data.size() - pos < bytes) return fail("samples section cut short");
            if (!adopt(i, reinterpret_cast<const uint8_t *>(data.data() + pos), bytes, count, why))
                return fail(*why);
            pos += bytes;
        }
    }
    if (pos != data.size()) return fail("bytes after the samples section");
    return true;
}

bool History::adopt(uint32_t ref, const uint8_t *bits, uint32_t bytes, uint32_t count, std::string *why) {
    // The room a new head takes: every chunk before this one is full.
    if (!take_room(ref)) return *why = "out of memory loading the samples", false;
    SeriesHistory &s = series_[ref];
    void *p = std::realloc(s.spare, bytes + kReadSlack);
    if (!p) return *why = "out of memory loading the samples", false;
    s.spare = nullptr;
    s.spare_cap = 0;
    Chunk c;
    c.data = static_cast<uint8_t *>(p);
    memcpy(c.data, bits, bytes);
    memset(c.data + bytes, 0, kReadSlack);
    // The bits are read once, not encoded again: each sample into the
    // tail, the chunk's times into its record.
    ChunkReader r(c.data, bytes, count);
    const uint32_t size = tail_size();
    uint32_t k = 0;
    int64_t last = 0;
    r.scan([&](int64_t t, double v) {
        if (k == 0) {
            c.min_t = c.max_t = t;
        } else {
            if (t < last) c.sorted = false;
            c.min_t = std::min(c.min_t, t);
            c.max_t = std::max(c.max_t, t);
        }
        last = t;
        s.tail_at = s.tail_at + 1 < size ? s.tail_at + 1 : 0;
        s.tail[s.tail_at] = promql::Sample{t, v};
        k++;
        return true;
    });
    // The bytes must be those the writer leaves: every sample, no byte
    // more, and zero past the last bit (later appends OR into them).
    const ChunkState st = r.state();
    const uint32_t spare_bits = bytes * 8 - st.bit_len;
    if (!r.ok() || k != count || (st.bit_len + 7) / 8 != bytes ||
        (spare_bits > 0 && (c.data[bytes - 1] & ((1u << spare_bits) - 1)) != 0)) {
        std::free(c.data);
        return *why = "a chunk does not read", false;
    }
    c.count = static_cast<uint16_t>(count);
    c.bytes = static_cast<uint16_t>(bytes);
    s.tail_count = std::min(s.tail_count + count, size);
    s.chunks[s.n++] = c;
    s.head = st;
    s.head_cap = static_cast<uint16_t>(bytes + kReadSlack);
    s.held += count;
    if (c.max_t > newest_t_) newest_t_ = c.max_t;
    drop_oldest(&s);
    return true;
}

}  // namespace vs
