// The one store of the server, shared by readers and taken alone by writers.
//
// Queries, listings, federation and remote read only read the store (the
// query engine reads a selection or a bounded batch of series per hold and
// evaluates outside it), so any number of them run side by side under the
// shared side of one reader-writer lock. Appends take the lock alone. The lock prefers
// writers: once a writer waits, new readers queue behind it, so a flood of
// queries cannot starve snapshot posts or the collector. Parsing requests,
// writing answers, gzip and sending happen outside the lock.
//
// This room holds the lock and what must happen under it; the rest of the
// store's concerns are in rooms of their own beside it: a series' identity
// and what the store can hold (identity.h), the listings' cache
// (listing_cache.h), the listings themselves (catalog.h), the engine's read
// interface and label pairs (series_source.h), every series' samples in
// compressed chunks (history.h), and the log's records (wal.h).
//
// The library's table holds each series' identity and its label index,
// with a ring of one sample; every sample it takes reaches the history
// through the table's append observer (so appends, replay and documents
// alike), and the store's own appends take the history's memory first, so
// that a sample the history cannot hold is refused, not half stored.
#ifndef VORLUME_SERVER_STORAGE_STORE_H
#define VORLUME_SERVER_STORAGE_STORE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "storage/history.h"
#include "storage/identity.h"
#include "storage/listing_cache.h"
#include "storage/records.h"
#include "storage/series_source.h"

struct vorlume_db;
struct series_t;
struct append_observer_t;

namespace vs {

// The labels of a stored series, __name__ among them, sorted by name and
// value: views into the pairs the series read when it was created, valid
// while the store's lock is held (nothing is parsed or copied). Of a labels
// text cut at its size limit, the pairs it holds whole. In catalog.cpp.
SeriesLabels labels_of(const series_t &s);

struct IngestResult {
    int samples = -1;               // samples stored, or -1 when the document was refused
    int failed = 0;                 // readings of the document that could not be stored
    std::string error;              // the library's failure text when samples is -1 or failed > 0
    vl_error_t code = VL_ERR_NONE;  // and what it was
    bool unavailable = false;       // refused because the log could not be written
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
    std::string error;              // why the first failed append failed
    vl_error_t code = VL_ERR_NONE;  // and what it was
    bool unavailable = false;       // the journal could not record them: nothing applied
    size_t first_failed = 0;        // the batch series of the first failed append
};

struct StoreCounts {
    uint32_t series = 0;
    uint64_t samples = 0;
    uint32_t max_series = 0;  // what the table can hold; 0 where not read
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

class Store {
  public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Creates the store: every series exposes its ring_capacity newest
    // samples (0: the library's default) and none older than retention_ms
    // before the newest time appended (0: no such bound). False with the
    // library's failure text in error.
    bool open(uint32_t max_series, uint32_t ring_capacity, std::string *error, int64_t retention_ms = 0);
    // Frees the store; later calls answer as the library does without one.
    void close();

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
    AppendCounts append_series(const std::vector<SeriesRecord> &series);
    // The one way in for appends: logs the batch (its times of 0 or less
    // resolved to now first), then makes every append of it in order. What
    // appends series of the server's own calls this (or append_series).
    AppendCounts append(AppendBatch &batch);
    // The stored samples of the series that every matcher selects (all
    // four types, a missing label matching the empty value), from start to
    // end (both included) in time order, each with its labels and __name__
    // sorted by name. False, with the reason, for a regular expression
    // that does not compile.
    bool read_series(const RemoteQuery &query, std::vector<SeriesRecord> *out, std::string *error);
    // Tells observer of every sample stored from now on (null: no one).
    void set_observer(const append_observer_t *observer);
    // Appends from now on go to the journal first (null: none).
    void set_journal(Journal *journal);
    // Runs fn with the store held alone: nothing reads or writes it meanwhile.
    void exclusive(const std::function<void(vorlume_db *)> &fn);
    // The same with the samples beside the table, for what loads both.
    void exclusive_with_history(const std::function<void(vorlume_db *, History *)> &fn);
    // Samples per series that the store exposes (--ring).
    uint32_t ring() const { return history_.keep(); }
    int64_t retention_ms() const { return history_.retention_ms(); }
    StoreCounts counts();

    // Runs read(db) under the shared lock, for readers of the series table
    // itself (the handle may be null once the store is closed). read must
    // not keep any pointer into the table.
    template <class F>
    auto read(F &&read) {
        std::shared_lock<RwLock> lock(lock_);
        return read(static_cast<const vorlume_db *>(db_));
    }
    // The same with the samples beside the table (the checkpoint's image).
    template <class F>
    auto read_with_history(F &&read) {
        std::shared_lock<RwLock> lock(lock_);
        return read(static_cast<const vorlume_db *>(db_), static_cast<const History &>(history_));
    }
    // Runs read(source) under the shared lock, with the query engine's read
    // interface over the store (series_source.h). read must not keep the
    // source or anything it lends beyond the call.
    template <class F>
    auto promql_read(F &&read) {
        std::shared_lock<RwLock> lock(lock_);
        StoreSeriesSource source(db_, labels_, &history_);
        return read(source);
    }
    // The query engine's way to the store: each read of a query holds the
    // shared lock for that read alone (a selection, a batch of series), so
    // writers get in between a query's reads.
    promql::SourceAccess &engine_access() { return access_; }
    // Bumped by every write: what read saw is current while it is unchanged.
    uint64_t generation() const { return generation_.load(); }

  private:
    static void on_sample(void *ctx, uint32_t index, const series_t *series, bool created, int64_t ts_ms,
                          double value);
    static void on_clear(void *ctx);

    RwLock lock_;  // shared by readers of db_, alone for writers
    vorlume_db *db_ = nullptr;
    History history_;                      // every series' samples; written under lock_ alone
    append_observer_t hook_{};             // the table's observer: the history, then observer_
    append_observer_t observer_{};         // the host's (Store::set_observer)
    uint64_t lost_ = 0;                    // samples replay could not hold for want of memory
    Journal *journal_ = nullptr;           // guarded by lock_ (written alone)
    LabelCache labels_;                    // every series' pairs; written under lock_ alone
    std::atomic<uint64_t> generation_{0};  // bumped by every write, under the lock alone
    ListingCache listings_;                // the label listings' answers
    class Access : public promql::SourceAccess {
      public:
        explicit Access(Store &store) : store_(store) {}
        void read(const std::function<void(promql::SeriesSource &)> &fn) override {
            store_.promql_read([&](StoreSeriesSource &source) { fn(source); });
        }

      private:
        Store &store_;
    } access_{*this};
};

}  // namespace vs

#endif
