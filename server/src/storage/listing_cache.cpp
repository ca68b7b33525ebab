// The label listings' answers, kept until the store is written; see
// listing_cache.h.
#include "storage/listing_cache.h"

namespace vs {

std::string ListingCache::get(const std::string &key, uint64_t generation,
                              const std::function<std::string(uint64_t *)> &fetch) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = listings_.find(key);
        if (it != listings_.end() && it->second.generation == generation) return it->second.text;
    }
    // Readers that miss at once each make the listing; a newer one kept
    // meanwhile stays.
    uint64_t made_at = 0;
    std::string text = fetch(&made_at);
    const size_t bytes = key.size() + text.size();
    if (text.empty() || bytes > kMaxBytes) return text;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = listings_.find(key);
    if (it != listings_.end()) {
        if (it->second.generation > made_at) return text;
        bytes_ -= it->first.size() + it->second.text.size();
        listings_.erase(it);
    }
    if (listings_.size() >= kMaxListings || bytes_ + bytes > kMaxBytes) {
        listings_.clear();
        bytes_ = 0;
    }
    listings_.emplace(key, Cached{made_at, text});
    bytes_ += bytes;
    return text;
}

}  // namespace vs
