// The data directory; see datadir.h for the files and the rules.
#include "storage/datadir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/log.h"

namespace vs {

namespace {

// A record buffer that a huge batch grew past this is given back after it.
constexpr size_t kKeepRecordBytes = 4u << 20;

constexpr const char *kLockName = "lock";
constexpr const char *kDamagedDir = "damaged";
constexpr size_t kKeptCheckpoints = 2;
// A checkpoint comes early once the log since the last one is longer than
// its image and than this, or than a quarter of the room left.
constexpr uint64_t kMaxLogBeforeCheckpoint = 64u << 20;
constexpr uint64_t kRoomCheckBytes = 64u << 10;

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

// ------------------------------------------------------------ file calls
// The directory's file calls are the portability layer's (base/platform.h:
// POSIX, or the Windows calls behind the same names).

using fs::close_fd;
using fs::create_file;
using fs::cut_file;
using fs::cut_path;
using fs::fd_id;
using fs::file_size;
using fs::FileId;
using fs::free_bytes;
using fs::make_dir;
using fs::Mapped;
using fs::open_dir;
using fs::path_id;
using fs::read_dir;
using fs::read_head;
using fs::remove_file;
using fs::rename_file;
using fs::sync_dir;
using fs::sync_file;
using fs::try_lock;
using fs::write_all;
using fs::zeros_after;

std::string pid_text() { return std::to_string(fs::process_id()) + "\n"; }

// ------------------------------------------------------------ listings

struct Listing {
    std::vector<uint64_t> segments;     // ascending
    std::vector<uint64_t> checkpoints;  // descending
    std::vector<std::string> temporaries;
    std::vector<std::pair<std::string, std::string>> refused;  // name, why
    uint64_t highest = 0;  // the highest sequence in use, refused files' included
};

// The files of the directory the loader may read; the rest are refused.
Listing list_dir(const std::string &dir) {
    Listing l;
    for (const fs::Entry &e : read_dir(dir)) {
        const char *not_regular = e.kind == fs::Kind::regular ? nullptr : fs::kind_text(e.kind);
        uint64_t seq;
        std::vector<uint64_t> *into = nullptr;
        if (name_seq(e.name, "wal-", ".log", &seq)) into = &l.segments;
        else if (name_seq(e.name, "checkpoint-", ".img", &seq)) into = &l.checkpoints;
        else if (name_seq(e.name, "checkpoint-", ".tmp", &seq) && !not_regular) l.temporaries.push_back(e.name);
        if (!into) continue;
        if (seq > kMaxSequence) {
            l.refused.emplace_back(e.name, "has a sequence number at the top of the range");
            continue;
        }
        l.highest = std::max(l.highest, seq);
        if (not_regular) l.refused.emplace_back(e.name, not_regular);
        else into->push_back(seq);
    }
    std::sort(l.segments.begin(), l.segments.end());
    std::sort(l.checkpoints.begin(), l.checkpoints.end(), std::greater<>());
    return l;
}

}  // namespace

bool stored_limits(const std::string &dir, FileLimits *limits) {
    Listing l = list_dir(dir);
    std::vector<std::string> names;
    for (uint64_t c : l.checkpoints) names.push_back(checkpoint_name(c));
    for (auto s = l.segments.rbegin(); s != l.segments.rend(); ++s) names.push_back(segment_name(*s));
    for (const std::string &name : names) {
        std::string head;
        uint64_t seq;
        uint32_t version;
        if (!read_head(dir + "/" + name, kSegmentHeaderSize, &head)) continue;
        if (name[0] == 'w' ? read_segment_header(head, limits, &seq, &version)
                           : read_checkpoint_header(head, limits, &seq))
            return true;
    }
    return false;
}

// The directory and lock file held, released when closed.
struct DataDir::Lock {
    int dir_fd = -1;
    int file_fd = -1;
    FileId dir_id;
    ~Lock() {
        close_fd(file_fd);
        close_fd(dir_fd);
    }
};

// A segment open for appending; closed when the last holder lets go, so
// the background fsync can finish on one the writer has moved past.
struct DataDir::Segment {
    explicit Segment(uint32_t max_series) : encoder(max_series) {}
    ~Segment() { close_fd(fd); }
    int fd = -1;
    uint64_t seq = 0;
    uint64_t size = 0;  // bytes of header and whole records
    FileId id;          // the file, as its path must still show it
    std::string path;
    LogEncoder encoder;
};

DataDir::DataDir(Store &store, DiskCounters &counters, DataDirConfig config)
    : store_(store), counters_(counters), config_(std::move(config)) {}

DataDir::~DataDir() { close(); }

std::string DataDir::path(const std::string &name) const { return config_.dir + "/" + name; }

bool DataDir::take_lock(std::string *error) {
    const std::string &dir = config_.dir;
    auto lock = std::make_unique<Lock>();
    lock->dir_fd = open_dir(dir);
    if (lock->dir_fd < 0 || !fd_id(lock->dir_fd, &lock->dir_id)) {
        *error = "cannot use data directory " + dir + ": " + strerror(errno);
        return false;
    }
    // The pid named is the one the system says holds the lock, never one
    // read from a file.
    auto in_use = [&](unsigned long holder, int err) {
        if (err != EWOULDBLOCK) {
            *error = "cannot lock data directory " + dir + ": " + strerror(err);
            return false;
        }
        *error = "data directory " + dir + " is in use by another vorlume-server" +
                 (holder ? " (pid " + std::to_string(holder) + ")" : std::string());
        return false;
    };
    // The lock is the lock file's: readable and writable by its owner only,
    // and locked for writing, so that only a process allowed to write the
    // directory can hold it.
    FileId existing;
    const bool existed = fs::path_id(path(kLockName), &existing);
    std::string why;
    lock->file_fd = fs::open_regular(path(kLockName), true, nullptr, &why);
    if (lock->file_fd < 0) {
        // A link or FIFO there is named; an error of the directory is not.
        const bool foreign = why.compare(0, 3, "is ") == 0;
        *error = "cannot use data directory " + dir + ": " + (foreign ? path(kLockName) + " " : "") + why;
        return false;
    }
    unsigned long holder = 0;
    fs::owner_only(lock->file_fd);  // a file of an earlier version was readable to all
    if (!try_lock(lock->file_fd, &holder)) return in_use(holder, errno);
    // The directory's own lock, which any process that can read it can take,
    // decides only for a lock file made here anew beside a server's files:
    // the file of a server still running was deleted (a server of an earlier
    // version locks the directory too).
    if (!try_lock(lock->dir_fd)) {
        if (errno != EWOULDBLOCK) return in_use(0, errno);
        const Listing l = list_dir(dir);
        if (!existed && (!l.segments.empty() || !l.checkpoints.empty())) return in_use(0, EWOULDBLOCK);
        log_event(LogLevel::warn,
                  "data directory %s: another process holds a lock on the directory, and none on its lock file",
                  dir.c_str());
    }
    const std::string pid = pid_text();
    if (!cut_file(lock->file_fd, 0) || !write_all(lock->file_fd, pid.data(), pid.size())) {
        *error = "cannot write to data directory " + dir + ": " + strerror(errno);
        return false;
    }
    lock_ = std::move(lock);
    return true;
}

bool DataDir::open(std::string *error) {
    const std::string &dir = config_.dir;
    if (!make_dir(dir)) {
        *error = "cannot create data directory " + dir + ": " + strerror(errno);
        return false;
    }
    if (!take_lock(error)) return false;

    // Files of other limits: refuse, or with --data-dir-reset discard them.
    Listing l = list_dir(dir);
    for (const std::string &t : l.temporaries) remove_file(path(t));
    std::vector<std::string> names;
    for (uint64_t s : l.segments) names.push_back(segment_name(s));
    for (uint64_t c : l.checkpoints) names.push_back(checkpoint_name(c));
    for (const std::string &name : names) {
        std::string head;
        if (!read_head(path(name), kSegmentHeaderSize, &head)) continue;
        FileLimits limits;
        uint64_t seq;
        uint32_t version;
        bool known = name[0] == 'w' ? read_segment_header(head, &limits, &seq, &version)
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
        for (const std::string &n : names) remove_file(path(n));
        sync_dir(dir);
        break;
    }
    counters_.enabled = true;
    return true;
}

void DataDir::load() {
    const double started = steady_seconds();
    const std::string &dir = config_.dir;
    Listing l = list_dir(dir);
    for (const auto &[name, why] : l.refused) {
        log_event(LogLevel::warn, "%s/%s %s: it is not loaded, and is set aside in %s/%s", dir.c_str(),
                  name.c_str(), why.c_str(), dir.c_str(), kDamagedDir);
        damaged_.push_back(name);
    }

    // The newest checkpoint that reads back whole.
    bool have_base = false;
    uint64_t base = 0;
    const uint64_t bound = checkpoint_bound(config_.limits);
    for (uint64_t c : l.checkpoints) {
        const std::string name = checkpoint_name(c);
        std::string why;
        bool ok = false;
        uint64_t size = 0;
        int fd = fs::open_regular(path(name), false, &size, &why);
        if (fd >= 0 && size > bound) {
            why = std::to_string(size) + " bytes, more than a store of --max-series " +
                  std::to_string(config_.limits.max_series) + " --ring " + std::to_string(config_.limits.ring) +
                  " can fill (" + std::to_string(bound) + ")";
        } else if (fd >= 0) {
            Mapped map(fd, size);
            if (map.failed()) why = strerror(errno);
            else
                store_.exclusive_with_history([&](vorlume_db *db, History *history) {
                    ok = decode_checkpoint(map.view(), db, history, &why);
                });
        }
        close_fd(fd);
        if (ok) {
            have_base = true;
            base = c;
            image_bytes_ = size;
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
    uint64_t replayed = 0, samples = 0;
    bool stopped = false;
    // The progress /api/v1/status/walreplay shows, as Prometheus keeps it:
    // the first and last segment to replay, and the last one done. Written
    // last first, and read first first, so that a reader always sees
    // min <= current <= max.
    std::vector<uint64_t> to_replay;
    for (uint64_t s : l.segments)
        if (!have_base || s >= base) to_replay.push_back(s);
    if (!to_replay.empty()) {
        counters_.replay_max = to_replay.back();
        counters_.replay_current = to_replay.front();
        counters_.replay_min = to_replay.front();
    }
    struct Done {
        std::atomic<uint64_t> &current;
        uint64_t segment;
        ~Done() { current = segment; }
    };
    for (uint64_t s : l.segments) {
        if (have_base && s < base) continue;
        Done done{counters_.replay_current, s};
        const std::string name = segment_name(s);
        if (stopped) {
            damaged_.push_back(name);
            continue;
        }
        std::string why;
        uint64_t size = 0;
        int fd = fs::open_regular(path(name), false, &size, &why);
        std::unique_ptr<Mapped> map;
        if (fd >= 0) {
            map = std::make_unique<Mapped>(fd, size);
            if (map->failed()) why = strerror(errno);
        }
        if (fd < 0 || map->failed()) {
            log_event(LogLevel::warn, "log %s/%s cannot be read (%s): replay stops before it", dir.c_str(),
                      name.c_str(), why.c_str());
            close_fd(fd);
            stopped = true;
            damaged_.push_back(name);
            continue;
        }
        const std::string_view data = map->view();
        FileLimits limits;
        uint64_t seq;
        uint32_t version;
        if (!read_segment_header(data, &limits, &seq, &version)) {
            close_fd(fd);
            if (data.size() < kSegmentHeaderSize && data.find_first_not_of('\0') == std::string_view::npos) {
                // Created just before a crash: nothing was ever written to it.
                continue;
            }
            log_event(LogLevel::warn, "log %s/%s has a damaged header: replay stops before it", dir.c_str(),
                      name.c_str());
            stopped = true;
            damaged_.push_back(name);
            continue;
        }
        auto zeros = [&](size_t pos) { return zeros_after(fd, data, pos); };
        ScanResult r;
        store_.exclusive([&](vorlume_db *db) { r = replay_segment(data, version, db, zeros); });
        replayed += r.records;
        samples += r.samples;
        if (r.unreadable > 0)
            log_event(LogLevel::warn,
                      "log %s/%s: %" PRIu64
                      " records from byte %zu on do not read (not written by this "
                      "server?): what they held before that is applied, and replay goes on after them",
                      dir.c_str(), name.c_str(), r.unreadable, r.first_unreadable);
        if (r.end == ScanEnd::torn) {
            log_event(LogLevel::warn, "log %s/%s: torn record at byte %zu, %zu bytes cut off", dir.c_str(),
                      name.c_str(), r.good, data.size() - r.good);
            // A length damaged mid-log also reads as a tail: what is cut
            // off is kept aside unless it is nothing but zeros.
            if (!zeros(r.good)) keep_aside(name + ".tail", data.substr(r.good));
            map.reset();  // Windows cuts no file that is mapped
            if (!cut_path(path(name), r.good))
                log_event(LogLevel::warn, "cannot cut %s/%s: %s", dir.c_str(), name.c_str(), strerror(errno));
        } else if (r.end == ScanEnd::corrupt) {
            log_event(LogLevel::warn,
                      "log %s/%s: damaged record at byte %zu; replay stops there with the %" PRIu64
                      " records before it, and this and later segments are set aside in %s/%s",
                      dir.c_str(), name.c_str(), r.good, replayed, dir.c_str(), kDamagedDir);
            stopped = true;
            damaged_.push_back(name);
        }
        map.reset();
        close_fd(fd);
    }
    counters_.replay_seconds = steady_seconds() - started;
    {
        std::lock_guard<std::mutex> lock(wal_mu_);
        next_seq_ = l.highest + 1;
    }
    log_event(LogLevel::info, "loaded %s in %.3f s: %s, %" PRIu64 " log records (%" PRIu64 " samples)",
              dir.c_str(), counters_.replay_seconds.load(),
              have_base ? checkpoint_name(base).c_str() : "no checkpoint", replayed, samples);

    store_.set_journal(this);
    loaded_ = true;
    // Damage found: what was kept goes into a checkpoint before anything is
    // written, since the files set aside after it would take later records
    // with them. Else a fresh segment takes writes at once, and what was
    // replayed goes into a checkpoint on the background thread, so the
    // server is ready before that image is on disk; straight after a clean
    // stop nothing was replayed and none is needed.
    bool ok;
    if (!damaged_.empty()) {
        ok = checkpoint("start-up");
    } else {
        std::lock_guard<std::mutex> lock(wal_mu_);
        int err = 0;
        ok = start_segment(next_seq_, &err);
        if (ok) next_seq_++;
        else
            log_event(LogLevel::error, "starting the log segment %s/%s failed: %s", dir.c_str(),
                      segment_name(next_seq_).c_str(), strerror(err));
        since_checkpoint_ = replayed;
        if (replayed > 0) early_ = true;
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
    bool changed;
    {
        std::lock_guard<std::mutex> lock(wal_mu_);
        changed = since_checkpoint_ > 0 || !damaged_.empty() || counters_.read_only;
    }
    if (!changed || !checkpoint("shutdown")) {
        std::lock_guard<std::mutex> lock(wal_mu_);
        if (segment_) sync_file(segment_->fd);
    }
    store_.set_journal(nullptr);
    std::lock_guard<std::mutex> lock(wal_mu_);
    segment_.reset();
}

// ------------------------------------------------------------ the log

void DataDir::write_failed(const char *what, const std::string &why) {
    counters_.write_errors++;
    if (!counters_.read_only.exchange(true))
        log_event(LogLevel::error,
                  "%s %s/%s failed: %s; writes are refused until the data directory can be written", what,
                  config_.dir.c_str(), segment_ ? segment_name(segment_->seq).c_str() : "log", why.c_str());
    // The background thread may be asleep until its next checkpoint: a
    // retry is due a second from now.
    {
        std::lock_guard<std::mutex> lock(run_mu_);
        failed_ = true;
    }
    run_cv_.notify_all();
}

bool DataDir::start_segment(uint64_t seq, int *err) {
    auto seg = std::make_shared<Segment>(config_.limits.max_series);
    seg->seq = seq;
    seg->path = path(segment_name(seq));
    seg->fd = create_file(seg->path, true);
    const std::string header = segment_header(config_.limits, seq);
    if (seg->fd < 0 || !write_all(seg->fd, header.data(), header.size()) || !sync_file(seg->fd) ||
        !sync_dir(config_.dir) || !fd_id(seg->fd, &seg->id)) {
        *err = errno;
        if (seg->fd >= 0) remove_file(seg->path);
        return false;
    }
    seg->size = header.size();
    segment_ = std::move(seg);
    dirty_ = false;
    return true;
}

// A segment cut short in place (a log rotation's copytruncate, `: >`) lost
// records that were acknowledged, and what followed would land without its
// header: writes are refused until a checkpoint, begun at once, holds the
// store again and a fresh segment takes them. Each write looks, and the
// background thread every second.
bool DataDir::cut_short(uint64_t size) {
    if (!segment_ || size >= segment_->size) return false;
    write_failed("writing", "the log segment was cut short to " + std::to_string(size) + " of its " +
                                std::to_string(segment_->size) + " bytes by another program");
    {
        std::lock_guard<std::mutex> run(run_mu_);
        early_ = true;
    }
    run_cv_.notify_all();
    return true;
}

bool DataDir::record_appends(const AppendBatch &batch, std::string *why) {
    std::lock_guard<std::mutex> lock(wal_mu_);
    if (counters_.read_only || !segment_) {
        counters_.refused_writes++;
        *why = "the data directory cannot be written; writes are refused until it can be";
        return false;
    }
    // A directory removed, renamed or replaced leaves the segment open but
    // no longer at its path: what is written to it would be lost.
    FileId at;
    uint64_t size = 0;
    if (!path_id(segment_->path, &at, &size) || !(at == segment_->id)) {
        write_failed("writing", "the data directory was removed or moved away");
        counters_.refused_writes++;
        *why =
            "the data directory cannot be written (it was removed or moved away); writes are refused until "
            "it is back";
        return false;
    }
    if (cut_short(size)) {
        counters_.refused_writes++;
        *why =
            "the data directory cannot be written (its log segment was cut short by another program); writes "
            "are refused until a checkpoint holds the store";
        return false;
    }
    buffer_.clear();
    segment_->encoder.encode(batch, &buffer_);
    bool ok = write_all(segment_->fd, buffer_.data(), buffer_.size());
    const char *what = "writing";
    if (ok && config_.fsync == FsyncPolicy::always && !sync_file(segment_->fd)) {
        ok = false;
        what = "fsync of";
    }
    if (!ok) {
        int err = errno;
        // Take back whatever part of the records reached the file; the
        // series it defined may not be there.
        cut_file(segment_->fd, segment_->size);
        segment_->encoder.reset();
        write_failed(what, strerror(err));
        counters_.refused_writes++;
        *why = std::string("the data directory cannot be written (") + strerror(err) +
               "); writes are refused until it can be";
        return false;
    }
    segment_->size += buffer_.size();
    since_checkpoint_++;
    // A log longer than the image is folded into a new one once it passes
    // 64 MiB, or sooner when the file system is short of room for it: this
    // bounds the log kept beside the images (see datadir.h). Free room is
    // asked for every 64 KiB of log at most.
    log_since_image_ += buffer_.size();
    bool early = false;
    if (!early_asked_ && log_since_image_ > image_bytes_ && log_since_image_ - room_checked_ >= kRoomCheckBytes) {
        room_checked_ = log_since_image_;
        early = log_since_image_ > kMaxLogBeforeCheckpoint || free_bytes(config_.dir) < 4 * log_since_image_;
    }
    if (early) {
        early_asked_ = true;
        {
            std::lock_guard<std::mutex> run(run_mu_);
            early_ = true;
        }
        run_cv_.notify_all();
    }
    dirty_ = config_.fsync == FsyncPolicy::interval;
    counters_.log_bytes += buffer_.size();
    if (buffer_.capacity() > kKeepRecordBytes) std::string().swap(buffer_);
    return true;
}

// -------------------------------------------------------- checkpoints

// Whether the directory at the path is the one locked; a new directory
// there is locked anew (and refused while another server holds it).
bool DataDir::directory_in_place(std::string *why) {
    FileId now;
    if (!path_id(config_.dir, &now)) {
        *why = strerror(errno);
        return false;
    }
    if (lock_ && now == lock_->dir_id) return true;
    auto held = std::move(lock_);
    if (!take_lock(why)) {
        lock_ = std::move(held);
        return false;
    }
    log_event(LogLevel::info, "data directory %s is a new directory: it is locked again", config_.dir.c_str());
    return true;
}

bool DataDir::checkpoint(const char *occasion) {
    const double started = steady_seconds();
    const std::string &dir = config_.dir;
    std::string image;
    std::shared_ptr<Segment> previous;
    uint64_t seq = 0, imaged = 0;
    std::string why;
    const char *failed = nullptr;
    {
        std::lock_guard<std::mutex> lock(wal_mu_);
        seq = next_seq_;  // names the checkpoint should it fail before its image
    }
    if (!directory_in_place(&why)) failed = "finding the directory for";

    // Image the store and start the segment after it, with nothing written
    // meanwhile: the image and the log then meet exactly. The shared lock
    // keeps writers out (each logs and applies its batch under the store's
    // lock alone) and leaves the store as it is, so queries read on beside
    // it, the series they selected still theirs.
    if (!failed) {
        store_.read_with_history([&](const vorlume_db *db, const History &history) {
            std::lock_guard<std::mutex> lock(wal_mu_);
            // A segment with no record yet, still in place, begins where the
            // store is now: a checkpoint that failed before leaves it, and
            // the next one uses it rather than starting another.
            FileId at;
            uint64_t size = 0;
            const bool reuse = segment_ && segment_->size == kSegmentHeaderSize && path_id(segment_->path, &at) &&
                               at == segment_->id && fd_id(segment_->fd, &at, &size) && size == segment_->size;
            seq = reuse ? segment_->seq : next_seq_;
            image = encode_checkpoint(db, history, config_.limits, seq);
            if (image.empty()) {
                failed = "imaging the store for";
                why = strerror(ENOMEM);
                return;
            }
            if (!reuse) {
                previous = segment_;
                int err = 0;
                if (!start_segment(seq, &err)) {
                    previous.reset();
                    failed = "starting the log segment of";
                    why = strerror(err);
                    return;
                }
                next_seq_ = seq + 1;
            }
            imaged = since_checkpoint_;
            log_since_image_ = 0;
            room_checked_ = 0;
            early_asked_ = false;
            image_bytes_ = image.size();
        });
    }

    const std::string name = checkpoint_name(seq);
    const std::string tmp = path("checkpoint-" + name.substr(11, 16) + ".tmp");
    if (!failed) {
        // What the old segment holds is in the image, but it stays the
        // fallback should this checkpoint be damaged.
        if (previous && !sync_file(previous->fd)) counters_.write_errors++;
        previous.reset();
        if (free_bytes(dir) < image.size() + (1u << 20)) make_room(image.size());
        for (int attempt = 0; attempt < 2; attempt++) {
            failed = nullptr;
            int fd = create_file(tmp, false);
            if (fd < 0 || !write_all(fd, image.data(), image.size()) || !sync_file(fd)) {
                why = strerror(errno);
                failed = "writing";
            }
            const bool full = failed && errno == ENOSPC;
            close_fd(fd);
            if (!failed && (!rename_file(tmp, path(name)) || !sync_dir(dir))) {
                why = strerror(errno);
                failed = "renaming";
            }
            if (failed) remove_file(tmp);
            if (!full || !make_room(image.size())) break;
        }
    }
    if (failed) {
        counters_.write_errors++;
        // While writes are refused a checkpoint is tried every second: a
        // failure is told once a minute, or when its reason changes.
        std::string reason = std::string(failed) + ": " + why;
        if (strcmp(occasion, "recovery") != 0 || reason != last_failure_ || log_due(&failure_logged_, 60))
            log_event(LogLevel::error, "%s checkpoint %s/%s failed (%s checkpoint): %s", failed, dir.c_str(),
                      name.c_str(), occasion, why.c_str());
        last_failure_ = std::move(reason);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(wal_mu_);
        since_checkpoint_ -= imaged;  // what came after the image is in the new segment
    }
    last_failure_.clear();
    counters_.checkpoint_time = now_seconds();
    counters_.checkpoint_seconds = steady_seconds() - started;
    if (counters_.read_only.exchange(false))
        log_event(LogLevel::info, "data directory %s is writable again: writes are accepted", dir.c_str());
    for (const std::string &d : damaged_) move_aside(d);
    damaged_.clear();
    cleanup();
    return true;
}

// Keeps the newest checkpoints and the segments from the oldest kept one
// on; with a single checkpoint the whole log stays, the fallback should that
// one be damaged.
void DataDir::cleanup() {
    Listing l = list_dir(config_.dir);
    uint64_t oldest_kept = 0;
    for (size_t i = 0; i < l.checkpoints.size(); i++) {
        if (i < kKeptCheckpoints) oldest_kept = l.checkpoints[i];
        else remove_file(path(checkpoint_name(l.checkpoints[i])));
    }
    if (l.checkpoints.size() < kKeptCheckpoints) oldest_kept = 0;
    uint64_t bytes = 0;
    for (uint64_t s : l.segments) {
        if (s < oldest_kept) remove_file(path(segment_name(s)));
        else bytes += file_size(path(segment_name(s)));
    }
    counters_.log_bytes = bytes;
}

// Short of room for an image of need bytes: the newest checkpoint and the
// log after it hold everything, so the older checkpoint and the segments
// before the newest go first. True when anything was deleted.
bool DataDir::make_room(uint64_t need) {
    Listing l = list_dir(config_.dir);
    if (l.checkpoints.size() < 2) return false;
    const uint64_t newest = l.checkpoints[0];
    for (size_t i = 1; i < l.checkpoints.size(); i++) remove_file(path(checkpoint_name(l.checkpoints[i])));
    for (uint64_t s : l.segments)
        if (s < newest) remove_file(path(segment_name(s)));
    sync_dir(config_.dir);
    log_event(LogLevel::warn,
              "data directory %s has less room than a checkpoint (%" PRIu64
              " bytes): the older checkpoint and the log before %s were deleted first",
              config_.dir.c_str(), need, checkpoint_name(newest).c_str());
    return true;
}

void DataDir::keep_aside(const std::string &name, std::string_view bytes) {
    const std::string dir = path(kDamagedDir);
    if (!make_dir(dir)) return;
    const std::string to = dir + "/" + name + "." + std::to_string(static_cast<long long>(time(nullptr)));
    int fd = create_file(to, false);
    bool ok = fd >= 0 && write_all(fd, bytes.data(), bytes.size()) && sync_file(fd);
    close_fd(fd);
    if (ok) sync_dir(dir);
    log_event(ok ? LogLevel::info : LogLevel::warn, "%s the cut-off bytes to %s", ok ? "saved" : "could not save",
              to.c_str());
}

void DataDir::move_aside(const std::string &name) {
    const std::string dir = path(kDamagedDir);
    if (!make_dir(dir)) {
        log_event(LogLevel::warn, "cannot create %s: %s", dir.c_str(), strerror(errno));
        return;
    }
    const std::string to = dir + "/" + name + "." + std::to_string(static_cast<long long>(time(nullptr)));
    if (!rename_file(path(name), to)) {
        log_event(LogLevel::warn, "cannot move %s/%s aside: %s", config_.dir.c_str(), name.c_str(),
                  strerror(errno));
        return;
    }
    log_event(LogLevel::info, "moved %s/%s to %s", config_.dir.c_str(), name.c_str(), to.c_str());
    sync_dir(dir);
    sync_dir(config_.dir);
}

// ------------------------------------------------------ background work

void DataDir::background() {
    const double start = steady_seconds();
    double next_fsync = start + config_.fsync_seconds;
    double next_checkpoint = start + config_.checkpoint_seconds;
    double next_retry = start + 1, next_look = start + 1;
    std::unique_lock<std::mutex> lock(run_mu_);
    while (!stopping_) {
        double now = steady_seconds();
        if (failed_) {
            failed_ = false;
            next_retry = now + 1;
        }
        bool early = early_;
        if (early_) {
            early_ = false;
            next_checkpoint = now;
        }
        double wake = std::min(next_checkpoint, next_look);
        if (counters_.read_only) wake = std::min(wake, next_retry);
        if (config_.fsync == FsyncPolicy::interval) wake = std::min(wake, next_fsync);
        if (now < wake) {
            run_cv_.wait_for(lock, std::chrono::duration<double>(wake - now));
            continue;
        }
        lock.unlock();
        if (now >= next_look) {
            next_look = now + 1;
            std::lock_guard<std::mutex> wal(wal_mu_);
            FileId at;
            uint64_t size = 0;
            if (segment_ && !counters_.read_only && path_id(segment_->path, &at, &size) && at == segment_->id)
                cut_short(size);
        }
        if (config_.fsync == FsyncPolicy::interval && now >= next_fsync) {
            next_fsync = now + config_.fsync_seconds;
            std::shared_ptr<Segment> seg;
            {
                std::lock_guard<std::mutex> wal(wal_mu_);
                if (dirty_) seg = segment_;
                dirty_ = false;
            }
            if (seg && !sync_file(seg->fd)) {
                int err = errno;
                std::lock_guard<std::mutex> wal(wal_mu_);
                write_failed("fsync of", strerror(err));
            }
        }
        if (counters_.read_only && now >= next_retry) {
            next_retry = now + 1;
            if (checkpoint("recovery")) next_checkpoint = now + config_.checkpoint_seconds;
        } else if (now >= next_checkpoint) {
            next_checkpoint = now + config_.checkpoint_seconds;
            bool changed;
            {
                std::lock_guard<std::mutex> wal(wal_mu_);
                changed = since_checkpoint_ > 0 || !damaged_.empty();
            }
            if (changed) checkpoint(early ? "early" : "periodic");
        }
        lock.lock();
    }
}

}  // namespace vs
