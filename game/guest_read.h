// Reads of the game's memory for the game features: only where the kernel
// has the address mapped (a region recorded for it), little-endian, and
// never for a range that runs past the top of the guest space.
#pragma once
#include "platform/types.h"

// Whether [address, address + size) lies in mapped guest memory (size 1 or more).
bool embr_guest_mapped(u32 address, u32 size);
// The value at address when its bytes are mapped: true, else false and out
// left alone.
bool embr_guest_read8(u32 address, u8* out);
bool embr_guest_read16(u32 address, u16* out);
bool embr_guest_read32(u32 address, u32* out);
