// The HTTP transport of the server on libmicrohttpd: connections, request
// limits, compression. The endpoints themselves are in api.h.
//
// Every connection has a thread of its own, so a request that waits for the
// store (or runs a slow query) holds up only its own connection; requests
// that need no store call, and connections that wait for none, go on.
#ifndef VORLUME_SERVER_HTTP_H
#define VORLUME_SERVER_HTTP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "api.h"

struct MHD_Daemon;

namespace vs {

class Store;
class Stats;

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
    uint64_t body_budget = 64u << 20;    // bytes of request bodies in flight at once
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
    // grace for them), then closes every connection.
    void stop(std::chrono::milliseconds grace);

    // Used by the request callbacks.
    Store &store;
    Stats &stats;
    const HttpConfig config;
    std::atomic<bool> stopping{false};

    // Request bodies in flight against config.body_budget: reserves n
    // bytes, or false (and nothing reserved) beyond the budget.
    bool reserve_body(uint64_t n);
    void release_body(uint64_t n) { body_bytes_ -= n; }

    // The connections and their deadlines (see http.cpp).
    struct Conn;
    void track(Conn *conn, bool add);

  private:
    void watch();

    MHD_Daemon *daemon_ = nullptr;
    int listen_fd_ = -1;
    std::atomic<uint64_t> body_bytes_{0};
    std::mutex conns_mu_;  // guards conns_ and watching_; a Conn leaves under it
    std::condition_variable wake_;
    std::unordered_set<Conn *> conns_;
    bool watching_ = false;
    std::thread watchdog_;
};

}  // namespace vs

#endif
