// Heap accounting for the benchmarks: every malloc, calloc, realloc and free
// of the process goes through a thin hook that, while counting is switched
// on, adds up calls and the usable bytes of live blocks. Switched off it
// costs one predictable branch per call. Sanitizer builds own the heap, so
// there the hook is absent and heap_count_available() is false.
#ifndef VORLUME_BENCH_HEAP_COUNT_H
#define VORLUME_BENCH_HEAP_COUNT_H

#include <stdint.h>

struct heap_count_t {
    uint64_t allocs;  // malloc, calloc and realloc calls that returned a block
    int64_t bytes;    // usable bytes allocated minus usable bytes freed
};

bool heap_count_available();

// Starts counting from zero.
void heap_count_begin();

// Stops counting and returns what was counted since heap_count_begin().
heap_count_t heap_count_end();

#endif
