// Storage kept per thread, so that a call on a busy thread reuses what the
// last one grew (a decode buffer, a zlib stream, a query's first block).
//
// On Windows none is kept: objects with destructors kept thread_local by
// the mingw runtime broke its heap and its threads' ends under wine, so
// there each use has storage of its own, made and freed with it. Both ways
// are written here alone: per thread on POSIX, per use on Windows.
#ifndef VORLUME_SERVER_BASE_KEPT_H
#define VORLUME_SERVER_BASE_KEPT_H

namespace vs {

#ifdef _WIN32
inline constexpr bool kKeptPerThread = false;
#else
inline constexpr bool kKeptPerThread = true;
#endif

// The calling thread's T of this Tag (one a thread, made at its first use,
// freed at its end), or null where threads keep none. Two uses of one T
// name distinct tags.
template <class T, class Tag = T>
T *kept_per_thread() {
#ifdef _WIN32
    return nullptr;
#else
    static thread_local T kept;
    return &kept;
#endif
}

// The thread's T of this Tag, or, where threads keep none, this object's
// own. What a use leaves in it is the next use's on the thread: a use
// clears it first, and gives back what grew too large before it ends.
template <class T, class Tag = T>
class Kept {
  public:
    Kept() = default;
    Kept(const Kept &) = delete;
    Kept &operator=(const Kept &) = delete;

    T &operator*() { return get(); }
    T *operator->() { return &get(); }
    T &get() {
#ifdef _WIN32
        return own_;
#else
        return *kept_per_thread<T, Tag>();
#endif
    }

  private:
#ifdef _WIN32
    T own_;
#endif
};

}  // namespace vs

#endif
