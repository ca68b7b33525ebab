// Allocation-failure sweeps: every exported operation runs in a
// representative scenario with its k-th allocation failing, k = 1, 2, ...
// until a run meets no injected failure. Each failing run must end in the
// result documented for that failure, leak nothing, and leave a consistent
// store on which later operations work. yyjson's allocations come from the
// same heap and are part of every sweep. Each test prints its count of
// injected failures.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_hook.h"
#include "test_util.h"
#include "internal.h"

namespace {

// Skips without the allocation hook. gtest keeps the storage of its first
// SCOPED_TRACE for the rest of the run, so one is taken here, before any
// test reads its baseline of live bytes.
class Sweep : public testing::Test {
  protected:
    void SetUp() override {
        if (!alloc_hook_available()) GTEST_SKIP() << "allocation hook unavailable under sanitizers";
        SCOPED_TRACE("warm-up");
    }
};

void report(const char *sweep, uint64_t runs) {
    printf("[  SWEEP   ] %-34s %6llu injected failures\n", sweep, (unsigned long long)runs);
    testing::Test::RecordProperty("injected_failures", std::to_string(runs));
}

void expect_consistent(const vorlume_db *db, uint64_t total) {
    char why[640];
    EXPECT_EQ(check_invariants(db, total, why, sizeof why), 0) << why;
}

// A later operation on the store still works: a new series takes a sample.
void expect_usable(vorlume_db *db) {
    uint64_t total = db->total_samples;
    EXPECT_EQ(vorlume_append(db, "later_op", "{\"after\":\"failure\"}", 1, 1.0), 0) << vorlume_last_error();
    EXPECT_EQ(db->total_samples, total + 1);
    expect_consistent(db, total + 1);
}

const char k_ring_msg[] = "out of memory allocating series samples ring buffer";
const char k_labels_msg[] = "out of memory reading series labels";
const char k_index_msg[] = "out of memory indexing series labels";

// ----------------------------------------------------------------- store core

TEST_F(Sweep, Create) {
    const char *messages[] = {
        "vorlume_create: out of memory allocating db structure",
        "vorlume_create: out of memory allocating series table",
        "vorlume_create: out of memory allocating hash table",
    };
    int64_t base = alloc_live_bytes();
    vorlume_db *db = nullptr;
    set_error("");
    uint64_t runs = alloc_sweep([&] { db = vorlume_create(0, 0); },
                                [&](uint64_t k) {
                                    SCOPED_TRACE(k);
                                    if (!db) {
                                        ASSERT_LE(k, 3u);
                                        EXPECT_STREQ(vorlume_last_error(), messages[k - 1]);
                                    } else if (!db->raw_slots) {
                                        // Without the raw-text cache every append reads its labels text.
                                        EXPECT_EQ(k, 5u);
                                        expect_consistent(db, 0);
                                        expect_usable(db);
                                        vorlume_free(db);
                                    } else {
                                        // Only the response buffer may be missing; the first answer allocates it.
                                        EXPECT_EQ(db->result_buf, nullptr);
                                        EXPECT_EQ(db->result_cap, 0u);
                                        expect_consistent(db, 0);
                                        expect_usable(db);
                                        EXPECT_STREQ(set_result_json(db, "{\"a\":1}"), "{\"a\":1}");
                                        vorlume_free(db);
                                    }
                                    EXPECT_EQ(alloc_live_bytes(), base);
                                    set_error("");
                                });
    ASSERT_TRUE(db);
    EXPECT_EQ(db->result_cap, 524288u);
    vorlume_free(db);
    EXPECT_EQ(alloc_live_bytes(), base);
    EXPECT_EQ(runs, 5u);
    report("create", runs);
}

// Appending to a new series: the labels parse, the key copy, the ring and
// the label index allocate. A failed labels parse, ring or index refuses
// the sample; a failed key copy leaves an unfindable series. The name
// already has two series, so the index moves its postings to the heap as
// well as adding terms.
TEST_F(Sweep, AppendNewSeries) {
    int64_t base = alloc_live_bytes();
    vorlume_db *db = nullptr;
    // Two series of the name: a third one moves its postings to the heap.
    auto fill = [&] {
        db = vorlume_create(16, 8);
        ASSERT_EQ(vorlume_append(db, "up", "{\"job\":\"web\"}", 1000, 1), 0);
        ASSERT_EQ(vorlume_append(db, "up", "{\"job\":\"db\"}", 1000, 1), 0);
    };
    fill();
    int rc = 0;
    bool saw_ring = false, saw_labels = false, saw_keyless = false, saw_index = false;
    auto reset = [&] {
        vorlume_free(db);
        EXPECT_EQ(alloc_live_bytes(), base);
        fill();
        set_error("");
    };
    uint64_t runs = alloc_sweep(
        [&] { rc = vorlume_append(db, "up", "{\"job\":\"api\",\"code\":\"500\"}", 2000, 2); },
        [&](uint64_t k) {
            SCOPED_TRACE(k);
            if (rc == -1) {
                // The labels could not be read, or the ring or the index
                // entries could not be allocated; nothing was stored.
                EXPECT_EQ(last_error_code(), VL_ERR_NO_MEMORY);
                if (!strcmp(vorlume_last_error(), k_labels_msg)) saw_labels = true;
                else if (!strcmp(vorlume_last_error(), k_index_msg)) saw_index = true;
                else {
                    saw_ring = true;
                    EXPECT_STREQ(vorlume_last_error(), k_ring_msg);
                }
                EXPECT_EQ(db->series_count, 2u);
                expect_consistent(db, 2);
            } else {
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(db->series_count, 3u);
                const series_t &s = db->series[2];
                EXPECT_EQ(s.count, 1u);
                if (!s.key) saw_keyless = true;
                EXPECT_STREQ(s.labels_json, "{\"code\":\"500\",\"job\":\"api\"}");
                EXPECT_STREQ(vorlume_last_error(), "");
                expect_consistent(db, 3);
            }
            expect_usable(db);
            reset();
        });
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(db->series[2].labels_json, "{\"code\":\"500\",\"job\":\"api\"}");
    EXPECT_TRUE(saw_ring && saw_labels && saw_keyless && saw_index);
    vorlume_free(db);
    EXPECT_EQ(alloc_live_bytes(), base);
    report("append, new series", runs);
}

// Appending to an existing series under the labels text it was first
// appended under allocates nothing: the raw-text cache finds the series
// without reading the text. Another text of the same labels is read: when
// that parse fails, nothing is stored.
TEST_F(Sweep, AppendExistingSeries) {
    vorlume_db *db = vorlume_create(16, 8);
    const char *labels = "{\"job\":\"api\",\"code\":\"500\"}";
    const char *respaced = "{\"job\": \"api\", \"code\": \"500\"}";
    ASSERT_EQ(vorlume_append(db, "up", labels, 1000, 1), 0);
    int64_t base = alloc_live_bytes();
    int rc = 0;
    uint64_t runs = alloc_sweep([&] { rc = vorlume_append(db, "up", labels, 2000, 2); },
                                [&](uint64_t) { ADD_FAILURE() << "the cached append allocated"; });
    EXPECT_EQ(runs, 0u);
    EXPECT_EQ(rc, 0);
    runs = alloc_sweep([&] { rc = vorlume_append(db, "up", respaced, 3000, 3); },
                       [&](uint64_t k) {
                           SCOPED_TRACE(k);
                           ASSERT_EQ(rc, -1);
                           EXPECT_STREQ(vorlume_last_error(), k_labels_msg);
                           ASSERT_EQ(db->series_count, 1u);
                           EXPECT_EQ(db->series[0].count, 2u);
                           expect_consistent(db, 2);
                           EXPECT_EQ(alloc_live_bytes(), base);
                       });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(db->series_count, 1u);
    EXPECT_EQ(db->series[0].count, 3u);
    EXPECT_EQ(alloc_live_bytes(), base);  // the ring write keeps nothing new
    expect_usable(db);
    vorlume_free(db);
    EXPECT_GE(runs, 1u);
    report("append, existing series", runs);
}

TEST_F(Sweep, ClearFreeAndGettersAllocateNothing) {
    vorlume_db *db = vorlume_create(16, 8);
    for (int i = 0; i < 10; i++) {
        char labels[32];
        snprintf(labels, sizeof labels, "{\"i\":\"%d\"}", i);
        ASSERT_EQ(vorlume_append(db, "m", labels, 1000 + i, i), 0);
    }
    uint64_t runs = alloc_sweep(
        [&] {
            EXPECT_EQ(vorlume_series_count(db), 10u);
            EXPECT_EQ(vorlume_total_samples(db), 10u);
            (void)vorlume_last_error();
            vorlume_clear(db);
        },
        [](uint64_t) {});
    EXPECT_EQ(runs, 0u);
    EXPECT_EQ(db->series_count, 0u);
    expect_consistent(db, 0);
    expect_usable(db);
    EXPECT_EQ(alloc_sweep([&] { vorlume_free(db); }, [](uint64_t) {}), 0u);
    report("clear, free, getters", runs);
}

// ------------------------------------------------------------ the scenario

const int64_t T0 = 1717243200000;

// The large sample document ingested three times a minute apart, so that
// rates have something to compare. Small rings keep the many runs cheap;
// what a sweep meets is the same for any ring size.
vorlume_db *scenario(const std::string &doc) {
    vorlume_db *db = vorlume_create(512, 8);
    for (int i = 0; i < 3; i++) vorlume_ingest_snapshot_json(db, doc.c_str(), T0 + i * 60000);
    return db;
}

// Whether part is whole with members, elements and strings left out: every
// member of a part object stands in the whole object under its key and in
// the same order, the elements of a part array match elements of the whole
// array in order, and scalars are equal.
bool within(yyjson_val *part, yyjson_val *whole) {
    if (yyjson_is_obj(part)) {
        if (!yyjson_is_obj(whole)) return false;
        yyjson_obj_iter wi = yyjson_obj_iter_with(whole);
        yyjson_obj_iter pi = yyjson_obj_iter_with(part);
        for (yyjson_val *pk; (pk = yyjson_obj_iter_next(&pi));) {
            yyjson_val *wk;
            while ((wk = yyjson_obj_iter_next(&wi)) && !yyjson_equals(pk, wk)) {}
            if (!wk || !within(yyjson_obj_iter_get_val(pk), yyjson_obj_iter_get_val(wk))) return false;
        }
        return true;
    }
    if (yyjson_is_arr(part)) {
        if (!yyjson_is_arr(whole)) return false;
        yyjson_arr_iter wi = yyjson_arr_iter_with(whole);
        yyjson_arr_iter pi = yyjson_arr_iter_with(part);
        for (yyjson_val *pv; (pv = yyjson_arr_iter_next(&pi));) {
            yyjson_val *wv;
            while ((wv = yyjson_arr_iter_next(&wi)) && !within(pv, wv)) {}
            if (!wv) return false;
        }
        return true;
    }
    return yyjson_equals(part, whole);
}

// The strings of a listing's "data" array, or false when it has none.
bool listing(yyjson_doc *doc, std::vector<std::string> *out) {
    yyjson_val *data = yyjson_obj_get(yyjson_doc_get_root(doc), "data"), *v;
    if (!yyjson_is_arr(data)) return false;
    size_t i, max;
    yyjson_arr_foreach(data, i, max, v) out->push_back(yyjson_get_str(v));
    return true;
}

// An answer under failing memory: "{}" (no document, or the writer failed),
// the fallback text when the response buffer could not grow (with its
// message; cut at 65535), or the success envelope with parts left out. A
// listing may also lose the labels of a series whose read-back failed, which
// can move a later name forward, so there only membership is checked.
struct answer_counts {
    uint64_t runs = 0, empty = 0, fallback = 0, shorter = 0;
};

void expect_shorter(const std::string &got, const std::string &full, bool in_buffer, bool is_listing, uint64_t k,
                    answer_counts *counts) {
    if (got == "{}") {
        counts->empty++;
        return;
    }
    if (!in_buffer) {
        counts->fallback++;
        EXPECT_STREQ(vorlume_last_error(), "out of memory expanding result buffer") << k;
        EXPECT_LE(got.size(), 65535u) << k;
        if (got.size() == 65535u) return;
    }
    if (got != full) counts->shorter++;
    yyjson_doc *g = yyjson_read(got.data(), got.size(), 0), *f = yyjson_read(full.data(), full.size(), 0);
    ASSERT_TRUE(g) << k << ": " << got.substr(0, 200);
    yyjson_val *status = yyjson_obj_get(yyjson_doc_get_root(g), "status");
    EXPECT_TRUE(yyjson_equals_str(status, "success")) << k;
    if (is_listing) {
        std::vector<std::string> gl, fl;
        if (listing(g, &gl)) {
            ASSERT_TRUE(listing(f, &fl));
            for (size_t i = 0; i < gl.size(); i++) {
                EXPECT_NE(std::find(fl.begin(), fl.end(), gl[i]), fl.end()) << k << ": " << gl[i];
                EXPECT_EQ(std::find(gl.begin() + i + 1, gl.end(), gl[i]), gl.end()) << k << ": repeated " << gl[i];
            }
        }
    } else {
        EXPECT_TRUE(within(yyjson_doc_get_root(g), yyjson_doc_get_root(f))) << k << ": " << got.substr(0, 400);
    }
    yyjson_doc_free(g);
    yyjson_doc_free(f);
}

// Sweeps one answering operation over a fresh scenario per run. After each
// failing run the store is unchanged and consistent, the same operation
// without failures gives the full answer, and freeing the store gives back
// every byte.
answer_counts sweep_answer(const std::function<const char *(vorlume_db *)> &op, bool is_listing) {
    answer_counts counts;
    const std::string doc = example("large.json");
    vorlume_db *db = scenario(doc);
    const std::string full = op(db);
    const uint64_t total = db->total_samples;
    const uint32_t series = db->series_count;
    EXPECT_NE(full.find("\"status\": \"success\""), std::string::npos) << full.substr(0, 200);
    vorlume_free(db);

    const int64_t base = alloc_live_bytes();
    db = scenario(doc);
    const char *answer = nullptr;
    counts.runs = alloc_sweep([&] { answer = op(db); },
                              [&](uint64_t k) {
                                  {
                                      std::string got = answer;
                                      expect_shorter(got, full, answer == db->result_buf, is_listing, k, &counts);
                                      EXPECT_EQ(db->series_count, series) << k;
                                      expect_consistent(db, total);
                                      EXPECT_EQ(op(db), full) << k;
                                  }
                                  vorlume_free(db);
                                  EXPECT_EQ(alloc_live_bytes(), base) << k;
                                  db = scenario(doc);
                                  set_error("");
                              });
    EXPECT_EQ(std::string(answer), full);
    vorlume_free(db);
    EXPECT_EQ(alloc_live_bytes(), base);
    return counts;
}

void report(const char *sweep, const answer_counts &c) {
    report(sweep, c.runs);
    printf("[          ] %-34s \"{}\" %llu, fallback %llu, shorter %llu\n", "", (unsigned long long)c.empty,
           (unsigned long long)c.fallback, (unsigned long long)c.shorter);
}

// ------------------------------------------------------------- ingestion

// A failed parse refuses the document; a failed ring or index entry loses
// its one sample (later samples of that series create it again); a failed
// labels copy, key copy or labels parse still stores the sample.
TEST_F(Sweep, IngestLargeDocument) {
    const std::string doc = example("large.json");
    vorlume_db *db = vorlume_create(512, 8);
    const int full = vorlume_ingest_snapshot_json(db, doc.c_str(), T0);
    ASSERT_GT(full, 0);
    vorlume_free(db);

    const int64_t base = alloc_live_bytes();
    db = vorlume_create(512, 8);
    set_error("");
    int rc = 0;
    uint64_t rings_lost = 0, index_lost = 0;
    uint64_t runs = alloc_sweep(
        [&] { rc = vorlume_ingest_snapshot_json(db, doc.c_str(), T0); },
        [&](uint64_t k) {
            if (rc == -1) {
                EXPECT_STREQ(vorlume_last_error(), "vorlume_ingest_snapshot_json: json parse failed") << k;
                EXPECT_EQ(db->series_count, 0u) << k;
                expect_consistent(db, 0);
            } else if (rc == full - 1) {
                if (!strcmp(vorlume_last_error(), k_ring_msg)) rings_lost++;
                else if (!strcmp(vorlume_last_error(), k_index_msg)) index_lost++;
                else EXPECT_STREQ(vorlume_last_error(), k_labels_msg) << k;
                expect_consistent(db, (uint64_t)rc);
            } else {
                EXPECT_EQ(rc, full) << k;
                EXPECT_STREQ(vorlume_last_error(), "") << k;
                expect_consistent(db, (uint64_t)rc);
            }
            expect_usable(db);
            EXPECT_EQ(vorlume_ingest_snapshot_json(db, doc.c_str(), T0 + 60000), full) << k;
            vorlume_free(db);
            EXPECT_EQ(alloc_live_bytes(), base) << k;
            db = vorlume_create(512, 8);
            set_error("");
        });
    EXPECT_EQ(rc, full);
    EXPECT_GE(rings_lost, db->series_count);  // every series' ring failed once
    EXPECT_GT(index_lost, 0u);                // and the index grew under failure
    vorlume_free(db);
    EXPECT_EQ(alloc_live_bytes(), base);
    report("ingest large.json", runs);
}

// ----------------------------------------------------------------- queries

TEST_F(Sweep, InstantQuery) {
    answer_counts runs = sweep_answer(
        [](vorlume_db *db) {
            return vorlume_query(db, "rate(windows_cpu_time_total{mode!=\"idle\"}[5m])", T0 + 120000);
        },
        false);
    report("instant query", runs);
}

TEST_F(Sweep, InstantQueryAggregated) {
    answer_counts runs = sweep_answer(
        [](vorlume_db *db) {
            return vorlume_query(db, "sum(rate(windows_cpu_time_total{mode=\"idle\"}[5m]))", T0 + 120000);
        },
        false);
    report("instant query, aggregated", runs);
}

TEST_F(Sweep, RangeQuery) {
    answer_counts runs = sweep_answer(
        [](vorlume_db *db) {
            return vorlume_query_range(db, "windows_logical_disk_free_bytes", T0 - 30000, T0 + 150000, 15000);
        },
        false);
    report("range query", runs);
}

TEST_F(Sweep, RangeQueryAggregated) {
    answer_counts runs = sweep_answer(
        [](vorlume_db *db) {
            return vorlume_query_range(db, "max(irate(windows_cpu_time_total[2m]))", T0, T0 + 120000, 10000);
        },
        false);
    report("range query, aggregated", runs);
}

// An answer beyond the 512 KiB response buffer: one series over 10000 step
// times (about 600 kB), so the growth itself fails too.
TEST_F(Sweep, RangeQueryGrowingTheResponseBuffer) {
    answer_counts runs = sweep_answer(
        [](vorlume_db *db) {
            return vorlume_query_range(db, "windows_memory_cache_bytes", T0 - 9999 * 15000, T0, 15000);
        },
        false);
    EXPECT_GT(runs.fallback, 0u);
    report("range query, buffer growth", runs);
}

// --------------------------------------------------------- label listings

TEST_F(Sweep, LabelNames) {
    answer_counts runs = sweep_answer([](vorlume_db *db) { return vorlume_get_label_names(db); }, true);
    report("label names", runs);
}

TEST_F(Sweep, LabelValues) {
    answer_counts runs = sweep_answer([](vorlume_db *db) { return vorlume_get_label_values(db, "core"); }, true);
    report("label values", runs);
}

TEST_F(Sweep, LabelValuesOfMetricNames) {
    answer_counts runs = sweep_answer([](vorlume_db *db) { return vorlume_get_label_values(db, "__name__"); },
                                      true);
    report("label values of __name__", runs);
}

}  // namespace
