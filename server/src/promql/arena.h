// The memory of one query: its per-series point vectors, output indexes and
// label lookups are bump-allocated from blocks it releases all at once when
// its result is dropped, so a query makes a handful of heap allocations
// whatever the number of series it touches.
//
// The arena bounds what it holds: an allocation of kLarge bytes or more
// (a long series' points) comes from the heap and goes back to it when
// freed, as do all allocations once the query's blocks reach kMaxBytes, so
// what a large query frees along the way is given back as before and its
// memory stays as --max-samples counts it. Freeing the newest allocation of
// a block takes it back; other frees wait for the end. Between queries each
// thread keeps one first block (kFirstBlock) of its own, and kKeepBlocks
// more are kept for the next queries of any thread. Blocks after the first
// start at kSecondBlock, a size the C library maps on its own and returns
// to the system when freed: a large query's blocks do not stay behind in
// the heap.
#ifndef VORLUME_SERVER_PROMQL_ARENA_H
#define VORLUME_SERVER_PROMQL_ARENA_H

#include <cstddef>
#include <memory_resource>

namespace vs::promql {

class Arena final : public std::pmr::memory_resource {
  public:
    static constexpr size_t kFirstBlock = size_t{64} << 10;
    static constexpr size_t kSecondBlock = size_t{256} << 10;  // and then twice the last
    static constexpr size_t kLargestBlock = size_t{1} << 20;
    static constexpr size_t kLarge = size_t{64} << 10;
    static constexpr size_t kMaxBytes = size_t{16} << 20;
    static constexpr size_t kKeepBlocks = 8;

    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena() override;

    // The blocks' bytes (not the heap's share).
    size_t block_bytes() const { return block_bytes_; }
    // Heap allocations made for the query so far: its blocks and what
    // came from the heap itself.
    size_t heap_allocations() const { return heap_allocations_; }

  private:
    struct Block {
        Block *next;
        size_t size;  // bytes after the header
    };
    void *do_allocate(size_t bytes, size_t align) override;
    void do_deallocate(void *p, size_t bytes, size_t align) override;
    bool do_is_equal(const std::pmr::memory_resource &o) const noexcept override { return this == &o; }
    bool in_blocks(const void *p) const;
    bool grow(size_t bytes, size_t align);

    Block *head_ = nullptr;  // the current block, then the older ones
    char *top_ = nullptr, *end_ = nullptr;
    char *last_ = nullptr;  // the newest allocation of the current block
    size_t block_bytes_ = 0;
    size_t heap_allocations_ = 0;
};

}  // namespace vs::promql

#endif
