// Outgoing HTTP over libcurl.
#include "client/client.h"

#include <curl/curl.h>

#include <algorithm>

namespace vs {

namespace {

// Once a process, before the first handle; cleaned up at exit.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

struct Sink {
    std::string *body;
    size_t keep;
};

// libcurl's write callback, called for each piece of the answer's body. It must return the full
// count even when bytes are dropped, since any other number makes libcurl fail the transfer. With
// keep 10 and 8 bytes held, a piece of 5 adds 2 and returns 5.
size_t keep_body(char *data, size_t size, size_t n, void *ctx) {
    auto *sink = static_cast<Sink *>(ctx);
    size_t bytes = size * n;
    if (sink->body->size() < sink->keep)
        sink->body->append(data, std::min(bytes, sink->keep - sink->body->size()));
    return bytes;
}

// A result other than 0 makes libcurl end the transfer with an error, which is how setting the
// abort flag reaches a post that is under way.
int on_progress(void *ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool> *>(ctx)->load() ? 1 : 0;
}

}  // namespace

struct HttpClient::Impl {
    CURL *curl = nullptr;
};

std::string http_client_unsupported(const HttpClientConfig &) { return ""; }

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
    // A local static is built once even when threads construct clients together, so the global
    // setup precedes every curl_easy_init in post.
    static CurlGlobal global;
}

HttpClient::~HttpClient() {
    if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

bool HttpClient::post(const HttpPost &request, HttpAnswer *answer) {
    *answer = {};
    // The handle is made at the first post and then kept, for it holds the open connection. Its
    // options stay set from one post to the next as well.
    if (!impl_->curl) impl_->curl = curl_easy_init();
    CURL *curl = impl_->curl;
    curl_slist *headers = nullptr;
    bool ok = curl != nullptr;
    for (const std::string &h : request.headers)
        if (ok) ok = (headers = curl_slist_append(headers, h.c_str())) != nullptr;
    // An empty Expect header stops libcurl from sending "Expect: 100-continue" with larger bodies
    // and waiting for the receiver's go-ahead.
    if (ok) ok = (headers = curl_slist_append(headers, "Expect:")) != nullptr;
    if (!ok) {
        curl_slist_free_all(headers);
        answer->error = "libcurl could not be set up";
        return false;
    }
    std::string url = request.url;
    Sink sink{&answer->body, request.keep};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "vorlume-server/" VORLUME_SERVER_VERSION);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body, so the caller's bytes must stay in
    // place until the transfer ends. The size is given because a string_view need not end in a
    // zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Without this libcurl may use signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (request.abort) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.abort);
    }
    const HttpClientConfig &h = config_;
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
    // Read before the result is judged; the status stays 0 when no answer began.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer->status);
    // The handle outlives this call, so it has to let go of both lists before they are freed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    if (rc != CURLE_OK) {
        answer->error = curl_easy_strerror(rc);
        return false;
    }
    return true;
}

}  // namespace vs
