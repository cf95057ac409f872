/*
 * Copies a value out of guest memory once its whole range is known to be mapped, and leaves the
 * output alone otherwise; one template serves the three widths.
 */
#include "game/guest_read.h"

#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_objects.h"

namespace {

template <typename T>
bool read(u32 address, T* out) {
    if (!embr_guest_mapped(address, sizeof(T))) return false;
    const u8* p = guest_mem_range(address, sizeof(T));
    if (!p) return false;
    std::memcpy(out, p, sizeof(T));
    return true;
}

}  // namespace

// Regions are whole pages: the range is mapped when every page it meets is.
bool embr_guest_mapped(u32 address, u32 size) {
    if (size == 0 || u64(address) + size > guest_mem_size) return false;
    const u64 last = u64(address) + size - 1;
    // The OR reaches the page's last byte and the +1 the next page, so an unaligned start still
    // meets each page; 64 bits keep it from wrapping.
    for (u64 at = address; at <= last; at = (at | (guest_page_size - 1)) + 1)
        if (kernel_memory_state_at(u32(at)) == 0) return false;
    return true;
}

bool embr_guest_read8(u32 address, u8* out) {
    return read(address, out);
}

bool embr_guest_read16(u32 address, u16* out) {
    return read(address, out);
}

bool embr_guest_read32(u32 address, u32* out) {
    return read(address, out);
}
