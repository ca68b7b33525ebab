// The server's parsing and formatting pieces, without a network: parameter
// texts, forms, the command line, the exposition of an answer, and the
// collector's document from fixture readings of /proc and /sys.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/catalog.h"
#include "collect/collector.h"
#include "api/metrics.h"
#include "http/webconfig.h"
#include "ops/options.h"
#include "base/params.h"
#include "base/texts.h"
#include "storage/wal.h"
#include "vorlume.h"

using namespace vs;

namespace {

struct TimeCase {
    const char *text;
    bool ok;
    int64_t ms;
};

TEST(Params, TimestampsReadExactlyFromTheirDecimalText) {
    const TimeCase cases[] = {
        {"1700000000.123", true, 1700000000123},
        {"1700000000.1235", true, 1700000000124},  // half a millisecond: away from zero
        {"1700000000.1225", true, 1700000000123},  // the binary double lies below .1225
        {"1700000000.1234999", true, 1700000000123},
        {"1700000000", true, 1700000000000},
        {"1.7e9", true, 1700000000000},
        {"17e8", true, 1700000000000},
        {"1700000000123e-3", true, 1700000000123},
        {"+5", true, 5000},
        {".5", true, 500},
        {"5.", true, 5000},
        {"-1.5", true, -1500},
        {"-0.0005", true, -1},
        {"0", true, 0},
        {"9223372036854775.807", true, INT64_MAX},
        {"-9223372036854775.808", true, INT64_MIN},
        {"9223372036854775.808", false, 0},
        {"2023-11-14T22:13:20Z", true, 1700000000000},
        {"2023-11-14T22:13:20.1239Z", true, 1700000000123},  // RFC 3339 fractions are cut
        {"2023-11-14T23:13:20.5+01:00", true, 1700000000500},
        {"2023-11-14T21:13:20-01:00", true, 1700000000000},
        {"2024-02-29T00:00:00Z", true, 1709164800000},
        {"1969-12-31T23:59:59Z", true, -1000},
        {"-292273086-05-16T16:47:06Z", true, -9223309901257974000LL},
        {"292277025-08-18T07:12:54.999999999Z", true, 9223309901257974999LL},
        {"2023-02-29T00:00:00Z", false, 0},
        {"2023-11-14T22:13:60Z", false, 0},
        {"2023-11-14t22:13:20Z", false, 0},
        {"2023-11-14T22:13:20", false, 0},
        {"", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"abc", false, 0},
        {"inf", false, 0},
        {"NaN", false, 0},
        {"0x10", false, 0},
        {"1e400", false, 0},
        {"1e", false, 0},
        {".", false, 0},
        {"--1", false, 0},
    };
    for (const TimeCase &c : cases) {
        int64_t ms = 0;
        EXPECT_EQ(parse_time_ms(c.text, &ms), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

TEST(Params, DurationsAsSecondsOrUnitsInFallingOrder) {
    struct Case {
        const char *text;
        DurationResult result;
        int64_t ns;
    } cases[] = {
        {"15", DurationResult::ok, 15000000000},
        {"0.5", DurationResult::ok, 500000000},
        {"1e-9", DurationResult::ok, 1},
        {"1e-10", DurationResult::ok, 0},
        {"-5", DurationResult::ok, -5000000000},
        {"0", DurationResult::ok, 0},
        {"15s", DurationResult::ok, 15000000000},
        {"1m", DurationResult::ok, 60000000000},
        {"1h30m", DurationResult::ok, 5400000000000},
        {"1y2w", DurationResult::ok, (365LL + 14) * 86400 * 1000000000},
        {"1d1h1m1s1ms", DurationResult::ok, 90061001000000},
        {"500ms", DurationResult::ok, 500000000},
        {"1e10", DurationResult::overflow, 0},
        {"292y", DurationResult::ok, 292LL * 365 * 86400 * 1000000000},
        {"300y", DurationResult::invalid, 0},
        {"1e400", DurationResult::invalid, 0},
        {"", DurationResult::invalid, 0},
        {"1.5s", DurationResult::invalid, 0},
        {"30m1h", DurationResult::invalid, 0},
        {"1s1s", DurationResult::invalid, 0},
        {"-1s", DurationResult::invalid, 0},
        {"1x", DurationResult::invalid, 0},
        {"s", DurationResult::invalid, 0},
        {"1h 30m", DurationResult::invalid, 0},
    };
    for (const auto &c : cases) {
        int64_t ns = 0;
        EXPECT_EQ(parse_duration_ns(c.text, &ns), c.result) << c.text;
        if (c.result == DurationResult::ok) {
            EXPECT_EQ(ns, c.ns) << c.text;
        }
    }
}

TEST(Params, FormsDecodeLikeGoAndRefuseBadEscapes) {
    Form form;
    std::string error;
    ASSERT_TRUE(parse_urlencoded("query=sum(rate(x%5B5m%5D))&time=1.5&a+b=c+d&flag&&match[]=a&match%5B%5D=b",
                                 &form, &error));
    Form want = {{"query", "sum(rate(x[5m]))"},
                 {"time", "1.5"},
                 {"a b", "c d"},
                 {"flag", ""},
                 {"match[]", "a"},
                 {"match[]", "b"}};
    EXPECT_EQ(form, want);
    EXPECT_EQ(*form_get(form, "match[]"), "a");
    EXPECT_EQ(form_get(form, "missing"), nullptr);

    const std::pair<const char *, const char *> bad[] = {
        {"query=%zz", "invalid URL escape \"%zz\""},
        {"query=up%4", "invalid URL escape \"%4\""},
        {"query=%", "invalid URL escape \"%\""},
        {"%g1=x", "invalid URL escape \"%g1\""},
    };
    for (const auto &[text, message] : bad) {
        Form f;
        std::string e;
        EXPECT_FALSE(parse_urlencoded(text, &f, &e)) << text;
        EXPECT_EQ(e, message) << text;
    }
}

TEST(Params, EscapeCheckerFollowsEscapesAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        bool ok;
        const char *bad;
    } cases[] = {
        {{"query=a%2", "0b"}, true, ""}, {{"query=a%", "41%42"}, true, ""},
        {{"query=up+%7B%7D"}, true, ""}, {{"query=%", "zz&time=1"}, false, "%zz"},
        {{"a=%4"}, false, "%4"},         {{"a=%4", "g"}, false, "%4g"},
    };
    for (const auto &c : cases) {
        EscapeChecker check;
        for (const std::string &chunk : c.chunks) check.feed(chunk.data(), chunk.size());
        EXPECT_EQ(check.finish(), c.ok) << c.chunks[0];
        if (!c.ok) {
            EXPECT_EQ(check.bad, c.bad) << c.chunks[0];
        }
    }
}

TEST(Params, QuotingAndNumbers) {
    EXPECT_EQ(go_quote("a\"b\\c\n\x01\x7f"), "\"a\\\"b\\\\c\\n\\x01\\x7f\"");
    EXPECT_EQ(go_quote("f\xc3\xbc\xff"), "\"f\xc3\xbc\\xff\"");
    EXPECT_EQ(error_body("bad_data", "say \"hi\"\n"),
              "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"say \\\"hi\\\"\\n\"}");
    EXPECT_EQ(group_thousands(11000), "11,000");
    EXPECT_EQ(group_thousands(999), "999");
    EXPECT_EQ(group_thousands(1234567), "1,234,567");
    int64_t v;
    EXPECT_TRUE(parse_int64("-1700000000000", &v));
    EXPECT_EQ(v, -1700000000000);
    EXPECT_FALSE(parse_int64("1.5", &v));
    EXPECT_FALSE(parse_int64("1e3", &v));
    EXPECT_FALSE(parse_int64("", &v));
    EXPECT_FALSE(parse_int64("9223372036854775808", &v));
}

// ------------------------------------------------------------ command line

Command run_options(std::vector<std::string> args, Options *o, std::string *error) {
    std::vector<char *> argv = {const_cast<char *>("vorlume-server")};
    for (std::string &a : args) argv.push_back(a.data());
    return parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(Params, AcceptEncodingTakesGzipByItsQvalue) {
    const struct {
        const char *header;
        bool gzip;
    } cases[] = {
        {"", false},
        {"gzip", true},
        {"GZip", true},
        {"deflate, gzip;q=0.5", true},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;q=0.001", true},
        {"gzip; Q = 1.0", true},
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *;q=1", false},  // the named coding wins over "*"
        {"*;q=0, gzip", true},
        // Malformed elements say nothing; the rest of the header counts.
        {"gzip;q=nan, *;q=1", true},
        {"gzip;q=nan", false},
        {"gzip;q=2, *;q=0", false},
        {"gzip;q=1e0, *", true},
        {"gzip;q=0.0001", false},
        {"gzip;q=-1", false},
        {"gzip;q=", false},
        {"gzip;level=1", true},
        {"br, identity", false},
        {",,;,gzip", true},
    };
    for (const auto &c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << c.header;
}

TEST(Options, CommandLineTable) {
    struct Case {
        std::vector<std::string> args;
        Command command;
    } cases[] = {
        {{}, Command::run},
        {{"--listen", "127.0.0.1:0"}, Command::run},
        {{"--listen=127.0.0.2:80"}, Command::run},
        {{"--listen", "[::1]:9477"}, Command::run},
        {{"--listen", "localhost:9477"}, Command::run},
        {{"--listen", "0.0.0.0:9477"}, Command::usage_error},
        {{"--listen", ":9477"}, Command::usage_error},
        {{"--listen", "[::]:9477"}, Command::usage_error},
        {{"--listen", "0.0.0.0:9477", "--allow-remote"}, Command::run},
        {{"--listen", "127.0.0.1"}, Command::usage_error},
        {{"--listen", "127.0.0.1:65536"}, Command::usage_error},
        {{"--listen", "example.org:80"}, Command::usage_error},
        {{"--max-series", "100", "--ring", "60", "--collect", "0.5"}, Command::run},
        {{"--max-series", "-1"}, Command::usage_error},
        {{"--max-series", "4294967296"}, Command::usage_error},
        {{"--ring", "x"}, Command::usage_error},
        {{"--collect", "-1"}, Command::usage_error},
        {{"--collect", "0.01"}, Command::usage_error},
        // Options take plain decimal numbers only.
        {{"--collect", "0x10"}, Command::usage_error},
        {{"--collect", "1e-400"}, Command::usage_error},
        {{"--collect", "1e1"}, Command::usage_error},
        {{"--collect", "nan"}, Command::usage_error},
        {{"--collect", "inf"}, Command::usage_error},
        {{"--collect", "+2"}, Command::usage_error},
        {{"--collect", "."}, Command::usage_error},
        {{"--collect", "1..2"}, Command::usage_error},
        {{"--collect", " 2"}, Command::usage_error},
        {{"--collect", "0"}, Command::run},
        {{"--collect", "2."}, Command::run},
        {{"--max-series", "0x10"}, Command::usage_error},
        {{"--max-series", "+5"}, Command::usage_error},
        {{"--max-samples", "1e9"}, Command::usage_error},
        {{"--max-samples", "0"}, Command::usage_error},
        {{"--max-body", "0"}, Command::usage_error},
        {{"--max-points", "0"}, Command::usage_error},
        {{"--max-points"}, Command::usage_error},
        {{"--bogus"}, Command::usage_error},
        {{"extra"}, Command::usage_error},
        {{"--allow-remote=yes"}, Command::usage_error},
        {{"--storage.remote.read-sample-limit", "0", "--storage.remote.read-concurrent-limit", "0"}, Command::run},
        {{"--storage.remote.read-sample-limit", "-1"}, Command::usage_error},
        {{"--storage.remote.read-concurrent-limit", "65537"}, Command::usage_error},
        {{"--storage.remote.read-max-bytes-in-frame", "0"}, Command::usage_error},
        {{"--storage.remote.read-max-bytes-in-frame=4096"}, Command::run},
        {{"--help"}, Command::help},
        {{"--version"}, Command::version},
    };
    for (const auto &c : cases) {
        Options o;
        std::string error;
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        EXPECT_EQ(run_options(c.args, &o, &error), c.command) << joined;
        if (c.command == Command::usage_error) {
            EXPECT_FALSE(error.empty()) << joined;
            EXPECT_EQ(error.find('\n'), std::string::npos) << joined;
        }
    }
    Options o;
    std::string error;
    ASSERT_EQ(run_options({"--max-series=100", "--ring", "60", "--max-body", "1024", "--max-points", "5",
                           "--max-samples", "7", "--collect", "2.5"},
                          &o, &error),
              Command::run);
    EXPECT_EQ(o.max_samples, 7u);
    EXPECT_EQ(o.collect_seconds, 2.5);
    EXPECT_EQ(o.max_series, 100u);
    EXPECT_EQ(o.ring, 60u);
    EXPECT_EQ(o.max_body, 1024u);
    EXPECT_EQ(o.max_points, 5u);
    EXPECT_EQ(format_address(o.address), "127.0.0.1:9477");
}

// ----------------------------------------------------------------- /metrics

TEST(Exposition, NamesValuesAndFamilies) {
    const char *answer = R"({"status":"success","data":{"resultType":"vector","result":[
        {"metric":{"__name__":"up","job":"a"},"value":[1.0,"1"]},
        {"metric":{"__name__":"9bad-name","my-key":"v"},"value":[1.0,"2"]},
        {"metric":{"__name__":"up","job":"quote\"back\\slash\nline"},"value":[1.0,"NaN"]},
        {"metric":{"__name__":"other","__name__":"x"},"value":[1.0,"+Inf"]},
        {"metric":{"__name__":"up","job":"a"},"value":[2.0,"3"]},
        {"metric":{"__name__":"vorlume_server_series"},"value":[1.0,"4"]},
        {"metric":{"__name__":"pair","a-b":"1","a_b":"2"},"value":[1.0,"5"]},
        {"metric":{"__name__":"node:rate:5m","core":"0"},"value":[1.0,"1e+30"]}
    ]}})";
    std::string out;
    ExpositionCounts counts;
    ASSERT_TRUE(append_store_series(answer, &out, &counts));
    const std::string help = "Newest sample of the series in the store.";
    EXPECT_EQ(out, "# HELP up " + help +
                       "\n# TYPE up untyped\n"
                       "up{job=\"a\"} 1\n"
                       "up{job=\"quote\\\"back\\\\slash\\nline\"} NaN\n"
                       "# HELP _9bad_name " +
                       help +
                       "\n# TYPE _9bad_name untyped\n"
                       "_9bad_name{my_key=\"v\"} 2\n"
                       "# HELP other " +
                       help +
                       "\n# TYPE other untyped\n"
                       "other +Inf\n"
                       "# HELP node:rate:5m " +
                       help +
                       "\n# TYPE node:rate:5m untyped\n"
                       "node:rate:5m{core=\"0\"} 1e+30\n");
    EXPECT_EQ(counts.written, 5u);
    EXPECT_EQ(counts.renamed, 1u);
    EXPECT_EQ(counts.skipped, 3u);  // a duplicate, a name of the server's own, a label clash

    // Where a rewritten series takes the identity of a valid one, the valid
    // one is shown whichever comes first; between rewritten ones, the first.
    const char *clash = R"({"status":"success","data":{"resultType":"vector","result":[
        {"metric":{"__name__":"a-b","x":"1"},"value":[1.0,"1"]},
        {"metric":{"__name__":"a.b","x":"1"},"value":[1.0,"3"]},
        {"metric":{"__name__":"a_b","x":"1"},"value":[1.0,"2"]},
        {"metric":{"__name__":"c","k-1":"v"},"value":[1.0,"4"]},
        {"metric":{"__name__":"c","k_1":"v"},"value":[1.0,"5"]},
        {"metric":{"__name__":"d-d"},"value":[1.0,"6"]},
        {"metric":{"__name__":"d.d"},"value":[1.0,"7"]}
    ]}})";
    out.clear();
    counts = ExpositionCounts{};
    ASSERT_TRUE(append_store_series(clash, &out, &counts));
    EXPECT_EQ(out, "# HELP a_b " + help +
                       "\n# TYPE a_b untyped\n"
                       "a_b{x=\"1\"} 2\n"
                       "# HELP c " +
                       help +
                       "\n# TYPE c untyped\n"
                       "c{k_1=\"v\"} 5\n"
                       "# HELP d_d " +
                       help +
                       "\n# TYPE d_d untyped\n"
                       "d_d 6\n");
    EXPECT_EQ(counts.written, 3u);
    EXPECT_EQ(counts.renamed, 1u);
    EXPECT_EQ(counts.skipped, 4u);

    std::string untouched = "x";
    EXPECT_FALSE(append_store_series("{}", &untouched, &counts));
    EXPECT_FALSE(
        append_store_series(R"({"status":"error","errorType":"bad_data","error":"e"})", &untouched, &counts));
    EXPECT_EQ(untouched, "x");
}

// --------------------------------------------------------------- collector

const std::string kMachine = VORLUME_SERVER_TEST_DATA "/machine";

#if VORLUME_SERVER_WEB_CONFIG
// Wrong passwords guessed on many connections at once hash a few at a
// time, and a right one is still let in.
TEST(WebConfig, WrongPasswordsHashAFewAtATime) {
    // "right" under bcrypt, cost 4 (the least), made once with crypt(3).
    const std::string hash = "$2b$04$0cNwRuDZEx0Q0PKGBKXIFO6Fyp96R/50REmUT7mPEQJAEL4xoW5My";
    Authenticator auth({{"alice", hash}});
    std::vector<std::thread> guessers;
    for (unsigned i = 0; i < 4 * Authenticator::hash_slots() + 4; i++)
        guessers.emplace_back([&] {
            std::string user;
            for (int k = 0; k < 20; k++) EXPECT_FALSE(auth.check("Basic YWxpY2U6d3Jvbmc=", &user));  // alice:wrong
        });
    for (std::thread &t : guessers) t.join();
    EXPECT_GE(Authenticator::most_hashing(), 1u);
    EXPECT_LE(Authenticator::most_hashing(), Authenticator::hash_slots());
    std::string user;
    EXPECT_TRUE(auth.check("Basic YWxpY2U6cmlnaHQ=", &user));  // alice:right
    EXPECT_EQ(user, "alice");
}
#endif

TEST(Catalog, ACutLabelsTextKeepsItsWholePairs) {
    // Five labels of 126 characters each: the store cuts the text at 511,
    // inside the fifth, and the listings still hold the four before it.
    vorlume_db *db = vorlume_create(16, 4);
    std::string labels = "{";
    for (char k : std::string("abcde"))
        labels += std::string(labels.size() > 1 ? "," : "") + "\"" + k + "\":\"" + std::string(120, k) + "\"";
    labels += "}";
    ASSERT_EQ(vorlume_append(db, "cut", labels.c_str(), 1000, 1), 0);
    ASSERT_EQ(vorlume_append(db, "whole", "{\"a\":\"1\"}", 1000, 1), 0);
    std::vector<vs::LabelSet> sets = vs::select_label_sets(db, vs::SeriesFilter{});
    ASSERT_EQ(sets.size(), 2u);
    vs::LabelSet want{{"__name__", "cut"}};
    for (char k : std::string("abcd")) want.emplace_back(std::string(1, k), std::string(120, k));
    EXPECT_EQ(sets[0], want);
    EXPECT_EQ(sets[1], (vs::LabelSet{{"__name__", "whole"}, {"a", "1"}}));
    vorlume_free(db);
}

TEST(Collector, ReadsTheFixtureMachine) {
    MachineReading m = read_machine(kMachine + "/proc", kMachine + "/sys");
    EXPECT_DOUBLE_EQ(m.boot_seconds, 1000.5);
    EXPECT_EQ(m.uptime_seconds, 1000u);
    EXPECT_EQ(m.cpu.user, 1000u);
    EXPECT_EQ(m.cpu.steal, 0u);
    ASSERT_EQ(m.cores.size(), 2u);
    EXPECT_EQ(m.cores[1].first, 1u);
    EXPECT_EQ(m.cores[1].second.idle, 5000u);
    EXPECT_EQ(m.core_mhz[0], 3000u);  // from cpuinfo
    EXPECT_EQ(m.core_mhz[1], 2400u);  // cpufreq wins where it exists
    EXPECT_EQ(m.meminfo_kib["MemAvailable"], 6000000u);
    EXPECT_EQ(m.context_switches, 900000u);
    EXPECT_EQ(m.processes, 2u);
    EXPECT_EQ(m.threads, 317u);
    EXPECT_EQ(m.handles, 2048u);
    ASSERT_EQ(m.volumes.size(), 1u);  // the root; tmpfs and proc are not volumes
    EXPECT_EQ(m.volumes[0].name, "/");
    EXPECT_GT(m.volumes[0].total_bytes, 0u);
    ASSERT_EQ(m.adapters.size(), 3u);
    EXPECT_EQ(m.adapters[1].name, "eth0");
    EXPECT_EQ(m.adapters[1].rx_bytes, 2001000u);
    EXPECT_EQ(m.adapters[1].tx_errors, 3u);
    EXPECT_TRUE(m.adapters[0].up);  // loopback: state unknown, flag up
    EXPECT_TRUE(m.adapters[1].up);
    EXPECT_FALSE(m.adapters[2].up);
}

double query_value(vorlume_db *db, const char *expr) {
    yyjson_doc *doc = yyjson_read(vorlume_query(db, expr, 0), strlen(vorlume_query(db, expr, 0)), 0);
    yyjson_val *result = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "data"), "result");
    EXPECT_EQ(yyjson_arr_size(result), 1u) << expr;
    const char *text = yyjson_get_str(yyjson_arr_get(yyjson_obj_get(yyjson_arr_get(result, 0), "value"), 1));
    double v = text ? std::strtod(text, nullptr) : std::nan("");
    yyjson_doc_free(doc);
    return v;
}

// The document must give every member the kind the store reads it as: a
// real written as 50 or a byte count written as 8.5e9 would be stored as 0.
TEST(Collector, DocumentFeedsEverySeriesWithItsReading) {
    MachineReading boot;
    MachineReading m = read_machine(kMachine + "/proc", kMachine + "/sys");
    std::string doc = snapshot_document(boot, m, 100);

    vorlume_db *db = vorlume_create(0, 0);
    ASSERT_NE(db, nullptr);
    // 2 cores with a frequency each, 1 volume, 3 adapters (system_calls_sec
    // has no Linux reading and is stored as 0).
    int expected = 1 + 6 * 2 + 2 + 8 + 7 * 1 + 7 * 3 + 6;
    ASSERT_EQ(vorlume_ingest_snapshot_json(db, doc.c_str(), 1700000000000), expected) << doc;

    struct Want {
        const char *expr;
        double value;
    } wants[] = {
        {"windows_cpu_time_total{core=\"0\",mode=\"user\"}", 7.0},
        {"windows_cpu_time_total{core=\"0\",mode=\"system\"}", 3.0},
        {"windows_cpu_time_total{core=\"0\",mode=\"idle\"}", 32.0},
        {"windows_cpu_time_total{core=\"0\",mode=\"interrupt\"}", 0.1},
        {"windows_cpu_time_total{core=\"1\",mode=\"dpc\"}", 0.1},
        {"windows_cpu_usage_percent{core=\"0\"}", 100.0 * 1030 / 4230},
        {"windows_cpu_total_usage_percent", 100.0 * (10050 - 8400) / 10050},
        {"windows_cpu_core_frequency_mhz{core=\"1\"}", 2400},
        {"windows_cs_physical_memory_bytes", 8192000000.0},
        {"windows_os_physical_memory_free_bytes", 6144000000.0},
        {"windows_memory_committed_bytes", 5120000000.0},
        {"windows_memory_commit_limit_bytes", 9216000000.0},
        {"windows_memory_pool_paged_bytes", 307200000.0},
        {"windows_memory_pool_nonpaged_bytes", 204800000.0},
        {"windows_memory_cache_bytes", 2150400000.0},
        {"windows_memory_load_percent", 25.0},
        {"windows_net_bytes_recv_sec{nic=\"eth0\"}", 2000},  // since boot: 2001000 B in 1000.5 s
        {"windows_net_bytes_sent_sec{nic=\"eth0\"}", 1000},
        {"windows_net_packets_recv_sec{nic=\"eth0\"}", 3},
        {"windows_net_errors_in{nic=\"eth0\"}", 7},
        {"windows_net_errors_out{nic=\"eth0\"}", 3},
        {"windows_net_is_up{nic=\"lo\"}", 1},
        {"windows_net_is_up{nic=\"wlan0\"}", 0},
        {"windows_system_system_up_time", 1000},
        {"windows_system_processes", 2},
        {"windows_system_threads", 317},
        {"windows_system_handle_count", 2048},
        {"windows_system_context_switches_sec", 900},
        {"windows_system_system_calls_sec", 0},
    };
    for (const Want &w : wants)
        EXPECT_NEAR(query_value(db, w.expr), w.value, 1e-9 * (1 + std::fabs(w.value))) << w.expr;
    EXPECT_GT(query_value(db, "windows_logical_disk_size_bytes{volume=\"/\"}"), 0);

    // A second reading 10 s later: rates come from the difference.
    MachineReading later = m;
    later.boot_seconds += 10;
    later.adapters[1].rx_bytes += 5000;
    later.context_switches += 100;
    later.adapters[1].tx_bytes -= 1;  // a counter that went back reads as no traffic
    doc = snapshot_document(m, later, 100);
    ASSERT_EQ(vorlume_ingest_snapshot_json(db, doc.c_str(), 1700000010000), expected);
    EXPECT_EQ(query_value(db, "windows_net_bytes_recv_sec{nic=\"eth0\"}"), 500);
    EXPECT_EQ(query_value(db, "windows_net_bytes_sent_sec{nic=\"eth0\"}"), 0);
    EXPECT_EQ(query_value(db, "windows_system_context_switches_sec"), 10);
    vorlume_free(db);
}

// ------------------------------------------------------------- log files

TEST(Wal, Crc32cIsCastagnoliInHardwareAndTable) {
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(crc32c("", 0), 0u);
    // Extending equals one pass, for every split (the table's tail bytes and
    // the eight-byte steps meet at any offset).
    std::string text(1000, '\0');
    std::mt19937 rng(1);
    for (char &c : text) c = static_cast<char>(rng());
    const uint32_t whole = crc32c(text.data(), text.size());
    for (size_t cut : {0, 1, 7, 8, 9, 500, 999})
        EXPECT_EQ(crc32c(text.data() + cut, text.size() - cut, crc32c(text.data(), cut)), whole) << cut;
}

std::string segment_of(const std::vector<std::string> &docs) {
    std::string seg = segment_header(FileLimits{64, 100}, 7);
    for (size_t i = 0; i < docs.size(); i++) append_record(&seg, 1000 + static_cast<int64_t>(i), docs[i]);
    return seg;
}

std::vector<std::string> replayed(std::string_view seg, ScanResult *r) {
    std::vector<std::string> out;
    *r = scan_segment(seg, [&](int64_t ts, std::string_view doc) {
        EXPECT_EQ(ts, 1000 + static_cast<int64_t>(out.size()));
        out.emplace_back(doc);
    });
    return out;
}

TEST(Wal, SegmentHeaderAndRecordsReadBack) {
    const std::vector<std::string> docs = {"{}", std::string(70000, 'x'), "[1]"};
    std::string seg = segment_of(docs);
    FileLimits limits;
    uint64_t seq = 0;
    ASSERT_TRUE(read_segment_header(seg, &limits, &seq));
    EXPECT_EQ(limits, (FileLimits{64, 100}));
    EXPECT_EQ(seq, 7u);
    ScanResult r;
    EXPECT_EQ(replayed(seg, &r), docs);
    EXPECT_EQ(r.end, ScanEnd::clean);
    EXPECT_EQ(r.good, seg.size());
    for (size_t at : {0, 8, 12, 24, 32}) {
        std::string bad = seg;
        bad[at] ^= 1;
        EXPECT_FALSE(read_segment_header(bad, &limits, &seq)) << at;
    }
    EXPECT_FALSE(read_segment_header(seg.substr(0, kSegmentHeaderSize - 1), &limits, &seq));
}

// An appends record makes the same appends again, bit for bit; a cut one
// applies what came before the cut and says so.
TEST(Wal, AppendsRecordsReplayTheirAppends) {
    std::string rec;
    put_appends_series(&rec, "rw", "{\"job\":\"a\"}", 2);
    put_appends_sample(&rec, 1000, 1.5);
    put_appends_sample(&rec, 2000, -0.0);
    put_appends_series(&rec, "rw", "{}", 1);
    put_appends_sample(&rec, 3000, NAN);
    ASSERT_TRUE(is_appends(rec));
    EXPECT_FALSE(is_appends("[{\"name\":\"m\"}]"));
    std::string seg = segment_header(FileLimits{64, 100}, 1);
    append_record(&seg, 0, rec);
    vorlume_db *db = vorlume_create(64, 100);
    ScanResult r = scan_segment(seg, [&](int64_t, std::string_view d) { EXPECT_TRUE(apply_appends(db, d)); });
    EXPECT_EQ(r.records, 1u);
    ASSERT_EQ(db->series_count, 2u);
    EXPECT_EQ(db->total_samples, 3u);
    EXPECT_TRUE(std::signbit(db->series[0].samples[1].value));
    EXPECT_TRUE(std::isnan(db->series[1].samples[0].value));
    // A record cut inside a series is refused, having applied only whole
    // samples before the cut; one cut between series reads as shorter.
    for (size_t cut = 1; cut < rec.size(); cut++) {
        vorlume_clear(db);
        const bool read = apply_appends(db, std::string_view(rec).substr(0, cut));
        const size_t second = rec.find("rw", 6);  // the second series name (the first is at 5)
        EXPECT_EQ(read, cut == 1 || cut == second - 4) << cut;
        EXPECT_LE(db->total_samples, cut < second ? 2u : 3u) << cut;
    }
    vorlume_free(db);
}

TEST(Wal, DamageIsATornTailOrCorruptionByWhereItIs) {
    const std::vector<std::string> docs = {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"};
    const std::string seg = segment_of(docs);
    const size_t rec = kRecordHeaderSize + 8 + 7;  // every record is this long
    const size_t last = kSegmentHeaderSize + 2 * rec;
    struct Case {
        const char *what;
        std::string data;
        ScanEnd end;
        size_t good;
        size_t kept;
    };
    std::string flipped_mid = seg, flipped_last = seg, huge_mid = seg;
    flipped_mid[kSegmentHeaderSize + rec + 20] ^= 0x40;
    flipped_last[last + 20] ^= 0x40;
    huge_mid[kSegmentHeaderSize + rec + 3] = '\x7f';  // length beyond the file
    const Case cases[] = {
        {"cut inside the last record", seg.substr(0, seg.size() - 5), ScanEnd::torn, last, 2},
        {"cut inside the last header", seg.substr(0, last + 3), ScanEnd::torn, last, 2},
        {"zero-filled tail", seg + std::string(4096, '\0'), ScanEnd::torn, seg.size(), 3},
        {"zeroed last record", seg.substr(0, last) + std::string(rec, '\0'), ScanEnd::torn, last, 2},
        {"flipped byte in the last record", flipped_last, ScanEnd::torn, last, 2},
        {"flipped byte mid-log", flipped_mid, ScanEnd::corrupt, kSegmentHeaderSize + rec, 1},
        // A length that runs past the end reads as a record cut short.
        {"length past the end", huge_mid, ScanEnd::torn, kSegmentHeaderSize + rec, 1},
        {"garbage at the tail", seg + "garbage!garbage!", ScanEnd::torn, seg.size(), 3},
        {"impossible length mid-log", seg.substr(0, last) + "\xff\xff\xff\xff" + seg.substr(last + 4),
         ScanEnd::corrupt, last, 2},
        {"header only", seg.substr(0, kSegmentHeaderSize), ScanEnd::clean, kSegmentHeaderSize, 0},
    };
    for (const Case &c : cases) {
        ScanResult r;
        std::vector<std::string> got = replayed(c.data, &r);
        EXPECT_EQ(r.end, c.end) << c.what;
        EXPECT_EQ(r.good, c.good) << c.what;
        EXPECT_EQ(got, std::vector<std::string>(docs.begin(), docs.begin() + static_cast<long>(c.kept))) << c.what;
    }
}

TEST(Wal, CheckpointReadsBackOrIsRefused) {
    vorlume_db *a = vorlume_create(8, 4);
    for (int i = 0; i < 10; i++) vorlume_append(a, "m", i % 2 ? "{\"x\":\"1\"}" : "{}", 1000 + i, i);
    const std::string file = encode_checkpoint(a, FileLimits{8, 4}, 3);
    FileLimits limits;
    uint64_t seq = 0;
    ASSERT_TRUE(read_checkpoint_header(file, &limits, &seq));
    EXPECT_EQ(limits, (FileLimits{8, 4}));
    EXPECT_EQ(seq, 3u);
    vorlume_db *b = vorlume_create(8, 4);
    std::string why;
    ASSERT_TRUE(decode_checkpoint(file, b, &why)) << why;
    EXPECT_STREQ(std::string(vorlume_query(a, "m", 2000)).c_str(), vorlume_query(b, "m", 2000));
    vorlume_free(b);

    std::string flipped = file;
    flipped[kCheckpointHeaderSize + 5] ^= 1;
    const struct {
        const char *what;
        std::string data;
        const char *why;
    } cases[] = {
        {"flipped image byte", flipped, "CRC mismatch"},
        {"cut short", file.substr(0, file.size() - 1), "file length does not match the image length"},
        {"longer", file + "x", "file length does not match the image length"},
        {"not a checkpoint", segment_header(FileLimits{8, 4}, 3), "not a checkpoint header"},
    };
    for (const auto &c : cases) {
        vorlume_db *d = vorlume_create(8, 4);
        EXPECT_FALSE(decode_checkpoint(c.data, d, &why)) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
        EXPECT_EQ(vorlume_series_count(d), 0u) << c.what;
        vorlume_free(d);
    }
    vorlume_free(a);
}

}  // namespace
