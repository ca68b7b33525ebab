// The chunk codec; see chunk.h for the format.
#include "storage/chunk.h"

namespace vs {

// A field that would pass the end returns 0 and clears ok_ without moving pos_, so callers may
// read several fields and test ok_ once afterwards.
uint64_t ChunkReader::bits(uint32_t n) {
    if (n == 0) return 0;
    if (pos_ + n > end_) {
        ok_ = false;
        return 0;
    }
    // peek() shifts out up to 7 bits of its 8 bytes, so only 57 are sure to be valid; longer
    // fields are read as 32 bits and then the rest.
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

// Does not look at left_: scan() does, and copies its locals into the members before the call and
// back after it.
bool ChunkReader::next_checked(int64_t *t, double *v) {
    if (read_ == 0) {
        t_ = static_cast<int64_t>(bits(64));
        vbits_ = bits(64);
    } else {
        // The delta of delta's prefix: up to four 1 bits, ended by a 0 but
        // for the fourth.
        const uint64_t w = peek();
        // The | 1 keeps the count defined when w is all ones. Bits 110... give prefix 2, so 3 bits
        // are used and 17 follow.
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
        // With 14 bits, 8192 stays positive and 8193 becomes 8193 - 16384 = -8191.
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
                // A larger sum would wrap trailing_ and make the shift below invalid.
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
    // Catches any bits() call above that failed, before the sample is counted or handed out.
    if (!ok_) return false;
    read_++;
    *t = t_;
    *v = bits_double(vbits_);
    return true;
}

// chunk_append ORs its fields in from bit_len on, so a writer may continue from here only if the
// buffer is zero past the samples read.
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
