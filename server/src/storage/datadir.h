// The store kept on disk: a data directory holding a write-ahead log of the
// accepted documents and checkpoints of the whole store.
//
// Files (wal.h gives their layout):
//   lock                          flock()ed by the server using the directory
//   wal-<16 hex digits>.log       log segments, replayed in sequence order
//   checkpoint-<16 hex>.img       the store as it stood when segment <seq>
//                                 was started: replay begins with that segment
//   damaged/<name>.<unix time>    damaged files, moved aside and never deleted
//                                 (<segment>.tail: bytes cut off a torn tail)
//
// Every document is written to the log, with the time the store stamps it
// with, before the store applies it; under the store's lock, so the log's
// order is the store's. A checkpoint images the store and starts a new
// segment while holding the store alone, then writes the image to a
// temporary file, fsyncs it, renames it into place and fsyncs the directory.
// The two newest checkpoints are kept, and the segments from the older of
// them on, so that a damaged newest checkpoint falls back to the previous
// one without losing anything.
//
// A write or fsync of the log that fails turns writes away (the store stays
// readable) until a checkpoint succeeds: it holds everything the store holds
// and starts a fresh segment, so whatever state the failed segment was left
// in no longer matters. One is tried every second while writes are refused.
#ifndef VORLUME_SERVER_DATADIR_H
#define VORLUME_SERVER_DATADIR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ops/options.h"
#include "ops/stats.h"
#include "storage/store.h"
#include "storage/wal.h"

namespace vs {

struct DataDirConfig {
    std::string dir;
    FileLimits limits;  // the store's limits, defaults resolved
    FsyncPolicy fsync = FsyncPolicy::interval;
    double fsync_seconds = 1;  // the period of FsyncPolicy::interval
    double checkpoint_seconds = 300;
    bool reset = false;  // discard a store of other limits
};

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
    // the (empty) store, writes a checkpoint of the result, then records
    // every document the store accepts and starts the background work.
    void load();
    // A last checkpoint; the store must no longer be written.
    void close();

    bool record(std::string_view document, int64_t ts_ms, std::string *why) override;
    void retract() override;

    // Writes a checkpoint now (the background thread's periodic work); the
    // occasion names it in the event log. False when it failed.
    bool checkpoint(const char *occasion);

  private:
    struct Segment;
    std::string path(const std::string &name) const;
    void cleanup();
    void move_aside(const std::string &name);
    void keep_aside(const std::string &name, std::string_view bytes);
    void write_failed(const char *what, int err);
    void background();

    Store &store_;
    DiskCounters &counters_;
    DataDirConfig config_;
    int lock_fd_ = -1;
    bool loaded_ = false;               // load() ran: the store is the directory's
    long long failure_logged_ = 0;      // for log_due
    std::vector<std::string> damaged_;  // names to move aside after the next checkpoint

    std::mutex wal_mu_;                 // guards the members below
    std::shared_ptr<Segment> segment_;  // the segment written now
    uint64_t next_seq_ = 1;
    uint64_t last_record_ = 0;  // bytes of the newest record, for retract
    bool dirty_ = false;        // written since the last fsync
    std::string buffer_;

    std::mutex run_mu_;
    std::condition_variable run_cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vs

#endif
