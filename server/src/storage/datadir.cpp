// The data directory; see datadir.h for the files and the rules.
#include "storage/datadir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "vorlume.h"

namespace vs {

namespace {

constexpr const char *kLockName = "lock";
constexpr const char *kDamagedDir = "damaged";
constexpr size_t kKeptCheckpoints = 2;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string segment_name(uint64_t seq) {
    char name[64];
    snprintf(name, sizeof name, "wal-%016" PRIx64 ".log", seq);
    return name;
}

std::string checkpoint_name(uint64_t seq) {
    char name[64];
    snprintf(name, sizeof name, "checkpoint-%016" PRIx64 ".img", seq);
    return name;
}

// The sequence number of a file name "<prefix><16 hex digits><suffix>".
bool name_seq(const std::string &name, const char *prefix, const char *suffix, uint64_t *seq) {
    const size_t p = strlen(prefix), s = strlen(suffix);
    if (name.size() != p + 16 + s || name.compare(0, p, prefix) != 0 || name.compare(p + 16, s, suffix) != 0)
        return false;
    uint64_t v = 0;
    for (size_t i = p; i < p + 16; i++) {
        char c = name[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    *seq = v;
    return true;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The whole file, or false with errno set.
bool read_file(const std::string &path, std::string *out, size_t limit = SIZE_MAX) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    out->clear();
    out->resize(std::min(static_cast<size_t>(st.st_size), limit));
    size_t got = 0;
    while (got < out->size()) {
        ssize_t r = read(fd, out->data() + got, out->size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out->resize(got);
    ::close(fd);
    return true;
}

bool fsync_dir(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

struct Listing {
    std::vector<uint64_t> segments;     // ascending
    std::vector<uint64_t> checkpoints;  // descending
};

Listing list_dir(const std::string &dir, std::vector<std::string> *temporaries) {
    Listing l;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            uint64_t seq;
            if (name_seq(name, "wal-", ".log", &seq)) l.segments.push_back(seq);
            else if (name_seq(name, "checkpoint-", ".img", &seq)) l.checkpoints.push_back(seq);
            else if (name_seq(name, "checkpoint-", ".tmp", &seq) && temporaries) temporaries->push_back(name);
        }
        closedir(d);
    }
    std::sort(l.segments.begin(), l.segments.end());
    std::sort(l.checkpoints.begin(), l.checkpoints.end(), std::greater<>());
    return l;
}

}  // namespace

// A segment open for appending; closed when the last holder lets go, so
// the background fsync can finish on one the writer has moved past.
struct DataDir::Segment {
    int fd = -1;
    uint64_t seq = 0;
    uint64_t size = 0;  // bytes of header and whole records
    ~Segment() {
        if (fd >= 0) ::close(fd);
    }
};

DataDir::DataDir(Store &store, DiskCounters &counters, DataDirConfig config)
    : store_(store), counters_(counters), config_(std::move(config)) {}

DataDir::~DataDir() {
    close();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string DataDir::path(const std::string &name) const { return config_.dir + "/" + name; }

bool DataDir::open(std::string *error) {
    const std::string &dir = config_.dir;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot create data directory " + dir + ": " + strerror(errno);
        return false;
    }
    lock_fd_ = ::open(path(kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) {
        *error = "cannot use data directory " + dir + ": " + strerror(errno);
        return false;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        std::string holder;
        read_file(path(kLockName), &holder, 32);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
        *error = "data directory " + dir + " is in use by another vorlume-server" +
                 (holder.empty() ? std::string() : " (pid " + holder + ")");
        return false;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock_fd_, 0) != 0 || !write_all(lock_fd_, pid.data(), pid.size())) {
        *error = "cannot write to data directory " + dir + ": " + strerror(errno);
        return false;
    }

    // Files of other limits: refuse, or with --data-dir-reset discard them.
    std::vector<std::string> temporaries;
    Listing l = list_dir(dir, &temporaries);
    for (const std::string &t : temporaries) unlink(path(t).c_str());
    std::vector<std::string> names;
    for (uint64_t s : l.segments) names.push_back(segment_name(s));
    for (uint64_t c : l.checkpoints) names.push_back(checkpoint_name(c));
    for (const std::string &name : names) {
        std::string head;
        if (!read_file(path(name), &head, kSegmentHeaderSize)) continue;
        FileLimits limits;
        uint64_t seq;
        bool known = name[0] == 'w' ? read_segment_header(head, &limits, &seq)
                                    : read_checkpoint_header(head, &limits, &seq);
        if (!known || limits == config_.limits) continue;
        if (!config_.reset) {
            *error = "data directory " + dir + " holds a store of --max-series " +
                     std::to_string(limits.max_series) + " --ring " + std::to_string(limits.ring) + " (" + name +
                     "), the command line asks for --max-series " + std::to_string(config_.limits.max_series) +
                     " --ring " + std::to_string(config_.limits.ring) +
                     "; --data-dir-reset discards the stored one";
            return false;
        }
        log_event(LogLevel::info, "--data-dir-reset: discarding the store of --max-series %u --ring %u in %s",
                  limits.max_series, limits.ring, dir.c_str());
        for (const std::string &n : names) unlink(path(n).c_str());
        fsync_dir(dir);
        break;
    }
    counters_.enabled = true;
    return true;
}

void DataDir::load() {
    const double started = steady_seconds();
    const std::string &dir = config_.dir;
    Listing l = list_dir(dir, nullptr);
    uint64_t highest = 0;
    for (uint64_t s : l.segments) highest = std::max(highest, s);
    for (uint64_t c : l.checkpoints) highest = std::max(highest, c);

    // The newest checkpoint that reads back whole.
    bool have_base = false;
    uint64_t base = 0;
    std::string data;
    for (uint64_t c : l.checkpoints) {
        const std::string name = checkpoint_name(c);
        std::string why;
        bool ok = false;
        if (!read_file(path(name), &data)) {
            why = strerror(errno);
        } else {
            store_.exclusive([&](vorlume_db *db) { ok = decode_checkpoint(data, db, &why); });
        }
        if (ok) {
            have_base = true;
            base = c;
            break;
        }
        log_event(LogLevel::warn,
                  "checkpoint %s/%s is damaged (%s): it is set aside and the one before it is used", dir.c_str(),
                  name.c_str(), why.c_str());
        damaged_.push_back(name);
    }
    if (!have_base && !l.checkpoints.empty())
        log_event(LogLevel::warn, "no sound checkpoint in %s: replaying the whole log", dir.c_str());

    // The log after it, up to the first damage.
    uint64_t replayed = 0;
    bool stopped = false;
    for (uint64_t s : l.segments) {
        if (have_base && s < base) continue;
        const std::string name = segment_name(s);
        if (stopped) {
            damaged_.push_back(name);
            continue;
        }
        if (!read_file(path(name), &data)) {
            log_event(LogLevel::warn, "log %s/%s cannot be read (%s): replay stops before it", dir.c_str(),
                      name.c_str(), strerror(errno));
            stopped = true;
            damaged_.push_back(name);
            continue;
        }
        FileLimits limits;
        uint64_t seq;
        if (!read_segment_header(data, &limits, &seq)) {
            if (data.size() < kSegmentHeaderSize && data.find_first_not_of('\0') == std::string::npos) {
                // Created just before a crash: nothing was ever written to it.
                continue;
            }
            log_event(LogLevel::warn, "log %s/%s has a damaged header: replay stops before it", dir.c_str(),
                      name.c_str());
            stopped = true;
            damaged_.push_back(name);
            continue;
        }
        ScanResult r;
        store_.exclusive([&](vorlume_db *db) {
            std::string doc;
            r = scan_segment(data, [&](int64_t ts, std::string_view d) {
                if (is_appends(d)) {
                    if (!apply_appends(db, d))
                        log_event(LogLevel::warn,
                                  "log %s/%s: an appends record that does not read; "
                                  "what it held before the damage is applied",
                                  dir.c_str(), name.c_str());
                    return;
                }
                doc.assign(d);
                vorlume_ingest_snapshot_json(db, doc.c_str(), ts);
            });
        });
        replayed += r.records;
        if (r.end == ScanEnd::torn) {
            log_event(LogLevel::warn, "log %s/%s: torn record at byte %zu, %zu bytes cut off", dir.c_str(),
                      name.c_str(), r.good, data.size() - r.good);
            // A length damaged mid-log also reads as a tail: what is cut
            // off is kept aside unless it is nothing but zeros.
            if (data.find_first_not_of('\0', r.good) != std::string::npos)
                keep_aside(name + ".tail", std::string_view(data).substr(r.good));
            if (truncate(path(name).c_str(), static_cast<off_t>(r.good)) != 0)
                log_event(LogLevel::warn, "cannot cut %s/%s: %s", dir.c_str(), name.c_str(), strerror(errno));
        } else if (r.end == ScanEnd::corrupt) {
            log_event(LogLevel::warn,
                      "log %s/%s: damaged record at byte %zu; replay stops there with the %" PRIu64
                      " records before it, and this and later segments are set aside in %s/%s",
                      dir.c_str(), name.c_str(), r.good, replayed, dir.c_str(), kDamagedDir);
            stopped = true;
            damaged_.push_back(name);
        }
    }
    counters_.replay_seconds = steady_seconds() - started;
    {
        std::lock_guard<std::mutex> lock(wal_mu_);
        next_seq_ = highest + 1;
    }
    log_event(LogLevel::info, "loaded %s in %.3f s: %s, %" PRIu64 " log records", dir.c_str(),
              counters_.replay_seconds.load(), have_base ? checkpoint_name(base).c_str() : "no checkpoint",
              replayed);

    store_.set_journal(this);
    loaded_ = true;
    if (!checkpoint("start-up")) {
        counters_.read_only = true;
        log_event(LogLevel::error, "writes are refused until the data directory can be written");
    }
    thread_ = std::thread([this] { background(); });
}

void DataDir::close() {
    {
        std::lock_guard<std::mutex> lock(run_mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    run_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Never loaded (the start failed later): the store is not the directory's.
    if (!loaded_) return;
    if (!checkpoint("shutdown")) {
        std::lock_guard<std::mutex> lock(wal_mu_);
        if (segment_) fdatasync(segment_->fd);
    }
    store_.set_journal(nullptr);
    std::lock_guard<std::mutex> lock(wal_mu_);
    segment_.reset();
}

// ------------------------------------------------------------ the log

void DataDir::write_failed(const char *what, int err) {
    counters_.write_errors++;
    if (!counters_.read_only.exchange(true))
        log_event(LogLevel::error,
                  "%s %s/%s failed: %s; writes are refused until the data directory can be written", what,
                  config_.dir.c_str(), segment_ ? segment_name(segment_->seq).c_str() : "log", strerror(err));
}

bool DataDir::record(std::string_view document, int64_t ts_ms, std::string *why) {
    std::lock_guard<std::mutex> lock(wal_mu_);
    if (counters_.read_only || !segment_) {
        counters_.refused_writes++;
        *why = "the data directory cannot be written; writes are refused until it can be";
        return false;
    }
    buffer_.clear();
    append_record(&buffer_, ts_ms, document);
    bool ok = write_all(segment_->fd, buffer_.data(), buffer_.size());
    const char *what = "writing";
    if (ok && config_.fsync == FsyncPolicy::always && fdatasync(segment_->fd) != 0) {
        ok = false;
        what = "fsync of";
    }
    if (!ok) {
        int err = errno;
        // Take back whatever part of the record reached the file.
        if (ftruncate(segment_->fd, static_cast<off_t>(segment_->size)) != 0) {}
        write_failed(what, err);
        counters_.refused_writes++;
        *why = std::string("the data directory cannot be written (") + strerror(err) +
               "); writes are refused until it can be";
        return false;
    }
    segment_->size += buffer_.size();
    last_record_ = buffer_.size();
    dirty_ = config_.fsync == FsyncPolicy::interval;
    counters_.log_bytes += buffer_.size();
    return true;
}

void DataDir::retract() {
    std::lock_guard<std::mutex> lock(wal_mu_);
    if (!segment_ || last_record_ == 0) return;
    // Left in place, the record would only be refused again on replay.
    if (ftruncate(segment_->fd, static_cast<off_t>(segment_->size - last_record_)) == 0) {
        segment_->size -= last_record_;
        counters_.log_bytes -= last_record_;
    }
    last_record_ = 0;
}

// -------------------------------------------------------- checkpoints

bool DataDir::checkpoint(const char *occasion) {
    const double started = steady_seconds();
    const std::string &dir = config_.dir;
    std::string image;
    std::shared_ptr<Segment> previous;
    uint64_t seq = 0;
    int err = 0;
    const char *failed = nullptr;

    // Image the store and start the segment after it, with nothing written
    // meanwhile: the image and the log then meet exactly.
    store_.exclusive([&](vorlume_db *db) {
        std::lock_guard<std::mutex> lock(wal_mu_);
        seq = next_seq_++;
        image = encode_checkpoint(db, config_.limits, seq);
        if (image.empty()) {
            failed = "imaging the store for";
            err = ENOMEM;
            return;
        }
        auto seg = std::make_shared<Segment>();
        seg->seq = seq;
        const std::string name = path(segment_name(seq));
        seg->fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        std::string header = segment_header(config_.limits, seq);
        if (seg->fd < 0 || !write_all(seg->fd, header.data(), header.size()) || fdatasync(seg->fd) != 0 ||
            !fsync_dir(dir)) {
            err = errno;
            failed = "starting the log segment of";
            if (seg->fd >= 0) unlink(name.c_str());
            return;
        }
        seg->size = header.size();
        previous = std::move(segment_);
        segment_ = std::move(seg);
        last_record_ = 0;
        dirty_ = false;
    });

    const std::string name = checkpoint_name(seq);
    const std::string tmp = path("checkpoint-" + name.substr(11, 16) + ".tmp");
    if (!failed) {
        // What the old segment holds is in the image, but it stays the
        // fallback should this checkpoint be damaged.
        if (previous && fdatasync(previous->fd) != 0) counters_.write_errors++;
        previous.reset();
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !write_all(fd, image.data(), image.size()) || fdatasync(fd) != 0) {
            err = errno;
            failed = "writing";
        }
        if (fd >= 0) ::close(fd);
        if (!failed && (rename(tmp.c_str(), path(name).c_str()) != 0 || !fsync_dir(dir))) {
            err = errno;
            failed = "renaming";
        }
        if (failed) unlink(tmp.c_str());
    }
    if (failed) {
        counters_.write_errors++;
        // While writes are refused a checkpoint is tried every second.
        if (strcmp(occasion, "recovery") != 0 || log_due(&failure_logged_, 60))
            log_event(LogLevel::error, "%s checkpoint %s/%s failed (%s checkpoint): %s", failed, dir.c_str(),
                      name.c_str(), occasion, strerror(err));
        return false;
    }
    counters_.checkpoint_time = now_seconds();
    counters_.checkpoint_seconds = steady_seconds() - started;
    if (counters_.read_only.exchange(false))
        log_event(LogLevel::info, "data directory %s is writable again: writes are accepted", dir.c_str());
    for (const std::string &d : damaged_) move_aside(d);
    damaged_.clear();
    cleanup();
    return true;
}

// Keeps the newest checkpoints and the segments from the oldest kept one on.
void DataDir::cleanup() {
    Listing l = list_dir(config_.dir, nullptr);
    uint64_t oldest_kept = 0;
    for (size_t i = 0; i < l.checkpoints.size(); i++) {
        if (i < kKeptCheckpoints) oldest_kept = l.checkpoints[i];
        else unlink(path(checkpoint_name(l.checkpoints[i])).c_str());
    }
    uint64_t bytes = 0;
    for (uint64_t s : l.segments) {
        const std::string p = path(segment_name(s));
        struct stat st;
        if (s < oldest_kept) unlink(p.c_str());
        else if (stat(p.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
    }
    counters_.log_bytes = bytes;
}

void DataDir::keep_aside(const std::string &name, std::string_view bytes) {
    const std::string dir = path(kDamagedDir);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
    const std::string to = dir + "/" + name + "." + std::to_string(static_cast<long long>(time(nullptr)));
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, bytes.data(), bytes.size()) && fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) fsync_dir(dir);
    log_event(ok ? LogLevel::info : LogLevel::warn, "%s the cut-off bytes to %s", ok ? "saved" : "could not save",
              to.c_str());
}

void DataDir::move_aside(const std::string &name) {
    const std::string dir = path(kDamagedDir);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        log_event(LogLevel::warn, "cannot create %s: %s", dir.c_str(), strerror(errno));
        return;
    }
    const std::string to = dir + "/" + name + "." + std::to_string(static_cast<long long>(time(nullptr)));
    if (rename(path(name).c_str(), to.c_str()) != 0) {
        log_event(LogLevel::warn, "cannot move %s/%s aside: %s", config_.dir.c_str(), name.c_str(),
                  strerror(errno));
        return;
    }
    log_event(LogLevel::info, "moved %s/%s to %s", config_.dir.c_str(), name.c_str(), to.c_str());
    fsync_dir(dir);
    fsync_dir(config_.dir);
}

// ------------------------------------------------------ background work

void DataDir::background() {
    const double start = steady_seconds();
    double next_fsync = start + config_.fsync_seconds;
    double next_checkpoint = start + config_.checkpoint_seconds;
    double next_retry = start + 1;
    std::unique_lock<std::mutex> lock(run_mu_);
    while (!stopping_) {
        double now = steady_seconds();
        double wake = std::min(next_checkpoint, counters_.read_only ? next_retry : next_checkpoint);
        if (config_.fsync == FsyncPolicy::interval) wake = std::min(wake, next_fsync);
        if (now < wake) {
            run_cv_.wait_for(lock, std::chrono::duration<double>(wake - now));
            continue;
        }
        lock.unlock();
        if (config_.fsync == FsyncPolicy::interval && now >= next_fsync) {
            next_fsync = now + config_.fsync_seconds;
            std::shared_ptr<Segment> seg;
            {
                std::lock_guard<std::mutex> wal(wal_mu_);
                if (dirty_) seg = segment_;
                dirty_ = false;
            }
            if (seg && fdatasync(seg->fd) != 0) {
                int err = errno;
                std::lock_guard<std::mutex> wal(wal_mu_);
                write_failed("fsync of", err);
            }
        }
        if (counters_.read_only && now >= next_retry) {
            next_retry = now + 1;
            if (checkpoint("recovery")) next_checkpoint = now + config_.checkpoint_seconds;
        } else if (now >= next_checkpoint) {
            next_checkpoint = now + config_.checkpoint_seconds;
            checkpoint("periodic");
        }
        lock.lock();
    }
}

}  // namespace vs
