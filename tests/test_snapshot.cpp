// Snapshot ingestion: document forms, metric entries, machine sections.
#include <math.h>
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

// Each test builds its own store, so series and samples cannot carry over between cases. The first
// argument caps the number of distinct series: with 3, a fourth name is refused with "series table
// full". The ring argument is passed just by the allocation test.
Db make_db(uint32_t max_series = 0, uint32_t ring = 0) { return Db(vorlume_create(max_series, ring)); }

// Linear scan that compares labels as text, so callers must pass the stored form: keys sorted, no
// spaces, values as strings. {"b":"2","a":"1"} would find nothing even though the series exists as
// {"a":"1","b":"2"}. The result points into the store's own table and is null when no row matches,
// which several tests use to prove absence.
const series_t *find(const vorlume_db *db, const std::string &name, const std::string &labels) {
    for (uint32_t i = 0; i < db->series_count; i++)
        if (name == db->series[i].name && labels == db->series[i].labels_json) return &db->series[i];
    return nullptr;
}

// Index 0 of ring_index is the latest sample and index 1 the one before it. The series must hold
// at least one sample, and the reference points into the ring, so read it before the store is
// cleared or written again.
const sample_t &newest(const series_t *s) { return s->samples[ring_index(s, 0)]; }

// "name labels" of every series, in table order.
std::vector<std::string> table(const vorlume_db *db) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < db->series_count; i++)
        out.push_back(std::string(db->series[i].name) + " " + db->series[i].labels_json);
    return out;
}

// One row per line, streamed into assertion messages so that a failed lookup shows which labels
// were really stored.
std::string dump(const vorlume_db *db) {
    std::string out;
    for (const std::string &row : table(db)) out += row + "\n";
    return out;
}

// The strings of a label answer's "data" array; "{}" gives none.
std::vector<std::string> answer_data(const char *answer) {
    // The strings are copied into the vector because yyjson_get_str returns memory owned by the
    // document, which is freed before the return. An answer without "data" yields a null value,
    // for which yyjson gives an empty iterator, so the loop does not run.
    std::vector<std::string> out;
    yyjson_doc *doc = yyjson_read(answer, strlen(answer), 0);
    yyjson_val *data = yyjson_obj_get(yyjson_doc_get_root(doc), "data");
    yyjson_arr_iter it = yyjson_arr_iter_with(data);
    while (yyjson_val *v = yyjson_arr_iter_next(&it)) out.push_back(yyjson_get_str(v));
    yyjson_doc_free(doc);
    return out;
}

// 2^64 as a double. Doubles just below it are 2048 apart, so k2To64 - 1 and k2To64 - 2 both round
// back to 2^64; the rows using them expect exactly that stored value.
constexpr double k2To64 = 18446744073709551616.0;

// ----------------------------------------------------------- document forms

TEST(Ingest, RefusesMissingOrMalformedTextAndKeepsTheStore) {
    // Two refusals are told apart: a null store, null text or zero-length text gives the first
    // message, while text that reaches the parser and fails gives the second. Whitespace alone
    // belongs to the second group.
    const char *empty = "vorlume_ingest_snapshot_json: empty or invalid json parameter";
    const char *parse = "vorlume_ingest_snapshot_json: json parse failed";
    // 100000 open brackets with no close: malformed, and deep enough to show that nesting ends in
    // an ordinary parse error. The table below keeps its c_str(), so the string has to outlive the
    // loop.
    const std::string deep_open(100000, '[');
    struct Case {
        bool null_db;
        const char *text;
        const char *msg;
    } cases[] = {
        {true, "[]", empty},
        {false, nullptr, empty},
        {false, "", empty},
        {false, " \n\t ", parse},
        {false, "[{\"name\":\"x\"}", parse},               // truncated
        {false, "{\"metrics\":[]} []", parse},             // content after the value
        {false, "[{\"name\":\"x\",}]", parse},             // trailing comma
        {false, "\xEF\xBB\xBF[{\"name\":\"x\"}]", parse},  // byte order mark
        {false, "[{\"name\":\"\xFF\"}]", parse},           // invalid UTF-8
        {false, "/* c */ []", parse},
        {false, "[{\"name\":\"x\",\"value\":NaN}]", parse},
        {false, deep_open.c_str(), parse},
    };
    for (const auto &c : cases) {
        // The text is shortened because one case is 100000 characters long, and null is replaced
        // since a std::string cannot be built from it.
        SCOPED_TRACE(c.text ? std::string(c.text).substr(0, 40) : "(null)");
        Db db = make_db();
        // A sample stored beforehand gives the refusal something to damage; the checks at the end
        // of the loop want the same single series, single sample and value 7.0.
        ASSERT_EQ(vorlume_append(db.get(), "kept", "{\"a\":\"1\"}", 1000, 7.0), 0);
        // Emptying the error first means the message compared below must come from the ingest
        // call. The null store case passes the valid text "[]", so the store alone is the cause of
        // that refusal.
        set_error("");
        EXPECT_EQ(vorlume_ingest_snapshot_json(c.null_db ? nullptr : db.get(), c.text, 5), -1);
        EXPECT_STREQ(vorlume_last_error(), c.msg);
        EXPECT_EQ(db->series_count, 1u);
        EXPECT_EQ(db->total_samples, 1u);
        EXPECT_EQ(newest(&db->series[0]).value, 7.0);
    }
}

TEST(Ingest, DocumentsWithoutReadingsStoreNothingAndReportNothing) {
    std::string deep;  // 5000 nested arrays inside a root array: elements that are not entries
    // The array below takes deep.c_str(), so the string must be complete before the array is
    // built; appending later could move its buffer.
    for (int i = 0; i < 5000; i++) deep += '[';
    for (int i = 0; i < 5000; i++) deep += ']';
    const char *docs[] = {
        "0",
        "-2.5",
        "\"text\"",
        "true",
        "false",
        "null",
        "[]",
        "{}",
        "[1, \"a\", [], {}, null, true]",
        "{\"metrics\": {\"name\": \"x\"}}",
        "{\"cpu\": [], \"memory\": [1], \"disks\": {}, \"network\": {\"name\": \"x\"}, \"system\": \"up\"}",
        "[{\"cpu\": {}, \"memory\": {}, \"system\": {}}]",  // sections only count in a root object
        "{\"metrics\": [{}], \"unknown\": {\"cpu\": {}}}",
        deep.c_str(),
    };
    for (const char *doc : docs) {
        SCOPED_TRACE(std::string(doc).substr(0, 60));
        Db db = make_db();
        // A message is planted rather than cleared: a call that returns 0 must leave the earlier
        // error in place, so callers have to look at the return value before reading the error
        // text.
        set_error("earlier failure");
        EXPECT_EQ(vorlume_ingest_snapshot_json(db.get(), doc, 5), 0);
        EXPECT_EQ(db->series_count, 0u);
        EXPECT_STREQ(vorlume_last_error(), "earlier failure");
    }
}

TEST(Ingest, EntriesComeFirstThenSectionsInFixedOrder) {
    Db db = make_db();
    // The members are written in the reverse of the storage order, so a reader that followed
    // document order would fail. The second "metrics" array checks that a repeated member is
    // ignored and not merged.
    const char *doc = R"({"system": {}, "network": [{}], "disks": [{}], "memory": {}, "cpu": {},
                          "metrics": [{"name": "first"}], "metrics": [{"name": "ignored"}]})";
    // The terms are one entry, then cpu, memory, disk, network and system readings, 30 in total.
    // The indexes below are running sums: memory starts at 2, disks at 2 + 8 = 10, network at 17
    // and system at 24.
    EXPECT_EQ(vorlume_ingest_snapshot_json(db.get(), doc, 5), 1 + 1 + 8 + 7 + 7 + 6);
    std::vector<std::string> t = table(db.get());
    ASSERT_EQ(t.size(), 30u);
    EXPECT_EQ(t[0], "first {}");
    EXPECT_EQ(t[1], "windows_cpu_total_usage_percent {}");
    EXPECT_EQ(t[2], "windows_os_physical_memory_free_bytes {}");
    EXPECT_EQ(t[10], "windows_logical_disk_size_bytes {\"volume\":\"C:\"}");
    EXPECT_EQ(t[17], "windows_net_bytes_recv_sec {\"nic\":\"eth0\"}");
    EXPECT_EQ(t[24], "windows_system_system_up_time {}");
    EXPECT_EQ(find(db.get(), "ignored", "{}"), nullptr);
}

TEST(Ingest, FirstOccurrenceOfAMemberCounts) {
    Db db = make_db();
    const char *doc = R"({"memory": {"cache_bytes": 1, "cache_bytes": 2},
                          "memory": {"cache_bytes": 3},
                          "disks": [{"name": "D:", "name": "E:", "free_bytes": 4, "free_bytes": 5}]})";
    // 15 is 8 memory readings plus 7 for the one disk. Reading the second "memory" object too
    // would make it 23, and a last-wins lookup would give 3.0 for the cache and file the disk
    // under E:.
    EXPECT_EQ(vorlume_ingest_snapshot_json(db.get(), doc, 5), 15);
    EXPECT_EQ(newest(find(db.get(), "windows_memory_cache_bytes", "{}")).value, 1.0);
    EXPECT_EQ(newest(find(db.get(), "windows_logical_disk_free_bytes", "{\"volume\":\"D:\"}")).value, 4.0);
}

// ------------------------------------------------------------ metric entries

TEST(Ingest, MetricEntriesReadNameValueTimestampAndLabels) {
    // A marker, not a time: rows that use it are checked against a clock range instead of an exact
    // value. No row expects -1 to be stored.
    const int64_t kNow = -1;  // expected timestamp: the wall clock, in whole seconds
    // The label text comes to 608 characters. Being too long costs the entry its labels but not
    // its sample, which is stored under {}.
    const std::string long_labels = "{\"k\":\"" + std::string(600, 'v') + "\"}";
    // Each row is one entry ingested with call timestamp 777. A "name" that is not a string falls
    // back to "metric"; with neither usable, nothing is stored. A value that is not a number
    // becomes 0.0. "timestamp_ms" counts only as an integer: 5.0 is ignored and gives 777, whereas
    // an integer of zero or less asks for the clock. 9223372036854775808 is 2^63, which turns
    // negative as int64 and so takes the clock too.
    struct Case {
        std::string entry;
        const char *name;  // null: nothing stored
        const char *labels;
        int64_t ts;
        double value;
    } cases[] = {
        {R"({"name": "a", "metric": "b", "value": 1.5})", "a", "{}", 777, 1.5},
        {R"({"name": 7, "metric": "b", "value": 2})", "b", "{}", 777, 2.0},
        {R"({"name": "a", "name": "b"})", "a", "{}", 777, 0.0},
        {R"({"metric": null, "value": 1})", nullptr, nullptr, 0, 0},
        {R"({"name": ["a"], "metric": {"b": 1}})", nullptr, nullptr, 0, 0},
        {R"({"name": "v", "value": "3"})", "v", "{}", 777, 0.0},
        {R"({"name": "v", "value": true})", "v", "{}", 777, 0.0},
        {R"({"name": "v", "value": null})", "v", "{}", 777, 0.0},
        {R"({"name": "v", "value": 3})", "v", "{}", 777, 3.0},
        {R"({"name": "v", "value": -2})", "v", "{}", 777, -2.0},
        {R"({"name": "v", "value": 2e3})", "v", "{}", 777, 2000.0},
        {R"({"name": "v", "value": 18446744073709551615})", "v", "{}", 777, 1.8446744073709552e19},
        {R"({"name": "t", "timestamp_ms": 5})", "t", "{}", 5, 0.0},
        {R"({"name": "t", "timestamp_ms": 5.0})", "t", "{}", 777, 0.0},
        {R"({"name": "t", "timestamp_ms": 5e3})", "t", "{}", 777, 0.0},
        {R"({"name": "t", "timestamp_ms": "5"})", "t", "{}", 777, 0.0},
        {R"({"name": "t", "timestamp_ms": 0})", "t", "{}", kNow, 0.0},
        {R"({"name": "t", "timestamp_ms": -3})", "t", "{}", kNow, 0.0},
        {R"({"name": "t", "timestamp_ms": 9223372036854775808})", "t", "{}", kNow, 0.0},  // negative as int64
        {R"({"name": "l", "labels": {"b": "2", "a": "1"}})", "l", R"({"a":"1","b":"2"})", 777, 0.0},
        {R"({"name": "l", "labels": {"n": 5, "t": true}})", "l", R"({"n":"5","t":"true"})", 777, 0.0},
        {R"({"name": "l", "labels": {"q": "say \"hi\""}})", "l", R"({"q":"say \"hi\""})", 777, 0.0},
        {R"({"name": "l", "labels": "{\"a\":\"1\"}"})", "l", "{}", 777, 0.0},
        {R"({"name": "l", "labels": ["a", "1"]})", "l", "{}", 777, 0.0},
        {R"({"name": "l", "labels": )" + long_labels + "}", "l", "{}", 777, 0.0},  // cut at 511
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        Db db = make_db();
        // The clock is read on both sides of the call because the second may change in between.
        // Both bounds are inclusive, since a helper that returns whole seconds often gives the
        // same number twice.
        int64_t before = wall_clock_seconds_ms();
        int n = vorlume_ingest_snapshot_json(db.get(), ("[" + c.entry + "]").c_str(), 777);
        int64_t after = wall_clock_seconds_ms();
        // Nothing stored is not a failure here: the call returns 0, not -1, and no empty series is
        // left behind.
        if (!c.name) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(db->series_count, 0u);
            continue;
        }
        EXPECT_EQ(n, 1);
        const series_t *s = find(db.get(), c.name, c.labels);
        // Streams the whole table on failure, because the usual cause is a label text that differs
        // from the expected one.
        ASSERT_NE(s, nullptr) << dump(db.get());
        EXPECT_EQ(newest(s).value, c.value);
        if (c.ts == kNow) {
            EXPECT_GE(newest(s).ts_ms, before);
            EXPECT_LE(newest(s).ts_ms, after);
        } else {
            EXPECT_EQ(newest(s).ts_ms, c.ts);
        }
    }
}

TEST(Ingest, CallTimestampIsNowForZeroOrLessAndTakenOncePerCall) {
    for (int64_t ts : {0LL, -5LL}) {
        Db db = make_db();
        int64_t before = wall_clock_seconds_ms();
        // 7 is one entry plus the six system readings, so the check below covers both the entry
        // path and the section path.
        ASSERT_EQ(vorlume_ingest_snapshot_json(db.get(), R"({"metrics": [{"name": "a"}], "system": {}})", ts), 7);
        int64_t after = wall_clock_seconds_ms();
        int64_t t = newest(&db->series[0]).ts_ms;
        EXPECT_EQ(t % 1000, 0);
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
        // All samples are compared with the first one. If the clock were read per sample, a call
        // that crosses a second boundary would spread one snapshot over two timestamps.
        for (uint32_t i = 1; i < db->series_count; i++) EXPECT_EQ(newest(&db->series[i]).ts_ms, t);
    }
    Db db = make_db();
    // The smallest positive timestamp is taken literally as 1 ms; only zero and below are replaced
    // by the clock.
    ASSERT_EQ(vorlume_ingest_snapshot_json(db.get(), R"([{"name": "a"}])", 1), 1);
    EXPECT_EQ(newest(&db->series[0]).ts_ms, 1);
}

TEST(Ingest, RepeatedEntriesAreAllStoredAndLabelOrderDoesNotSplitSeries) {
    Db db = make_db();
    const char *doc = R"([{"name": "m", "labels": {"a": "1", "b": "2"}, "value": 1.0},
                          {"name": "m", "labels": {"b": "2", "a": "1"}, "value": 2.0}])";
    // Both entries land in one series because labels are sorted by key before the lookup. They
    // also share timestamp 900, which shows that equal timestamps do not overwrite each other:
    // index 0 holds 2.0 and index 1 still holds 1.0.
    EXPECT_EQ(vorlume_ingest_snapshot_json(db.get(), doc, 900), 2);
    ASSERT_EQ(db->series_count, 1u);
    const series_t &s = db->series[0];
    ASSERT_EQ(s.count, 2u);
    EXPECT_EQ(s.samples[ring_index(&s, 0)].value, 2.0);
    EXPECT_EQ(s.samples[ring_index(&s, 1)].value, 1.0);
    EXPECT_EQ(s.samples[ring_index(&s, 1)].ts_ms, 900);
}

TEST(Ingest, FailedAppendsAreSkippedAndTheRestStored) {
    // With room for three series, a, b and c fill the table. The empty name and d fail, then the
    // later a and b still succeed because their series exist: 5 stored, 2 failed.
    Db db = make_db(3);
    const char *doc = R"([{"name": "a"}, {"name": ""}, {"name": "b"}, {"name": "c"},
                          {"name": "d"}, {"name": "a"}, {"name": "b"}])";
    int32_t failed = -1;
    EXPECT_EQ(ingest_snapshot(db.get(), doc, 5, &failed), 5);
    EXPECT_EQ(failed, 2);  // the empty name and d
    // The message is from d, the last failure. The two successful appends after it do not clear
    // it, so a positive return can come with an error text.
    EXPECT_STREQ(vorlume_last_error(), "series table full");
    EXPECT_EQ(table(db.get()), (std::vector<std::string>{"a {}", "b {}", "c {}"}));
    // The failure count is written on a refused document as well, replacing the 2 left by the call
    // before. The two checks after it show that the refusal added no samples.
    EXPECT_EQ(ingest_snapshot(db.get(), "[", 5, &failed), -1);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(db->series[0].count, 2u);
    EXPECT_EQ(db->series[1].count, 2u);

    // An empty name is refused by the append, and only that entry is lost.
    Db other = make_db();
    EXPECT_EQ(vorlume_ingest_snapshot_json(other.get(), R"([{"name": ""}, {"name": "x"}])", 5), 1);
    EXPECT_STREQ(vorlume_last_error(), "vorlume_append: invalid parameters");

    // A table that fills inside a section keeps what came before and every
    // later sample of an existing series.
    Db sect = make_db(4);
    // Four of the eight memory readings fit and the other four are counted as failed. On the next
    // call the same four names are found again and take a second sample each, hence 8 samples in 4
    // series. "committed_bytes" is third in order, so it is among those kept.
    EXPECT_EQ(ingest_snapshot(sect.get(), R"({"memory": {}})", 5, &failed), 4);
    EXPECT_EQ(failed, 4);
    EXPECT_EQ(vorlume_ingest_snapshot_json(sect.get(), R"({"memory": {"committed_bytes": 9}})", 6), 4);
    EXPECT_EQ(sect->series_count, 4u);
    EXPECT_EQ(newest(find(sect.get(), "windows_memory_committed_bytes", "{}")).value, 9.0);
    EXPECT_EQ(sect->total_samples, 8u);
}

// ---------------------------------------------------------- machine sections

TEST(Sections, SmallDocumentCreates42SeriesInAppendOrder) {
    const std::string doc = example("small.json");
    // Stops here if the example could not be loaded; otherwise the failure would show up as a
    // confusing count mismatch further down.
    ASSERT_FALSE(doc.empty());
    const char *core0[] = {"0", "1"};
    std::vector<std::string> want = {"windows_cpu_total_usage_percent {}"};
    for (const char *c : core0) {
        std::string core = std::string("{\"core\":\"") + c + "\"";
        want.push_back("windows_cpu_usage_percent " + core + "}");
        // In this document just core 0 reports a frequency, and it is stored between the usage and
        // the mode times. That gives core 0 seven series and core 1 six; with the total, 14 of the
        // 42 come from cpu.
        if (strcmp(c, "0") == 0) want.push_back("windows_cpu_core_frequency_mhz " + core + "}");
        for (const char *mode : {"user", "system", "idle", "interrupt", "dpc"})
            want.push_back("windows_cpu_time_total " + core + ",\"mode\":\"" + mode + "\"}");
    }
    // The first two memory names have their own prefixes, os_ and cs_, so the list spells out
    // everything after "windows_" instead of adding "memory_" in the loop.
    for (const char *m : {"os_physical_memory_free_bytes", "cs_physical_memory_bytes", "memory_committed_bytes",
                          "memory_commit_limit_bytes", "memory_pool_paged_bytes", "memory_pool_nonpaged_bytes",
                          "memory_cache_bytes", "memory_load_percent"})
        want.push_back(std::string("windows_") + m + " {}");
    for (const char *m : {"size_bytes", "free_bytes", "read_bytes_sec", "write_bytes_sec", "reads_sec",
                          "writes_sec", "queue_length"})
        want.push_back(std::string("windows_logical_disk_") + m + " {\"volume\":\"C:\"}");
    for (const char *m : {"bytes_recv_sec", "bytes_sent_sec", "packets_recv_sec", "packets_sent_sec", "errors_in",
                          "errors_out", "is_up"})
        want.push_back(std::string("windows_net_") + m + " {\"nic\":\"Ethernet\"}");
    for (const char *m :
         {"system_up_time", "processes", "threads", "handle_count", "context_switches_sec", "system_calls_sec"})
        want.push_back(std::string("windows_system_") + m + " {}");

    Db db = make_db();
    EXPECT_EQ(vorlume_ingest_snapshot_json(db.get(), doc.c_str(), 1000), 42);
    // Comparing whole vectors checks order, spelling and the absence of extra series at once.
    // Changing the append order of a section breaks this test even when all values are right.
    EXPECT_EQ(table(db.get()), want);
    for (uint32_t i = 0; i < db->series_count; i++) EXPECT_EQ(newest(&db->series[i]).ts_ms, 1000);

    // A second snapshot adds samples to the same series.
    EXPECT_EQ(vorlume_ingest_snapshot_json(db.get(), doc.c_str(), 2000), 42);
    EXPECT_EQ(db->series_count, 42u);
    EXPECT_EQ(db->total_samples, 84u);
}

TEST(Sections, LargeDocumentStoresEveryReading) {
    const std::string doc = example("large.json");
    Db db = make_db();
    // 6 entries; 1 + 32 * 7 cpu readings (every core reports a frequency),
    // 8 memory, 4 * 7 disk, 3 * 7 adapter and 6 system readings.
    const int want = 6 + 1 + 32 * 7 + 8 + 4 * 7 + 3 * 7 + 6;
    EXPECT_EQ(vorlume_ingest_snapshot_json(db.get(), doc.c_str(), 1000), want);
    // As many series as samples means no two readings of the document share a name and label set.
    // The allocation test at the end relies on the same total, 294.
    EXPECT_EQ(db->series_count, (uint32_t)want);
    // Indexes 5 and 6 sit on either side of the border between the six entries and the first cpu
    // reading.
    EXPECT_STREQ(db->series[5].name, "agent_build_info");
    EXPECT_STREQ(db->series[6].name, "windows_cpu_total_usage_percent");
    // Every section reading carries a plausible non-default value of its kind.
    EXPECT_GT(newest(find(db.get(), "windows_cs_physical_memory_bytes", "{}")).value, 1e9);
    EXPECT_GT(newest(find(db.get(), "windows_cpu_time_total", R"({"core":"31","mode":"idle"})")).value, 0.0);
    EXPECT_GT(newest(find(db.get(), "windows_logical_disk_queue_length", R"({"volume":"D:"})")).value, 0.0);
    EXPECT_EQ(newest(find(db.get(), "windows_net_is_up", R"({"nic":"Ethernet 2"})")).value, 1.0);
}

// The values index per_doc in the member test below, so the order here and the order of that array
// must change together.
enum Where { CPU, CORE, MEMORY, DISK, NIC, SYSTEM };

// The document holding one section member (or none) at its place.
std::string section_doc(Where w, const std::string &member) {
    // The comma is added only for a non-empty member, and each template already opens its object
    // with one member, so the result is valid JSON either way. For core, disk and network that
    // first member is also the identity that section_labels expects.
    std::string m = member.empty() ? "" : ", " + member;
    switch (w) {
    case CPU: return R"({"cpu": {"_": 0)" + m + "}}";
    case CORE: return R"({"cpu": {"cores": [{"core": 3)" + m + "}]}}";
    case MEMORY: return R"({"memory": {"_": 0)" + m + "}}";
    case DISK: return R"({"disks": [{"name": "D:")" + m + "}]}";
    case NIC: return R"({"network": [{"name": "Wi-Fi")" + m + "}]}";
    case SYSTEM: return R"({"system": {"_": 0)" + m + "}}";
    }
    return "";
}

// Must agree with the identities written by section_doc: core 3, D: and Wi-Fi. The sections
// without elements store their series under {}.
const char *section_labels(Where w) {
    switch (w) {
    case CORE: return R"({"core":"3"})";
    case DISK: return R"({"volume":"D:"})";
    case NIC: return R"({"nic":"Wi-Fi"})";
    default: return "{}";
    }
}

TEST(Sections, EveryMemberReadsOnlyItsKind) {
    // Kinds are strict in both directions. Percentages, times and queue length need a real, so 50
    // stores 0.0 where 50.0 stores 50. Counters need an integer, so 5.0 stores 0.0. A negative
    // integer is read as unsigned 64-bit: -1 becomes 2^64 - 1. 18446744073709551616 is one past
    // that range, so yyjson reads it as a real and the counter gets 0.0.
    struct Row {
        Where where;
        const char *member;
        const char *good;  // accepted literal
        double value;      // what it stores
        const char *bad;   // a literal of another kind: stores 0.0
        const char *series;
        const char *labels;  // null: the section's labels
    } rows[] = {
        {CPU, "total_usage_percent", "50.0", 50.0, "50", "windows_cpu_total_usage_percent", nullptr},
        {CORE, "usage_percent", "12.5", 12.5, "12", "windows_cpu_usage_percent", nullptr},
        {CORE, "user_seconds", "1.5", 1.5, "1", "windows_cpu_time_total", R"({"core":"3","mode":"user"})"},
        {CORE, "system_seconds", "2.5", 2.5, "true", "windows_cpu_time_total", R"({"core":"3","mode":"system"})"},
        {CORE, "idle_seconds", "3e2", 300.0, "\"3.5\"", "windows_cpu_time_total", R"({"core":"3","mode":"idle"})"},
        {CORE, "interrupt_seconds", "4.5", 4.5, "null", "windows_cpu_time_total",
         R"({"core":"3","mode":"interrupt"})"},
        {CORE, "dpc_seconds", "5.5", 5.5, "5", "windows_cpu_time_total", R"({"core":"3","mode":"dpc"})"},
        {MEMORY, "available_physical_bytes", "4294967296", 4294967296.0, "4.294967296e9",
         "windows_os_physical_memory_free_bytes", nullptr},
        {MEMORY, "total_physical_bytes", "-1", k2To64 - 1, "8.5e9", "windows_cs_physical_memory_bytes", nullptr},
        {MEMORY, "committed_bytes", "-2", k2To64 - 2, "\"7\"", "windows_memory_committed_bytes", nullptr},
        {MEMORY, "total_commit_bytes", "18446744073709551615", k2To64 - 1, "18446744073709551616",
         "windows_memory_commit_limit_bytes", nullptr},
        {MEMORY, "pool_paged_bytes", "5", 5.0, "5.0", "windows_memory_pool_paged_bytes", nullptr},
        {MEMORY, "pool_nonpaged_bytes", "6", 6.0, "[6]", "windows_memory_pool_nonpaged_bytes", nullptr},
        {MEMORY, "cache_bytes", "7", 7.0, "{}", "windows_memory_cache_bytes", nullptr},
        {MEMORY, "memory_load_percent", "61.5", 61.5, "61", "windows_memory_load_percent", nullptr},
        {DISK, "total_bytes", "1000", 1000.0, "1000.0", "windows_logical_disk_size_bytes", nullptr},
        {DISK, "free_bytes", "900", 900.0, "9e2", "windows_logical_disk_free_bytes", nullptr},
        {DISK, "read_bytes_sec", "11", 11.0, "false", "windows_logical_disk_read_bytes_sec", nullptr},
        {DISK, "write_bytes_sec", "12", 12.0, "1.2", "windows_logical_disk_write_bytes_sec", nullptr},
        {DISK, "read_iops", "13", 13.0, "1.3", "windows_logical_disk_reads_sec", nullptr},
        {DISK, "write_iops", "14", 14.0, "1.4", "windows_logical_disk_writes_sec", nullptr},
        {DISK, "queue_length", "0.25", 0.25, "1", "windows_logical_disk_queue_length", nullptr},
        {NIC, "bytes_recv_sec", "21", 21.0, "2.1", "windows_net_bytes_recv_sec", nullptr},
        {NIC, "bytes_sent_sec", "22", 22.0, "2.2", "windows_net_bytes_sent_sec", nullptr},
        {NIC, "packets_recv_sec", "23", 23.0, "2.3", "windows_net_packets_recv_sec", nullptr},
        {NIC, "packets_sent_sec", "24", 24.0, "2.4", "windows_net_packets_sent_sec", nullptr},
        {NIC, "errors_in", "25", 25.0, "2.5", "windows_net_errors_in", nullptr},
        {NIC, "errors_out", "26", 26.0, "2.6", "windows_net_errors_out", nullptr},
        {NIC, "is_up", "true", 1.0, "1", "windows_net_is_up", nullptr},
        {NIC, "is_up", "false", 0.0, "\"true\"", "windows_net_is_up", nullptr},
        {NIC, "is_up", "true", 1.0, "null", "windows_net_is_up", nullptr},
        {SYSTEM, "uptime_seconds", "31", 31.0, "3.1", "windows_system_system_up_time", nullptr},
        {SYSTEM, "process_count", "32", 32.0, "3.2", "windows_system_processes", nullptr},
        {SYSTEM, "thread_count", "33", 33.0, "3.3", "windows_system_threads", nullptr},
        {SYSTEM, "handle_count", "34", 34.0, "3.4", "windows_system_handle_count", nullptr},
        {SYSTEM, "context_switches_sec", "35", 35.0, "3.5", "windows_system_context_switches_sec", nullptr},
        {SYSTEM, "system_calls_sec", "36", 36.0, "3.6", "windows_system_system_calls_sec", nullptr},
    };
    // Samples per document, whatever the member holds.
    const int per_doc[] = {1, 7, 8, 7, 7, 6};
    for (const auto &r : rows) {
        const std::string key = std::string("\"") + r.member + "\": ";
        // Each row runs three times: accepted literal, literal of another kind, member absent. The
        // last two must look alike, a stored 0.0 rather than a missing sample, which is why the
        // count from per_doc does not vary.
        const struct {
            std::string member;
            double value;
        } variants[] = {{key + r.good, r.value}, {key + r.bad, 0.0}, {"", 0.0}};
        for (const auto &v : variants) {
            std::string doc = section_doc(r.where, v.member);
            SCOPED_TRACE(doc);
            Db db = make_db();
            EXPECT_EQ(vorlume_ingest_snapshot_json(db.get(), doc.c_str(), 5), per_doc[r.where]);
            // Rows for the mode times carry their own labels because five series share the name
            // windows_cpu_time_total; the other rows use the labels of their section.
            const series_t *s = find(db.get(), r.series, r.labels ? r.labels : section_labels(r.where));
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->count, 1u);
            EXPECT_EQ(newest(s).value, v.value);
            EXPECT_EQ(newest(s).ts_ms, 5);
        }
    }
}

TEST(Sections, FrequencyOnlyForAnIntegerWithNonZeroLow32Bits) {
    // The number is cut to 32 bits before the zero test. 4294967296 is 2^32, whose low half is 0,
    // so no sample is stored; 4294969696 is 2^32 + 2400 and stores 2400; -1 has all bits set and
    // stores 4294967295. Unlike the other readings, a missing or unusable frequency leaves no
    // series at all.
    const struct {
        const char *member;
        double value;  // 0: no frequency sample
    } cases[] = {
        {"", 0},
        {"\"frequency_mhz\": 0", 0},
        {"\"frequency_mhz\": 2400.0", 0},
        {"\"frequency_mhz\": 4294967296", 0},
        {"\"frequency_mhz\": \"2400\"", 0},
        {"\"frequency_mhz\": 2400", 2400.0},
        {"\"frequency_mhz\": 4294969696", 2400.0},
        {"\"frequency_mhz\": -1", 4294967295.0},
    };
    for (const auto &c : cases) {
        std::string doc = section_doc(CORE, c.member);
        SCOPED_TRACE(doc);
        Db db = make_db();
        // Without a frequency the document gives the cpu total, the core usage and five mode
        // times, 7 in all; a frequency makes it 8.
        EXPECT_EQ(vorlume_ingest_snapshot_json(db.get(), doc.c_str(), 5), c.value ? 8 : 7);
        const series_t *s = find(db.get(), "windows_cpu_core_frequency_mhz", R"({"core":"3"})");
        if (!c.value) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(newest(s).value, c.value);
        // Index 0 is the cpu total and 1 the usage of the core. The std::string on one side makes
        // this a comparison of text, not of pointers.
        EXPECT_EQ(db->series[2].name, std::string("windows_cpu_core_frequency_mhz"));  // after usage
    }
}

TEST(Sections, ElementLabelsFromCoreNumbersAndNames) {
    // Lengths on each side of two limits. {"volume":"..."} adds 13 characters, so 82 gives 95 and
    // is kept, while 83 gives 96 and is lost. {"nic":"..."} adds 10, so 149 gives 159 and is kept,
    // while 150 gives 160 and is lost. A lost label text becomes {}.
    const std::string v82(82, 'v'), v83(83, 'v'), n127(127, 'n'), n149(149, 'n'), n150(150, 'n');
    // Core numbers keep their low 32 bits, so 4294967297 becomes "1" and -1 becomes "4294967295";
    // a real or a string counts as 0. A missing name or one that is not a string takes the default
    // C: or eth0, but an empty string is a name and stays empty. Quotes, backslashes and tabs come
    // out escaped again in the expected text.
    struct Case {
        std::string doc;
        const char *series;
        std::string labels;  // canonical text of the one series of that name
    } cases[] = {
        {R"({"cpu": {"cores": [{}]}})", "windows_cpu_usage_percent", R"({"core":"0"})"},
        {R"({"cpu": {"cores": [{"core": -1}]}})", "windows_cpu_usage_percent", R"({"core":"4294967295"})"},
        {R"({"cpu": {"cores": [{"core": 3.0}]}})", "windows_cpu_usage_percent", R"({"core":"0"})"},
        {R"({"cpu": {"cores": [{"core": "2"}]}})", "windows_cpu_usage_percent", R"({"core":"0"})"},
        {R"({"cpu": {"cores": [{"core": 4294967297}]}})", "windows_cpu_usage_percent", R"({"core":"1"})"},
        {R"({"cpu": {"cores": [{"core": 7}]}})", "windows_cpu_time_total", R"({"core":"7","mode":"dpc"})"},
        {R"({"disks": [{}]})", "windows_logical_disk_size_bytes", R"({"volume":"C:"})"},
        {R"({"disks": [{"name": ""}]})", "windows_logical_disk_size_bytes", R"({"volume":""})"},
        {R"({"disks": [{"name": 5}]})", "windows_logical_disk_size_bytes", R"({"volume":"C:"})"},
        {R"({"disks": [{"name": "D:\\"}]})", "windows_logical_disk_size_bytes", R"({"volume":"D:\\"})"},
        {R"({"disks": [{"name": "my \"data\""}]})", "windows_logical_disk_size_bytes",
         R"({"volume":"my \"data\""})"},
        {R"({"disks": [{"name": "x\",\"mode\":\"idle"}]})", "windows_logical_disk_size_bytes",
         R"({"volume":"x\",\"mode\":\"idle"})"},
        {R"({"disks": [{"name": "tab\there"}]})", "windows_logical_disk_size_bytes", R"({"volume":"tab\there"})"},
        {R"({"disks": [{"name": ")" + v82 + "\"}]}", "windows_logical_disk_size_bytes",
         "{\"volume\":\"" + v82 + "\"}"},
        {R"({"disks": [{"name": ")" + v83 + "\"}]}", "windows_logical_disk_size_bytes", "{}"},  // cut
        {R"({"network": [{}]})", "windows_net_is_up", R"({"nic":"eth0"})"},
        {R"({"network": [{"name": null}]})", "windows_net_is_up", R"({"nic":"eth0"})"},
        {R"({"network": [{"name": "Wi-Fi \"guest\""}]})", "windows_net_is_up", R"({"nic":"Wi-Fi \"guest\""})"},
        // Fits the adapter label; the stored value keeps 127 characters.
        {R"({"network": [{"name": ")" + n149 + "\"}]}", "windows_net_is_up", "{\"nic\":\"" + n127 + "\"}"},
        {R"({"network": [{"name": ")" + n150 + "\"}]}", "windows_net_is_up", "{}"},  // cut
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc.substr(0, 80));
        Db db = make_db();
        // The documents differ in how many readings they give, so the count is only checked to be
        // positive; the lookup by exact labels is the real test.
        EXPECT_GT(vorlume_ingest_snapshot_json(db.get(), c.doc.c_str(), 5), 0);
        EXPECT_NE(find(db.get(), c.series, c.labels), nullptr) << dump(db.get());
    }
}

TEST(Sections, NamesWithQuotesGiveExactlyOneLabelWithThatValue) {
    Db db = make_db();
    // Pasted unescaped into label text, the disk name would close its own value and add a second
    // label, mode. The adapter name holds a backslash followed by a quote, which goes wrong if
    // only one of the two is escaped.
    const char *doc = R"({"disks": [{"name": "x\",\"mode\":\"idle"}], "network": [{"name": "a\\\"b"}]})";
    ASSERT_EQ(vorlume_ingest_snapshot_json(db.get(), doc, 5), 14);
    EXPECT_EQ(db->series_count, 14u);
    // The absence of "mode" shows that the disk name stayed a single value. Here volume comes
    // before nic, matching the order in which disk and adapter series were appended, not the
    // alphabet.
    EXPECT_EQ(answer_data(vorlume_get_label_names(db.get())),
              (std::vector<std::string>{"__name__", "volume", "nic"}));
    EXPECT_EQ(answer_data(vorlume_get_label_values(db.get(), "volume")),
              (std::vector<std::string>{"x\",\"mode\":\"idle"}));
    EXPECT_EQ(answer_data(vorlume_get_label_values(db.get(), "nic")), (std::vector<std::string>{"a\\\"b"}));
}

TEST(Sections, ElementsAndSectionsOfOtherKinds) {
    // A container of the wrong kind gives nothing, but an array element of the wrong kind still
    // counts as an element with all defaults. So "disks": {...} stores 0 samples, while [1, "D:",
    // null] stores 3 * 7 = 21, all in the seven series of C:. Two empty cores give 1 + 6 + 6 = 13
    // samples in 7 series, since both are core 0.
    struct Case {
        const char *doc;
        int samples;
        uint32_t series;
        const char *probe;  // "name labels" of one series that must exist, or null
        uint32_t probe_samples;
    } cases[] = {
        {R"({"cpu": {}})", 1, 1, "windows_cpu_total_usage_percent {}", 1},
        {R"({"cpu": {"cores": []}})", 1, 1, nullptr, 0},
        {R"({"cpu": {"cores": {"core": 1}}})", 1, 1, nullptr, 0},
        {R"({"cpu": {"cores": [7]}})", 7, 7, R"(windows_cpu_time_total {"core":"0","mode":"idle"})", 1},
        {R"({"cpu": {"cores": [{}, {}]}})", 13, 7, R"(windows_cpu_usage_percent {"core":"0"})", 2},
        {R"({"memory": {}})", 8, 8, "windows_memory_load_percent {}", 1},
        {R"({"system": {}})", 6, 6, "windows_system_system_calls_sec {}", 1},
        {R"({"disks": []})", 0, 0, nullptr, 0},
        {R"({"disks": [1, "D:", null]})", 21, 7, R"(windows_logical_disk_queue_length {"volume":"C:"})", 3},
        {R"({"network": [[], true]})", 14, 7, R"(windows_net_errors_out {"nic":"eth0"})", 2},
        {R"({"disks": {"name": "C:"}, "network": {}, "cpu": [], "memory": [], "system": 1})", 0, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        Db db = make_db();
        EXPECT_EQ(vorlume_ingest_snapshot_json(db.get(), c.doc, 5), c.samples);
        EXPECT_EQ(db->series_count, c.series);
        // None of these documents holds a usable reading, so anything other than 0.0 would be a
        // value taken from the wrong place.
        for (uint32_t i = 0; i < db->series_count; i++) EXPECT_EQ(newest(&db->series[i]).value, 0.0);
        if (!c.probe) continue;
        std::string probe = c.probe;
        // Splits at the first space: the series names have none, while everything after it belongs
        // to the labels.
        size_t sp = probe.find(' ');
        const series_t *s = find(db.get(), probe.substr(0, sp), probe.substr(sp + 1));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->count, c.probe_samples);
    }
}

// ----------------------------------------------------------- failing memory

TEST(Ingest, EveryAllocationFailureEndsInACountOrARefusal) {
    REQUIRE_ALLOC_HOOK();
    const std::string doc = example("large.json");
    Db db = make_db(0, 4);  // small rings: the sweep is about allocations, not ring sizes
    // Taken after the store exists, so its own memory is part of the baseline and only what an
    // ingest adds can show up as a difference.
    const int64_t empty_store = alloc_live_bytes();
    int full = vorlume_ingest_snapshot_json(db.get(), doc.c_str(), 1000);
    ASSERT_EQ(full, 294);
    vorlume_clear(db.get());
    // This must hold before the sweep starts: each round compares against the same baseline after
    // a clear, so a clear that kept memory would make all rounds look like leaks.
    ASSERT_EQ(alloc_live_bytes(), empty_store);

    // Declared outside because the first lambda writes it and the second reads it; after the sweep
    // it still holds the result of the last round.
    int r = 0;
    uint64_t runs = alloc_sweep(
        [&] {
            // Each round starts from an empty store with no error text, so the counts and the
            // message seen by the check belong to that round alone.
            vorlume_clear(db.get());
            set_error("");
            r = vorlume_ingest_snapshot_json(db.get(), doc.c_str(), 1000);
        },
        [&](uint64_t k) {
            // No SCOPED_TRACE here: its first use allocates, which would
            // blur the leak check.
            if (r == -1) {
                // -1 is accepted for one reason, a parse that failed, and then the store must be
                // empty. Once parsing has succeeded, a failed allocation may only lower the count.
                EXPECT_STREQ(vorlume_last_error(), "vorlume_ingest_snapshot_json: json parse failed") << k;
                EXPECT_EQ(db->series_count, 0u) << k;
            } else {
                // A lost ring loses its sample; a lost labels copy or key
                // still stores it.
                EXPECT_GE(r, 0) << k;
                EXPECT_LE(r, full) << k;
                // The return value has to match what was really stored. The next check adds that
                // no series exists without a sample, since each reading of this document has a
                // series of its own.
                EXPECT_EQ(db->total_samples, (uint64_t)r) << k;
                EXPECT_LE(db->series_count, (uint32_t)r) << k;
            }
            // The store stays usable and gives everything back.
            EXPECT_EQ(vorlume_append(db.get(), "after", "{\"k\":\"v\"}", 1, 1.0), 0) << k;
            vorlume_clear(db.get());
            // Measured after the clear, so memory lost on the path of that particular failure
            // shows up here, and k says which round it was.
            EXPECT_EQ(alloc_live_bytes(), empty_store) << k;
        });
    // The last round has to store everything, which shows that the sweep went on until no
    // allocation failed and did not stop early.
    EXPECT_EQ(r, full);
    EXPECT_GT(runs, (uint64_t)full) << runs;  // at least one ring per series
}

}  // namespace
