// Encoding and reading of log segments and checkpoints; see wal.h.
#include "storage/wal.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "internal.h"
#include "vorlume.h"

namespace vs {

namespace {

constexpr char kSegmentMagic[8] = {'V', 'O', 'R', 'L', 'W', 'A', 'L', '1'};
constexpr char kCheckpointMagic[8] = {'V', 'O', 'R', 'L', 'C', 'K', 'P', '1'};
constexpr uint32_t kFormatVersion = 1;

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum the
// SSE 4.2 crc32 instruction computes; a table of 8 x 256 entries does it
// eight bytes a step where that instruction is missing.
struct Crc32cTable {
    uint32_t t[8][256];
    Crc32cTable() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; i++)
            for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

uint32_t crc32c_table(const uint8_t *p, size_t n, uint32_t c) {
    static const Crc32cTable table;
    const auto &t = table.t;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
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

// The 32 bytes shared by both headers: magic, version, limits, sequence.
void put_header(std::string *out, const char *magic, FileLimits limits, uint64_t seq) {
    out->append(magic, 8);
    put_u32(out, kFormatVersion);
    put_u32(out, limits.max_series);
    put_u32(out, limits.ring);
    put_u32(out, 0);
    put_u64(out, seq);
}

bool read_header(std::string_view data, const char *magic, size_t size, FileLimits *limits, uint64_t *seq) {
    if (data.size() < size || memcmp(data.data(), magic, 8) != 0 || load_u32(data.data() + 8) != kFormatVersion)
        return false;
    limits->max_series = load_u32(data.data() + 12);
    limits->ring = load_u32(data.data() + 16);
    *seq = load_u64(data.data() + 24);
    return true;
}

}  // namespace

uint32_t crc32c(const void *data, size_t n, uint32_t crc) {
    const auto *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
#if defined(__x86_64__)
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    crc = hardware ? crc32c_sse42(p, n, crc) : crc32c_table(p, n, crc);
#else
    crc = crc32c_table(p, n, crc);
#endif
    return ~crc;
}

uint32_t load_u32(const char *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

uint64_t load_u64(const char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

std::string segment_header(FileLimits limits, uint64_t seq) {
    std::string out;
    put_header(&out, kSegmentMagic, limits, seq);
    put_u32(&out, crc32c(out.data(), out.size()));
    put_u32(&out, 0);
    return out;
}

bool read_segment_header(std::string_view data, FileLimits *limits, uint64_t *seq) {
    return read_header(data, kSegmentMagic, kSegmentHeaderSize, limits, seq) &&
           load_u32(data.data() + 32) == crc32c(data.data(), 32);
}

bool read_checkpoint_header(std::string_view data, FileLimits *limits, uint64_t *seq) {
    return read_header(data, kCheckpointMagic, kCheckpointHeaderSize, limits, seq);
}

void append_record(std::string *out, int64_t ts_ms, std::string_view document) {
    const uint32_t len = static_cast<uint32_t>(8 + document.size());
    const size_t start = out->size();
    put_u32(out, len);
    put_u32(out, 0);  // the CRC, once the payload is in place
    put_u64(out, static_cast<uint64_t>(ts_ms));
    out->append(document);
    uint32_t crc = crc32c(out->data() + start, 4);
    crc = crc32c(out->data() + start + kRecordHeaderSize, len, crc);
    for (int i = 0; i < 4; i++) (*out)[start + 4 + i] = static_cast<char>(crc >> (8 * i));
}

bool record_at(std::string_view data, size_t pos, size_t *next, int64_t *ts_ms, std::string_view *doc) {
    if (data.size() - pos < kRecordHeaderSize) return false;
    const char *h = data.data() + pos;
    const uint64_t len = load_u32(h);
    if (len < 8 || len > kMaxRecordPayload || data.size() - pos - kRecordHeaderSize < len) return false;
    uint32_t crc = crc32c(h, 4);
    crc = crc32c(h + kRecordHeaderSize, len, crc);
    if (crc != load_u32(h + 4)) return false;
    *ts_ms = static_cast<int64_t>(load_u64(h + kRecordHeaderSize));
    *doc = data.substr(pos + kRecordHeaderSize + 8, len - 8);
    *next = pos + kRecordHeaderSize + len;
    return true;
}

void put_appends_series(std::string *out, std::string_view name, std::string_view labels, uint32_t samples) {
    if (out->empty()) out->push_back('\0');
    put_u32(out, static_cast<uint32_t>(name.size()));
    out->append(name);
    put_u32(out, static_cast<uint32_t>(labels.size()));
    out->append(labels);
    put_u32(out, samples);
}

void put_appends_sample(std::string *out, int64_t ts_ms, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    put_u64(out, static_cast<uint64_t>(ts_ms));
    put_u64(out, bits);
}

bool apply_appends(vorlume_db *db, std::string_view record) {
    if (!is_appends(record)) return false;
    size_t pos = 1;
    auto take_text = [&](std::string *text) {
        if (record.size() - pos < 4) return false;
        const uint32_t n = load_u32(record.data() + pos);
        pos += 4;
        if (record.size() - pos < n) return false;
        text->assign(record.data() + pos, n);
        pos += n;
        return text->find('\0') == std::string::npos;
    };
    std::string name, labels;
    while (pos < record.size()) {
        if (!take_text(&name) || !take_text(&labels) || record.size() - pos < 4) return false;
        const uint32_t n = load_u32(record.data() + pos);
        pos += 4;
        if ((record.size() - pos) / 16 < n) return false;
        for (uint32_t i = 0; i < n; i++, pos += 16) {
            const uint64_t bits = load_u64(record.data() + pos + 8);
            double value;
            memcpy(&value, &bits, sizeof value);
            vorlume_append(db, name.c_str(), labels.c_str(), static_cast<int64_t>(load_u64(record.data() + pos)),
                           value);
        }
    }
    return true;
}

std::string encode_checkpoint(const vorlume_db *db, FileLimits limits, uint64_t seq) {
    std::string out;
    const size_t image = image_size(db);
    out.reserve(kCheckpointHeaderSize + image + 4);
    put_header(&out, kCheckpointMagic, limits, seq);
    put_u64(&out, image);
    const size_t at = out.size();
    out.resize(at + image);
    if (image_write(db, reinterpret_cast<uint8_t *>(out.data() + at), image) != image) return {};
    put_u32(&out, crc32c(out.data(), out.size()));
    return out;
}

bool decode_checkpoint(std::string_view data, vorlume_db *db, std::string *why) {
    FileLimits limits;
    uint64_t seq;
    if (!read_checkpoint_header(data, &limits, &seq)) {
        *why = "not a checkpoint header";
        return false;
    }
    const uint64_t image = load_u64(data.data() + 32);
    if (image > data.size() - kCheckpointHeaderSize || data.size() - kCheckpointHeaderSize - image != 4) {
        *why = "file length does not match the image length";
        return false;
    }
    const size_t body = kCheckpointHeaderSize + image;
    if (load_u32(data.data() + body) != crc32c(data.data(), body)) {
        *why = "CRC mismatch";
        return false;
    }
    char reason[256];
    if (image_read(db, reinterpret_cast<const uint8_t *>(data.data() + kCheckpointHeaderSize), image, reason,
                   sizeof reason) != 0) {
        *why = reason;
        return false;
    }
    return true;
}

}  // namespace vs
