/* Counts the heap allocations of a process it is preloaded into
 * (LD_PRELOAD=libvorlume_alloc_count.so): every malloc, calloc, realloc and
 * aligned allocation adds one to a counter kept in the file named by
 * VORLUME_ALLOC_COUNT (eight bytes, mapped shared), so that a client can
 * read it before and after its requests and divide. Frees are not counted.
 * The allocations are glibc's own, reached through its __libc_ names. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t n);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t n);
extern void *__libc_memalign(size_t align, size_t n);

static uint64_t early; /* before the file is mapped */
static uint64_t *volatile counter = &early;

__attribute__((constructor)) static void map_counter(void) {
    const char *path = getenv("VORLUME_ALLOC_COUNT");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(uint64_t)) == 0) {
        void *p = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) counter = p;
    }
    close(fd);
}

static void count(void) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

void *malloc(size_t n) {
    count();
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n) {
    count();
    return __libc_realloc(p, n);
}

void *memalign(size_t align, size_t n) {
    count();
    return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n) {
    count();
    return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n) {
    count();
    void *p = __libc_memalign(align, n);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}
