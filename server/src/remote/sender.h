// Remote write out: every sample the store takes is forwarded to one or more
// remote-write receivers (protocol 1.0: a snappy-compressed protobuf
// WriteRequest per POST), each from a thread of its own over an HTTP client (client/client.h).
//
// The store's append observer puts each sample on every receiver's queue,
// under the store's lock and without waiting for anything: a queue holds at
// most a fixed number of samples, and when it is full the oldest one is
// dropped and counted. A receiver's thread takes batches of up to
// kBatchSamples, or whatever has waited a second; it retries a batch after
// a network error or a 5xx with capped exponential backoff and jitter, and
// drops a batch that gets a 4xx (counted, logged at most once a minute).
// Delivery is at least once while the queue holds: a retried batch may have
// been taken the first time.
//
// Series labels are kept once per series, encoded for the wire on its first
// sample: the store's labels and __name__, sorted. Queue entries name their series by
// that record, so a clear of the store loses no queued sample.
#ifndef VORLUME_SERVER_REMOTE_SENDER_H
#define VORLUME_SERVER_REMOTE_SENDER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/remote.h"
#include "storage/observer.h"

namespace vs {

constexpr size_t kBatchSamples = 2000;
constexpr auto kBatchWait = std::chrono::seconds(1);

// What one receiver's sender has done.
struct SenderCounts {
    std::string url;
    uint64_t sent = 0;       // samples the receiver took (2xx)
    uint64_t dropped = 0;    // pushed out of a full queue, or left at shutdown
    uint64_t failed = 0;     // in batches the receiver refused (4xx)
    uint64_t retries = 0;    // attempts that are to be made again
    uint64_t queued = 0;     // waiting now, the batch in flight included
    double lag_seconds = 0;  // newest sample queued minus newest sample sent
};

struct SenderTimings {
    std::chrono::milliseconds batch_wait = kBatchWait;
    std::chrono::milliseconds min_backoff{50};
    std::chrono::milliseconds max_backoff{5000};
    std::chrono::milliseconds request_timeout{10000};
};

class RemoteWriter {
  public:
    // One sender per URL, each with a queue of queue_samples.
    RemoteWriter(const std::vector<std::string> &urls, size_t queue_samples, const SenderTimings &timings = {});
    ~RemoteWriter();
    RemoteWriter(const RemoteWriter &) = delete;
    RemoteWriter &operator=(const RemoteWriter &) = delete;

    // The observer to hand to the store; valid while this object lives.
    const append_observer_t *observer() const { return hook_.get(); }

    void start();
    // Sends what is queued for at most flush, then stops every thread and
    // writes one line per receiver with what it could not send to stderr.
    void stop(std::chrono::milliseconds flush);

    std::vector<SenderCounts> counts() const;

  private:
    struct SeriesRecord {
        uint32_t id;              // its place in records_
        std::string wire_labels;  // the Label fields of its TimeSeries
    };
    struct Entry {
        const SeriesRecord *series;
        int64_t ts_ms;
        double value;
    };
    class Sender;

    static void on_sample(void *ctx, uint32_t index, ObservedSeries series, bool created, int64_t ts_ms,
                          double value);
    static void on_clear(void *ctx);

    ObserverHook hook_;
    // Touched only by the observer, which runs under the store's lock; the
    // records never move, and the senders read them without a lock.
    std::vector<const SeriesRecord *> by_index_;
    std::deque<SeriesRecord> records_;
    std::vector<std::unique_ptr<Sender>> senders_;
    bool running_ = false;
};

}  // namespace vs

#endif
