#include "base/platform.h"

#if defined(_WIN32)
#include <windows.h>
// after windows.h
#include <shellapi.h>
#else
#include <malloc.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace vs {

#if defined(_WIN32)

namespace {

// The requests not yet taken by wait_for_request: a stop (the first one
// counts) and any number of reloads, which are taken first.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop_requested = false;
unsigned g_reloads = 0;
bool g_stopped = false;
Request g_request = Request::interrupt;
const char *g_name = "";

const char *console_event_name(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "console close";
    case CTRL_LOGOFF_EVENT: return "logoff";
    default: return "shutdown";
    }
}

// Under g_mu.
void request_locked(Request r, const char *name) {
    if (r == Request::reload) {
        g_reloads++;
    } else if (!g_stop_requested) {
        g_stop_requested = true;
        g_request = r;
        g_name = name;
    }
    g_cv.notify_all();
}

BOOL WINAPI on_console_event(DWORD event) {
    std::unique_lock<std::mutex> lock(g_mu);
    bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    request_locked(interrupt ? Request::interrupt : Request::terminate, console_event_name(event));
    // Ctrl-C and Ctrl-Break may return at once; for the others the process
    // ends when the handler returns, so it waits for the orderly stop.
    if (!interrupt) g_cv.wait(lock, [] { return g_stopped; });
    return TRUE;
}

}  // namespace

std::string narrow(const wchar_t *w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();  // the NUL
    return out;
}

std::wstring widen(const std::string &s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string system_error_text(unsigned long code) {
    wchar_t text[256] = L"";
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, 256,
                   nullptr);
    std::string out = narrow(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
        out.pop_back();
    return out.empty() ? "error " + std::to_string(code) : out;
}

std::vector<std::string> platform_arguments(int argc, char **argv) {
    int n = 0;
    wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    if (!w) {
        out.assign(argv, argv + argc);
        return out;
    }
    for (int i = 0; i < n; i++) out.push_back(narrow(w[i]));
    LocalFree(w);
    return out;
}

bool platform_start(bool service, std::string *error) {
    WSADATA wsa;
    int rc = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (rc != 0) {
        *error = "cannot start Winsock: error " + std::to_string(rc);
        return false;
    }
    if (!service && !SetConsoleCtrlHandler(on_console_event, TRUE)) {
        *error = "cannot install the console control handler: error " + std::to_string(GetLastError());
        return false;
    }
    return true;
}

void post_request(Request r, const char *name) {
    std::lock_guard<std::mutex> lock(g_mu);
    request_locked(r, name);
}

Request wait_for_request() {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait(lock, [] { return g_stop_requested || g_reloads > 0; });
    if (g_reloads > 0) {
        g_reloads--;
        return Request::reload;
    }
    return g_request;
}

const char *request_name(Request r) {
    if (r == Request::reload) return "paramchange";
    std::lock_guard<std::mutex> lock(g_mu);
    return g_name;
}

void platform_stopped() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stopped = true;
    g_cv.notify_all();
}

void close_socket(int fd) { closesocket(static_cast<SOCKET>(fd)); }

// The errors a listener meets, in the words Linux uses for them, so the
// server's messages read the same on both.
struct SocketErrorText {
    int code;
    const char *text;
};
const SocketErrorText kSocketErrors[] = {
    {WSAEADDRINUSE, "Address already in use"}, {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAEACCES, "Permission denied"},          {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEMFILE, "Too many open files"},        {WSAENOBUFS, "No buffer space available"},
};

std::string socket_error() {
    int code = WSAGetLastError();
    for (const SocketErrorText &e : kSocketErrors)
        if (e.code == code) return e.text;
    return system_error_text(static_cast<unsigned long>(code));
}

#else

namespace {

sigset_t g_requests;

}  // namespace

std::vector<std::string> platform_arguments(int argc, char **argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool platform_start(bool, std::string *) {
    // Each connection has its own thread. What kept freed answers resident
    // is glibc's sliding mmap threshold: once a large block is freed, blocks
    // up to its size come from the arenas, and stay there after the answer
    // is gone. A fixed threshold (which also fixes the trim threshold)
    // gives every block of 256 KiB or more back to the system when freed,
    // so the arenas hold only small blocks, and eight of them keep the
    // connection threads from queueing on two arenas' locks. Measured at
    // 64 connections beside two arenas: 1.5 to 3.8 times the requests/s of
    // instant queries, a peak RSS no higher and a third of the RSS after
    // the load (bench/README.md).
    mallopt(M_ARENA_MAX, 8);
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);

    // Every thread started from here on inherits this mask, so the three
    // signals reach only the sigwait of wait_for_request.
    sigemptyset(&g_requests);
    sigaddset(&g_requests, SIGINT);
    sigaddset(&g_requests, SIGTERM);
    sigaddset(&g_requests, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &g_requests, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

Request wait_for_request() {
    int sig = 0;
    while (sigwait(&g_requests, &sig) != 0) {}
    return sig == SIGHUP ? Request::reload : sig == SIGINT ? Request::interrupt : Request::terminate;
}

void post_request(Request r, const char *) {
    // The signal stays pending, blocked as it is in every thread, until the
    // sigwait of wait_for_request takes it.
    kill(getpid(), r == Request::reload ? SIGHUP : r == Request::interrupt ? SIGINT : SIGTERM);
}

const char *request_name(Request r) {
    switch (r) {
    case Request::interrupt: return "SIGINT";
    case Request::terminate: return "SIGTERM";
    case Request::reload: return "SIGHUP";
    }
    return "";
}

void platform_stopped() {}

void close_socket(int fd) { close(fd); }

std::string socket_error() { return strerror(errno); }

#endif

}  // namespace vs
