// Outgoing HTTP through WinHTTP. The session takes the machine's proxy
// setting (WinHTTP's own, `netsh winhttp set proxy`, as services use);
// https:// certificates are checked against the Windows certificate store,
// unless insecure_skip_verify; basic authentication is sent with the first
// request, as libcurl sends it. One exchange is bounded by the timeout in
// each of its phases (resolve, connect, send, receive), and the abort flag
// is looked at between them.
#include "client/client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>

namespace vs {

namespace {

std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string base64(std::string_view in) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                     static_cast<uint8_t>(in[i + 2]);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == in.size()) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

// The reason of a failed call, in the words libcurl would use where one
// matches.
std::string reason(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "Timeout was reached";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Couldn't connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Couldn't resolve host name";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "Connection reset";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "URL using bad/illegal format or missing URL";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        return "SSL peer certificate was not OK (WinHTTP error " + std::to_string(code) + ")";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "Weird server reply";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "Operation was aborted by an application callback";
    default: return "WinHTTP error " + std::to_string(code);
    }
}

// One request in WinHTTP's asynchronous mode: each call's completion is
// awaited in slices, so that the whole exchange ends at its deadline or on
// the abort flag, however the receiver stalls. The state outlives the
// handle until WinHTTP says it is closing, after which no callback comes.
struct Exchange {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD error = 0, bytes = 0;
    ~Exchange() {
        CloseHandle(event);
        CloseHandle(closed);
    }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD length) {
    auto *x = reinterpret_cast<Exchange *>(ctx);
    if (!x) return;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: SetEvent(x->closed); return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        x->error = static_cast<WINHTTP_ASYNC_RESULT *>(info)->dwError;
        if (x->error == 0) x->error = ERROR_WINHTTP_INTERNAL_ERROR;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: x->bytes = length; break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: break;
    default: return;
    }
    SetEvent(x->event);
}

}  // namespace

struct HttpClient::Impl {
    HINTERNET session = nullptr;
    bool abandoned = false;  // an exchange was left running: see post
    ~Impl() {
        if (session && !abandoned) WinHttpCloseHandle(session);
    }
};

std::string http_client_unsupported(const HttpClientConfig &config) {
    const char *what = !config.ca_file.empty()       ? "tls_config.ca_file"
                       : !config.cert_file.empty()   ? "tls_config.cert_file"
                       : !config.server_name.empty() ? "tls_config.server_name"
                                                     : nullptr;
    if (!what) return "";
    return std::string(what) +
           " is not taken on Windows: the server's certificate is checked against the Windows certificate "
           "store under the URL's host name; add the CA there (certutil -addstore Root ca.pem) and name the "
           "host as its certificate does";
}

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

bool HttpClient::post(const HttpPost &request, HttpAnswer *answer) {
    *answer = {};
    auto fail = [&](DWORD code) {
        answer->error = reason(code);
        return false;
    };
    std::wstring url = wide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return fail(GetLastError());
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    const bool tls = parts.nScheme == INTERNET_SCHEME_HTTPS;

    if (!impl_->session) {
        impl_->session = WinHttpOpen(L"vorlume-server/" VORLUME_SERVER_VERSION, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (!impl_->session) return fail(GetLastError());
        WinHttpSetStatusCallback(impl_->session, on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    }
    HINTERNET connection = WinHttpConnect(impl_->session, host.c_str(), parts.nPort, 0);
    if (!connection) return fail(GetLastError());
    auto x = std::make_unique<Exchange>();
    HINTERNET req = WinHttpOpenRequest(connection, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, tls ? WINHTTP_FLAG_SECURE : 0);
    if (!req) {
        DWORD code = GetLastError();
        WinHttpCloseHandle(connection);
        return fail(code);
    }
    DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(x.get());
    WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx);
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    int ms = static_cast<int>(std::clamp<long long>(request.timeout.count(), 1, INT32_MAX));
    WinHttpSetTimeouts(req, ms, ms, ms, ms);
    if (tls && config_.insecure_skip_verify) {
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                      SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
        WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    std::string headers;
    for (const std::string &h : request.headers) headers += h + "\r\n";
    if (!config_.username.empty() || !config_.password.empty())
        headers += "Authorization: Basic " + base64(config_.username + ":" + config_.password) + "\r\n";
    std::wstring wheaders = wide(headers);

    // Each call's completion, or the reason there is none.
    auto await = [&](BOOL started) -> DWORD {
        if (!started) return GetLastError();
        for (;;) {
            if (request.abort && request.abort->load()) return ERROR_WINHTTP_OPERATION_CANCELLED;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ERROR_WINHTTP_TIMEOUT;
            DWORD slice = static_cast<DWORD>(std::min<long long>(left.count(), 50));
            if (WaitForSingleObject(x->event, slice) == WAIT_OBJECT_0) return x->error;
        }
    };
    DWORD size = static_cast<DWORD>(request.body.size());
    DWORD code = await(WinHttpSendRequest(req, wheaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wheaders.c_str(),
                                          static_cast<DWORD>(wheaders.size()),
                                          const_cast<char *>(request.body.data()), size, size, 0));
    if (code == 0) code = await(WinHttpReceiveResponse(req, nullptr));
    if (code == 0) {
        DWORD status = 0, length = sizeof status;
        if (WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX))
            answer->status = static_cast<long>(status);
        else code = GetLastError();
    }
    // The whole body is read, as libcurl reads it, the first bytes kept.
    static thread_local char buf[8192];
    while (code == 0) {
        x->bytes = 0;
        code = await(WinHttpReadData(req, buf, sizeof buf, nullptr));
        if (code != 0 || x->bytes == 0) break;
        if (answer->body.size() < request.keep)
            answer->body.append(buf, std::min<size_t>(x->bytes, request.keep - answer->body.size()));
    }
    if (code == ERROR_WINHTTP_OPERATION_CANCELLED) {
        // Given up (the server is stopping): the exchange is left to end
        // on its own, its state and handles with it, since closing a
        // stalled one can wait out its timeout (as wine does).
        (void)x.release();
        impl_->abandoned = true;
        return fail(code);
    }
    WinHttpCloseHandle(req);
    // No callback comes once it is closing; a call cut short by the
    // deadline completes first. A bound, in case none comes: the state is
    // then let go.
    if (WaitForSingleObject(x->closed, 1000) != WAIT_OBJECT_0) (void)x.release();
    WinHttpCloseHandle(connection);
    if (code != 0) return fail(code);
    return true;
}

}  // namespace vs
