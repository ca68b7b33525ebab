// The server's parsing and formatting pieces, without a network: parameter
// texts, forms, the command line, the exposition of an answer, and the
// collector's document from fixture readings of /proc and /sys.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <yyjson.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
// after windows.h
#include <shellapi.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "api/gate.h"
#include "base/kept.h"
#include "promql/parser.h"
#include "storage/catalog.h"
#include "storage/store.h"
#include "collect/collector.h"
#include "collect/exporter.h"
#include "api/metrics.h"
#include "http/webconfig.h"
#include "ops/options.h"
#include "ops/service.h"
#include "remote/remote.h"
#include "base/params.h"
#include "base/platform.h"
#include "base/texts.h"
#include "storage/wal.h"
#include "internal.h"
#include "vorlume.h"

using namespace vs;

namespace {

// One row of the timestamp table. A refused text carries 0 in ms as filler, because the loop
// compares the value of accepted rows alone.
struct TimeCase {
    const char *text;
    bool ok;
    int64_t ms;
};

// As Prometheus reads them: the number as a double, its fraction rounded to
// milliseconds in floating point, half away from zero.
TEST(Params, TimestampsReadAsPrometheusReadsThem) {
    // The rows with a ".0005" tail show what rounding as a double means. Near 1.7e9 neighbouring
    // doubles lie about 2.4e-7 apart, so 1700000000.0005 is stored slightly low and rounds down,
    // while -0.0005 rounds away from zero to -1. At 9.2e15 they lie 2 apart, so the texts ending
    // in .807 and .808 read as the same double, yet one is taken and the other refused; the double
    // alone cannot settle that limit.
    const TimeCase cases[] = {
        {"1700000000.123", true, 1700000000123},
        {"1700000000.1235", true, 1700000000124},  // half a millisecond: away from zero
        {"1700000000.1225", true, 1700000000122},  // the binary double lies below .1225
        {"1700000000.0005", true, 1700000000000},  // and below .0005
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
        // Reset for every row, so a value left by the row before cannot pass for this one's.
        int64_t ms = 0;
        EXPECT_EQ(parse_time_ms(c.text, &ms), c.ok) << c.text;
        // What a refused text leaves in ms is not part of the contract this test holds.
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

// The three results are kept apart by the form of the text. "1e10" seconds is 1e19 ns, past the
// int64 limit of about 9.22e18, and is an overflow; "300y" is about 9.46e18 ns, past it as well,
// but in the form with units that is invalid. "292y", about 9.21e18, still fits. Units must fall
// from left to right without repeating, so "30m1h" and "1s1s" are refused.
TEST(Params, DurationsAsSecondsOrUnitsInFallingOrder) {
    struct Case {
        const char *text;
        DurationResult result;
        // Nanoseconds, compared for ok rows only. For "1d1h1m1s1ms" that is 86400 + 3600 + 60 + 1
        // = 90061 s and 1 ms, so 90061001000000.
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
        // The three-way result is compared rather than a plain yes or no, so a change that turned
        // an overflow into an invalid text would show here.
        EXPECT_EQ(parse_duration_ns(c.text, &ns), c.result) << c.text;
        if (c.result == DurationResult::ok) {
            EXPECT_EQ(ns, c.ns) << c.text;
        }
    }
}

// A plus sign reads as a space, a name without "=" gets an empty value, and the empty piece
// between two "&" yields no pair. Names are decoded like values, so match[] and match%5B%5D give
// the same key.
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
    // The whole list is compared, so the order of the pairs and the repeated match[] count too.
    // Code that reads several selectors depends on repeats being kept.
    EXPECT_EQ(form, want);
    // Of a repeated key form_get gives the first value.
    EXPECT_EQ(*form_get(form, "match[]"), "a");
    // The answer is a pointer so that a missing key (null) can be told from one sent with an empty
    // value, as "flag" above.
    EXPECT_EQ(form_get(form, "missing"), nullptr);

    // The message quotes the escape from its percent sign, three characters at most and fewer
    // where the text ends: "%zz" is quoted whole, "up%4" gives "%4". A bad escape in a name is
    // refused just as one in a value.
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

// A body may arrive in pieces that split an escape, so the checker has to carry an unfinished one
// from one feed to the next: "a%2" followed by "0b" holds a sound %20. An escape cut off by the
// end of the text, as in "a=%4", can be judged only once finish says that nothing more comes.
TEST(Params, EscapeCheckerFollowsEscapesAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        bool ok;
        // The offending escape as the checker should report it, put together across chunks: "%"
        // and then "zz&time=1" gives "%zz" and nothing of what follows.
        const char *bad;
    } cases[] = {
        {{"query=a%2", "0b"}, true, ""}, {{"query=a%", "41%42"}, true, ""},
        {{"query=up+%7B%7D"}, true, ""}, {{"query=%", "zz&time=1"}, false, "%zz"},
        {{"a=%4"}, false, "%4"},         {{"a=%4", "g"}, false, "%4g"},
    };
    for (const auto &c : cases) {
        // A new checker for each case, since it holds state between feeds.
        EscapeChecker check;
        for (const std::string &chunk : c.chunks) check.feed(chunk.data(), chunk.size());
        EXPECT_EQ(check.finish(), c.ok) << c.chunks[0];
        if (!c.ok) {
            EXPECT_EQ(check.bad, c.bad) << c.chunks[0];
        }
    }
}

TEST(Params, QuotingAndNumbers) {
    // Quote, backslash and newline take their short escapes; other control bytes, and DEL, are
    // written as \x with two hex digits.
    EXPECT_EQ(go_quote("a\"b\\c\n\x01\x7f"), "\"a\\\"b\\\\c\\n\\x01\\x7f\"");
    // The two bytes of a valid UTF-8 letter pass through unchanged, while the stray byte 0xff
    // after them is escaped. The output is therefore valid UTF-8 even when the input is not.
    EXPECT_EQ(go_quote("f\xc3\xbc\xff"), "\"f\xc3\xbc\\xff\"");
    EXPECT_EQ(error_body("bad_data", "say \"hi\"\n"),
              "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"say \\\"hi\\\"\\n\"}");
    // Without warnings the member is left out altogether, not written as an empty list.
    EXPECT_EQ(success_body("[]", {}), "{\"status\":\"success\",\"data\":[]}");
    // The data goes in as finished JSON, so a caller must pass valid JSON text; the warnings are
    // plain texts that success_body quotes and escapes itself.
    EXPECT_EQ(success_body("{\"a\":1}", {"one", "two \"2\""}),
              "{\"status\":\"success\",\"data\":{\"a\":1},\"warnings\":[\"one\",\"two \\\"2\\\"\"]}");
    EXPECT_EQ(group_thousands(11000), "11,000");
    // Three digits take no separator; the seven digits of the next line take two.
    EXPECT_EQ(group_thousands(999), "999");
    EXPECT_EQ(group_thousands(1234567), "1,234,567");
    int64_t v;
    // Whole decimal numbers only, with a sign allowed. A fraction, an exponent and an empty text
    // are refused rather than read as far as they go.
    EXPECT_TRUE(parse_int64("-1700000000000", &v));
    EXPECT_EQ(v, -1700000000000);
    EXPECT_FALSE(parse_int64("1.5", &v));
    EXPECT_FALSE(parse_int64("1e3", &v));
    EXPECT_FALSE(parse_int64("", &v));
    // One past INT64_MAX: refused, neither wrapped nor held at the limit.
    EXPECT_FALSE(parse_int64("9223372036854775808", &v));
}

// ------------------------------------------------------------ command line

Command run_options(std::vector<std::string> args, Options *o, std::string *error) {
    // Builds an argument vector as main would receive it, with the program's name first. The cast
    // only fits the parameter's type; a literal must not be written to, so the parser has to leave
    // argv[0] as it is. No null pointer closes the vector, so argc is the bound.
    std::vector<char *> argv = {const_cast<char *>("vorlume-server")};
    // The pointers lead into args, which is this function's own copy and is not resized here, so
    // they stay valid until the parser returns.
    for (std::string &a : args) argv.push_back(a.data());
    return parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

// An element with a malformed weight counts as absent, which is different from a refusal. In
// "gzip;q=nan, *;q=1" the gzip element drops out and "*" grants it, whereas in "gzip;q=0, *;q=1"
// the well-formed zero refuses it. A weight above 1, with an exponent, a sign or more than three
// decimals is malformed; a parameter other than q, such as level, is passed over.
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

// A gate lets n in at once; the others wait for a place a leaving one hands
// over; one whose deadline passes is refused, and a refused pass leaves
// nothing.
TEST(Gate, AtMostNInsideAndRefusalsLeaveNothing) {
    using Clock = std::chrono::steady_clock;
    Gate gate(2);
    ASSERT_TRUE(gate.enter(Clock::now()));
    {
        GatePass second(&gate, Clock::now());
        ASSERT_TRUE(second.ok());
        GatePass third(&gate, Clock::now());  // full, and its deadline has passed
        EXPECT_FALSE(third.ok());
    }
    EXPECT_TRUE(GatePass(nullptr, Clock::now()).ok());  // no gate: always inside

    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                GatePass pass(&gate, Clock::now() + std::chrono::hours(1));
                ASSERT_TRUE(pass.ok());
                int now = ++inside;
                for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {}
                --inside;
                ++done;
            }
        });
    gate.leave();  // the first place, held since the start
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(done, 8 * 200);
    EXPECT_LE(most, 2);
    ASSERT_TRUE(gate.enter(Clock::now()));  // both places free again
    ASSERT_TRUE(gate.enter(Clock::now()));
    EXPECT_FALSE(gate.enter(Clock::now()));
}

// Kept storage is the thread's on POSIX (a use sees what the last one on the
// thread left, another thread or tag sees its own), each use's own on Windows.
TEST(Kept, PerThreadOnPosixPerUseOnWindows) {
    struct A {};
    struct B {};
    { Kept<std::string, A>()->assign("left"); }
    std::string same = *Kept<std::string, A>(), other_tag = *Kept<std::string, B>(), other_thread;
    std::thread([&] { other_thread = *Kept<std::string, A>(); }).join();
    EXPECT_EQ(same, kKeptPerThread ? "left" : "");
    EXPECT_EQ(other_tag, "");
    EXPECT_EQ(other_thread, "");
    EXPECT_EQ((kept_per_thread<std::string, A>() != nullptr), kKeptPerThread);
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
        {{"--service=yes"}, Command::usage_error},
        {{"--log-file", ""}, Command::usage_error},
        {{"--log-file"}, Command::usage_error},
        {{"--service", "--log-file", "events.log"}, Command::run},
        {{"--help"}, Command::help},
        {{"--version"}, Command::version},
        // The collector's names and the labels a scrape would add.
        {{"--collect-names", "exporter"}, Command::run},
        {{"--collect-names", "Both"}, Command::usage_error},
        {{"--collect-names", ""}, Command::usage_error},
        {{"--collect-labels", "job=windows,instance=host-a:9182"}, Command::run},
        {{"--collect-labels", "job=w,team=ops"}, Command::run},
        {{"--collect-labels", ""}, Command::usage_error},
        {{"--collect-labels", "job"}, Command::usage_error},
        {{"--collect-labels", "job="}, Command::usage_error},
        {{"--collect-labels", "=x"}, Command::usage_error},
        {{"--collect-labels", "job=a,"}, Command::usage_error},
        {{"--collect-labels", "job=a,job=b"}, Command::usage_error},
        {{"--collect-labels", "__name__=x"}, Command::usage_error},
        {{"--collect-labels", "1job=x"}, Command::usage_error},
        {{"--collect-labels", "jo-b=x"}, Command::usage_error},
        {{"--collect-labels", "mode=x"}, Command::usage_error},  // the series' own label
        {{"--collect-labels", "job=" + std::string(128, 'x')}, Command::usage_error},
        {{"--collect-labels", std::string(64, 'a') + "=x"}, Command::usage_error},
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
    EXPECT_EQ(o.collect_names, CollectNames::exporter);
    ASSERT_EQ(run_options({"--collect-names=store", "--collect-labels", "job=windows,instance=h:1"}, &o, &error),
              Command::run);
    EXPECT_EQ(o.collect_names, CollectNames::store);
    EXPECT_EQ(o.collect_labels, (LabelList{{"job", "windows"}, {"instance", "h:1"}}));
}

#if defined(_WIN32)
// The service's command line is read back by CommandLineToArgvW, whose
// rules for quotes and backslashes are its own.
TEST(Service, ArgumentsReadBackAsWrittenIntoItsCommandLine) {
    const std::vector<std::string> args = {
        "plain",
        "",
        "two words",
        "C:\\ProgramData\\vorlume\\",
        "C:\\path with space\\",
        "say \"hi\"",
        "\\\"",
        "a\tb",
        "\\\\server\\share",
        "donn\xc3\xa9"
        "es \xe2\x82\xac",
    };
    std::string line = "vorlume-server.exe";
    for (const std::string &a : args) line += " " + quote_argument(a);
    int n = 0;
    wchar_t **w = CommandLineToArgvW(widen(line).c_str(), &n);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(n, static_cast<int>(args.size()) + 1) << line;
    for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(narrow(w[i + 1]), args[i]) << line;
    LocalFree(w);
}
#endif

// ------------------------------------------------------------------ files

// A fresh folder for each test, with a space and letters beyond ASCII in
// its name, which the Windows calls must take as UTF-16.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        // Static, so it goes on counting across the tests of this process. With the process id it
        // keeps the folders of two tests, or of two runs side by side, apart.
        static int n = 0;
        dir_ = std::filesystem::temp_directory_path().string() + "/vorlume files \xc3\xa9 " +
               std::to_string(fs::process_id()) + "-" + std::to_string(n++);
        // Process ids are used again, so a run that ended early may have left a folder of this
        // very name. It is cleared before make_dir, as the tests expect to start with an empty
        // one.
        std::filesystem::remove_all(native(dir_));
        ASSERT_TRUE(fs::make_dir(dir_));
        ASSERT_TRUE(fs::make_dir(dir_));  // again: it exists
    }
    // Runs after a failed assertion as well, so a test that stops halfway does not leave its files
    // behind.
    void TearDown() override { std::filesystem::remove_all(native(dir_)); }
    // On Windows a path built from a narrow string is read in the system's code page, which would
    // garble the UTF-8 name, so the text is widened first. Elsewhere the bytes are the name. The
    // fs functions under test take the UTF-8 text itself.
    static std::filesystem::path native(const std::string &utf8) {
#if defined(_WIN32)
        return std::filesystem::path(widen(utf8));
#else
        return std::filesystem::path(utf8);
#endif
    }
    std::string at(const std::string &name) const { return dir_ + "/" + name; }
    // SIZE_MAX as the limit asks for the whole file. A failed read is recorded against the test
    // but does not stop it, so the caller still gets a string to compare.
    std::string read(const std::string &name) const {
        std::string out;
        EXPECT_TRUE(fs::read_head(at(name), SIZE_MAX, &out)) << name;
        return out;
    }
    // UTF-8, without a closing slash; at() adds the separator.
    std::string dir_;
};

// The descriptor goes through the life of a log: append, sync, take a record back, append again.
// After that the test opens the path anew in both creation modes. The sizes follow from the texts:
// 6 + 7 = 13 bytes, cut to 6, plus 1 gives 7.
TEST_F(Files, WriteSyncCutAndReadBackAtTheEnd) {
    int fd = fs::create_file(at("wal.log"), true);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(fs::write_all(fd, "header", 6));
    ASSERT_TRUE(fs::write_all(fd, "+record", 7));
    EXPECT_TRUE(fs::sync_file(fd));
    // Read back through a second handle while the first is still open for writing, so creating a
    // file must not shut readers out.
    EXPECT_EQ(read("wal.log"), "header+record");
    // A record taken back: the next write goes to the new end.
    ASSERT_TRUE(fs::cut_file(fd, 6));
    // The cut has to move the write position along with the end. If the position stayed at 13,
    // this byte would land past the new end and leave a gap of zeros, and the text below would not
    // be "header!".
    ASSERT_TRUE(fs::write_all(fd, "!", 1));
    EXPECT_EQ(read("wal.log"), "header!");
    fs::FileId a, b;
    uint64_t size = 0;
    ASSERT_TRUE(fs::fd_id(fd, &a, &size));
    ASSERT_TRUE(fs::path_id(at("wal.log"), &b));
    // The identity asked of the open descriptor and the one asked of the path agree as long as the
    // name still leads to the same file.
    EXPECT_TRUE(a == b);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(fs::file_size(at("wal.log")), 7u);
    fs::close_fd(fd);
    // Exclusive creation refuses an existing file; the other kind empties it.
    EXPECT_EQ(fs::create_file(at("wal.log"), true), -1);
    // errno is compared on Windows too, so the functions must set the POSIX code there themselves.
    // It has to be read before another call can change it.
    EXPECT_EQ(errno, EEXIST);
    fd = fs::create_file(at("wal.log"), false);
    ASSERT_GE(fd, 0);
    fs::close_fd(fd);
    EXPECT_EQ(read("wal.log"), "");
    // Cutting to a length beyond the end makes the file longer, filled with zero bytes.
    ASSERT_TRUE(fs::cut_path(at("wal.log"), 3));
    EXPECT_EQ(read("wal.log"), std::string(3, '\0'));
    std::string head;
    // The limit is a maximum, and a longer file is no failure: 2 of the 3 bytes come back.
    ASSERT_TRUE(fs::read_head(at("wal.log"), 2, &head));
    EXPECT_EQ(head.size(), 2u);
}

// Windows refuses to rename over a file that is open (POSIX does not);
// the directory never does, each checkpoint having a name of its own.
TEST_F(Files, RenameReplacesItsTargetAndRemoveTakesAnOpenFile) {
    int fd = fs::create_file(at("checkpoint.img"), true);
    ASSERT_TRUE(fs::write_all(fd, "old", 3));
    fs::close_fd(fd);
    fd = fs::create_file(at("checkpoint.tmp"), true);
    // The content is synced before the rename. In the other order a crash could leave the final
    // name on a file whose bytes had not reached the disk.
    ASSERT_TRUE(fs::write_all(fd, "new", 3) && fs::sync_file(fd));
    // Closed before the rename, since Windows does not let an open file be moved over another in
    // the ordinary way.
    fs::close_fd(fd);
    ASSERT_TRUE(fs::rename_file(at("checkpoint.tmp"), at("checkpoint.img"))) << strerror(errno);
    // The rename is a change to the directory, so it is the directory that needs a sync for the
    // new name to last.
    EXPECT_TRUE(fs::sync_dir(dir_));
    EXPECT_EQ(read("checkpoint.img"), "new");
    // A missing file has size 0 here, the same answer as an empty one. Callers who must tell the
    // two apart need another call.
    EXPECT_EQ(fs::file_size(at("checkpoint.tmp")), 0u);
    // A segment still open in the writer is removed by the cleanup.
    int held = fs::create_file(at("wal-1.log"), true);
    // The descriptor is still held at this point, and the removal must succeed all the same.
    EXPECT_TRUE(fs::remove_file(at("wal-1.log"))) << strerror(errno);
    fs::close_fd(held);
    // The name is gone for good: a second removal finds nothing and says ENOENT.
    EXPECT_FALSE(fs::remove_file(at("wal-1.log")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::rename_file(at("missing"), at("other")));
    EXPECT_EQ(errno, ENOENT);
}

// Both opens happen in one process, and the second lock is still refused. The lock therefore has
// to belong to the open file and not to the process, as a lock held per process would be granted
// again.
TEST_F(Files, TheLockIsExclusiveAndLeavesTheFileReadable) {
    std::string why;
    int first = fs::open_regular(at("lock"), true, nullptr, &why);
    ASSERT_GE(first, 0) << why;
    ASSERT_TRUE(fs::try_lock(first));
    const std::string pid = std::to_string(fs::process_id()) + "\n";
    // The file is emptied first, so a longer text from an earlier holder leaves no digits behind
    // the new one.
    ASSERT_TRUE(fs::cut_file(first, 0) && fs::write_all(first, pid.data(), pid.size()));
    int second = fs::open_regular(at("lock"), true, nullptr, &why);
    ASSERT_GE(second, 0) << why;
    EXPECT_FALSE(fs::try_lock(second));
    // What the holder wrote is there for the one refused to name it.
    EXPECT_EQ(read("lock"), pid);
    // Closing the descriptor gives up the lock, so no unlock call is needed and the next attempt
    // on the second one succeeds.
    fs::close_fd(first);
    EXPECT_TRUE(fs::try_lock(second));
    fs::close_fd(second);
    // The folder itself, as the data directory locks it.
    int d = fs::open_dir(dir_), e = fs::open_dir(dir_);
    ASSERT_GE(d, 0) << strerror(errno);
    ASSERT_GE(e, 0) << strerror(errno);
    EXPECT_TRUE(fs::try_lock(d));
    EXPECT_FALSE(fs::try_lock(e));
    fs::FileId a, b;
    // A folder's identity can be compared in the same way, between the descriptor held and the
    // path.
    ASSERT_TRUE(fs::fd_id(d, &a) && fs::path_id(dir_, &b));
    EXPECT_TRUE(a == b);
    fs::close_fd(d);
    EXPECT_TRUE(fs::try_lock(e));
    fs::close_fd(e);
}

TEST_F(Files, OnlyRegularFilesOpenAndEachRefusalSaysWhy) {
    ASSERT_TRUE(fs::make_dir(at("sub")));
    int fd = fs::create_file(at("file"), true);
    ASSERT_TRUE(fs::write_all(fd, "12345", 5));
    fs::close_fd(fd);
    // One attempt to open a name. Where why is null the open must succeed; otherwise its text must
    // match word for word, being the same on each platform.
    struct Case {
        std::string name;
        bool create;
        const char *why;  // null: opens
    } cases[] = {
        {"file", false, nullptr},
        {"file", true, nullptr},
        {"sub", false, "is a directory"},
        {"sub", true, "is a directory"},
        {"missing", false, "No such file or directory"},
        {"missing/below", true, "No such file or directory"},
    };
    for (const Case &c : cases) {
        std::string why;
        // A value the file does not have, so a size that open_regular failed to fill in would show
        // up as 99 rather than 5.
        uint64_t size = 99;
        int got = fs::open_regular(at(c.name), c.create, &size, &why);
        if (!c.why) {
            EXPECT_GE(got, 0) << c.name << ": " << why;
            EXPECT_EQ(size, 5u) << c.name;
        } else {
            EXPECT_EQ(got, -1) << c.name;
            // "missing/below" is refused even with create set: creation makes the file itself, not
            // the folders above it.
            EXPECT_EQ(why, c.why) << c.name;
        }
        // Refused rows reach this line with -1, so close_fd has to accept that as nothing to
        // close.
        fs::close_fd(got);
    }
    // A folder below a file: POSIX's answer on both.
    EXPECT_FALSE(fs::make_dir(at("file/data")));
    EXPECT_EQ(errno, ENOTDIR);
    std::vector<std::string> names;
    // The order in which a directory is read is not fixed, so the names are sorted before they are
    // compared. A folder gets a "/" and a kind that is neither folder nor regular file a "?",
    // which puts the kind under test together with the name.
    for (const fs::Entry &e : fs::read_dir(dir_))
        names.push_back(e.name + (e.kind == fs::Kind::directory ? "/" : e.kind == fs::Kind::regular ? "" : "?"));
    std::sort(names.begin(), names.end());
    // Neither the "." and ".." entries nor leftovers of the refused opens appear.
    EXPECT_EQ(names, (std::vector<std::string>{"file", "sub/"}));
    EXPECT_GT(fs::free_bytes(dir_), 0u);
}

TEST_F(Files, AMappedFileReadsAsItsBytes) {
    // 100000 zero bytes with five letters at offsets 10 to 14, so the first offset with nothing
    // but zeros after it is 15.
    std::string bytes(100000, '\0');
    bytes.replace(10, 5, "vorlu");
    int fd = fs::create_file(at("image"), true);
    ASSERT_TRUE(fs::write_all(fd, bytes.data(), bytes.size()));
    fs::close_fd(fd);
    std::string why;
    uint64_t size = 0;
    fd = fs::open_regular(at("image"), false, &size, &why);
    ASSERT_GE(fd, 0) << why;
    {
        // The mapping lives in an inner scope and ends before the descriptor is closed below.
        fs::Mapped map(fd, size);
        ASSERT_FALSE(map.failed());
        EXPECT_EQ(map.view(), bytes);
        // From offset 0 the letters are still ahead, so the rest is not all zeros.
        EXPECT_FALSE(fs::zeros_after(fd, map.view(), 0));
        EXPECT_TRUE(fs::zeros_after(fd, map.view(), 15));
        // Asking the system to map zero bytes is an error on POSIX, so an empty file needs a path
        // of its own: an empty view that does not count as a failure.
        fs::Mapped empty(fd, 0);
        EXPECT_TRUE(empty.view().empty() && !empty.failed());
    }
    fs::close_fd(fd);
}

// ----------------------------------------------------------------- /metrics

// One series a row: its name, its labels, its value text.
struct ExpositionRow {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> labels;
    std::string_view value;
};

std::string expose(const std::vector<ExpositionRow> &rows, ExpositionCounts *counts) {
    Exposition exposition(false);
    // The rows' names, labels and values are views, so the texts behind them must live until the
    // exposition has been written. Here they are literals.
    for (const ExpositionRow &r : rows) exposition.add(r.name, r.labels, r.value, 0);
    std::string out;
    // The counts are copied only after the write, since which series win over their rivals has to
    // be settled by then.
    exposition.write(&out);
    *counts = exposition.counts;
    return out;
}

// Rows of one family may arrive apart and still come out under a single header, in the order in
// which the families first appeared. Of the eight rows five are written. The second "up" with job
// "a" repeats an identity, so the first value stays, and the labels a-b and a_b would both become
// a_b, so that row is dropped rather than written with a label twice.
TEST(Exposition, NamesValuesAndFamilies) {
    ExpositionCounts counts;
    std::string out = expose({{"up", {{"__name__", "up"}, {"job", "a"}}, "1"},
                              {"9bad-name", {{"my-key", "v"}}, "2"},
                              {"up", {{"job", "quote\"back\\slash\nline"}}, "NaN"},
                              {"other", {{"__name__", "x"}}, "+Inf"},
                              {"up", {{"job", "a"}}, "3"},
                              {"vorlume_server_series", {}, "4"},
                              {"pair", {{"a-b", "1"}, {"a_b", "2"}}, "5"},
                              {"node:rate:5m", {{"core", "0"}}, "1e+30"}},
                             &counts);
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
    // Counted per series written: the row whose name and label were both rewritten counts once.
    EXPECT_EQ(counts.renamed, 1u);
    EXPECT_EQ(counts.skipped, 3u);  // a duplicate, a name of the server's own, a label clash

    // Where a rewritten series takes the identity of a valid one, the valid
    // one is shown whichever comes first; between rewritten ones, the first.
    out = expose({{"a-b", {{"x", "1"}}, "1"},
                  {"a.b", {{"x", "1"}}, "3"},
                  {"a_b", {{"x", "1"}}, "2"},
                  {"c", {{"k-1", "v"}}, "4"},
                  {"c", {{"k_1", "v"}}, "5"},
                  {"d-d", {}, "6"},
                  {"d.d", {}, "7"}},
                 &counts);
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
    // Only d_d remains of the rewritten ones. Rewritten series that lost to another are counted as
    // skipped, not as renamed: a-b, a.b, the k-1 row and d.d make the four below.
    EXPECT_EQ(counts.renamed, 1u);
    EXPECT_EQ(counts.skipped, 4u);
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

#if VORLUME_SERVER_REMOTE
// The hand-written encoders read back: a read request with every field at
// and off its default (a name that is no UTF-8 included), and a read
// response of two results, the second empty.
TEST(Remote, ReadRequestsAndResponsesReadBack) {
    ReadRequest request;
    request.queries.push_back({0, 0, {{promql::MatchOp::eq, "", ""}}});
    request.queries.push_back(
        {-5, INT64_MAX, {{promql::MatchOp::nre, "k\xff", "v.*"}, {promql::MatchOp::re, "a", "b"}}});
    request.samples_accepted = false;
    ReadRequest again;
    std::string error;
    ASSERT_TRUE(decode_read_request(encode_read_request(request), UINT32_MAX, &again, &error)) << error;
    ASSERT_EQ(again.queries.size(), 2u);
    EXPECT_FALSE(again.samples_accepted);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(again.queries[i].start_ms, request.queries[i].start_ms);
        EXPECT_EQ(again.queries[i].end_ms, request.queries[i].end_ms);
        ASSERT_EQ(again.queries[i].matchers.size(), request.queries[i].matchers.size());
        for (size_t m = 0; m < request.queries[i].matchers.size(); m++) {
            EXPECT_EQ(again.queries[i].matchers[m].type, request.queries[i].matchers[m].type);
            EXPECT_EQ(again.queries[i].matchers[m].name, request.queries[i].matchers[m].name);
            EXPECT_EQ(again.queries[i].matchers[m].value, request.queries[i].matchers[m].value);
        }
    }

    std::vector<SeriesRecord> first(2);
    first[0].labels = {{"__name__", "up"}, {"job", "a"}};
    first[0].samples = {{-1, 0.5}, {1700000000000, -0.0}};
    first[1].labels = {{"__name__", "x"}};
    std::string raw, body;
    append_query_result(&raw, first);
    append_query_result(&raw, {});
    snappy_block(raw, &body);
    std::vector<std::vector<SeriesRecord>> results;
    ASSERT_TRUE(decode_read_response(body, &results));
    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(results[0].size(), 2u);
    EXPECT_TRUE(results[1].empty());
    EXPECT_EQ(results[0][0].labels, first[0].labels);
    ASSERT_EQ(results[0][0].samples.size(), 2u);
    EXPECT_EQ(results[0][0].samples[1].ts_ms, 1700000000000);
    EXPECT_TRUE(std::signbit(results[0][0].samples[1].value));
    EXPECT_EQ(results[0][1].labels, first[1].labels);
    EXPECT_TRUE(results[0][1].samples.empty());
    EXPECT_FALSE(decode_read_response("not snappy", &results));
}
#endif

TEST(Catalog, ACutLabelsTextKeepsItsWholePairs) {
    // Five labels of 126 characters each: the store cuts the text at 511,
    // inside the fifth, and the listings still hold the four before it.
    vorlume_db *db = vorlume_create(16, 4);
    // Each pair is 5 + 120 + 1 = 126 characters. Four of them with the brace and three commas make
    // 508, so the fifth begins just before the limit of 511 and only its first few characters are
    // kept.
    std::string labels = "{";
    for (char k : std::string("abcde"))
        labels += std::string(labels.size() > 1 ? "," : "") + "\"" + k + "\":\"" + std::string(120, k) + "\"";
    labels += "}";
    // A text that is too long is cut, not refused: the append still reports success.
    ASSERT_EQ(vorlume_append(db, "cut", labels.c_str(), 1000, 1), 0);
    ASSERT_EQ(vorlume_append(db, "whole", "{\"a\":\"1\"}", 1000, 1), 0);
    ASSERT_EQ(db->series_count, 2u);
    // Copies the views of one series into an owned list that can be compared with a literal one.
    // Series are numbered in the order of their first append.
    auto set_of = [&](uint32_t i) {
        vs::SeriesLabels labels = vs::labels_of(db->series[i]);
        return vs::LabelList(labels.begin(), labels.end());
    };
    // The name comes first because the pairs are sorted by key, and "_" sorts before the small
    // letters.
    vs::LabelList want{{"__name__", "cut"}};
    for (char k : std::string("abcd")) want.emplace_back(std::string(1, k), std::string(120, k));
    EXPECT_EQ(set_of(0), want);
    EXPECT_EQ(set_of(1), (vs::LabelList{{"__name__", "whole"}, {"a", "1"}}));
    vorlume_free(db);
}

// The readings of a series' labels before they were views: each request
// parsed the stored text with yyjson, and /metrics parsed the library's
// instant answer of every series. Kept here as the reference the views'
// answers are held to.
namespace text_reading {

using Set = std::vector<std::pair<std::string, std::string>>;

// Parses the text as it stands and, if that fails, takes off one piece after another from the
// right until what is left closes into valid JSON. {"a":"1","b":"2 is cut at its comma and becomes
// {"a":"1"}. The caller owns the document; null means that no whole pair was left.
yyjson_doc *read_labels(const char *text) {
    size_t len = strlen(text);
    if (yyjson_doc *doc = yyjson_read(text, len, 0)) return doc;
    std::string cut(text, len);
    // A comma inside a quoted value also stops the search, but the text cut there does not parse
    // and the loop goes on to the one before. The check for 0 matters: searching from 0 - 1 would
    // wrap round to the end of the text and begin again.
    for (size_t comma = cut.rfind(','); comma != std::string::npos && comma > 0;
         comma = cut.rfind(',', comma - 1)) {
        std::string whole = cut.substr(0, comma) + "}";
        if (yyjson_doc *doc = yyjson_read(whole.data(), whole.size(), 0)) return doc;
    }
    return nullptr;
}

// Builds the label set from the stored text, with the series' own name as __name__. If no document
// could be read the set holds the name alone, since yyjson takes a null document or value as
// "nothing there".
Set labels_of(const series_t &s) {
    Set set{{"__name__", s.name}};
    yyjson_doc *doc = read_labels(s.labels_json);
    yyjson_val *root = yyjson_doc_get_root(doc), *k, *v;
    size_t idx, max;
    if (yyjson_is_obj(root)) {
        yyjson_obj_foreach(root, idx, max, k, v) {
            std::string key(yyjson_get_str(k), yyjson_get_len(k));
            // Values that are not strings, such as 7 or true, are left out, and a __name__ among
            // the labels gives way to the series' name. A key that occurs twice keeps both pairs.
            if (yyjson_is_str(v) && key != "__name__") set.emplace_back(key, yyjson_get_str(v));
        }
    }
    // Can be freed here because keys and values have been copied into the set.
    yyjson_doc_free(doc);
    // The sets are compared as ordered lists, so pairs need one fixed order: by key, then by
    // value.
    std::sort(set.begin(), set.end());
    return set;
}

// json_escape_append writes the escaped text without the quotes around it, so they are added here.
std::string quoted(const std::string &t) {
    std::string out = "\"";
    json_escape_append(&out, t);
    return out + "\"";
}

// Writes the items as a JSON list; the std::set has already sorted them and removed repeats. A
// limit of 0 means no limit. With a limit of 2, three items give two and set cut, while exactly
// two leave it false.
std::string list(const std::set<std::string> &items, uint64_t limit, bool *cut) {
    std::string data = "[";
    uint64_t n = 0;
    for (const std::string &item : items) {
        if (limit && n == limit) break;
        // The counter does two jobs: still 0 at the first item, it leaves out the comma there, and
        // then it counts towards the limit.
        data += (n++ ? "," : "") + quoted(item);
    }
    *cut = limit && items.size() > limit;
    return data + "]";
}

// Each matcher tried on the text's pairs (a missing label reads as ""),
// and the span on every sample of the ring.
bool selected(const series_t &s, const Set &labels, const vs::SeriesFilter &f) {
    // Without selectors the labels are not looked at, and the time span alone decides.
    if (!f.selectors.empty()) {
        auto passes = [&](const std::vector<vs::promql::Matcher> &ms) {
            for (const vs::promql::Matcher &m : ms) {
                // Starts empty, which is how a missing label is matched: a="" accepts a series
                // without a. The search below does not stop at the first hit, so of a repeated key
                // the last pair in sorted order counts.
                std::string value;
                for (const auto &[k, v] : labels)
                    if (k == m.name()) value = v;
                if (!m.matches(value)) return false;
            }
            return true;
        };
        // The matchers within one selector must all hold, but one passing selector out of several
        // is enough.
        if (std::none_of(f.selectors.begin(), f.selectors.end(), passes)) return false;
    }
    // With no bounds set a series passes without a look at its samples.
    if (f.spans_all()) return true;
    for (uint32_t i = 0; i < s.count; i++) {
        // The ring's storage does not start at its oldest sample, so the position is turned into a
        // slot first.
        int64_t t = s.samples[ring_index(&s, i)].ts_ms;
        // Both ends belong to the span.
        if (t >= f.start_ms && t <= f.end_ms) return true;
    }
    return false;
}

// The sets of the selected series in the store's order, repeats included. The three listings below
// each remove repeats in their own way.
std::vector<Set> selected_sets(const vorlume_db *db, const vs::SeriesFilter &f) {
    std::vector<Set> sets;
    for (uint32_t i = 0; i < db->series_count; i++) {
        Set labels = labels_of(db->series[i]);
        // The set is moved only after it has been judged, so selected still reads it whole.
        if (selected(db->series[i], labels, f)) sets.push_back(std::move(labels));
    }
    return sets;
}

// Takes the sets by value because it sorts and shortens them, while the caller uses the same ones
// for the other listings.
std::string series(std::vector<Set> sets, uint64_t limit, bool *cut) {
    std::sort(sets.begin(), sets.end());
    // Two stored series can read as the same set, for instance when their texts give the keys in a
    // different order. Such sets are listed once; unique removes only neighbours, hence the sort
    // before it.
    sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
    std::string data = "[";
    uint64_t n = 0;
    for (const Set &set : sets) {
        if (limit && n == limit) break;
        data += n++ ? ",{" : "{";
        for (size_t i = 0; i < set.size(); i++)
            data += (i ? "," : "") + quoted(set[i].first) + ":" + quoted(set[i].second);
        data += '}';
    }
    *cut = limit && sets.size() > limit;
    return data + "]";
}

// The names of the selected series only, so the filter has to be applied before this is called.
std::string names(const std::vector<Set> &sets, uint64_t limit, bool *cut) {
    std::set<std::string> names;
    for (const Set &set : sets)
        for (const auto &pair : set) names.insert(pair.first);
    return list(names, limit, cut);
}

// A name that no series carries gives an empty list.
std::string values(const std::vector<Set> &sets, const std::string &name, uint64_t limit, bool *cut) {
    std::set<std::string> values;
    for (const Set &set : sets)
        for (const auto &pair : set)
            if (pair.first == name) values.insert(pair.second);
    return list(values, limit, cut);
}

// /metrics read from the labels text: each series under the pairs of its
// labels text, with its newest sample by time (of one time, the last
// appended), as the exposition writes a value.
std::string metrics(const vorlume_db *db) {
    Exposition exposition(false);
    for (uint32_t i = 0; i < db->series_count; i++) {
        const series_t &s = db->series[i];
        const sample_t *newest = nullptr;
        for (uint32_t k = s.count; k-- > 0;) {  // oldest appended first
            const sample_t &x = s.samples[ring_index(&s, k)];
            if (!newest || x.ts_ms >= newest->ts_ms) newest = &x;
        }
        if (!newest) continue;
        Set labels = labels_of(s);
        std::vector<std::pair<std::string_view, std::string_view>> pairs(labels.begin(), labels.end());
        char value[vs::promql::kMaxValueText];
        exposition.add(s.name, pairs, std::string_view(value, vs::promql::format_value_g(value, newest->value)),
                       0);
    }
    std::string text;
    exposition.write(&text);
    return text;
}

}  // namespace text_reading

// Random stores (escapes, UTF-8, numbers and booleans as values, repeated
// keys, texts cut at 511 characters) listed through the views and through
// the text readings: the same answers, byte for byte.
// A history holding what a table's rings hold, appended oldest first: the
// store's samples as a ring of that size would keep them.
void fill_history(const vorlume_db *db, vs::History *history) {
    history->open(db->max_series, db->ring_capacity, 0);
    for (uint32_t i = 0; i < db->series_count; i++) {
        const series_t &s = db->series[i];
        for (uint32_t j = s.count; j-- > 0;) {
            ASSERT_TRUE(history->prepare(i));
            history->append(i, s.samples[ring_index(&s, j)].ts_ms, s.samples[ring_index(&s, j)].value);
        }
    }
}

TEST(Catalog, ViewListingsEqualTheTextReadings) {
    std::mt19937 rng(20261225);
    auto pick = [&](auto &list) { return list[rng() % std::size(list)]; };
    const char *names[] = {"up", "node:cpu", "9bad", "caf\xc3\xa9", "windows_cpu_time_total"};
    const char *keys[] = {"job", "mode", "a", "b", "__name__", "k-1", "caf\xc3\xa9", "long"};
    const char *values[] = {
        "\"api\"", "\"\"",    "\"q\\\"b\\\\s\\nl\"", "\"a,b}\"", "\"\\u00e9\\u0001\"", "7", "-2.5",
        "true",    "\"idle\""};
    const char *selectors[] = {"up", "{job=\"api\"}", "{__name__!=\"\"}", "node:cpu{mode!=\"idle\"}", "{a=\"7\"}",
                               "{job=~\"a.*|db\"}", "up{a!~\"7|8\"}", "{__name__=~\"up|node:.+\",a=\"\"}",
                               // Each way a selection narrows: whole labels, a regex over the
                               // label's values, a name prefix, a regex beside a term.
                               "{mode=~\".+\"}", "{job!=\"\",a=~\"7|-2.5\"}", "{__name__=~\"windows_.*\"}",
                               "{b=~\"[a-z]+\"}", "up{long=~\"x+\"}", "{a=~\".+\",mode=~\"id.*\"}",
                               "{job=~\"(?i)API|true\"}"};
    for (int round = 0; round < 40; round++) {
        vorlume_db *db = vorlume_create(64, 4);
        for (int i = 0; i < 60; i++) {
            std::string labels = "{";
            for (int n = rng() % 6; n-- > 0;) {
                labels += labels.size() > 1 ? "," : "";
                labels += std::string("\"") + pick(keys) + "\":";
                // Long values in odd rounds only: those cut some texts.
                labels += round % 2 == 0 || rng() % 2 ? std::string(pick(values))
                                                      : "\"" + std::string(120, 'x') + "\"";
            }
            labels += "}";
            vorlume_append(db, pick(names), labels.c_str(), 1000 + rng() % 5000, rng() % 100);
        }
        bool cut_texts = false;
        for (uint32_t i = 0; i < db->series_count; i++) {
            const series_t &s = db->series[i];
            vs::SeriesLabels views = vs::labels_of(s);
            ASSERT_EQ(text_reading::Set(views.begin(), views.end()), text_reading::labels_of(s)) << s.labels_json;
            cut_texts |= !s.labels_whole;
        }
        for (int q = 0; q < 8; q++) {
            vs::SeriesFilter filter;
            std::string refusal;
            vs::Form form;
            for (int n = 1 + rng() % 2; n-- > 0;) form.emplace_back("match[]", pick(selectors));
            ASSERT_TRUE(vs::read_selectors(form, &filter, &refusal)) << refusal;
            if (rng() % 2) filter.start_ms = 1000 + rng() % 5000, filter.end_ms = filter.start_ms + rng() % 3000;
            const uint64_t limit = rng() % 3 ? 0 : rng() % 5;
            const std::string label = pick(keys);
            std::vector<text_reading::Set> sets = text_reading::selected_sets(db, filter);
            vs::LabelCache cache;
            cache.sync(db);
            vs::History history;
            fill_history(db, &history);
            vs::StoreSeriesSource source(db, cache, &history);
            bool cut = false, want_cut = false;
            EXPECT_EQ(vs::series_data(source, filter, limit, &cut), text_reading::series(sets, limit, &want_cut));
            EXPECT_EQ(cut, want_cut);
            EXPECT_EQ(vs::label_names_data(source, filter, limit, &cut),
                      text_reading::names(sets, limit, &want_cut));
            EXPECT_EQ(cut, want_cut);
            EXPECT_EQ(vs::label_values_data(source, filter, label, limit, &cut),
                      text_reading::values(sets, label, limit, &want_cut));
            EXPECT_EQ(cut, want_cut);
        }
        // /metrics read a cut text's series under its name alone; the
        // views give it the pairs the listings give it.
        if (!cut_texts) {
            vs::LabelCache cache;
            cache.sync(db);
            vs::History history;
            fill_history(db, &history);
            vs::StoreSeriesSource source(db, cache, &history);
            Exposition exposition(false);
            vs::append_current(source, nullptr, &exposition);
            std::string text;
            exposition.write(&text);
            EXPECT_EQ(text, text_reading::metrics(db));
        }
        vorlume_free(db);
    }
}

// Selections come in the order of their label sets, as the cache keeps it
// while series arrive in batches (one, a few, many at once): each batch's
// selections equal the matching series sorted by label set, small and
// large shares of the table alike.
TEST(Selection, InLabelOrderAsTheStoreGrows) {
    std::mt19937 rng(7);
    vorlume_db *db = vorlume_create(2048, 2);
    vs::LabelCache cache;
    const char *selectors[] = {"{__name__!=\"\"}", "{job=~\"j1.*\"}", "up", "{i=~\"1|7|30\"}", "up{job=\"j2\"}"};
    for (int batch : {1, 1, 3, 40, 200, 1, 700}) {
        for (int k = 0; k < batch; k++) {
            std::string labels = "{\"job\":\"j" + std::to_string(rng() % 30) + "\",\"i\":\"" +
                                 std::to_string(rng() % 1000) + "\"}";
            vorlume_append(db, rng() % 3 ? "up" : "down", labels.c_str(), 1000, 1);
        }
        cache.sync(db);
        vs::StoreSeriesSource source(db, cache);
        for (const char *sel : selectors) {
            std::vector<vs::promql::Matcher> ms;
            std::string err;
            ASSERT_TRUE(vs::promql::parse_selector(sel, &ms, &err)) << err;
            std::vector<uint32_t> got, want;
            source.select(ms, &got);
            for (uint32_t ref = 0; ref < source.count(); ref++)
                if (vs::promql::matches_all(ms, *cache.at(ref))) want.push_back(ref);
            std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
                return vs::promql::Labels::compare(*cache.at(a), *cache.at(b)) < 0;
            });
            EXPECT_EQ(got, want) << sel << " after " << source.count() << " series";
        }
    }
    vorlume_free(db);
}

// A stored series' sets read the library's pair block in place, or hold
// pairs of their own where the block has what a set does not (a
// "__name__" key, keys repeated, empty values, texts cut at the limit):
// either way they equal the set made from the series' pairs, changed
// copies included. Sets held beyond the store's lock outlive a table
// cleared and refilled under them, and the store's close; a copy owns
// its pairs.
TEST(LabelCache, SetsEqualTheirPairsAndOutliveTheTable) {
    namespace pq = vs::promql;
    std::mt19937 rng(5);
    const std::string keys[] = {"a", "b", "job", "__name__", "", "Z", "_x"};
    const std::string values[] = {"1", "", "v\"q", std::string(130, 'w'), "\u00e9"};
    vs::Store store;
    std::string error;
    ASSERT_TRUE(store.open(512, 2, &error)) << error;
    store.exclusive([&](vorlume_db *db) {
        for (int i = 0; i < 300; i++) {
            std::string text = "{";
            for (int n = rng() % 6; n-- > 0;)
                text += (text.size() > 1 ? ",\"" : "\"") + keys[rng() % 7] + "\":\"" + values[rng() % 5] + "\"";
            text += "}";
            vorlume_append(db, rng() % 2 ? "up" : "m_total", text.c_str(), 1000, 1);
        }
    });
    std::vector<pq::LabelsPtr> held;
    std::vector<std::string> want;
    store.promql_read([&](vs::StoreSeriesSource &source) {
        ASSERT_GT(source.count(), 100u);
        for (uint32_t ref = 0; ref < source.count(); ref++) {
            std::vector<pq::Label> pairs;
            for (const auto &[k, v] : vs::labels_of(source.db()->series[ref])) pairs.push_back(pq::Label{k, v});
            const pq::Labels model(pairs);
            const pq::LabelsPtr l = source.labels(ref), u = source.labels_without_name(ref);
            ASSERT_EQ(l->to_string(), model.to_string());
            EXPECT_TRUE(*l == model && l->hash() == model.hash() && pq::Labels::compare(*l, model) == 0);
            EXPECT_TRUE(*u == model.without_name() && u->hash() == model.without_name().hash());
            EXPECT_EQ(l->get(pq::kMetricName), source.db()->series[ref].name);
            EXPECT_EQ(l->get("a"), model.get("a"));
            EXPECT_TRUE(l->drop({"a"}) == model.drop({"a"}) && l->keep({"job", "b"}) == model.keep({"job", "b"}));
            EXPECT_TRUE(l->with("b", "z") == model.with("b", "z") && l->with("a", "") == model.with("a", ""));
            held.push_back(l);
            held.push_back(u);
            want.push_back(l->to_string());
            want.push_back(u->to_string());
        }
    });
    store.exclusive([&](vorlume_db *db) {
        vorlume_clear(db);
        for (int i = 0; i < 300; i++)
            vorlume_append(db, "other", ("{\"x\":\"" + std::string(40, 'y') + "\"}").c_str(), 1000, i);
    });
    for (size_t i = 0; i < held.size(); i++) ASSERT_EQ(held[i]->to_string(), want[i]);
    const pq::Labels copy = *held[0];
    held.resize(2);  // the chunks of the others are let go
    store.exclusive([](vorlume_db *db) { vorlume_clear(db); });
    store.close();
    EXPECT_EQ(held[0]->to_string(), want[0]);
    EXPECT_EQ(held[1]->to_string(), want[1]);
    held.clear();
    EXPECT_EQ(copy.to_string(), want[0]);
}

// Remote write appends by pairs; before, each sample went through
// vorlume_append under a JSON text of its labels. Random series (invalid
// UTF-8, NULs, empty values, repeated and missing names, a table that
// fills) stored both ways hold the same series, samples and counts.
TEST(Store, AppendsByPairsEqualAppendsByText) {
    std::mt19937 rng(99);
    const std::string texts[] = {"a",
                                 "job",
                                 "",
                                 "q\"b\\s",
                                 std::string("n\0l", 3),
                                 "\xc3\xa9",
                                 "\xff\xfe",
                                 "\x01",
                                 std::string(130, 'v'),
                                 "__name__"};
    for (int round = 0; round < 20; round++) {
        std::vector<vs::SeriesRecord> batch;
        for (int i = 0; i < 40; i++) {
            vs::SeriesRecord rs;
            for (int n = rng() % 5; n-- > 0;) rs.labels.emplace_back(texts[rng() % 10], texts[rng() % 10]);
            if (rng() % 6) rs.labels.emplace_back("__name__", rng() % 8 ? "m" + std::to_string(rng() % 3) : "");
            for (int n = rng() % 3; n-- > 0;)
                rs.samples.push_back({1000 + int64_t(rng() % 100), double(rng() % 9)});
            batch.push_back(rs);
        }
        vs::Store pairs;
        std::string error;
        ASSERT_TRUE(pairs.open(24, 4, &error));
        vs::AppendCounts counts = pairs.append_series(batch);
        vorlume_db *text = vorlume_create(24, 4);
        uint64_t stored = 0, failed = 0;
        for (const vs::SeriesRecord &rs : batch) {
            std::string name, labels = "{";
            bool named = false;
            for (const auto &[k, v] : rs.labels) {
                if (k == "__name__") {
                    name = v;
                    named = true;
                } else if (!v.empty()) {
                    labels += labels.size() > 1 ? ",\"" : "\"";
                    json_escape_append(&labels, k);
                    labels += "\":\"";
                    json_escape_append(&labels, v);
                    labels += '"';
                }
            }
            labels += '}';
            for (const vs::RemoteSample &p : rs.samples)
                (named && !name.empty() &&
                         vorlume_append(text, name.c_str(), labels.c_str(), p.ts_ms, p.value) == 0
                     ? stored
                     : failed)++;
        }
        EXPECT_EQ(counts.stored, stored);
        EXPECT_EQ(counts.failed, failed);
        pairs.exclusive_with_history([&](vorlume_db *db, vs::History *history) {
            ASSERT_EQ(db->series_count, text->series_count);
            for (uint32_t i = 0; i < db->series_count; i++) {
                EXPECT_STREQ(db->series[i].name, text->series[i].name);
                EXPECT_STREQ(db->series[i].labels_json, text->series[i].labels_json);
                EXPECT_EQ(history->exposed(i), text->series[i].count);
                EXPECT_EQ(db->series[i].samples[db->series[i].head].value,
                          text->series[i].samples[text->series[i].head].value);
            }
        });
        vorlume_free(text);
    }
}

#if VORLUME_SERVER_REMOTE
namespace wire {

std::string varint(uint64_t v) {
    std::string out;
    do {
        out.push_back(static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
        v >>= 7;
    } while (v);
    return out;
}
std::string bytes(int field, const std::string &payload) {
    return static_cast<char>(field << 3 | 2) + varint(payload.size()) + payload;
}
std::string value(double v) {
    std::string out(1, '\x09');
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
    return out;
}
std::string stamp(int64_t ts) { return '\x10' + varint(static_cast<uint64_t>(ts)); }
std::string label(const std::string &name, const std::string &value) {
    return bytes(1, bytes(1, name) + bytes(2, value));
}
std::string series(const std::vector<std::string> &fields) {
    std::string ts;
    for (const std::string &f : fields) ts += f;
    return bytes(1, ts);
}

}  // namespace wire

// Remote-write bodies decoded one after the other into the same series
// (as each request thread keeps them) read as each decoded afresh: longer
// and shorter bodies, labels past the inline length, series left out
// (refused, no samples) in the middle and last, and samples in every
// layout the wire allows (time first, a field repeated, an unknown field,
// a negative time, an empty sample).
TEST(Remote, DecodingIntoKeptSeriesEqualsDecodingAfresh) {
    using namespace wire;
    const std::string name = label("__name__", "a_metric_name_longer_than_inline");
    const std::string usual = bytes(2, value(1.5) + stamp(1700000000123));
    const std::vector<std::string> bodies = {
        series({name, label("host", "h1"), usual, bytes(2, value(2.5) + stamp(1700000000124))}) +
            series({name, label("host", "h2"), usual}) + series({name, label("host", "h3"), usual}),
        series({label("__name__", "m"), bytes(2, stamp(5) + value(-0.0))}) +
            series({name, label("b", ""), label("a", "out of order"), usual}) +
            series({name, label("zone", std::string(40, 'z')), bytes(2, value(1) + value(7) + stamp(9)),
                    bytes(2, stamp(-3) + value(0.25)), bytes(2, value(3) + stamp(4) + bytes(7, "x")),
                    bytes(2, "")}) +
            series({name, label("host", "empty")}),
        series({label("__name__", "m"), usual}) + series({name, label("", "no name"), usual}),
        series({name, label("host", "h1"), usual}),
    };
    std::vector<vs::SeriesRecord> kept;
    for (int pass = 0; pass < 2; pass++)
        for (size_t b = 0; b < bodies.size(); b++) {
            const std::string &raw = bodies[pass ? bodies.size() - 1 - b : b];
            vs::WriteShape shape;
            std::string error;
            ASSERT_TRUE(vs::scan_write_request(raw, vs::series_refusal, &shape, &error)) << error;
            std::vector<vs::SeriesRecord> fresh;
            vs::decode_write_series(raw, vs::series_refusal, shape, &fresh);
            vs::decode_write_series(raw, vs::series_refusal, shape, &kept);
            ASSERT_EQ(fresh.size(), shape.series);
            ASSERT_EQ(kept.size(), fresh.size());
            for (size_t i = 0; i < fresh.size(); i++) {
                EXPECT_EQ(kept[i].labels, fresh[i].labels) << "body " << b << " series " << i;
                ASSERT_EQ(kept[i].samples.size(), fresh[i].samples.size());
                for (size_t k = 0; k < fresh[i].samples.size(); k++) {
                    EXPECT_EQ(kept[i].samples[k].ts_ms, fresh[i].samples[k].ts_ms);
                    EXPECT_EQ(std::memcmp(&kept[i].samples[k].value, &fresh[i].samples[k].value, 8), 0);
                }
            }
        }
    // The layouts read as the wire means them: the last of a repeated
    // field, the time before the value, nothing for an empty sample.
    vs::WriteShape shape;
    std::string error;
    ASSERT_TRUE(vs::scan_write_request(bodies[1], vs::series_refusal, &shape, &error));
    vs::decode_write_series(bodies[1], vs::series_refusal, shape, &kept);
    ASSERT_EQ(kept.size(), 2u);
    ASSERT_EQ(kept[0].samples.size(), 1u);
    EXPECT_EQ(kept[0].samples[0].ts_ms, 5);
    EXPECT_TRUE(std::signbit(kept[0].samples[0].value));
    ASSERT_EQ(kept[1].samples.size(), 4u);
    const std::pair<int64_t, double> want[] = {{9, 7}, {-3, 0.25}, {4, 3}, {0, 0}};
    for (size_t k = 0; k < 4; k++) {
        EXPECT_EQ(kept[1].samples[k].ts_ms, want[k].first) << k;
        EXPECT_EQ(kept[1].samples[k].value, want[k].second) << k;
    }
}
#endif

// A remote-write series is refused for its labels text exactly when the
// store could not hold every pair of it: random label sets about the 511
// limit, with texts that escape to two and six characters.
TEST(Store, LabelsTextLimitIsTheStoresOwn) {
    std::mt19937 rng(5);
    // Seven pieces that escape to 1, 1, 2, 2, 2, 6 and 1 characters, about two on average.
    // Counting the raw bytes would therefore misjudge the limit.
    const char pieces[] = {'a', 'b', '"', '\\', '\n', '\x01', 'z'};
    // Room for 4096 series against 2000 rounds, so a refusal here cannot come from a full table.
    vorlume_db *db = vorlume_create(4096, 1);
    int refused = 0, taken = 0;
    for (int round = 0; round < 2000; round++) {
        std::vector<std::pair<std::string, std::string>> texts{{"__name__", "m"}};
        // Two to five labels of 20 to 119 pieces each. At about two characters a piece the texts
        // run from well below the limit to well above it.
        const int n = 2 + rng() % 4;
        for (int i = 0; i < n; i++) {
            std::string value;
            for (int k = 20 + rng() % 100; k-- > 0;) value += pieces[rng() % std::size(pieces)];
            // The round's number in the key makes every set a new series, so a text stored earlier
            // is not found in its place.
            texts.emplace_back(std::string(1, static_cast<char>('b' + i)) + std::to_string(round), value);
        }
        // Views into texts, which must not change from here on.
        std::vector<std::pair<std::string_view, std::string_view>> labels(texts.begin(), texts.end());
        const bool refuse = !vs::series_refusal(labels).empty();
        std::vector<label_arg_t> args;
        // Starts at 1 because the first pair is the name, which is passed on its own as "m".
        for (size_t i = 1; i < texts.size(); i++)
            args.push_back(
                {texts[i].first.data(), texts[i].first.size(), texts[i].second.data(), texts[i].second.size()});
        int idx = find_or_create_pairs(db, "m", args.data(), args.size());
        ASSERT_GE(idx, 0);
        const series_t &stored = db->series[idx];
        // Whole means both that the text was not cut and that all n labels arrived.
        const bool whole = stored.labels_whole && stored.label_count == static_cast<uint32_t>(n);
        EXPECT_EQ(refuse, !whole) << stored.labels_json;
        (refuse ? refused : taken)++;
    }
    // Both outcomes must have come up often. If all sets fell on one side of the limit, the
    // comparison above would prove little.
    EXPECT_GT(refused, 100);
    EXPECT_GT(taken, 100);
    vorlume_free(db);
}

TEST(Collector, ReadsTheFixtureMachine) {
    MachineReading m = read_machine(kMachine + "/proc", kMachine + "/sys", kMachine + "/etc");
    EXPECT_DOUBLE_EQ(m.boot_seconds, 1000.5);
    // The same time as above in whole seconds, with the half cut off.
    EXPECT_EQ(m.uptime_seconds, 1000u);
    EXPECT_EQ(m.cpu.user, 1000u);
    EXPECT_EQ(m.cpu.steal, 0u);
    ASSERT_EQ(m.cores.size(), 2u);
    // A core is a pair of its number and its ticks; the number is carried along and not taken from
    // the position.
    EXPECT_EQ(m.cores[1].first, 1u);
    EXPECT_EQ(m.cores[1].second.idle, 5000u);
    EXPECT_EQ(m.core_mhz[0], 3000u);  // from cpuinfo
    EXPECT_EQ(m.core_mhz[1], 2400u);  // cpufreq wins where it exists
    // Still in KiB as the file gives it; the conversion to bytes comes when the document is made.
    EXPECT_EQ(m.meminfo_kib["MemAvailable"], 6000000u);
    EXPECT_EQ(m.context_switches, 900000u);
    EXPECT_EQ(m.processes, 2u);
    EXPECT_EQ(m.threads, 317u);
    EXPECT_EQ(m.handles, 2048u);
    ASSERT_EQ(m.volumes.size(), 1u);  // the root; tmpfs and proc are not volumes
    EXPECT_EQ(m.volumes[0].name, "/");
    // Only a lower bound, as no fixed size is expected for the root volume.
    EXPECT_GT(m.volumes[0].total_bytes, 0u);
    ASSERT_EQ(m.adapters.size(), 3u);
    EXPECT_EQ(m.adapters[1].name, "eth0");
    EXPECT_EQ(m.adapters[1].rx_bytes, 2001000u);
    EXPECT_EQ(m.adapters[1].tx_errors, 3u);
    EXPECT_TRUE(m.adapters[0].up);  // loopback: state unknown, flag up
    EXPECT_TRUE(m.adapters[1].up);
    EXPECT_FALSE(m.adapters[2].up);
}

// Runs an instant query that must give exactly one series and returns its value, the second item
// of the "value" pair, which is sent as text.
double query_value(vorlume_db *db, const char *expr) {
    yyjson_doc *doc = yyjson_read(vorlume_query(db, expr, 0), strlen(vorlume_query(db, expr, 0)), 0);
    yyjson_val *result = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "data"), "result");
    EXPECT_EQ(yyjson_arr_size(result), 1u) << expr;
    const char *text = yyjson_get_str(yyjson_arr_get(yyjson_obj_get(yyjson_arr_get(result, 0), "value"), 1));
    // A missing value becomes NaN, which is near to and equal to nothing, so the caller's check
    // fails. A 0 would pass for a real reading in the rows that expect 0.
    double v = text ? std::strtod(text, nullptr) : std::nan("");
    yyjson_doc_free(doc);
    return v;
}

// The document must give every member the kind the store reads it as: a
// real written as 50 or a byte count written as 8.5e9 would be stored as 0.
TEST(Collector, DocumentFeedsEverySeriesWithItsReading) {
    // An empty reading as the earlier one, so rates are averages since boot: 900000 context
    // switches in 1000.5 s give 900 a second.
    MachineReading boot;
    MachineReading m = read_machine(kMachine + "/proc", kMachine + "/sys", kMachine + "/etc");
    std::string doc = snapshot_document(boot, m, 100);

    vorlume_db *db = vorlume_create(0, 0);
    ASSERT_NE(db, nullptr);
    // 2 cores with a frequency each, 1 volume, 3 adapters (system_calls_sec
    // has no Linux reading and is stored as 0).
    int expected = 1 + 6 * 2 + 2 + 8 + 7 * 1 + 7 * 3 + 6;
    // The sum is 1 + 12 + 2 + 8 + 7 + 21 + 6 = 57, and the return value is the number of samples
    // taken. It would differ if a member were missing or not recognised.
    ASSERT_EQ(vorlume_ingest_snapshot_json(db, doc.c_str(), 1700000000000), expected) << doc;

    // The fixture's figures at 100 ticks a second. Core 0 has 1030 busy ticks of 4230, the rest
    // being 3200 of idle and iowait, so about 24.35 percent. Both cores together are idle for 8400
    // of 10050. Memory load is 1 - 6144000000 / 8192000000 = 25 percent.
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
    // The tolerance grows with the value, with a fixed part for the rows that expect 0, where a
    // purely relative one would allow nothing.
    for (const Want &w : wants)
        EXPECT_NEAR(query_value(db, w.expr), w.value, 1e-9 * (1 + std::fabs(w.value))) << w.expr;
    EXPECT_GT(query_value(db, "windows_logical_disk_size_bytes{volume=\"/\"}"), 0);

    // A second reading 10 s later: rates come from the difference.
    MachineReading later = m;
    // The time between the two readings is the divisor of the rates: 5000 more bytes give 500 a
    // second, 100 more switches give 10.
    later.boot_seconds += 10;
    later.adapters[1].rx_bytes += 5000;
    later.context_switches += 100;
    later.adapters[1].tx_bytes -= 1;  // a counter that went back reads as no traffic
    doc = snapshot_document(m, later, 100);
    // Every series is written again, so the count is the same as for the first document.
    ASSERT_EQ(vorlume_ingest_snapshot_json(db, doc.c_str(), 1700000010000), expected);
    EXPECT_EQ(query_value(db, "windows_net_bytes_recv_sec{nic=\"eth0\"}"), 500);
    EXPECT_EQ(query_value(db, "windows_net_bytes_sent_sec{nic=\"eth0\"}"), 0);
    EXPECT_EQ(query_value(db, "windows_system_context_switches_sec"), 10);
    vorlume_free(db);
}

// Round brackets become square ones, and slash, backslash and "#" become underscores; the rest,
// spaces included, stays. An adapter has to be renamed exactly like this to be found under its
// counter's instance name.
TEST(Collector, AdapterDescriptionsBecomeTheCounterInstanceName) {
    EXPECT_EQ(counter_instance_name("Intel(R) PRO/1000 MT Network Connection #2"),
              "Intel[R] PRO_1000 MT Network Connection _2");
    EXPECT_EQ(counter_instance_name("a\\b"), "a_b");
    EXPECT_EQ(counter_instance_name("Ethernet"), "Ethernet");
}

#if !defined(_WIN32)
// The exporter-named series of a reading, by name and labels (target
// labels left out, after checking every series has them).
using SeriesValues = std::map<std::string, double>;

// Given in sorted order; by_identity expects exactly these two on every series.
const LabelList kTarget = {{"instance", "host-a:9477"}, {"job", "vorlume"}};

SeriesValues by_identity(const std::vector<SeriesRecord> &series) {
    SeriesValues out;
    for (const SeriesRecord &s : series) {
        std::string name, labels;
        std::set<std::string> target;
        for (const auto &[key, value] : s.labels) {
            if (key == "__name__") name = value;
            else if (key == "job" || key == "instance") target.insert(key + "=" + value);
            else labels += (labels.empty() ? "" : ",") + key + "=\"" + value + "\"";
        }
        EXPECT_EQ(target, (std::set<std::string>{"instance=host-a:9477", "job=vorlume"})) << name;
        EXPECT_TRUE(std::is_sorted(s.labels.begin(), s.labels.end())) << name;
        EXPECT_EQ(s.samples.size(), 1u) << name;
        EXPECT_TRUE(out.emplace(labels.empty() ? name : name + "{" + labels + "}", s.samples[0].value).second)
            << "twice: " << name << labels;
    }
    return out;
}

std::set<std::string> names_of(const SeriesValues &values) {
    std::set<std::string> names;
    // For an identity without braces find gives npos, and substr then returns the whole text.
    for (const auto &[id, v] : values) names.insert(id.substr(0, id.find('{')));
    return names;
}

// The exporter's names a Linux reading writes: all but the services and
// the exception dispatches, which Linux does not count.
const std::set<std::string> kLinuxNames = {
    "up",
    "windows_cs_physical_memory_bytes",
    "windows_os_physical_memory_free_bytes",
    "windows_system_system_up_time",
    "windows_cpu_logical_processor",
    "windows_cpu_time_total",
    "windows_cpu_core_frequency_mhz",
    "windows_memory_physical_total_bytes",
    "windows_memory_physical_free_bytes",
    "windows_memory_commit_limit",
    "windows_memory_committed_bytes",
    "windows_logical_disk_size_bytes",
    "windows_logical_disk_free_bytes",
    "windows_logical_disk_read_bytes_total",
    "windows_logical_disk_write_bytes_total",
    "windows_logical_disk_reads_total",
    "windows_logical_disk_writes_total",
    "windows_net_bytes_received_total",
    "windows_net_bytes_sent_total",
    "windows_net_bytes_total",
    "windows_net_current_bandwidth_bytes",
    "windows_net_packets_received_errors_total",
    "windows_net_packets_outbound_errors_total",
    "windows_net_packets_received_discarded_total",
    "windows_net_packets_outbound_discarded_total",
    "windows_system_boot_time_timestamp",
    "windows_system_processes",
    "windows_system_threads",
    "windows_os_hostname",
    "windows_os_info",
};

// Written only where the volume's device has counters.
const char *const kDiskIoNames[] = {"windows_logical_disk_read_bytes_total",
                                    "windows_logical_disk_write_bytes_total", "windows_logical_disk_reads_total",
                                    "windows_logical_disk_writes_total"};

TEST(Collector, ExporterSeriesOfTheFixtureMachine) {
    MachineReading m = read_machine(kMachine + "/proc", kMachine + "/sys", kMachine + "/etc");
    std::map<std::string, double> floors;
    SeriesValues got = by_identity(exporter_series(m, 100, kTarget, 1700000000000, &floors));

    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    const SeriesValues want = {
        {"windows_cpu_logical_processor", 2},
        {"windows_cpu_time_total{core=\"0,0\",mode=\"idle\"}", 32},         // idle + iowait
        {"windows_cpu_time_total{core=\"0,0\",mode=\"user\"}", 7},          // user + nice
        {"windows_cpu_time_total{core=\"0,0\",mode=\"privileged\"}", 3.3},  // system + irq + softirq
        {"windows_cpu_time_total{core=\"0,0\",mode=\"interrupt\"}", 0.1},
        {"windows_cpu_time_total{core=\"0,0\",mode=\"dpc\"}", 0.2},
        {"windows_cpu_time_total{core=\"0,1\",mode=\"idle\"}", 52},
        {"windows_cpu_time_total{core=\"0,1\",mode=\"user\"}", 4},
        {"windows_cpu_time_total{core=\"0,1\",mode=\"privileged\"}", 2.2},
        {"windows_cpu_time_total{core=\"0,1\",mode=\"interrupt\"}", 0.1},
        {"windows_cpu_time_total{core=\"0,1\",mode=\"dpc\"}", 0.1},
        {"windows_cpu_core_frequency_mhz{core=\"0,0\"}", 3000},
        {"windows_cpu_core_frequency_mhz{core=\"0,1\"}", 2400},
        {"windows_memory_physical_total_bytes", 8192000000.0},
        {"windows_memory_physical_free_bytes", 6144000000.0},
        {"windows_memory_commit_limit", 9216000000.0},
        {"windows_memory_committed_bytes", 5120000000.0},
        {"windows_net_bytes_received_total{nic=\"eth0\"}", 2001000},
        {"windows_net_bytes_sent_total{nic=\"eth0\"}", 1000500},
        {"windows_net_bytes_total{nic=\"eth0\"}", 3001500},
        {"windows_net_packets_received_errors_total{nic=\"eth0\"}", 7},
        {"windows_net_packets_outbound_errors_total{nic=\"eth0\"}", 3},
        {"windows_net_packets_received_discarded_total{nic=\"eth0\"}", 5},
        {"windows_net_packets_outbound_discarded_total{nic=\"eth0\"}", 2},
        {"windows_net_current_bandwidth_bytes{nic=\"eth0\"}", 125000000},  // 1000 Mbit/s
        {"windows_net_bytes_total{nic=\"lo\"}", 100000},
        {"windows_net_bytes_total{nic=\"wlan0\"}", 0},
        {"windows_cs_physical_memory_bytes", 8192000000.0},
        {"windows_os_physical_memory_free_bytes", 6144000000.0},
        {"windows_system_boot_time_timestamp", 1700000000},
        {"windows_system_system_up_time", 1700000000},  // the boot time too, not the uptime
        {"up", 1},
        {"windows_system_processes", 2},
        {"windows_system_threads", 317},
        {"windows_os_hostname{domain=\"example.org\",fqdn=\"testbox.example.org\",hostname=\"testbox\"}", 1},
        {"windows_os_info{build_number=\"" + std::string(u.release) +
             "\",product=\"Test Linux 7 (fixture)\",version=\"7\"}",
         1},
    };
    for (const auto &[id, value] : want) {
        auto it = got.find(id);
        ASSERT_NE(it, got.end()) << id;
        EXPECT_NEAR(it->second, value, 1e-9 * (1 + value)) << id;
    }
    // No link speed for lo (no file) or wlan0 (-1); the root's size, and its
    // I/O counters only when its device is in the fixture's diskstats.
    EXPECT_EQ(got.count("windows_net_current_bandwidth_bytes{nic=\"lo\"}"), 0u);
    EXPECT_EQ(got.count("windows_net_current_bandwidth_bytes{nic=\"wlan0\"}"), 0u);
    EXPECT_GT(got["windows_logical_disk_size_bytes{volume=\"/\"}"], 0);
    EXPECT_EQ(got.count("windows_logical_disk_reads_total{volume=\"/\"}"), m.volumes[0].has_io ? 1u : 0u);
    std::set<std::string> names = names_of(got), linux_names = kLinuxNames;
    if (!m.volumes[0].has_io)
        for (const char *io : kDiskIoNames) linux_names.erase(io);
    EXPECT_EQ(names, linux_names);

    // A core's idle ticks that step back (iowait does) keep the counter
    // where it was; a gauge follows its reading.
    MachineReading later = m;
    later.cores[0].second.iowait -= 50;
    later.cores[0].second.user += 100;
    later.processes = 1;
    SeriesValues next = by_identity(exporter_series(later, 100, kTarget, 1700000005000, &floors));
    EXPECT_EQ(next["windows_cpu_time_total{core=\"0,0\",mode=\"idle\"}"], 32);
    EXPECT_EQ(next["windows_cpu_time_total{core=\"0,0\",mode=\"user\"}"], 8);
    EXPECT_EQ(next["windows_system_processes"], 1);
}

// Reads until the stream ends and does not ask for the size, which matters for /proc files, as
// they report a size of 0.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first field after word at the start of a line of text (a /proc file).
std::vector<uint64_t> proc_fields(const std::string &text, const std::string &word) {
    // Finds the line whose first word is exactly the one asked for, so "cpu" does not match
    // "cpu0", and returns the numbers after it up to the first thing that is not one. "MemTotal:
    // 8000000 kB" gives a single 8000000.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string first;
        f >> first;
        if (first != word) continue;
        std::vector<uint64_t> out;
        uint64_t v;
        while (f >> v) out.push_back(v);
        return out;
    }
    // No such line gives an empty list, so callers check the size or use at(), which throws.
    return {};
}

// This machine, read twice: every name Linux gives, counters that never go
// down, and values that agree with /proc read in between.
TEST(Collector, ExporterSeriesOfThisMachine) {
    // A live machine has no fixed values, so /proc is read between two readings: a counter must be
    // at most the value in between the first time and at least that the second time.
    std::map<std::string, double> floors;
    MachineReading first_reading = read_this_machine();
    SeriesValues first = by_identity(exporter_series(first_reading, sysconf(_SC_CLK_TCK), kTarget, 1, &floors));
    const std::string stat = read_text("/proc/stat"), meminfo = read_text("/proc/meminfo");
    const std::string diskstats = read_text("/proc/diskstats");
    std::string net = read_text("/proc/net/dev");
    // The kernel may write the interface name and its first number with just a colon between them.
    // With the colon made a space, proc_fields finds "lo" as a word of its own.
    for (char &c : net)
        if (c == ':') c = ' ';
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MachineReading second_reading = read_this_machine();
    SeriesValues second = by_identity(exporter_series(second_reading, sysconf(_SC_CLK_TCK), kTarget, 2, &floors));

    // Starts from the full list and takes out only what this machine gives no reading for, so a
    // name missing for another reason still fails.
    std::set<std::string> want = kLinuxNames;
    bool any_speed = false;
    // A speed below 0 stands for unknown.
    for (const AdapterReading &a : second_reading.adapters) any_speed = any_speed || a.speed_bits >= 0;
    if (!any_speed) want.erase("windows_net_current_bandwidth_bytes");  // only virtual adapters here
    if (second_reading.core_mhz.empty()) want.erase("windows_cpu_core_frequency_mhz");
    bool any_io = false;  // an overlay root has no device of its own
    for (const VolumeReading &v : second_reading.volumes) any_io = any_io || v.has_io;
    if (!any_io)
        for (const char *io : kDiskIoNames) want.erase(io);
    EXPECT_EQ(names_of(second), want);

    for (const auto &[id, value] : second) {
        const std::string name = id.substr(0, id.find('{'));
        // The ending "_total" marks the counters. The length is checked first because size() - 6
        // would wrap round for a shorter name.
        if (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0) continue;
        auto before = first.find(id);
        // A series that appeared between the two readings has nothing to be compared with.
        if (before != first.end()) {
            EXPECT_GE(value, before->second) << id;
        }
    }

    // Between the two readings: user time of the first core, the loopback's
    // bytes; the same as /proc: memory total, boot time, processor count.
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    // Uses the number of the first core that was read, which need not be 0.
    std::vector<uint64_t> cpu0 = proc_fields(stat, "cpu" + std::to_string(second_reading.cores[0].first));
    ASSERT_GE(cpu0.size(), 2u);
    const std::string user0 = "windows_cpu_time_total{core=\"0," + std::to_string(second_reading.cores[0].first) +
                              "\",mode=\"user\"}";
    // The first two fields are user and nice ticks, which the exporter adds up as user time.
    EXPECT_LE(first[user0], (cpu0[0] + cpu0[1]) / hz);
    EXPECT_GE(second[user0], (cpu0[0] + cpu0[1]) / hz);
    std::vector<uint64_t> lo = proc_fields(net, "lo");
    // Without a loopback line, as in a bare container, these checks are skipped.
    if (lo.size() >= 9) {
        EXPECT_LE(first["windows_net_bytes_received_total{nic=\"lo\"}"], lo[0]);
        EXPECT_GE(second["windows_net_bytes_received_total{nic=\"lo\"}"], lo[0]);
        // Can be compared exactly, as all three values come from one reading and whole numbers of
        // this size add without rounding in a double.
        EXPECT_EQ(second["windows_net_bytes_total{nic=\"lo\"}"],
                  second["windows_net_bytes_received_total{nic=\"lo\"}"] +
                      second["windows_net_bytes_sent_total{nic=\"lo\"}"]);
    }
    EXPECT_EQ(second["windows_memory_physical_total_bytes"], proc_fields(meminfo, "MemTotal:").at(0) * 1024.0);
    EXPECT_LE(second["windows_memory_physical_free_bytes"], second["windows_memory_physical_total_bytes"]);
    EXPECT_EQ(second["windows_system_boot_time_timestamp"], proc_fields(stat, "btime").at(0));
    const double now = static_cast<double>(time(nullptr));
    // Boot time plus the seconds since boot must come to the present; the five seconds leave room
    // for the pause and for rounding.
    EXPECT_NEAR(second["windows_system_boot_time_timestamp"] + second_reading.boot_seconds, now, 5);
    EXPECT_EQ(second["windows_cpu_logical_processor"], static_cast<double>(second_reading.cores.size()));
    EXPECT_GE(second["windows_system_processes"], 1);
    // Each process has at least one thread, so threads cannot be fewer.
    EXPECT_GE(second["windows_system_threads"], second["windows_system_processes"]);
    for (const VolumeReading &v : second_reading.volumes) {
        const std::string vol = "{volume=\"" + v.name + "\"}";
        EXPECT_LE(second["windows_logical_disk_free_bytes" + vol],
                  second["windows_logical_disk_size_bytes" + vol]);
    }
    // The root's reads, from its device's line of /proc/diskstats.
    struct stat root;
    // Only where the root has a device with counters; an overlay root has none.
    if (any_io && second_reading.volumes[0].has_io && ::stat("/", &root) == 0) {
        std::istringstream in(diskstats);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            unsigned major_no = 0, minor_no = 0;
            std::string name;
            uint64_t reads = 0;
            f >> major_no >> minor_no >> name >> reads;
            // The line is found by device number and not by name, as stat gives just the number of
            // the root's device.
            if (major_no != major(root.st_dev) || minor_no != minor(root.st_dev)) continue;
            EXPECT_LE(first["windows_logical_disk_reads_total{volume=\"/\"}"], reads);
            EXPECT_GE(second["windows_logical_disk_reads_total{volume=\"/\"}"], reads);
        }
    }
    std::string host = this_machine_host_name();
    // Compared up to the first dot, since one of the two may carry a domain that the other lacks.
    EXPECT_EQ(first_reading.host.fqdn.substr(0, host.find('.')), host.substr(0, host.find('.')));
}
#endif

// ------------------------------------------------------------- log files

TEST(Wal, Crc32cIsCastagnoliInHardwareAndTable) {
    // The published check value of CRC-32C; the ordinary CRC-32 gives a different one for the same
    // nine digits.
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(crc32c("", 0), 0u);
    // Extending equals one pass, for every split (the table's tail bytes and
    // the eight-byte steps meet at any offset).
    std::string text(1000, '\0');
    std::mt19937 rng(1);
    for (char &c : text) c = static_cast<char>(rng());
    const uint32_t whole = crc32c(text.data(), text.size());
    // The splits lie on both sides of eight bytes and near both ends. The CRC of the front part
    // goes in as the start value for the rest.
    for (size_t cut : {0, 1, 7, 8, 9, 500, 999})
        EXPECT_EQ(crc32c(text.data() + cut, text.size() - cut, crc32c(text.data(), cut)), whole) << cut;
}

// The store's image: equal images are equal stores, bit for bit.
std::string image_of(const vorlume_db *db) {
    // Sized first and then written in place. The comparison is over bytes, so it tells 0.0 from
    // -0.0 and finds a NaN equal to itself, which comparing doubles would not.
    std::string out(image_size(db), '\0');
    image_write(db, reinterpret_cast<uint8_t *>(out.data()), out.size());
    return out;
}

// Makes every append of batch, as the store does once it is logged.
void apply(vorlume_db *db, const AppendBatch &batch) {
    // A sample names its series by position in the batch. The result of the append is left alone:
    // where the table is full, the replayed store must refuse the same samples, and comparing the
    // images shows whether it did.
    for (const AppendBatch::Sample &p : batch.samples()) {
        const AppendBatch::Series &s = batch.series()[p.series];
        vorlume_append(db, batch.name(s), batch.labels(s), p.ts_ms, p.value);
    }
}

// A segment's header, rewritten to another version.
std::string header_of_version(uint32_t version, uint64_t seq = 7) {
    std::string h = segment_header(FileLimits{64, 100}, seq);
    // Sets only the lowest byte of the version field, which is enough for the small numbers used
    // here.
    h[8] = static_cast<char>(version);
    // The checksum over the first 32 bytes has to be made anew. Otherwise the header would be
    // refused as damaged, whatever its version said.
    const uint32_t crc = crc32c(h.data(), 32);
    for (int i = 0; i < 4; i++) h[32 + i] = static_cast<char>(crc >> (8 * i));
    return h;
}

TEST(Wal, SegmentHeaderReadsBack) {
    const std::string seg = segment_header(FileLimits{64, 100}, 7);
    FileLimits limits;
    uint64_t seq = 0;
    uint32_t version = 0;
    ASSERT_TRUE(read_segment_header(seg, &limits, &seq, &version));
    EXPECT_EQ(limits, (FileLimits{64, 100}));
    EXPECT_EQ(seq, 7u);
    EXPECT_EQ(version, kSegmentVersion);
    ASSERT_TRUE(read_segment_header(header_of_version(1), &limits, &seq, &version));
    EXPECT_EQ(version, 1u);
    ASSERT_TRUE(read_segment_header(header_of_version(2), &limits, &seq, &version));
    EXPECT_EQ(version, 2u);
    EXPECT_FALSE(read_segment_header(header_of_version(kSegmentVersion + 1), &limits, &seq, &version));
    for (size_t at : {0, 8, 12, 24, 32}) {
        std::string bad = seg;
        bad[at] ^= 1;
        EXPECT_FALSE(read_segment_header(bad, &limits, &seq, &version)) << at;
    }
    EXPECT_FALSE(read_segment_header(seg.substr(0, kSegmentHeaderSize - 1), &limits, &seq, &version));
}

// The records give back every append as the store made it: texts of any
// length, every value's bits, times in any order and at the ends of the
// range, series numbered again when the encoder's table fills.
TEST(Wal, RecordsReplayTheAppendsBitForBit) {
    const std::string long_name(127, 'n'), long_value(100, 'v');
    const std::string long_labels = "{\"a\":\"" + long_value + "\",\"b\":\"" + long_value + "\"}";
    // Both zeros, NaNs of either sign, the infinities, and the smallest and largest finite
    // doubles: values that a detour through text or arithmetic could change.
    const double values[] = {0.0, -0.0, 1.5, NAN, -NAN, INFINITY, -INFINITY, 5e-324, 1.7976931348623157e308};
    // The times go back as well as forward and touch both ends, so the differences between
    // neighbours can be very large. Round n also uses entry n for the special values.
    const int64_t times[] = {1, 1700000000000, 1699999999000, INT64_MAX, 2, 1700000000001};
    vorlume_db *want = vorlume_create(64, 100), *got = vorlume_create(64, 100);
    // The six rounds bring 12002 different series, so the table fills more than once and numbers
    // are given out afresh in the middle of the segment.
    LogEncoder encoder(64);  // numbers 4224 series at most before starting again
    std::string seg = segment_header(FileLimits{64, 100}, 7);
    for (int round = 0; round < 6; round++) {
        AppendBatch batch;
        batch.add_series(long_name, long_labels);
        for (double v : values) batch.add_sample(times[round], v);
        batch.add_series("m", "{}");
        for (int64_t t : times) batch.add_sample(t, round);
        // Thousands of series that the full table refuses, alike in both.
        for (int i = 0; i < 2000; i++) {
            // The round is part of the number, so no name returns in a later round. Of the 64
            // places the two named series take two and the first 62 of these the rest.
            batch.add_series("x" + std::to_string(round * 2000 + i), "{}");
            batch.add_sample(1000, i);
        }
        // This store receives the appends directly and serves as the reference for the replay.
        apply(want, batch);
        encoder.encode(batch, &seg);
    }
    ScanResult r = replay_segment(seg, kSegmentVersion, got);
    EXPECT_EQ(r.end, ScanEnd::clean);
    EXPECT_EQ(r.unreadable, 0u);
    // Only samples the store took are counted, not those refused by the full table.
    EXPECT_EQ(r.samples, want->total_samples);
    EXPECT_EQ(image_of(got), image_of(want));
    // About 11 bytes a sample once its series is numbered.
    EXPECT_LT(seg.size(), 6u * 2000 * 40 + 6 * 15 * 20);
    vorlume_free(want);
    vorlume_free(got);
}

// Segments written before records had a kind still replay: documents at
// their time and the appends of remote write, a NUL in a name taken as the
// store took it (the name up to the NUL).
TEST(Wal, Version1SegmentsStillReplay) {
    // Builds one old record: a length of 4 bytes, a CRC of 4, then a time of 8 and the payload,
    // numbers with the low byte first. The length covers time and payload.
    auto v1_record = [](std::string *out, int64_t ts, std::string_view payload) {
        std::string body(8, '\0');
        for (int i = 0; i < 8; i++) body[i] = static_cast<char>(static_cast<uint64_t>(ts) >> (8 * i));
        body += payload;
        const uint32_t len = static_cast<uint32_t>(body.size());
        std::string head(4, '\0');
        for (int i = 0; i < 4; i++) head[i] = static_cast<char>(len >> (8 * i));
        // The checksum runs over the length first and then the body, so a changed length is
        // noticed too.
        const uint32_t crc = crc32c(body.data(), body.size(), crc32c(head.data(), 4));
        for (int i = 0; i < 4; i++) head += static_cast<char>(crc >> (8 * i));
        *out += head + body;
    };
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u64 = [](uint64_t v) {
        std::string out;
        for (int i = 0; i < 8; i++) out += static_cast<char>(v >> (8 * i));
        return out;
    };
    std::string seg = header_of_version(1);
    // The entry has no time of its own, so it must take the one of the record, as the check below
    // expects.
    v1_record(&seg, 1700000000000, "[{\"name\":\"doc\",\"value\":2}]");
    const std::string name("rw\0evil", 7);
    // A record with time 0 holds appends instead of a document: a zero byte, then the name and the
    // labels, each after its length, the number of samples, and the time and value of each. The
    // name's length is 7 as it counts the NUL and what follows.
    std::string appends = std::string(1, '\0') + u32(7) + name + u32(2) + "{}" + u32(1) + u64(1700000001000);
    const double v = 4.25;
    uint64_t bits;
    memcpy(&bits, &v, 8);
    v1_record(&seg, 0, appends + u64(bits));
    vorlume_db *db = vorlume_create(64, 100);
    ScanResult r = replay_segment(seg, 1, db);
    EXPECT_EQ(r.end, ScanEnd::clean);
    EXPECT_EQ(r.records, 2u);
    EXPECT_EQ(r.unreadable, 0u);
    ASSERT_EQ(db->series_count, 2u);
    EXPECT_STREQ(db->series[0].name, "doc");
    EXPECT_EQ(db->series[0].samples[0].ts_ms, 1700000000000);
    // The name ends at the NUL, as the store keeps names as C strings.
    EXPECT_STREQ(db->series[1].name, "rw");
    EXPECT_EQ(db->series[1].samples[0].value, 4.25);
    vorlume_free(db);
}

// The store's appends logged as it makes them: whole series by pairs (in
// any order, cut, repeated, mended, past the table's size), documents by
// their texts, one series reached both ways. Replayed, the log rebuilds the
// store to the bit.
TEST(Wal, PairsAndTextsReplayAsTheStoreTookThem) {
    struct Encoding : Journal {
        LogEncoder encoder{24};
        std::string seg = segment_header(FileLimits{24, 4}, 7);
        bool record_appends(const AppendBatch &batch, std::string *) override {
            encoder.encode(batch, &seg);
            return true;
        }
    } journal;
    Store store;
    std::string error;
    ASSERT_TRUE(store.open(24, 4, &error)) << error;
    store.set_journal(&journal);
    const std::string v120(120, 'v'), k70(70, 'k');
    std::vector<LabelList> sets = {
        {{"__name__", "up"}, {"instance", "a:9100"}, {"job", "node"}},
        {{"job", "node"}, {"__name__", "up"}, {"instance", "b:9100"}},            // out of order
        {{"__name__", "up"}, {"instance", "a:9100"}, {"job", ""}},                // an empty value
        {{"__name__", "m"}, {"k", "1"}, {"k", "2"}},                              // a name twice
        {{"__name__", "m"}, {"k", std::string("n\0ul", 4)}},                      // a NUL in a value
        {{"__name__", "m"}, {"q\"b\\s", "\xff\xfe\n"}},                           // escapes, not UTF-8
        {{"__name__", "m"}, {k70, v120 + v120}},                                  // cut at the limits
        {{"__name__", "m"}, {"a", v120}, {"b", v120}, {"c", v120}, {"d", v120}},  // a text past 511
        {{"__name__", "docs"}, {"k", "v"}},                                       // also by a document
    };
    LabelList many{{"__name__", "many"}};
    for (int i = 0; i < 40; i++) many.emplace_back("l" + std::to_string(100 + i), "v");  // past 32 pairs
    sets.push_back(many);
    for (int i = 0; sets.size() < 30; i++) sets.push_back({{"__name__", "fill"}, {"i", std::to_string(i)}});
    for (int round = 0; round < 3; round++) {
        std::vector<SeriesRecord> batch;
        for (const LabelList &l : sets) batch.push_back(SeriesRecord{l, {{1000 + round, double(round)}}});
        store.append_series(batch);
        const std::string doc = "[{\"name\":\"docs\",\"labels\":{\"k\":\"v\"},\"value\":" + std::to_string(round) +
                                "},{\"name\":\"d2\",\"labels\":{\"z\":1,\"a\":true}," + "\"value\":1}]";
        store.ingest(doc.c_str(), 2000 + round);
    }
    store.set_journal(nullptr);
    std::string want;
    uint64_t total = 0;
    store.exclusive([&](vorlume_db *db) {
        want = image_of(db);
        total = db->total_samples;
        EXPECT_EQ(db->series_count, 24u);  // the table filled
    });
    // The store's table keeps rings of one (its history is beside it): the
    // replayed table, alike, matches its identities, order, newest samples
    // and counters to the bit; every sample's replay is the test above's.
    vorlume_db *got = vorlume_create(24, 1);
    ScanResult r = replay_segment(journal.seg, kSegmentVersion, got);
    EXPECT_EQ(r.end, ScanEnd::clean);
    EXPECT_EQ(r.unreadable, 0u);
    EXPECT_EQ(r.samples, total);
    EXPECT_EQ(image_of(got), want);
    char why[256];
    EXPECT_EQ(check_invariants(got, UINT64_MAX, why, sizeof why), 0) << why;
    vorlume_free(got);
    // Each series' pairs are written once, as pairs: no labels text of them.
    EXPECT_EQ(journal.seg.find("instance\":"), std::string::npos);
    EXPECT_EQ(journal.seg.find("b:9100"), journal.seg.rfind("b:9100"));
}

// A segment of version 2 (texts only) still replays; a pairs record in one
// is damage, not read.
TEST(Wal, Version2SegmentsStillReplay) {
    LogEncoder encoder(64);
    std::string body;
    AppendBatch texts;
    texts.add_series("m", "{\"b\":\"2\",\"a\":\"1\"}");
    texts.add_sample(1000, 1.5);
    encoder.encode(texts, &body);
    vorlume_db *db = vorlume_create(64, 100);
    ScanResult r = replay_segment(header_of_version(2) + body, 2, db);
    EXPECT_EQ(r.end, ScanEnd::clean);
    EXPECT_EQ(r.unreadable, 0u);
    ASSERT_EQ(db->series_count, 1u);
    EXPECT_STREQ(db->series[0].labels_json, "{\"a\":\"1\",\"b\":\"2\"}");
    EXPECT_EQ(db->series[0].samples[0].value, 1.5);
    vorlume_free(db);

    AppendBatch pairs;
    pairs.add_series_by_pairs("m");
    pairs.add_pair("a", "1");
    pairs.add_sample(1000, 1);
    body.clear();
    encoder.reset();
    encoder.encode(pairs, &body);
    db = vorlume_create(64, 100);
    r = replay_segment(header_of_version(2) + body, 2, db);
    EXPECT_EQ(r.end, ScanEnd::clean);
    EXPECT_EQ(r.unreadable, 2u);  // the series record, and the samples that need it
    EXPECT_EQ(db->series_count, 0u);
    vorlume_free(db);
}

// Series records of version 3 that do not read (sound CRCs, written by
// something else): each is passed over with the samples that need it, and
// what comes after them still replays.
TEST(Wal, Version3SeriesRecordsThatDoNotReadArePassedOver) {
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto text = [&](std::string_view t) { return u32(static_cast<uint32_t>(t.size())) + std::string(t); };
    auto record = [&](char kind, const std::string &payload) {
        const std::string len = u32(static_cast<uint32_t>(payload.size()));
        const std::string body = std::string(1, kind) + payload;
        return len + u32(crc32c(body.data(), body.size(), crc32c(len.data(), 4))) + body;
    };
    const std::string one_sample = u32(1) + std::string("\x00\xd0\x0f", 3) + std::string(8, '\0');  // #0 at 1000
    const struct Case {
        const char *what;
        std::string series;  // the payload after the first number
    } cases[] = {
        {"a pair missing", text("m") + u32(0x80000002u) + text("a") + text("1")},
        {"a count past the record", text("m") + u32(0xFFFFFFFFu) + text("a") + text("1")},
        {"a key past the record", text("m") + u32(0x80000001u) + u32(50) + "a"},
        {"a value cut short", text("m") + u32(0x80000001u) + text("a") + u32(9) + "12"},
        {"a labels text past the record", text("m") + u32(40) + "{}"},
        {"no labels word", text("m")},
    };
    for (const Case &c : cases) {
        std::string seg = header_of_version(3);
        seg += record(1, u32(0) + c.series) + record(2, one_sample);
        seg += record(1, u32(0) + text("ok") + u32(0x80000001u) + text("a") + text("1")) + record(2, one_sample);
        vorlume_db *db = vorlume_create(64, 100);
        ScanResult r = replay_segment(seg, 3, db);
        EXPECT_EQ(r.end, ScanEnd::clean) << c.what;
        EXPECT_EQ(r.unreadable, 2u) << c.what;
        EXPECT_EQ(r.first_unreadable, kSegmentHeaderSize) << c.what;
        ASSERT_EQ(db->series_count, 1u) << c.what;
        EXPECT_STREQ(db->series[0].name, "ok") << c.what;
        EXPECT_STREQ(db->series[0].labels_json, "{\"a\":\"1\"}") << c.what;
        EXPECT_EQ(db->series[0].samples[0].ts_ms, 1000) << c.what;
        vorlume_free(db);
    }
}

TEST(Wal, DamageIsATornTailOrCorruptionByWhereItIs) {
    // Three batches of one sample each; every batch is a series record and
    // a samples record of 24 bytes each.
    LogEncoder encoder(64);
    std::string seg = segment_header(FileLimits{64, 100}, 7);
    // One encoder for the three batches, so the series are numbered on from batch to batch; the
    // check with the unknown kind below depends on it.
    for (const char *name : {"a", "b", "c"}) {
        AppendBatch batch;
        batch.add_series(name, "{}");
        batch.add_sample(1000, 1);
        encoder.encode(batch, &seg);
    }
    const size_t rec = 24, batch = 2 * rec;
    // All offsets below are worked out from 24 bytes a record. If the format changes, this stops
    // the test before it damages the wrong bytes.
    ASSERT_EQ(seg.size(), kSegmentHeaderSize + 3 * batch);
    const size_t last = kSegmentHeaderSize + 2 * batch + rec;  // the last samples record
    struct Case {
        const char *what;
        std::string data;
        ScanEnd end;
        // The offset up to which the segment can be kept, the end of its last sound record.
        size_t good;
        uint64_t samples;
    };
    std::string flipped_mid = seg, flipped_last = seg, huge_mid = seg, kind_mid = seg;
    // A record has 8 bytes of length and CRC in front, so offset 12 lies inside its body. This one
    // is the samples record of the second batch.
    flipped_mid[kSegmentHeaderSize + batch + rec + 12] ^= 0x40;
    flipped_last[last + 12] ^= 0x40;
    huge_mid[kSegmentHeaderSize + batch + 3] = '\x7f';  // length beyond the file
    // The first byte of the body is the kind. The checksum is put right further down, so that the
    // kind itself is judged and not the damage.
    kind_mid[kSegmentHeaderSize + batch + 8] = 9;       // a kind no one writes
    // Damage with nothing sound after it is what an interrupted write leaves, and counts as torn;
    // damage with a sound record behind it is corruption. The same flipped byte is therefore torn
    // in the last record and corrupt in the middle, where the good part ends at the header plus 48
    // + 24 bytes with one sample.
    const Case cases[] = {
        {"cut inside the last record", seg.substr(0, seg.size() - 5), ScanEnd::torn, last, 2},
        {"cut inside the last header", seg.substr(0, last + 3), ScanEnd::torn, last, 2},
        {"zero-filled tail", seg + std::string(4096, '\0'), ScanEnd::torn, seg.size(), 3},
        {"zeroed last record", seg.substr(0, last) + std::string(rec, '\0'), ScanEnd::torn, last, 2},
        {"flipped byte in the last record", flipped_last, ScanEnd::torn, last, 2},
        {"flipped byte mid-log", flipped_mid, ScanEnd::corrupt, kSegmentHeaderSize + batch + rec, 1},
        // A length that runs past the end reads as a record cut short.
        {"length past the end", huge_mid, ScanEnd::torn, kSegmentHeaderSize + batch, 1},
        {"garbage at the tail", seg + "garbage!garbage!", ScanEnd::torn, seg.size(), 3},
        {"impossible length mid-log", seg.substr(0, last) + "\xff\xff\xff\xff" + seg.substr(last + 4),
         ScanEnd::corrupt, last, 2},
        {"header only", seg.substr(0, kSegmentHeaderSize), ScanEnd::clean, kSegmentHeaderSize, 0},
    };
    for (const Case &c : cases) {
        vorlume_db *db = vorlume_create(64, 100);
        ScanResult r = replay_segment(c.data, kSegmentVersion, db);
        EXPECT_EQ(r.end, c.end) << c.what;
        EXPECT_EQ(r.good, c.good) << c.what;
        EXPECT_EQ(r.samples, c.samples) << c.what;
        vorlume_free(db);
    }
    // A sound record of an unknown kind (its CRC made right) is passed over,
    // and so are the records after it that need the series it defined.
    std::string fixed = kind_mid;
    // The start of the second batch, whose series record holds the unknown kind.
    const char *h = fixed.data() + kSegmentHeaderSize + batch;
    // Computed like the encoder's, over the length and then the body with the altered kind, and
    // put back into the copy by the next line.
    const uint32_t crc = crc32c(h + 8, rec - 8, crc32c(h, 4));
    for (int i = 0; i < 4; i++) fixed[kSegmentHeaderSize + batch + 4 + i] = static_cast<char>(crc >> (8 * i));
    vorlume_db *db = vorlume_create(64, 100);
    ScanResult r = replay_segment(fixed, kSegmentVersion, db);
    EXPECT_EQ(r.end, ScanEnd::clean);
    // The altered record and the three after it. The series it would have defined is missing, and
    // the third batch's numbering builds on it, so just the first batch's sample is left.
    EXPECT_EQ(r.unreadable, 4u);
    EXPECT_EQ(r.first_unreadable, kSegmentHeaderSize + batch);
    EXPECT_EQ(r.samples, 1u);
    vorlume_free(db);
}

// Every sample of every series of a store, each series' labels first.
std::string store_contents(Store &store) {
    return store.promql_read([](StoreSeriesSource &source) {
        std::string out;
        std::vector<promql::Sample> samples;
        for (uint32_t ref = 0; ref < source.count(); ref++) {
            for (const promql::Label &l : source.labels(ref)->pairs())
                out.append(l.name).append("=").append(l.value).append(",");
            samples.clear();
            source.samples(ref, INT64_MIN, INT64_MAX, &samples);
            for (const promql::Sample &p : samples) {
                uint64_t bits;
                memcpy(&bits, &p.v, sizeof bits);
                out += " " + std::to_string(p.t) + "=" + std::to_string(bits);
            }
            out += "\n";
        }
        return out;
    });
}

// A file with its CRC made right after a change.
std::string with_crc(std::string file) {
    file.resize(file.size() - 4);
    const uint32_t crc = crc32c(file.data(), file.size());
    for (int i = 0; i < 4; i++) file.push_back(static_cast<char>(crc >> (8 * i)));
    return file;
}

// Checkpoints read back to the bit, in this version (chunks) and in the
// one before (full rings, moved into chunks), and damaged ones are refused
// with the store left empty.
TEST(Wal, CheckpointReadsBackOrIsRefused) {
    std::string error;
    Store a;
    ASSERT_TRUE(a.open(8, 130, &error)) << error;
    vorlume_db *rings = vorlume_create(8, 130);  // as the version before kept them
    a.exclusive([&](vorlume_db *db) {
        for (int i = 0; i < 400; i++) {
            const char *labels = i % 3 ? "{\"x\":\"1\"}" : "{}";
            const int64_t t = 1000 + i * 15 - (i % 7 == 0 ? 40 : 0);  // some out of order
            const double v = i % 5 == 0 ? NAN : i * 0.5;
            vorlume_append(db, "m", labels, t, v);
            vorlume_append(rings, "m", labels, t, v);
        }
    });
    const std::string want = store_contents(a);
    const std::string file = a.read_with_history([](const vorlume_db *db, const History &h) {
        return encode_checkpoint(db, h, FileLimits{8, 130}, 3);
    });
    FileLimits limits;
    uint64_t seq = 0;
    ASSERT_TRUE(read_checkpoint_header(file, &limits, &seq));
    EXPECT_EQ(limits, (FileLimits{8, 130}));
    EXPECT_EQ(seq, 3u);

    // The version before: the same header of version 1 and the rings' image.
    std::string old(kCheckpointHeaderSize, '\0');
    memcpy(old.data(), file.data(), kCheckpointHeaderSize);
    old[8] = 1;
    const size_t image = image_size(rings);
    for (int i = 0; i < 8; i++) old[32 + i] = static_cast<char>(image >> (8 * i));
    old.resize(kCheckpointHeaderSize + image + 4);
    image_write(rings, reinterpret_cast<uint8_t *>(old.data() + kCheckpointHeaderSize), image);
    old = with_crc(old);
    vorlume_free(rings);

    for (const std::string *f : {&file, const_cast<const std::string *>(&old)}) {
        Store b;
        ASSERT_TRUE(b.open(8, 130, &error)) << error;
        std::string why;
        bool ok = false;
        b.exclusive_with_history([&](vorlume_db *db, History *h) { ok = decode_checkpoint(*f, db, h, &why); });
        ASSERT_TRUE(ok) << why;
        EXPECT_EQ(store_contents(b), want);
        EXPECT_EQ(b.counts().samples, 400u);
    }

    // The samples section: series 0's u32 chunk count is at its start,
    // after the section's 8-byte length; its first chunk's u16 sample count
    // and u16 bytes after that.
    const size_t section = kCheckpointHeaderSize + load_u64(file.data() + 32) + 8;
    std::string flipped = file, chunks = file, samples = file, bits = file;
    flipped[kCheckpointHeaderSize + 5] ^= 1;
    chunks[section] = 90;
    samples[section + 4] = 0;
    const uint32_t bytes = load_u32(file.data() + section + 6) & 0xFFFF;  // one byte short
    bits[section + 6] = static_cast<char>((bytes - 1) & 0xFF);
    bits[section + 7] = static_cast<char>((bytes - 1) >> 8);
    const struct {
        const char *what;
        std::string data;
        const char *why;
    } cases[] = {
        {"flipped image byte", flipped, "CRC mismatch"},
        {"cut short", file.substr(0, file.size() - 1), "file length does not match the image length"},
        {"longer", file + "x", "file length does not match the image length"},
        {"not a checkpoint", segment_header(FileLimits{8, 4}, 3), "not a checkpoint header"},
        {"more chunks than the ring", with_crc(chunks), "a series holds more chunks than --ring lets it"},
        {"an empty chunk", with_crc(samples), "a chunk of a wrong size"},
        {"a chunk's bits", with_crc(bits), "a chunk does not read"},
        {"samples cut", with_crc(file.substr(0, section + 8) + std::string(4, '\0')),
         "file length does not match the image length"},
    };
    for (const auto &c : cases) {
        Store d;
        ASSERT_TRUE(d.open(8, 130, &error)) << error;
        std::string why;
        bool ok = true;
        d.exclusive_with_history([&](vorlume_db *db, History *h) { ok = decode_checkpoint(c.data, db, h, &why); });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
        EXPECT_EQ(d.counts().series, 0u) << c.what;
        EXPECT_EQ(store_contents(d), "") << c.what;
    }
}

}  // namespace
