// Command-line parsing.
#include "ops/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/params.h"

namespace vs {

const char kUsage[] =
    "usage: vorlume-server [options]\n"
    "\n"
    "Serves an in-memory vorlume store over the Prometheus HTTP API.\n"
    "\n"
    "  --listen ADDR:PORT     address to serve on (default 127.0.0.1:9477; port 0\n"
    "                         picks a free one). The address bound is printed as\n"
    "                         the first line on standard output.\n"
    "  --allow-remote         allow an address that is not loopback\n"
    "  --max-series N         series the store holds (default 1024)\n"
    "  --ring N               samples kept per series (default 1440)\n"
    "  --collect SECONDS      snapshot this machine every SECONDS (default 0: off)\n"
    "  --max-body BYTES       largest request body accepted (default 8388608)\n"
    "  --max-points N         most points per series of a range query (default 11000)\n"
    "  --max-samples N        most samples a query holds in memory at once\n"
    "                         (default 50000000)\n"
    "  --query.timeout DURATION\n"
    "                         longest a query may take, queueing included (default 2m)\n"
    "  --query.max-concurrency N\n"
    "                         queries evaluated at once; more wait (default 20)\n"
    "  --query.lookback-delta DURATION\n"
    "                         how far back an instant selector looks (default 5m)\n"
    "  --max-connections N    most connections served at once (default 512)\n"
    "  --max-connections-per-ip N\n"
    "                         most connections from one address (default 64)\n"
    "  --lenient-promql       no effect: the whole language is answered (accepted\n"
    "                         for one release)\n"
    "  --data-dir DIR         keep the store in DIR: a log of every write and\n"
    "                         checkpoints, loaded again at start (default: off)\n"
    "  --checkpoint-interval DURATION\n"
    "                         how often to checkpoint, such as 5m or 30s (default 5m)\n"
    "  --wal-fsync always|interval|never\n"
    "                         fsync the log after every write, every second or\n"
    "                         never (default interval)\n"
    "  --data-dir-reset       discard a stored store of other limits\n"
    "  --web.config.file FILE TLS and basic authentication, in the web\n"
    "                         configuration format of Prometheus exporters;\n"
    "                         SIGHUP reads it again\n"
    "  --access-log FILE      one line per request (\"-\": standard error)\n"
    "  --remote-write URL     forward every stored sample to this remote-write\n"
    "                         receiver (repeatable)\n"
    "  --remote-write-queue N samples queued per receiver; beyond it the oldest\n"
    "                         are dropped (default 100000)\n"
    "  --help                 show this text\n"
    "  --version              show the version\n"
    "\n"
    "Endpoints: /api/v1/query, /api/v1/query_range, /api/v1/series,\n"
    "/api/v1/labels, /api/v1/label/<name>/values, /api/v1/metadata,\n"
    "/api/v1/query_exemplars, /api/v1/rules, /api/v1/alerts, /api/v1/targets,\n"
    "/api/v1/status/{buildinfo,config,flags,runtimeinfo,tsdb},\n"
    "POST /api/v1/snapshot, POST /api/v1/write, POST /api/v1/read,\n"
    "/federate, /metrics, /-/healthy, /-/ready.\n";

namespace {

bool parse_unsigned(const std::string &text, uint64_t max, uint64_t *out) {
    int64_t v;
    if (text.empty() || text[0] == '-' || text[0] == '+' || !parse_int64(text, &v) ||
        static_cast<uint64_t>(v) > max)
        return false;
    *out = static_cast<uint64_t>(v);
    return true;
}

// Seconds as plain decimal digits with an optional fraction ("2", "0.5"):
// no sign, exponent, hexadecimal, infinity or NaN, which strtod would also
// take ("0x10" as 16, "1e-400" as 0).
bool parse_seconds(const std::string &text, double *out) {
    size_t digits = 0, dots = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') digits++;
        else if (c == '.') dots++;
        else return false;
    }
    if (digits == 0 || dots > 1) return false;
    *out = std::strtod(text.c_str(), nullptr);
    return true;
}

}  // namespace

bool parse_listen(const std::string &text, sockaddr_storage *address, socklen_t *len, bool *loopback) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    uint64_t port;
    if (!parse_unsigned(text.substr(colon + 1), 65535, &port)) return false;
    std::memset(address, 0, sizeof *address);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) return false;
        const in6_addr &ip = a6->sin6_addr;
        *loopback = IN6_IS_ADDR_LOOPBACK(&ip) || (IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127);
        *len = sizeof(sockaddr_in6);
        return true;
    }
    if (host == "localhost") host = "127.0.0.1";
    if (host.empty()) host = "0.0.0.0";
    auto *a4 = reinterpret_cast<sockaddr_in *>(address);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
    *loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
    *len = sizeof(sockaddr_in);
    return true;
}

std::string format_address(const sockaddr_storage &address) {
    char ip[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &a6->sin6_addr, ip, sizeof ip);
        return std::string("[") + ip + "]:" + std::to_string(ntohs(a6->sin6_port));
    }
    const auto *a4 = reinterpret_cast<const sockaddr_in *>(&address);
    inet_ntop(AF_INET, &a4->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a4->sin_port));
}

std::vector<std::pair<std::string, std::string>> option_flags(const Options &o) {
    auto number = [](uint64_t n) { return std::to_string(n); };
    // A duration as Prometheus writes one: "2m", "1h30m", "500ms".
    auto duration_text = [](int64_t ms) {
        if (ms == 0) return std::string("0s");
        static const struct {
            const char *unit;
            int64_t ms;
        } kUnits[] = {{"y", 31536000000}, {"w", 604800000}, {"d", 86400000}, {"h", 3600000},
                      {"m", 60000},       {"s", 1000},      {"ms", 1}};
        std::string out;
        for (const auto &u : kUnits)
            if (ms >= u.ms) {
                out += std::to_string(ms / u.ms) + u.unit;
                ms %= u.ms;
            }
        return out;
    };
    char collect[32];
    snprintf(collect, sizeof collect, "%g", o.collect_seconds);
    char checkpoint[32];
    snprintf(checkpoint, sizeof checkpoint, "%gs", o.checkpoint_seconds);
    const char *fsync = o.wal_fsync == FsyncPolicy::always  ? "always"
                        : o.wal_fsync == FsyncPolicy::never ? "never"
                                                            : "interval";
    return {
        {"access-log", o.access_log},
        {"allow-remote", o.allow_remote ? "true" : "false"},
        {"checkpoint-interval", checkpoint},
        {"collect", collect},
        {"data-dir", o.data_dir},
        {"data-dir-reset", o.data_dir_reset ? "true" : "false"},
        {"lenient-promql", o.lenient_promql ? "true" : "false"},
        {"listen", o.listen},
        {"max-body", number(o.max_body)},
        {"max-connections", number(o.max_connections)},
        {"max-connections-per-ip", number(o.max_connections_per_ip)},
        {"max-points", number(o.max_points)},
        {"max-samples", number(o.max_samples)},
        {"max-series", number(o.max_series ? o.max_series : 1024)},
        {"query.lookback-delta", duration_text(o.query_lookback_delta_ms)},
        {"query.max-concurrency", number(o.query_max_concurrency)},
        {"query.timeout", duration_text(o.query_timeout_ms)},
        {"ring", number(o.ring ? o.ring : 1440)},
        {"wal-fsync", fsync},
        {"web.config.file", o.web_config_file},
    };
}

Command parse_options(int argc, char **argv, Options *o, std::string *error) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        if (arg == "--help" || arg == "-h") return Command::help;
        if (arg == "--version") return Command::version;
        bool *flag = arg == "--allow-remote"     ? &o->allow_remote
                     : arg == "--lenient-promql" ? &o->lenient_promql
                     : arg == "--data-dir-reset" ? &o->data_dir_reset
                                                 : nullptr;
        if (flag) {
            if (has_value) {
                *error = arg + " takes no value";
                return Command::usage_error;
            }
            *flag = true;
            continue;
        }
        static const char *const kValued[] = {"--listen",
                                              "--max-series",
                                              "--ring",
                                              "--collect",
                                              "--max-body",
                                              "--max-points",
                                              "--max-samples",
                                              "--max-connections",
                                              "--max-connections-per-ip",
                                              "--web.config.file",
                                              "--access-log",
                                              "--data-dir",
                                              "--checkpoint-interval",
                                              "--wal-fsync",
                                              "--remote-write",
                                              "--remote-write-queue",
                                              "--query.timeout",
                                              "--query.max-concurrency",
                                              "--query.lookback-delta"};
        bool known = false;
        for (const char *k : kValued) known = known || arg == k;
        if (!known) {
            *error = "unknown argument '" + std::string(argv[i]) + "' (see --help)";
            return Command::usage_error;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return Command::usage_error;
            }
            value = argv[++i];
        }
        uint64_t n = 0;
        auto bad = [&](const char *what) {
            *error = "invalid value '" + value + "' for " + arg + ": " + what;
            return Command::usage_error;
        };
        if (arg == "--listen") {
            o->listen = value;
        } else if (arg == "--max-series") {
            if (!parse_unsigned(value, UINT32_MAX, &n)) return bad("expected a whole number up to 4294967295");
            o->max_series = static_cast<uint32_t>(n);
        } else if (arg == "--ring") {
            if (!parse_unsigned(value, UINT32_MAX, &n)) return bad("expected a whole number up to 4294967295");
            o->ring = static_cast<uint32_t>(n);
        } else if (arg == "--collect") {
            double s = 0;
            if (!parse_seconds(value, &s) || s > 86400) return bad("expected seconds between 0 and 86400");
            if (s > 0 && s < 0.1) return bad("the shortest interval is 0.1 seconds");
            o->collect_seconds = s;
        } else if (arg == "--max-body") {
            if (!parse_unsigned(value, UINT64_MAX >> 1, &n) || n == 0)
                return bad("expected a positive number of bytes");
            o->max_body = n;
        } else if (arg == "--max-points") {
            if (!parse_unsigned(value, UINT64_MAX >> 1, &n) || n == 0)
                return bad("expected a positive whole number");
            o->max_points = n;
        } else if (arg == "--data-dir") {
            if (value.empty()) return bad("expected a directory");
            o->data_dir = value;
        } else if (arg == "--checkpoint-interval") {
            int64_t ns = 0;
            if (parse_duration_ns(value, &ns) != DurationResult::ok || ns < 1000000000 ||
                ns > 86400 * 1000000000LL)
                return bad("expected a duration from 1s to 24h, such as 5m");
            o->checkpoint_seconds = static_cast<double>(ns) / 1e9;
        } else if (arg == "--wal-fsync") {
            if (value == "always") o->wal_fsync = FsyncPolicy::always;
            else if (value == "interval") o->wal_fsync = FsyncPolicy::interval;
            else if (value == "never") o->wal_fsync = FsyncPolicy::never;
            else return bad("expected always, interval or never");
        } else if (arg == "--web.config.file") {
            if (value.empty()) return bad("expected a file name");
            o->web_config_file = value;
        } else if (arg == "--access-log") {
            if (value.empty()) return bad("expected a file name, or - for standard error");
            o->access_log = value;
        } else if (arg == "--max-samples") {
            if (!parse_unsigned(value, UINT64_MAX >> 1, &n) || n == 0)
                return bad("expected a positive whole number");
            o->max_samples = n;
        } else if (arg == "--max-connections-per-ip") {
            if (!parse_unsigned(value, 65536, &n) || n == 0) return bad("expected a whole number from 1 to 65536");
            o->max_connections_per_ip = static_cast<unsigned>(n);
        } else if (arg == "--max-connections") {
            if (!parse_unsigned(value, 65536, &n) || n == 0) return bad("expected a whole number from 1 to 65536");
            o->max_connections = static_cast<unsigned>(n);
        } else if ((arg == "--remote-write" || arg == "--remote-write-queue") && !VORLUME_SERVER_REMOTE) {
            *error = arg + ": this vorlume-server was built without remote write";
            return Command::usage_error;
        } else if (arg == "--remote-write") {
            if (value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0)
                return bad("expected an http:// or https:// URL");
            o->remote_write.push_back(value);
        } else if (arg == "--query.timeout" || arg == "--query.lookback-delta") {
            int64_t ns = 0;
            if (parse_duration_ns(value, &ns) != DurationResult::ok || ns < 1000000)
                return bad("expected a duration of at least 1ms, such as 2m");
            (arg == "--query.timeout" ? o->query_timeout_ms : o->query_lookback_delta_ms) = ns / 1000000;
        } else if (arg == "--query.max-concurrency") {
            if (!parse_unsigned(value, 65536, &n) || n == 0) return bad("expected a whole number from 1 to 65536");
            o->query_max_concurrency = static_cast<unsigned>(n);
        } else if (arg == "--remote-write-queue") {
            if (!parse_unsigned(value, 1u << 30, &n) || n == 0)
                return bad("expected a whole number from 1 to 1073741824");
            o->remote_write_queue = n;
        }
    }
    bool &loopback = o->loopback;
    if (!parse_listen(o->listen, &o->address, &o->address_len, &loopback)) {
        *error = "invalid value '" + o->listen + "' for --listen: expected ADDR:PORT, such as 127.0.0.1:9477";
        return Command::usage_error;
    }
    if (!loopback && !o->allow_remote) {
        *error = o->listen + " is not a loopback address; add --allow-remote to serve other machines";
        return Command::usage_error;
    }
    return Command::run;
}

}  // namespace vs
