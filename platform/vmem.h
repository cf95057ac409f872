// Address space and memory: reserving ranges that cost nothing until used,
// and committing or giving back pieces of them.
#pragma once
#include "platform/types.h"

namespace plat {

// Reserves size bytes of address space with no access; nullptr on failure.
void* vmem_reserve(u64 size);
// Makes [address, address + size) readable and writable. Memory that was
// never written reads as zero bytes.
bool vmem_commit(void* address, u64 size);
// Gives the memory of [address, address + size) back and makes it
// inaccessible again; it reads as zero bytes after the next commit.
bool vmem_decommit(void* address, u64 size);

// Gives a whole reservation back.
bool vmem_release(void* address, u64 size);

enum class VmemState { Unmapped, Reserved, Committed };
// What the system says about the page that holds an address (slow: for
// checks and reports, never for a fault path).
VmemState vmem_query(const void* address);

// The system's page size.
u64 vmem_page_size();

}  // namespace plat
