/* The checksum game's input, shared with the host tests that check it. */
#ifndef CHECKSUM_INPUT_H
#define CHECKSUM_INPUT_H

static const char checksum_text[] = "The quick brown fox jumps over the lazy dog";
enum { checksum_bytes = 4096, checksum_seed = 12345 };

#endif
