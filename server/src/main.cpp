// vorlume-server: one store, served over the Prometheus HTTP API, fed by
// snapshot posts and, optionally, by a collector of this machine's counters.
//
// Start-up either succeeds completely or ends with one line on stderr and a
// non-zero status. With a data directory, the address is printed before the
// directory is loaded, and readiness answers 503 until it is. SIGINT and
// SIGTERM stop the server in order: no new connections, the requests in
// flight answered, the collector stopped, a last checkpoint written, the
// store freed, status 0. SIGHUP reads the web configuration file and the
// rule files again; a file that no longer reads keeps the one in force. Under systemd
// (Type=notify) the server reports when it is ready, reloading and stopping.
// On Windows, Ctrl-C and closing the console stop it (platform.h); run by
// the service control manager (--service) it reports the same to it, and
// its stop and paramchange controls are SIGTERM and SIGHUP (ops/service.h).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#if VORLUME_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "collect/collector.h"
#include "storage/datadir.h"
#include "http/http.h"
#include "base/log.h"
#include "ops/stats.h"
#include "ops/options.h"
#include "ops/service.h"
#include "base/platform.h"
#include "remote/remote.h"
#include "remote/sender.h"
#include "rules/manager.h"
#include "storage/store.h"
#include "internal.h"

// The command line states the store's limits without seeing the library's
// (ops/options.h): they are the same numbers.
static_assert(vs::kStoreDefaultMaxSeries == VL_DEFAULT_MAX_SERIES &&
              vs::kStoreDefaultRing == VL_DEFAULT_RING_CAPACITY && vs::kStoreMaxLabelPairs == VL_MAX_LABEL_PAIRS &&
              vs::kStoreLabelsTextMax == VL_LABELS_JSON_MAX);

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kRemoteWriteFlush = std::chrono::seconds(5);

// One write to the file descriptor, as the event log does: on Windows the C
// library's stderr stream of a service, started without one, stays unusable
// even once --log-file has put a file under descriptor 2.
void fail(const std::string &message) {
    const std::string line = "vorlume-server: " + message + "\n";
    ssize_t w = write(2, line.data(), line.size());
    (void)w;
}

// Tells the service manager, when there is one, how the server is doing:
// systemd with its state text, Windows's with the state.
void notify_manager(const char *state) {
#if VORLUME_HAVE_SYSTEMD
    sd_notify(0, state);
#endif
    if (strcmp(state, "READY=1") == 0) vs::service_report(vs::ServiceState::running);
    else if (strcmp(state, "STOPPING=1") == 0) vs::service_report(vs::ServiceState::stopping);
}

void reload_rules(vs::rules::Manager *rules) {
    if (!rules) return;
    std::string error;
    const char *why = vs::request_name(vs::Request::reload);
    if (rules->reload(&error)) vs::log_event(vs::LogLevel::info, "%s: rule files read again", why);
    else vs::log_event(vs::LogLevel::error, "%s: keeping the rules in force: %s", why, error.c_str());
}

void reload_web_config(const vs::Options &o, vs::HttpServer *http) {
    notify_manager("RELOADING=1");
    const char *why = vs::request_name(vs::Request::reload);
    vs::WebConfig web;
    std::string error;
    if (o.web_config_file.empty()) {
        vs::log_event(vs::LogLevel::info, "%s received; no --web.config.file to read", why);
    } else if (!vs::load_web_config(o.web_config_file, &web, &error)) {
        vs::log_event(vs::LogLevel::error, "%s: keeping the web configuration in force: %s", why, error.c_str());
    } else if (!vs::reload_allowed(http->config.web.tls, http->access()->auth != nullptr, web, &error)) {
        vs::log_event(vs::LogLevel::error, "%s: keeping the web configuration in force: %s: %s", why,
                      o.web_config_file.c_str(), error.c_str());
    } else {
        http->set_access(web);
        const vs::WebConfig &now = http->config.web;
        bool tls_changed = web.tls != now.tls || web.cert_pem != now.cert_pem || web.key_pem != now.key_pem ||
                           web.client_ca_pem != now.client_ca_pem || web.client_auth != now.client_auth ||
                           web.tls_priorities != now.tls_priorities;
        vs::log_event(vs::LogLevel::info, "%s: web configuration read again: %zu user(s)%s", why, web.users.size(),
                      tls_changed ? "; its TLS settings take effect when the server restarts" : "");
    }
    notify_manager("READY=1");
}

int open_listener(const vs::Options &o, sockaddr_storage *bound, std::string *error) {
    int fd = static_cast<int>(socket(o.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        *error = "cannot create a socket: " + vs::socket_error();
        return -1;
    }
#if !defined(_WIN32)  // on Windows the option would let a second server take the port
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    if (bind(fd, reinterpret_cast<const sockaddr *>(&o.address), o.address_len) != 0 || listen(fd, 511) != 0) {
        *error = "cannot listen on " + o.listen + ": " + vs::socket_error();
        vs::close_socket(fd);
        return -1;
    }
    socklen_t len = sizeof *bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len);
    return fd;
}

// The collector's settings; job and instance default to what a scrape of
// this server would give them, "vorlume" and the host's name with the port.
vs::CollectConfig collect_config(const vs::Options &o, const sockaddr_storage &bound) {
    vs::CollectConfig c;
    c.interval_seconds = o.collect_seconds;
    c.names = o.collect_names;
    c.target = o.collect_labels;
    auto has = [&](const char *name) {
        for (const auto &[key, value] : c.target)
            if (key == name) return true;
        return false;
    };
    if (!has("job")) c.target.emplace_back("job", "vorlume");
    if (!has("instance")) {
        std::string address = vs::format_address(bound);
        c.target.emplace_back("instance", vs::this_machine_host_name() + address.substr(address.rfind(':')));
    }
    return c;
}

int serve(const vs::Options &given) {
    std::string error;
    vs::Options options = given;
    // Under the service manager only once it has connected: until then a
    // refusal goes to the console.
    if (!options.log_file.empty() && !vs::log_to_file(options.log_file, &error)) {
        fail(error);
        return 1;
    }

    if (!vs::platform_start(options.service, &error)) {
        fail(error);
        return 1;
    }

    // A data directory keeps the --max-series it was written under (1024,
    // the default before the server had one of its own) unless the command
    // line asks for another, which it then refuses, naming both.
    vs::FileLimits stored;
    if (!options.data_dir.empty() && !options.max_series_given && vs::stored_limits(options.data_dir, &stored) &&
        stored.max_series != options.max_series &&
        stored.ring == (options.ring ? options.ring : uint32_t{VL_DEFAULT_RING_CAPACITY})) {
        vs::log_event(vs::LogLevel::info, "data directory %s holds a store of --max-series %u: using it",
                      options.data_dir.c_str(), stored.max_series);
        options.max_series = stored.max_series;
    }

    vs::Stats stats;
    stats.start_time_seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    vs::Store store;
    if (!store.open(options.max_series, options.ring, &error, options.retention_ms)) {
        fail("cannot create the store: " + error);
        return 1;
    }

    std::unique_ptr<vs::DataDir> data_dir;
    if (!options.data_dir.empty()) {
        vs::DataDirConfig dc;
        dc.dir = options.data_dir;
        dc.limits.max_series = options.max_series ? options.max_series : uint32_t{VL_DEFAULT_MAX_SERIES};
        dc.limits.ring = options.ring ? options.ring : uint32_t{VL_DEFAULT_RING_CAPACITY};
        vs::fsync_policy_named(options.wal_fsync, &dc.fsync);  // checked when read
        dc.checkpoint_seconds = options.checkpoint_seconds;
        dc.reset = options.data_dir_reset;
        data_dir = std::make_unique<vs::DataDir>(store, stats.disk, dc);
        if (!data_dir->open(&error)) {
            fail(error);
            return 1;
        }
        stats.ready = false;
    }

    std::unique_ptr<vs::RemoteWriter> remote_writer;
    if (!options.remote_write.empty()) {
        remote_writer = std::make_unique<vs::RemoteWriter>(options.remote_write, options.remote_write_queue);
        stats.remote_writer = remote_writer.get();
    }

    // Rule files are read before the port is taken, so a broken one ends the
    // start with its line; their evaluation starts once the store is loaded.
    std::unique_ptr<vs::rules::QueryEngine> engine;
    std::unique_ptr<vs::rules::Notifier> notifier;
    std::unique_ptr<vs::rules::Manager> rules;
    vs::rules::ManagerConfig rc;
    if (!options.rule_files.empty()) {
        vs::rules::NotifierConfig nc;
        nc.urls = options.alertmanager_urls;
        nc.capacity = options.notification_queue;
        nc.timeout = std::chrono::milliseconds(options.alertmanager_timeout_ms);
        nc.external_labels = options.external_labels;
        if (!options.alertmanager_http_config.empty() &&
            !vs::rules::load_http_client_config(options.alertmanager_http_config, &nc.http, &error)) {
            fail(error);
            return 1;
        }
        if (!nc.urls.empty()) notifier = std::make_unique<vs::rules::Notifier>(nc);
        vs::promql::EngineOptions eo;
        eo.max_samples = options.max_samples;
        eo.timeout_ms = options.query_timeout_ms;
        eo.lookback_ms = options.query_lookback_delta_ms;
        engine = vs::rules::make_engine(store, eo);
        rc.rule_files = options.rule_files;
        rc.default_interval_ms = options.rule_evaluation_interval_ms;
        rc.resend_delay_ms = options.resend_delay_ms;
        rc.for_grace_period_ms = options.for_grace_period_ms;
        rc.outage_tolerance_ms = options.for_outage_tolerance_ms;
        rc.manual = options.rules_manual;
        rc.restore = data_dir != nullptr;
        rc.external_labels = options.external_labels;
        rules = std::make_unique<vs::rules::Manager>(store, *engine, notifier.get(), rc);
        if (!rules->load(&error)) {
            fail(error);
            return 1;
        }
        stats.rules = rules.get();
    }

    sockaddr_storage bound{};
    int fd = open_listener(options, &bound, &error);
    if (fd < 0) {
        fail(error);
        return 1;
    }
    vs::HttpConfig config;
    if (!options.web_config_file.empty() && !vs::load_web_config(options.web_config_file, &config.web, &error)) {
        vs::close_socket(fd);
        fail(error);
        return 1;
    }
    vs::AccessLog access_log;
    if (!options.access_log.empty()) {
        if (!access_log.open(options.access_log, &error)) {
            vs::close_socket(fd);
            fail(error);
            return 1;
        }
        config.access_log = &access_log;
    }
    config.max_body = options.max_body;
    config.max_points = options.max_points;
    config.engine.max_samples = options.max_samples;
    config.engine.timeout_ms = options.query_timeout_ms;
    config.engine.lookback_ms = options.query_lookback_delta_ms;
    config.max_concurrency = options.query_max_concurrency;
    config.remote_read_sample_limit = options.remote_read_sample_limit;
    config.remote_read_concurrent_limit = options.remote_read_concurrent_limit;
    config.remote_read_max_bytes_in_frame = options.remote_read_max_bytes_in_frame;
    config.max_connections = options.max_connections;
    if (options.lenient_promql)
        vs::log_event(vs::LogLevel::warn, "--lenient-promql has no effect: the whole of PromQL is answered");
    config.flags = vs::option_flags(options);
    config.max_connections_per_ip = options.max_connections_per_ip;
    if (remote_writer && !data_dir) store.set_observer(remote_writer->observer());
    // Set before the first request, which may evaluate the rules and read it.
    std::string address = vs::format_address(bound);
    if (rules)
        rules->set_external_url(!options.external_url.empty()
                                    ? options.external_url
                                    : std::string(config.web.tls ? "https://" : "http://") + address);
    auto http = std::make_unique<vs::HttpServer>(store, stats, config);
    if (!http->start(fd, &error)) {
        vs::close_socket(fd);
        fail(error);
        return 1;
    }
    printf("%s\n", address.c_str());
    fflush(stdout);
    // Forwarding sees every sample stored from the first request on, but not
    // what the data directory held: those were forwarded when first stored.
    // Until the directory is loaded no write is taken (ready is false).
    if (data_dir) {
        data_dir->load();
        if (remote_writer) store.set_observer(remote_writer->observer());
        stats.ready = true;
    }
    if (remote_writer) remote_writer->start();
    if (rules) {
        if (notifier) notifier->start();
        rules->start();
    }

    std::unique_ptr<vs::Collector> collector;
    if (options.collect_seconds > 0) {
        collector = std::make_unique<vs::Collector>(store, stats, collect_config(options, bound));
        collector->start();
    }

    const char *scheme = config.web.tls ? "https" : "http";
    if (options.collect_seconds > 0)
        vs::log_event(vs::LogLevel::info, "vorlume-server %s serving %s://%s/, collecting every %g s",
                      VORLUME_SERVER_VERSION, scheme, address.c_str(), options.collect_seconds);
    else
        vs::log_event(vs::LogLevel::info, "vorlume-server %s serving %s://%s/", VORLUME_SERVER_VERSION, scheme,
                      address.c_str());
    if (!options.loopback && !config.web.auth_required())
        vs::log_event(vs::LogLevel::warn,
                      "anyone who can reach %s can post samples and read every series: no basic_auth_users "
                      "(see --web.config.file)",
                      address.c_str());
    notify_manager("READY=1");

    vs::Request request;
    while ((request = vs::wait_for_request()) == vs::Request::reload) {
        reload_web_config(options, http.get());
        reload_rules(rules.get());
    }
    notify_manager("STOPPING=1");
    vs::log_event(vs::LogLevel::info, "%s received, stopping", vs::request_name(request));
    http->stop(kShutdownGrace);
    http.reset();
    if (rules) rules->stop();
    if (notifier) notifier->stop(kRemoteWriteFlush);
    if (collector) collector->stop();
    if (remote_writer) {
        store.set_observer(nullptr);
        remote_writer->stop(kRemoteWriteFlush);
    }
    if (data_dir) data_dir->close();
    store.close();
    vs::platform_stopped();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args = vs::platform_arguments(argc, argv);
    if (args.size() > 1 && args[1] == "service") return vs::service_command({args.begin() + 2, args.end()});
    // A service's defaults come first, so that its own options override them.
    bool service = false;
    for (size_t i = 1; i < args.size(); i++) service = service || args[i] == "--service";
    if (service) {
        std::vector<std::string> defaults = vs::service_defaults();
        args.insert(args.begin() + 1, defaults.begin(), defaults.end());
    }
    std::vector<char *> utf8_argv;
    for (std::string &a : args) utf8_argv.push_back(a.data());
    vs::Options options;
    std::string error;
    switch (vs::parse_options(static_cast<int>(utf8_argv.size()), utf8_argv.data(), &options, &error)) {
    case vs::Command::help: fputs(vs::kUsage.c_str(), stdout); return 0;
    case vs::Command::version: puts("vorlume-server " VORLUME_SERVER_VERSION); return 0;
    case vs::Command::usage_error: fail(error); return 2;
    case vs::Command::run: break;
    }
    if (options.service) return vs::run_service([&options] { return serve(options); });
    return serve(options);
}
