// The server's store under many threads: readers side by side with
// ingestion must only ever see whole documents, listings must follow the
// writes, and a huge answer's buffer must be given back. Run under
// ThreadSanitizer by the test command as well.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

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

// The value texts of an instant answer's elements, or {"unreadable"}.
std::vector<std::string> values_of(const std::string &answer) {
    std::vector<std::string> out;
    yyjson_doc *doc = yyjson_read(answer.data(), answer.size(), 0);
    yyjson_val *result = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "data"), "result");
    if (!doc || !yyjson_is_arr(result)) out.push_back("unreadable");
    size_t i, n;
    yyjson_val *el;
    yyjson_arr_foreach(result, i, n, el) {
        const char *v = yyjson_get_str(yyjson_arr_get(yyjson_obj_get(el, "value"), 1));
        out.push_back(v ? v : "missing");
    }
    yyjson_doc_free(doc);
    return out;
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
                std::vector<std::string> v = values_of(store.query("m", INT64_MAX));
                // One document sets every series: all values are the same k,
                // and k never goes back.
                int k = v.size() == kSeries ? std::atoi(v[0].c_str()) : -1;
                for (const std::string &text : v) torn += text != v[0];
                torn += v.size() != kSeries || k < last;
                last = k;
                StoreCounts c = store.counts();
                torn += c.samples % kSeries != 0;
                bool too_many = false;
                if (r == 0)
                    torn += store.query_range("sum(m)", kT0, kT0 + 200000, 1000, UINT64_MAX, &too_many)
                                .find("\"values\"") == std::string::npos;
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
    EXPECT_EQ(values_of(store.query("m", INT64_MAX)),
              std::vector<std::string>(kSeries, std::to_string(kDocuments)));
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

// The buffer a request thread writes its answers into is kept between
// answers, except after one that grew it past what is kept.
TEST(Store, HugeAnswerBufferIsGivenBack) {
    Store store;
    std::string error;
    ASSERT_TRUE(store.open(64, 32, &error)) << error;
    ASSERT_EQ(store.ingest(document(1).c_str(), kT0).samples, kSeries);
    std::string small = store.query("m", INT64_MAX);
    const uint64_t kept = Store::thread_buffer_bytes();
    EXPECT_GT(kept, small.size());
    EXPECT_LE(kept, kKeepAnswerBytes);
    // 16 series of 20000 points, about 20 bytes each: beyond what is kept.
    bool too_many = false;
    std::string huge = store.query_range("m", kT0, kT0 + 19999 * 1000, 1000, UINT64_MAX, &too_many);
    EXPECT_GT(huge.size(), kKeepAnswerBytes);
    EXPECT_EQ(huge.compare(0, 21, "{\"status\":\"success\",\""), 0);
    EXPECT_EQ(Store::thread_buffer_bytes(), 0u);
    EXPECT_EQ(store.query("m", INT64_MAX), small);
    EXPECT_LE(Store::thread_buffer_bytes(), kKeepAnswerBytes);
}

// What the store hands its journal: the appends it will make, every time
// resolved, texts as its append takes them; nothing for a document it
// refuses; and nothing applied when the journal refuses.
struct RecordingJournal : Journal {
    std::vector<std::string> records;  // "name labels ts value" per append
    bool refuse = false;
    bool record_appends(const AppendBatch &batch, std::string *why) override {
        if (refuse) {
            *why = "refused";
            return false;
        }
        for (const AppendBatch::Sample &p : batch.samples()) {
            const AppendBatch::Series &s = batch.series()[p.series];
            EXPECT_GT(p.ts_ms, 0);
            records.push_back(std::string(batch.name(s)) + " " + batch.labels(s) + " " + std::to_string(p.ts_ms) +
                              " " + std::to_string(p.value));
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
    RemoteSeries nul;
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
