/*
 * Formats each event into a fixed buffer on the stack and hands it to descriptor 2 in a single
 * write, so no lock is needed between threads. Where standard error leads decides the prefix, and
 * log_due lets callers thin out repeated events before they log.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vs {

namespace {

// True when standard error is the journal's stream (device:inode in
// JOURNAL_STREAM equal to those of fd 2), read once.
bool to_journal() {
    static const bool journal = [] {
        const char *s = getenv("JOURNAL_STREAM");
        unsigned long long dev = 0, ino = 0;
        struct stat st;
        if (!s || sscanf(s, "%llu:%llu", &dev, &ino) != 2 || fstat(2, &st) != 0) return false;
        return st.st_dev == dev && st.st_ino == ino;
    }();
    return journal;
}

// Both tables are indexed by LogLevel and must follow its order.
constexpr const char *kLevelName[] = {"error", "warn", "info", "debug"};
constexpr int kLevelPriority[] = {3, 4, 6, 7};

}  // namespace

void log_event(LogLevel level, const char *format, ...) {
    char line[2048];
    int n;
    int li = static_cast<int>(level);
    if (to_journal()) {
        n = snprintf(line, sizeof line, "<%d>", kLevelPriority[li]);
    } else {
        auto now = std::chrono::system_clock::now();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        time_t secs = static_cast<time_t>(ms / 1000);
        struct tm tm;
        gmtime_r(&secs, &tm);
        n = static_cast<int>(strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%S", &tm));
        n += snprintf(line + n, sizeof line - n, ".%03dZ %s ", static_cast<int>(ms % 1000), kLevelName[li]);
    }
    va_list ap;
    va_start(ap, format);
    // One byte is held back for the newline.
    int m = vsnprintf(line + n, sizeof line - n - 1, format, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    // vsnprintf returns the untruncated length: after "<6>", a 3000-character message gives 3003,
    // cut to 2046, and the newline takes the place of the terminating NUL.
    if (len > sizeof line - 2) len = sizeof line - 2;  // cut, but keep the newline
    line[len++] = '\n';
    ssize_t w = write(2, line, len);
    (void)w;
}

bool log_due(long long *last, int seconds) {
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::atomic_ref<long long> slot(*last);
    long long prev = slot.load();
    if (prev != 0 && now - prev < seconds) return false;
    // Zero means never fired, so a clock reading of 0 is stored as 1. Of several threads arriving
    // together, only the one whose exchange succeeds gets true.
    return slot.compare_exchange_strong(prev, now == 0 ? 1 : now);
}

}  // namespace vs
