// Soak: random appends over a full table with small rings, interleaved with
// instant and range queries, label listings and clears, checked against a
// model of which identities have series. The invariants hold throughout,
// and the live heap is exactly the empty store plus the keys, rings and
// label index of the series present: nothing accumulates.
//
// VORLUME_SOAK_OPS sets the number of operations (200000 by default;
// 10000000 for the long run), VORLUME_SOAK_SEED the random seed.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_hook.h"
#include "internal.h"

namespace {

uint64_t env_u64(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

bool is_success(const char *answer) {
    static const char head[] = "{\n    \"status\": \"success\",";
    return strncmp(answer, head, sizeof head - 1) == 0;
}

// Live bytes beyond the empty store: the response buffer, every series'
// key and ring, and the label index's records, slots and postings lists.
int64_t owned_bytes(const vorlume_db *db) {
    int64_t n = alloc_usable_size(db->result_buf);
    for (uint32_t i = 0; i < db->series_count; i++)
        n += alloc_usable_size(db->series[i].key) + alloc_usable_size(db->series[i].samples) +
             alloc_usable_size(db->series[i].labels) +
             (db->series[i].raw_labels != db->series[i].labels_json ? alloc_usable_size(db->series[i].raw_labels)
                                                                    : 0);
    const label_index_t &ix = db->index;
    n += alloc_usable_size(ix.terms) + alloc_usable_size(ix.slots);
    for (uint32_t t = 0; t < ix.term_count; t++)
        if (ix.terms[t].cap) n += alloc_usable_size(ix.terms[t].postings.many);
    return n;
}

TEST(Soak, RandomAppendsQueriesAndClearsOverAFullTable) {
    const uint64_t ops = env_u64("VORLUME_SOAK_OPS", 200000);
    const uint64_t seed = env_u64("VORLUME_SOAK_SEED", 20240601);
    const uint32_t max_series = 1024, ring = 4, identities = 1536, names = 12;
    const int64_t T0 = 1717243200000;
    const bool heap = alloc_hook_available();
    RecordProperty("ops", std::to_string(ops));
    RecordProperty("seed", std::to_string(seed));

    // Every text the loop uses exists before the baseline is taken. Half of
    // the identities spell their labels in the other member order.
    std::vector<std::string> metric(names), labels(identities), queries;
    for (uint32_t n = 0; n < names; n++) metric[n] = "soak_" + std::to_string(n);
    for (uint32_t id = 0; id < identities; id++) {
        std::string a = "\"id\":\"" + std::to_string(id) + "\"",
                    b = "\"shard\":\"" + std::to_string(id % 7) + "\"";
        labels[id] = id % 2 ? "{" + a + "," + b + "}" : "{" + b + "," + a + "}";
    }
    for (uint32_t n = 0; n < names; n++) {
        queries.push_back(metric[n] + "{shard=\"3\"}");
        queries.push_back("sum(rate(" + metric[n] + "[1m]))");
        queries.push_back("max(irate(" + metric[n] + "{shard!=\"1\"}[5m]))");
    }
    std::vector<int64_t> series_of(identities, -1);  // the model: identity -> series index
    std::vector<uint32_t> created_from;              // series index -> identity
    created_from.reserve(max_series);
    std::mt19937_64 rng(seed);

    vorlume_db *db = vorlume_create(max_series, ring);
    ASSERT_TRUE(db);
    const int64_t empty_store = alloc_live_bytes() - owned_bytes(db);
    char why[640];
    uint64_t total = 0, refused = 0, clears = 0, answers = 0;
    int64_t ts = T0;

    auto check = [&](uint64_t i) {
        ASSERT_EQ(check_invariants(db, total, why, sizeof why), 0) << "op " << i << ": " << why;
        ASSERT_EQ(db->series_count, created_from.size()) << "op " << i;
        if (heap) {
            ASSERT_EQ(alloc_live_bytes(), empty_store + owned_bytes(db)) << "op " << i;
        }
    };

    for (uint64_t i = 0; i < ops; i++) {
        // Per 100000 operations: 99000 appends, 800 queries, 195 listings and
        // 5 clears, so the table is full most of the time.
        uint32_t r = (uint32_t)(rng() % 100000);
        if (r < 99000) {
            uint32_t id = (uint32_t)(rng() % identities);
            ts += (int64_t)(rng() % 3) * 1000 - (rng() % 64 == 0 ? 5000 : 0);  // now and then out of order
            double value = rng() % 128 == 0 ? NAN : (double)(rng() % 1000);
            int rc = vorlume_append(db, metric[id % names].c_str(), labels[id].c_str(), ts, value);
            if (series_of[id] < 0 && created_from.size() == max_series) {
                ASSERT_EQ(rc, -1) << "op " << i;
                ASSERT_STREQ(vorlume_last_error(), "series table full");
                refused++;
                continue;
            }
            ASSERT_EQ(rc, 0) << "op " << i << ": " << vorlume_last_error();
            total++;
            if (series_of[id] < 0) {
                series_of[id] = (int64_t)created_from.size();
                created_from.push_back(id);
            }
            const series_t &s = db->series[series_of[id]];
            ASSERT_EQ(s.samples[s.head].ts_ms, ts) << "op " << i;
        } else if (r < 99800) {
            const std::string &q = queries[rng() % queries.size()];
            const char *a = rng() % 2 ? vorlume_query(db, q.c_str(), ts)
                                      : vorlume_query_range(db, q.c_str(), ts - 60000, ts, 15000);
            ASSERT_TRUE(is_success(a)) << q << ": " << a;
            answers++;
        } else if (r < 99995) {
            const char *a = rng() % 2 ? vorlume_get_label_names(db) : vorlume_get_label_values(db, "shard");
            ASSERT_TRUE(is_success(a)) << a;
            answers++;
        } else {
            vorlume_clear(db);
            for (uint32_t id : created_from) series_of[id] = -1;
            created_from.clear();
            total = 0;
            clears++;
            check(i);
        }
        if (i % 20000 == 0) check(i);
    }
    check(ops);
    RecordProperty("clears", std::to_string(clears));
    EXPECT_GT(clears, 0u);
    EXPECT_GT(refused, 0u);  // the table was full often enough to refuse new identities
    EXPECT_GT(answers, 0u);
    vorlume_free(db);
}

}  // namespace
