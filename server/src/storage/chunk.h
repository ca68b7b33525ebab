// A chunk of samples, compressed: the codec alone, with nothing of the
// store in it, so that it can be fuzzed and tested by itself.
//
// A chunk is a bit stream, most significant bit first, of up to
// kChunkSamples samples in the order they were appended:
//   sample 0   its time (64 bits) and its value's bits (64 bits)
//   later      the time as the delta of its delta from the one before,
//              in 64-bit two's complement arithmetic (delta 0 before
//              sample 1), and the value's bits XORed with those before
// Delta of delta d:            value XOR x:
//   0                d == 0      0                          x == 0
//   10 + 14 bits     -8191..8192 10 + the bits of the window of the
//   110 + 17 bits    -65535..65536      sample before (when x fits it)
//   1110 + 20 bits   -524287..524288  11 + 5 bits leading zeros (at most
//   1111 + 64 bits   any               31) + 6 bits count (64 as 0) + bits
// This is the encoding of the Gorilla paper and of Prometheus's chunks, but
// with any sequence of times: a decreasing or equal time is a delta like any
// other, so out-of-order appends need no chunk of their own, and any 64-bit
// time and any value bits (every NaN payload) come back exactly.
//
// A sample costs 2 bits (a constant series at a steady interval) to
// kMaxSampleBits. Fields are written and read 8 bytes at a time: a writer
// keeps kMaxSampleBytes + kReadSlack bytes after its last bit's byte
// before each append, and a reader loads up to 8 bytes past its last bit
// (kReadSlack), so every buffer has that much after its bytes.
#ifndef VORLUME_SERVER_STORAGE_CHUNK_H
#define VORLUME_SERVER_STORAGE_CHUNK_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vs {

constexpr uint32_t kChunkSamples = 120;
constexpr uint32_t kMaxSampleBits = 4 + 64 + 2 + 5 + 6 + 64;  // 145
constexpr uint32_t kMaxSampleBytes = (kMaxSampleBits + 7) / 8 + 1;
constexpr uint32_t kReadSlack = 8;
// The most bytes a chunk's bits can take.
constexpr uint32_t kMaxChunkBytes = 16 + (kChunkSamples - 1) * kMaxSampleBytes;

inline uint64_t double_bits(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

inline double bits_double(uint64_t b) {
    double v;
    memcpy(&v, &b, sizeof v);
    return v;
}

// What a writer must remember between appends: the sample before and the
// window of its value's bits. 32 bytes.
struct ChunkState {
    int64_t t = 0;
    uint64_t delta = 0;      // of the time, as the sample before left it
    uint64_t bits = 0;       // the value's bits
    uint32_t bit_len = 0;    // bits written
    uint8_t leading = 0xFF;  // of the window; 0xFF before any
    uint8_t trailing = 0;
    uint16_t count = 0;
};

// Appends one sample to the bits of a chunk whose state is st: buf must
// hold at least st.bit_len / 8 + kMaxSampleBytes + kReadSlack bytes, all
// zero past st.bit_len (a buffer filled only by this writer from zeroed
// memory is).
// Inline, as it is the cost of every append.
inline void chunk_append(uint8_t *buf, ChunkState *st, int64_t t, double v);

// Reads a chunk's samples in order. next() false once count are read, or
// when the bits end before them (a damaged chunk: ok() then false).
class ChunkReader {
  public:
    // bytes of bits (followed by kReadSlack readable bytes), count samples.
    ChunkReader(const uint8_t *buf, uint32_t bytes, uint32_t count)
        : buf_(buf), end_(uint64_t{bytes} * 8), left_(count) {}
    inline bool next(int64_t *t, double *v);
    template <class F>
    bool scan(F &&fn);
    bool ok() const { return ok_; }
    // The state a writer continuing the chunk after the samples read needs.
    ChunkState state() const;

  private:
    // A sample near the end of the bits (or the first): every field checked.
    bool next_checked(int64_t *t, double *v);
    // The 64 bits from pos_ on (past the end: whatever follows).
    uint64_t peek() const {
        uint64_t w;
        memcpy(&w, buf_ + (pos_ >> 3), sizeof w);
        return __builtin_bswap64(w) << (pos_ & 7);
    }
    uint64_t bits(uint32_t n);  // n <= 64, checked against the end
    const uint8_t *buf_;
    uint64_t end_, pos_ = 0;
    uint32_t left_, read_ = 0;
    bool ok_ = true;
    int64_t t_ = 0;
    uint64_t delta_ = 0, vbits_ = 0;
    uint8_t leading_ = 0xFF, trailing_ = 0;
};

// Every sample from here on, while fn(t, v) returns true; false once the
// bits are damaged. The state lives in locals, so that what fn writes
// cannot make the compiler reload it. With a whole sample's most bits
// left, no field can run past the end: the sample is read without a check
// per field (the first and the last few are read checked).
template <class F>
bool ChunkReader::scan(F &&fn) {
    uint64_t pos = pos_, delta = delta_, vbits = vbits_;
    int64_t t = t_;
    uint32_t leading = leading_, trailing = trailing_, read = read_;
    const uint64_t end = end_;
    const uint8_t *buf = buf_;
    auto peek = [&] {
        uint64_t w;
        memcpy(&w, buf + (pos >> 3), sizeof w);
        return __builtin_bswap64(w) << (pos & 7);
    };
    auto take = [&](uint32_t n) {  // 1 <= n <= 64
        if (n > 57) {
            const uint64_t high = peek() >> 32;
            pos += 32;
            const uint64_t low = peek() >> (96 - n);
            pos += n - 32;
            return (high << (n - 32)) | low;
        }
        const uint64_t x = peek() >> (64 - n);
        pos += n;
        return x;
    };
    while (ok_ && read < left_) {
        if (read == 0 || end - pos < kMaxSampleBits) {
            pos_ = pos, delta_ = delta, vbits_ = vbits, t_ = t, read_ = read;
            leading_ = static_cast<uint8_t>(leading), trailing_ = static_cast<uint8_t>(trailing);
            double v;
            if (!next_checked(&t, &v)) return ok_;
            pos = pos_, delta = delta_, vbits = vbits_, read = read_;
            leading = leading_, trailing = trailing_;
            if (!fn(t, v)) break;
            continue;
        }
        uint64_t w = peek();
        if (static_cast<int64_t>(w) >= 0) {
            pos += 1;  // the delta of delta is 0
        } else {
            uint32_t prefix = static_cast<uint32_t>(__builtin_clzll(~w | 1));
            if (prefix > 4) prefix = 4;
            pos += prefix + (prefix < 4);
            static constexpr uint32_t kWidth[5] = {0, 14, 17, 20, 64};
            const uint32_t n = kWidth[prefix];
            uint64_t u = take(n);
            if (n < 64 && u > (uint64_t{1} << (n - 1))) u -= uint64_t{1} << n;  // negative, sign-extended
            delta += u;
        }
        t = static_cast<int64_t>(static_cast<uint64_t>(t) + delta);
        w = peek();
        if (static_cast<int64_t>(w) >= 0) {
            pos += 1;  // the same value
        } else if ((w >> 62) & 1) {
            leading = static_cast<uint32_t>((w >> 57) & 31);
            uint32_t sig = static_cast<uint32_t>((w >> 51) & 63);
            if (sig == 0) sig = 64;
            if (leading + sig > 64) {
                ok_ = false;
                break;
            }
            pos += 13;
            trailing = 64 - leading - sig;
            vbits ^= take(sig) << trailing;
        } else {
            if (leading == 0xFF) {
                ok_ = false;  // no window to reuse
                break;
            }
            pos += 2;
            vbits ^= take(64u - leading - trailing) << trailing;
        }
        read++;
        if (!fn(t, bits_double(vbits))) break;
    }
    pos_ = pos, delta_ = delta, vbits_ = vbits, t_ = t, read_ = read;
    leading_ = static_cast<uint8_t>(leading), trailing_ = static_cast<uint8_t>(trailing);
    return ok_;
}

bool ChunkReader::next(int64_t *t, double *v) {
    bool got = false;
    scan([&](int64_t st, double sv) {
        *t = st, *v = sv, got = true;
        return false;
    });
    return got;
}

// ---------------------------------------------------------------- the writer

namespace chunk_bits {

inline uint64_t load_be64(const uint8_t *p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return __builtin_bswap64(w);
}

inline void store_be64(uint8_t *p, uint64_t w) {
    w = __builtin_bswap64(w);
    memcpy(p, &w, sizeof w);
}

// Writes the low n bits of v (n <= 64), most significant first, at *pos:
// ORed into the 8 bytes from its byte on (zero past *pos), so that a field
// of up to 57 bits costs one load and one store. A field's prefix is
// written with it, as one field, wherever the two fit those 57 bits.
inline void put_short(uint8_t *buf, uint32_t *pos, uint64_t v, uint32_t n) {  // n <= 57
    v &= (uint64_t{1} << n) - 1;
    uint8_t *p = buf + (*pos >> 3);
    store_be64(p, load_be64(p) | (v << (64 - n - (*pos & 7))));
    *pos += n;
}

inline void put_bits(uint8_t *buf, uint32_t *pos, uint64_t v, uint32_t n) {
    if (n > 57) {
        put_short(buf, pos, v >> 32, n - 32);
        put_short(buf, pos, v, 32);
    } else {
        put_short(buf, pos, v, n);
    }
}

// Whether d fits the n-bit bucket: -(2^(n-1) - 1) .. 2^(n-1).
inline bool fits(int64_t d, int n) { return d >= -((int64_t{1} << (n - 1)) - 1) && d <= (int64_t{1} << (n - 1)); }

}  // namespace chunk_bits

inline void chunk_append(uint8_t *buf, ChunkState *st, int64_t t, double v) {
    using namespace chunk_bits;
    const uint64_t bits = double_bits(v);
    uint32_t pos = st->bit_len;
    if (st->count == 0) {
        put_bits(buf, &pos, static_cast<uint64_t>(t), 64);
        put_bits(buf, &pos, bits, 64);
        st->delta = 0;
    } else {
        const uint64_t delta = static_cast<uint64_t>(t) - static_cast<uint64_t>(st->t);
        const int64_t dod = static_cast<int64_t>(delta - st->delta);
        const uint64_t u = static_cast<uint64_t>(dod);
        const uint64_t x = bits ^ st->bits;
        if (dod == 0 && x == 0) {
            put_bits(buf, &pos, 0, 2);  // a steady interval, the same value
            st->delta = delta;
            st->t = t;
            st->bit_len = pos;
            st->count++;
            return;
        }
        if (dod == 0) put_bits(buf, &pos, 0, 1);
        else if (fits(dod, 14)) put_bits(buf, &pos, (uint64_t{0b10} << 14) | (u & 0x3FFF), 16);
        else if (fits(dod, 17)) put_bits(buf, &pos, (uint64_t{0b110} << 17) | (u & 0x1FFFF), 20);
        else if (fits(dod, 20)) put_bits(buf, &pos, (uint64_t{0b1110} << 20) | (u & 0xFFFFF), 24);
        else put_bits(buf, &pos, 0b1111, 4), put_bits(buf, &pos, u, 64);
        st->delta = delta;

        if (x == 0) {
            put_bits(buf, &pos, 0, 1);
        } else {
            uint32_t leading = static_cast<uint32_t>(__builtin_clzll(x));
            const uint32_t trailing = static_cast<uint32_t>(__builtin_ctzll(x));
            if (leading > 31) leading = 31;
            if (st->leading != 0xFF && leading >= st->leading && trailing >= st->trailing) {
                const uint32_t n = 64u - st->leading - st->trailing;
                const uint64_t field = x >> st->trailing;
                if (n <= 55) {
                    put_bits(buf, &pos, (uint64_t{0b10} << n) | field, n + 2);
                } else {
                    put_bits(buf, &pos, 0b10, 2);
                    put_bits(buf, &pos, field, n);
                }
            } else {
                st->leading = static_cast<uint8_t>(leading);
                st->trailing = static_cast<uint8_t>(trailing);
                const uint32_t sig = 64 - leading - trailing;
                put_bits(buf, &pos, (uint64_t{0b11} << 11) | (leading << 6) | (sig & 63), 13);
                put_bits(buf, &pos, x >> trailing, sig);
            }
        }
    }
    st->t = t;
    st->bits = bits;
    st->bit_len = pos;
    st->count++;
}

}  // namespace vs

#endif
