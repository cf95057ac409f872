/* What the benchmark games share: the start file's write call and a hex
 * digit writer for their checksums. */
#ifndef TDW_BENCH_GAMES_H
#define TDW_BENCH_GAMES_H

extern void bench_write(const void* data, unsigned size);

/* The eight hex digits of v at out. */
static inline void put_hex(char* out, unsigned v) {
    for (int i = 7; i >= 0; i--) {
        unsigned d = v & 15;
        out[i] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        v >>= 4;
    }
}

#endif
