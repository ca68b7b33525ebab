// The HTTP transport of the server on libmicrohttpd: connections, request
// limits, compression. The endpoints themselves are in api.h.
//
// Every connection has a thread of its own, so a request that waits for the
// store (or runs a slow query) holds up only its own connection; requests
// that need no store call, and connections that wait for none, go on. A
// table of connections kept full by clients that send their headers slowly
// sheds the one that has waited longest whenever a new one fills it, so
// that health probes are still let in.
#ifndef VORLUME_SERVER_HTTP_HTTP_H
#define VORLUME_SERVER_HTTP_HTTP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "api/api.h"
#include "base/budget.h"
#include "http/webconfig.h"

struct MHD_Daemon;

namespace vs {

class Store;
class Stats;

class AccessLog;

struct HttpConfig : Limits {
    unsigned max_connections = 512;
    unsigned max_connections_per_ip = 64;
    unsigned connection_timeout_s = 30;  // a response not read on for this long is dropped
    // A connection has this long from its opening, or from its last answer,
    // to send a request's headers (so it also bounds idle keep-alive).
    unsigned header_timeout_s = 10;
    // After its headers, a body must arrive at this many bytes a second
    // on average, counted from body_grace_s on.
    uint64_t body_min_rate = 64 * 1024;
    unsigned body_grace_s = 10;
    uint64_t body_budget = 64u << 20;  // bytes of request bodies in flight at once
    WebConfig web;                     // TLS and passwords (--web.config.file)
    AccessLog *access_log = nullptr;   // --access-log, or none
};

// Who may be answered: the passwords of the web configuration file, which
// SIGHUP replaces while the server runs.
struct Access {
    std::shared_ptr<Authenticator> auth;  // null: no passwords asked
    bool health_without_auth = false;
};

class HttpServer {
  public:
    HttpServer(Store &store, Stats &stats, const HttpConfig &config);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Serves on an already listening socket, which the server then owns.
    bool start(int listen_fd, std::string *error);

    // Stops accepting, lets the requests in flight finish (waiting at most
    // grace for them), cancels the queries still evaluating, then closes
    // every connection.
    void stop(std::chrono::milliseconds grace);

    // The passwords of a newly read web configuration file; requests that
    // begin from now on are held to them. TLS settings are read at start.
    void set_access(const WebConfig &web);
    std::shared_ptr<const Access> access() const;

    // Used by the request callbacks.
    Store &store;
    Stats &stats;
    const HttpConfig config;  // its engine options cancel on cancel_queries
    std::atomic<bool> stopping{false};
    std::atomic<bool> cancel_queries{false};

    // Request bodies in flight against config.body_budget: reserves n
    // bytes, or false (and nothing reserved) beyond the budget.
    bool reserve_body(uint64_t n) { return budget.reserve(n); }
    void release_body(uint64_t n) { budget.release(n); }
    Budget budget;  // of config.body_budget; decoding takes from it too

    // The connections and their deadlines (see http.cpp).
    struct Conn;
    void track(Conn *conn, bool add);

  private:
    void watch();
    void make_room(Conn *newest);

    mutable std::mutex access_mu_;
    std::shared_ptr<const Access> access_;
    MHD_Daemon *daemon_ = nullptr;
    int listen_fd_ = -1;
    std::mutex conns_mu_;  // guards conns_ and watching_; a Conn leaves under it
    std::condition_variable wake_;
    std::unordered_set<Conn *> conns_;
    bool watching_ = false;
    std::thread watchdog_;
};

}  // namespace vs

#endif
