// The store kept on disk: a data directory holding a write-ahead log of the
// store's appends and checkpoints of the whole store.
//
// Files (wal.h gives their layout):
//   lock                          the pid of the server using the directory
//   wal-<16 hex digits>.log       log segments, replayed in sequence order
//   checkpoint-<16 hex>.img       the store as it stood when segment <seq>
//                                 was started: replay begins with that segment
//   damaged/<name>.<unix time>    damaged or refused files, moved aside and
//                                 never deleted (<segment>.tail: bytes cut
//                                 off a torn tail)
//
// The server holds an flock on the directory itself (and, for servers of
// earlier versions, on the lock file, opened without following a symbolic
// link), so deleting or replacing the lock file lets no second server in.
//
// Every append is written to the log, with the time the store resolved for
// it, before the store makes it; under the store's lock, so the log's order
// is the store's. A checkpoint images the store and starts a new segment
// while holding the store alone, then writes the image to a temporary file,
// fsyncs it, renames it into place and fsyncs the directory. The two newest
// checkpoints are kept, and the segments from the older of them on, so that
// a damaged newest checkpoint falls back to the previous one without losing
// anything.
//
// Disk use: a checkpoint comes early once the log since the last one is
// longer than its image and than 64 MiB, or than a quarter of the room left
// on the file system. While a checkpoint is written the directory holds at
// most three images (the two kept and the one being written) and the log
// since the older kept one, two such logs at most. When the file system has
// less room than an image, the older kept image and the segments before the
// newer one are deleted first (the newer image and the log after it still
// hold everything): two images and one log. A file system that cannot hold
// that much keeps writes refused until room is made; a log that fills the
// disk before the first checkpoint has no image to give up.
//
// Writes are turned away (the store stays readable) when a write or fsync of
// the log fails, or when the directory is found pulled away: each write
// checks that its segment is still the file at its path, which fails once
// the directory is removed, renamed or replaced. A checkpoint is tried every
// second meanwhile, under every fsync policy; the first that succeeds (the
// directory back at its path, its lock taken again, the whole store written
// into it and a fresh segment started) lets writes in again. Failed tries
// start no new segments: an empty segment is used again.
//
// The start trusts no file: names at the top of the sequence range, files
// that are not regular files (symbolic links, FIFOs, directories) and
// checkpoints larger than their header or the limits allow are refused,
// each with a line naming it, and set aside. Files are mapped, never read
// whole into the heap, and holes of a sparse file are skipped, not read.
//
// The file calls are the portability layer's (base/platform.h), the same
// on Linux and Windows, where the folder cannot be flocked: there the lock
// file's LockFileEx keeps a second server out, and the folder, held open
// without delete sharing, cannot be renamed or removed under the server.
// The format is the same on both (little-endian, fixed-width fields), so a
// directory moves between them as it is.
#ifndef VORLUME_SERVER_STORAGE_DATADIR_H
#define VORLUME_SERVER_STORAGE_DATADIR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ops/stats.h"
#include "storage/store.h"
#include "storage/wal.h"

namespace vs {

// When the log is fsynced: after every record, once a second, or never
// (the kernel writes it back when it will).
enum class FsyncPolicy { always, interval, never };

// The policy of --wal-fsync's name ("always", "interval" or "never"); false
// for any other text.
inline bool fsync_policy_named(std::string_view name, FsyncPolicy *policy) {
    if (name == "always") *policy = FsyncPolicy::always;
    else if (name == "interval") *policy = FsyncPolicy::interval;
    else if (name == "never") *policy = FsyncPolicy::never;
    else return false;
    return true;
}

struct DataDirConfig {
    std::string dir;
    FileLimits limits;  // the store's limits, defaults resolved
    FsyncPolicy fsync = FsyncPolicy::interval;
    double fsync_seconds = 1;  // the period of FsyncPolicy::interval
    double checkpoint_seconds = 300;
    bool reset = false;  // discard a store of other limits
};

// The limits of the store a data directory holds (those of its newest
// checkpoint or segment whose header reads); false when it holds none, or
// there is no such directory. The start takes them when the command line
// gives no --max-series, so a directory written under another default
// loads as it is.
bool stored_limits(const std::string &dir, FileLimits *limits);

class DataDir : public Journal {
  public:
    DataDir(Store &store, DiskCounters &counters, DataDirConfig config);
    ~DataDir() override;
    DataDir(const DataDir &) = delete;
    DataDir &operator=(const DataDir &) = delete;

    // Takes the directory: creates it, locks it, checks the limits of its
    // files. False with a one-line reason when the server must not start.
    bool open(std::string *error);
    // Loads the newest sound checkpoint and replays the log after it into
    // the (empty) store, writes a checkpoint of the result when anything was
    // replayed or set aside, then records every append the store makes and
    // starts the background work.
    void load();
    // A last checkpoint; the store must no longer be written.
    void close();

    bool record_appends(const AppendBatch &batch, std::string *why) override;

    // Writes a checkpoint now (the background thread's periodic work); the
    // occasion names it in the event log. False when it failed.
    bool checkpoint(const char *occasion);

  private:
    struct Segment;
    struct Lock;
    std::string path(const std::string &name) const;
    bool take_lock(std::string *error);
    bool directory_in_place(std::string *why);
    bool start_segment(uint64_t seq, int *err);
    void cleanup();
    bool make_room(uint64_t need);
    void move_aside(const std::string &name);
    void keep_aside(const std::string &name, std::string_view bytes);
    void write_failed(const char *what, const std::string &why);
    // Whether the live segment at size bytes was cut short in place (wal_mu_
    // held): if so it is told, writes are refused and a checkpoint begun.
    bool cut_short(uint64_t size);
    void background();

    Store &store_;
    DiskCounters &counters_;
    DataDirConfig config_;
    std::unique_ptr<Lock> lock_;        // the directory and lock file held
    bool loaded_ = false;               // load() ran: the store is the directory's
    long long failure_logged_ = 0;      // for log_due
    std::string last_failure_;          // why the last checkpoint failed
    std::vector<std::string> damaged_;  // names to move aside after the next checkpoint

    std::mutex wal_mu_;                 // guards the members below
    std::shared_ptr<Segment> segment_;  // the segment written now
    uint64_t next_seq_ = 1;
    uint64_t since_checkpoint_ = 0;  // records written since the last checkpoint
    bool dirty_ = false;             // written since the last fsync
    uint64_t log_since_image_ = 0;   // bytes logged since the last image
    uint64_t image_bytes_ = 0;       // of the last image
    uint64_t room_checked_ = 0;      // log_since_image_ when free room was last asked for
    bool early_asked_ = false;       // an early checkpoint was asked for
    std::string buffer_;

    std::mutex run_mu_;
    std::condition_variable run_cv_;
    bool stopping_ = false;
    bool failed_ = false;  // a write failed: retry a second from now
    bool early_ = false;   // the log outgrew the image: checkpoint now
    std::thread thread_;
};

}  // namespace vs

#endif
