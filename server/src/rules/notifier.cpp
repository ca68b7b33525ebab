// Posting alerts to Alertmanagers.
#include "rules/notifier.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "base/log.h"
#include "base/texts.h"
#include "client/client.h"
#include "rules/template.h"

namespace vs::rules {

namespace {

// Turns alerts into JSON request bodies and delivers them to the configured base URLs from one
// background thread. send() only moves alerts into queue_ and wakes run(), which takes a batch,
// encodes it once and calls post() for each URL in turn. mu_ guards the queue, the counters and
// the stop state; run() lets go of it while a request is under way, so a caller never waits for
// the network. cv_ works both ways: it wakes run() for new alerts or a stop, and wakes stop() once
// run() is done. Alerts sent before start() just wait in the queue.
constexpr size_t kMaxBatch = 64;  // alerts in one request, as Prometheus sends them
constexpr const char *kAlertsPath = "/api/v2/alerts";

// Sets *error only when the file cannot be opened and leaves it alone otherwise, so the caller
// must pass an empty string and test it afterwards. An empty result by itself is no failure: the
// file may be empty. Line ends at the end of the text are cut, since an editor's final newline
// would otherwise become part of the password.
std::string read_file(const std::string &path, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return "";
    }
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

// Appends to *out rather than replacing it, so encode_alerts() can build the whole body in one
// string. Names and values are both escaped; no pairs at all give {}.
void append_label_object(std::string *out, const LabelList &pairs) {
    *out += '{';
    for (size_t i = 0; i < pairs.size(); i++) {
        if (i) *out += ',';
        *out += '"';
        json_escape_append(out, pairs[i].first);
        *out += "\":\"";
        json_escape_append(out, pairs[i].second);
        *out += '"';
    }
    *out += '}';
}

std::string encode_alerts(const std::vector<OutgoingAlert> &alerts, const LabelList &external_labels) {
    std::string out = "[";
    for (size_t i = 0; i < alerts.size(); i++) {
        const OutgoingAlert &a = alerts[i];
        // A copy, because the alert may go back to the queue and be encoded again; its own labels
        // must stay as the rules gave them.
        LabelList labels = a.labels;
        for (const auto &external : external_labels) {
            // The search also covers external labels added in earlier rounds, so each name is
            // added at most once, and the alert's own value wins. With team=ops on the alert, an
            // external team=infra is left out.
            bool has = std::any_of(labels.begin(), labels.end(),
                                   [&](const auto &p) { return p.first == external.first; });
            if (!has) labels.push_back(external);
        }
        // External labels were added at the end, so the list is sorted again to keep the names in
        // order.
        std::sort(labels.begin(), labels.end());
        if (i) out += ',';
        out += "{\"labels\":";
        append_label_object(&out, labels);
        out += ",\"annotations\":";
        append_label_object(&out, a.annotations);
        // Zero means the time is not set, and the field is then left out. Otherwise milliseconds
        // become the nanoseconds go_time_text() is given: 1500 becomes 1500000000.
        if (a.starts_at_ms)
            out += ",\"startsAt\":\"" + go_time_text(a.starts_at_ms * 1000000, TimeLayout::rfc3339) + "\"";
        if (a.ends_at_ms)
            out += ",\"endsAt\":\"" + go_time_text(a.ends_at_ms * 1000000, TimeLayout::rfc3339) + "\"";
        out += ",\"generatorURL\":\"";
        json_escape_append(&out, a.generator_url);
        out += "\"}";
    }
    return out + "]";
}

// Fills a local config and copies it to *out only after the last check, so a refused file leaves
// the caller's settings untouched. Faults in the file are thrown inside the try block, and both
// handlers put the file's name before the reason.
bool load_http_client_config(const std::string &file, HttpClientConfig *out, std::string *error) {
    HttpClientConfig c;
    try {
        YAML::Node root = YAML::LoadFile(file);
        // An absent key and a null value both read as "", so the checks below cannot tell them
        // from an empty string. Marks count lines from 0, hence the + 1.
        auto text = [&](const YAML::Node &n, const char *key) -> std::string {
            YAML::Node v = n[key];
            if (!v || v.IsNull()) return "";
            if (!v.IsScalar())
                throw std::runtime_error("line " + std::to_string(v.Mark().line + 1) + ": " + key +
                                         " must be a string");
            return v.Scalar();
        };
        // Refuses unknown keys, so that a misspelt setting stops the load instead of being
        // silently ignored.
        auto keys = [&](const YAML::Node &n, std::initializer_list<const char *> known) {
            if (!n) return;
            if (!n.IsMap())
                throw std::runtime_error("line " + std::to_string(n.Mark().line + 1) + ": expected a map");
            for (const auto &kv : n) {
                std::string k = kv.first.Scalar();
                if (std::none_of(known.begin(), known.end(), [&](const char *x) { return k == x; }))
                    throw std::runtime_error("line " + std::to_string(kv.first.Mark().line + 1) + ": field " + k +
                                             " not found");
            }
        };
        // An empty file loads as a null node, which keys() would refuse as not being a map; here
        // it simply means no settings.
        if (!root.IsNull()) keys(root, {"basic_auth", "tls_config"});
        if (YAML::Node b = root["basic_auth"]) {
            keys(b, {"username", "password", "password_file"});
            c.username = text(b, "username");
            c.password = text(b, "password");
            // The file is read after the plain password and replaces it, so password_file wins
            // when both are given.
            std::string pf = text(b, "password_file");
            if (!pf.empty()) {
                std::string why;
                c.password = read_file(pf, &why);
                if (!why.empty()) throw std::runtime_error(why);
            }
        }
        if (YAML::Node t = root["tls_config"]) {
            keys(t, {"ca_file", "cert_file", "key_file", "server_name", "insecure_skip_verify"});
            c.ca_file = text(t, "ca_file");
            c.cert_file = text(t, "cert_file");
            c.key_file = text(t, "key_file");
            c.server_name = text(t, "server_name");
            std::string skip = text(t, "insecure_skip_verify");
            if (!skip.empty() && skip != "true" && skip != "false")
                throw std::runtime_error("insecure_skip_verify must be true or false");
            c.insecure_skip_verify = skip == "true";
            // True when exactly one of the two is set: a certificate is of no use without its key,
            // nor a key without its certificate.
            if (c.cert_file.empty() != c.key_file.empty())
                throw std::runtime_error("tls_config needs both cert_file and key_file, or neither");
        }
    } catch (const YAML::Exception &e) {
        *error = file + ": " + e.what();
        return false;
    } catch (const std::exception &e) {
        *error = file + ": " + e.what();
        return false;
    }
    // Checked last, on the finished config, so settings the HTTP client cannot honour are refused
    // at load and not at the first request.
    if (std::string why = http_client_unsupported(c); !why.empty()) {
        *error = file + ": " + why;
        return false;
    }
    *out = c;
    return true;
}

Notifier::Notifier(NotifierConfig config) : config_(std::move(config)) {
    for (std::string &url : config_.urls) {
        while (!url.empty() && url.back() == '/') url.pop_back();
        counts_.push_back({url});
    }
}

// The thread uses this object's members and must be joined before they go away. After an earlier
// finished stop() this returns at once.
Notifier::~Notifier() { stop(std::chrono::milliseconds(0)); }

// Without URLs no thread is started, and send() discards what it is given, so nothing piles up. A
// second call while the thread exists does nothing.
void Notifier::start() {
    if (config_.urls.empty() || thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void Notifier::stop(std::chrono::milliseconds flush) {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    // The flag and the deadline change under one lock, so run() and post() never see stopping_
    // with an old deadline.
    stopping_ = true;
    flush_deadline_ = std::chrono::steady_clock::now() + flush;
    lock.unlock();
    cv_.notify_all();
    if (!thread_.joinable()) return;
    // A send still under way when the time is up is given up.
    lock.lock();
    // The wait ends early when run() finishes before the deadline. Only after it is give_up_ set,
    // which post() handed to the client as its abort flag. The lock must be free before the join,
    // since run() needs it to finish.
    cv_.wait_until(lock, flush_deadline_, [&] { return finished_; });
    lock.unlock();
    give_up_ = true;
    thread_.join();
}

void Notifier::send(std::vector<OutgoingAlert> alerts) {
    if (config_.urls.empty() || alerts.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (OutgoingAlert &a : alerts) queue_.push_back(std::move(a));
        // The batch being sent counts against the capacity, as it may come back. With capacity
        // 100, 64 in flight and 30 queued, 20 new alerts make 114, so the 14 oldest in the queue
        // are dropped.
        while (queue_.size() + in_flight_ > config_.capacity && !queue_.empty()) {
            queue_.pop_front();
            dropped_++;
        }
    }
    cv_.notify_all();
}

NotifierCounts Notifier::counts() const {
    std::lock_guard<std::mutex> lock(mu_);
    NotifierCounts c;
    c.alertmanagers = counts_;
    c.dropped = dropped_;
    c.queue_length = queue_.size() + in_flight_;
    c.capacity = config_.capacity;
    return c;
}

std::vector<std::string> Notifier::alert_urls() const {
    std::vector<std::string> out;
    for (const std::string &url : config_.urls) out.push_back(url + kAlertsPath);
    return out;
}

// Takes mu_ itself, so the caller must not hold it. On failure *why gets the reason, without the
// URL, which run() adds.
bool Notifier::post(size_t am, const std::string &body, std::string *why) {
    HttpClient client(config_.http);
    HttpPost request;
    request.url = config_.urls[am] + "/api/v2/alerts";
    request.headers = {"Content-Type: application/json"};
    request.body = body;
    request.timeout = config_.timeout;
    // Stopping, a request has what is left of the flush at most; one under
    // way when the stop came is given up when that runs out.
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_)
            request.timeout = std::min(
                request.timeout,
                std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           flush_deadline_ - std::chrono::steady_clock::now())));
    }
    request.abort = &give_up_;
    HttpAnswer answer;
    if (!client.post(request, &answer)) {
        *why = answer.error;
        return false;
    }
    // Integer division keeps the first digit: 204 gives 2 and passes, 302 gives 3 and fails.
    if (answer.status / 100 != 2) {
        *why = "bad response status " + std::to_string(answer.status);
        return false;
    }
    return true;
}

// Holds mu_ except while encoding and posting. Each round ends in one of three ways: delivered,
// and on to the next batch; failed, and put back to wait; or failed while stopping, which ends the
// thread.
void Notifier::run() {
    std::mt19937 jitter(std::random_device{}());
    auto backoff = config_.min_backoff;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty() || (stopping_ && std::chrono::steady_clock::now() >= flush_deadline_)) {
            if (stopping_) break;
            continue;
        }
        std::vector<OutgoingAlert> batch;
        while (!queue_.empty() && batch.size() < kMaxBatch) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        // Set under the same lock that took the batch out, so counts() still includes these
        // alerts.
        in_flight_ = batch.size();
        lock.unlock();
        std::string body = encode_alerts(batch, config_.external_labels);
        bool delivered = false;
        std::string why;
        for (size_t am = 0; am < config_.urls.size(); am++) {
            auto begin = std::chrono::steady_clock::now();
            std::string detail;
            bool ok = post(am, body, &detail);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            std::lock_guard<std::mutex> guard(mu_);
            AlertmanagerCounts &c = counts_[am];
            c.latency_sum += seconds;
            c.latency_count++;
            if (ok) {
                c.sent += batch.size();
                // One taker is enough. An Alertmanager that failed while another took the batch
                // does not get it again; its errors count shows the failure.
                delivered = true;
            } else {
                c.errors++;
                why = config_.urls[am] + ": " + detail;
            }
        }
        lock.lock();
        in_flight_ = 0;
        if (delivered) {
            backoff = config_.min_backoff;
            continue;
        }
        // Going backwards with push_front restores the old order: for a, b, c, first c goes in,
        // then b, then a.
        if (stopping_) {
            // Stopping, a batch gets one try: no Alertmanager waits it out.
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
            break;
        }
        if (log_due(&error_logged_, 60))
            log_event(LogLevel::warn, "no Alertmanager took %zu alert(s); trying again: %s", batch.size(),
                      why.c_str());
        // Back to the front, the oldest first, within the queue's capacity.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
        while (queue_.size() > config_.capacity) {
            queue_.pop_front();
            dropped_++;
        }
        // Adds up to a quarter at random: a backoff of 100 ms waits 100 to 125 ms. The base then
        // doubles, 200, 400 and so on, up to max_backoff, and goes back to the minimum after a
        // delivery.
        auto wait = backoff + std::chrono::milliseconds(jitter() % (backoff.count() / 4 + 1));
        backoff = std::min(backoff * 2, config_.max_backoff);
        // A stop ends the wait: the batch then gets its one last try.
        cv_.wait_until(lock, std::chrono::steady_clock::now() + wait, [&] { return stopping_; });
    }
    if (!queue_.empty())
        log_event(LogLevel::warn, "stopping with %zu alert notification(s) unsent", queue_.size());
    // Set with the lock held and as the last change, since stop() takes it as the sign that no
    // request is under way.
    finished_ = true;
    cv_.notify_all();
}

}  // namespace vs::rules
