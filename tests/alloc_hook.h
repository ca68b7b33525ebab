// Test-only control of the process heap, for the tests and the heap
// benchmarks: fail the n-th allocation from now on, and count calls and live
// bytes. Every malloc, calloc, realloc and free of the process goes through
// the hook, the library's and yyjson's included. The benchmarks build it with
// VORLUME_ALLOC_HOOK_FAILING=0, which leaves only the counting.
#ifndef VORLUME_ALLOC_HOOK_H
#define VORLUME_ALLOC_HOOK_H

#include <stddef.h>
#include <stdint.h>

// False in sanitizer builds, where the sanitizer owns the heap.
bool alloc_hook_available();

// The n-th allocation from now fails (n >= 1), and so does every later one
// while `sticky`; 0 disarms.
void alloc_fail_at(uint64_t n, bool sticky = false);
void alloc_disarm();

// Allocations that returned null because of the hook since the last arm.
uint64_t alloc_failures();

// Allocation calls counted since the last arm.
uint64_t alloc_calls();

// Bytes currently allocated through malloc/calloc/realloc (usable sizes).
int64_t alloc_live_bytes();

// What was allocated between alloc_count_begin() and alloc_count_end(), by
// every thread of the process.
struct alloc_count_t {
    uint64_t allocs;  // malloc, calloc and realloc calls that returned a block
    int64_t bytes;    // usable bytes allocated minus usable bytes freed
};
void alloc_count_begin();
alloc_count_t alloc_count_end();

// The usable size of one block, as alloc_live_bytes counts it; 0 for null.
int64_t alloc_usable_size(const void *p);

// Runs body() with the k-th allocation failing for k = 1, 2, ... until a run
// meets no injected failure; calls check(k) after each failing run. Returns
// the number of runs that met a failure.
template <class Body, class Check>
uint64_t alloc_sweep(Body body, Check check, uint64_t limit = 100000) {
    uint64_t k = 1;
    for (; k <= limit; k++) {
        alloc_fail_at(k);
        body();
        uint64_t failed = alloc_failures();
        alloc_disarm();
        if (failed == 0) break;
        check(k);
    }
    return k - 1;
}

#endif
