// The store's image: what image_read rebuilds from image_write's bytes is
// the same store, record for record, and a damaged image is refused with
// the store left empty and sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

// The vector gets exactly the size image_size promises, and image_write must report filling all of
// it, so the two must agree to the byte.
std::vector<uint8_t> image_of(const vorlume_db *db) {
    std::vector<uint8_t> out(image_size(db));
    EXPECT_EQ(image_write(db, out.data(), out.size()), out.size());
    return out;
}

// The slots are compared in memory order from slot 0 to count - 1; together with an equal head
// that fixes the order of the samples too. A failed ASSERT leaves only this helper, so the calling
// test goes on.
void expect_same_store(const vorlume_db *a, const vorlume_db *b) {
    ASSERT_EQ(a->series_count, b->series_count);
    EXPECT_EQ(a->total_samples, b->total_samples);
    EXPECT_EQ(a->latest_ts_ms, b->latest_ts_ms);
    for (uint32_t i = 0; i < a->series_count; i++) {
        const series_t &x = a->series[i], &y = b->series[i];
        ASSERT_STREQ(x.name, y.name) << i;
        ASSERT_STREQ(x.labels_json, y.labels_json) << i;
        ASSERT_STREQ(x.key, y.key) << i;
        ASSERT_EQ(x.head, y.head) << i;
        ASSERT_EQ(x.count, y.count) << i;
        ASSERT_EQ(x.in_order, y.in_order) << i;  // the read ring seeks as the original does
        // Bit for bit: NaN payloads and negative zero survive.
        ASSERT_EQ(memcmp(x.samples, y.samples, x.count * sizeof(sample_t)), 0) << i;
    }
    char why[256];
    EXPECT_EQ(check_invariants(b, UINT64_MAX, why, sizeof why), 0) << why;
}

// A store with wrapped, partly filled and empty-labelled series, odd values
// and escapes in its labels.
Db sample_store(uint32_t max_series, uint32_t ring, uint32_t appends) {
    Db db(vorlume_create(max_series, ring));
    // The fixed seed gives the same store on each run, so a failure can be repeated.
    std::mt19937 rng(19);
    const double odd[] = {NAN, -0.0, INFINITY, -INFINITY, 1e308, 5e-324};
    for (uint32_t i = 0; i < appends; i++) {
        // With a limit of 16, s takes 18 values; 0 and 15 both give m0 with {}, so 17 distinct
        // series compete for 16 places. This is why the append's result below is not checked.
        uint32_t s = rng() % (max_series + 2);  // some appends find the table full
        std::string labels = s % 3 == 0 ? "{}" : "{\"k\":\"v" + std::to_string(s) + "\\n\\\"\",\"a\":\"b\"}";
        // Every seventh value is an odd one; i = 0, 7, 14, 21, 28, 35 picks entries 0 to 5 in
        // turn, so 42 appends offer each of them once.
        double v = i % 7 == 0 ? odd[i % 6] : rng() / 7.0;
        vorlume_append(db.get(), ("m" + std::to_string(s % 5)).c_str(), labels.c_str(), 1000 + i, v);
    }
    return db;
}

TEST(Image, ReadBackIsTheSameStore) {
    // 3000 appends over 16 rings of 40 slots are far more than the 640 samples the store can keep,
    // so rings wrap; 0 and 1 cover the empty and nearly empty image.
    for (uint32_t appends : {0u, 1u, 50u, 3000u}) {
        Db a = sample_store(16, 40, appends);
        std::vector<uint8_t> image = image_of(a.get());
        Db b(vorlume_create(16, 40));
        char why[256] = "";
        ASSERT_EQ(image_read(b.get(), image.data(), image.size(), why, sizeof why), 0) << why;
        expect_same_store(a.get(), b.get());
        // The read store goes on as the original does.
        vorlume_append(a.get(), "m1", "{}", 99999, 1);
        vorlume_append(b.get(), "m1", "{}", 99999, 1);
        expect_same_store(a.get(), b.get());
        EXPECT_STREQ(std::string(vorlume_query(a.get(), "m1", 99999)).c_str(),
                     vorlume_query(b.get(), "m1", 99999));
    }
}

// A labels text cut at the store's limit no longer parses; its series reads
// back as it was, key and index included, and later appends still find it.
TEST(Image, ALabelsTextCutAtTheLimitReadsBack) {
    Db a(vorlume_create(8, 4));
    auto many_pairs = [](char fill) {  // six 100-character values: past 511 once written
        std::string t = "{";
        for (int k = 0; k < 6; k++)
            t += std::string(k ? "," : "") + "\"k" + std::to_string(k) + "\":\"" + std::string(100, fill) + "\"";
        return t + "}";
    };
    // The two texts have the same keys and differ only in their fill, so after the cut they must
    // still be told apart as two series.
    const std::string cut = many_pairs('x'), other = many_pairs('y');
    for (int t = 1; t <= 3; t++) {
        ASSERT_EQ(vorlume_append(a.get(), "cut", cut.c_str(), t * 1000, t), 0);
        ASSERT_EQ(vorlume_append(a.get(), "cut", other.c_str(), t * 1000, -t), 0);
    }
    // Each pair takes 107 characters, so six with commas and braces come to 649. This makes sure
    // the stored text really was cut; otherwise the test would pass without testing anything.
    ASSERT_EQ(strlen(a->series[0].labels_json), (size_t)VL_LABELS_JSON_MAX - 1);
    std::vector<uint8_t> image = image_of(a.get());
    Db b(vorlume_create(8, 4));
    char why[256] = "";
    ASSERT_EQ(image_read(b.get(), image.data(), image.size(), why, sizeof why), 0) << why;
    expect_same_store(a.get(), b.get());
    ASSERT_EQ(vorlume_append(b.get(), "cut", cut.c_str(), 9000, 9), 0);
    EXPECT_EQ(b->series_count, 2u) << "the append found the series read back";
    // The comma operator appends the same sample to the first store before querying it, so both
    // answers are taken from stores with the same history.
    EXPECT_STREQ(std::string(vorlume_query(b.get(), "cut", 9000)).c_str(),
                 (vorlume_append(a.get(), "cut", cut.c_str(), 9000, 9), vorlume_query(a.get(), "cut", 9000)));
}

TEST(Image, EveryCutIsRefusedAndLeavesTheStoreEmpty) {
    Db a = sample_store(4, 3, 20);
    std::vector<uint8_t> image = image_of(a.get());
    Db b(vorlume_create(4, 3));
    // One store takes all the prefixes. A store that is not empty is refused with -1 as well, so
    // the two checks on its counts are what show that a cut read left nothing behind.
    for (size_t n = 0; n < image.size(); n++) {
        char why[256] = "";
        ASSERT_EQ(image_read(b.get(), image.data(), n, why, sizeof why), -1) << n;
        ASSERT_EQ(b->series_count, 0u) << n;
        ASSERT_EQ(b->total_samples, 0u) << n;
    }
}

// One patch on a good image: bytes are written over the image at offset, and image_read must
// refuse the result with exactly the text in why. The offset is applied from the first byte of the
// image, so 8 falls in the header and s0 + 12 on the first name.
struct Damage {
    const char *what;
    size_t offset;  // from the start of the first series record (28 bytes in)
    std::vector<uint8_t> bytes;
    const char *why;
};

TEST(Image, DamagedFieldsAreRefused) {
    // One series "m" {} with two samples in a ring of 3, then "n".
    Db a(vorlume_create(4, 3));
    vorlume_append(a.get(), "m", "{}", 10, 1);
    vorlume_append(a.get(), "m", "{}", 20, 2);
    vorlume_append(a.get(), "n", "{\"a\":\"b\"}", 30, 3);
    const std::vector<uint8_t> good = image_of(a.get());
    // The header takes 28 bytes and a record 12 fixed bytes, then name, labels and 16 bytes a
    // sample. The second record therefore starts at 28 + 12 + 1 + 2 + 32 = 75.
    const size_t s0 = 28, s1 = s0 + 12 + 1 + 2 + 2 * 16;
    const Damage cases[] = {
        {"other series limit", 0, {5}, "image of a store with other limits"},
        {"other ring", 4, {4}, "image of a store with other limits"},
        {"more series than the limit", 8, {9}, "image holds more series than the limit"},
        {"empty name", s0, {0}, "series name or labels of an impossible length"},
        {"count above the ring", s0 + 8, {4}, "series ring head or count out of range"},
        {"head not after the last sample", s0 + 4, {2}, "series ring head or count out of range"},
        {"NUL in the name", s0 + 12, {0}, "series name or labels holding a NUL byte"},
        {"labels not canonical", s0 + 13, {'['}, "series labels not in canonical form"},
        {"sample after the newest time", s0 + 15 + 16, {99}, "sample later than the newest time"},
        {"fewer samples than kept", 12, {1}, "rings hold more samples than were appended"},
    };
    for (const Damage &d : cases) {
        // Each case starts from a fresh copy and an empty store, so exactly one damage is present
        // and the reason text shows which check caught it.
        std::vector<uint8_t> image = good;
        std::copy(d.bytes.begin(), d.bytes.end(), image.begin() + static_cast<long>(d.offset));
        Db b(vorlume_create(4, 3));
        char why[256] = "";
        EXPECT_EQ(image_read(b.get(), image.data(), image.size(), why, sizeof why), -1) << d.what;
        EXPECT_STREQ(why, d.why) << d.what;
        EXPECT_EQ(b->series_count, 0u) << d.what;
    }
    // The second series rewritten as "m" {}, the first one again.
    std::vector<uint8_t> twice = good;
    // The labels length drops from 9 to 2, and the name and labels bytes are overwritten to match
    // the first record.
    twice[s1 + 2] = 2;
    twice[s1 + 12] = 'm';
    twice[s1 + 13] = '{';
    twice[s1 + 14] = '}';
    // The 7 label bytes left over are removed, so the sample again follows its labels directly and
    // the repeated series is the only thing wrong.
    twice.erase(twice.begin() + static_cast<long>(s1 + 15), twice.begin() + static_cast<long>(s1 + 22));
    {
        Db b(vorlume_create(4, 3));
        char why[256] = "";
        EXPECT_EQ(image_read(b.get(), twice.data(), twice.size(), why, sizeof why), -1);
        EXPECT_STREQ(why, "series listed twice");
    }
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    // One store goes through a refusal, a good read and a second read: the refusal must leave it
    // usable, and a filled store must not be read into again.
    Db b(vorlume_create(4, 3));
    char why[256] = "";
    EXPECT_EQ(image_read(b.get(), longer.data(), longer.size(), why, sizeof why), -1);
    EXPECT_STREQ(why, "bytes after the last series");
    ASSERT_EQ(image_read(b.get(), good.data(), good.size(), why, sizeof why), 0) << why;
    EXPECT_EQ(image_read(b.get(), good.data(), good.size(), why, sizeof why), -1);
    EXPECT_STREQ(why, "the store is not empty");
}

TEST(Image, AFullDefaultStoreRoundTrips) {
    Db a(vorlume_create(0, 0));
    // Every place in the table is taken and each ring gets three samples more than it holds, so
    // all rings have wrapped when the image is written.
    for (uint32_t s = 0; s < VL_DEFAULT_MAX_SERIES; s++) {
        std::string labels = "{\"core\":\"" + std::to_string(s) + "\"}";
        for (uint32_t j = 0; j < VL_DEFAULT_RING_CAPACITY + 3; j++)
            ASSERT_EQ(vorlume_append(a.get(), "windows_cpu_time_total", labels.c_str(), 1000 + j * 15000, j), 0);
    }
    std::vector<uint8_t> image = image_of(a.get());
    Db b(vorlume_create(0, 0));
    char why[256] = "";
    ASSERT_EQ(image_read(b.get(), image.data(), image.size(), why, sizeof why), 0) << why;
    expect_same_store(a.get(), b.get());
}

}  // namespace
