/*
 * Replaces the C allocation functions with wrappers that forward to glibc's own __libc_ entry
 * points and keep a tally while counting is on. Both counters cover only the span between begin
 * and end, and a later begin discards them.
 */
#include "heap_count.h"

#include <malloc.h>
#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__)
#define VL_BENCH_HOOK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_BENCH_HOOK 0
#endif
#endif
#ifndef VL_BENCH_HOOK
#define VL_BENCH_HOOK 1
#endif

// The benchmarks run on one thread; counting is never on while another
// thread allocates, so plain counters suffice.
static bool g_on = false;
static heap_count_t g_count = {0, 0};

bool heap_count_available() { return VL_BENCH_HOOK != 0; }

void heap_count_begin() {
    g_count = heap_count_t{0, 0};
    g_on = true;
}

heap_count_t heap_count_end() {
    g_on = false;
    return g_count;
}

#if VL_BENCH_HOOK
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

// Usable size is counted, not requested size, because free can only learn the usable size and both
// sides must balance.
static inline void *counted(void *p) {
    if (__builtin_expect(g_on, 0) && p) {
        g_count.allocs++;
        g_count.bytes += (int64_t)malloc_usable_size(p);
    }
    return p;
}

extern "C" void *malloc(size_t n) noexcept { return counted(__libc_malloc(n)); }

extern "C" void *calloc(size_t n, size_t m) noexcept { return counted(__libc_calloc(n, m)); }

extern "C" void *realloc(void *p, size_t n) noexcept {
    // The old size must be read before the call, which may release p. If realloc fails with n
    // above 0 the old block is still live, so nothing is subtracted.
    int64_t old = (__builtin_expect(g_on, 0) && p) ? (int64_t)malloc_usable_size(p) : 0;
    void *q = __libc_realloc(p, n);
    if (q || n == 0) g_count.bytes -= old;
    return counted(q);
}

extern "C" void free(void *p) noexcept {
    // Blocks allocated before counting began are subtracted too, so bytes can go negative.
    if (__builtin_expect(g_on, 0) && p) g_count.bytes -= (int64_t)malloc_usable_size(p);
    __libc_free(p);
}
#endif
