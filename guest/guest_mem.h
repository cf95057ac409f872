// Guest memory: the 4 GiB guest address space.
#pragma once

// Reserves the guest address space: 0, or -1 when it cannot be had.
int guest_mem_reserve();
