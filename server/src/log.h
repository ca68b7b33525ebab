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
#pragma once

#include <cstdarg>

namespace vs {

enum class LogLevel { error, warn, info, debug };

void log_event(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Rate limit for repeated events (a full table, a failing receiver): true
// at most once per `seconds` for the same `last` slot, which the caller
// keeps (zero-initialised; any thread).
bool log_due(long long *last, int seconds);

}  // namespace vs
