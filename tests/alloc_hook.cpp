// The heap hook; see alloc_hook.h. Outside sanitizer builds it replaces the
// C heap functions and forwards to the C library's own (on Linux glibc's
// __libc_malloc and friends; on Windows through the linker's --wrap).
#include "alloc_hook.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VL_HOOK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VL_HOOK 0
#endif
#endif
#ifndef VL_HOOK
#define VL_HOOK 1
#endif
#ifndef VORLUME_ALLOC_HOOK_FAILING
#define VORLUME_ALLOC_HOOK_FAILING 1
#endif

static std::atomic<uint64_t> g_fail_at{0};
static std::atomic<uint64_t> g_calls{0};
static std::atomic<uint64_t> g_failures{0};
static std::atomic<bool> g_sticky{false};
static std::atomic<int64_t> g_live{0};
static std::atomic<uint64_t> g_blocks{0};
static alloc_count_t g_count_start{0, 0};

bool alloc_hook_available() { return VL_HOOK != 0; }

void alloc_fail_at(uint64_t n, bool sticky) {
    g_calls = 0;
    g_failures = 0;
    g_sticky = sticky;
    g_fail_at = n;
}

void alloc_disarm() { g_fail_at = 0; }
uint64_t alloc_failures() { return g_failures; }
uint64_t alloc_calls() { return g_calls; }
int64_t alloc_live_bytes() { return g_live; }

void alloc_count_begin() { g_count_start = alloc_count_t{g_blocks.load(), g_live.load()}; }

alloc_count_t alloc_count_end() {
    return alloc_count_t{g_blocks.load() - g_count_start.allocs, g_live.load() - g_count_start.bytes};
}

#if defined(_WIN32)
#define VL_USABLE(p) _msize(p)
#else
#define VL_USABLE(p) malloc_usable_size(p)
#endif

int64_t alloc_usable_size(const void *p) { return p ? (int64_t)VL_USABLE(const_cast<void *>(p)) : 0; }

#if VL_HOOK
// Linux: these definitions replace the C library's and forward to its
// __libc_* entry points. Windows has no such entry points, so the test
// programs are linked with --wrap=malloc (and calloc, realloc, free): every
// call in the program, yyjson's and the C++ runtime's included, comes here as
// __wrap_malloc and goes on to the real one as __real_malloc.
#if defined(_WIN32)
#define VL_ENTRY(f) __wrap_##f
#define VL_REAL(f) __real_##f
#else
#define VL_ENTRY(f) f
#define VL_REAL(f) __libc_##f
#endif

extern "C" {
void *VL_REAL(malloc)(size_t);
void *VL_REAL(calloc)(size_t, size_t);
void *VL_REAL(realloc)(void *, size_t);
void VL_REAL(free)(void *);
}

static bool should_fail() {
    if (!VORLUME_ALLOC_HOOK_FAILING) return false;
    uint64_t at = g_fail_at.load(std::memory_order_relaxed);
    if (at == 0) return false;
    uint64_t n = ++g_calls;
    if (n == at || (g_sticky && n > at)) {
        ++g_failures;
        return true;
    }
    return false;
}

static void *track(void *p) {
    if (p) {
        g_blocks.fetch_add(1, std::memory_order_relaxed);
        g_live += (int64_t)VL_USABLE(p);
    }
    return p;
}

extern "C" void *VL_ENTRY(malloc)(size_t n) noexcept {
    if (should_fail()) return nullptr;
    return track(VL_REAL(malloc)(n));
}

extern "C" void *VL_ENTRY(calloc)(size_t n, size_t m) noexcept {
    if (should_fail()) return nullptr;
    return track(VL_REAL(calloc)(n, m));
}

extern "C" void *VL_ENTRY(realloc)(void *p, size_t n) noexcept {
    if (should_fail()) return nullptr;
    int64_t old = p ? (int64_t)VL_USABLE(p) : 0;
    void *q = VL_REAL(realloc)(p, n);
    if (q || n == 0) g_live -= old;
    return track(q);
}

extern "C" void VL_ENTRY(free)(void *p) noexcept {
    if (p) g_live -= (int64_t)VL_USABLE(p);
    VL_REAL(free)(p);
}
#endif
