// The files of a data directory, as bytes: log segments, their records and
// checkpoints. Every record is written, read and replayed here and nowhere
// else; nothing here touches the disk, so the readers can be fuzzed alone.
//
// A log segment is a header and records, appended and never rewritten:
//   header  "VORLWAL1", u32 version (3; segments of versions 1 and 2 are
//           still read), u32 max_series, u32 ring, u32 zero, u64 sequence,
//           u32 CRC-32C of the 32 bytes before it, u32 zero
//   record  u32 payload length, u32 CRC-32C of the length's 4 bytes, the
//           kind byte and the payload, u8 kind, the payload
// Kinds of record:
//   1 series   u32 number of the first series, then per series: u32 name
//              length, name, then its labels: u32 labels length and the
//              labels text of a document's reading, or u32 0x80000000 | the
//              number of pairs and per pair u32 key length, key, u32 value
//              length, value (a whole series' pairs, as its append took
//              them; version 2 has texts only); they are numbered first,
//              first + 1, ... for the samples records after them in the
//              segment (a number defined again names the new series from
//              there on)
//   2 samples  u32 count, then per sample: varint series number, varint
//              zigzag of its time minus the time before it in the record
//              (the first's minus 0), u64 value bits
// Varints are LEB128 (7 bits a byte, low bits first, the high bit set on
// every byte but the last); zigzag maps 0, -1, 1, -2, ... to 0, 1, 2, 3, ....
//
// The records are the appends the store made, in its order, with the times
// it resolved (ms since the epoch, never 0 or less) and the texts exactly as
// its append took them: replayed in order into the store as its checkpoint
// left it, they rebuild the same samples to the bit. A document is logged as
// the appends it makes, never as its text, so nothing in replay depends on
// the clock or on reading the document again. Series are numbered anew in
// each segment, so a segment reads on its own.
//
// Version 1 records (still replayed): u32 payload length, u32 CRC-32C of the
// length's 4 bytes and the payload; the payload is an i64 time (ms) and a
// snapshot document, or, when the document part begins with a NUL byte,
// appends: per series u32 name length, name, u32 labels length, labels,
// u32 sample count, then per sample i64 time and u64 value bits.
//
// A checkpoint is written once, whole:
//   header  "VORLCKP1", u32 version (2), u32 max_series, u32 ring, u32 zero,
//           u64 sequence of the first log segment after it, u64 image length
//   body    the store's image (src/image.cpp): the series table, its rings
//           of one sample; u64 length of the samples, the samples: every
//           series' chunks (History::encode); then a u32 CRC-32C of
//           everything before it
// A version 1 checkpoint (still read) has no samples section: its image's
// rings of `ring` samples hold them, and they are moved into chunks.
// All integers are little-endian.
#ifndef VORLUME_SERVER_STORAGE_WAL_H
#define VORLUME_SERVER_STORAGE_WAL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/history.h"
#include "storage/records.h"

struct vorlume_db;

namespace vs {

uint32_t crc32c(const void *data, size_t n, uint32_t crc = 0);

struct FileLimits {
    uint32_t max_series = 0;
    uint32_t ring = 0;
    bool operator==(const FileLimits &) const = default;
};

constexpr size_t kSegmentHeaderSize = 40;
constexpr size_t kCheckpointHeaderSize = 40;
constexpr uint32_t kSegmentVersion = 3;
// A larger length is damage, never a record: the server refuses bodies long
// before this, and splits its own records far below it.
constexpr uint32_t kMaxRecordPayload = 1u << 31;
// Sequence numbers above this are refused: a real directory reaches it only
// after millions of years of checkpoints, and a number near 2^64 would make
// the next one wrap.
constexpr uint64_t kMaxSequence = uint64_t{1} << 48;

enum class RecordKind : uint8_t {
    series = 1,
    samples = 2,
    // Version 1 only, told apart by their payload.
    document = 0x81,
    appends = 0x82,
};

std::string segment_header(FileLimits limits, uint64_t seq);

// Turns the store's appends into the records of one segment. Keeps the
// numbers of the series it defined (a bounded table: when a batch would
// overflow it, numbering starts again at 0), so a series' texts are written
// once per segment and each sample costs a few bytes beside its value.
class LogEncoder {
  public:
    explicit LogEncoder(uint32_t max_series);
    // Appends the records of batch to out.
    void encode(const AppendBatch &batch, std::string *out);
    // Forgets every number: for a segment whose last records may not have
    // reached the file.
    void reset();

  private:
    std::unordered_map<std::string, uint32_t> numbers_;
    size_t max_numbers_;
    size_t key_bytes_ = 0;
    uint32_t next_ = 0;
    std::string key_;
    std::vector<uint32_t> batch_numbers_;
    // The series at each place of the batches before, numbered in the
    // numbering of generation (one per reset).
    struct Last {
        std::string key;
        uint32_t number = 0;
        uint64_t generation = 0;
    };
    std::vector<Last> last_;
    uint64_t generation_ = 1;
};

// What a header says; false when it is not one (short, wrong magic, version
// or CRC).
bool read_segment_header(std::string_view data, FileLimits *limits, uint64_t *seq, uint32_t *version);
bool read_checkpoint_header(std::string_view data, FileLimits *limits, uint64_t *seq);
bool read_checkpoint_header(std::string_view data, FileLimits *limits, uint64_t *seq, uint32_t *version);

// How a scan of a segment ended.
enum class ScanEnd {
    clean,    // every byte after the header is a whole, sound record
    torn,     // the records stop at `good` with a record cut short by the end
              // of the file, or with nothing but zero bytes after it
    corrupt,  // a damaged record at `good` with more data after it
};

struct ScanResult {
    ScanEnd end = ScanEnd::clean;
    size_t good = 0;       // bytes of header and sound records
    uint64_t records = 0;  // sound records
    // Replay only: sound records whose contents do not read (written by
    // something else than this server); what they held before that is
    // applied, and replay goes on after them.
    uint64_t unreadable = 0;
    size_t first_unreadable = 0;  // byte offset of the first of them
    uint64_t samples = 0;         // appends replayed
};

// Walks the records of a segment of that version (its header read) up to
// the first damage, calling apply(kind, payload, offset) for each sound one.
// Whether the rest of the file after the damage is zeros is asked of
// zeros_after(pos), so that a caller can answer it without reading holes.
template <typename Apply, typename ZerosAfter>
ScanResult scan_segment(std::string_view data, uint32_t version, Apply &&apply, ZerosAfter &&zeros_after);

// Replays the records of a segment into the store (its lock held).
// zeros_after(pos) as for scan_segment; unset, the bytes are looked at.
ScanResult replay_segment(std::string_view data, uint32_t version, vorlume_db *db,
                          const std::function<bool(size_t)> &zeros_after = {});

// The largest checkpoint file a store of these limits can write.
uint64_t checkpoint_bound(FileLimits limits);
// The checkpoint of a store and its samples with its header; empty when
// out of memory.
std::string encode_checkpoint(const vorlume_db *db, const History &history, FileLimits limits, uint64_t seq);
// Loads a checkpoint into an empty store (a table with rings of one) and
// history of its limits. False with the reason in why (both left empty)
// when the file is damaged.
bool decode_checkpoint(std::string_view data, vorlume_db *db, History *history, std::string *why);

// ----------------------------------------------------------------- details

uint32_t load_u32(const char *p);
uint64_t load_u64(const char *p);
// The record at pos: false when none reads there.
bool record_at(std::string_view data, size_t pos, uint32_t version, size_t *next, RecordKind *kind,
               std::string_view *payload);
// The length field of the record at pos (enough bytes must be there).
uint64_t record_length(std::string_view data, size_t pos, uint32_t version);
size_t record_header_size(uint32_t version);

template <typename Apply, typename ZerosAfter>
ScanResult scan_segment(std::string_view data, uint32_t version, Apply &&apply, ZerosAfter &&zeros_after) {
    ScanResult r;
    size_t pos = kSegmentHeaderSize;
    r.good = pos;
    const size_t header = record_header_size(version);
    while (pos < data.size()) {
        size_t next;
        RecordKind kind;
        std::string_view payload;
        if (!record_at(data, pos, version, &next, &kind, &payload)) {
            bool cut = false;
            if (data.size() - pos < header) {
                cut = true;
            } else {
                const uint64_t len = record_length(data, pos, version);
                cut = len <= kMaxRecordPayload && pos + header + len >= data.size();
            }
            r.end = cut || zeros_after(pos) ? ScanEnd::torn : ScanEnd::corrupt;
            return r;
        }
        apply(kind, payload, pos);
        r.records++;
        pos = next;
        r.good = pos;
    }
    return r;
}

}  // namespace vs

#endif
