/* Computes CRC-32 (the reflected 0xEDB88320 form) over a text in read-only
   data and over 4 KiB of bytes made from a seed in the data segment, with
   its table in the BSS, and reports both through the debug output:
   "checksum crc32 <text's> <bytes'>". */
#include "checksum_input.h"
#include "tg.h"

static uint32_t table[256];
static uint8_t bytes[checksum_bytes];
static uint32_t seed = checksum_seed;

static void make_table(void) {
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
}

static uint32_t crc32(const uint8_t* p, uint32_t n) {
    uint32_t c = 0xFFFFFFFFu;
    while (n--) c = table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

int main(void) {
    make_table();
    for (uint32_t i = 0; i < checksum_bytes; i++) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = (uint8_t)(seed >> 16);
    }
    char line[64];
    char* end = tg_append(line, "checksum crc32 ");
    end = tg_hex32(end, crc32((const uint8_t*)checksum_text, (uint32_t)(sizeof checksum_text - 1)));
    end = tg_append(end, " ");
    tg_hex32(end, crc32(bytes, checksum_bytes));
    tg_print(line);
    return 0;
}
