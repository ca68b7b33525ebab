// The complete label listings' answers, kept until the store is written.
//
// The listings read back every series' labels and change only when the
// store is written, so each answer is kept under its key with the store's
// generation it was made at, and is good while the generation holds. A
// flood of distinct label names must not grow the cache without bound: at
// most 4096 listings and 16 MiB of them; past that the cache starts empty.
#ifndef VORLUME_SERVER_STORAGE_LISTING_CACHE_H
#define VORLUME_SERVER_STORAGE_LISTING_CACHE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vs {

class ListingCache {
  public:
    // The answer kept under key if it was made at generation, or the one
    // fetch() gives (setting the generation it read), which is then kept.
    std::string get(const std::string &key, uint64_t generation,
                    const std::function<std::string(uint64_t *)> &fetch);

  private:
    static constexpr size_t kMaxListings = 4096;
    static constexpr size_t kMaxBytes = 16u << 20;
    struct Cached {
        uint64_t generation;
        std::string text;
    };
    std::mutex mu_;  // guards the rest
    std::unordered_map<std::string, Cached> listings_;
    size_t bytes_ = 0;  // keys and texts held
};

}  // namespace vs

#endif
