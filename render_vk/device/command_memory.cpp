// The command memory of the renderer's command pool (device/command_memory.h): blocks
// taken in order from 64 KiB chunks, each chunk counting its live blocks
// and taken again once they are all freed; large blocks from the C library.
#include "render_vk/device/command_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t chunk_bytes = 64 * 1024;
constexpr size_t large_bytes = chunk_bytes / 4;  // larger blocks: their own allocation
constexpr u32 spare_limit = 64;                  // empty chunks kept for reuse

struct Chunk {
    Chunk* next;  // in the spare list
    size_t pos;   // bytes taken from data
    u32 live;     // blocks not yet freed
    alignas(64) unsigned char data[1];
};
constexpr size_t chunk_data = chunk_bytes - offsetof(Chunk, data);

// In front of every block.
struct Header {
    Chunk* chunk;  // null: a large block
    size_t size;
    void* raw;  // a large block's allocation
    size_t pad;
};
static_assert(sizeof(Header) == 32, "keeps 16-byte alignment");

struct Arena {
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    Chunk* current = nullptr;
    Chunk* spare = nullptr;
    u32 spare_count = 0;
    PicaVkCmdMemStats stats;
};
Arena g;

struct Locked {
    Locked() {
        while (g.lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Locked() { g.lock.clear(std::memory_order_release); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

uintptr_t align_up(uintptr_t v, size_t a) {
    return (v + a - 1) & ~uintptr_t(a - 1);
}

// A chunk whose blocks are all freed: kept for reuse or given back.
void retire(Chunk* c) {
    if (g.spare_count < spare_limit) {
        c->next = g.spare;
        g.spare = c;
        g.spare_count++;
    } else {
        std::free(c);
        g.stats.chunks--;
    }
}

Chunk* fresh_chunk() {
    Chunk* c = g.spare;
    if (c) {
        g.spare = c->next;
        g.spare_count--;
    } else {
        c = static_cast<Chunk*>(std::aligned_alloc(64, chunk_bytes));
        if (!c) return nullptr;
        g.stats.chunks++;
    }
    c->next = nullptr;
    c->pos = 0;
    c->live = 0;
    return c;
}

void* large_block(size_t size, size_t align) {
    const size_t a = align < 16 ? 16 : align;
    void* raw = std::malloc(size + a + sizeof(Header));
    if (!raw) return nullptr;
    const uintptr_t at = align_up(reinterpret_cast<uintptr_t>(raw) + sizeof(Header), a);
    Header* h = reinterpret_cast<Header*>(at) - 1;
    *h = Header{nullptr, size, raw, 0};
    g.stats.large++;
    return reinterpret_cast<void*>(at);
}

void* take(size_t size, size_t align) {
    if (align == 0 || (align & (align - 1)) != 0) return nullptr;
    const size_t a = align < 16 ? 16 : align;
    if (size > large_bytes || a > large_bytes) return large_block(size, align);
    for (int attempt = 0; attempt < 2; attempt++) {
        Chunk* c = g.current;
        if (c) {
            const uintptr_t base = reinterpret_cast<uintptr_t>(c->data);
            const uintptr_t at = align_up(base + c->pos + sizeof(Header), a);
            if (at + size <= base + chunk_data) {
                Header* h = reinterpret_cast<Header*>(at) - 1;
                *h = Header{c, size, nullptr, 0};
                c->pos = at + size - base;
                c->live++;
                g.stats.blocks++;
                return reinterpret_cast<void*>(at);
            }
            // Full: it goes once its blocks are freed.
            g.current = nullptr;
            if (c->live == 0) retire(c);
        }
        g.current = fresh_chunk();
        if (!g.current) return nullptr;
    }
    return nullptr;
}

void give(void* p) {
    if (!p) return;
    Header* h = static_cast<Header*>(p) - 1;
    if (!h->chunk) {
        g.stats.large--;
        std::free(h->raw);
        return;
    }
    Chunk* c = h->chunk;
    g.stats.blocks--;
    if (--c->live == 0) {
        if (c == g.current) {
            c->pos = 0;  // empty: taken from its start again
        } else {
            retire(c);
        }
    }
}

void* VKAPI_PTR on_allocation(void*, size_t size, size_t align, VkSystemAllocationScope) {
    Locked l;
    return take(size, align);
}

void* VKAPI_PTR on_reallocation(void*, void* old, size_t size, size_t align, VkSystemAllocationScope) {
    Locked l;
    if (!old) return take(size, align);
    if (size == 0) {
        give(old);
        return nullptr;
    }
    const size_t had = (static_cast<Header*>(old) - 1)->size;
    void* p = take(size, align);
    if (!p) return nullptr;  // the old block stays as it was
    std::memcpy(p, old, had < size ? had : size);
    give(old);
    return p;
}

void VKAPI_PTR on_free(void*, void* p) {
    Locked l;
    give(p);
}

const VkAllocationCallbacks g_callbacks = {nullptr, on_allocation, on_reallocation, on_free, nullptr, nullptr};

}  // namespace

const VkAllocationCallbacks* pica_vk_command_memory() {
    return &g_callbacks;
}

PicaVkCmdMemStats pica_vk_command_memory_stats() {
    Locked l;
    return g.stats;
}

void pica_vk_command_memory_release() {
    Locked l;
    while (Chunk* c = g.spare) {
        g.spare = c->next;
        std::free(c);
        g.stats.chunks--;
    }
    g.spare_count = 0;
    if (g.current && g.current->live == 0) {
        std::free(g.current);
        g.current = nullptr;
        g.stats.chunks--;
    }
}
