/* A CPU-bound guest program for the interpreter's benchmark: integer
 * arithmetic, branches, loads and stores, a table CRC-32 and a sort, over and
 * over; it prints a checksum of everything it computed. Freestanding; built
 * as ARM code and as Thumb code. */
#define WORDS 2048

#include "bench_games.h"

static unsigned crc_table[256];
static unsigned values[WORDS];
static unsigned char bytes[WORDS * 4];

/* Each entry is its index taken through eight shifts of the reflected CRC-32 polynomial. Index 128
   shifts down to 1 in seven steps and the eighth gives 0xEDB88320. It must run before crc32. */
static void make_crc_table(void) {
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

static unsigned crc32(const unsigned char* p, unsigned n) {
    unsigned c = 0xFFFFFFFFu;
    for (unsigned i = 0; i < n; i++) c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

/* Sorts a[lo..hi], both ends included. It recurses into the smaller part and loops on the larger,
   which keeps the stack shallow: at most about 11 levels for 2048 words. Ranges of 17 or fewer go
   to the insertion sort below. */
static void sort(unsigned* a, int lo, int hi) {
    while (hi - lo > 16) {
        unsigned pivot = a[(lo + hi) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (a[i] < pivot) i++;
            while (a[j] > pivot) j--;
            if (i <= j) {
                unsigned t = a[i];
                a[i] = a[j];
                a[j] = t;
                i++;
                j--;
            }
        }
        if (j - lo < hi - i) {
            sort(a, lo, j);
            lo = i;
        } else {
            sort(a, i, hi);
            hi = j;
        }
    }
    for (int i = lo + 1; i <= hi; i++) {
        unsigned v = a[i];
        int j = i - 1;
        while (j >= lo && a[j] > v) {
            a[j + 1] = a[j];
            j--;
        }
        a[j + 1] = v;
    }
}

/* Unsigned wraparound is part of the result. The second step xors in h rotated left by 7, and the
   branch hangs on bit 8 of the data. */
static unsigned mix(unsigned seed) {
    unsigned h = seed;
    for (int i = 0; i < 64; i++) {
        h = h * 2654435761u + (h >> 13);
        h ^= (h << 7) | (h >> 25);
        if (h & 0x100)
            h += i * 3;
        else
            h -= i;
    }
    return h;
}

void bench_main(unsigned rounds) {
    make_crc_table();
    /* seed runs on across rounds, so each round sorts new numbers. */
    unsigned seed = 12345, sum = 0;
    for (unsigned round = 0; round < rounds; round++) {
        for (int i = 0; i < WORDS; i++) {
            seed = seed * 1664525u + 1013904223u;
            values[i] = seed ^ (seed >> 16);
        }
        sort(values, 0, WORDS - 1);
        for (int i = 0; i < WORDS; i++) {
            unsigned v = values[i];
            /* Low byte first whatever the machine's byte order: 0x11223344 becomes 44 33 22 11. */
            bytes[i * 4] = (unsigned char)v;
            bytes[i * 4 + 1] = (unsigned char)(v >> 8);
            bytes[i * 4 + 2] = (unsigned char)(v >> 16);
            bytes[i * 4 + 3] = (unsigned char)(v >> 24);
        }
        sum ^= crc32(bytes, sizeof bytes);
        sum += mix(sum + round);
        sum += values[0] + values[WORDS - 1] * 3u;
    }
    char line[] = "checksum 00000000\n";
    /* The digits overwrite the zeros after the nine characters of "checksum "; the write leaves
       out the closing NUL. */
    put_hex(line + 9, sum);
    bench_write(line, sizeof line - 1);
}
