// The server's store under many threads: queries through the engine side
// by side with ingestion must only ever see whole documents, and listings
// must follow the writes. Run under ThreadSanitizer by the test command as
// well.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "promql/engine.h"
#include "ops/stats.h"
#include "storage/catalog.h"
#include "storage/datadir.h"
#include "storage/store.h"

using namespace vs;

namespace {

constexpr int kSeries = 16;
constexpr int64_t kT0 = 1700000000000;

// A snapshot document setting every series m{i="0".."15"} to k.
std::string document(int k) {
    std::string doc = "{\"metrics\":[";
    for (int i = 0; i < kSeries; i++) {
        if (i) doc += ',';
        doc += "{\"name\":\"m\",\"labels\":{\"i\":\"" + std::to_string(i) + "\"},\"value\":" + std::to_string(k) +
               "}";
    }
    return doc + "]}";
}

// Evaluates a query as the query endpoints do: loaded under the store's
// shared lock, run after it.
bool evaluate(Store &store, std::unique_ptr<promql::Query> query, promql::Result *result) {
    promql::QueryError error;
    return query && query->execute(store.engine_access(), result, &error);
}

// The values of an instant vector's elements at t, or {"unreadable"}.
std::vector<double> values_at(Store &store, const char *expr, int64_t t) {
    promql::QueryError error;
    promql::Result result;
    if (!evaluate(store, promql::Query::instant(expr, t, promql::EngineOptions{}, &error), &result) ||
        result.type != promql::ValueType::vector)
        return {-1};
    std::vector<double> out;
    for (const promql::Series &s : result.series) out.push_back(s.points.empty() ? -1 : s.points[0].v);
    return out;
}

// The points of a range query's one series.
size_t range_points(Store &store, const char *expr, int64_t start, int64_t end, int64_t step) {
    promql::QueryError error;
    promql::Result result;
    if (!evaluate(store, promql::Query::range(expr, start, end, step, promql::EngineOptions{}, &error), &result) ||
        result.series.size() != 1)
        return 0;
    return result.series[0].points.size();
}

TEST(Store, ReadersSeeWholeDocumentsWhileOneWrites) {
    Store store;
    std::string error;
    ASSERT_TRUE(store.open(64, 32, &error)) << error;
    ASSERT_EQ(store.ingest(document(0).c_str(), kT0).samples, kSeries);

    constexpr int kDocuments = 150;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread writer([&] {
        for (int k = 1; k <= kDocuments; k++) store.ingest(document(k).c_str(), kT0 + k * 1000);
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++) {
        readers.emplace_back([&, r] {
            int last = 0;
            while (!done.load() || last < kDocuments) {
                // At the newest document's time: the lookback sees each
                // series' newest sample.
                std::vector<double> v = values_at(store, "m", kT0 + kDocuments * 1000);
                // One document sets every series: all values are the same k,
                // and k never goes back.
                int k = v.size() == kSeries ? static_cast<int>(v[0]) : -1;
                for (double value : v) torn += value != v[0];
                torn += v.size() != kSeries || k < last;
                last = k;
                StoreCounts c = store.counts();
                torn += c.samples % kSeries != 0;
                if (r == 0) torn += range_points(store, "sum(m)", kT0, kT0 + 200000, 1000) == 0;
                if (r == 1) torn += store.label_values("i").find("\"15\"") == std::string::npos;
                reads++;
            }
        });
    }
    writer.join();
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(reads.load(), 4);
    StoreCounts c = store.counts();
    EXPECT_EQ(c.samples, uint64_t{kSeries} * (kDocuments + 1));
    EXPECT_EQ(values_at(store, "m", kT0 + kDocuments * 1000), std::vector<double>(kSeries, kDocuments));
}

// Remote-write appends by pairs (new series among them) while readers list
// series, names and values from the series' views and read series back:
// every reader sees whole series, and as many as were made before it read.
TEST(Store, ViewReadersBesideAppendsByPairs) {
    Store store;
    std::string error;
    ASSERT_TRUE(store.open(512, 8, &error)) << error;
    constexpr int kBatches = 60;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (int b = 0; b < kBatches; b++) {
            std::vector<SeriesRecord> batch;
            for (int i = 0; i < 8; i++)
                batch.push_back({{{"__name__", "w"}, {"batch", std::to_string(b)}, {"i", std::to_string(i)}},
                                 {{kT0 + b, 1.0}, {kT0 + b + 1, 2.0}}});
            torn += store.append_series(batch).stored != 16;
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&, r] {
            size_t last = 0;
            while (!done.load()) {
                SeriesFilter filter;
                std::string refusal;
                read_selectors(Form{{"match[]", "w"}}, &filter, &refusal);
                bool cut = false;
                if (r == 0) {
                    // Every series listed holds its three labels.
                    std::string data = store.promql_read(
                        [&](StoreSeriesSource &source) { return series_data(source, filter, 0, &cut); });
                    size_t n = 0;
                    for (size_t at = data.find("\"batch\""); at != std::string::npos;
                         at = data.find("\"batch\"", at + 1))
                        n++;
                    torn += n < last || (n > 0 && data.find("{\"__name__\":\"w\",\"batch\"") == std::string::npos);
                    last = n;
                } else if (r == 1) {
                    std::string names = store.promql_read(
                        [&](StoreSeriesSource &source) { return label_names_data(source, filter, 0, &cut); });
                    torn += names != "[]" && names != "[\"__name__\",\"batch\",\"i\"]";
                } else {
                    std::vector<SeriesRecord> back;
                    std::string why;
                    torn += !store.read_series(RemoteQuery{0, INT64_MAX, {{promql::MatchOp::eq, "__name__", "w"}}},
                                               &back, &why);
                    for (const SeriesRecord &rs : back) torn += rs.labels.size() != 3 || rs.samples.size() != 2;
                    torn += back.size() < last;
                    last = back.size();
                }
            }
        });
    }
    writer.join();
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(store.counts().series, uint32_t{kBatches * 8});
}

TEST(Store, ListingsFollowTheWrites) {
    Store store;
    std::string error;
    ASSERT_TRUE(store.open(64, 32, &error)) << error;
    EXPECT_EQ(store.label_names(), "{\"status\":\"success\",\"data\":[]}");
    ASSERT_EQ(
        store.ingest("{\"metrics\":[{\"name\":\"up\",\"labels\":{\"job\":\"a\"},\"value\":1}]}", kT0).samples, 1);
    EXPECT_EQ(store.label_names(), "{\"status\":\"success\",\"data\":[\"__name__\",\"job\"]}");
    EXPECT_EQ(store.label_values("job"), "{\"status\":\"success\",\"data\":[\"a\"]}");
    ASSERT_EQ(
        store.ingest("{\"metrics\":[{\"name\":\"up\",\"labels\":{\"job\":\"b\"},\"value\":1}]}", kT0).samples, 1);
    EXPECT_EQ(store.label_values("job"), "{\"status\":\"success\",\"data\":[\"a\",\"b\"]}");
}

// A query reads its selection and then its series' samples in separate
// holds of the store; a checkpoint written in between (the background's
// periodic one) changes nothing the query selected.
struct CheckpointBetweenReads : promql::SourceAccess {
    Store &store;
    DataDir &dir;
    int reads = 0;
    CheckpointBetweenReads(Store &s, DataDir &d) : store(s), dir(d) {}
    void read(const std::function<void(promql::SeriesSource &)> &fn) override {
        if (reads++ == 1) {
            EXPECT_TRUE(dir.checkpoint("periodic"));
        }
        store.engine_access().read(fn);
    }
};

TEST(Store, QueryReadsOnAcrossACheckpoint) {
    namespace fs = std::filesystem;
    const fs::path where = fs::temp_directory_path() /
                           ("vorlume-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                            "-" + std::to_string(time(nullptr)));
    fs::remove_all(where);
    {
        Store store;
        std::string error;
        ASSERT_TRUE(store.open(64, 32, &error)) << error;
        DiskCounters counters;
        DataDirConfig config;
        config.dir = where.string();
        config.limits = FileLimits{64, 32};
        DataDir dir(store, counters, config);
        ASSERT_TRUE(dir.open(&error)) << error;
        dir.load();
        ASSERT_EQ(store.ingest(document(7).c_str(), kT0).samples, kSeries);
        for (bool range : {false, true}) {
            CheckpointBetweenReads access(store, dir);
            promql::QueryError qerror;
            auto query = range
                             ? promql::Query::range("m", kT0 - 60000, kT0, 15000, promql::EngineOptions{}, &qerror)
                             : promql::Query::instant("m", kT0, promql::EngineOptions{}, &qerror);
            promql::Result result;
            ASSERT_TRUE(query && query->execute(access, &result, &qerror)) << qerror.message;
            EXPECT_GE(access.reads, 2);
            EXPECT_EQ(result.series.size(), size_t{kSeries}) << (range ? "range" : "instant");
        }
        dir.close();
    }
    fs::remove_all(where);
}

// What the store hands its journal: the appends it will make, every time
// resolved, texts and pairs as its append takes them; nothing for a
// document it refuses; and nothing applied when the journal refuses.
struct RecordingJournal : Journal {
    std::vector<std::string> records;  // "name labels ts value" per append; pairs as {"k":"v",...}
    bool refuse = false;
    bool record_appends(const AppendBatch &batch, std::string *why) override {
        if (refuse) {
            *why = "refused";
            return false;
        }
        for (const AppendBatch::Sample &p : batch.samples()) {
            const AppendBatch::Series &s = batch.series()[p.series];
            EXPECT_GT(p.ts_ms, 0);
            std::string labels = s.pairs ? "{" : batch.labels(s);
            if (s.pairs) {
                AppendBatch::each_pair(batch.labels_bytes(s), s.pair_count,
                                       [&](std::string_view k, std::string_view v) {
                                           labels += (labels.size() > 1 ? ",\"" : "\"") + std::string(k) +
                                                     "\":\"" + std::string(v) + "\"";
                                       });
                labels += "}";
            }
            records.push_back(std::string(batch.name(s)) + " " + labels + " " + std::to_string(p.ts_ms) + " " +
                              std::to_string(p.value));
        }
        return true;
    }
};

TEST(Store, JournalGetsTheAppendsAsTheStoreMakesThem) {
    Store store;
    std::string error;
    ASSERT_TRUE(store.open(8, 16, &error)) << error;
    RecordingJournal journal;
    store.set_journal(&journal);
    const int64_t before = static_cast<int64_t>(time(nullptr)) * 1000;
    IngestResult r = store.ingest(
        "[{\"name\":\"a\",\"value\":1},{\"name\":\"b\",\"timestamp_ms\":0,\"value\":2},"
        "{\"name\":\"c\",\"timestamp_ms\":5,\"labels\":{\"k\":\"v\"},\"value\":3}]",
        kT0);
    ASSERT_EQ(r.samples, 3);
    ASSERT_EQ(journal.records.size(), 3u);
    EXPECT_EQ(journal.records[0], "a {} " + std::to_string(kT0) + " 1.000000");
    const int64_t stamped = std::stoll(journal.records[1].substr(5));
    EXPECT_GE(stamped, before);  // an entry's time of 0 is the clock's, resolved before logging
    EXPECT_EQ(journal.records[2], "c {\"k\":\"v\"} 5 3.000000");

    // A document that does not read is refused before the journal sees it.
    EXPECT_EQ(store.ingest("[{\"name\":", kT0).samples, -1);
    EXPECT_EQ(store.ingest("", kT0).samples, -1);
    // A remote-write name is logged up to a NUL, as the store takes it.
    SeriesRecord nul;
    nul.labels = {{"__name__", std::string("nu\0evil", 7)}, {"k", "x"}};
    nul.samples = {{kT0, 4.0}, {0, 5.0}};
    EXPECT_EQ(store.append_series({nul}).stored, 2u);
    ASSERT_EQ(journal.records.size(), 5u);
    EXPECT_EQ(journal.records[3], "nu {\"k\":\"x\"} " + std::to_string(kT0) + " 4.000000");
    EXPECT_GE(std::stoll(journal.records[4].substr(12)), before);

    // Refused by the journal: nothing is applied.
    journal.refuse = true;
    const uint64_t samples = store.counts().samples;
    IngestResult refused = store.ingest("[{\"name\":\"d\",\"value\":1}]", kT0);
    EXPECT_TRUE(refused.unavailable);
    EXPECT_EQ(refused.error, "refused");
    EXPECT_EQ(store.counts().samples, samples);
    store.set_journal(nullptr);
}

}  // namespace
