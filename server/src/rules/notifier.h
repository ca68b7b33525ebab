// Notifications: firing and resolved alerts posted to Alertmanagers
// (API v2, POST <url>/api/v2/alerts, a JSON array of alerts), from one
// thread over an HTTP client (client/client.h).
//
// The rules hand over alerts without waiting: the queue holds at most
// `capacity` alerts and drops the oldest when full (counted). The thread
// takes batches of up to 64 of the oldest and posts each to every
// Alertmanager; a batch that no Alertmanager took (a network error, a
// timeout, a status other than 2xx) goes back to the front of the queue and
// is tried again after a capped exponential backoff, so alerts wait out an
// Alertmanager that is down instead of being lost. External labels are added
// to each alert's labels where it has none of that name.
//
// The outgoing requests' TLS and basic authentication come from a file
// (--alertmanager.http-config) in the format of Prometheus's http_config:
//
//   basic_auth: {username: alice, password: secret}   # or password_file
//   tls_config:
//     ca_file: /etc/ssl/am-ca.pem
//     cert_file: client.pem                           # with key_file
//     key_file: client-key.pem
//     server_name: am.example
//     insecure_skip_verify: false
#ifndef VORLUME_SERVER_RULES_NOTIFIER_H
#define VORLUME_SERVER_RULES_NOTIFIER_H

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "storage/records.h"

namespace vs::rules {

using vs::HttpClientConfig;

// Reads the file above; false with the file and reason.
bool load_http_client_config(const std::string &file, HttpClientConfig *out, std::string *error);

struct NotifierConfig {
    std::vector<std::string> urls;  // each an Alertmanager's base URL
    size_t capacity = 10000;
    std::chrono::milliseconds timeout{10000};
    std::chrono::milliseconds min_backoff{100};
    std::chrono::milliseconds max_backoff{10000};
    HttpClientConfig http;
    LabelList external_labels;
};

struct OutgoingAlert {
    LabelList labels, annotations;
    int64_t starts_at_ms = 0, ends_at_ms = 0;
    std::string generator_url;
};

struct AlertmanagerCounts {
    std::string url;
    uint64_t sent = 0;    // alerts in requests it took
    uint64_t errors = 0;  // requests that failed
    double latency_sum = 0;
    uint64_t latency_count = 0;
};

struct NotifierCounts {
    std::vector<AlertmanagerCounts> alertmanagers;
    uint64_t dropped = 0;
    uint64_t queue_length = 0;
    uint64_t capacity = 0;
};

// {"name":"value",...} of the pairs, as JSON.
void append_label_object(std::string *out, const LabelList &pairs);

// The JSON array Alertmanager's API v2 takes (exposed for the tests).
std::string encode_alerts(const std::vector<OutgoingAlert> &alerts, const LabelList &external_labels);

class Notifier {
  public:
    explicit Notifier(NotifierConfig config);
    ~Notifier();
    Notifier(const Notifier &) = delete;
    Notifier &operator=(const Notifier &) = delete;

    void start();
    // Sends what is queued for at most flush, then stops; a batch that no
    // Alertmanager takes then is not tried again. A request under way is
    // ended at flush too, however long the Alertmanager takes.
    void stop(std::chrono::milliseconds flush);
    void send(std::vector<OutgoingAlert> alerts);
    NotifierCounts counts() const;
    // The URL each Alertmanager is posted to: <base>/api/v2/alerts.
    std::vector<std::string> alert_urls() const;

  private:
    void run();
    bool post(size_t am, const std::string &body, std::string *why);

    NotifierConfig config_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<OutgoingAlert> queue_;
    size_t in_flight_ = 0;
    bool stopping_ = false;
    bool finished_ = false;             // run() has returned its last send
    std::atomic<bool> give_up_{false};  // stopping, and the time for the last sends is up
    std::chrono::steady_clock::time_point flush_deadline_{};
    std::vector<AlertmanagerCounts> counts_;
    uint64_t dropped_ = 0;
    std::thread thread_;
    long long error_logged_ = 0;
};

}  // namespace vs::rules

#endif
