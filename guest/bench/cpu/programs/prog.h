/* What the benchmark programs share: their start file's write call, the
 * checksum line each prints, a small random generator and the C library's
 * few system calls (prog_sys.c). */
#ifndef TDW_PROG_H
#define TDW_PROG_H

#include <stdint.h>

extern void prog_write(const void* data, unsigned size);
extern void prog_exit(int status) __attribute__((noreturn));

/* The program's work at a scale (the word at offset 4 of its image); it
 * answers the exit status. */
int prog_main(unsigned scale);

/* Prints "<name> <eight hex digits>\n". */
void prog_report(const char* name, uint32_t checksum);

/* A 32-bit xorshift generator: the programs' data, the same on every run. */
static inline uint32_t prog_random(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

/* Mixes v into a running checksum. */
static inline uint32_t prog_mix(uint32_t sum, uint32_t v) {
    sum ^= v + 0x9E3779B9u + (sum << 6) + (sum >> 2);
    return sum;
}

#endif
