#include "base/platform.h"

#if defined(_WIN32)
#include <windows.h>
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

std::mutex g_mu;
std::condition_variable g_cv;
bool g_requested = false;
bool g_stopped = false;
Request g_request = Request::interrupt;
DWORD g_event = CTRL_C_EVENT;

BOOL WINAPI on_console_event(DWORD event) {
    std::unique_lock<std::mutex> lock(g_mu);
    if (!g_requested) {
        g_requested = true;
        g_event = event;
        g_request = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? Request::interrupt : Request::terminate;
        g_cv.notify_all();
    }
    // Ctrl-C and Ctrl-Break may return at once; for the others the process
    // ends when the handler returns, so it waits for the orderly stop.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) g_cv.wait(lock, [] { return g_stopped; });
    return TRUE;
}

}  // namespace

bool platform_start(std::string *error) {
    WSADATA wsa;
    int rc = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (rc != 0) {
        *error = "cannot start Winsock: error " + std::to_string(rc);
        return false;
    }
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        *error = "cannot install the console control handler: error " + std::to_string(GetLastError());
        return false;
    }
    return true;
}

Request wait_for_request() {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait(lock, [] { return g_requested; });
    return g_request;
}

const char *request_name(Request) {
    switch (g_event) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "console close";
    case CTRL_LOGOFF_EVENT: return "logoff";
    default: return "shutdown";
    }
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
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
                   0, text, sizeof text, nullptr);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = '\0';
    return n ? std::string(text) : "error " + std::to_string(code);
}

#else

namespace {

sigset_t g_requests;

}  // namespace

bool platform_start(std::string *) {
    // Each connection has its own thread, and glibc would give each thread
    // its own heap arena, where the freed multi-megabyte answers of range
    // queries stay resident. Two arenas keep the server's memory near the
    // size of the store whatever the number of connections.
    mallopt(M_ARENA_MAX, 2);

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
