/*
 * Manages address space in two steps: vmem_reserve takes a range without access, and vmem_commit
 * opens pages of it for reading and writing. vmem_decommit reverses the commit and keeps the
 * range; vmem_release gives the range up. vmem_query looks an address up in /proc/self/maps.
 */
#include "platform/vmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace plat {

void* vmem_reserve(u64 size) {
    void* p = mmap(nullptr, size_t(size), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool vmem_commit(void* address, u64 size) {
    return mprotect(address, size_t(size), PROT_READ | PROT_WRITE) == 0;
}

bool vmem_decommit(void* address, u64 size) {
    // Drops the contents, not just the access: pages of a reserved range read as zeros when
    // committed again.
    if (madvise(address, size_t(size), MADV_DONTNEED) != 0) return false;
    return mprotect(address, size_t(size), PROT_NONE) == 0;
}

bool vmem_release(void* address, u64 size) {
    return munmap(address, size_t(size)) == 0;
}

VmemState vmem_query(const void* address) {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return VmemState::Unmapped;
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    VmemState state = VmemState::Unmapped;
    char line[512];
    bool at_line_start = true;
    while (std::fgets(line, sizeof line, f)) {
        // A long line (a long file name) comes in pieces: only its first one counts.
        bool starts = at_line_start;
        at_line_start = std::strchr(line, '\n') != nullptr;
        if (!starts) continue;
        uintptr_t lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &lo, &hi, perms) != 3) continue;
        if (a < lo || a >= hi) continue;
        // A reserved range shows ---p and a committed one rw-p; read-only mappings count as
        // committed too.
        state = (perms[0] == 'r' || perms[1] == 'w') ? VmemState::Committed : VmemState::Reserved;
        break;
    }
    std::fclose(f);
    return state;
}

u64 vmem_page_size() {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? u64(n) : 4096;
}

}  // namespace plat
