// The one store of the server behind one mutex.
//
// The library is single-threaded per handle and keeps its answer texts in the
// handle (and its failure text process-wide), so every call runs under the
// lock and its answer is copied out before the lock is released. Nothing else
// happens under the lock: parsing requests and writing responses are done by
// the callers on their own copies.
//
// The complete label listings are expensive (they read back every series'
// labels) and change only when the store is written, so their answers are
// kept until the next ingestion: at most 4096 value listings and 16 MiB of
// them.
#ifndef VORLUME_SERVER_STORE_H
#define VORLUME_SERVER_STORE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct vorlume_db;

namespace vs {

struct IngestResult {
    int samples = -1;       // samples stored, or -1 when the document was refused
    int failed = 0;         // readings of the document that could not be stored
    std::string error;      // the library's failure text when samples is -1 or failed > 0
    bool unavailable = false;  // refused because the log could not be written
};

// Where accepted documents are recorded before the store applies them. Both
// calls come with the store's lock held, so records are in the order the
// store applied them.
class Journal {
  public:
    virtual ~Journal() = default;
    // Records a document and the time the store stamps it with; false (and
    // the reason) when it could not be recorded, and then it is not applied.
    virtual bool record(std::string_view document, int64_t ts_ms, std::string *why) = 0;
    // Takes back the last record: the store refused its document.
    virtual void retract() = 0;
};

struct StoreCounts {
    uint32_t series = 0;
    uint64_t samples = 0;
};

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

    // The library's answers. The empty text (never an answer of the
    // library) means the answer could not be built for want of memory.
    std::string query(const std::string &expr, int64_t time_ms);
    // start_ms <= end_ms and step_ms >= 1, as the library would read them.
    // Refused (empty, *too_many set) when the answer would hold more than
    // max_samples points: series selected times step times.
    std::string query_range(const std::string &expr, int64_t start_ms, int64_t end_ms,
                            int64_t step_ms, uint64_t max_samples, bool *too_many);
    // Every label name, and every value of one label, of all series: complete
    // and sorted answers (see catalog.h).
    std::string label_names();
    std::string label_values(const std::string &label);
    IngestResult ingest(const char *document, int64_t ts_ms);
    // Documents accepted from now on go to the journal first (null: none).
    void set_journal(Journal *journal);
    // Runs fn with the store held alone: nothing reads or writes it meanwhile.
    void exclusive(const std::function<void(vorlume_db *)> &fn);
    StoreCounts counts();

    // The newest sample of every series and the counters, read in one go.
    std::string newest_samples(StoreCounts *counts);

    // Runs read(db) under the lock, for readers of the series table itself
    // (the handle may be null once the store is closed). read must not keep
    // any pointer into the table.
    template <class F>
    auto read(F &&read) {
        std::lock_guard<std::mutex> lock(mu_);
        return read(static_cast<const vorlume_db *>(db_));
    }
    // Bumped by every write: what read saw is current while it is unchanged.
    uint64_t generation() const { return generation_.load(); }

  private:
    struct Cached {
        uint64_t generation;
        std::string text;
    };
    std::mutex mu_;                        // guards db_ and every library call
    vorlume_db *db_ = nullptr;
    Journal *journal_ = nullptr;           // guarded by mu_
    std::atomic<uint64_t> generation_{0};  // bumped by every write
    // The answer kept under key, or the one fetch() gives under the store's
    // lock, which is then kept until the next write.
    std::string cached_listing(const std::string &key, const std::function<std::string()> &fetch);

    std::mutex cache_mu_;                  // guards listings_
    std::unordered_map<std::string, Cached> listings_;
    size_t listings_bytes_ = 0;            // keys and texts held by listings_
};

}  // namespace vs

#endif
