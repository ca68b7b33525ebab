// Every series' samples, in compressed chunks (chunk.h), held beside the
// library's series table and indexed by a series' place in it. The table
// keeps identities and the label index with rings of one sample; the
// history is here.
//
// A series holds its chunks oldest first, each of up to kChunkSamples
// samples in the order they were appended; the last is the head, appended
// to in place (its buffer grows by doubling and is trimmed to its bytes
// when the next chunk begins). Memory follows the samples held: about 2
// bits a sample for a constant series, a few bytes for a counter, plus 32
// bytes a chunk and 64 and the tail's 384 (below) a series.
//
// The bound: a series exposes exactly its `keep` newest appended samples
// (--ring), as a ring of that size would; whole oldest chunks are dropped
// once the others hold keep without them, so a series holds fewer than
// keep + kChunkSamples samples, and never more than
// ceil(keep / kChunkSamples) + 1 chunks. With a time retention set, a
// sample older than the newest time appended to the store minus the
// retention is no longer read, and a chunk wholly older is dropped at the
// next append to its series.
//
// Readers see samples in time order; of samples with one time, the one
// appended last; the newest by time is the last appended while the
// exposed samples are in time order. This is what the ring's readers
// answered, to the bit.
//
// Appends: prepare(ref) first takes the memory the append can need (it
// alone can fail), then append(ref, ...) cannot fail. Writers hold the
// store's lock alone; readers share it.
#ifndef VORLUME_SERVER_STORAGE_HISTORY_H
#define VORLUME_SERVER_STORAGE_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "promql/engine.h"
#include "storage/chunk.h"

namespace vs {

struct Chunk {
    uint8_t *data = nullptr;  // bytes of bits and kReadSlack more
    int64_t min_t = 0, max_t = 0;
    uint16_t count = 0;
    uint16_t bytes = 0;
    bool sorted = true;  // times never decrease in append order
};

// The newest samples of a series are also kept as they came, in a ring of
// this many: the window a dashboard reads (an instant rate over 5 minutes
// of 15-second samples reads 21) is then bisected and copied, as the ring
// store read it, rather than decoded from its chunk's start. 384 bytes a
// series.
constexpr uint32_t kTailSamples = 24;

struct SeriesHistory {
    Chunk *chunks = nullptr;         // n of cap, oldest first; the last is the head
    uint8_t *spare = nullptr;        // the next head's buffer, taken by prepare
    promql::Sample *tail = nullptr;  // kTailSamples, the newest appended at tail_at
    uint32_t tail_at = 0, tail_count = 0;
    uint32_t held = 0;  // samples in the chunks
    uint32_t n = 0, cap = 0;
    uint16_t head_cap = 0;   // bytes of the head's buffer
    uint16_t spare_cap = 0;  // and of the next head's
    ChunkState head;         // the writer's state of the head
};

struct HistoryFigures {
    uint64_t samples = 0;  // exposed
    uint64_t held = 0;     // in chunks, exposed or not
    uint64_t chunks = 0;
    uint64_t bytes = 0;  // of the chunks' bits and records, and the series records
};

class History {
  public:
    History() = default;
    ~History() { close(); }
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    // keep: the newest samples every series exposes; retention_ms: 0 for
    // none, else the age beyond which samples are not read.
    void open(uint32_t max_series, uint32_t keep, int64_t retention_ms);
    void close();
    // Every series dropped (the table was cleared).
    void clear();
    uint32_t keep() const { return keep_; }
    int64_t retention_ms() const { return retention_ms_; }

    // Takes what one more append to ref needs; false when memory is short
    // (nothing then changes). Most appends find it taken: the head has room.
    bool prepare(uint32_t ref) { return (ref < size_ && has_room(series_[ref])) || take_room(ref); }
    // Appends after a prepare of the same ref.
    void append(uint32_t ref, int64_t t, double v);
    // Both: prepare, then append; false (nothing changed) when memory is short.
    bool add(uint32_t ref, int64_t t, double v);

    // The exposed samples with mint <= t <= maxt, appended to *out in time
    // order (equal times: the last appended).
    void samples(uint32_t ref, int64_t mint, int64_t maxt, std::vector<promql::Sample> *out) const;
    bool has_sample(uint32_t ref, int64_t mint, int64_t maxt) const;
    bool newest(uint32_t ref, promql::Sample *out) const;
    // Exposed samples, and their least and greatest times (false for none).
    uint32_t exposed(uint32_t ref) const;
    uint32_t chunks(uint32_t ref) const { return ref < size_ ? series_[ref].n : 0; }
    bool bounds(uint32_t ref, int64_t *min_t, int64_t *max_t) const;
    HistoryFigures figures() const;
    // The newest time appended to any series (the retention's reference).
    int64_t newest_time() const { return newest_t_; }

    // The chunks of series 0..series_count-1 appended to *out: per series
    // u32 chunks, then per chunk u16 samples, u16 bytes, the bytes.
    void encode(uint32_t series_count, std::string *out) const;
    // Reads what encode wrote into an empty history (series 0..count-1),
    // every chunk read through and taken as it is (the bound and the
    // retention applied as appends would); false with the reason.
    bool decode(std::string_view data, uint32_t series_count, std::string *why);

  private:
    static bool has_room(const SeriesHistory &s) {
        return s.n > 0 && s.tail && s.head.count < kChunkSamples &&
               s.head.bit_len / 8 + kMaxSampleBytes + kReadSlack <= s.head_cap;
    }
    bool take_room(uint32_t ref);                            // prepare when the head lacks room
    inline void put(SeriesHistory &s, int64_t t, double v);  // append's work
    // One chunk of a checkpoint appended to ref as it is, once its bits read
    // as the writer leaves them (false with the reason; nothing changed).
    bool adopt(uint32_t ref, const uint8_t *bits, uint32_t bytes, uint32_t count, std::string *why);
    // Position of the first exposed sample in chunk 0.
    uint32_t skip(const SeriesHistory &s) const { return s.held > keep_ ? s.held - keep_ : 0; }
    int64_t oldest_time() const;  // INT64_MIN without a retention
    bool in_order(const SeriesHistory &s) const;
    // Reads the window from the tail when it holds every exposed sample of
    // it (the series in time order); false when the chunks must be read.
    bool from_tail(const SeriesHistory &s, int64_t mint, int64_t maxt, std::vector<promql::Sample> *out) const;
    uint32_t tail_size() const { return keep_ < kTailSamples ? keep_ : kTailSamples; }
    // Every exposed sample in append order, through fn(t, v).
    template <class F>
    void walk(const SeriesHistory &s, F &&fn) const;
    void drop_oldest(SeriesHistory *s);

    SeriesHistory *series_ = nullptr;
    uint32_t size_ = 0, cap_ = 0, max_series_ = 0;
    uint32_t keep_ = 1;
    int64_t retention_ms_ = 0;
    int64_t newest_t_ = INT64_MIN;
};

}  // namespace vs

#endif
