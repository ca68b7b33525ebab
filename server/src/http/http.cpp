// The transport: libmicrohttpd's callbacks, the request limits, gzip and
// sending. What each path answers is in api.cpp.
//
// A request's life: the URI callback makes its record (and keeps the raw
// URI, whose query string is decoded here, strictly); the first call of the
// access handler routes it and refuses what it can refuse before any body is
// read (unknown path, method, declared length); the body arrives in chunks,
// counted against the limit and fed to the form parser or kept whole; the
// last call answers; the completion callback frees the record.
#include "http/http.h"

#include <microhttpd.h>
#include <strings.h>
#include <zlib.h>
#if VORLUME_SERVER_TLS
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "api/api.h"
#include "base/kept.h"
#include "base/log.h"
#include "ops/options.h"
#include "base/params.h"
#include "base/platform.h"
#include "ops/stats.h"
#include "base/texts.h"

namespace vs {

namespace {

constexpr size_t kFormBufferSize = 16384;

struct Request {
    explicit Request(HttpServer *s, const char *raw_uri) : server(s), uri(raw_uri ? raw_uri : "") {
        server->stats.in_flight++;
    }
    ~Request() {
        if (post) MHD_destroy_post_processor(post);
        server->release_body(reserved);
        server->stats.in_flight--;
    }
    HttpServer *server;
    std::string uri;  // as the client wrote it, query string included
    std::string query_string;
    bool started = false;
    bool answered = false;
    const Route *route = nullptr;
    ApiRequest api;  // what the handler gets
    MHD_PostProcessor *post = nullptr;
    EscapeChecker escapes;
    bool body_form_failed = false;
    uint64_t body_size = 0;
    uint64_t reserved = 0;  // of the server's body budget
    bool too_large = false;
    bool over_budget = false;  // the body did not fit the budget: 503 once it ends
    HttpServer::Conn *conn = nullptr;
    // For the access log.
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    const char *method = nullptr;
    const char *version = nullptr;
    std::string user;
};

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One open connection, as the watchdog sees it. libmicrohttpd's own timeout
// only notices a connection that sends nothing at all, so one byte a second
// would hold a slot for ever; the watchdog shuts the socket of a connection
// past its deadline, and libmicrohttpd then closes it as any that failed.
struct HttpServer::Conn {
    enum Phase { waiting, body, answering };
    MHD_socket fd = MHD_INVALID_SOCKET;
    std::atomic<int> phase{waiting};
    std::atomic<int64_t> since_ms{0};     // when the phase began
    std::atomic<uint64_t> body_bytes{0};  // of the request in its body phase
    void enter(Phase p) {
        since_ms = steady_ms();
        body_bytes = 0;
        phase = p;
    }
};

namespace {

const char *header_or_empty(MHD_Connection *c, const char *name) {
    const char *v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? v : "";
}

bool starts_with_nocase(const char *text, const char *prefix) {
    if (!text) return false;
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// ------------------------------------------------------------ compression

// Bodies below this are sent as they are: compressing them saves little.
constexpr size_t kGzipMin = 1024;

// Each request thread's deflate state (some 270 KB that zlib would take
// and give back on every answer), reset for each body: a reset stream
// writes the bytes a new one writes.
class Deflater {
  public:
    Deflater() = default;
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;
    ~Deflater() {
        if (ready_) deflateEnd(&zs_);
    }
    z_stream *stream() {
        if (ready_) {
            if (deflateReset(&zs_) == Z_OK) return &zs_;
            deflateEnd(&zs_);
            ready_ = false;
        }
        zs_ = z_stream{};
        ready_ = deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        return ready_ ? &zs_ : nullptr;
    }

  private:
    z_stream zs_{};
    bool ready_ = false;
};

// The gzip form of text, at zlib's fastest level; false when zlib fails.
// Written a piece at a time into *out's reserved room, so that the bound
// zlib gives is never filled with zeros first. The stream is the thread's
// (base/kept.h: on Windows, each answer's own).
bool gzip_text(const std::string &text, std::string *out) {
    Kept<Deflater> deflater;
    z_stream *zs = deflater->stream();
    if (!zs) return false;
    out->clear();
    out->reserve(deflateBound(zs, text.size()));
    zs->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs->avail_in = static_cast<uInt>(text.size());
    unsigned char piece[16384];
    int rc;
    do {
        zs->next_out = piece;
        zs->avail_out = sizeof piece;
        rc = deflate(zs, Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END) return false;
        out->append(reinterpret_cast<const char *>(piece), sizeof piece - zs->avail_out);
    } while (rc != Z_STREAM_END);
    return true;
}

// ------------------------------------------------------ who may be answered

void log_access(MHD_Connection *c, const Request *r, unsigned code, uint64_t bytes) {
    char client[64] = "";
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (ci && ci->client_addr) {
        sockaddr_storage a{};
        memcpy(&a, ci->client_addr,
               ci->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        std::string text = format_address(a);
        size_t colon = text.rfind(':');
        snprintf(client, sizeof client, "%s", text.substr(0, colon).c_str());
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r->began).count();
    r->server->config.access_log->write(client, r->user, r->method, r->uri, r->version, code, bytes, seconds);
}

// The client certificate that the web configuration asks for. libmicrohttpd
// requests one whenever a client CA is set; whether it was given and is
// signed by that CA is checked here, before anything is read.
bool client_certificate_ok(MHD_Connection *c, ClientAuth mode) {
    if (mode == ClientAuth::none || mode == ClientAuth::request) return true;
#if VORLUME_SERVER_TLS
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (!ci || !ci->tls_session) return false;
    auto session = static_cast<gnutls_session_t>(ci->tls_session);
    unsigned count = 0;
    const gnutls_datum_t *peers = gnutls_certificate_get_peers(session, &count);
    if (!peers || count == 0) return mode == ClientAuth::verify_if_given;
    if (mode == ClientAuth::require_any) return true;
    // Signed by the client CA and made for client authentication: a
    // certificate whose extended key usage leaves that out (a server's) is
    // refused, as Prometheus refuses it; one without the extension serves
    // any purpose.
    gnutls_typed_vdata_st purpose{};
    purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
    purpose.data = reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_CLIENT));
    unsigned status = 0;
    return gnutls_certificate_verify_peers(session, &purpose, 1, &status) == GNUTLS_E_SUCCESS && status == 0;
#else
    (void)c;
    return false;  // a build without TLS serves no web configuration
#endif
}

Reply unauthorized() {
    Reply r;
    r.code = 401;
    r.body = R"({"status":"error","errorType":"unauthorized","error":"authentication required"})";
    r.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"vorlume-server\", charset=\"UTF-8\"");
    return r;
}

bool is_health_path(const Route *route) {
    return route && (strcmp(route->path, "/-/healthy") == 0 || strcmp(route->path, "/-/ready") == 0);
}

// ------------------------------------------------------------ the callbacks

void free_body(void *cls) { delete static_cast<std::string *>(cls); }

MHD_Result send(MHD_Connection *c, Request *r, Reply reply) {
    if (r->conn) r->conn->enter(HttpServer::Conn::answering);  // no deadline while answering
    // Clients that say so get large bodies gzip-compressed, outside the
    // store's lock; the answers of range queries, repeated times and
    // labels, shrink several times over.
    const bool compressible = !reply.encoding && reply.body.size() >= kGzipMin && reply.body.size() < UINT32_MAX;
    bool gzipped = false;
    if (compressible && accepts_gzip(header_or_empty(c, MHD_HTTP_HEADER_ACCEPT_ENCODING))) {
        std::string packed;
        if (gzip_text(reply.body, &packed)) {
            reply.body.swap(packed);
            gzipped = true;
        }
    }
    auto *body = new std::string(std::move(reply.body));
    const uint64_t body_size = body->size();
    MHD_Response *resp = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(),
                                                                                free_body, body);
    if (!resp) {
        delete body;
        return MHD_NO;
    }
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type);
    if (compressible) MHD_add_response_header(resp, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (gzipped) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    if (reply.encoding) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_ENCODING, reply.encoding);
    if (reply.allow) MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, reply.allow);
    for (const auto &[name, value] : reply.headers) MHD_add_response_header(resp, name, value.c_str());
    if (r->server->stopping.load()) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result ok = MHD_queue_response(c, reply.code, resp);
    MHD_destroy_response(resp);
    if (ok == MHD_YES) {
        r->answered = true;
        r->server->stats.count_request(r->route ? r->route->path : "unmatched", reply.code);
        if (r->server->config.access_log) log_access(c, r, reply.code, body_size);
    }
    return ok;
}

// Splits the raw URI into its route and the query string.
void route_request(Request *r) {
    std::string_view uri = r->uri;
    if (uri.compare(0, 7, "http://") == 0 || uri.compare(0, 8, "https://") == 0) {
        size_t slash = uri.find('/', uri.find("//") + 2);
        uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
    }
    size_t q = uri.find('?');
    if (q != std::string_view::npos) r->query_string = std::string(uri.substr(q + 1));
    r->route = find_route(uri.substr(0, q), &r->api);
}

void *on_uri(void *cls, const char *uri, MHD_Connection *) {
    try {
        return new Request(static_cast<HttpServer *>(cls), uri);
    } catch (const std::bad_alloc &) {
        return nullptr;  // on_access makes one without the URI, which then finds no route
    }
}

MHD_Result on_form_field(void *cls, MHD_ValueKind, const char *key, const char *, const char *, const char *,
                         const char *data, uint64_t off, size_t size) {
    Form &form = static_cast<Request *>(cls)->api.form;
    try {
        if (off == 0 || form.empty() || form.back().first != key) form.emplace_back(key ? key : "", std::string());
        if (data && size) form.back().second.append(data, size);
    } catch (const std::bad_alloc &) {
        return MHD_NO;
    }
    return MHD_YES;
}

Reply answer(Request *r) {
    HttpServer *s = r->server;
    return answer(Api{s->store, s->stats, s->config, &s->budget}, *r->route, r->api);
}

struct Framing {
    unsigned lengths = 0, encodings = 0;  // Content-Length and Transfer-Encoding headers
};

MHD_Result count_framing(void *cls, MHD_ValueKind, const char *key, const char *) {
    auto *f = static_cast<Framing *>(cls);
    if (key && strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) f->lengths++;
    if (key && strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) f->encodings++;
    return MHD_YES;
}

// A NUL in a parameter would cut it where the store reads it.
bool holds_nul(const Form &form, std::string *name) {
    for (const auto &[k, v] : form)
        if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
            *name = k;
            return true;
        }
    return false;
}

HttpServer::Conn *conn_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<HttpServer::Conn *>(info->socket_context) : nullptr;
}

// First call: headers are in, no body has been read yet.
MHD_Result begin(MHD_Connection *c, Request *r, const char *method) {
    HttpServer *s = r->server;
    r->method = method;
    r->conn = conn_of(c);
    if (r->conn) r->conn->enter(HttpServer::Conn::body);
    if (s->config.web.tls && !client_certificate_ok(c, s->config.web.client_auth)) return MHD_NO;
    route_request(r);
    std::shared_ptr<const Access> access = s->access();
    if (access->auth && !(access->health_without_auth && is_health_path(r->route)) &&
        !access->auth->check(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION),
                             &r->user))
        return send(c, r, unauthorized());
    // Two lengths, or a length beside a transfer coding, let a proxy in
    // front and this server see different bodies (RFC 9112, 6.3).
    Framing framing;
    MHD_get_connection_values(c, MHD_HEADER_KIND, count_framing, &framing);
    if (framing.lengths > 1 || (framing.lengths && framing.encodings))
        return send(c, r, bad_request("conflicting Content-Length and Transfer-Encoding headers"));
    // Only chunked is read; any other coding (or chunked beneath another)
    // leaves the body's end unknown, so it is refused at once rather than
    // read until the client gives up (RFC 9112, 6.1).
    if (framing.encodings > 1) return send(c, r, unsupported_coding("several Transfer-Encoding headers"));
    const char *coding = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    if (coding && strcasecmp(coding, "chunked") != 0) return send(c, r, unsupported_coding(coding));
    if (!r->route) return send(c, r, not_found());
    const Route &route = *r->route;
    bool is_get = strcmp(method, MHD_HTTP_METHOD_GET) == 0 || strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    bool is_post = strcmp(method, MHD_HTTP_METHOD_POST) == 0;
    if (!((is_get && (route.methods & kGet)) || (is_post && (route.methods & kPost))))
        return send(c, r, method_not_allowed(route, method));
    r->api.post = is_post;
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    int64_t declared;
    if (length && parse_int64(length, &declared) && declared > 0) {
        if (static_cast<uint64_t>(declared) > s->config.max_body) return send(c, r, too_large(s->config));
        if (route.input != Input::none) {
            if (!s->reserve_body(static_cast<uint64_t>(declared))) return send(c, r, busy());
            r->reserved = static_cast<uint64_t>(declared);
            // Taken once, so the body costs what the budget counts, not
            // the doublings of a growing string.
            if (is_post && route.input == Input::body) r->api.body.reserve(r->reserved);
        }
    }
    if (is_post && route.input == Input::form &&
        starts_with_nocase(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE),
                           MHD_HTTP_POST_ENCODING_FORM_URLENCODED)) {
        r->post = MHD_create_post_processor(c, kFormBufferSize, on_form_field, r);
        if (!r->post) return send(c, r, bad_form("unsupported form encoding"));
    }
    if (route.input == Input::none) return send(c, r, answer(r));
    return MHD_YES;
}

// A body without a declared length can only be refused once it has ended
// (libmicrohttpd queues no response while a request is still arriving), so what
// comes past the limit is read and dropped; one that goes on to twice the
// limit is cut off by closing the connection. False asks for that.
bool take_body(Request *r, const char *data, size_t size) {
    const uint64_t limit = r->server->config.max_body;
    r->body_size += size;
    if (r->conn) r->conn->body_bytes = r->body_size;
    if (r->body_size > limit) r->too_large = true;
    if (r->too_large) return r->body_size <= limit * 2;
    // A body of undeclared length takes from the budget as it comes.
    if (r->body_size > r->reserved && !r->over_budget) {
        const uint64_t more = r->body_size - r->reserved;
        if (r->server->reserve_body(more)) r->reserved += more;
        else r->over_budget = true;
    }
    if (r->over_budget) return true;
    if (r->post) {
        r->escapes.feed(data, size);
        if (MHD_post_process(r->post, data, size) != MHD_YES) r->body_form_failed = true;
    }
    if (r->api.post && r->route->input == Input::body) r->api.body.append(data, size);
    return true;
}

// Last call: the whole body has been read.
MHD_Result finish(MHD_Connection *c, Request *r) {
    HttpServer *s = r->server;
    if (r->conn) r->conn->enter(HttpServer::Conn::answering);
    if (r->too_large) return send(c, r, too_large(s->config));
    if (r->over_budget) return send(c, r, busy());
    if (r->post) {
        bool well_formed = r->escapes.finish();
        if (MHD_destroy_post_processor(r->post) != MHD_YES) r->body_form_failed = true;
        r->post = nullptr;
        if (!well_formed) return send(c, r, bad_form("invalid URL escape " + go_quote(r->escapes.bad)));
        if (r->body_form_failed) return send(c, r, bad_form("malformed form body"));
    }
    std::string error;
    if (!parse_urlencoded(r->query_string, &r->api.form, &error)) return send(c, r, bad_form(error));
    std::string name;
    if (holds_nul(r->api.form, &name))
        return send(c, r, bad_request("invalid parameter " + go_quote(name) + ": contains a NUL byte"));
    return send(c, r, answer(r));
}

MHD_Result access(HttpServer *server, MHD_Connection *c, const char *method, const char *version,
                  const char *upload_data, size_t *upload_data_size, void **con_cls) {
    auto *r = static_cast<Request *>(*con_cls);
    if (!r) *con_cls = r = new Request(server, nullptr);
    if (!r->started) {
        r->started = true;
        r->version = version;
        return begin(c, r, method);
    }
    if (*upload_data_size > 0) {
        bool go_on = r->answered || take_body(r, upload_data, *upload_data_size);
        *upload_data_size = 0;
        return go_on ? MHD_YES : MHD_NO;
    }
    if (r->answered) return MHD_YES;
    return finish(c, r);
}

// No exception may reach libmicrohttpd. Without memory for a request or its
// answer the client gets 503 when even that can be sent, else the
// connection is closed; the server goes on.
MHD_Result on_access(void *cls, MHD_Connection *c, const char *, const char *method, const char *version,
                     const char *upload_data, size_t *upload_data_size, void **con_cls) {
    try {
        return access(static_cast<HttpServer *>(cls), c, method, version, upload_data, upload_data_size, con_cls);
    } catch (const std::bad_alloc &) {
        auto *r = static_cast<Request *>(*con_cls);
        *upload_data_size = 0;
        if (!r || r->answered) return MHD_NO;
        try {
            return send(c, r, out_of_memory());
        } catch (const std::bad_alloc &) {
            return MHD_NO;
        }
    }
}

void on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code) {
    auto *server = static_cast<HttpServer *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto *conn = new (std::nothrow) HttpServer::Conn;
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!conn || !info) {
            delete conn;
            return;
        }
        conn->fd = info->connect_fd;
        conn->enter(HttpServer::Conn::waiting);
        *socket_context = conn;
        server->track(conn, true);
    } else if (*socket_context) {
        auto *conn = static_cast<HttpServer::Conn *>(*socket_context);
        server->track(conn, false);
        delete conn;
        *socket_context = nullptr;
    }
}

void on_completed(void *, MHD_Connection *c, void **con_cls, MHD_RequestTerminationCode) {
    delete static_cast<Request *>(*con_cls);
    *con_cls = nullptr;
    if (HttpServer::Conn *conn = conn_of(c)) conn->enter(HttpServer::Conn::waiting);
}

}  // namespace

namespace {

HttpConfig cancelled_by(HttpConfig config, const std::atomic<bool> *flag) {
    config.engine.cancel = flag;
    return config;
}

}  // namespace

HttpServer::HttpServer(Store &st, Stats &sts, const HttpConfig &cfg)
    : store(st), stats(sts), config(cancelled_by(cfg, &cancel_queries)), budget(cfg.body_budget) {
    set_access(cfg.web);
}

void HttpServer::set_access(const WebConfig &web) {
    auto a = std::make_shared<Access>();
    if (web.auth_required()) a->auth = std::make_shared<Authenticator>(web.users);
    a->health_without_auth = web.health_without_auth;
    std::lock_guard<std::mutex> lock(access_mu_);
    access_ = std::move(a);
}

std::shared_ptr<const Access> HttpServer::access() const {
    std::lock_guard<std::mutex> lock(access_mu_);
    return access_;
}

HttpServer::~HttpServer() { stop(std::chrono::milliseconds(0)); }

bool HttpServer::start(int listen_fd, std::string *error) {
    listen_fd_ = listen_fd;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ITC;
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_LISTEN_SOCKET, listen_fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, config.max_connections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, config.max_connections_per_ip, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(on_connection), this},
        {MHD_OPTION_CONNECTION_TIMEOUT, config.connection_timeout_s, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 128 * 1024, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(on_uri), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(on_completed), this},
    };
    const WebConfig &web = config.web;
    if (web.tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            *error = "this libmicrohttpd was built without TLS; tls_server_config cannot be served";
            return false;
        }
        flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(web.key_pem.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(web.cert_pem.c_str())});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(web.tls_priorities.c_str())});
        if (!web.client_ca_pem.empty())
            options.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char *>(web.client_ca_pem.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, on_access, this, MHD_OPTION_ARRAY, options.data(),
                               MHD_OPTION_END);
    if (!daemon_) {
        *error = web.tls ? "the HTTPS daemon could not be started: check the certificate and key"
                         : "the HTTP daemon could not be started";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(conns_mu_);
        watching_ = true;
    }
    watchdog_ = std::thread([this] { watch(); });
    return true;
}

void HttpServer::track(Conn *conn, bool add) {
    std::lock_guard<std::mutex> lock(conns_mu_);
    if (!add) {
        conns_.erase(conn);
        return;
    }
    conns_.insert(conn);
    // An eighth of the table (at least one slot) is kept for newcomers.
    const size_t spare = std::max<size_t>(1, config.max_connections / 8);
    if (conns_.size() + spare > config.max_connections) make_room(conn);
}

// The table is all but full with this connection, and once it is full the
// next is refused before anything is read: the connection that has waited
// longest for its headers (one dribbling them a byte at a time, or idle
// between requests) is shut, so that a health probe behind it finds a
// slot. Clients shut this way that connect again each shut another, never
// the newest, so a probe whose headers arrive at once is answered. One
// that has sent its headers is never shut here: it is served. Called under
// conns_mu_.
void HttpServer::make_room(Conn *newest) {
    Conn *oldest = nullptr;
    for (Conn *c : conns_)
        if (c != newest && c->phase == Conn::waiting && c->fd != MHD_INVALID_SOCKET &&
            (!oldest || c->since_ms.load() < oldest->since_ms.load()))
            oldest = c;
    if (!oldest) return;
    shutdown(oldest->fd, SHUT_RDWR);
    oldest->fd = MHD_INVALID_SOCKET;  // once
    stats.slow_connections_closed++;
}

// Four times a second: a connection waiting for headers past its time, or
// whose body lags the minimum rate after the grace, is shut. A Conn leaves
// the set (under the lock) before libmicrohttpd closes its socket, so a
// socket shut here is still that connection's.
void HttpServer::watch() {
    std::unique_lock<std::mutex> lock(conns_mu_);
    while (watching_) {
        wake_.wait_for(lock, std::chrono::milliseconds(250));
        const int64_t now = steady_ms();
        for (Conn *conn : conns_) {
            const int64_t elapsed = now - conn->since_ms.load();
            bool late = false;
            if (conn->phase == Conn::waiting) {
                late = elapsed > static_cast<int64_t>(config.header_timeout_s) * 1000;
            } else if (conn->phase == Conn::body) {
                const int64_t grace = static_cast<int64_t>(config.body_grace_s) * 1000;
                late = elapsed > grace && conn->body_bytes.load() <
                                              static_cast<uint64_t>(elapsed - grace) * config.body_min_rate / 1000;
            }
            if (late && conn->fd != MHD_INVALID_SOCKET) {
                shutdown(conn->fd, SHUT_RDWR);
                conn->fd = MHD_INVALID_SOCKET;  // once
                stats.slow_connections_closed++;
            }
        }
    }
}

void HttpServer::stop(std::chrono::milliseconds grace) {
    if (!daemon_) return;
    stopping = true;
    {
        std::lock_guard<std::mutex> lock(conns_mu_);
        watching_ = false;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    int fd = MHD_quiesce_daemon(daemon_);
    if (fd >= 0) close_socket(fd);
    listen_fd_ = -1;
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (stats.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A query still evaluating would hold the stop until its own timeout:
    // cancelled, it ends at its next check.
    cancel_queries = true;
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace vs
