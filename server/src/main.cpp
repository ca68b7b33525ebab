// vorlume-server: one store, served over the Prometheus HTTP API, fed by
// snapshot posts and, optionally, by a collector of this machine's counters.
//
// Start-up either succeeds completely or ends with one line on stderr and a
// non-zero status. SIGINT and SIGTERM stop the server in order: no new
// connections, the requests in flight answered, the collector stopped, the
// store freed, status 0.
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "collector.h"
#include "http.h"
#include "log.h"
#include "stats.h"
#include "options.h"
#include "store.h"

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);

void fail(const std::string &message) { fprintf(stderr, "vorlume-server: %s\n", message.c_str()); }

int open_listener(const vs::Options &o, sockaddr_storage *bound, std::string *error) {
    int fd = socket(o.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&o.address), o.address_len) != 0 ||
        listen(fd, 511) != 0) {
        *error = "cannot listen on " + o.listen + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    socklen_t len = sizeof *bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len);
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    vs::Options options;
    std::string error;
    switch (vs::parse_options(argc, argv, &options, &error)) {
        case vs::Command::help: fputs(vs::kUsage, stdout); return 0;
        case vs::Command::version: puts("vorlume-server " VORLUME_SERVER_VERSION); return 0;
        case vs::Command::usage_error: fail(error); return 2;
        case vs::Command::run: break;
    }

    // Each connection has its own thread, and glibc would give each thread
    // its own heap arena, where the freed multi-megabyte answers of range
    // queries stay resident. Two arenas keep the server's memory near the
    // size of the store whatever the number of connections.
    mallopt(M_ARENA_MAX, 2);

    // Every thread started from here on inherits this mask, so the two
    // stopping signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    vs::Stats stats;
    stats.start_time_seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    vs::Store store;
    if (!store.open(options.max_series, options.ring, &error)) {
        fail("cannot create the store: " + error);
        return 1;
    }

    sockaddr_storage bound{};
    int fd = open_listener(options, &bound, &error);
    if (fd < 0) {
        fail(error);
        return 1;
    }
    vs::HttpConfig config;
    config.max_body = options.max_body;
    config.max_points = options.max_points;
    config.max_connections = options.max_connections;
    config.lenient_promql = options.lenient_promql;
    config.flags = vs::option_flags(options);
    auto http = std::make_unique<vs::HttpServer>(store, stats, config);
    if (!http->start(fd, &error)) {
        close(fd);
        fail(error);
        return 1;
    }
    std::unique_ptr<vs::Collector> collector;
    if (options.collect_seconds > 0) {
        collector = std::make_unique<vs::Collector>(store, stats, options.collect_seconds);
        collector->start();
    }

    std::string address = vs::format_address(bound);
    printf("%s\n", address.c_str());
    fflush(stdout);
    if (options.collect_seconds > 0)
        vs::log_event(vs::LogLevel::info, "vorlume-server %s serving http://%s/, collecting every %g s",
                      VORLUME_SERVER_VERSION, address.c_str(), options.collect_seconds);
    else
        vs::log_event(vs::LogLevel::info, "vorlume-server %s serving http://%s/", VORLUME_SERVER_VERSION,
                      address.c_str());

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    vs::log_event(vs::LogLevel::info, "%s received, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
    http->stop(kShutdownGrace);
    http.reset();
    if (collector) collector->stop();
    store.close();
    return 0;
}
