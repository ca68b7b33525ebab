// Remote write out; see sender.h for the rules.
#include "remote/sender.h"
#include "storage/store.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "base/log.h"
#include "client/client.h"

namespace vs {

namespace {

using Clock = std::chrono::steady_clock;

// Forwards the store's samples to the remote-write receivers. RemoteWriter::on_sample turns each
// sample into an Entry and pushes it onto the ring of every Sender; a Sender's thread takes
// batches off its ring in run(), encodes each one and has deliver() post it until it is settled.
// mu_ guards the ring, the counters and the stop flags and is released during a request, so push()
// does not wait for a receiver. stop() works only after start(): it gives all senders one deadline
// first, then waits for them one by one.
constexpr int kLogIntervalSeconds = 60;
constexpr size_t kDetailMax = 256;  // bytes of a refusal's body kept for the log

// sent and refused both settle a batch; only retry keeps it in flight for another attempt.
enum class Outcome { sent, refused, retry };

// A line of what a receiver said, its line breaks flattened.
std::string one_line(std::string text) {
    // A line break in the body would split one log entry over several lines. Trailing blanks go as
    // well, so "bad\r\n" is logged as "bad".
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

// The queue, thread and counters of one receiver. Only its own thread encodes and posts, so the
// encoder's buffers need no lock.
class RemoteWriter::Sender {
  public:
    Sender(std::string url, size_t capacity, const SenderTimings &timings)
        : url_(std::move(url)), timings_(timings), ring_(capacity) {}

    // Destroying a joinable std::thread ends the process, hence the join when finish() has not
    // done it. No stop flag is set here, so a running thread must have been told to stop before.
    ~Sender() {
        if (thread_.joinable()) thread_.join();
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }

    // Called under the store's lock: never waits for the network.
    void push(const Entry &e) {
        std::lock_guard<std::mutex> lock(mu_);
        // When the ring is full the oldest entry makes room. With 3 slots, head_ 2 and size_ 3,
        // head_ wraps to 0 and size_ falls to 2, so the new entry goes to 0 + 2 = 2, the slot just
        // freed.
        if (size_ == ring_.size()) {
            head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
            size_--;
            dropped_++;
        }
        size_t at = head_ + size_;
        ring_[at >= ring_.size() ? at - ring_.size() : at] = e;
        size_++;
        // INT64_MIN means nothing was ever queued. This test must come before newest_queued_ is
        // raised, or first_queued_ would never be set.
        if (newest_queued_ == INT64_MIN) first_queued_ = e.ts_ms;
        if (e.ts_ms > newest_queued_) newest_queued_ = e.ts_ms;
        // The thread needs waking at two points: when the queue stops being empty, which starts
        // the batch_wait clock, and when a full batch is there. The pushes in between skip the
        // notify.
        if (size_ == 1) {
            first_waiting_ = Clock::now();
            cv_.notify_one();
        } else if (size_ == kBatchSamples) {
            cv_.notify_one();
        }
    }

    // Sets the flags without waiting, so that RemoteWriter::stop() can tell every sender before it
    // waits for the first; they then flush side by side within the same deadline.
    void begin_stop(Clock::time_point deadline) {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        deadline_ = deadline;
        cv_.notify_all();
    }

    // Waits for the queue to empty until the deadline, then gives up on
    // what is left and reports it.
    void finish(Clock::time_point deadline) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            // done_ comes from run() once it has nothing left to do. After the deadline abort_ is
            // what ends a backoff, and it is set under mu_ so that a thread between testing it and
            // going to sleep cannot miss the notify. Without it the join below could last as long
            // as the receiver is down.
            done_cv_.wait_until(lock, deadline, [this] { return done_; });
            abort_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mu_);
        // The thread is gone, so what still counts as queued or in flight was never confirmed. It
        // joins dropped_ but is logged apart: 5 dropped earlier and 3 left over read as 5 dropped
        // and 3 not sent, while counts() reports 8 dropped from then on.
        uint64_t unsent = size_ + in_flight_;
        dropped_ += unsent;
        size_ = 0;
        in_flight_ = 0;
        log_event(unsent > 0 ? LogLevel::warn : LogLevel::info,
                  "remote write to %s: %llu samples sent, %llu dropped, %llu refused; %llu not sent at shutdown",
                  url_.c_str(), (unsigned long long)sent_, (unsigned long long)(dropped_ - unsent),
                  (unsigned long long)failed_, (unsigned long long)unsent);
    }

    SenderCounts counts() {
        std::lock_guard<std::mutex> lock(mu_);
        SenderCounts c;
        c.url = url_;
        c.sent = sent_;
        c.dropped = dropped_;
        c.failed = failed_;
        c.retries = retries_;
        c.queued = size_ + in_flight_;
        // Before anything is sent, the lag is measured from the first sample.
        int64_t sent = newest_sent_ == INT64_MIN ? first_queued_ : newest_sent_;
        // Both times become doubles before the subtraction, which as int64_t could overflow on
        // extreme timestamps. A newest queued sample at 6000 ms and a newest sent one at 1000 ms
        // give a lag of 5 seconds.
        if (c.queued > 0 && newest_queued_ > sent)
            c.lag_seconds = (static_cast<double>(newest_queued_) - static_cast<double>(sent)) / 1000.0;
        return c;
    }

  private:
    void run() {
        std::vector<Entry> batch;
        batch.reserve(kBatchSamples);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                for (;;) {
                    // A plain stop leaves only when the queue is empty, so the rest is still sent;
                    // an abort leaves at once with entries in the ring, which finish() then
                    // counts.
                    if (abort_ || (stopping_ && size_ == 0)) {
                        done_ = true;
                        done_cv_.notify_all();
                        return;
                    }
                    // A full batch goes out at once, and so does any amount when stopping.
                    // Otherwise the thread sleeps until a push wakes it or batch_wait has passed,
                    // and each wakeup tests all conditions again, so a spurious one does no harm.
                    if (size_ >= kBatchSamples || (size_ > 0 && stopping_)) break;
                    if (size_ == 0) {
                        cv_.wait(lock);
                    } else if (cv_.wait_until(lock, first_waiting_ + timings_.batch_wait) ==
                               std::cv_status::timeout) {
                        break;
                    }
                }
                size_t n = std::min(size_, kBatchSamples);
                batch.clear();
                for (size_t i = 0; i < n; i++) {
                    batch.push_back(ring_[head_]);
                    head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
                }
                // The entries move from size_ to in_flight_ under one lock, so counts() always
                // finds them in one of the two.
                size_ -= n;
                in_flight_ = n;
                // Entries do not carry their arrival time, so those left behind start a new
                // batch_wait from now.
                if (size_ > 0) first_waiting_ = Clock::now();
            }
            deliver(batch);
        }
    }

    // One batch, tried until it is taken, refused, or the stop gives up.
    void deliver(const std::vector<Entry> &batch) {
        // Encoded once; every retry posts the same bytes.
        encode(batch);
        const std::string &body = body_;
        auto backoff = timings_.min_backoff;
        for (;;) {
            long status = 0;
            std::string detail;
            Outcome outcome = post(body, &status, &detail);
            std::unique_lock<std::mutex> lock(mu_);
            if (outcome == Outcome::sent) {
                sent_ += batch.size();
                // Samples of different series can be queued out of time order, so the newest of
                // the batch need not be its last.
                for (const Entry &e : batch) newest_sent_ = std::max(newest_sent_, e.ts_ms);
                in_flight_ = 0;
                return;
            }
            if (outcome == Outcome::refused) {
                failed_ += batch.size();
                in_flight_ = 0;
                log_limited(&last_refusal_log_, &refusals_unlogged_,
                            "refused a batch of " + std::to_string(batch.size()) + " samples with " +
                                std::to_string(status) + (detail.empty() ? "" : ": " + one_line(detail)));
                return;
            }
            retries_++;
            log_limited(&last_retry_log_, &retries_unlogged_, "failed (" + detail + "); retrying");
            if (abort_) return;  // in_flight_ is reported as not sent
            // The wait is drawn from the upper half of the backoff: 25 to 50 ms for 50 ms, then 50
            // to 100 ms, doubling up to max_backoff. This keeps senders that failed together from
            // retrying together.
            std::uniform_int_distribution<int64_t> jitter(backoff.count() / 2, backoff.count());
            auto wait = std::chrono::milliseconds(jitter(rng_));
            auto until = Clock::now() + wait;
            // A wait begun while stopping ends at the deadline at the latest; one begun earlier is
            // cut short when finish() sets abort_.
            if (stopping_) until = std::min(until, deadline_);
            cv_.wait_until(lock, until, [this] { return abort_.load(); });
            if (abort_) return;
            backoff = std::min(backoff * 2, timings_.max_backoff);
        }
    }

    // Logs at most once a minute per kind; the events held back are counted
    // in the next line.
    void log_limited(long long *last, uint64_t *unlogged, const std::string &what) {
        if (!log_due(last, kLogIntervalSeconds)) {
            (*unlogged)++;
            return;
        }
        if (*unlogged > 0)
            log_event(LogLevel::warn, "remote write to %s %s (and %llu times since the last report)", url_.c_str(),
                      what.c_str(), (unsigned long long)*unlogged);
        else log_event(LogLevel::warn, "remote write to %s %s", url_.c_str(), what.c_str());
        *unlogged = 0;
    }

    // The batch as a WriteRequest into body_: the samples of each series
    // together, series in order of first appearance, samples in queue order.
    void encode(const std::vector<Entry> &batch) {
        group_.clear();
        order_.resize(batch.size());
        batch_stamp_++;
        for (const Entry &e : batch) {
            uint32_t id = e.series->id;
            if (id >= slot_.size()) {
                slot_.resize(id + 1);
                stamp_.resize(id + 1, 0);
            }
            // A stamp from an older batch marks slot_[id] as out of date, which saves clearing
            // slot_ for every batch. batch_stamp_ is raised before its first use, so the zeros of
            // new stamps never match.
            if (stamp_[id] != batch_stamp_) {
                stamp_[id] = batch_stamp_;
                slot_[id] = static_cast<uint32_t>(group_.size());
                group_.push_back({e.series, 0, 0});
            }
            group_[slot_[id]].count++;
        }
        // Counts become start positions, and count then starts again as a write cursor. For
        // samples A1 B1 A2 the groups are A with 2 and B with 1, starting at 0 and 2, so order_
        // becomes A1 A2 B1.
        size_t at = 0;
        for (Group &g : group_) {
            g.start = at;
            at += g.count;
            g.count = 0;
        }
        for (const Entry &e : batch) {
            Group &g = group_[slot_[e.series->id]];
            order_[g.start + g.count++] = RemoteSample{e.ts_ms, e.value};
        }
        raw_.clear();
        for (const Group &g : group_) append_timeseries(&raw_, g.series->wire_labels, &order_[g.start], g.count);
        snappy_block(raw_, &body_);
    }

    Outcome post(const std::string &body, long *status, std::string *detail) {
        HttpPost request;
        request.url = url_;
        request.headers = {"Content-Type: application/x-protobuf", "Content-Encoding: snappy",
                           "X-Prometheus-Remote-Write-Version: 0.1.0"};
        request.body = body;
        request.timeout = timings_.request_timeout;
        request.keep = kDetailMax;
        request.abort = &abort_;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // While stopping, a request may last no longer than what is left until the deadline.
            // Past it the difference is zero or negative, hence the floor of 1 ms.
            if (stopping_)
                request.timeout = std::max(
                    std::chrono::milliseconds(1),
                    std::min(request.timeout,
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now())));
        }
        HttpAnswer answer;
        if (!client_.post(request, &answer)) {
            *detail = answer.error;
            return Outcome::retry;
        }
        *status = answer.status;
        *detail = std::move(answer.body);
        if (*status >= 200 && *status < 300) return Outcome::sent;
        if (*status >= 500) {
            *detail = "status " + std::to_string(*status);
            return Outcome::retry;
        }
        // Whatever is neither 2xx nor 5xx lands here, a 429 or a 3xx included, and such a batch is
        // not tried again.
        return Outcome::refused;
    }

    const std::string url_;
    const SenderTimings timings_;
    std::thread thread_;
    HttpClient client_;  // the sender thread's alone
    std::minstd_rand rng_{std::random_device{}()};
    // The encoder's buffers, kept from batch to batch.
    struct Group {
        const SeriesRecord *series;
        size_t start, count;
    };
    std::vector<Group> group_;
    std::vector<uint32_t> slot_;   // by record id: its group in this batch
    std::vector<uint64_t> stamp_;  // by record id: the batch that last saw it
    uint64_t batch_stamp_ = 0;
    std::vector<RemoteSample> order_;
    std::string raw_, body_;

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_, done_cv_;
    std::vector<Entry> ring_;  // the queue: size_ entries from head_
    size_t head_ = 0, size_ = 0;
    size_t in_flight_ = 0;  // entries of the batch being delivered
    Clock::time_point first_waiting_;
    bool stopping_ = false, done_ = false;
    // Atomic because the request in post() holds its address and runs without mu_.
    std::atomic<bool> abort_{false};
    Clock::time_point deadline_;
    uint64_t sent_ = 0, dropped_ = 0, failed_ = 0, retries_ = 0;
    int64_t newest_queued_ = INT64_MIN, newest_sent_ = INT64_MIN, first_queued_ = 0;
    long long last_refusal_log_ = 0, last_retry_log_ = 0;
    uint64_t refusals_unlogged_ = 0, retries_unlogged_ = 0;
};

RemoteWriter::RemoteWriter(const std::vector<std::string> &urls, size_t queue_samples,
                           const SenderTimings &timings)
    : hook_(SampleObserver{on_sample, on_clear, this}) {
    for (const std::string &url : urls) senders_.push_back(std::make_unique<Sender>(url, queue_samples, timings));
}

// Without an earlier stop() the queue gets no time to flush, as the deadline is now. The senders
// go while records_ still exists, since their entries point into it.
RemoteWriter::~RemoteWriter() {
    if (running_) stop(std::chrono::milliseconds(0));
    senders_.clear();
}

void RemoteWriter::start() {
    for (auto &s : senders_) s->start();
    running_ = true;
}

void RemoteWriter::stop(std::chrono::milliseconds flush) {
    if (!running_) return;
    running_ = false;
    Clock::time_point deadline = Clock::now() + flush;
    for (auto &s : senders_) s->begin_stop(deadline);
    for (auto &s : senders_) s->finish(deadline);
}

std::vector<SenderCounts> RemoteWriter::counts() const {
    std::vector<SenderCounts> out;
    for (const auto &s : senders_) out.push_back(s->counts());
    return out;
}

void RemoteWriter::on_sample(void *ctx, uint32_t index, ObservedSeries series, bool created, int64_t ts_ms,
                             double value) {
    auto *w = static_cast<RemoteWriter *>(ctx);
    if (index >= w->by_index_.size()) w->by_index_.resize(index + 1, nullptr);
    // A created series gets a new record even when its index was used before, so entries already
    // queued keep the old series' labels. An empty slot, as after on_clear, gets one too. Ids
    // count up without gaps, which lets encode() use them as vector positions.
    if (created || !w->by_index_[index]) {
        w->records_.push_back(
            SeriesRecord{static_cast<uint32_t>(w->records_.size()), encode_labels(series.labels())});
        w->by_index_[index] = &w->records_.back();
    }
    Entry e{w->by_index_[index], ts_ms, value};
    for (auto &s : w->senders_) s->push(e);
}

// Only the index is emptied; records_ stays, because queued entries still point into it.
void RemoteWriter::on_clear(void *ctx) { static_cast<RemoteWriter *>(ctx)->by_index_.clear(); }

}  // namespace vs
