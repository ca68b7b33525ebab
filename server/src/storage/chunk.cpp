// The chunk codec; see chunk.h for the format.
#include "storage/chunk.h"

namespace vs {

namespace {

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
// costs one load and one store.
void put_bits(uint8_t *buf, uint32_t *pos, uint64_t v, uint32_t n) {
    if (n > 32) {
        put_bits(buf, pos, v >> 32, n - 32);
        n = 32;
    }
    v &= (uint64_t{1} << n) - 1;
    uint8_t *p = buf + (*pos >> 3);
    store_be64(p, load_be64(p) | (v << (64 - n - (*pos & 7))));
    *pos += n;
}

// Whether d fits the n-bit bucket: -(2^(n-1) - 1) .. 2^(n-1).
inline bool fits(int64_t d, int n) { return d >= -((int64_t{1} << (n - 1)) - 1) && d <= (int64_t{1} << (n - 1)); }

}  // namespace

void chunk_append(uint8_t *buf, ChunkState *st, int64_t t, double v) {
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
        if (dod == 0) put_bits(buf, &pos, 0, 1);
        else if (fits(dod, 14)) put_bits(buf, &pos, 0b10, 2), put_bits(buf, &pos, u, 14);
        else if (fits(dod, 17)) put_bits(buf, &pos, 0b110, 3), put_bits(buf, &pos, u, 17);
        else if (fits(dod, 20)) put_bits(buf, &pos, 0b1110, 4), put_bits(buf, &pos, u, 20);
        else put_bits(buf, &pos, 0b1111, 4), put_bits(buf, &pos, u, 64);
        st->delta = delta;

        const uint64_t x = bits ^ st->bits;
        if (x == 0) {
            put_bits(buf, &pos, 0, 1);
        } else {
            uint32_t leading = static_cast<uint32_t>(__builtin_clzll(x));
            const uint32_t trailing = static_cast<uint32_t>(__builtin_ctzll(x));
            if (leading > 31) leading = 31;
            if (st->leading != 0xFF && leading >= st->leading && trailing >= st->trailing) {
                put_bits(buf, &pos, 0b10, 2);
                put_bits(buf, &pos, x >> st->trailing, 64u - st->leading - st->trailing);
            } else {
                st->leading = static_cast<uint8_t>(leading);
                st->trailing = static_cast<uint8_t>(trailing);
                const uint32_t sig = 64 - leading - trailing;
                put_bits(buf, &pos, 0b11, 2);
                put_bits(buf, &pos, leading, 5);
                put_bits(buf, &pos, sig & 63, 6);
                put_bits(buf, &pos, x >> trailing, sig);
            }
        }
    }
    st->t = t;
    st->bits = bits;
    st->bit_len = pos;
    st->count++;
}

uint64_t ChunkReader::bits(uint32_t n) {
    if (n == 0) return 0;
    if (pos_ + n > end_) {
        ok_ = false;
        return 0;
    }
    if (n > 57) {
        const uint64_t high = peek() >> 32;
        pos_ += 32;
        const uint64_t low = peek() >> (64 - (n - 32));
        pos_ += n - 32;
        return (high << (n - 32)) | low;
    }
    const uint64_t v = peek() >> (64 - n);
    pos_ += n;
    return v;
}

bool ChunkReader::next_checked(int64_t *t, double *v) {
    if (read_ == 0) {
        t_ = static_cast<int64_t>(bits(64));
        vbits_ = bits(64);
    } else {
        // The delta of delta's prefix: up to four 1 bits, ended by a 0 but
        // for the fourth.
        const uint64_t w = peek();
        uint32_t prefix = static_cast<uint32_t>(__builtin_clzll(~w | 1));  // leading ones, at most 63
        if (prefix > 4) prefix = 4;
        const uint32_t used = prefix + (prefix < 4);
        if (pos_ + used > end_) {
            ok_ = false;
            return false;
        }
        pos_ += used;
        static constexpr uint32_t kWidth[5] = {0, 14, 17, 20, 64};
        const uint32_t n = kWidth[prefix];
        uint64_t u = bits(n);
        if (n > 0 && n < 64 && u > (uint64_t{1} << (n - 1))) u -= uint64_t{1} << n;  // negative, sign-extended
        delta_ += u;
        t_ = static_cast<int64_t>(static_cast<uint64_t>(t_) + delta_);
        // The value: 0 the same, 10 the window before, 11 a new window.
        if (pos_ + 1 > end_) {
            ok_ = false;
            return false;
        }
        const uint64_t c = peek();
        if (c >> 63 == 0) {
            pos_ += 1;
        } else {
            if (pos_ + 2 > end_) {
                ok_ = false;
                return false;
            }
            pos_ += 2;
            if ((c >> 62) & 1) {
                leading_ = static_cast<uint8_t>(bits(5));
                uint32_t sig = static_cast<uint32_t>(bits(6));
                if (sig == 0) sig = 64;
                if (leading_ + sig > 64) {
                    ok_ = false;
                    return false;
                }
                trailing_ = static_cast<uint8_t>(64 - leading_ - sig);
            } else if (leading_ == 0xFF) {
                ok_ = false;  // no window to reuse
                return false;
            }
            vbits_ ^= bits(64u - leading_ - trailing_) << trailing_;
        }
    }
    if (!ok_) return false;
    read_++;
    *t = t_;
    *v = bits_double(vbits_);
    return true;
}

ChunkState ChunkReader::state() const {
    ChunkState st;
    st.t = t_;
    st.delta = delta_;
    st.bits = vbits_;
    st.bit_len = static_cast<uint32_t>(pos_);
    st.leading = leading_;
    st.trailing = trailing_;
    st.count = static_cast<uint16_t>(read_);
    return st;
}

}  // namespace vs
