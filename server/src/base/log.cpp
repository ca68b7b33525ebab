/*
 * Event lines go to file descriptor 2, access lines to the descriptor an AccessLog holds.
 * log_to_file changes the event target by duplicating a file onto descriptor 2, so log_event
 * itself needs no switch. The journal test runs at the first event and its answer is kept, so a
 * redirection has to come before that event to influence the line format. log_due stands apart and
 * keeps its state in the caller's slot.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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
        // Both numbers must parse and fstat must succeed; an unset variable or a text such as "8:"
        // selects the dated format.
        if (!s || sscanf(s, "%llu:%llu", &dev, &ino) != 2 || fstat(2, &st) != 0) return false;
        return st.st_dev == dev && st.st_ino == ino;
    }();
    return journal;
}

// Both arrays are indexed by the numeric value of LogLevel and must keep the enum's order: info is
// 2, giving "info" and 6.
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
    int m = vsnprintf(line + n, sizeof line - n - 1, format, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    // vsnprintf returns the length the whole message would have had, so a long one must be
    // clamped. At 2046 the newline replaces the terminating NUL and 2047 bytes are written.
    if (len > sizeof line - 2) len = sizeof line - 2;  // cut, but keep the newline
    line[len++] = '\n';
    ssize_t w = write(2, line, len);
    (void)w;
}

bool log_to_file(const std::string &path, std::string *error) {
#if defined(_WIN32)
    int fd = _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
#endif
    if (fd < 0 || dup2(fd, 2) < 0) {
        *error = "cannot open the log file " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    // If descriptor 2 was closed beforehand, open may return 2 itself; closing it then would undo
    // the redirection.
    if (fd != 2) close(fd);
    return true;
}

bool log_due(long long *last, int seconds) {
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::atomic_ref<long long> slot(*last);
    long long prev = slot.load();
    if (prev != 0 && now - prev < seconds) return false;
    // Of several threads that read the same old value, one wins the exchange and gets true. Zero
    // means "not yet fired", so a clock reading of 0 is stored as 1.
    return slot.compare_exchange_strong(prev, now == 0 ? 1 : now);
}

bool AccessLog::open(const std::string &path, std::string *error) {
    if (path == "-") {
        // own_ stays false here, so the destructor leaves standard error open.
        fd_ = 2;
        return true;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd_ < 0) {
        *error = "cannot open the access log " + path + ": " + strerror(errno);
        return false;
    }
    own_ = true;
    return true;
}

AccessLog::~AccessLog() {
    if (own_) close(fd_);
}

void AccessLog::write(const char *client, const std::string &user, const char *method, const std::string &uri,
                      const char *version, unsigned status, uint64_t bytes, double seconds) {
    if (fd_ < 0) return;
    std::string line;
    line.reserve(128 + uri.size());
    line += client && *client ? client : "-";
    line += " - ";
    auto quoted = [&line](std::string_view text) {
        // Bytes are taken as unsigned so that those from 0x80 up pass through instead of comparing
        // below 0x20. A double quote becomes \x22.
        for (unsigned char ch : text) {
            if (ch < 0x20 || ch == 0x7f || ch == '"' || ch == '\\') {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", ch);
                line += esc;
            } else {
                line += static_cast<char>(ch);
            }
        }
    };
    if (user.empty()) line += "-";
    else quoted(user);
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char when[40];
    strftime(when, sizeof when, " [%d/%b/%Y:%H:%M:%S +0000] \"", &tm);
    line += when;
    quoted(method ? method : "-");
    line += ' ';
    quoted(uri);
    line += ' ';
    quoted(version ? version : "-");
    char tail[96];
    snprintf(tail, sizeof tail, "\" %u %llu %.4f\n", status, static_cast<unsigned long long>(bytes), seconds);
    line += tail;
    // The line is complete before the lock is taken, so threads wait for each other just during
    // the write.
    std::lock_guard<std::mutex> lock(mu_);
    ssize_t w = ::write(fd_, line.data(), line.size());
    (void)w;
}

}  // namespace vs
