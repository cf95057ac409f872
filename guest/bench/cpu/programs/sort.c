/* A sort over structs, as a game sorts its draw lists and its actors: the C
 * library's qsort with a comparison of three keys, and a merge sort of its
 * own by one key, over records made from a seed; the checksum follows the
 * order both give. */
#include <stdlib.h>
#include <string.h>

#include "prog.h"

struct Record {
    uint32_t key;
    uint16_t layer;
    uint8_t kind;
    uint8_t flags;
    int32_t depth;
    char name[8];
};

static int compare(const void* pa, const void* pb) {
    const struct Record* a = pa;
    const struct Record* b = pb;
    if (a->layer != b->layer) return a->layer < b->layer ? -1 : 1;
    if (a->depth != b->depth) return a->depth > b->depth ? -1 : 1;
    return memcmp(a->name, b->name, sizeof a->name);
}

static void merge_sort(struct Record* a, struct Record* tmp, unsigned n) {
    if (n < 12) {
        for (unsigned i = 1; i < n; i++) {
            struct Record r = a[i];
            unsigned j = i;
            while (j > 0 && a[j - 1].key > r.key) {
                a[j] = a[j - 1];
                j--;
            }
            a[j] = r;
        }
        return;
    }
    unsigned h = n / 2;
    merge_sort(a, tmp, h);
    merge_sort(a + h, tmp, n - h);
    unsigned i = 0, j = h, k = 0;
    while (i < h && j < n) tmp[k++] = a[j].key < a[i].key ? a[j++] : a[i++];
    while (i < h) tmp[k++] = a[i++];
    while (j < n) tmp[k++] = a[j++];
    memcpy(a, tmp, n * sizeof *a);
}

static void make(struct Record* r, unsigned n, uint32_t* seed) {
    for (unsigned i = 0; i < n; i++) {
        uint32_t x = prog_random(seed);
        r[i].key = prog_random(seed);
        r[i].layer = (uint16_t)(x & 7);
        r[i].kind = (uint8_t)(x >> 8);
        r[i].flags = (uint8_t)i;
        r[i].depth = (int32_t)(x >> 11) % 1000;
        for (unsigned c = 0; c < sizeof r[i].name; c++) r[i].name[c] = (char)('a' + prog_random(seed) % 26);
    }
}

int prog_main(unsigned scale) {
    enum { count = 3000 };
    struct Record* records = malloc(count * sizeof *records);
    struct Record* tmp = malloc(count * sizeof *tmp);
    if (!records || !tmp) return 1;
    uint32_t seed = 0x1234567u, sum = 0;
    for (unsigned round = 0; round < scale * 4; round++) {
        make(records, count, &seed);
        qsort(records, count, sizeof *records, compare);
        for (unsigned i = 0; i < count; i += 7) sum = prog_mix(sum, records[i].key ^ records[i].flags);
        merge_sort(records, tmp, count);
        for (unsigned i = 0; i < count; i += 5) sum = prog_mix(sum, records[i].key + (uint32_t)records[i].depth);
    }
    prog_report("sort", sum);
    return 0;
}
