// Outgoing HTTP: one POST at a time to a URL, for remote write's senders and
// the Alertmanager notifier. libcurl's on Linux (client_curl.cpp); on
// Windows, WinHTTP (client_windows.cpp), which takes the machine's proxy
// setting (`netsh winhttp set proxy`) and checks certificates against the
// Windows certificate store, so that no TLS library is built for it.
//
// A client keeps its connection between posts and is used by one thread at
// a time.
#ifndef VORLUME_SERVER_CLIENT_CLIENT_H
#define VORLUME_SERVER_CLIENT_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

// TLS and basic authentication of the requests (the http_config file's).
struct HttpClientConfig {
    std::string username, password;
    std::string ca_file, cert_file, key_file, server_name;
    bool insecure_skip_verify = false;
};

struct HttpPost {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string_view body;
    std::chrono::milliseconds timeout{10000};  // the whole exchange
    size_t keep = 0;                           // bytes of the answer's body kept
    const std::atomic<bool> *abort = nullptr;  // set: the exchange is given up
};

struct HttpAnswer {
    long status = 0;    // the answer's status
    std::string body;   // its first `keep` bytes
    std::string error;  // why no status came, when post is false
};

// The settings of the config this platform's client cannot honour, or the
// empty text.
std::string http_client_unsupported(const HttpClientConfig &config);

class HttpClient {
  public:
    explicit HttpClient(HttpClientConfig config = {});
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // True when the receiver answered (any status), false with
    // answer->error when none came.
    bool post(const HttpPost &request, HttpAnswer *answer);

  private:
    struct Impl;
    HttpClientConfig config_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vs

#endif
