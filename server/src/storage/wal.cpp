// Encoding, reading and replay of log records, segments and checkpoints;
// see wal.h for the layouts.
#include "storage/wal.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "internal.h"
#include "vorlume.h"

namespace vs {

namespace {

// Both magics are exactly eight bytes with no NUL after them, so they are written and compared by
// length, never as C strings.
constexpr char kSegmentMagic[8] = {'V', 'O', 'R', 'L', 'W', 'A', 'L', '1'};
constexpr char kCheckpointMagic[8] = {'V', 'O', 'R', 'L', 'C', 'K', 'P', '1'};
constexpr uint32_t kCheckpointVersion = 2;

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum the
// SSE 4.2 crc32 instruction computes; a table of 8 x 256 entries does it
// eight bytes a step where that instruction is missing.
struct Crc32cTable {
    uint32_t t[8][256];
    // t[0] holds the CRC step for one byte; t[k][i] is t[k-1][i] carried over one more zero byte.
    // The second pass looks up arbitrary entries of t[0], so t[0] has to be complete before it
    // starts.
    Crc32cTable() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            // 0u - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial
            // goes in without a branch.
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; i++)
            for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

// Works on the raw CRC state, as crc32c_sse42 does: crc32c inverts it before and after, so the two
// give the same result and either can be chosen.
uint32_t crc32c_table(const uint8_t *p, size_t n, uint32_t c) {
    static const Crc32cTable table;
    const auto &t = table.t;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        // The state so far is folded into the low four bytes of w, then each byte is looked up by
        // how many bytes come after it: the lowest in t[7], because seven follow, the highest in
        // t[0].
        w ^= c;
        c = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
            t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return c;
}

#if defined(__x86_64__)
// The attribute allows SSE 4.2 instructions in this function alone, so the rest of the file still
// runs on processors without them. It must be called only after crc32c's check of the processor.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const uint8_t *p, size_t n, uint32_t c) {
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c64 = _mm_crc32_u64(c64, w);
        p += 8;
        n -= 8;
    }
    c = static_cast<uint32_t>(c64);
    while (n--) c = _mm_crc32_u8(c, *p++);
    return c;
}
#endif

// Shifts write the low byte first whatever the host's byte order, which is what load_u32 and
// load_u64 expect.
void put_u32(std::string *out, uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; i++) b[i] = static_cast<char>(v >> (8 * i));
    out->append(b, 4);
}

void put_u64(std::string *out, uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<char>(v >> (8 * i));
    out->append(b, 8);
}

// Seven bits a byte, lowest first, the top bit set on every byte but the last: 300 becomes 0xAC
// 0x02. A full 64-bit value takes ten bytes, the size of b.
void put_varint(std::string *out, uint64_t v) {
    char b[10];
    size_t n = 0;
    while (v >= 0x80) {
        b[n++] = static_cast<char>(v | 0x80);
        v >>= 7;
    }
    b[n++] = static_cast<char>(v);
    out->append(b, n);
}

// Folds the sign into the low bit, so that small steps back stay as short as small steps forward:
// 0, -1, 1, -2 become 0, 1, 2, 3.
uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ (v < 0 ? ~uint64_t{0} : 0); }
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// The 32 bytes shared by both headers: magic, version, limits, sequence.
void put_header(std::string *out, const char *magic, uint32_t version, FileLimits limits, uint64_t seq) {
    // read_header and the version checks load these fields by fixed offset: version at 12 - 4 = 8,
    // max_series at 12, ring at 16, a zero word at 20 and seq at 24. Moving one breaks every
    // reader.
    out->append(magic, 8);
    put_u32(out, version);
    put_u32(out, limits.max_series);
    put_u32(out, limits.ring);
    put_u32(out, 0);
    put_u64(out, seq);
}

// size is the caller's whole header, not just the shared 32 bytes, so after true the caller may
// read its own fields behind them without another length check. The version is left for the caller
// to judge.
bool read_header(std::string_view data, const char *magic, size_t size, FileLimits *limits, uint64_t *seq) {
    if (data.size() < size || memcmp(data.data(), magic, 8) != 0) return false;
    limits->max_series = load_u32(data.data() + 12);
    limits->ring = load_u32(data.data() + 16);
    *seq = load_u64(data.data() + 24);
    return true;
}

// A record of this version is begun at out's end; finish_record fills in
// its length and CRC once the payload is in place.
constexpr size_t kRecordHeader = 9;
constexpr size_t kRecordHeaderV1 = 8;

// Returns an offset and not a pointer, because out may move in memory while the payload is
// appended. The eight zero bytes keep the place of the length and the CRC.
size_t begin_record(std::string *out, RecordKind kind) {
    const size_t start = out->size();
    out->append(8, '\0');
    out->push_back(static_cast<char>(kind));
    return start;
}

void finish_record(std::string *out, size_t start) {
    // Counts the payload alone; the kind byte belongs to the header.
    const uint32_t len = static_cast<uint32_t>(out->size() - start - kRecordHeader);
    for (int i = 0; i < 4; i++) (*out)[start + i] = static_cast<char>(len >> (8 * i));
    // The CRC covers the length, then the kind and the payload, and skips its own four bytes. The
    // length must therefore be in place before this runs; record_at sums the same pieces in the
    // same order.
    uint32_t crc = crc32c(out->data() + start, 4);
    crc = crc32c(out->data() + start + 8, 1 + len, crc);
    for (int i = 0; i < 4; i++) (*out)[start + 4 + i] = static_cast<char>(crc >> (8 * i));
}

// Records are split well below kMaxRecordPayload, so that a reader never
// needs one huge piece of memory for a record.
constexpr size_t kSplitBytes = 1u << 20;

// Reads a payload front to back; every take fails once the payload ends.
struct Reader {
    std::string_view p;
    // Never passes p.size(), so the subtractions in the checks below cannot wrap. Code that moves
    // pos itself has to check the bytes left first.
    size_t pos = 0;
    bool u32(uint32_t *v) {
        if (p.size() - pos < 4) return false;
        *v = load_u32(p.data() + pos);
        pos += 4;
        return true;
    }
    bool u64(uint64_t *v) {
        if (p.size() - pos < 8) return false;
        *v = load_u64(p.data() + pos);
        pos += 8;
        return true;
    }
    // Fails when the payload ends inside a number, or when a tenth byte still says that more
    // follow.
    bool varint(uint64_t *v) {
        uint64_t out = 0;
        for (int shift = 0; shift < 64 && pos < p.size(); shift += 7) {
            const auto b = static_cast<uint8_t>(p[pos++]);
            out |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                *v = out;
                return true;
            }
        }
        return false;
    }
    bool text(std::string *out) {
        uint32_t n;
        if (!u32(&n) || p.size() - pos < n) return false;
        out->assign(p.data() + pos, n);
        pos += n;
        return true;
    }
    bool done() const { return pos == p.size(); }
};

double from_bits(uint64_t bits) {
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// The series numbered so far in a segment being replayed, each found in
// the store (or made) at its first sample and appended to by index after.
struct ReplaySeries {
    std::string name, labels;  // the labels text, or the pair block
    uint32_t pair_count = 0;
    bool pairs = false;
    // Kept across the records of a segment, so the store is searched once per series. A number
    // given out again gets a fresh entry, and with it -1.
    int idx = -1;  // -1 until found
};
using SeriesTable = std::vector<ReplaySeries>;

// A series record's labels word: the labels text's length, or this bit and
// the number of pairs that follow (version 3 on).
constexpr uint32_t kPairsBit = 0x80000000u;

// Only the first number is stored; the others follow by position. A first number past the table's
// end would leave a gap and is refused, while a lower one means the encoder began numbering again:
// with 5 entries known, a record of 2 series from 0 replaces entries 0 and 1 and leaves 2 to 4 as
// they were.
bool replay_series(std::string_view payload, uint32_t version, SeriesTable *table) {
    Reader r{payload};
    uint32_t first;
    if (!r.u32(&first) || first > table->size()) return false;
    for (size_t n = first; !r.done(); n++) {
        ReplaySeries s;
        uint32_t word;
        if (!r.text(&s.name) || !r.u32(&word)) return false;
        // Before version 3 the top bit is no flag, and the whole word is a length.
        if (version >= 3 && (word & kPairsBit)) {
            s.pairs = true;
            s.pair_count = word & ~kPairsBit;
            const size_t start = r.pos;
            // The record gives the number of pairs but not the block's size, so the block is
            // walked to find its end. Each pair is two texts with a length before each, and a
            // count too large for the payload fails at the first length that does not fit.
            for (uint32_t i = 0; i < 2 * s.pair_count; i++) {
                uint32_t len;
                if (!r.u32(&len) || payload.size() - r.pos < len) return false;
                r.pos += len;
            }
            s.labels.assign(payload.data() + start, r.pos - start);
        } else {
            if (payload.size() - r.pos < word) return false;
            s.labels.assign(payload.data() + r.pos, word);
            r.pos += word;
        }
        if (n == table->size()) table->push_back(std::move(s));
        else (*table)[n] = std::move(s);
    }
    return true;
}

// The series of a replayed record in the store, made as the store's append
// made it.
int replay_find(vorlume_db *db, const ReplaySeries &s, bool *created) {
    if (!s.pairs) {
        // find_or_create_series returns only an index, so a new series is recognised by the grown
        // count.
        const uint32_t before = db->series_count;
        const int idx = find_or_create_series(db, s.name.c_str(), s.labels.c_str());
        *created = idx >= 0 && db->series_count != before;
        return idx;
    }
    std::vector<label_arg_t> pairs;
    pairs.reserve(s.pair_count);
    AppendBatch::each_pair(s.labels, s.pair_count, [&](std::string_view key, std::string_view value) {
        pairs.push_back({key.data(), key.size(), value.data(), value.size()});
    });
    return find_for_append_pairs(db, s.name.c_str(), pairs.data(), pairs.size(), created);
}

// Samples before a bad entry stay applied even though the record is then reported as unreadable.
// The same holds for bytes left over after the last sample.
bool replay_samples(std::string_view payload, SeriesTable &table, vorlume_db *db, uint64_t *samples) {
    Reader r{payload};
    uint32_t count;
    if (!r.u32(&count)) return false;
    int64_t ts = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t number, delta, bits;
        if (!r.varint(&number) || !r.varint(&delta) || !r.u64(&bits) || number >= table.size()) return false;
        // Each time is a step from the one before, the first from 0: steps 1000, 15, -5 give 1000,
        // 1015, 1010. This must come before the skip below, since the next step counts from this
        // time even if its sample cannot be stored. The sum is unsigned so that wrapping is
        // defined, and undoes the encoder's subtraction.
        ts = static_cast<int64_t>(static_cast<uint64_t>(ts) + static_cast<uint64_t>(unzigzag(delta)));
        ReplaySeries &s = table[number];
        bool created = false;
        if (s.idx < 0) {
            // A failure (a full table) is met again at every sample, as the
            // store met it at every batch.
            s.idx = replay_find(db, s, &created);
            if (s.idx < 0) continue;
        }
        append_to_series(db, static_cast<uint32_t>(s.idx), created, ts, from_bits(bits));
        ++*samples;
    }
    return r.done();
}

// A version 1 appends record: what came before a damage is applied.
bool replay_appends_v1(std::string_view payload, vorlume_db *db, uint64_t *samples) {
    Reader r{payload};
    r.pos = 8 + 1;  // the time (0) and the NUL byte
    std::string name, labels;
    while (!r.done()) {
        uint32_t n;
        // A sample is 16 bytes, a time and a value. Dividing the bytes left, rather than
        // multiplying n, cannot overflow: with 40 bytes left, n may be at most 2.
        if (!r.text(&name) || !r.text(&labels) || !r.u32(&n) || (payload.size() - r.pos) / 16 < n) return false;
        for (uint32_t i = 0; i < n; i++) {
            uint64_t ts = 0, bits = 0;
            r.u64(&ts);  // the count was checked against the bytes left
            r.u64(&bits);
            // An append that the library refuses is left out of the count but is no damage to the
            // record, so the rest go on.
            if (vorlume_append(db, name.c_str(), labels.c_str(), static_cast<int64_t>(ts), from_bits(bits)) == 0)
                ++*samples;
        }
    }
    return true;
}

bool replay_document_v1(std::string_view payload, vorlume_db *db, uint64_t *samples) {
    // The payload is a view into the log with no NUL behind it, and the library takes a C string,
    // hence the copy. The first eight bytes are the document's time.
    const std::string doc(payload.substr(8));
    int n = vorlume_ingest_snapshot_json(db, doc.c_str(), static_cast<int64_t>(load_u64(payload.data())));
    if (n > 0) *samples += static_cast<uint64_t>(n);
    // A document the library refuses adds no samples, but the record itself was readable.
    return true;
}

}  // namespace

uint32_t crc32c(const void *data, size_t n, uint32_t crc) {
    const auto *p = static_cast<const uint8_t *>(data);
    // Undoes the inversion at the end of an earlier call, so passing that call's result as crc
    // continues it: the CRC of a, then of b from there, equals the CRC of a and b joined. Records
    // are summed in two pieces this way.
    crc = ~crc;
#if defined(__x86_64__)
    // Asked once, at the first call, and kept for the life of the process.
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    crc = hardware ? crc32c_sse42(p, n, crc) : crc32c_table(p, n, crc);
#else
    crc = crc32c_table(p, n, crc);
#endif
    return ~crc;
}

// Little-endian fields, loaded whole (replay reads one a sample).
uint32_t load_u32(const char *p) {
    uint32_t v;
    // p may have any alignment inside a record, which is why the bytes are copied and not read
    // through a cast pointer.
    memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

uint64_t load_u64(const char *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

std::string segment_header(FileLimits limits, uint64_t seq) {
    std::string out;
    put_header(&out, kSegmentMagic, kSegmentVersion, limits, seq);
    // Sums the 32 bytes written so far; the argument is worked out before put_u32 appends to out.
    // The zero word after it fills the header up.
    put_u32(&out, crc32c(out.data(), out.size()));
    put_u32(&out, 0);
    return out;
}

bool read_segment_header(std::string_view data, FileLimits *limits, uint64_t *seq, uint32_t *version) {
    // The length check in read_header has to come first, as it makes the load at offset 32 valid.
    // limits and seq may already be filled in when the CRC or the version then fails.
    if (!read_header(data, kSegmentMagic, kSegmentHeaderSize, limits, seq) ||
        load_u32(data.data() + 32) != crc32c(data.data(), 32))
        return false;
    *version = load_u32(data.data() + 8);
    return *version >= 1 && *version <= kSegmentVersion;
}

bool read_checkpoint_header(std::string_view data, FileLimits *limits, uint64_t *seq) {
    uint32_t version = 0;
    return read_checkpoint_header(data, limits, seq, &version);
}

bool read_checkpoint_header(std::string_view data, FileLimits *limits, uint64_t *seq, uint32_t *version) {
    // Looks at the header only. A checkpoint has its one CRC at the end of the file, and
    // decode_checkpoint checks that before it loads anything.
    if (!read_header(data, kCheckpointMagic, kCheckpointHeaderSize, limits, seq)) return false;
    *version = load_u32(data.data() + 8);
    return *version == 1 || *version == kCheckpointVersion;
}

// ------------------------------------------------------------ records

LogEncoder::LogEncoder(uint32_t max_series) : max_numbers_(2 * size_t{max_series} + 4096) {}

// The new generation makes every entry of last_ stale without touching it. Replay starts each
// segment with an empty table and refuses a first number beyond it, so a segment's first batch
// must be encoded after a reset.
void LogEncoder::reset() {
    numbers_.clear();
    key_bytes_ = 0;
    next_ = 0;
    generation_++;
}

void LogEncoder::encode(const AppendBatch &batch, std::string *out) {
    // Numbering starts again between batches, never inside one, so every
    // number a batch's samples use means what its series records said.
    constexpr size_t kMaxKeyBytes = 64u << 20;
    // Assumes the worst, that every series of the batch is new. With max_series 1000 the limit is
    // 6096 numbers. A batch larger than the limit resets each time and is still encoded whole.
    if (numbers_.size() + batch.series().size() > max_numbers_ || key_bytes_ > kMaxKeyBytes) reset();
    batch_numbers_.resize(batch.series().size());
    constexpr size_t kMaxLast = 65536;  // places remembered
    if (last_.size() < std::min(batch.series().size(), kMaxLast))
        last_.resize(std::min(batch.series().size(), kMaxLast));
    size_t rec = std::string::npos;
    for (size_t i = 0; i < batch.series().size(); i++) {
        const AppendBatch::Series &s = batch.series()[i];
        // Documents of one source repeat their series in the same order:
        // the series at this place in the batch before is checked first.
        // The key: the name, a NUL (no name holds one), the form, and the
        // labels text or the pair block.
        const char form = s.pairs ? 'p' : 't';
        // A match in this generation means the log already holds the series' number, so neither a
        // key nor a record is needed. The sizes are compared first, which keeps both memcmp calls
        // inside k.
        if (i < last_.size() && last_[i].generation == generation_) {
            const std::string &k = last_[i].key;
            if (k.size() == size_t{s.name_len} + 2 + s.labels_len &&
                memcmp(k.data(), batch.name(s), s.name_len) == 0 && k[s.name_len + 1] == form &&
                memcmp(k.data() + s.name_len + 2, batch.labels(s), s.labels_len) == 0) {
                batch_numbers_[i] = last_[i].number;
                continue;
            }
        }
        key_.assign(batch.name(s), s.name_len);
        key_.push_back('\0');
        // Keeps a labels text and a pair block apart even where their bytes are the same, since
        // replay finds the two in different ways.
        key_.push_back(form);
        key_.append(batch.labels(s), s.labels_len);
        auto [it, created] = numbers_.try_emplace(key_, next_);
        batch_numbers_[i] = it->second;
        if (i < last_.size()) last_[i] = Last{key_, it->second, generation_};
        if (!created) continue;
        key_bytes_ += key_.size();
        // Checked before a series is added, so a record can pass the split size by one series at
        // most. The next record opens with next_, and numbering runs on across the split.
        if (rec != std::string::npos && out->size() - rec > kSplitBytes) {
            finish_record(out, rec);
            rec = std::string::npos;
        }
        if (rec == std::string::npos) {
            rec = begin_record(out, RecordKind::series);
            // Written before next_ moves on, so it is the number of the record's first series;
            // replay counts the rest up from it.
            put_u32(out, next_);
        }
        next_++;
        put_u32(out, s.name_len);
        out->append(batch.name(s), s.name_len);
        put_u32(out, s.pairs ? kPairsBit | s.pair_count : s.labels_len);
        out->append(batch.labels(s), s.labels_len);
    }
    // All series records are closed before the samples begin, so replay knows every number by the
    // time a sample uses it.
    if (rec != std::string::npos) finish_record(out, rec);

    // At most 19 + 8 bytes a sample: a record of 32768 stays below 1 MiB.
    constexpr size_t kSamplesPerRecord = 32768;
    const auto &samples = batch.samples();
    // A batch of 70000 samples becomes records of 32768, 32768 and 4464.
    for (size_t at = 0; at < samples.size(); at += kSamplesPerRecord) {
        const size_t n = std::min(kSamplesPerRecord, samples.size() - at);
        rec = begin_record(out, RecordKind::samples);
        put_u32(out, static_cast<uint32_t>(n));
        // Starts again at 0 in each record, as in replay_samples, so a record's times do not
        // depend on the record before.
        int64_t ts = 0;
        for (size_t i = at; i < at + n; i++) {
            const AppendBatch::Sample &p = samples[i];
            put_varint(out, batch_numbers_[p.series]);
            put_varint(out,
                       zigzag(static_cast<int64_t>(static_cast<uint64_t>(p.ts_ms) - static_cast<uint64_t>(ts))));
            uint64_t bits;
            memcpy(&bits, &p.value, sizeof bits);
            put_u64(out, bits);
            ts = p.ts_ms;
        }
        finish_record(out, rec);
    }
}

size_t record_header_size(uint32_t version) { return version == 1 ? kRecordHeaderV1 : kRecordHeader; }

// Checks nothing: the caller must know that four bytes stand at pos, and the length may be damaged
// until record_at has accepted the record.
uint64_t record_length(std::string_view data, size_t pos, uint32_t) { return load_u32(data.data() + pos); }

// pos must not lie beyond the data. The length is held against the limit and the bytes left before
// the CRC is taken, so a damaged length cannot lead the sum past the end. next moves only on
// success, and payload is a view into data.
bool record_at(std::string_view data, size_t pos, uint32_t version, size_t *next, RecordKind *kind,
               std::string_view *payload) {
    const size_t header = record_header_size(version);
    if (data.size() - pos < header) return false;
    const char *h = data.data() + pos;
    const uint64_t len = load_u32(h);
    if (len > kMaxRecordPayload || data.size() - pos - header < len) return false;
    uint32_t crc = crc32c(h, 4);
    // header - 8 is the kind byte where there is one: 1 from version 2 on, 0 in version 1.
    crc = crc32c(h + 8, header - 8 + len, crc);
    if (crc != load_u32(h + 4)) return false;
    *payload = data.substr(pos + header, len);
    if (version == 1) {
        // Version 1 has no kind byte. Its payload starts with an eight byte time, and a NUL right
        // after it marks appends, since no JSON document begins with one.
        if (len < 8) return false;
        *kind = len > 8 && (*payload)[8] == '\0' ? RecordKind::appends : RecordKind::document;
    } else {
        *kind = static_cast<RecordKind>(h[8]);
    }
    *next = pos + header + len;
    return true;
}

ScanResult replay_segment(std::string_view data, uint32_t version, vorlume_db *db,
                          const std::function<bool(size_t)> &zeros_after) {
    SeriesTable table;
    uint64_t samples = 0, unreadable = 0;
    size_t first_unreadable = 0;
    // A kind that matches no case leaves ok false and is counted as unreadable, as are series and
    // samples records in a version 1 segment. The scan is not told, so the records that follow are
    // still applied.
    auto apply = [&](RecordKind kind, std::string_view payload, size_t at) {
        bool ok = false;
        switch (kind) {
        case RecordKind::series: ok = version != 1 && replay_series(payload, version, &table); break;
        case RecordKind::samples: ok = version != 1 && replay_samples(payload, table, db, &samples); break;
        case RecordKind::document: ok = replay_document_v1(payload, db, &samples); break;
        case RecordKind::appends: ok = replay_appends_v1(payload, db, &samples); break;
        }
        if (!ok && unreadable++ == 0) first_unreadable = at;
    };
    // Tells whether only zero bytes remain from pos on. The caller's function answers if there is
    // one, otherwise data alone is searched; at the very end of data the answer is yes.
    auto zeros = [&](size_t pos) {
        return zeros_after ? zeros_after(pos) : data.find_first_not_of('\0', pos) == std::string_view::npos;
    };
    ScanResult r = scan_segment(data, version, apply, zeros);
    r.samples = samples;
    r.unreadable = unreadable;
    r.first_unreadable = first_unreadable;
    return r;
}

// ------------------------------------------------------------ checkpoints

uint64_t checkpoint_bound(FileLimits limits) {
    // An image's header, and per series its head and the longest texts the
    // store keeps (src/image.cpp); then the larger of a version 1 file's
    // full ring and a version 2 file's ring of one and chunks.
    const uint64_t texts = 12 + (VL_NAME_MAX - 1) + (VL_LABELS_JSON_MAX - 1);
    const uint64_t ring = uint64_t{limits.ring ? limits.ring : uint32_t{VL_DEFAULT_RING_CAPACITY}};
    // Rounded up, with one chunk more: a ring of exactly two chunks' samples is counted as three.
    const uint64_t chunks = (ring + kChunkSamples - 1) / kChunkSamples + 1;
    const uint64_t per_series = texts + std::max(ring * 16, 16 + 2 + chunks * (4 + uint64_t{kMaxChunkBytes}));
    // Outside the series: 8 bytes for the length of the samples' section and 4 for the closing
    // CRC. The product is taken in 64 bits, as large limits would overflow 32.
    return kCheckpointHeaderSize + 28 + 8 + uint64_t{limits.max_series} * per_series + 4;
}

std::string encode_checkpoint(const vorlume_db *db, const History &history, FileLimits limits, uint64_t seq) {
    std::string out;
    // The size is taken here and the image written below, so the store must not change in between;
    // the caller holds its lock for that.
    const size_t image = image_size(db);
    out.reserve(kCheckpointHeaderSize + image + 8 + 4);
    put_header(&out, kCheckpointMagic, kCheckpointVersion, limits, seq);
    put_u64(&out, image);
    const size_t at = out.size();
    out.resize(at + image);
    // An empty result means failure, and the caller has to check for it before writing a file.
    if (image_write(db, reinterpret_cast<uint8_t *>(out.data() + at), image) != image) return {};
    const size_t section = out.size();
    // Holds the place of the section's length, which is known only once the history is encoded.
    // That length leaves out its own eight bytes.
    put_u64(&out, 0);
    history.encode(db ? db->series_count : 0, &out);
    const uint64_t len = out.size() - section - 8;
    for (int i = 0; i < 8; i++) out[section + i] = static_cast<char>(len >> (8 * i));
    put_u32(&out, crc32c(out.data(), out.size()));
    return out;
}

namespace {

// A version 1 image, whose rings hold the samples, read into a store of
// its limits and moved into the history (each ring oldest first).
bool convert_ring_image(std::string_view image, FileLimits limits, vorlume_db *db, History *history,
                        std::string *why) {
    // A temporary store, released at the end whether or not the conversion succeeded.
    vorlume_db *rings = vorlume_create(limits.max_series, limits.ring);
    if (!rings) {
        *why = vorlume_last_error();
        return false;
    }
    char reason[256];
    bool ok = image_read(rings, reinterpret_cast<const uint8_t *>(image.data()), image.size(), reason,
                         sizeof reason) == 0;
    if (!ok) *why = reason;
    for (uint32_t i = 0; ok && i < rings->series_count; i++) {
        const series_t &s = rings->series[i];
        // The history is addressed by series index, so every series must get the index it had in
        // the image. This needs db to be empty at the start; any other index ends the load.
        if (find_or_create_canonical(db, s.name, s.labels_json, strlen(s.labels_json)) != static_cast<int>(i)) {
            *why = vorlume_last_error();
            ok = false;
            break;
        }
        // Index 0 is the newest sample. The test comes before the decrement, so a count of 3
        // visits 2, 1, 0 and a count of 0 visits none, without the unsigned j wrapping.
        for (uint32_t j = s.count; ok && j-- > 0;) {
            const sample_t &p = s.samples[ring_index(&s, j)];
            // prepare gets the memory and is the step that can fail; append relies on it having
            // succeeded just before.
            ok = history->prepare(i);
            if (ok) history->append(i, p.ts_ms, p.value);
            else *why = "out of memory loading the samples";
        }
    }
    if (ok) {
        // The samples went straight to the history and not through db's own appends, so its totals
        // are taken over from the image.
        db->total_samples = rings->total_samples;
        db->latest_ts_ms = rings->latest_ts_ms;
    }
    vorlume_free(rings);
    return ok;
}

}  // namespace

// Header, lengths and CRC are checked before db or history is touched, so a file that is cut short
// or damaged leaves both as they were.
bool decode_checkpoint(std::string_view data, vorlume_db *db, History *history, std::string *why) {
    FileLimits limits;
    uint64_t seq;
    uint32_t version;
    if (!read_checkpoint_header(data, &limits, &seq, &version)) {
        *why = "not a checkpoint header";
        return false;
    }
    const uint64_t image = load_u64(data.data() + 32);
    const size_t rest = data.size() - kCheckpointHeaderSize;
    uint64_t section = 0;
    if (version == 1) {
        // Comparing image with rest first keeps the subtraction from wrapping. After a version 1
        // image only the four CRC bytes remain.
        if (image > rest || rest - image != 4) {
            *why = "file length does not match the image length";
            return false;
        }
    } else {
        // The 12 bytes are the section's length and the CRC. They must be known to exist before
        // the length behind the image is loaded. With rest 1000 and image 900, the section has to
        // be 88.
        if (image > rest || rest - image < 12 ||
            (section = load_u64(data.data() + kCheckpointHeaderSize + image), section != rest - image - 12)) {
            *why = "file length does not match the image length";
            return false;
        }
    }
    const size_t body = data.size() - 4;
    if (load_u32(data.data() + body) != crc32c(data.data(), body)) {
        *why = "CRC mismatch";
        return false;
    }
    const std::string_view bytes = data.substr(kCheckpointHeaderSize, image);
    if (version == 1) {
        if (convert_ring_image(bytes, limits, db, history, why)) return true;
        // The conversion may have stopped halfway, so table and samples are emptied together and
        // neither keeps a part of the file.
        vorlume_clear(db);
        history->clear();
        return false;
    }
    char reason[256];
    if (image_read(db, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), reason, sizeof reason) !=
        0) {
        *why = reason;
        return false;
    }
    // Comes after the image, because the number of series to expect is known only from the loaded
    // table.
    if (!history->decode(data.substr(kCheckpointHeaderSize + image + 8, section), db->series_count, why)) {
        vorlume_clear(db);
        history->clear();
        return false;
    }
    return true;
}

}  // namespace vs
