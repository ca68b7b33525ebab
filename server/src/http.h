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
#include <cstdint>
#include <string>

#include "api.h"

struct MHD_Daemon;

namespace vs {

class Store;
class Stats;

struct HttpConfig : Limits {
    unsigned max_connections = 512;
    unsigned connection_timeout_s = 30; // idle connections are closed after this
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

  private:
    MHD_Daemon *daemon_ = nullptr;
    int listen_fd_ = -1;
};

}  // namespace vs

#endif
