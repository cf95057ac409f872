// Binary patches in the two common formats: IPS (byte runs written at fixed
// offsets) and BPS (a new file described from an old one, with CRC-32
// checks). Each applies a whole patch to a byte array in place, prints one
// "embr: " line for the faults that have one, and says whether it applied;
// after a refusal the target's bytes are unspecified and the caller drops
// them. Every offset, length and copy of a patch is checked against the
// patch and the target, so a damaged patch is refused, never followed out of
// either.
#pragma once
#include <cstddef>
#include <vector>

#include "platform/types.h"

// The CRC-32 of zlib and PNG (reflected, initial value and final inversion
// all ones), continued from crc (0 to start).
u32 patch_crc32(const u8* data, size_t size, u32 crc = 0);

// The longest patch file read for a target of at most most bytes: one that
// writes every byte anew, with room for its records' framing. A longer file
// is refused unread.
u64 patch_file_limit(u64 most);

// IPS never changes the target's length: a record past its end is refused.
bool ips_apply(const std::vector<u8>& patch, std::vector<u8>& target);

// BPS grows the target to the patch's target size when that is larger than
// its source size (new bytes zero, a longer target cut to it); otherwise the
// target keeps its length, with zeros after the first target-size bytes. A
// target that would grow past most bytes (the most its result can use) is
// refused before anything is taken for it. Only an empty metadata block is
// taken; the patch's own CRC is not checked.
bool bps_apply(const std::vector<u8>& patch, std::vector<u8>& target, u64 most);
