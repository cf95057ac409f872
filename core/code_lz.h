// The game's ExeFS code in its compressed form: a backward LZ stream that is
// decompressed in place, from the end of one buffer towards its start.
#pragma once
#include <cstddef>

#include "platform/types.h"

// The footer at the end of compressed code (two little-endian words).
constexpr size_t code_lz_footer_bytes = 8;

// Decompresses the size bytes at the start of buffer, which holds capacity
// bytes, in place; *new_size gets the decompressed size. Returns 0, or -1
// for damaged code: shorter than the footer, a footer that does not fit the
// code, a result larger than capacity, or any step that would read or write
// outside the buffer.
int code_lz_decompress(u8* buffer, size_t size, size_t capacity, size_t* new_size);
