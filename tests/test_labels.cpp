// Label metadata: label names and the values of one label.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_hook.h"
#include "test_util.h"
#include "internal.h"

namespace {

using Strings = std::vector<std::string>;

// Both pointers are borrowed, so the texts must outlive the make_db call. Null labels mean a
// series without labels.
struct Series {
    const char *name;
    const char *labels;
};

// Listings read names and labels, not samples, so a ring of one slot is enough. The limit of 0
// selects the default number of series.
Db make_db(const std::vector<Series> &series, uint32_t ring = 1) {
    Db db(vorlume_create(0, ring));
    for (const Series &s : series) EXPECT_EQ(vorlume_append(db.get(), s.name, s.labels, 1000, 1.0), 0);
    return db;
}

// The strings of a successful answer's "data" array; fails on any other text.
Strings data_of(const char *answer) {
    Strings out;
    yyjson_doc *doc = yyjson_read(answer, strlen(answer), 0);
    // The yyjson accessors take null, so a text that does not parse fails the expectations below
    // instead of crashing. The strings are copied out because freeing the document frees them.
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "status")), "success") << answer;
    yyjson_val *data = yyjson_obj_get(root, "data");
    EXPECT_TRUE(yyjson_is_arr(data)) << answer;
    yyjson_arr_iter it = yyjson_arr_iter_with(data);
    while (yyjson_val *v = yyjson_arr_iter_next(&it)) out.push_back(yyjson_get_str(v));
    yyjson_doc_free(doc);
    return out;
}

// Walks whole once and moves on in part at each match. {"a","c"} in {"a","b","c"} ends with j = 2
// and holds; {"c","a"} matches only "c", ends with j = 1 and fails.
bool is_subsequence(const Strings &part, const Strings &whole) {
    size_t j = 0;
    for (const std::string &s : whole)
        if (j < part.size() && part[j] == s) j++;
    return j == part.size();
}

// ------------------------------------------------------------------- names

TEST(LabelNames, NameFirstThenKeysInFirstSeenOrder) {
    // The expected order is series by creation and, within one series, keys in sorted order: x is
    // written with job before instance, yet instance is listed first. A key already listed is not
    // repeated, and labels that are not an object add nothing.
    struct Case {
        const char *what;
        std::vector<Series> series;
        Strings want;
    } cases[] = {
        {"empty store", {}, {"__name__"}},
        {"x then y",
         {{"x", R"({"job":"a","instance":"h1"})"}, {"y", R"({"job":"b","zone":"eu"})"}},
         {"__name__", "instance", "job", "zone"}},
        {"y then x",
         {{"y", R"({"job":"b","zone":"eu"})"}, {"x", R"({"job":"a","instance":"h1"})"}},
         {"__name__", "job", "zone", "instance"}},
        {"__name__ as a key", {{"x", R"({"__name__":"foo","a":"1"})"}}, {"__name__", "a"}},
        {"no labels", {{"x", nullptr}, {"y", "{}"}, {"z", "[1]"}}, {"__name__"}},
        {"metric names are not keys", {{"job", nullptr}, {"x", R"({"b":"1"})"}}, {"__name__", "b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Db db = make_db(c.series);
        EXPECT_EQ(data_of(vorlume_get_label_names(db.get())), c.want);
    }
}

TEST(LabelNames, NullHandleListsNameAloneInTheFallbackBuffer) {
    Db db = make_db({{"x", R"({"a":"1"})"}});
    const char *answer = vorlume_get_label_names(nullptr);
    // The store exists only so that its buffer can be compared: without a handle the answer must
    // come from somewhere else.
    EXPECT_NE(answer, db->result_buf);
    EXPECT_STREQ(answer, "{\n    \"status\": \"success\",\n    \"data\": [\n        \"__name__\"\n    ]\n}");
}

TEST(LabelNames, UnreadableLabelTextsAreSkipped) {
    Db db = make_db(
        {{"a", R"({"k1":"v"})"}, {"b", R"({"k2":"v"})"}, {"c", R"({"k3":"v"})"}, {"d", R"({"k4":"v"})"}});
    // Texts a cut at 511 or an older writer could have left behind.
    relabel(&db->series[0], "{\"k1\":\"v");
    // An unclosed object, an array and an empty text each stand in for readable labels; every one
    // costs only its own series' keys, so k4 of the untouched series remains.
    relabel(&db->series[1], "[\"k2\"]");
    relabel(&db->series[2], "");
    EXPECT_EQ(data_of(vorlume_get_label_names(db.get())), (Strings{"__name__", "k4"}));
}

TEST(LabelNames, ListEndsAt256Names) {
    // 30 series of 10 new keys each: k000 .. k299.
    std::vector<std::string> labels;
    for (int s = 0; s < 30; s++) {
        std::string l = "{";
        for (int k = 0; k < 10; k++) {
            char pair[32];
            // Three digits with leading zeros make sorted order equal numeric order, so the
            // expected list can be built by counting.
            snprintf(pair, sizeof pair, "%s\"k%03d\":\"v\"", k ? "," : "", s * 10 + k);
            l += pair;
        }
        labels.push_back(l + "}");
    }
    std::vector<Series> series;
    // The pointers are taken only after labels is complete, since a growing vector would move its
    // strings.
    for (const std::string &l : labels) series.push_back({"m", l.c_str()});
    Db db = make_db(series);

    Strings want = {"__name__"};
    // The limit of 256 counts __name__, which leaves room for 255 keys, k000 to k254, out of the
    // 300 stored.
    for (int k = 0; k < 255; k++) {
        char key[8];
        snprintf(key, sizeof key, "k%03d", k);
        want.push_back(key);
    }
    // Copied because the second call writes its answer into the same buffer.
    std::string first = vorlume_get_label_names(db.get());
    EXPECT_EQ(data_of(first.c_str()), want);
    EXPECT_EQ(first, vorlume_get_label_names(db.get()));  // unchanged store, same text
}

// ------------------------------------------------------------------ values

TEST(LabelValues, FirstSeenValuesOfOneLabel) {
    const std::vector<Series> xy = {{"x", R"({"a":"1"})"}, {"x", R"({"a":"2"})"}, {"y", nullptr}};
    const std::vector<Series> azw = {
        {"x", R"({"a":"1"})"}, {"y", R"({"a":"1"})"}, {"z", R"({"a":"2"})"}, {"w", nullptr}};
    // An absent label gives no value while an empty one is listed as "", and a repeated metric
    // name or value appears once, at its first place. A null, empty or unknown label name still
    // gets a success answer with an empty list.
    struct Case {
        const char *what;
        std::vector<Series> series;
        const char *label;
        Strings want;
    } cases[] = {
        {"metric names, labelled or not", xy, "__name__", {"x", "y"}},
        {"values of a", azw, "a", {"1", "2"}},
        {"values in creation order", {{"x", R"({"a":"9"})"}, {"y", R"({"a":"3"})"}}, "a", {"9", "3"}},
        {"empty value", {{"x", R"({"a":""})"}, {"y", R"({"a":"1"})"}}, "a", {"", "1"}},
        {"key must match whole", {{"x", R"({"ab":"1","b":"2"})"}}, "a", {}},
        {"label nobody carries", azw, "zone", {}},
        {"empty label name", azw, "", {}},
        {"null label name", azw, nullptr, {}},
        {"empty store", {}, "__name__", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Db db = make_db(c.series);
        EXPECT_EQ(data_of(vorlume_get_label_values(db.get(), c.label)), c.want);
    }
    EXPECT_EQ(data_of(vorlume_get_label_values(nullptr, "a")), Strings{});
}

TEST(LabelValues, UnreadableLabelTextsAreSkipped) {
    Db db = make_db({{"a", R"({"k":"1"})"}, {"b", R"({"k":"2"})"}, {"c", R"({"k":"3"})"}});
    relabel(&db->series[0], "{\"k\":\"1");
    relabel(&db->series[1], "[\"k\",\"2\"]");
    EXPECT_EQ(data_of(vorlume_get_label_values(db.get(), "k")), (Strings{"3"}));
    // Metric names do not depend on the labels text, so all three series are still listed.
    EXPECT_EQ(data_of(vorlume_get_label_values(db.get(), "__name__")), (Strings{"a", "b", "c"}));
}

TEST(LabelValues, ListEndsAt512Values) {
    std::vector<std::string> names, labels;
    for (int i = 0; i < 600; i++) {
        names.push_back("m" + std::to_string(i));
        labels.push_back("{\"a\":\"" + std::to_string(i) + "\"}");
    }
    std::vector<Series> series;
    // Both text vectors are full by now, so the pointers taken here stay valid.
    for (int i = 0; i < 600; i++) series.push_back({names[i].c_str(), labels[i].c_str()});
    Db db = make_db(series);
    Strings values = data_of(vorlume_get_label_values(db.get(), "a"));
    Strings metrics = data_of(vorlume_get_label_values(db.get(), "__name__"));
    ASSERT_EQ(values.size(), 512u);
    ASSERT_EQ(metrics.size(), 512u);
    // Of 600 values the first 512 in creation order are kept, numbers 0 to 511; the later ones are
    // left out.
    EXPECT_EQ(values.back(), "511");
    EXPECT_EQ(metrics.back(), "m511");
}

TEST(LabelValues, MetricNameThatIsNotUtf8GivesEmptyAnswer) {
    // The byte 0xff cannot occur in UTF-8, so the JSON writer refuses it, and the valid name "ok"
    // is lost with the whole answer.
    Db db = make_db({{"ok", nullptr}, {"bad\xff", nullptr}});
    EXPECT_STREQ(vorlume_get_label_values(db.get(), "__name__"), "{}");
}

// ----------------------------------------------------------- failing memory

// Each run of a listing under a failing allocation ends in "{}" or in a
// success answer holding some of the full list in order; nothing leaks and
// the store is unchanged.
void sweep_listing(vorlume_db *db, const char *(*list)(vorlume_db *, const char *), const char *label) {
    const Strings full = data_of(list(db, label));
    const uint32_t series = db->series_count;
    // Measured after the first listing, so memory the handle keeps from that call is already
    // counted and any growth in a later run is a leak.
    const int64_t live = alloc_live_bytes();
    const char *answer = nullptr;  // the body must not allocate: keep the pointer only
    uint64_t runs = alloc_sweep([&] { answer = list(db, label); },
                                [&](uint64_t k) {
                                    if (strcmp(answer, "{}") != 0) {
                                        EXPECT_TRUE(is_subsequence(data_of(answer), full)) << k << answer;
                                    }
                                    EXPECT_EQ(db->series_count, series) << k;
                                    EXPECT_EQ(alloc_live_bytes(), live) << k;
                                });
    // The answer is that of the last run, which must be the full list again: earlier failures may
    // not have harmed the store.
    EXPECT_EQ(data_of(answer), full);
    EXPECT_GT(runs, 2u);
}

TEST(LabelListings, EveryAllocationFailureEndsInAValidAnswer) {
    REQUIRE_ALLOC_HOOK();
    Db db(vorlume_create(0, 1));
    ASSERT_GT(vorlume_ingest_snapshot_json(db.get(), example("large.json").c_str(), 1000), 0);
    // Label names take no label, so a lambda without captures fits the call to the function
    // pointer type that sweep_listing expects.
    sweep_listing(
        db.get(), [](vorlume_db *d, const char *) { return vorlume_get_label_names(d); }, nullptr);
    sweep_listing(db.get(), vorlume_get_label_values, "core");
    sweep_listing(db.get(), vorlume_get_label_values, "__name__");
}

}  // namespace
