// The samples' chunks: the codec's round trip on awkward values and on
// random streams, and the history against a model of the ring it replaces
// (the `keep` newest appended, read in time order, the last appended
// winning among equal times), directly and through the query engine, and
// an allocation failing anywhere in an append.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "promql/engine.h"
#include "storage/chunk.h"
#include "storage/history.h"
#include "storage/store.h"

using namespace vs;

namespace {

struct Point {
    int64_t t;
    uint64_t bits;
    bool operator==(const Point &) const = default;
};

// Writes the stream into chunks of kChunkSamples and reads every one back;
// also checks that a reader's state continues the chunk as the writer would.
void round_trip(const std::vector<Point> &in, const std::string &what) {
    for (size_t at = 0; at < in.size(); at += kChunkSamples) {
        const size_t n = std::min<size_t>(kChunkSamples, in.size() - at);
        std::vector<uint8_t> buf(kMaxChunkBytes + kReadSlack, 0);
        ChunkState st;
        for (size_t i = at; i < at + n; i++) {
            ASSERT_LE(st.bit_len / 8 + kMaxSampleBytes + kReadSlack, buf.size());
            chunk_append(buf.data(), &st, in[i].t, bits_double(in[i].bits));
        }
        ASSERT_LE((st.bit_len + 7) / 8, kMaxChunkBytes) << what;
        ChunkReader r(buf.data(), (st.bit_len + 7) / 8, static_cast<uint32_t>(n));
        int64_t t;
        double v;
        for (size_t i = at; i < at + n; i++) {
            ASSERT_TRUE(r.next(&t, &v)) << what << " sample " << i;
            ASSERT_EQ((Point{t, double_bits(v)}), in[i]) << what << " sample " << i;
        }
        EXPECT_FALSE(r.next(&t, &v)) << what;
        EXPECT_TRUE(r.ok()) << what;
        const ChunkState back = r.state();
        EXPECT_EQ(back.bit_len, st.bit_len) << what;
        EXPECT_EQ(back.t, st.t) << what;
        EXPECT_EQ(back.delta, st.delta) << what;
        EXPECT_EQ(back.bits, st.bits) << what;
        EXPECT_EQ(back.leading, st.leading) << what;
        EXPECT_EQ(back.trailing, st.trailing) << what;
    }
}

uint64_t bits_of(double v) { return double_bits(v); }

TEST(Chunk, AwkwardValuesAndTimesReadBackBitForBit) {
    const uint64_t values[] = {
        0x7FF0000000000002ull,  // the stale marker
        0x7FF8000000000000ull,  // the quiet NaN
        0x7FF0000000000001ull,  // a signalling NaN
        0xFFF8000000000001ull,  // a negative NaN with a payload
        0x7FFFFFFFFFFFFFFFull,  // the largest payload
        bits_of(0.0),
        bits_of(-0.0),
        bits_of(INFINITY),
        bits_of(-INFINITY),
        1,                      // the least subnormal
        0x000FFFFFFFFFFFFFull,  // the greatest subnormal
        bits_of(9007199254740991.0),
        bits_of(9007199254740992.0),
        bits_of(9007199254740993.0),  // rounds to 2^53
        bits_of(DBL_MAX),
        bits_of(-DBL_MAX),
        bits_of(DBL_MIN),
        bits_of(1.0),
        bits_of(std::nextafter(1.0, 2.0)),
        bits_of(1.0),
        ~uint64_t{0},
        0,
    };
    const int64_t times[] = {
        1700000000000,
        1700000015000,
        1700000030000,
        1700000030000,  // steady, then equal
        1700000029999,
        1700000000000,  // decreasing
        1700000008192 - 8191,
        1700000008192,
        1700000016385,  // the buckets' edges
        1700000081921,
        1700000081921 + 65536 * 2 + 1,
        1700000900000,
        1700001424289,
        INT64_MAX,
        INT64_MIN,
        0,
        -1,
        INT64_MAX,
        -8191,
        8192,  // extremes and wrap-around
    };
    struct Case {
        const char *what;
        std::vector<Point> points;
    };
    std::vector<Case> cases;
    Case every{"each value at each awkward time", {}};
    for (int64_t t : times)
        for (uint64_t b : values) every.points.push_back({t, b});
    cases.push_back(every);
    Case one{"a single sample", {{INT64_MIN, 0x7FF0000000000002ull}}};
    cases.push_back(one);
    Case constant{"a constant series", {}};
    for (int i = 0; i < 240; i++) constant.points.push_back({1700000000000 + 15000 * int64_t{i}, bits_of(1)});
    cases.push_back(constant);
    Case stale{"stale markers between values", {}};
    for (int i = 0; i < 240; i++)
        stale.points.push_back({1000 * int64_t{i}, i % 3 ? bits_of(i * 1.5) : 0x7FF0000000000002ull});
    cases.push_back(stale);
    for (const Case &c : cases) round_trip(c.points, c.what);

    // A constant series at a steady interval costs 2 bits a sample.
    std::vector<uint8_t> buf(kMaxChunkBytes + kReadSlack, 0);
    ChunkState st;
    for (uint32_t i = 0; i < kChunkSamples; i++) chunk_append(buf.data(), &st, 15000 * int64_t{i}, 7.0);
    EXPECT_EQ(st.bit_len, 128u + 20 + 1 + (kChunkSamples - 2) * 2);  // the first delta takes 17 bits
}

TEST(Chunk, RandomStreamsReadBackBitForBit) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 300; round++) {
        std::vector<Point> points;
        int64_t t = static_cast<int64_t>(rng());
        double walk = 0;
        const int kind = round % 4;
        for (int i = 0; i < 1 + static_cast<int>(rng() % 500); i++) {
            // Steady, jittered, wild times; random bits, walks, integers.
            const uint64_t r = rng();
            const uint64_t step = kind == 0 ? 15000 : kind == 1 ? 15000 + r % 201 - 100 : r >> (r % 64);
            t = static_cast<int64_t>(static_cast<uint64_t>(t) + step);  // wrapping
            walk += static_cast<double>(static_cast<int>(r % 1000) - 500) / 7;
            const uint64_t bits = kind == 2 ? rng() : kind == 3 ? bits_of(std::floor(walk)) : bits_of(walk);
            points.push_back({t, bits});
        }
        round_trip(points, "round " + std::to_string(round));
    }
}

// A damaged chunk ends its reading rather than reading past its bytes.
TEST(Chunk, DamagedBitsStopTheReader) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 200; round++) {
        std::vector<uint8_t> buf(kMaxChunkBytes + kReadSlack, 0);
        ChunkState st;
        for (uint32_t i = 0; i < kChunkSamples; i++)
            chunk_append(buf.data(), &st, static_cast<int64_t>(rng() >> (rng() % 64)), bits_double(rng()));
        const uint32_t bytes = (st.bit_len + 7) / 8;
        const uint32_t cut = static_cast<uint32_t>(rng() % bytes);
        std::vector<uint8_t> damaged(buf.begin(), buf.begin() + cut);
        damaged.resize(cut + kReadSlack, 0);
        ChunkReader r(damaged.data(), cut, kChunkSamples);
        int64_t t;
        double v;
        uint32_t n = 0;
        while (r.next(&t, &v)) n++;
        EXPECT_LT(n, kChunkSamples);
        EXPECT_FALSE(r.ok());
    }
}

// The ring the history stands in for: the keep newest appended samples.
struct Model {
    uint32_t keep;
    std::deque<Point> ring;
    void append(int64_t t, double v) {
        ring.push_back({t, double_bits(v)});
        if (ring.size() > keep) ring.pop_front();
    }
    std::vector<Point> read(int64_t mint, int64_t maxt) const {
        std::vector<Point> copy;
        for (const Point &p : ring)
            if (p.t >= mint && p.t <= maxt) copy.push_back(p);
        std::stable_sort(copy.begin(), copy.end(), [](const Point &a, const Point &b) { return a.t < b.t; });
        std::vector<Point> out;
        for (size_t i = 0; i < copy.size(); i++)
            if (i + 1 == copy.size() || copy[i + 1].t != copy[i].t) out.push_back(copy[i]);
        return out;
    }
};

std::vector<Point> points_of(const std::vector<promql::Sample> &samples) {
    std::vector<Point> out;
    for (const promql::Sample &s : samples) out.push_back({s.t, double_bits(s.v)});
    return out;
}

// Appends of one series: mostly in order, some equal, some older.
int64_t next_time(std::mt19937_64 &rng, int64_t t) {
    const uint64_t r = rng() % 100;
    return r < 80 ? t + 15000 : r < 90 ? t : r < 97 ? t - static_cast<int64_t>(rng() % 100000) : t + 1;
}

TEST(History, ReadsAsTheRingItReplacesAndKeepsItsBound) {
    std::mt19937_64 rng(5);
    for (uint32_t keep : {1u, 2u, 7u, 119u, 120u, 121u, 250u, 700u}) {
        constexpr uint32_t kSeries = 6;
        History h;
        h.open(kSeries, keep, 0);
        std::vector<Model> models(kSeries, Model{keep, {}});
        std::vector<int64_t> last(kSeries, 1700000000000);
        // Series 0..2 in order, the others with equal and older times.
        for (int step = 0; step < 3000; step++) {
            const uint32_t ref = static_cast<uint32_t>(rng() % kSeries);
            const int64_t t = ref < 3 ? last[ref] + 15000 : next_time(rng, last[ref]);
            last[ref] = std::max(last[ref], t);
            const double v = rng() % 10 == 0 ? bits_double(0x7FF0000000000002ull) : static_cast<double>(step % 17);
            ASSERT_TRUE(h.prepare(ref));
            h.append(ref, t, v);
            models[ref].append(t, v);
            if (step % 37 != 0) continue;
            for (uint32_t r = 0; r < kSeries; r++) {
                const Model &m = models[r];
                SCOPED_TRACE("keep " + std::to_string(keep) + " series " + std::to_string(r));
                // The bound: fewer than keep + a chunk held, and the chunks it lets.
                const HistoryFigures f = h.figures();
                ASSERT_LE(f.held, uint64_t{kSeries} * (keep + kChunkSamples - 1));
                ASSERT_LE(h.chunks(r), (keep + kChunkSamples - 1) / kChunkSamples + 1);
                ASSERT_EQ(h.exposed(r), m.ring.size());
                std::vector<promql::Sample> got;
                h.samples(r, INT64_MIN, INT64_MAX, &got);
                ASSERT_EQ(points_of(got), m.read(INT64_MIN, INT64_MAX));
                for (int w = 0; w < 4; w++) {
                    const int64_t mint = last[r] - static_cast<int64_t>(rng() % (uint64_t{keep} * 20000 + 1));
                    const int64_t maxt = mint + static_cast<int64_t>(rng() % 200000);
                    got.clear();
                    h.samples(r, mint, maxt, &got);
                    const std::vector<Point> want = m.read(mint, maxt);
                    ASSERT_EQ(points_of(got), want);
                    ASSERT_EQ(h.has_sample(r, mint, maxt), !want.empty());
                }
                const std::vector<Point> all = m.read(INT64_MIN, INT64_MAX);
                promql::Sample newest;
                ASSERT_EQ(h.newest(r, &newest), !all.empty());
                if (!all.empty()) {
                    ASSERT_EQ((Point{newest.t, double_bits(newest.v)}), all.back());
                }
                int64_t lo, hi;
                ASSERT_EQ(h.bounds(r, &lo, &hi), !all.empty());
                if (!all.empty()) {
                    ASSERT_EQ(lo, all.front().t);
                    ASSERT_EQ(hi, all.back().t);
                }
            }
        }
        // Read back from its encoding, the history is the same.
        std::string bytes;
        h.encode(kSeries, &bytes);
        History back;
        back.open(kSeries, keep, 0);
        std::string why;
        ASSERT_TRUE(back.decode(bytes, kSeries, &why)) << why;
        for (uint32_t r = 0; r < kSeries; r++) {
            std::vector<promql::Sample> a, b;
            h.samples(r, INT64_MIN, INT64_MAX, &a);
            back.samples(r, INT64_MIN, INT64_MAX, &b);
            EXPECT_EQ(points_of(a), points_of(b));
        }
        std::string again;
        back.encode(kSeries, &again);
        EXPECT_EQ(again, bytes);
        // The loaded heads and tails go on as the ones written: both take
        // the same appends and read the same, windows from the tail too.
        for (int step = 0; step < 600; step++) {
            const uint32_t ref = static_cast<uint32_t>(step % kSeries);
            last[ref] += 15000;
            ASSERT_TRUE(h.add(ref, last[ref], step));
            ASSERT_TRUE(back.add(ref, last[ref], step));
            for (const int64_t span : {int64_t{0}, int64_t{100000}, int64_t{3000000}}) {
                std::vector<promql::Sample> a, b;
                h.samples(ref, last[ref] - span, last[ref], &a);
                back.samples(ref, last[ref] - span, last[ref], &b);
                ASSERT_EQ(points_of(a), points_of(b)) << "keep " << keep << " step " << step;
            }
        }
        bytes.clear(), again.clear();
        h.encode(kSeries, &bytes);
        back.encode(kSeries, &again);
        EXPECT_EQ(again, bytes) << "keep " << keep;
    }
}

// A checkpoint's chunk is taken as it is, so its bytes must be those the
// writer leaves: a bit set past the last sample's (where later appends
// OR theirs in) is refused like bits cut short, and the history is empty.
TEST(History, AChunkOfOtherBytesThanTheWritersIsRefused) {
    History h;
    h.open(1, 1000, 0);
    for (int i = 0; i < 200; i++) ASSERT_TRUE(h.add(0, 15000 * int64_t{i}, i * 0.5));
    std::string bytes;
    h.encode(1, &bytes);
    // u32 chunks, then each chunk's u16 samples, u16 bytes and its bytes.
    size_t at = 4;
    const auto count = [&](size_t p) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[p])); };
    std::vector<std::string> damaged;
    for (int c = 0; c < 2; c++) {
        const uint32_t samples = count(at) | count(at + 1) << 8, size = count(at + 2) | count(at + 3) << 8;
        std::vector<uint8_t> buf(bytes.begin() + at + 4, bytes.begin() + at + 4 + size);
        buf.resize(size + kReadSlack);
        ChunkReader r(buf.data(), size, samples);
        int64_t t;
        double v;
        while (r.next(&t, &v)) {}
        const uint32_t spare = size * 8 - r.state().bit_len;
        if (spare > 0) {
            std::string d = bytes;
            d[at + 4 + size - 1] = static_cast<char>(d[at + 4 + size - 1] | 1);
            damaged.push_back(d);
        }
        at += 4 + size;
    }
    ASSERT_FALSE(damaged.empty());  // some chunk's bits end inside a byte
    for (const std::string &d : damaged) {
        History back;
        back.open(1, 1000, 0);
        std::string why;
        EXPECT_FALSE(back.decode(d, 1, &why));
        EXPECT_EQ(why, "a chunk does not read");
        EXPECT_EQ(back.figures().held, 0u);
    }
}

// With a retention, nothing older than the newest time minus it is read,
// and chunks wholly older are given back.
TEST(History, RetentionIsAHardBound) {
    History h;
    h.open(2, 100000, 60000);
    for (int i = 0; i < 2000; i++) {
        ASSERT_TRUE(h.prepare(0));
        h.append(0, 1000 * int64_t{i}, i);
    }
    std::vector<promql::Sample> got;
    h.samples(0, INT64_MIN, INT64_MAX, &got);
    ASSERT_EQ(got.size(), 61u);  // 1939000 .. 1999000
    EXPECT_EQ(got.front().t, 1939000);
    EXPECT_EQ(h.exposed(0), 61u);
    EXPECT_LE(h.chunks(0), 2u);
    EXPECT_FALSE(h.has_sample(0, 0, 1938999));
    // Another series' newer time hides the first one's samples.
    ASSERT_TRUE(h.prepare(1));
    h.append(1, 5000000, 1);
    promql::Sample newest;
    EXPECT_FALSE(h.newest(0, &newest));
    EXPECT_EQ(h.exposed(0), 0u);
}

// The engine over the compressed store answers as over the ring's model:
// a source whose samples are the model's, and every other read the store's.
class ModelSource : public promql::SeriesSource {
  public:
    ModelSource(StoreSeriesSource &store, const std::vector<Model> &models) : store_(store), models_(models) {}
    void select(const std::vector<promql::Matcher> &m, std::vector<uint32_t> *out) override {
        store_.select(m, out);
    }
    promql::LabelsPtr labels(uint32_t ref) override { return store_.labels(ref); }
    void samples(uint32_t ref, int64_t mint, int64_t maxt, std::vector<promql::Sample> *out) override {
        for (const Point &p : models_[ref].read(mint, maxt)) out->push_back({p.t, bits_double(p.bits)});
    }

  private:
    StoreSeriesSource &store_;
    const std::vector<Model> &models_;
};

class ModelAccess : public promql::SourceAccess {
  public:
    ModelAccess(Store &store, const std::vector<Model> &models) : store_(store), models_(models) {}
    void read(const std::function<void(promql::SeriesSource &)> &fn) override {
        store_.promql_read([&](StoreSeriesSource &source) {
            ModelSource model(source, models_);
            fn(model);
        });
    }

  private:
    Store &store_;
    const std::vector<Model> &models_;
};

std::string answer(promql::SourceAccess &access, const std::string &expr, int64_t start, int64_t end) {
    promql::QueryError error;
    std::unique_ptr<promql::Query> q = promql::Query::range(expr, start, end, 30000, promql::EngineOptions{},
                                                            &error);
    if (!q) return "parse: " + error.message;
    promql::Result result;
    if (!q->execute(access, &result, &error)) return "error: " + error.message;
    std::string out;
    for (const promql::Series &s : result.series) {
        for (const promql::Label &l : s.metric->pairs())
            out.append(l.name).append("=").append(l.value).append(",");
        for (const promql::Point &p : s.points) {
            uint64_t bits;
            memcpy(&bits, &p.v, sizeof bits);
            out += " " + std::to_string(p.t) + ":" + std::to_string(bits);
        }
        out += "\n";
    }
    return out;
}

TEST(History, TheEngineAnswersAsOverTheRing) {
    std::mt19937_64 rng(9);
    constexpr uint32_t kSeries = 12, kKeep = 150;
    Store store;
    std::string error;
    ASSERT_TRUE(store.open(64, kKeep, &error)) << error;
    std::vector<Model> models(kSeries, Model{kKeep, {}});
    std::vector<int64_t> last(kSeries, 1700000000000);
    const char *queries[] = {"m",
                             "rate(m[2m])",
                             "sum by (k) (increase(m[5m]))",
                             "max_over_time(m[10m])",
                             "count_over_time(m[3m])",
                             "last_over_time(m[1h])",
                             "changes(m[15m])",
                             "resets(m[15m])",
                             "timestamp(m)",
                             "deriv(m[5m])"};
    for (int round = 0; round < 6; round++) {
        std::vector<SeriesRecord> batch;
        for (int i = 0; i < 400; i++) {
            const uint32_t ref = static_cast<uint32_t>(rng() % kSeries);
            const int64_t t = ref % 2 ? last[ref] + 15000 : next_time(rng, last[ref]);
            last[ref] = std::max(last[ref], t);
            const double v = rng() % 20 == 0 ? bits_double(0x7FF0000000000002ull)
                                             : static_cast<double>(rng() % 50);
            SeriesRecord rs;
            rs.labels = {{"__name__", "m"}, {"i", std::to_string(ref)}, {"k", std::to_string(ref % 3)}};
            rs.samples.push_back({t, v});
            batch.push_back(rs);
        }
        // The store numbers series as it first meets them: the models follow.
        AppendCounts counts = store.append_series(batch);
        ASSERT_EQ(counts.failed, 0u) << counts.error;
        for (const SeriesRecord &rs : batch) {
            const uint32_t ref = store.promql_read([&](StoreSeriesSource &source) {
                for (uint32_t r = 0; r < source.count(); r++)
                    if (source.labels(r)->get("i") == rs.labels[1].second) return r;
                return UINT32_MAX;
            });
            ASSERT_LT(ref, models.size());
            models[ref].append(rs.samples[0].ts_ms, rs.samples[0].value);
        }
        ModelAccess model(store, models);
        int64_t newest = 0;
        for (int64_t t : last) newest = std::max(newest, t);
        ASSERT_GT(answer(model, "m", newest - 3600000, newest).size(), 1000u);
        for (const char *q : queries)
            EXPECT_EQ(answer(store.engine_access(), q, newest - 3600000, newest + 60000),
                      answer(model, q, newest - 3600000, newest + 60000))
                << q << " round " << round;
    }
}

}  // namespace

namespace {

// Each allocation of the history's appends failing in turn: the append is
// refused (prepare false) and nothing held changes, and the series reads
// as the model of the appends that were taken.
TEST(History, AFailedAllocationRefusesTheAppendAlone) {
    if (!alloc_hook_available()) GTEST_SKIP() << "the sanitizer owns the heap";
    uint64_t refusals = 0;
    for (uint64_t n = 1; n < 40; n++) {
        History h;
        h.open(4, 130, 0);
        std::vector<Point> taken;  // series 0's, reserved: the test allocates nothing while armed
        taken.reserve(1500);
        uint64_t refused = 0;
        for (int i = 0; i < 1500; i++) {
            if (i == 300) alloc_fail_at(n);
            const bool ok = h.prepare(i % 4 == 0 ? 3 : 0);
            if (!ok) {
                refused++;
                continue;
            }
            h.append(i % 4 == 0 ? 3 : 0, 1000 * int64_t{i}, i);
            if (i % 4 != 0) taken.push_back({1000 * int64_t{i}, double_bits(i)});
        }
        alloc_disarm();
        Model model{130, {}};
        for (const Point &p : taken) model.append(p.t, bits_double(p.bits));
        std::vector<promql::Sample> got;
        h.samples(0, INT64_MIN, INT64_MAX, &got);
        ASSERT_EQ(points_of(got), model.read(INT64_MIN, INT64_MAX)) << "allocation " << n;
        EXPECT_LE(refused, 1u);
        refusals += refused;
    }
    EXPECT_GT(refusals, 10u);  // the appends' allocations were met
}

}  // namespace
