// Command-line parsing.
#include "ops/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/go.h"
#include "base/params.h"
#include "base/texts.h"

namespace vs {

// Turns the command line into the Options that serve runs from, and turns a bound address or the
// finished options back into text. parse_options walks the arguments from left to right, checks
// each value against its option's own rules and stores it in the matching field; the first one
// refused ends the walk with a one-line reason. The listening address is resolved only after the
// walk, because whether it is allowed depends on --allow-remote, which may stand anywhere. main
// puts a service's defaults ahead of the user's arguments, which works because a later single
// value replaces an earlier one.
const std::string kUsage =
    "usage: vorlume-server [options]\n"
    "\n"
    "Serves an in-memory vorlume store over the Prometheus HTTP API.\n"
    "\n"
    "  --listen ADDR:PORT     address to serve on (default 127.0.0.1:9477; port 0\n"
    "                         picks a free one). The address bound is printed as\n"
    "                         the first line on standard output.\n"
    "  --allow-remote         allow an address that is not loopback\n"
    "  --max-series N         series the store holds (default " +
    std::to_string(kDefaultMaxSeries) +
    ": each series held\n"
    "                         takes about 1 KiB and its samples' chunks)\n"
    "  --ring N               samples kept per series: the N newest appended\n"
    "                         are read (default " +
    std::to_string(kStoreDefaultRing) +
    "); a series holds\n"
    "                         them in compressed chunks, 1-4 bytes a sample\n"
    "                         as scraped, never more than 20\n"
    "  --storage.tsdb.retention.time DURATION\n"
    "                         also read no sample older than the newest\n"
    "                         appended minus DURATION (default 0: no limit)\n"
    "  --collect SECONDS      snapshot this machine every SECONDS (default 0: off)\n"
    "  --collect-names exporter|store|both\n"
    "                         write each reading under the Windows exporter's\n"
    "                         names, with job and instance (default exporter),\n"
    "                         the store's own, as snapshot documents name them,\n"
    "                         or both: then ten names hold series of both, so\n"
    "                         unfiltered sums and counts of them are doubled\n"
    "  --collect-labels NAME=VALUE,...\n"
    "                         labels on every exporter-named series (default\n"
    "                         job=vorlume,instance=HOST:PORT; at most 29 with\n"
    "                         them)\n"
    "  --max-body BYTES       largest request body accepted (default 8388608)\n"
    "  --max-points N         most points per series of a range query (default " +
    std::to_string(kDefaultMaxPoints) +
    ")\n"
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
    "  --log-file FILE        append the event log to FILE rather than write it\n"
    "                         to standard error\n"
    "  --remote-write URL     forward every stored sample to this remote-write\n"
    "                         receiver (repeatable)\n"
    "  --remote-write-queue N samples queued per receiver; beyond it the oldest\n"
    "                         are dropped (default 100000)\n"
    "  --storage.remote.read-sample-limit N\n"
    "                         most samples in one remote-read answer, all its\n"
    "                         queries together (default 50000000; 0: no limit)\n"
    "  --storage.remote.read-concurrent-limit N\n"
    "                         remote reads answered at once; more wait for a\n"
    "                         slot (default 10; 0: no limit)\n"
    "  --storage.remote.read-max-bytes-in-frame BYTES\n"
    "                         frame size of streamed remote-read answers, which\n"
    "                         are not served: accepted and listed only\n"
    "                         (default 1048576)\n"
    "  --service              run under the Windows service control manager (as\n"
    "                         `vorlume-server service install` registers it)\n"
    "  --rule-file FILE       recording and alerting rules in Prometheus's rule\n"
    "                         file format; repeatable, globs allowed; SIGHUP\n"
    "                         reads them again\n"
    "  --rule-evaluation-interval DURATION\n"
    "                         interval of groups without one (default 1m)\n"
    "  --rules.alert.resend-delay DURATION\n"
    "                         send firing alerts again this often (default 1m)\n"
    "  --rules.alert.for-grace-period DURATION\n"
    "                         least 'for' whose state is restored at start, and\n"
    "                         the least pending time left after it (default 10m)\n"
    "  --rules.alert.for-outage-tolerance DURATION\n"
    "                         how far back a restart looks for 'for' state\n"
    "                         (default 1h)\n"
    "  --rules.manual-evaluation\n"
    "                         evaluate rules only when POST /-/rules/evaluate?time=T\n"
    "                         asks (for tests)\n"
    "  --alertmanager.url URL send alerts to this Alertmanager (repeatable)\n"
    "  --alertmanager.notification-queue-capacity N\n"
    "                         alerts queued for sending (default 10000)\n"
    "  --alertmanager.timeout DURATION\n"
    "                         timeout of one notification request (default 10s)\n"
    "  --alertmanager.http-config FILE\n"
    "                         TLS and basic auth for the Alertmanager requests\n"
    "  --external-label NAME=VALUE\n"
    "                         a label added to every alert sent (repeatable)\n"
    "  --web.external-url URL the address alerts link back to\n"
    "  --help                 show this text\n"
    "  --version              show the version\n"
    "\n"
    "Endpoints: /api/v1/query, /api/v1/query_range, /api/v1/series,\n"
    "/api/v1/labels, /api/v1/label/<name>/values, /api/v1/metadata,\n"
    "/api/v1/query_exemplars, /api/v1/rules, /api/v1/alerts, /api/v1/targets,\n"
    "/api/v1/status/{buildinfo,config,flags,runtimeinfo,tsdb},\n"
    "POST /api/v1/snapshot, POST /api/v1/write, POST /api/v1/read,\n"
    "/federate, /metrics, /-/healthy, /-/ready, and the graph page at / (and\n"
    "at /graph, where Prometheus's g0.* parameters open a query).\n"
    "\n"
    "On Windows, `vorlume-server service install [options]` registers the\n"
    "server as the service vorlume; `service uninstall` removes it and\n"
    "`service reload` has it read its configuration files again.\n";

namespace {

// Goes through a signed 64-bit parse, so 9223372036854775807 is the largest number it can give;
// callers without a tighter bound pass UINT64_MAX >> 1, which is that same number. Refusing a sign
// up front keeps the cast of v from turning a negative number into a huge one. With max 65535,
// "65535" passes, while "65536" and "" fail and leave out untouched.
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
    // Only digits and dots get through the loop, so the two counts settle the shape: "5." and ".5"
    // pass, "." fails for want of a digit and "1.2.3" for its second dot. There is no upper limit
    // here; the caller compares the result with its own range.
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

// The labels a scrape would add, "job=windows,instance=host:9182": names as
// Prometheus allows them (not "__"-reserved, not one of the series' own),
// each once, values non-empty and within the store's 127 bytes. A value
// holds no comma: there is no escaping. As many as a series can hold beside
// the collector's own labels (32 besides __name__, of which its series use
// up to 3), and a labels text within the store's 511 bytes; a series that
// its own labels take past that is refused when written, never cut.
bool parse_collect_labels(const std::string &text, std::vector<std::pair<std::string, std::string>> *out,
                          std::string *why) {
    // A label given on the command line goes on the same series as these, so one of the same name
    // would put two labels with one name on a series. A label newly added to the collector's
    // series has to be added here too.
    static const char *const kOwn[] = {"core",     "mode",   "volume", "nic",     "name",    "state",
                                       "hostname", "domain", "fqdn",   "product", "version", "build_number"};
    // With 32 pairs to a series, 32 - 3 leaves 29 for the labels given here, the number the usage
    // text states. The text limit gives up one byte of the store's size, which leaves 511 of 512.
    constexpr size_t kMostLabels = kStoreMaxLabelPairs - 3, kMostText = kStoreLabelsTextMax - 1;
    // A second --collect-labels replaces the first list instead of adding to it, so labels from a
    // service's defaults do not mix with those the user gives.
    out->clear();
    size_t start = 0;
    // One round per pair. A round that ends at a comma starts the next; the round without one goes
    // on to the checks of the whole list and returns. An empty text, or the empty piece after a
    // trailing comma as in "job=a,", has no "=" and is refused.
    for (;;) {
        size_t comma = text.find(',', start);
        std::string pair = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Splits at the first "=", so a value may hold more of them: "path=a=b" gives the name
        // path and the value a=b.
        size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            *why = "expected NAME=VALUE pairs separated by commas";
            return false;
        }
        std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
        // The character ranges are written out rather than left to isalnum, so the locale has no
        // say and each byte of a non-ASCII letter is refused.
        bool valid = !name.empty() && name.size() <= 63 && !(name[0] >= '0' && name[0] <= '9');
        for (char c : name)
            valid = valid &&
                    ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
        // Only a double underscore at the front is reserved: "_zone" passes and "__zone" does not.
        // A name of one character compares unequal to "__" and so passes this part.
        if (!valid || name.compare(0, 2, "__") == 0) {
            *why = "invalid label name \"" + name + "\"";
            return false;
        }
        for (const char *own : kOwn)
            if (name == own) {
                *why = "\"" + name + "\" is a label of the collector's own series";
                return false;
            }
        // Compares with the pairs accepted so far, which is why a pair is appended only after all
        // its own checks. Unlike whole options, where the later one wins, a repeated label is an
        // error.
        for (const auto &[have, v] : *out)
            if (have == name) {
                *why = "label \"" + name + "\" given twice";
                return false;
            }
        // The length is counted in bytes, not characters, so a letter that UTF-8 writes in two
        // bytes counts twice.
        if (value.empty() || value.size() > 127) {
            *why = "the value of \"" + name + "\" must be 1 to 127 bytes";
            return false;
        }
        out->emplace_back(name, value);
        if (comma != std::string::npos) {
            start = comma + 1;
            continue;
        }
        // job and instance are added when not given (main.cpp), so they count.
        auto given = [&](const char *label) {
            for (const auto &[have, v] : *out)
                if (have == label) return true;
            return false;
        };
        // Each of job and instance that is missing adds one to the count. With a limit of 29, 27
        // other labels pass as 27 + 2 = 29, and 28 others make 30 and are refused; 29 labels that
        // include both pass.
        if (out->size() + !given("job") + !given("instance") > kMostLabels) {
            *why = "at most " + std::to_string(kMostLabels) +
                   " labels, job and instance among them: a series holds " + std::to_string(kStoreMaxLabelPairs) +
                   " besides __name__, and the collector's own use up to 3";
            return false;
        }
        // The length is measured on the escaped text rather than summed from names and values,
        // because escaping can lengthen a value and the quotes, colons and commas take room as
        // well.
        std::string json;  // {"name":"value",...} as the store writes it
        for (const auto &[have, v] : *out) {
            json += json.empty() ? "{\"" : ",\"";
            json_escape_append(&json, have);
            json += "\":\"";
            json_escape_append(&json, v);
            json += '"';
        }
        // The text built above has no closing brace yet, hence the + 1: for job=a it is
        // {"job":"a", 10 bytes, and 11 once closed.
        if (json.size() + 1 > kMostText) {
            *why = "the labels take " + std::to_string(json.size() + 1) +
                   " bytes of a series' labels text, which holds at most " + std::to_string(kMostText);
            return false;
        }
        return true;
    }
}

}  // namespace

// Resolves ADDR:PORT without any name lookup, so only numeric addresses and the word localhost are
// understood. Port 0 is accepted and leaves the choice to the system. On false the outputs may be
// partly written, so a caller must not use them; len and loopback are set only once the address
// has been read.
bool parse_listen(const std::string &text, sockaddr_storage *address, socklen_t *len, bool *loopback) {
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:9477"
    // splits into "[::1]" and 9477. Without brackets, "::1:9477" leaves the host "::1", which the
    // IPv4 parse further down refuses.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    uint64_t port;
    if (!parse_unsigned(text.substr(colon + 1), 65535, &port)) return false;
    // Clears the whole storage, so the fields not set below, such as the IPv6 scope and flow
    // information, are zero when the address is passed to bind.
    std::memset(address, 0, sizeof *address);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        // inet_pton takes the address without its brackets, and returns 1 only for a well-formed
        // one; 0 and -1 both count as failure.
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) return false;
        const in6_addr &ip = a6->sin6_addr;
        *loopback = IN6_IS_ADDR_LOOPBACK(&ip) || (IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127);
        *len = sizeof(sockaddr_in6);
        return true;
    }
    if (host == "localhost") host = "127.0.0.1";
    // ":9477" means every IPv4 interface. That is not a loopback address, so parse_options accepts
    // it only together with --allow-remote.
    if (host.empty()) host = "0.0.0.0";
    auto *a4 = reinterpret_cast<sockaddr_in *>(address);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
    *loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
    *len = sizeof(sockaddr_in);
    return true;
}

// The reverse of parse_listen. serve passes it the address getsockname reported, so a --listen
// with port 0 shows the port actually taken. The result contains a colon before the port in both
// families, and collect_config relies on that when it cuts the port off at the last one.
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

// Lists options under their names without the leading dashes, with values as text. serve calls it
// after it may have taken --max-series from the data directory, so the list shows the limit in use
// rather than the one first parsed. The list is written by hand and not drawn from the parser's
// table: an option shows up here only when it has an entry of its own.
std::vector<std::pair<std::string, std::string>> option_flags(const Options &o) {
    // Folds a repeatable option into one value, such as "a.yml,b.yml"; an empty list gives an
    // empty text.
    auto join = [](const std::vector<std::string> &list) {
        std::string out;
        for (const std::string &item : list) out += (out.empty() ? "" : ",") + item;
        return out;
    };
    auto number = [](uint64_t n) { return std::to_string(n); };
    char collect[32];
    // %g drops trailing zeros and keeps six significant digits, so 0.5 prints as 0.5 and the
    // longest interval as 86400; 32 bytes are ample for that.
    snprintf(collect, sizeof collect, "%g", o.collect_seconds);
    char checkpoint[32];
    // The interval is held in seconds, so 5m on the command line is listed as 300s.
    snprintf(checkpoint, sizeof checkpoint, "%gs", o.checkpoint_seconds);
    std::string labels;
    // Shows the labels in the form --collect-labels takes. The job and instance that
    // collect_config fills in are not among them, as it adds those to its own copy.
    for (const auto &[name, value] : o.collect_labels) labels += (labels.empty() ? "" : ",") + name + "=" + value;
    const char *names = o.collect_names == CollectNames::store      ? "store"
                        : o.collect_names == CollectNames::exporter ? "exporter"
                                                                    : "both";
    // For --max-series and --ring a stored 0 stands for the store's default, so the default number
    // is listed in its place, the same reading serve gives it for the data directory.
    return {
        {"access-log", o.access_log},
        {"allow-remote", o.allow_remote ? "true" : "false"},
        {"checkpoint-interval", checkpoint},
        {"collect", collect},
        {"collect-labels", labels},
        {"collect-names", names},
        {"data-dir", o.data_dir},
        {"data-dir-reset", o.data_dir_reset ? "true" : "false"},
        {"rule-evaluation-interval", go_model_duration_text(o.rule_evaluation_interval_ms)},
        {"rule-file", join(o.rule_files)},
        {"rules.alert.for-grace-period", go_model_duration_text(o.for_grace_period_ms)},
        {"rules.alert.for-outage-tolerance", go_model_duration_text(o.for_outage_tolerance_ms)},
        {"rules.alert.resend-delay", go_model_duration_text(o.resend_delay_ms)},
        {"alertmanager.notification-queue-capacity", number(o.notification_queue)},
        {"alertmanager.url", join(o.alertmanager_urls)},
        {"lenient-promql", o.lenient_promql ? "true" : "false"},
        {"listen", o.listen},
        {"log-file", o.log_file},
        {"max-body", number(o.max_body)},
        {"max-connections", number(o.max_connections)},
        {"max-connections-per-ip", number(o.max_connections_per_ip)},
        {"max-points", number(o.max_points)},
        {"max-samples", number(o.max_samples)},
        {"max-series", number(o.max_series ? o.max_series : kStoreDefaultMaxSeries)},
        {"query.lookback-delta", go_model_duration_text(o.query_lookback_delta_ms)},
        {"query.max-concurrency", number(o.query_max_concurrency)},
        {"query.timeout", go_model_duration_text(o.query_timeout_ms)},
        {"ring", number(o.ring ? o.ring : kStoreDefaultRing)},
        {"service", o.service ? "true" : "false"},
        {"storage.tsdb.retention.time", go_model_duration_text(o.retention_ms)},
        {"storage.remote.read-concurrent-limit", number(o.remote_read_concurrent_limit)},
        {"storage.remote.read-max-bytes-in-frame", number(o.remote_read_max_bytes_in_frame)},
        {"storage.remote.read-sample-limit", number(o.remote_read_sample_limit)},
        {"wal-fsync", o.wal_fsync},
        {"web.config.file", o.web_config_file},
    };
}

// Fills o in place on top of the defaults it arrives with. Repeatable options (--remote-write,
// --rule-file, --alertmanager.url, --external-label) add to their lists, so entries from a
// service's defaults stay beside the user's. Only Command::run means that o is complete and
// checked; after any other result it may be half filled, and error is set only for usage_error.
Command parse_options(int argc, char **argv, Options *o, std::string *error) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        // Splits at the first "=", so "--external-label=env=prod" gives the value env=prod.
        // has_value is kept apart from the value because "--data-dir=" does carry one, an empty
        // text, and must not take the next argument instead.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        if (arg == "--help" || arg == "-h") return Command::help;
        if (arg == "--version") return Command::version;
        // Picks the field a valueless option switches on; null means the argument is not one of
        // these. Such an option can only be turned on, so one set by a service's defaults cannot
        // be undone by a later argument.
        bool *flag = arg == "--allow-remote"              ? &o->allow_remote
                     : arg == "--lenient-promql"          ? &o->lenient_promql
                     : arg == "--data-dir-reset"          ? &o->data_dir_reset
                     : arg == "--service"                 ? &o->service
                     : arg == "--rules.manual-evaluation" ? &o->rules_manual
                                                          : nullptr;
        if (flag) {
            // "--allow-remote=false" is refused here; ignoring the value would switch on what the
            // user meant to switch off.
            if (has_value) {
                *error = arg + " takes no value";
                return Command::usage_error;
            }
            *flag = true;
            continue;
        }
        // Names the options that take a value, so that an unknown argument is reported as unknown
        // before a value is looked for. The table and the chain of branches below must agree: a
        // name only in the table would be accepted with no effect, and a branch whose name is not
        // in it would never be reached.
        static const char *const kValued[] = {"--listen",
                                              "--max-series",
                                              "--ring",
                                              "--collect",
                                              "--collect-names",
                                              "--collect-labels",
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
                                              "--storage.remote.read-sample-limit",
                                              "--storage.remote.read-concurrent-limit",
                                              "--storage.remote.read-max-bytes-in-frame",
                                              "--log-file",
                                              "--rule-file",
                                              "--rule-evaluation-interval",
                                              "--rules.alert.resend-delay",
                                              "--rules.alert.for-grace-period",
                                              "--rules.alert.for-outage-tolerance",
                                              "--alertmanager.url",
                                              "--alertmanager.notification-queue-capacity",
                                              "--alertmanager.timeout",
                                              "--alertmanager.http-config",
                                              "--external-label",
                                              "--web.external-url",
                                              "--query.timeout",
                                              "--query.max-concurrency",
                                              "--query.lookback-delta",
                                              "--storage.tsdb.retention.time"};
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
            // Takes the next argument as it stands, even one that begins with dashes, and moves i
            // past it. In "--ring -5" the -5 is thus read as the value and refused by the number
            // check.
            value = argv[++i];
        }
        uint64_t n = 0;
        // Builds the message from the value and the option's name without its "=" part, and
        // returns usage_error, so that a branch can refuse in one statement.
        auto bad = [&](const char *what) {
            *error = "invalid value '" + value + "' for " + arg + ": " + what;
            return Command::usage_error;
        };
        if (arg == "--listen") {
            // Kept as text for now. The default address has to be parsed just the same when
            // --listen is absent, so both cases are handled once, after the loop.
            o->listen = value;
        } else if (arg == "--max-series") {
            if (!parse_unsigned(value, UINT32_MAX, &n)) return bad("expected a whole number up to 4294967295");
            o->max_series = static_cast<uint32_t>(n);
            // Lets serve tell a limit the user asked for from the default. Without it, a data
            // directory written under another --max-series is opened with its own limit; with it,
            // the number asked for stands, even if it equals the default.
            o->max_series_given = true;
        } else if (arg == "--ring") {
            if (!parse_unsigned(value, UINT32_MAX, &n)) return bad("expected a whole number up to 4294967295");
            o->ring = static_cast<uint32_t>(n);
        } else if (arg == "--collect") {
            double s = 0;
            if (!parse_seconds(value, &s) || s > 86400) return bad("expected seconds between 0 and 86400");
            // 0 has to pass because it means off, and serve starts the collector only above 0. So
            // 0 and 0.1 are accepted and 0.05 is refused.
            if (s > 0 && s < 0.1) return bad("the shortest interval is 0.1 seconds");
            o->collect_seconds = s;
        } else if (arg == "--collect-names") {
            if (value == "store") o->collect_names = CollectNames::store;
            else if (value == "exporter") o->collect_names = CollectNames::exporter;
            else if (value == "both") o->collect_names = CollectNames::both;
            else return bad("expected store, exporter or both");
        } else if (arg == "--collect-labels") {
            std::string why;
            if (!parse_collect_labels(value, &o->collect_labels, &why)) return bad(why.c_str());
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
            // The limits are in nanoseconds: 1s is 1000000000 and 24h is 86400 times that. The LL
            // makes the product 64-bit; it would not fit an int.
            if (parse_duration_ns(value, &ns) != DurationResult::ok || ns < 1000000000 ||
                ns > 86400 * 1000000000LL)
                return bad("expected a duration from 1s to 24h, such as 5m");
            o->checkpoint_seconds = static_cast<double>(ns) / 1e9;
        } else if (arg == "--wal-fsync") {
            // Stored as the word itself. serve turns it into a policy later without looking at
            // whether that worked, so the words allowed here must be ones fsync_policy_named
            // knows.
            if (value != "always" && value != "interval" && value != "never")
                return bad("expected always, interval or never");
            o->wal_fsync = value;
        } else if (arg == "--web.config.file") {
            if (value.empty()) return bad("expected a file name");
            o->web_config_file = value;
        } else if (arg == "--access-log") {
            if (value.empty()) return bad("expected a file name, or - for standard error");
            o->access_log = value;
        } else if (arg == "--log-file") {
            if (value.empty()) return bad("expected a file name");
            o->log_file = value;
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
        } else if (arg == "--storage.remote.read-sample-limit") {
            // No test for 0 here, unlike the limits above: 0 is a real setting and means no limit.
            if (!parse_unsigned(value, UINT64_MAX >> 1, &n)) return bad("expected a whole number (0: no limit)");
            o->remote_read_sample_limit = n;
        } else if (arg == "--storage.remote.read-concurrent-limit") {
            if (!parse_unsigned(value, 65536, &n)) return bad("expected a whole number up to 65536 (0: no limit)");
            o->remote_read_concurrent_limit = n;
        } else if (arg == "--storage.remote.read-max-bytes-in-frame") {
            if (!parse_unsigned(value, UINT32_MAX, &n) || n == 0)
                return bad("expected a positive number of bytes");
            o->remote_read_max_bytes_in_frame = n;
        } else if ((arg == "--remote-write" || arg == "--remote-write-queue") && !VORLUME_SERVER_REMOTE) {
            *error = arg + ": this vorlume-server was built without remote write";
            // The remote-write names stay in the table in a build without that feature, so the
            // user learns why they are refused instead of being told they are unknown. This test
            // has to come before the branches that store their values.
            return Command::usage_error;
        } else if (arg == "--remote-write") {
            // Checks only the scheme, in lower case; the rest of the URL is not looked at here. A
            // value shorter than the prefix simply compares unequal.
            if (value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0)
                return bad("expected an http:// or https:// URL");
            o->remote_write.push_back(value);
        } else if (!VORLUME_SERVER_RULES &&
                   (arg.compare(0, 6, "--rule") == 0 || arg.compare(0, 15, "--alertmanager.") == 0)) {
            *error = arg + ": this vorlume-server was built without rules";
            // The prefix "--rule" also covers the --rules.alert options, so one test ahead of
            // their branches refuses them all in a build without rules.
            return Command::usage_error;
        } else if (arg == "--rule-file") {
            if (value.empty()) return bad("expected a file name or pattern");
            o->rule_files.push_back(value);
        } else if (arg == "--rules.alert.for-grace-period" || arg == "--rules.alert.for-outage-tolerance") {
            int64_t ns = 0;
            // 0 is allowed here, unlike for the intervals below. The upper limit of 366 days is
            // about 3.2e16 ns, well within 64 bits.
            if (parse_duration_ns(value, &ns) != DurationResult::ok || ns < 0 || ns > 366 * 86400 * 1000000000LL)
                return bad("expected a duration up to 366d, such as 10m");
            (arg == "--rules.alert.for-grace-period" ? o->for_grace_period_ms
                                                     : o->for_outage_tolerance_ms) = ns / 1000000;
        } else if (arg == "--rule-evaluation-interval" || arg == "--rules.alert.resend-delay" ||
                   arg == "--alertmanager.timeout") {
            int64_t ns = 0;
            // The lower limit is exactly one millisecond because the value is kept in whole
            // milliseconds: anything shorter would be divided down to 0. A fraction above that is
            // cut off, so 1999999 ns becomes 1 ms.
            if (parse_duration_ns(value, &ns) != DurationResult::ok || ns < 1000000 || ns > 86400 * 1000000000LL)
                return bad("expected a duration from 1ms to 24h, such as 1m");
            int64_t ms = ns / 1000000;
            if (arg == "--rule-evaluation-interval") o->rule_evaluation_interval_ms = ms;
            else if (arg == "--rules.alert.resend-delay") o->resend_delay_ms = ms;
            else o->alertmanager_timeout_ms = ms;
        } else if (arg == "--alertmanager.url") {
            if (value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0)
                return bad("expected an http:// or https:// URL");
            o->alertmanager_urls.push_back(value);
        } else if (arg == "--alertmanager.notification-queue-capacity") {
            if (!parse_unsigned(value, 1u << 24, &n) || n == 0)
                return bad("expected a whole number from 1 to 16777216");
            o->notification_queue = n;
        } else if (arg == "--alertmanager.http-config") {
            if (value.empty()) return bad("expected a file name");
            o->alertmanager_http_config = value;
        } else if (arg == "--external-label") {
            size_t at = value.find('=');
            // Without an "=" the name comes out empty, which makes ok false, and the test below
            // then stops before it uses at. "env=prod" gives at = 3 and the value from position 4;
            // "env=" is refused because position 4 is already the end.
            std::string name = value.substr(0, at == std::string::npos ? 0 : at);
            bool ok = !name.empty();
            for (size_t k = 0; k < name.size(); k++) {
                char c = name[k];
                // A digit is allowed anywhere but first, which is what the test of k is for:
                // "zone1" passes and "1zone" does not.
                ok = ok &&
                     ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (k && c >= '0' && c <= '9'));
            }
            if (!ok || at + 1 >= value.size()) return bad("expected NAME=VALUE with a label name and a value");
            o->external_labels.emplace_back(name, value.substr(at + 1));
        } else if (arg == "--web.external-url") {
            if (value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0)
                return bad("expected an http:// or https:// URL");
            o->external_url = value;
            while (!o->external_url.empty() && o->external_url.back() == '/') o->external_url.pop_back();
        } else if (arg == "--query.timeout" || arg == "--query.lookback-delta") {
            int64_t ns = 0;
            if (parse_duration_ns(value, &ns) != DurationResult::ok || ns < 1000000)
                return bad("expected a duration of at least 1ms, such as 2m");
            (arg == "--query.timeout" ? o->query_timeout_ms : o->query_lookback_delta_ms) = ns / 1000000;
        } else if (arg == "--storage.tsdb.retention.time") {
            int64_t ns = 0;
            // 0 means no limit, so a duration under a millisecond must not slip through: 500000 ns
            // would be divided down to 0 and lift the limit instead of setting a very short one.
            // Negative durations fail the same test.
            if (parse_duration_ns(value, &ns) != DurationResult::ok || (ns != 0 && ns < 1000000))
                return bad("expected 0 or a duration of at least 1ms, such as 15d");
            o->retention_ms = ns / 1000000;
        } else if (arg == "--query.max-concurrency") {
            if (!parse_unsigned(value, 65536, &n) || n == 0) return bad("expected a whole number from 1 to 65536");
            o->query_max_concurrency = static_cast<unsigned>(n);
        } else if (arg == "--remote-write-queue") {
            if (!parse_unsigned(value, 1u << 30, &n) || n == 0)
                return bad("expected a whole number from 1 to 1073741824");
            o->remote_write_queue = n;
        }
    }
    // A reference into o, so the answer outlasts this function: serve reads it to decide whether
    // to warn that the server can be reached from elsewhere without a password.
    bool &loopback = o->loopback;
    if (!parse_listen(o->listen, &o->address, &o->address_len, &loopback)) {
        *error = "invalid value '" + o->listen + "' for --listen: expected ADDR:PORT, such as 127.0.0.1:9477";
        return Command::usage_error;
    }
    // Tested only after all arguments have been read, so --allow-remote works on either side of
    // --listen.
    if (!loopback && !o->allow_remote) {
        *error = o->listen + " is not a loopback address; add --allow-remote to serve other machines";
        return Command::usage_error;
    }
    return Command::run;
}

}  // namespace vs
