// Posting alerts to Alertmanagers.
#include "rules/notifier.h"

#include <curl/curl.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "base/log.h"
#include "base/texts.h"
#include "rules/template.h"

namespace vs::rules {

namespace {

constexpr size_t kMaxBatch = 64;  // alerts in one request, as Prometheus sends them
constexpr const char *kAlertsPath = "/api/v2/alerts";

size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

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
        LabelList labels = a.labels;
        for (const auto &external : external_labels) {
            bool has = std::any_of(labels.begin(), labels.end(),
                                   [&](const auto &p) { return p.first == external.first; });
            if (!has) labels.push_back(external);
        }
        std::sort(labels.begin(), labels.end());
        if (i) out += ',';
        out += "{\"labels\":";
        append_label_object(&out, labels);
        out += ",\"annotations\":";
        append_label_object(&out, a.annotations);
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

bool load_http_client_config(const std::string &file, HttpClientConfig *out, std::string *error) {
    HttpClientConfig c;
    try {
        YAML::Node root = YAML::LoadFile(file);
        auto text = [&](const YAML::Node &n, const char *key) -> std::string {
            YAML::Node v = n[key];
            if (!v || v.IsNull()) return "";
            if (!v.IsScalar())
                throw std::runtime_error("line " + std::to_string(v.Mark().line + 1) + ": " + key +
                                         " must be a string");
            return v.Scalar();
        };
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
        if (!root.IsNull()) keys(root, {"basic_auth", "tls_config"});
        if (YAML::Node b = root["basic_auth"]) {
            keys(b, {"username", "password", "password_file"});
            c.username = text(b, "username");
            c.password = text(b, "password");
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
    *out = c;
    return true;
}

Notifier::Notifier(NotifierConfig config) : config_(std::move(config)) {
    for (std::string &url : config_.urls) {
        while (!url.empty() && url.back() == '/') url.pop_back();
        counts_.push_back({url});
    }
}

Notifier::~Notifier() { stop(std::chrono::milliseconds(0)); }

void Notifier::start() {
    if (config_.urls.empty() || thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void Notifier::stop(std::chrono::milliseconds flush) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        flush_deadline_ = std::chrono::steady_clock::now() + flush;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Notifier::send(std::vector<OutgoingAlert> alerts) {
    if (config_.urls.empty() || alerts.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (OutgoingAlert &a : alerts) queue_.push_back(std::move(a));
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

bool Notifier::post(size_t am, const std::string &body, std::string *why) {
    CURL *curl = curl_easy_init();
    if (!curl) {
        *why = "cannot make a request";
        return false;
    }
    std::string url = config_.urls[am] + kAlertsPath;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "vorlume-server/" VORLUME_SERVER_VERSION);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Stopping, a request has what is left of the flush at most; one under
    // way when the stop came is ended when that runs out (libcurl asks at
    // least once a second).
    auto timeout = config_.timeout;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_)
            timeout = std::min(timeout, std::max(std::chrono::milliseconds(1),
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     flush_deadline_ - std::chrono::steady_clock::now())));
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(
        curl, CURLOPT_XFERINFOFUNCTION, +[](void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            return static_cast<const Notifier *>(self)->past_flush() ? 1 : 0;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const HttpClientConfig &h = config_.http;
    if (!h.username.empty() || !h.password.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, h.username.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, h.password.c_str());
    }
    if (!h.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, h.ca_file.c_str());
    if (!h.cert_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSLCERT, h.cert_file.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLKEY, h.key_file.c_str());
    }
    if (h.insecure_skip_verify) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_slist *resolve = nullptr;
    if (!h.server_name.empty()) {
        // The certificate is checked against server_name: the request goes
        // to the URL's address under that name.
        CURLU *u = curl_url();
        char *host = nullptr, *port = nullptr;
        if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
            std::string p = port ? port : "443";
            std::string entry = h.server_name + ":" + p + ":" + host;
            resolve = curl_slist_append(nullptr, entry.c_str());
            curl_url_set(u, CURLUPART_HOST, h.server_name.c_str(), 0);
            char *rewritten = nullptr;
            if (curl_url_get(u, CURLUPART_URL, &rewritten, 0) == CURLUE_OK) {
                url = rewritten;
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            }
            curl_free(rewritten);
            curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        }
        curl_free(host);
        curl_free(port);
        curl_url_cleanup(u);
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        *why = curl_easy_strerror(rc);
        return false;
    }
    if (status / 100 != 2) {
        *why = "bad response status " + std::to_string(status);
        return false;
    }
    return true;
}

bool Notifier::past_flush() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_ && std::chrono::steady_clock::now() >= flush_deadline_;
}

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
        auto wait = backoff + std::chrono::milliseconds(jitter() % (backoff.count() / 4 + 1));
        backoff = std::min(backoff * 2, config_.max_backoff);
        // A stop ends the wait: the batch then gets its one last try.
        cv_.wait_until(lock, std::chrono::steady_clock::now() + wait, [&] { return stopping_; });
    }
    if (!queue_.empty())
        log_event(LogLevel::warn, "stopping with %zu alert notification(s) unsent", queue_.size());
}

}  // namespace vs::rules
