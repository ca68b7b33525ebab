// The server's event log: one line per event on standard error, with a
// level. Under systemd (JOURNAL_STREAM names standard error) each line
// starts with the syslog priority the journal reads, "<6>" and so on, and
// carries no time of its own; elsewhere it starts with the UTC time to the
// millisecond and the level's name:
//
//   2026-12-23T20:30:00.123Z info serving http://127.0.0.1:9477/
//
// Start-up failures are not events: they are the single
// "vorlume-server: ..." line before a non-zero exit (see main.cpp).
// Safe to call from any thread; a line is written with one write(2).
#ifndef VORLUME_SERVER_BASE_LOG_H
#define VORLUME_SERVER_BASE_LOG_H

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/platform.h"

namespace vs {

enum class LogLevel { error, warn, info, debug };

void log_event(LogLevel level, const char *format, ...) VS_PRINTF_FORMAT(2, 3);

// --log-file FILE: standard error itself is made to append to FILE, so the
// event log and a start-up failure's line both land there (a Windows
// service has no standard error of its own). False with the reason.
bool log_to_file(const std::string &path, std::string *error);

// Rate limit for repeated events (a full table, a failing receiver): true
// at most once per `seconds` for the same `last` slot, which the caller
// keeps (zero-initialised; any thread).
bool log_due(long long *last, int seconds);

// --access-log FILE: one line per answered request, in the common log
// format with the time taken in seconds at the end ("-" is standard error):
//
//   127.0.0.1 - alice [23/Dec/2026:20:30:00 +0000] "GET /api/v1/query?query=up HTTP/1.1" 200 1234 0.0012
//
// The request line is written as received but for control characters and
// quotes, which become \xNN, so a line is always one line.
class AccessLog {
  public:
    bool open(const std::string &path, std::string *error);
    ~AccessLog();
    void write(const char *client, const std::string &user, const char *method, const std::string &uri,
               const char *version, unsigned status, uint64_t bytes, double seconds);

  private:
    std::mutex mu_;
    int fd_ = -1;
    bool own_ = false;
};

}  // namespace vs

#endif
