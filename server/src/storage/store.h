// The one store of the server, shared by readers and taken alone by writers.
//
// Queries, range queries and listings only read the store: the library's
// internal answering operations write their answers into a buffer of the
// caller's and touch no process-wide state, and the listings copy label
// sets out of the series table; so any number of them run side by side
// under the shared side of one reader-writer lock.
// Ingestion takes the lock alone. The lock prefers writers: once a writer
// waits, new readers queue behind it, so a flood of queries cannot starve
// snapshot posts or the collector.
//
// Each request thread writes its answers into a buffer of its own, reused
// across requests; a buffer that a huge answer grew past kKeepAnswerBytes
// is given back after that answer. Answers are copied out of it after the
// lock is released; parsing requests, gzip and sending happen outside the
// lock too. The server answers in the compact layout.
//
// The complete label listings are expensive (they read back every series'
// labels) and change only when the store is written, so their answers are
// kept until the next ingestion: at most 4096 value listings and 16 MiB of
// them.
#ifndef VORLUME_SERVER_STORE_H
#define VORLUME_SERVER_STORE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/records.h"
#include "storage/series_source.h"

struct vorlume_db;
struct series_t;
struct append_observer_t;
struct answer_out_t;

namespace vs {

// The labels of a stored series, __name__ among them, sorted by name and
// value: views into the pairs the series read when it was created, valid
// while the store's lock is held (nothing is parsed or copied). Of a labels
// text cut at its size limit, the pairs it holds whole. In catalog.cpp.
SeriesLabels labels_of(const series_t &s);

// Why a series of a remote write (its labels, __name__ among them, as sent)
// cannot be held as sent, or the empty text. The store would otherwise
// cut, merge or mis-file it: a name, key or value past its limit, more
// than 32 labels, a labels text past 511 bytes, a NUL or invalid UTF-8
// anywhere, label names empty, repeated or out of order, no metric name.
// Labels with empty values are no labels and count for none of the limits.
std::string series_refusal(const std::vector<std::pair<std::string_view, std::string_view>> &labels);

struct IngestResult {
    int samples = -1;          // samples stored, or -1 when the document was refused
    int failed = 0;            // readings of the document that could not be stored
    std::string error;         // the library's failure text when samples is -1 or failed > 0
    bool unavailable = false;  // refused because the log could not be written
};

// Where the store's appends are recorded before it makes them. Called with
// the store's lock held, so records are in the order the store applies them.
class Journal {
  public:
    virtual ~Journal() = default;
    // Records the appends of batch, every time resolved, before the store
    // makes them; false (and the reason) when they could not be recorded,
    // and then none is made.
    virtual bool record_appends(const AppendBatch &batch, std::string *why) = 0;
};

struct AppendCounts {
    uint64_t stored = 0;
    uint64_t failed = 0;
    std::string error;         // why the first failed append failed
    bool unavailable = false;  // the journal could not record them: nothing applied
    size_t first_failed = 0;   // the batch series of the first failed append
};

struct StoreCounts {
    uint32_t series = 0;
    uint64_t samples = 0;
};

// A reader-writer lock that lets a waiting writer in before readers that
// come after it (glibc's writer-preferring kind). Meets std::shared_lock's
// and std::unique_lock's requirements.
class RwLock {
  public:
    RwLock();
    ~RwLock();
    RwLock(const RwLock &) = delete;
    RwLock &operator=(const RwLock &) = delete;
    void lock() { pthread_rwlock_wrlock(&rw_); }
    void unlock() { pthread_rwlock_unlock(&rw_); }
    void lock_shared() { pthread_rwlock_rdlock(&rw_); }
    void unlock_shared() { pthread_rwlock_unlock(&rw_); }

  private:
    pthread_rwlock_t rw_;
};

// A request thread's answer buffer above this is given back after the answer.
constexpr uint64_t kKeepAnswerBytes = 4u << 20;

class Store {
  public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Creates the store; false with the library's failure text in error.
    bool open(uint32_t max_series, uint32_t ring_capacity, std::string *error);
    // Frees the store; later calls answer as the library does without one.
    void close();

    // The library's answers, in the compact layout. The empty text (never
    // an answer of the library) means the answer could not be built for
    // want of memory.
    std::string query(const std::string &expr, int64_t time_ms);
    // start_ms <= end_ms and step_ms >= 1, as the library would read them.
    // Refused (empty, *too_many set) when the answer would hold more than
    // max_samples points: series selected times step times.
    std::string query_range(const std::string &expr, int64_t start_ms, int64_t end_ms, int64_t step_ms,
                            uint64_t max_samples, bool *too_many);
    // Every label name, and every value of one label, of all series: complete
    // and sorted answers (see catalog.h).
    std::string label_names();
    std::string label_values(const std::string &label);
    // Stores the readings of a document (ts_ms 0 or less: now). The
    // document is read before the store is taken, and one that does not
    // read is refused before anything is logged.
    IngestResult ingest(const char *document, int64_t ts_ms);
    // Appends every sample of every series (__name__ is the metric name;
    // labels with empty values are no labels). A failed append is counted
    // and the rest go on.
    AppendCounts append_series(const std::vector<RemoteSeries> &series);
    // The one way in for appends: logs the batch (its times of 0 or less
    // resolved to now first), then makes every append of it in order. What
    // appends series of the server's own calls this (or append_series).
    AppendCounts append(AppendBatch &batch);
    // The stored samples of the series that every matcher selects (all
    // four types, a missing label matching the empty value), from start to
    // end (both included) in time order, each with its labels and __name__
    // sorted by name. False, with the reason, for a regular expression
    // that does not compile.
    bool read_series(const RemoteQuery &query, std::vector<RemoteSeries> *out, std::string *error);
    // Tells observer of every sample stored from now on (null: no one).
    void set_observer(const append_observer_t *observer);
    // Appends from now on go to the journal first (null: none).
    void set_journal(Journal *journal);
    // Runs fn with the store held alone: nothing reads or writes it meanwhile.
    void exclusive(const std::function<void(vorlume_db *)> &fn);
    StoreCounts counts();

    // Runs read(db) under the shared lock, for readers of the series table
    // itself (the handle may be null once the store is closed). read must
    // not keep any pointer into the table.
    template <class F>
    auto read(F &&read) {
        std::shared_lock<RwLock> lock(lock_);
        return read(static_cast<const vorlume_db *>(db_));
    }
    // Runs read(source) under the shared lock, with the query engine's read
    // interface over the store (series_source.h). read must not keep the
    // source or anything it lends beyond the call.
    template <class F>
    auto promql_read(F &&read) {
        std::shared_lock<RwLock> lock(lock_);
        StoreSeriesSource source(db_, labels_);
        return read(source);
    }
    // Bumped by every write: what read saw is current while it is unchanged.
    uint64_t generation() const { return generation_.load(); }

    // Bytes of the calling thread's answer buffer (for tests).
    static uint64_t thread_buffer_bytes();

  private:
    struct Cached {
        uint64_t generation;
        std::string text;
    };
    // The answer that write() puts into the calling thread's buffer under
    // the shared lock, copied out after it.
    std::string read_answer(const std::function<const char *(const vorlume_db *, answer_out_t *)> &write);
    // The answer kept under key, or the one fetch() gives, which is then
    // kept until the next write.
    std::string cached_listing(const std::string &key, const std::function<std::string(uint64_t *)> &fetch);

    RwLock lock_;  // shared by readers of db_, alone for writers
    vorlume_db *db_ = nullptr;
    Journal *journal_ = nullptr;           // guarded by lock_ (written alone)
    LabelCache labels_;                    // every series' pairs; written under lock_ alone
    std::atomic<uint64_t> generation_{0};  // bumped by every write, under the lock alone
    std::mutex cache_mu_;                  // guards listings_
    std::unordered_map<std::string, Cached> listings_;
    size_t listings_bytes_ = 0;  // keys and texts held by listings_
};

}  // namespace vs

#endif
