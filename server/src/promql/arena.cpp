// A query's memory; see arena.h.
#include "promql/arena.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

#include "base/kept.h"

namespace vs::promql {

namespace {

// Blocks kept between queries, shared by every thread: one lock when a
// query starts and one when it ends.
struct Pool {
    std::mutex mu;
    void *blocks[Arena::kKeepBlocks];
    size_t sizes[Arena::kKeepBlocks];
    size_t count = 0;
};

Pool &pool() {
    static Pool *p = new Pool();  // never destroyed: threads may end queries during exit
    return *p;
}

constexpr size_t kHeader = 16;  // the Block record, kept 16-aligned

// One first-sized block kept by each thread, taken and given back without
// a lock: the small queries of a busy server queued on the pool's.
struct ThreadBlock {
    void *block = nullptr;
    ~ThreadBlock() { ::operator delete(block); }
};
// None on Windows, where the pool keeps them all (base/kept.h).
ThreadBlock *thread_block() { return kept_per_thread<ThreadBlock>(); }

}  // namespace

Arena::~Arena() {
    // The first block is kept (by the thread, else the pool), the others go
    // back to the heap: those first, since once kept the block is another
    // query's, its header (the chain walked here) with it.
    Block *keep = nullptr;
    for (Block *b = head_; b; b = b->next)
        if (b->size + kHeader == kFirstBlock) keep = b;
    for (Block *b = head_; b;) {
        Block *next = b->next;
        if (b != keep) ::operator delete(b);
        b = next;
    }
    if (!keep) return;
    if (ThreadBlock *tb = thread_block(); tb && !tb->block) {
        tb->block = keep;
        return;
    }
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (p.count < kKeepBlocks) {
            p.blocks[p.count] = keep;
            p.sizes[p.count] = keep->size;
            p.count++;
            return;
        }
    }
    ::operator delete(keep);
}

bool Arena::in_blocks(const void *p) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (const Block *b = head_; b; b = b->next) {
        const uintptr_t from = reinterpret_cast<uintptr_t>(b) + kHeader;
        if (a >= from && a < from + b->size) return true;
    }
    return false;
}

// A new current block able to hold bytes at align: from the pool when it
// is the first, else twice the last (up to kLargestBlock). False when the
// blocks are at their bound.
bool Arena::grow(size_t bytes, size_t align) {
    const size_t need = bytes + align;
    void *mem = nullptr;
    size_t size = 0;
    ThreadBlock *tb = head_ ? nullptr : thread_block();
    if (tb && tb->block && need <= kFirstBlock - kHeader) {
        mem = tb->block;
        size = kFirstBlock - kHeader;
        tb->block = nullptr;
    } else if (!head_) {
        Pool &p = pool();
        std::lock_guard<std::mutex> lock(p.mu);
        if (p.count > 0 && p.sizes[p.count - 1] >= need) {
            p.count--;
            mem = p.blocks[p.count];
            size = p.sizes[p.count];
        }
    }
    if (!mem) {
        size = !head_ ? kFirstBlock - kHeader : std::max(head_->size * 2, kSecondBlock);
        if (size + kHeader > kLargestBlock) size = kLargestBlock - kHeader;
        if (size < need) size = need;
        if (block_bytes_ + size > kMaxBytes) return false;
        mem = ::operator new(size + kHeader);
        heap_allocations_++;
    }
    Block *b = static_cast<Block *>(mem);
    b->next = head_;
    b->size = size;
    head_ = b;
    top_ = static_cast<char *>(mem) + kHeader;
    end_ = top_ + size;
    last_ = nullptr;
    block_bytes_ += size;
    return true;
}

void *Arena::do_allocate(size_t bytes, size_t align) {
    if (bytes >= kLarge) {
        heap_allocations_++;
        return ::operator new(bytes, std::align_val_t(align));
    }
    if (bytes == 0) bytes = 1;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (top_) {
            const uintptr_t at = (reinterpret_cast<uintptr_t>(top_) + align - 1) & ~(uintptr_t{align} - 1);
            char *p = reinterpret_cast<char *>(at);
            if (p <= end_ && static_cast<size_t>(end_ - p) >= bytes) {
                top_ = p + bytes;
                last_ = p;
                return p;
            }
        }
        if (attempt == 0 && !grow(bytes, align)) break;
    }
    heap_allocations_++;
    return ::operator new(bytes, std::align_val_t(align));
}

void Arena::do_deallocate(void *p, size_t bytes, size_t align) {
    if (bytes >= kLarge || !in_blocks(p)) {
        ::operator delete(p, std::align_val_t(align));
        return;
    }
    if (p == last_) {
        top_ = last_;
        last_ = nullptr;
    }
}

}  // namespace vs::promql
