/* String hashing and matching, as a game looks up its resources and parses
 * its scripts: a text of words made from a seed, each word hashed (FNV-1a)
 * into a table with chains compared by strcmp and counted, then patterns
 * found in the text by a search of its own and by the C library's strstr. */
#include <stdlib.h>
#include <string.h>

#include "prog.h"

enum { buckets = 1024, max_words = 4096 };

struct Entry {
    const char* word;
    uint32_t count;
    int next;
};

static const char* const syllables[] = {"ka", "ro",  "mi", "tan", "el", "dor", "ish", "ve",  "lu", "zar",
                                        "o",  "qua", "ne", "th",  "ar", "ing", "pe",  "sil", "ux", "mo"};

static uint32_t fnv1a(const char* s) {
    uint32_t h = 2166136261u;
    while (*s) h = (h ^ (uint8_t)*s++) * 16777619u;
    return h;
}

/* Where pattern first occurs in text at or after from, or -1. */
static int find(const char* text, unsigned length, const char* pattern, unsigned from) {
    unsigned m = (unsigned)strlen(pattern);
    for (unsigned i = from; i + m <= length; i++) {
        if (text[i] != pattern[0]) continue;
        unsigned k = 1;
        while (k < m && text[i + k] == pattern[k]) k++;
        if (k == m) return (int)i;
    }
    return -1;
}

int prog_main(unsigned scale) {
    enum { text_size = 60000 };
    char* text = malloc(text_size + 16);
    char* words = malloc(text_size + 16);
    struct Entry* entries = malloc(max_words * sizeof *entries);
    int* heads = malloc(buckets * sizeof *heads);
    if (!text || !words || !entries || !heads) return 1;
    uint32_t seed = 0xBADC0DEu, sum = 0;
    for (unsigned round = 0; round < scale; round++) {
        unsigned n = 0;
        while (n < text_size) {
            unsigned parts = 1 + prog_random(&seed) % 3;
            for (unsigned p = 0; p < parts; p++) {
                const char* s = syllables[prog_random(&seed) % 20];
                while (*s) text[n++] = *s++;
            }
            text[n++] = ' ';
        }
        text[n] = 0;

        /* The words, split and counted. */
        for (unsigned b = 0; b < buckets; b++) heads[b] = -1;
        unsigned used = 0, w = 0;
        for (unsigned i = 0; i < n;) {
            const char* word = words + w;
            while (i < n && text[i] != ' ') words[w++] = text[i++];
            words[w++] = 0;
            i++;
            uint32_t b = fnv1a(word) & (buckets - 1);
            int e = heads[b];
            while (e >= 0 && strcmp(entries[e].word, word) != 0) e = entries[e].next;
            if (e >= 0) {
                entries[e].count++;
                w = (unsigned)(word - words);
            } else if (used < max_words) {
                entries[used] = (struct Entry){word, 1, heads[b]};
                heads[b] = (int)used++;
            }
        }
        for (unsigned e = 0; e < used; e++) sum = prog_mix(sum, fnv1a(entries[e].word) + entries[e].count);

        /* Patterns, each found everywhere in the text both ways. */
        static const char* const patterns[] = {"tanel", "dorish", "quane", "zaro", "silux", "ingpe", "moka"};
        for (unsigned p = 0; p < sizeof patterns / sizeof patterns[0]; p++) {
            unsigned hits = 0, library_hits = 0;
            for (int at = find(text, n, patterns[p], 0); at >= 0; at = find(text, n, patterns[p], (unsigned)at + 1))
                hits++;
            for (const char* at = strstr(text, patterns[p]); at; at = strstr(at + 1, patterns[p])) library_hits++;
            sum = prog_mix(sum, hits * 65536 + library_hits);
        }
    }
    prog_report("strings", sum);
    return 0;
}
