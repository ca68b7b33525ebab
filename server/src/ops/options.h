// The command line of vorlume-server.
#ifndef VORLUME_SERVER_OPS_OPTIONS_H
#define VORLUME_SERVER_OPS_OPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/platform.h"

namespace vs {

// Which names the collector writes a reading under: the store's own (the
// snapshot document), the Windows exporter's, or both. Both writes some
// names twice, with other labels (see the usage text), so that unfiltered
// sums and counts of them count every reading twice: the exporter's alone
// is the default.
enum class CollectNames { store, exporter, both };

// Series the server's store holds unless told otherwise: this machine
// under the exporter's names (about 150 series on 16 cores, some 2,500 on
// a Windows host with its services) many times over, or a small fleet
// remote-writing to it. A series held costs about 1 KiB for its identity
// and label index, and its samples what their compressed chunks hold; an
// empty table reserves 130 MiB of address space, of which it touches
// 2 MiB. The library's own default stays 1024.
constexpr uint32_t kDefaultMaxSeries = 65536;

// The store's limits that the command line speaks of (its usage text, the
// checks of --collect-labels, the flags' defaults). The command line sits
// below the store, so they are written here; main.cpp checks at compile
// time that they are the library's.
constexpr uint32_t kStoreDefaultMaxSeries = 1024;  // the library's, when --max-series is 0
constexpr uint32_t kStoreDefaultRing = 1440;       // samples per series
constexpr size_t kStoreMaxLabelPairs = 32;         // besides __name__
constexpr size_t kStoreLabelsTextMax = 512;        // a labels text: 511 bytes and its zero

// Points per series of a range query, as Prometheus limits them.
constexpr uint64_t kDefaultMaxPoints = 11000;

struct Options {
    std::string listen = "127.0.0.1:9477";
    bool allow_remote = false;
    uint32_t max_series = kDefaultMaxSeries;  // 0: the library's default
    bool max_series_given = false;            // on the command line
    uint32_t ring = 0;                        // 0: the store's default
    double collect_seconds = 0;               // 0: no collector
    CollectNames collect_names = CollectNames::exporter;
    // Labels on every exporter-named series, as given; job and instance get
    // defaults (main.cpp) when not given.
    std::vector<std::pair<std::string, std::string>> collect_labels;
    uint64_t max_body = 8u << 20;
    uint64_t max_points = kDefaultMaxPoints;
    uint64_t max_samples = 50000000;
    unsigned max_connections = 512;
    bool lenient_promql = false;  // accepted for one release; has no effect
    // The query engine (--query.*): as Prometheus's flags of those names.
    int64_t query_timeout_ms = 120000;
    unsigned query_max_concurrency = 20;
    int64_t query_lookback_delta_ms = 300000;
    int64_t retention_ms = 0;  // --storage.tsdb.retention.time; 0: none
    unsigned max_connections_per_ip = 64;
    std::string data_dir;  // empty: nothing touches the disk
    double checkpoint_seconds = 300;
    std::string wal_fsync = "interval";  // always, interval or never: storage's FsyncPolicy by name
    bool data_dir_reset = false;
    std::string web_config_file;            // TLS and passwords; empty: neither
    std::string access_log;                 // empty: none; "-": standard error
    std::vector<std::string> remote_write;  // receivers' URLs
    uint64_t remote_write_queue = 100000;   // samples queued per receiver
    // Remote read, as Prometheus names and bounds it (see api.h's Limits).
    uint64_t remote_read_sample_limit = 50000000;
    uint64_t remote_read_concurrent_limit = 10;
    uint64_t remote_read_max_bytes_in_frame = 1048576;
    std::string log_file;  // events appended here; empty: standard error
    bool service = false;  // run by the Windows service control manager
    // Rules and notifications (see rules/manager.h and rules/notifier.h).
    std::vector<std::string> rule_files;          // patterns
    int64_t rule_evaluation_interval_ms = 60000;  // groups without an interval of their own
    int64_t resend_delay_ms = 60000;              // firing alerts sent again this often
    int64_t for_grace_period_ms = 600000;         // see rules/manager.h
    int64_t for_outage_tolerance_ms = 3600000;
    bool rules_manual = false;  // evaluated only by POST /-/rules/evaluate
    std::vector<std::string> alertmanager_urls;
    uint64_t notification_queue = 10000;  // alerts queued for the Alertmanagers
    int64_t alertmanager_timeout_ms = 10000;
    std::string alertmanager_http_config;  // TLS and basic auth of the requests
    std::vector<std::pair<std::string, std::string>> external_labels;
    std::string external_url;  // empty: http://<listen address>

    // Filled from listen by parse_options.
    sockaddr_storage address{};
    socklen_t address_len = 0;
    bool loopback = true;
};

enum class Command { run, help, version, usage_error };

// Reads argv into options; on a usage error, error holds the one-line reason.
Command parse_options(int argc, char **argv, Options *options, std::string *error);

// ADDR:PORT (ADDR an IPv4 address, [IPv6] or localhost) into a socket
// address; loopback tells whether it is one of this machine's own.
bool parse_listen(const std::string &text, sockaddr_storage *address, socklen_t *len, bool *loopback);

// "127.0.0.1:9477", "[::1]:9477"
std::string format_address(const sockaddr_storage &address);

// The options as /api/v1/status/flags lists them: name (without "--") and
// value text, sorted by name.
std::vector<std::pair<std::string, std::string>> option_flags(const Options &options);

extern const std::string kUsage;

}  // namespace vs

#endif
