// Allocation-failure sweeps: every exported operation runs in a
// representative scenario with its k-th allocation failing, k = 1, 2, ...
// until a run meets no injected failure. Each failing run must end in the
// result documented for that failure, leak nothing, and leave a consistent
// store on which later operations work. yyjson's allocations come from the
// same heap and are part of every sweep. Each test prints its count of
// injected failures.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "alloc_hook.h"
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
    EXPECT_EQ(runs, 4u);
    report("create", runs);
}

// Appending to a new series: the labels parse, the key copy and the ring
// allocate. A failed parse files the sample under the empty label set, a
// failed key copy leaves an unfindable series, a failed ring refuses the
// sample.
TEST_F(Sweep, AppendNewSeries) {
    int64_t base = alloc_live_bytes();
    vorlume_db *db = vorlume_create(16, 8);
    ASSERT_EQ(vorlume_append(db, "up", "{\"job\":\"web\"}", 1000, 1), 0);
    int rc = 0;
    bool saw_ring = false, saw_unlabelled = false, saw_keyless = false;
    auto reset = [&] {
        vorlume_free(db);
        EXPECT_EQ(alloc_live_bytes(), base);
        db = vorlume_create(16, 8);
        ASSERT_EQ(vorlume_append(db, "up", "{\"job\":\"web\"}", 1000, 1), 0);
        set_error("");
    };
    uint64_t runs = alloc_sweep(
        [&] { rc = vorlume_append(db, "up", "{\"job\":\"api\",\"code\":\"500\"}", 2000, 2); },
        [&](uint64_t k) {
            SCOPED_TRACE(k);
            if (rc == -1) {
                saw_ring = true;
                EXPECT_STREQ(vorlume_last_error(), k_ring_msg);
                EXPECT_EQ(db->series_count, 1u);
                expect_consistent(db, 1);
            } else {
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(db->series_count, 2u);
                const series_t &s = db->series[1];
                EXPECT_EQ(s.count, 1u);
                if (!s.key) saw_keyless = true;
                if (!strcmp(s.labels_json, "{}")) saw_unlabelled = true;
                else EXPECT_STREQ(s.labels_json, "{\"code\":\"500\",\"job\":\"api\"}");
                EXPECT_STREQ(vorlume_last_error(), "");
                expect_consistent(db, 2);
            }
            expect_usable(db);
            reset();
        });
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(db->series[1].labels_json, "{\"code\":\"500\",\"job\":\"api\"}");
    EXPECT_TRUE(saw_ring && saw_unlabelled && saw_keyless);
    vorlume_free(db);
    EXPECT_EQ(alloc_live_bytes(), base);
    report("append, new series", runs);
}

// Appending to an existing series allocates only the labels parse; when
// that fails the sample goes to the unlabelled series of the name.
TEST_F(Sweep, AppendExistingSeries) {
    vorlume_db *db = vorlume_create(16, 8);
    const char *labels = "{\"job\":\"api\",\"code\":\"500\"}";
    ASSERT_EQ(vorlume_append(db, "up", labels, 1000, 1), 0);
    int64_t base = alloc_live_bytes();
    int rc = 0;
    uint64_t runs = alloc_sweep([&] { rc = vorlume_append(db, "up", labels, 2000, 2); },
                                [&](uint64_t k) {
                                    SCOPED_TRACE(k);
                                    ASSERT_EQ(rc, 0);
                                    ASSERT_EQ(db->series_count, 2u);
                                    EXPECT_STREQ(db->series[1].labels_json, "{}");
                                    EXPECT_EQ(db->series[0].count, 1u);
                                    expect_consistent(db, 2);
                                    vorlume_clear(db);
                                    ASSERT_EQ(vorlume_append(db, "up", labels, 1000, 1), 0);
                                    EXPECT_EQ(alloc_live_bytes(), base);
                                });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(db->series_count, 1u);
    EXPECT_EQ(db->series[0].count, 2u);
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

}  // namespace
