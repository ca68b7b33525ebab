// What differs between Linux and Windows, in one place: the socket headers
// and calls, the heap tuning, and how the server learns that it is to stop
// or read its configuration again. Everything else is written once.
//
// Linux: the stop requests are SIGINT and SIGTERM, reload is SIGHUP, all
// three blocked in every thread and taken by wait_for_request alone.
// Windows: a console control handler turns Ctrl-C and Ctrl-Break into
// interrupt, and closing the console, logging off or shutting down into
// terminate. The handler waits until the server has stopped, since Windows
// ends the process once a handler of those last three returns. Run as a
// service there is no console: the service control handler (ops/service)
// posts stop and reload requests with post_request, and the console handler
// is not installed, since a service's would also be told of every user's
// logoff.
#ifndef VORLUME_SERVER_PLATFORM_H
#define VORLUME_SERVER_PLATFORM_H

#if defined(_WIN32)
#include <fcntl.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <ctime>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <pthread.h>

#include <string>
#include <vector>

#if defined(_WIN32)
// Sockets and files are not inherited by child processes unless asked for.
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif
inline struct tm *gmtime_r(const time_t *t, struct tm *out) { return gmtime_s(out, t) == 0 ? out : nullptr; }
#endif

// The format checks of printf-like functions. The Windows build uses
// mingw's own C99 printf (__USE_MINGW_ANSI_STDIO), which reads %zu and
// %lld as glibc does; the compiler checks against it as gnu_printf.
#if defined(__MINGW32__)
#define VS_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define VS_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace vs {

// Makes a reader-writer lock let a waiting writer in before readers that
// come after it: glibc's writer-preferring kind. winpthreads (Windows) has
// no kinds, and its lock is left as it is.
inline void rwlock_prefer_writers(pthread_rwlockattr_t *attr) {
#if defined(__GLIBC__)
    pthread_rwlockattr_setkind_np(attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#else
    (void)attr;
#endif
}

// The command line as UTF-8 texts: argv itself on Linux; on Windows the
// process's UTF-16 command line converted, since argv there is in the ANSI
// code page, where a path of other characters cannot be written.
std::vector<std::string> platform_arguments(int argc, char **argv);

// Before anything else in main: sockets ready (Winsock started), the heap
// tuned for many connection threads, the stop and reload requests caught
// so that only wait_for_request sees them; service: run by the Windows
// service control manager, without a console. On failure error says why.
bool platform_start(bool service, std::string *error);

enum class Request { interrupt, terminate, reload };

// A request from elsewhere than the console or a signal: the Windows
// service control handler's stop, shutdown and reload. name is what the
// event log calls it ("service stop"). Any thread; returns at once.
void post_request(Request r, const char *name);

// Blocks until a stop or reload request arrives.
Request wait_for_request();

// "SIGINT", "SIGTERM" or "SIGHUP"; on Windows the console event's name.
const char *request_name(Request r);

// Called last in main, once the server has stopped: lets a waiting console
// handler return.
void platform_stopped();

void close_socket(int fd);

#if defined(_WIN32)
// UTF-8 to UTF-16 and back, for the wide-character calls of Windows.
std::wstring widen(const std::string &utf8);
std::string narrow(const wchar_t *utf16);
// The text of a Windows error code (GetLastError), without its final period.
std::string system_error_text(unsigned long code);
#endif

// The error of the last socket call, as text.
std::string socket_error();

}  // namespace vs

#endif
