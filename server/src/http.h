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
#include <memory>
#include <mutex>
#include <string>

#include "api.h"
#include "webconfig.h"

struct MHD_Daemon;

namespace vs {

class Store;
class Stats;

class AccessLog;

struct HttpConfig : Limits {
    unsigned max_connections = 512;
    unsigned connection_timeout_s = 30; // idle connections are closed after this
    WebConfig web;                      // TLS and passwords (--web.config.file)
    AccessLog *access_log = nullptr;    // --access-log, or none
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
    // grace for them), then closes every connection.
    void stop(std::chrono::milliseconds grace);

    // The passwords of a newly read web configuration file; requests that
    // begin from now on are held to them. TLS settings are read at start.
    void set_access(const WebConfig &web);
    std::shared_ptr<const Access> access() const;

    // Used by the request callbacks.
    Store &store;
    Stats &stats;
    const HttpConfig config;
    std::atomic<bool> stopping{false};

  private:
    mutable std::mutex access_mu_;
    std::shared_ptr<const Access> access_;
    MHD_Daemon *daemon_ = nullptr;
    int listen_fd_ = -1;
};

}  // namespace vs

#endif
