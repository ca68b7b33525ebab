// The files of a data directory, as bytes: log segments and checkpoints.
// Nothing here touches the disk, so the readers can be fuzzed on their own.
//
// A log segment is a header and records, appended and never rewritten:
//   header  "VORLWAL1", u32 version, u32 max_series, u32 ring, u32 zero,
//           u64 sequence, u32 CRC-32C of the 32 bytes before it, u32 zero
//   record  u32 payload length, u32 CRC-32C of the length's 4 bytes and the
//           payload, payload: i64 timestamp (ms) and a snapshot document
// Each record is one accepted snapshot document with the timestamp the store
// stamped it with, so replaying the records in order into an empty store of
// the same limits rebuilds exactly the same store. A record whose document
// begins with a NUL byte, which no accepted document can, holds appends
// instead (remote write in), and its timestamp is 0:
//   appends  "\0", then per series: u32 name length, name, u32 labels length,
//            labels text (as given to the append), u32 sample count, then
//            per sample i64 timestamp (ms) and u64 value bits
//
// A checkpoint is written once, whole:
//   header  "VORLCKP1", u32 version, u32 max_series, u32 ring, u32 zero,
//           u64 sequence of the first log segment after it, u64 image length
//   body    the store's image (src/image.cpp), then a u32 CRC-32C of
//           everything before it
// All integers are little-endian.
#ifndef VORLUME_SERVER_WAL_H
#define VORLUME_SERVER_WAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct vorlume_db;

namespace vs {

uint32_t crc32c(const void *data, size_t n, uint32_t crc = 0);

struct FileLimits {
    uint32_t max_series = 0;
    uint32_t ring = 0;
    bool operator==(const FileLimits &) const = default;
};

constexpr size_t kSegmentHeaderSize = 40;
constexpr size_t kRecordHeaderSize = 8;
constexpr size_t kCheckpointHeaderSize = 40;
// A larger length is damage, never a record: the server refuses bodies long
// before this.
constexpr uint32_t kMaxRecordPayload = 1u << 31;

std::string segment_header(FileLimits limits, uint64_t seq);
// Appends one record holding the document and its timestamp to out.
void append_record(std::string *out, int64_t ts_ms, std::string_view document);

// Adds one series' samples to an appends record (begun when out is empty).
// Each series is followed by its `samples` put_appends_sample calls.
void put_appends_series(std::string *out, std::string_view name, std::string_view labels, uint32_t samples);
void put_appends_sample(std::string *out, int64_t ts_ms, double value);
inline bool is_appends(std::string_view document) { return !document.empty() && document[0] == '\0'; }
// Replays an appends record into the store; false when it is malformed
// (what came before the damage is applied).
bool apply_appends(vorlume_db *db, std::string_view record);

// What a header says; false when it is not one (short, wrong magic, version
// or CRC).
bool read_segment_header(std::string_view data, FileLimits *limits, uint64_t *seq);
bool read_checkpoint_header(std::string_view data, FileLimits *limits, uint64_t *seq);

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
    uint64_t records = 0;  // sound records handed to the callback
};

// Walks the records of a segment whose header was read, calling
// apply(ts_ms, document) for each sound one, in order.
template <typename Apply>
ScanResult scan_segment(std::string_view data, Apply &&apply);

// The checkpoint of a store with its header; empty when out of memory.
std::string encode_checkpoint(const vorlume_db *db, FileLimits limits, uint64_t seq);
// Loads a checkpoint into an empty store of its limits. False with the
// reason in why (the store left empty) when the file is damaged.
bool decode_checkpoint(std::string_view data, vorlume_db *db, std::string *why);

// ----------------------------------------------------------------- details

uint32_t load_u32(const char *p);
uint64_t load_u64(const char *p);
bool record_at(std::string_view data, size_t pos, size_t *next, int64_t *ts_ms, std::string_view *doc);

template <typename Apply>
ScanResult scan_segment(std::string_view data, Apply &&apply) {
    ScanResult r;
    size_t pos = kSegmentHeaderSize;
    r.good = pos;
    while (pos < data.size()) {
        size_t next;
        int64_t ts;
        std::string_view doc;
        if (!record_at(data, pos, &next, &ts, &doc)) {
            bool zeros = data.find_first_not_of('\0', pos) == std::string_view::npos;
            bool cut = false;
            if (data.size() - pos < kRecordHeaderSize) {
                cut = true;
            } else {
                uint64_t len = load_u32(data.data() + pos);
                cut = len <= kMaxRecordPayload && pos + kRecordHeaderSize + len >= data.size();
            }
            r.end = zeros || cut ? ScanEnd::torn : ScanEnd::corrupt;
            return r;
        }
        apply(ts, doc);
        r.records++;
        pos = next;
        r.good = pos;
    }
    return r;
}

}  // namespace vs

#endif
