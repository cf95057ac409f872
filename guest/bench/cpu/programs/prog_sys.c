/* The C library's system calls for the benchmark programs: writes to the
 * start file's write call, a heap in the BSS (the same addresses under
 * qemu-arm and under the runner), and every other call refused (the clock
 * too: the programs compute the same whenever they run). */
#include <errno.h>
#include <stddef.h>

#include "prog.h"

#ifndef PROG_HEAP_SIZE
#define PROG_HEAP_SIZE (12u << 20)
#endif

/* Its own section, which the start file does not zero (prog.ld). */
static char heap[PROG_HEAP_SIZE] __attribute__((aligned(8), section(".bss.prog_heap")));
static size_t heap_used;

void prog_report(const char* name, uint32_t checksum) {
    char line[64];
    unsigned n = 0;
    while (name[n] && n < 48) {
        line[n] = name[n];
        n++;
    }
    line[n++] = ' ';
    for (int i = 7; i >= 0; i--) {
        unsigned d = (checksum >> (i * 4)) & 15;
        line[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
    }
    line[n++] = '\n';
    prog_write(line, n);
}

void* _sbrk(ptrdiff_t increment) {
    if (increment < 0 ? (size_t)-increment > heap_used : (size_t)increment > PROG_HEAP_SIZE - heap_used) {
        errno = ENOMEM;
        return (void*)-1;
    }
    void* old = heap + heap_used;
    heap_used += increment;
    return old;
}

int _write(int fd, const void* data, size_t size) {
    if (fd != 1 && fd != 2) {
        errno = EBADF;
        return -1;
    }
    prog_write(data, size);
    return (int)size;
}

int _read(int fd, void* data, size_t size) {
    (void)fd, (void)data, (void)size;
    return 0;
}

int _close(int fd) {
    (void)fd;
    errno = EBADF;
    return -1;
}

int _lseek(int fd, int offset, int whence) {
    (void)fd, (void)offset, (void)whence;
    errno = ESPIPE;
    return -1;
}

struct stat;
struct timeval;
struct tms;

int _fstat(int fd, struct stat* st) {
    (void)fd, (void)st;
    errno = EBADF;
    return -1;
}

int _isatty(int fd) {
    return fd <= 2;
}

int _open(const char* path, int flags, int mode) {
    (void)path, (void)flags, (void)mode;
    errno = ENOENT;
    return -1;
}

int _getpid(void) {
    return 1;
}

int _kill(int pid, int sig) {
    (void)pid, (void)sig;
    errno = EINVAL;
    return -1;
}

int _gettimeofday(struct timeval* tv, void* tz) {
    (void)tv, (void)tz;
    errno = ENOSYS;
    return -1;
}

long _times(struct tms* t) {
    (void)t;
    errno = ENOSYS;
    return -1;
}

void _exit(int status) {
    prog_exit(status);
}
