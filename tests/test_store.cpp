// Store core: handle lifecycle, series table, rings, response buffer.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_hook.h"
#include "test_util.h"
#include "internal.h"

namespace {

// Zero for either argument asks for the store's own default, which the table in the first test
// below puts at 1024 series and 1440 samples per ring.
Db make_db(uint32_t max_series = 0, uint32_t ring = 0) { return Db(vorlume_create(max_series, ring)); }

// The bool that canonical_labels returns is dropped here, so a parse that ran out of memory would
// look like empty labels, "{}". Tests that inject allocation failures call canonical_labels
// directly instead.
std::string canon(const char *labels) {
    char out[VL_LABELS_JSON_MAX];
    canonical_labels(labels, out);
    return out;
}

// Newest-to-oldest timestamps of a series.
std::vector<int64_t> walk(const series_t &s) {
    std::vector<int64_t> ts;
    // ring_index takes an age, 0 for the newest sample, and gives the slot that holds it. Going up
    // to count and not to capacity leaves out slots that were never written in a ring that has not
    // filled yet.
    for (uint32_t i = 0; i < s.count; i++) ts.push_back(s.samples[ring_index(&s, i)].ts_ms);
    return ts;
}

// ------------------------------------------------------------------- create

struct CreateCase {
    // One row of the table: what is passed to vorlume_create, then the limits and the hash size
    // the handle must show. The slot count is the smallest power of two that is at least twice the
    // series limit, and never below 1024: 512 gives 1024, 513 needs 1026 and gets 2048, 1025 needs
    // 2050 and gets 4096.
    uint32_t max_series, ring;
    uint32_t want_max, want_ring, want_slots;
};

TEST(Create, AppliesDefaultsAndSizesTheHashIndex) {
    const CreateCase cases[] = {
        {0, 0, 1024, 1440, 2048},  {1, 1, 1, 1, 1024},          {512, 7, 512, 7, 1024},
        {513, 0, 513, 1440, 2048}, {1024, 0, 1024, 1440, 2048}, {1025, 0, 1025, 1440, 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max_series);
        Db db = make_db(c.max_series, c.ring);
        ASSERT_TRUE(db);
        EXPECT_EQ(db->tag, 0x56524C4Du);
        EXPECT_EQ(db->version, 1u);
        EXPECT_EQ(db->max_series, c.want_max);
        EXPECT_EQ(db->ring_capacity, c.want_ring);
        EXPECT_EQ(db->hash_size, c.want_slots);
        // With a power of two for the size, size - 1 has all lower bits set, so masking a hash
        // with it gives a slot number within the table.
        EXPECT_EQ(db->hash_mask, c.want_slots - 1);
        // Slots must start as VL_EMPTY_SLOT and not as zero, because 0 is the index of the first
        // series.
        for (uint32_t i = 0; i < db->hash_size; i++) ASSERT_EQ(db->hash_slots[i], VL_EMPTY_SLOT);
        EXPECT_EQ(db->series_count, 0u);
        EXPECT_EQ(db->total_samples, 0u);
        EXPECT_EQ(db->latest_ts_ms, 0);
        EXPECT_EQ(db->result_cap, 524288u);
        EXPECT_STREQ(db->result_buf, "");
    }
}

TEST(Create, RefusesSeriesLimitsAbove2To30) {
    // By the sizing rule 2^30 series take 2^31 slots, the largest power of two a uint32_t can
    // hold. One series more would need 2^32, so the limit is refused before any table is sized.
    EXPECT_EQ(vorlume_create((1u << 30) + 1, 1), nullptr);
    EXPECT_EQ(strncmp(vorlume_last_error(), "vorlume_create: ", 16), 0) << vorlume_last_error();
    EXPECT_EQ(vorlume_create(UINT32_MAX, 0), nullptr);
}

// No failure is injected here: about 672 GiB are asked for and the heap itself refuses. The handle
// structure was allocated before that, so equal live bytes show that it was given back. In
// sanitizer builds the hook does not count, and both readings are 0.
TEST(Create, SeriesLimitTooLargeToAllocateFailsCleanly) {
    int64_t before = alloc_live_bytes();
    EXPECT_EQ(vorlume_create(1u << 30, 0), nullptr);  // 2^30 records of ~672 bytes
    EXPECT_STREQ(vorlume_last_error(), "vorlume_create: out of memory allocating series table");
    EXPECT_EQ(alloc_live_bytes(), before);
}

TEST(Create, EachAllocationFailureHasItsMessageAndLeaksNothing) {
    REQUIRE_ALLOC_HOOK();
    // The order of these messages is the order in which vorlume_create allocates. A new allocation
    // placed between them shifts the k that reaches each message, and also the 4 used by the next
    // test.
    const char *want[] = {
        "vorlume_create: out of memory allocating db structure",
        "vorlume_create: out of memory allocating series table",
        "vorlume_create: out of memory allocating hash table",
    };
    for (int k = 1; k <= 3; k++) {
        SCOPED_TRACE(k);
        int64_t before = alloc_live_bytes();
        // Arming resets the call counter, so k counts from this line. Just one call fails, which
        // leaves the clean-up path after the failure with a working heap.
        alloc_fail_at(k);
        vorlume_db *db = vorlume_create(0, 0);
        // The hook is disarmed before the assertions, which may allocate on their own and would
        // otherwise move the count or take the failure themselves.
        alloc_disarm();
        EXPECT_EQ(db, nullptr);
        EXPECT_STREQ(vorlume_last_error(), want[k - 1]);
        EXPECT_EQ(alloc_live_bytes(), before);
    }
}

TEST(Create, MissingResponseBufferIsAllocatedByTheFirstAnswer) {
    REQUIRE_ALLOC_HOOK();
    set_error("earlier failure");
    // The fourth allocation is the response buffer. Losing it does not fail the create: the handle
    // is returned, the previous error text stays, and a capacity of 0 beside the null buffer makes
    // the first answer take the growth path.
    alloc_fail_at(4);
    Db db(vorlume_create(0, 0));
    alloc_disarm();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->result_buf, nullptr);
    EXPECT_EQ(db->result_cap, 0u);
    EXPECT_STREQ(vorlume_last_error(), "earlier failure");
    const char *a = set_result_json(db.get(), "{\"x\":1}");
    EXPECT_EQ(a, db->result_buf);
    EXPECT_STREQ(a, "{\"x\":1}");
    EXPECT_EQ(db->result_cap, 7u + 1024u);  // 2 * 0 is too small: n + 1024
}

// ------------------------------------------------------- null handles, errors

TEST(Lifecycle, NullHandlesDoNothing) {
    // A known text is planted first, so finding it unchanged at the end shows that none of the
    // calls on a null handle reported an error.
    set_error("kept");
    vorlume_free(nullptr);
    vorlume_clear(nullptr);
    EXPECT_EQ(vorlume_series_count(nullptr), 0u);
    EXPECT_EQ(vorlume_total_samples(nullptr), 0u);
    EXPECT_STREQ(vorlume_last_error(), "kept");
}

TEST(Lifecycle, LastErrorSurvivesSuccessAndIsBounded) {
    Db db = make_db();
    EXPECT_EQ(vorlume_append(db.get(), "", nullptr, 1, 1), -1);
    EXPECT_STREQ(vorlume_last_error(), "vorlume_append: invalid parameters");
    EXPECT_EQ(vorlume_append(db.get(), "up", nullptr, 1, 1), 0);
    EXPECT_STREQ(vorlume_last_error(), "vorlume_append: invalid parameters");
    // The error text is kept in 512 bytes, so 511 of these 600 characters survive, followed by the
    // terminator. Success does not reset the text, as the append of "up" shows, so a caller must
    // look at the return value first.
    std::string long_msg(600, 'e');
    set_error(long_msg.c_str());
    EXPECT_EQ(strlen(vorlume_last_error()), 511u);
}

TEST(Lifecycle, ClearEmptiesTheStoreAndKeepsLimitsAndLastAnswer) {
    Db db = make_db(4, 3);
    ASSERT_EQ(vorlume_append(db.get(), "a", "{\"k\":\"1\"}", 1000, 1), 0);
    ASSERT_EQ(vorlume_append(db.get(), "b", nullptr, 2000, 2), 0);
    // 600000 characters and the terminator do not fit the initial 524288 bytes. Doubling gives
    // 1048576, which is enough, so the buffer has grown before the clear and the test can tell
    // whether the clear keeps the grown size.
    std::string big(600000, 'x');
    const char *answer = set_result_json(db.get(), big.c_str());
    ASSERT_EQ(db->result_cap, 1048576u);
    vorlume_clear(db.get());
    EXPECT_EQ(vorlume_series_count(db.get()), 0u);
    EXPECT_EQ(vorlume_total_samples(db.get()), 0u);
    EXPECT_EQ(db->latest_ts_ms, 0);
    EXPECT_EQ(db->max_series, 4u);
    EXPECT_EQ(db->ring_capacity, 3u);
    EXPECT_EQ(db->result_cap, 1048576u);
    // The answer handed out before the clear stays readable at the same address, because
    // vorlume_clear neither frees nor rewrites the response buffer.
    EXPECT_EQ(answer, db->result_buf);
    EXPECT_EQ(strlen(answer), 600000u);
    // The two records that were in use must have lost their key and ring pointers, since a later
    // series takes over the same records.
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(db->series[i].key, nullptr);
        EXPECT_EQ(db->series[i].samples, nullptr);
    }
    for (uint32_t i = 0; i < db->hash_size; i++) ASSERT_EQ(db->hash_slots[i], VL_EMPTY_SLOT);
    // "b" had index 1 before the clear and gets index 0 now: numbering starts again, so an index
    // kept from before a clear no longer names the same series.
    ASSERT_EQ(vorlume_append(db.get(), "b", nullptr, 3000, 3), 0);
    EXPECT_STREQ(db->series[0].name, "b");
    EXPECT_EQ(db->series[0].count, 1u);
    EXPECT_EQ(db->series[0].head, 0u);
}

TEST(Lifecycle, FillAndClearCyclesKeepLiveHeapFlat) {
    Db db = make_db(64, 16);
    auto fill = [&] {
        // 1280 appends over 64 label sets give each series 20 samples. With rings of 16 each ring
        // wraps, so the cycle covers overwriting as well as creation.
        for (int i = 0; i < 64 * 20; i++) {
            char labels[64];
            snprintf(labels, sizeof labels, "{\"i\":\"%d\"}", i % 64);
            ASSERT_EQ(vorlume_append(db.get(), "m", labels, 1000 + i, i), 0);
        }
    };
    // One full cycle runs before the baseline is taken, so memory that the store keeps across a
    // clear is already in the figure. Growth seen in a later cycle is then a real build-up and not
    // a first-time allocation.
    fill();
    vorlume_clear(db.get());
    int64_t baseline = alloc_live_bytes();
    for (int cycle = 0; cycle < 20; cycle++) {
        fill();
        vorlume_clear(db.get());
        ASSERT_EQ(alloc_live_bytes(), baseline) << "cycle " << cycle;
    }
}

// -------------------------------------------------------- canonical labels

TEST(CanonicalLabels, ValueKindsOrderAndDefaults) {
    const struct {
        const char *labels, *want;
    } cases[] = {
        {nullptr, "{}"},
        {"", "{}"},
        {"{}", "{}"},
        {"{ }", "{}"},
        {"[1,2]", "{}"},
        {"42", "{}"},
        {"not json", "{}"},
        {"{\"a\":\"1\",}", "{}"},
        {"{\"b\":\"2\",\"a\":\"1\"}", "{\"a\":\"1\",\"b\":\"2\"}"},
        {"{\"Z\":\"1\",\"a\":\"1\",\"_\":\"1\"}", "{\"Z\":\"1\",\"_\":\"1\",\"a\":\"1\"}"},
        {"{\"i\":1,\"n\":-2,\"r\":1.5,\"t\":true,\"f\":false}",
         "{\"f\":\"false\",\"i\":\"1\",\"n\":\"-2\",\"r\":\"1.5\",\"t\":\"true\"}"},
        {"{\"a\":null,\"b\":[1],\"c\":{\"d\":1}}", "{\"a\":\"\",\"b\":\"\",\"c\":\"\"}"},
        {"{\"u\":18446744073709551615,\"s\":-9223372036854775808}",
         "{\"s\":\"-9223372036854775808\",\"u\":\"18446744073709551615\"}"},
        {"{\"e\":1e3,\"g\":1e20,\"h\":18446744073709551616}",
         "{\"e\":\"1000\",\"g\":\"1e+20\",\"h\":\"1.84467e+19\"}"},
        {"{\"\":\"dropped\",\"a\":\"1\"}", "{\"a\":\"1\"}"},
        // The name comes from the name argument alone.
        {"{\"__name__\":\"evil\",\"job\":\"x\"}", "{\"job\":\"x\"}"},
        {"{\"__name__\\u0000x\":\"evil\"}", "{}"},
        {"{\"__name__x\":\"1\",\"__name\":\"2\"}", "{\"__name\":\"2\",\"__name__x\":\"1\"}"},
        {"{\"a\":\"x\\u0000y\"}", "{\"a\":\"x\"}"},
        // Values are escaped as JSON string bodies, so none can forge a pair.
        {"{\"q\":\"say \\\"hi\\\"\"}", "{\"q\":\"say \\\"hi\\\"\"}"},
        {"{\"p\":\"C:\\\\dir\"}", "{\"p\":\"C:\\\\dir\"}"},
        {"{\"c\":\"a\\nb\\tc\\u0001\\u001f\\b\\f\\r\"}", "{\"c\":\"a\\nb\\tc\\u0001\\u001f\\b\\f\\r\"}"},
        {"{\"x\":\"x\\\",\\\"job\\\":\\\"api\"}", "{\"x\":\"x\\\",\\\"job\\\":\\\"api\"}"},
        {"{\"k\\\"ey\":\"v\"}", "{\"k\\\"ey\":\"v\"}"},
        {"{\"u\":\"\xc3\xa9t\xc3\xa9\"}", "{\"u\":\"\xc3\xa9t\xc3\xa9\"}"},
    };
    // Numbers keep their exact digits as long as they fit 64 bits. 18446744073709551616 is one
    // above the unsigned maximum, so it is read as a floating-point number and printed with six
    // significant digits as 1.84467e+19.
    for (const auto &c : cases) EXPECT_EQ(canon(c.labels), c.want) << (c.labels ? c.labels : "(null)");
}

TEST(CanonicalLabels, EscapedTextReadsBackToTheOriginalValue) {
    // The value holds a quote, a backslash, a newline and a control byte. Parsing the canonical
    // text again must give exactly these bytes under a single key, which would fail if the quote
    // could end the string early.
    const char *value = "a\"b\\c\nd\x01";
    std::string labels = "{\"k\":\"a\\\"b\\\\c\\nd\\u0001\"}";
    std::string text = canon(labels.c_str());
    yyjson_doc *doc = yyjson_read(text.c_str(), text.size(), 0);
    ASSERT_NE(doc, nullptr) << text;
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_EQ(yyjson_obj_size(root), 1u);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "k")), value);
    yyjson_doc_free(doc);
}

TEST(CanonicalLabels, KeepsThe32FirstPairsAndCutsKeysAndValues) {
    std::string labels = "{";
    // The limit of 32 applies in the order of the members, before sorting. b00 to b31 are taken
    // and a32 to a39 are not, though the latter would lead the sorted text. A version that sorted
    // first would start with "a32" and fail the first check.
    for (int i = 0; i < 40; i++) {
        // Members 33 to 40 would sort first ("a..") but are never taken.
        char member[32];
        snprintf(member, sizeof member, "%s\"%c%02d\":\"v\"", i ? "," : "", i < 32 ? 'b' : 'a', i);
        labels += member;
    }
    labels += "}";
    std::string text = canon(labels.c_str());
    EXPECT_EQ(text.find("\"a3"), std::string::npos);
    EXPECT_EQ(text.rfind("{\"b00\":\"v\",", 0), 0u);
    EXPECT_NE(text.find(",\"b31\":\"v\"}"), std::string::npos);

    // Keys keep 63 bytes and values 127, one less than 64 and 128, and the cut pair is still
    // closed with its quotes and brace.
    std::string key(100, 'k'), value(200, 'v');
    std::string cut = canon(("{\"" + key + "\":\"" + value + "\"}").c_str());
    EXPECT_EQ(cut, "{\"" + std::string(63, 'k') + "\":\"" + std::string(127, 'v') + "\"}");
}

// Builds labels whose pairs are "kNN":"<value>" with values of the given
// lengths, so the end position of every pair is known.
std::string labels_with_values(const std::vector<size_t> &lens) {
    std::string s = "{";
    for (size_t i = 0; i < lens.size(); i++) {
        char key[32];
        // Two digits make each key three characters long, so with four quotes and a colon a pair
        // takes 8 characters plus its value. The position arithmetic in the next test depends on
        // this, and the rising numbers keep the sorted order equal to the given order.
        snprintf(key, sizeof key, "k%02zu", i % 100);
        s += (i ? "," : "");
        s += "\"" + std::string(key) + "\":\"" + std::string(lens[i], 'v') + "\"";
    }
    return s + "}";
}

TEST(CanonicalLabels, CutRulesAroundPosition510) {
    // A pair "kNN":"v..." is 8 + len characters. Three pairs of value length
    // 127 take positions 1..408 with their commas, so a fourth pair starts at
    // 409 and ends (e) at 417 + len.
    {  // e = 510: "}" at 510, 511 characters, well-formed; later pairs dropped
        // Here e is the position just after the pair. A value of 93 makes 101 characters, at 409
        // to 509, so the brace takes 510, the last position of a 511-character text. Nothing is
        // left for the fifth pair, which is dropped whole.
        std::string t = canon(labels_with_values({127, 127, 127, 93, 5}).c_str());
        EXPECT_EQ(t.size(), 511u);
        EXPECT_EQ(t.back(), '}');
        EXPECT_EQ(t.find("k04"), std::string::npos);
        yyjson_doc *doc = yyjson_read(t.c_str(), t.size(), 0);
        EXPECT_NE(doc, nullptr);
        yyjson_doc_free(doc);
    }
    {  // e = 511: the pair fits the 511 characters but no brace is left
        // One character more puts the closing quote at 510 and uses up the text, so the result is
        // not valid JSON. Code that reads a canonical text back has to expect this form.
        std::string t = canon(labels_with_values({127, 127, 127, 94}).c_str());
        EXPECT_EQ(t.size(), 511u);
        EXPECT_EQ(t.back(), '"');
        EXPECT_EQ(t.find('}'), std::string::npos);
    }
    {  // e = 509 as the last pair: "}" at 509, 510 characters
        std::string t = canon(labels_with_values({127, 127, 127, 92}).c_str());
        EXPECT_EQ(t.size(), 510u);
        EXPECT_EQ(t.back(), '}');
    }
    {  // e = 509 with a pair after it: "," at 509, the next pair cut after '"'
        // The pair ends at 508 and the comma goes to 509, which leaves position 510 for the
        // opening quote of the fifth pair. From 508 on, the text is therefore a quote, a comma and
        // a quote.
        std::string t = canon(labels_with_values({127, 127, 127, 92, 1}).c_str());
        EXPECT_EQ(t.size(), 511u);
        EXPECT_EQ(t.substr(508), "\",\"");
    }
    {  // the bound applies to the escaped text: 46 quotes and a v escape to 93
        std::string l = labels_with_values({127, 127, 127});
        std::string v;
        for (int i = 0; i < 46; i++) v += "\\\"";
        // The pair is inserted before the closing brace of the other three. Counted unescaped its
        // value is 47 characters and the pair would end at 464, well inside the limit. Only the
        // escaped length of 93 reproduces the exact fit of the first case.
        l.insert(l.size() - 1, ",\"k03\":\"" + v + "v\"");
        std::string t = canon(l.c_str());
        EXPECT_EQ(t.size(), 511u);
        EXPECT_EQ(t.back(), '}');
    }
}

// ------------------------------------------------------------- series table

TEST(SeriesTable, HashIsDjb2) {
    // 5381 * 33 + 97 = 177670. The byte 0xFF must enter as 255 and not as -1, or the hash of
    // non-ASCII text would depend on whether char is signed on the platform.
    EXPECT_EQ(hash_key("a"), 177670u);
    EXPECT_EQ(hash_key(""), 5381u);
    EXPECT_EQ(hash_key("\xff"), 5381u * 33 + 255);
}

TEST(SeriesTable, SameIdentityWhateverTheLabelsSpelling) {
    Db db = make_db();
    const char *empty_forms[] = {nullptr, "", "{}", "{ }", "[]", "3", "oops"};
    // The return value is the index of the series. Getting 0 each time means that the first call
    // created the series and the other spellings of "no labels" found it.
    for (const char *l : empty_forms) EXPECT_EQ(find_or_create_series(db.get(), "m", l), 0);
    EXPECT_STREQ(db->series[0].key, "m|{}");
    EXPECT_EQ(find_or_create_series(db.get(), "m", "{\"b\":\"2\",\"a\":\"1\"}"), 1);
    EXPECT_EQ(find_or_create_series(db.get(), "m", "{\"a\":\"1\",\"b\":\"2\"}"), 1);
    // Numbers become text in the canonical form, so 1 and "1" are one identity.
    EXPECT_EQ(find_or_create_series(db.get(), "m", "{\"a\":1,\"b\":2}"), 1);
    EXPECT_EQ(find_or_create_series(db.get(), "n", "{\"a\":\"1\",\"b\":\"2\"}"), 2);
    // This value contains text that looks like a further pair. Its quotes stay escaped, so the
    // labels hold one pair under x and make an identity of their own, with index 3.
    EXPECT_EQ(find_or_create_series(db.get(), "m", "{\"x\":\"1\\\",\\\"b\\\":\\\"2\"}"), 3);
    EXPECT_EQ(vorlume_series_count(db.get()), 4u);
    EXPECT_EQ(find_or_create_series(nullptr, "m", nullptr), -1);
    EXPECT_EQ(find_or_create_series(db.get(), nullptr, nullptr), -1);
    EXPECT_EQ(find_or_create_series(db.get(), "", nullptr), -1);
}

// The raw-text cache compares a text with the kept ones, which may be far
// shorter: a long spelling of a short canonical text, in the store's last
// series (so that reading past the kept text leaves the table), then a
// longer text of the same labels that hashes as it may.
TEST(SeriesTable, CacheComparesTextsOfAnyLengthWithinThem) {
    // With one record in the table there is no room for a second identity: an append that failed
    // to recognise the labels would be refused with -1 instead of quietly making another series.
    Db db = make_db(1, 8);
    ASSERT_TRUE(db);
    std::string spaced = "{\"a\":" + std::string(3000, ' ') + "\"1\"}";
    EXPECT_EQ(vorlume_append(db.get(), "m", spaced.c_str(), 1000, 1.0), 0);
    EXPECT_EQ(vorlume_append(db.get(), "m", "{\"a\":\"1\"}", 2000, 2.0), 0);
    std::string longer = "{\"a\":" + std::string(5000, ' ') + "\"1\"}";
    EXPECT_EQ(vorlume_append(db.get(), "m", longer.c_str(), 3000, 3.0), 0);
    EXPECT_EQ(vorlume_append(db.get(), "m", spaced.c_str(), 4000, 4.0), 0);
    EXPECT_EQ(vorlume_series_count(db.get()), 1u);
    // The ring holds 8, so the four appends are all still there and the count shows that each of
    // them reached this one series.
    EXPECT_EQ(db->series[0].count, 4u);
}

// Labels given as pairs make the canonical text their JSON object makes,
// and an append by pairs finds the series an append by text made, through
// the cache or not, first or again: random pairs with escapes, NULs, UTF-8
// cut at the limits, repeated, empty and "__name__" keys, and more than 32
// of them.
TEST(SeriesTable, PairsMakeTheCanonicalTextOfTheirObject) {
    std::mt19937 rng(7);
    const std::string pieces[] = {"a",
                                  "job",
                                  "__name__",
                                  "",
                                  "q\"b\\s",
                                  std::string("n\0ul", 4),
                                  "\xc3\xa9",
                                  "\n\t",
                                  std::string(70, 'k'),
                                  std::string(62, 'k') + "\xc3\xa9",
                                  std::string(140, 'v')};
    // Each round adds at most one identity, so 300 rounds cannot fill 512 records, and
    // find_or_create_series does not return -1 for want of room.
    Db db = make_db(512, 4);
    for (int round = 0; round < 300; round++) {
        std::vector<std::pair<std::string, std::string>> texts;
        // Every tenth round draws up to 39 pairs, which can pass the limit of 32. The other rounds
        // draw up to 5, where repeated and empty keys can be seen without that limit.
        for (int n = rng() % (round % 10 ? 6 : 40); n-- > 0;)
            texts.emplace_back(pieces[rng() % std::size(pieces)], pieces[rng() % std::size(pieces)]);
        yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val *obj = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, obj);
        // The arguments hold pointers into the strings of texts, as do the yyjson values, since
        // yyjson_mut_strn does not copy. texts is complete by now and must not grow or change
        // until the document has been written and the last lookup with args is done.
        std::vector<label_arg_t> args;
        for (const auto &[k, v] : texts) {
            // yyjson_mut_obj_add does not look for an existing key, so repeated keys stay in the
            // object just as they do in the list of pairs.
            yyjson_mut_obj_add(obj, yyjson_mut_strn(doc, k.data(), k.size()),
                               yyjson_mut_strn(doc, v.data(), v.size()));
            args.push_back({k.data(), k.size(), v.data(), v.size()});
        }
        char *json = yyjson_mut_write(doc, 0, nullptr);
        ASSERT_TRUE(json);
        char want[VL_LABELS_JSON_MAX], got[VL_LABELS_JSON_MAX];
        ASSERT_TRUE(canonical_labels(json, want));
        EXPECT_EQ(canonical_labels_of_pairs(args.data(), args.size(), got), strlen(want)) << json;
        EXPECT_STREQ(got, want) << json;
        // The lookup by text comes first and creates the series if it is new. The lookups by pairs
        // must then find it.
        int by_text = find_or_create_series(db.get(), "m", json);
        EXPECT_EQ(find_or_create_pairs(db.get(), "m", args.data(), args.size()), by_text) << json;
        // The flag starts as true, so the check below passes only if the call writes false.
        bool created = true;
        EXPECT_EQ(find_for_append_pairs(db.get(), "m", args.data(), args.size(), &created), by_text) << json;
        EXPECT_FALSE(created);
        // A whole series' own pairs find it through the cache.
        const series_t &s = db->series[by_text];
        std::vector<label_arg_t> own;
        // The pairs are rebuilt from the series' own stored text through label_key and
        // label_value, with their lengths, so they point into the record.
        for (uint32_t i = 0; i < s.label_count; i++)
            own.push_back({label_key(&s, i), s.labels[i].klen, label_value(&s, i), s.labels[i].vlen});
        // The second pass repeats the lookup after the first had the chance to fill the cache.
        // Series without labels_whole are skipped, because their stored pairs need not be the
        // complete labels.
        for (int again = 0; s.labels_whole && again < 2; again++) {
            EXPECT_EQ(find_for_append_pairs(db.get(), "m", own.data(), own.size(), &created), by_text) << json;
            EXPECT_FALSE(created);
            EXPECT_TRUE(s.pairs_cached || s.raw_labels) << json;
        }
        free(json);
        yyjson_mut_doc_free(doc);
    }
    char why[256];
    EXPECT_EQ(check_invariants(db.get(), UINT64_MAX, why, sizeof why), 0) << why;
}

// Each failure a host must tell apart sets its code beside its text, and a
// text set without one (a host clearing it) has none.
TEST(SeriesTable, FailuresCarryTheirCodeBesideTheText) {
    REQUIRE_ALLOC_HOOK();
    // The only record is taken by "a", so "b" meets a full table.
    Db full = make_db(1, 4);
    ASSERT_EQ(vorlume_append(full.get(), "a", nullptr, 1000, 1), 0);
    struct Case {
        const char *what;
        std::function<void()> fail;
        const char *text;
        vl_error_t code;
    } cases[] = {
        {"table full", [&] { vorlume_append(full.get(), "b", nullptr, 1000, 1); }, "series table full",
         VL_ERR_TABLE_FULL},
        {"no name", [&] { vorlume_append(full.get(), "", nullptr, 1000, 1); },
         "vorlume_append: invalid parameters", VL_ERR_INVALID},
        {"no document", [&] { vorlume_ingest_snapshot_json(full.get(), "not json", 0); },
         "vorlume_ingest_snapshot_json: json parse failed", VL_ERR_INVALID},
        {"limit", [&] { vorlume_create(2000000000u, 4); }, "vorlume_create: series limit above 1073741824",
         VL_ERR_LIMIT},
        {"no memory",
         [&] {
             // The sticky form keeps every allocation failing until the disarm. The hook must be
             // disarmed inside the callback, before the comparisons that follow run.
             alloc_fail_at(1, true);
             vorlume_create(4, 4);
             alloc_disarm();
         },
         "vorlume_create: out of memory allocating db structure", VL_ERR_NO_MEMORY},
        {"cleared", [&] { set_error(""); }, "", VL_ERR_NONE},
    };
    for (const Case &c : cases) {
        // The planted text makes a case that reports nothing visible: it would still read
        // "before".
        set_failure(VL_ERR_NONE, "before");
        c.fail();
        EXPECT_STREQ(vorlume_last_error(), c.text) << c.what;
        EXPECT_EQ(last_error_code(), c.code) << c.what;
    }
}

TEST(SeriesTable, NamesAreCutTo127ButKeysKeepTheFullName) {
    Db db = make_db();
    // The two names are 128 characters long and differ in the last one, which the 127-character
    // name field drops. Both series then show the same name, and just their keys keep them apart.
    std::string a = std::string(127, 'n') + "a", b = std::string(127, 'n') + "b";
    EXPECT_EQ(find_or_create_series(db.get(), a.c_str(), nullptr), 0);
    EXPECT_EQ(find_or_create_series(db.get(), b.c_str(), nullptr), 1);
    EXPECT_STREQ(db->series[0].name, db->series[1].name);
    EXPECT_EQ(strlen(db->series[0].name), 127u);
}

TEST(SeriesTable, KeyIsCutTo639Characters) {
    Db db = make_db();
    std::string name(600, 'm');
    // "m...|" is 601 characters; the labels texts agree in their first 38.
    std::string l1 = "{\"" + std::string(40, 'k') + "\":\"1\"}";
    std::string l2 = "{\"" + std::string(40, 'k') + "\":\"2\"}";
    // After 601 characters the 639-character key has room for 38 of the labels. The texts first
    // differ at offset 45, the digit of the value, so both calls make the same key and share a
    // series.
    EXPECT_EQ(find_or_create_series(db.get(), name.c_str(), l1.c_str()), 0);
    EXPECT_EQ(find_or_create_series(db.get(), name.c_str(), l2.c_str()), 0);
    EXPECT_EQ(strlen(db->series[0].key), 639u);

    // 638 characters and the separator fill the key completely. Nothing of the labels gets in, so
    // different labels under this name land in one series.
    std::string longname(638, 'q');
    EXPECT_EQ(find_or_create_series(db.get(), longname.c_str(), "{\"a\":\"1\"}"), 1);
    EXPECT_EQ(find_or_create_series(db.get(), longname.c_str(), "{\"b\":\"2\"}"), 1);
    EXPECT_EQ(std::string(db->series[1].key), longname + "|");
}

// A cut at a byte limit never splits a character: a 2-, 3- or 4-byte
// character that would straddle the limit is left out whole, and every
// answer that shows the cut text stays valid UTF-8 (the JSON writer refuses
// anything else and the answer would be "{}"). A character that ends on the
// limit is kept, so texts cut on a boundary are what they always were.
TEST(SeriesTable, CutsNeverSplitACharacter) {
    const struct {
        const char *ch;  // one character
        size_t inside;   // of its bytes, those within the limit
        size_t kept;     // of its bytes, those that survive
    } chars[] = {
        {"\xc3\xa9", 1, 0},                                      // 2 bytes straddling: left out
        {"\xe2\x82\xac", 1, 0},                                  // 3 bytes straddling by one or two
        {"\xe2\x82\xac", 2, 0},     {"\xf0\x9f\x98\x80", 1, 0},  // 4 bytes straddling by one to three
        {"\xf0\x9f\x98\x80", 2, 0}, {"\xf0\x9f\x98\x80", 3, 0}, {"\xc3\xa9", 2, 2},  // ends on the limit: kept
        {"\xf0\x9f\x98\x80", 4, 4},
    };
    // Where the text goes: the name, a label key or a label value.
    enum { NAME, KEY, VALUE };
    const struct {
        int where;
        size_t limit;
    } limits[] = {{NAME, 127}, {KEY, 63}, {VALUE, 127}};
    for (const auto &lim : limits) {
        for (const auto &c : chars) {
            // The filler puts the chosen number of the character's bytes inside the limit. For a
            // name with limit 127 and 2 of 3 bytes inside, 125 letters come first, the character
            // covers bytes 125 to 127, and the last of these is outside, so the 125 letters are
            // what remains.
            const size_t lead = lim.limit - c.inside;  // bytes of 'a' before it
            // The trailing "zz" makes the text longer than the limit even when the character ends
            // exactly on it, so the kept cases go through a cut too.
            const std::string text = std::string(lead, 'a') + c.ch + "zz";
            const std::string want = text.substr(0, lead + c.kept);
            SCOPED_TRACE("limit " + std::to_string(lim.limit) + ", " + std::to_string(strlen(c.ch)) + " bytes, " +
                         std::to_string(c.inside) + " inside");
            const std::string name = lim.where == NAME ? text : "m";
            const std::string labels = lim.where == KEY     ? "{\"" + text + "\":\"v\"}"
                                       : lim.where == VALUE ? "{\"k\":\"" + text + "\"}"
                                                            : "{\"k\":\"v\"}";
            Db db = make_db();
            ASSERT_EQ(vorlume_append(db.get(), name.c_str(), labels.c_str(), 1000, 1), 0);
            const series_t &s = db->series[0];
            const std::string stored = lim.where == NAME ? s.name : s.labels_json;
            const std::string expected = lim.where == NAME  ? want
                                         : lim.where == KEY ? "{\"" + want + "\":\"v\"}"
                                                            : "{\"k\":\"" + want + "\"}";
            EXPECT_EQ(stored, expected);
            EXPECT_NE(std::string(vorlume_get_label_values(db.get(), "__name__")), "{}");
            EXPECT_NE(std::string(vorlume_get_label_names(db.get())), "{}");
            // A matcher for a non-empty name selects the stored series whichever of the three
            // fields is under test, and its answer shows both name and labels.
            std::string answer = vorlume_query(db.get(), "{__name__!=\"\"}", 1000);
            EXPECT_NE(answer.find(want), std::string::npos) << answer;
            if (lim.where == VALUE) {
                // A matcher's value is cut by the same rule, so it is the
                // stored value (what follows the cut is matcher text).
                promql_query_t q;
                parse_promql(("m{k=\"" + text + "\"}").c_str(), &q);
                ASSERT_GE(q.matcher_count, 1u);
                EXPECT_EQ(std::string(q.matchers[0].value), want);
            }
        }
    }
    // The limit 3 falls between the two bytes of the character, so the cut moves back to 2. At 4
    // the character is complete and stays.
    EXPECT_EQ(utf8_cut("ab\xc3\xa9", 3), 2u);
    EXPECT_EQ(utf8_cut("ab\xc3\xa9", 4), 4u);
    EXPECT_EQ(utf8_cut("a\x80\x80\x80\x80", 4), 4u);  // no lead byte in reach: cut as it falls
    // 0xFF cannot start a UTF-8 character, so there is nothing to keep together and the cut stays
    // at the limit.
    EXPECT_EQ(utf8_cut("\xff\x80", 1), 1u);
}

TEST(SeriesTable, FullTableRefusesNewIdentitiesOnly) {
    Db db = make_db(2, 4);
    ASSERT_EQ(vorlume_append(db.get(), "a", nullptr, 1000, 1), 0);
    ASSERT_EQ(vorlume_append(db.get(), "b", nullptr, 1000, 1), 0);
    // The refused append carries a later timestamp than the stored ones. latest_ts_ms staying at
    // 1000 shows that the store is changed only after the series has been found.
    EXPECT_EQ(vorlume_append(db.get(), "c", nullptr, 5000, 1), -1);
    EXPECT_STREQ(vorlume_last_error(), "series table full");
    EXPECT_EQ(vorlume_total_samples(db.get()), 2u);
    EXPECT_EQ(db->latest_ts_ms, 1000);
    EXPECT_EQ(vorlume_append(db.get(), "a", "{}", 2000, 2), 0);
    EXPECT_EQ(vorlume_series_count(db.get()), 2u);
    EXPECT_EQ(vorlume_total_samples(db.get()), 3u);
}

TEST(SeriesTable, ProbesPastCollisionsAndStaysConsistent) {
    // 1000 series in 2048 slots: collisions are certain; every series must be
    // found again and each index must sit in exactly one slot.
    Db db = make_db(1000, 1);
    // Indices are given out in order of creation, so the expected index is the loop counter. The
    // second loop asks for the same names and must get the same numbers.
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(find_or_create_series(db.get(), ("s" + std::to_string(i)).c_str(), nullptr), i);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(find_or_create_series(db.get(), ("s" + std::to_string(i)).c_str(), nullptr), i);
    // Counts how many slots refer to each series. at() throws for an index outside the 1000, so a
    // stray slot value fails the test and does not write past the vector.
    std::vector<int> seen(1000, 0);
    for (uint32_t i = 0; i < db->hash_size; i++)
        if (db->hash_slots[i] != VL_EMPTY_SLOT) seen.at(db->hash_slots[i])++;
    for (int n : seen) ASSERT_EQ(n, 1);
}

// The raw-text cache never reads past the shorter of two texts: a labels text
// longer than what follows the last record of a full table, and two texts of
// one hash but different lengths (under AddressSanitizer either over-read
// aborts). Each append still finds the series its labels make.
TEST(SeriesTable, RawTextCacheComparesLengthsFirst) {
    Db one = make_db(1, 1);
    const std::string spaced = "{\"a\":\"1\"" + std::string(2000, ' ') + "}";
    ASSERT_EQ(vorlume_append(one.get(), "m", spaced.c_str(), 1000, 1), 0);
    ASSERT_EQ(vorlume_append(one.get(), "m", spaced.c_str(), 2000, 2), 0);
    ASSERT_EQ(vorlume_append(one.get(), "m", "{\"a\":\"1\"}", 3000, 3), 0);
    EXPECT_EQ(vorlume_series_count(one.get()), 1u);
    EXPECT_EQ(one->series[0].count, 1u);

    const char *shorter = "{ \"a\":\"1pum45pd20\"}", *longer = "{ \"a\":\"owwd5gogkq3\"}";
    // The test needs two texts of different lengths with one hash. This check stops it if
    // hash_bytes ever changes, since the appends below would then pass without meeting a
    // collision.
    ASSERT_EQ(hash_bytes(shorter, strlen(shorter)), hash_bytes(longer, strlen(longer)));
    Db db = make_db(4, 4);
    // Both orders are run, so the kept text is once the shorter and once the longer of the two.
    for (const char *first : {shorter, longer}) {
        SCOPED_TRACE(first);
        vorlume_clear(db.get());
        const char *second = first == shorter ? longer : shorter;
        ASSERT_EQ(vorlume_append(db.get(), "m", first, 1000, 1), 0);
        ASSERT_EQ(vorlume_append(db.get(), "m", second, 1000, 2), 0);
        // The first text comes back after its rival was appended. Landing in series 0 with
        // timestamps 2000 and 1000 shows that an equal hash alone did not decide the match.
        ASSERT_EQ(vorlume_append(db.get(), "m", first, 2000, 3), 0);
        ASSERT_EQ(vorlume_series_count(db.get()), 2u);
        EXPECT_STREQ(db->series[0].labels_json, canon(first).c_str());
        EXPECT_EQ(walk(db->series[0]), (std::vector<int64_t>{2000, 1000}));
        EXPECT_EQ(walk(db->series[1]), (std::vector<int64_t>{1000}));
        char why[256];
        EXPECT_EQ(check_invariants(db.get(), 3, why, sizeof why), 0) << why;
    }
}

TEST(SeriesTable, RingAllocationFailureGivesTheRecordBack) {
    REQUIRE_ALLOC_HOOK();
    Db db = make_db(8, 4);
    ASSERT_EQ(vorlume_append(db.get(), "a", nullptr, 1000, 1), 0);
    int64_t before = alloc_live_bytes();
    alloc_fail_at(2);  // 1: key copy, 2: ring
    EXPECT_EQ(vorlume_append(db.get(), "b", nullptr, 9000, 1), -1);
    alloc_disarm();
    EXPECT_STREQ(vorlume_last_error(), "out of memory allocating series samples ring buffer");
    EXPECT_EQ(vorlume_series_count(db.get()), 1u);
    EXPECT_EQ(vorlume_total_samples(db.get()), 1u);
    EXPECT_EQ(db->latest_ts_ms, 1000);
    EXPECT_EQ(alloc_live_bytes(), before);
    // The failed append had already copied the key into record 1. The copy must be freed and the
    // pointer cleared, after which the same name can be appended normally and takes that record.
    EXPECT_EQ(db->series[1].key, nullptr);
    ASSERT_EQ(vorlume_append(db.get(), "b", nullptr, 2000, 1), 0);
    EXPECT_EQ(vorlume_series_count(db.get()), 2u);
}

TEST(SeriesTable, LabelsUnreadableForWantOfMemoryFailTheAppend) {
    // Without memory to parse the labels the append must fail: filing the
    // sample under the unlabelled series would store it in the wrong series.
    REQUIRE_ALLOC_HOOK();
    Db db = make_db(8, 4);
    ASSERT_EQ(vorlume_append(db.get(), "m", "{\"job\":\"api\"}", 1000, 1), 0);
    ASSERT_EQ(vorlume_append(db.get(), "m", nullptr, 1000, 1), 0);
    int64_t before = alloc_live_bytes();
    // Every allocation fails from here on, so no later step of the append can succeed by chance
    // and hide the failed parse.
    alloc_fail_at(1, true);
    // Another text of the same labels: the raw-text cache does not know it.
    EXPECT_EQ(vorlume_append(db.get(), "m", "{\"job\": \"api\"}", 2000, 2), -1);
    alloc_disarm();
    EXPECT_STREQ(vorlume_last_error(), "out of memory reading series labels");
    EXPECT_EQ(vorlume_total_samples(db.get()), 2u);
    EXPECT_EQ(db->series[0].count, 1u);
    EXPECT_EQ(db->series[1].count, 1u);
    EXPECT_EQ(alloc_live_bytes(), before);
    char out[VL_LABELS_JSON_MAX];
    alloc_fail_at(1, true);
    // Both a failed allocation and unreadable text leave "{}" in the buffer. Only the return value
    // separates them, false for missing memory and true for text that is not JSON, so callers must
    // check it before they use the text.
    EXPECT_FALSE(canonical_labels("{\"a\":\"1\"}", out));
    alloc_disarm();
    EXPECT_STREQ(out, "{}");
    EXPECT_TRUE(canonical_labels("not json", out));
}

TEST(SeriesTable, KeyCopyFailureCreatesAnUnfindableSeries) {
    REQUIRE_ALLOC_HOOK();
    Db db = make_db(8, 4);
    set_error("before");
    alloc_fail_at(1);
    // Losing the key copy does not fail the append: the sample is stored and no error is set, but
    // the record has a null key and no lookup can match it. The next append of "a" therefore
    // creates record 1, and the third one finds that record.
    EXPECT_EQ(vorlume_append(db.get(), "a", nullptr, 1000, 1), 0);
    alloc_disarm();
    EXPECT_STREQ(vorlume_last_error(), "before");
    EXPECT_EQ(db->series[0].key, nullptr);
    EXPECT_EQ(vorlume_append(db.get(), "a", nullptr, 2000, 2), 0);
    EXPECT_EQ(vorlume_series_count(db.get()), 2u);
    EXPECT_EQ(vorlume_append(db.get(), "a", nullptr, 3000, 3), 0);
    EXPECT_EQ(vorlume_series_count(db.get()), 2u);
    EXPECT_EQ(db->series[1].count, 2u);
}

// -------------------------------------------------------------------- rings

TEST(Ring, WrapsAndWalksNewestToOldest) {
    Db db = make_db(4, 3);
    // The first three samples fill slots 0 to 2 and the fourth overwrites slot 0, so head is 0
    // while the oldest sample sits in slot 1. total_samples counts what was appended, 4, and not
    // the 3 that are kept.
    for (int64_t t : {1000, 2000, 3000, 4000}) ASSERT_EQ(vorlume_append(db.get(), "r", nullptr, t, (double)t), 0);
    const series_t &s = db->series[0];
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.head, 0u);
    EXPECT_EQ(s.samples[0].ts_ms, 4000);
    EXPECT_EQ(s.samples[1].ts_ms, 2000);
    EXPECT_EQ(s.samples[2].ts_ms, 3000);
    EXPECT_EQ(walk(s), (std::vector<int64_t>{4000, 3000, 2000}));
    EXPECT_EQ(vorlume_total_samples(db.get()), 4u);
}

TEST(Ring, TimestampsAndValuesAsGiven) {
    Db db = make_db(4, 1);
    ASSERT_EQ(vorlume_append(db.get(), "one", nullptr, 3000, 1), 0);
    ASSERT_EQ(vorlume_append(db.get(), "one", nullptr, 1000, NAN), 0);
    const series_t &s = db->series[0];
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.samples[s.head].ts_ms, 1000);  // older but newest appended
    EXPECT_TRUE(isnan(s.samples[s.head].value));
    // latest_ts_ms is the highest timestamp seen, so an older sample does not lower it, even when
    // the sample that set it has been overwritten.
    EXPECT_EQ(db->latest_ts_ms, 3000);
    EXPECT_EQ(vorlume_total_samples(db.get()), 2u);

    int64_t t0 = wall_clock_seconds_ms();
    // Timestamps of zero or less are replaced by the wall clock in whole seconds. The clock is
    // read before and after the append, and the stored time must lie between the two.
    for (int64_t ts : {0, -5}) {
        ASSERT_EQ(vorlume_append(db.get(), "now", nullptr, ts, 1), 0);
        int64_t got = db->series[1].samples[db->series[1].head].ts_ms;
        EXPECT_EQ(got % 1000, 0);
        EXPECT_GE(got, t0);
        EXPECT_LE(got, wall_clock_seconds_ms());
    }
}

TEST(Ring, InvalidAppendsChangeNothing) {
    Db db = make_db();
    EXPECT_EQ(vorlume_append(nullptr, "m", nullptr, 1, 1), -1);
    EXPECT_EQ(vorlume_append(db.get(), nullptr, nullptr, 1, 1), -1);
    EXPECT_EQ(vorlume_append(db.get(), "", nullptr, 1, 1), -1);
    EXPECT_STREQ(vorlume_last_error(), "vorlume_append: invalid parameters");
    EXPECT_EQ(vorlume_series_count(db.get()), 0u);
    EXPECT_EQ(vorlume_total_samples(db.get()), 0u);
}

TEST(Ring, WalkIsExactForCapacitiesBeyond2To31) {
    // ring_index needs just capacity, head and count, so no ring of this size is allocated. Here
    // head + capacity is above 2^32, and a 32-bit sum would give slot 0xFFFFFFD0 for the newest
    // sample instead of head itself.
    series_t s{};
    s.capacity = 0xFFFFFFF0u;
    s.head = 0xFFFFFFE0u;
    s.count = 3;
    EXPECT_EQ(ring_index(&s, 0), 0xFFFFFFE0u);
    // Two steps back from slot 1 pass slot 0 and end in the last slot, capacity - 1 = 0xFFFFFFEF.
    s.head = 1;
    EXPECT_EQ(ring_index(&s, 2), 0xFFFFFFEFu);
}

// Seeded random appends against a naive model: a map from identity to the
// samples a capped deque keeps.
TEST(Ring, MatchesANaiveModel) {
    const uint32_t cap = 5;
    Db db = make_db(64, cap);
    std::map<std::string, std::deque<std::pair<int64_t, double>>> model;
    std::map<std::string, int> index;
    std::mt19937_64 rng(42);
    for (int step = 0; step < 20000; step++) {
        int id = (int)(rng() % 40);
        std::string name = "m" + std::to_string(id % 7);
        std::string labels = "{\"id\":\"" + std::to_string(id) + "\"}";
        // Starting at 1 avoids timestamp 0, for which the append would store the current time and
        // the model would not match. The times are drawn at random, so order of arrival and order
        // of time differ.
        int64_t ts = 1 + (int64_t)(rng() % 100000);
        double v = (double)(rng() % 1000);
        ASSERT_EQ(vorlume_append(db.get(), name.c_str(), labels.c_str(), ts, v), 0);
        std::string key = name + "|" + canon(labels.c_str());
        // The model predicts the index from the order of first appearance. In C++17 the right side
        // of an assignment is evaluated first, so size() is read before the new entry exists and
        // the first key gets 0.
        if (!index.count(key)) index[key] = (int)index.size();
        auto &d = model[key];
        // New samples go to the front, so position i in the deque has the same age as
        // ring_index(&s, i), and dropping the back removes what the ring overwrites.
        d.push_front({ts, v});
        if (d.size() > cap) d.pop_back();
        // The full comparison walks every series, so it runs at intervals and once more after the
        // last step.
        if (step % 997 == 0 || step == 19999) {
            for (const auto &[k, samples] : model) {
                const series_t &s = db->series[index[k]];
                ASSERT_STREQ(s.key, k.c_str());
                ASSERT_EQ(s.count, samples.size());
                for (uint32_t i = 0; i < s.count; i++) {
                    ASSERT_EQ(s.samples[ring_index(&s, i)].ts_ms, samples[i].first);
                    ASSERT_EQ(s.samples[ring_index(&s, i)].value, samples[i].second);
                }
            }
        }
    }
    EXPECT_EQ(vorlume_series_count(db.get()), 40u);
    EXPECT_EQ(vorlume_total_samples(db.get()), 20000u);
    char why[256];
    EXPECT_EQ(check_invariants(db.get(), 20000, why, sizeof why), 0) << why;
}

// ----------------------------------------------------------------- observer

struct Seen {
    // The callbacks turn each event into a line of text, so one vector comparison covers the
    // order, number and content of the calls. ctx carries the Seen object, because static
    // functions have no object of their own.
    std::vector<std::string> events;  // "index created name labels ts value" or "clear"
    static void sample(void *ctx, uint32_t index, const series_t *s, bool created, int64_t ts, double value) {
        char line[VL_KEY_MAX + 64];
        snprintf(line, sizeof line, "%u %d %s %s %lld %g", index, created ? 1 : 0, s->name, s->labels_json,
                 (long long)ts, value);
        static_cast<Seen *>(ctx)->events.push_back(line);
    }
    static void clear(void *ctx) { static_cast<Seen *>(ctx)->events.push_back("clear"); }
};

TEST(Observer, SeesEveryStoredSampleOnceAndNothingRefused) {
    Db db = make_db(2, 4);
    Seen seen;
    append_observer_t obs{Seen::sample, Seen::clear, &seen};
    set_append_observer(db.get(), &obs);
    // The labels arrive unsorted and with a number, and the observer must be shown the canonical
    // text. The second append spells them differently and is reported with the same index and
    // created as 0.
    EXPECT_EQ(vorlume_append(db.get(), "a", "{\"z\":\"1\",\"b\":2}", 1000, 1.5), 0);
    EXPECT_EQ(vorlume_append(db.get(), "a", "{\"b\":2,\"z\":\"1\"}", 2000, 2), 0);
    EXPECT_EQ(vorlume_append(db.get(), "", nullptr, 1, 1), -1);
    EXPECT_EQ(vorlume_append(db.get(), "b", nullptr, 3000, 3), 0);
    EXPECT_EQ(vorlume_append(db.get(), "c", nullptr, 4000, 4), -1);  // table full
    vorlume_clear(db.get());
    EXPECT_EQ(vorlume_append(db.get(), "c", nullptr, 5000, 5), 0);
    EXPECT_EQ(seen.events, (std::vector<std::string>{
                               "0 1 a {\"b\":\"2\",\"z\":\"1\"} 1000 1.5",
                               "0 0 a {\"b\":\"2\",\"z\":\"1\"} 2000 2",
                               "1 1 b {} 3000 3",
                               "clear",
                               "0 1 c {} 5000 5",
                           }));

    // A snapshot's samples go through the same path; unset, nothing is told.
    seen.events.clear();
    Db big = make_db();
    set_append_observer(big.get(), &obs);
    int n = vorlume_ingest_snapshot_json(big.get(), example("small.json").c_str(), 7000);
    ASSERT_GT(n, 0);
    // The ingest returns the number of stored samples, so equal counts mean one event for each of
    // them.
    EXPECT_EQ(seen.events.size(), (size_t)n);
    set_append_observer(big.get(), nullptr);
    EXPECT_EQ(vorlume_append(big.get(), "a", nullptr, 8000, 1), 0);
    EXPECT_EQ(seen.events.size(), (size_t)n);
}

TEST(Invariants, CheckerSeesEachKindOfDamage) {
    const struct {
        const char *what;
        // The lambdas capture nothing, so they convert to plain function pointers. Each one
        // damages a store that holds "a" and "b" with one sample apiece, in rings of 2 and a table
        // of 4.
        void (*damage)(vorlume_db *);
    } cases[] = {
        {"index beyond count", [](vorlume_db *db) { db->hash_slots[db->hash_mask] = 7; }},
        {"index in two slots",
         [](vorlume_db *db) {
             for (uint32_t i = 0; i < db->hash_size; i++)
                 if (db->hash_slots[i] == VL_EMPTY_SLOT) {
                     // Index 0 already has its proper slot, so this second one makes the series
                     // reachable twice.
                     db->hash_slots[i] = 0;
                     break;
                 }
         }},
        {"index in no slot",
         [](vorlume_db *db) {
             for (uint32_t i = 0; i < db->hash_size; i++)
                 if (db->hash_slots[i] == 1) db->hash_slots[i] = VL_EMPTY_SLOT;
         }},
        {"ring head", [](vorlume_db *db) { db->series[0].head = db->series[0].capacity; }},
        {"ring count", [](vorlume_db *db) { db->series[0].count = db->series[0].capacity + 1; }},
        {"memory beyond count", [](vorlume_db *db) { db->series[3].key = db->series[0].key; }},
        {"total samples", [](vorlume_db *db) { db->total_samples++; }},
        {"ring capacity",
         [](vorlume_db *db) {
             // The head is put inside the smaller ring and the count of 1 fits it, so what remains
             // wrong is the capacity, which no longer equals the store's ring_capacity of 2.
             db->series[0].capacity = 1;
             db->series[0].head = 0;
         }},
        {"ring fill order", [](vorlume_db *db) { db->series[0].head = 1; }},
        {"more kept than appended",
         [](vorlume_db *db) {
             // A count of 2 with head 1 is a correct full ring when looked at alone. The damage
             // shows only in the sum: 2 + 1 samples kept against 2 ever appended.
             db->series[0].count = 2;
             db->series[0].head = 1;
         }},
        {"sample after latest", [](vorlume_db *db) { db->series[1].samples[0].ts_ms = 2; }},
        {"empty name", [](vorlume_db *db) { db->series[0].name[0] = '\0'; }},
        {"labels without brace", [](vorlume_db *db) { strcpy(db->series[0].labels_json, "[]"); }},
        {"labels not JSON", [](vorlume_db *db) { strcpy(db->series[0].labels_json, "{\"a\":\"1\""); }},
        {"labels value not text", [](vorlume_db *db) { strcpy(db->series[0].labels_json, "{\"a\":1}"); }},
        {"labels key too long",
         [](vorlume_db *db) {
             // A key of 64 characters is one more than canonical labels can contain.
             snprintf(db->series[0].labels_json, VL_LABELS_JSON_MAX, "{\"%s\":\"v\"}",
                      std::string(64, 'k').c_str());
         }},
        {"key without its name", [](vorlume_db *db) { db->series[0].key[0] = 'z'; }},
        {"key without its labels", [](vorlume_db *db) { strcpy(db->series[0].labels_json, "{\"a\":\"1\"}"); }},
    };
    for (const auto &c : cases) {
        Db db = make_db(4, 2);
        ASSERT_EQ(vorlume_append(db.get(), "a", nullptr, 1, 1), 0);
        ASSERT_EQ(vorlume_append(db.get(), "b", nullptr, 1, 1), 0);
        char why[256];
        // The checker must accept the store before the damage, so the refusal below can come only
        // from the change the case made.
        ASSERT_EQ(check_invariants(db.get(), 2, why, sizeof why), 0) << why;
        c.damage(db.get());
        EXPECT_EQ(check_invariants(db.get(), 2, why, sizeof why), -1) << c.what;
        if (db->series[3].key) db->series[3].key = nullptr;  // undo before free
    }
}

// ---------------------------------------------------------- response buffer

TEST(ResponseBuffer, CopiesAndGrowsByTheRule) {
    Db db = make_db();
    EXPECT_STREQ(set_result_json(db.get(), nullptr), "{}");
    // 524287 characters and the terminator fill the initial buffer exactly. One character more
    // needs 524289 bytes and doubles it.
    std::string fits(524287, 'a');
    EXPECT_EQ(set_result_json(db.get(), fits.c_str()), db->result_buf);
    EXPECT_EQ(db->result_cap, 524288u);
    std::string grows(524288, 'b');
    const char *p = set_result_json(db.get(), grows.c_str());
    EXPECT_EQ(db->result_cap, 1048576u);
    EXPECT_EQ(p, db->result_buf);
    EXPECT_EQ(strlen(p), 524288u);
    // Twice 524288 is still too small for 2000000 characters, so the size becomes the length plus
    // 1024. A fresh handle is used, since the first one has already grown to 1048576.
    std::string huge(2000000, 'c');
    Db db2 = make_db();
    set_result_json(db2.get(), huge.c_str());
    EXPECT_EQ(db2->result_cap, 2001024u);
    set_result_json(db2.get(), "{}");
    EXPECT_EQ(db2->result_cap, 2001024u);  // never shrinks
}

TEST(ResponseBuffer, NullHandleUsesTheFallbackCutAt65535) {
    std::string big(70000, 'z');
    const char *a = set_result_json(nullptr, big.c_str());
    EXPECT_EQ(strlen(a), 65535u);
    const char *b = set_result_json(nullptr, "{\"small\":1}");
    // Answers without a handle share one fallback buffer, so the second call has overwritten the
    // first answer and both pointers now show the small text.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "{\"small\":1}");
}

TEST(ResponseBuffer, FailedGrowthFallsBackAndKeepsTheOldBuffer) {
    REQUIRE_ALLOC_HOOK();
    Db db = make_db();
    set_result_json(db.get(), "{\"old\":true}");
    char *old = db->result_buf;
    std::string big(600000, 'g');
    // The long string is built before arming, so the failed call is the growth of the response
    // buffer. The answer then comes from the fallback buffer, cut to 65535 characters, while the
    // handle keeps its old buffer, size and text.
    alloc_fail_at(1);
    const char *a = set_result_json(db.get(), big.c_str());
    alloc_disarm();
    EXPECT_STREQ(vorlume_last_error(), "out of memory expanding result buffer");
    EXPECT_NE(a, db->result_buf);
    EXPECT_EQ(strlen(a), 65535u);
    EXPECT_EQ(db->result_buf, old);
    EXPECT_EQ(db->result_cap, 524288u);
    EXPECT_STREQ(db->result_buf, "{\"old\":true}");
}

TEST(ResponseBuffer, CannedBodiesAreSingleLines) {
    EXPECT_STREQ(k_missing_query_body,
                 "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"missing query parameter\"}");
    EXPECT_STREQ(k_parse_error_body,
                 "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"parse error: invalid PromQL\"}");
}

// answer_finish into the handle's response buffer, as the exported operations do.
const char *finish_in_handle(vorlume_db *db, yyjson_mut_doc *doc) {
    answer_out_t out = handle_out(db);
    // answer_finish is evaluated as an argument, so it has run before handle_answer starts, and
    // handle_answer then sees through the pointer any change it made to out.
    return handle_answer(db, &out, answer_finish(&out, doc));
}

TEST(ResponseBuffer, AnswerPathWritesTheEnvelopeInEitherLayout) {
    Db db = make_db();
    yyjson_mut_val *data = nullptr;
    // The flag chooses the kind of the data member: true gives an array to append to, false an
    // object, which stays empty in the second answer.
    yyjson_mut_doc *doc = answer_begin(true, &data);
    yyjson_mut_arr_add_strcpy(doc, data, "__name__");
    EXPECT_STREQ(finish_in_handle(db.get(), doc),
                 "{\n    \"status\": \"success\",\n    \"data\": [\n        \"__name__\"\n    ]\n}");
    doc = answer_begin(false, &data);
    EXPECT_STREQ(finish_in_handle(db.get(), doc), "{\n    \"status\": \"success\",\n    \"data\": {}\n}");

    // A caller's own buffer, compact, grown from nothing.
    answer_out_t out = {};
    // The struct starts zeroed, without a buffer. growable allows answer_finish to allocate one,
    // and since it belongs to no handle the test frees it at the end.
    out.growable = true;
    out.layout = VL_LAYOUT_COMPACT;
    doc = answer_begin(true, &data);
    yyjson_mut_arr_add_strcpy(doc, data, "__name__");
    const char *a = answer_finish(&out, doc);
    EXPECT_STREQ(a, "{\"status\":\"success\",\"data\":[\"__name__\"]}");
    EXPECT_EQ(a, out.buf);
    EXPECT_EQ(out.len, strlen(a));
    free(out.buf);
}

TEST(ResponseBuffer, AnswerPathWithoutMemoryAnswersEmptyObject) {
    REQUIRE_ALLOC_HOOK();
    Db db = make_db();
    uint64_t runs = alloc_sweep(
        [&] {
            // data starts as null and yyjson's add functions refuse a null array, so the body
            // reaches the finishing call whichever allocation failed. It holds no assertions,
            // because it runs while the hook is armed.
            yyjson_mut_val *data = nullptr;
            yyjson_mut_doc *doc = answer_begin(true, &data);
            yyjson_mut_arr_add_strcpy(doc, data, "x");
            finish_in_handle(db.get(), doc);
        },
        [&](uint64_t k) {
            // The sweep disarms before it calls the check, so building strings here cannot meet an
            // injected failure. The answer is read from the handle, as the body discards the
            // returned pointer.
            std::string a = db->result_buf;
            EXPECT_TRUE(a == "{}" || a.find("\"status\": \"success\"") != std::string::npos) << k << ": " << a;
        });
    // The sweep stops at the first run without a failure. A lower bound on the failing runs shows
    // that failures were really met and the check was called.
    EXPECT_GE(runs, 2u);
}

}  // namespace
