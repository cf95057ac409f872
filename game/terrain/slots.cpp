// The neighbouring terrain's guest side: the block of guest memory the game
// does not use, its header with the eight slot records, the game calls that
// make the game load a model file into a slot and place it at its area, the
// calls that remove it again, and the check that forgets slots after a
// quick state load. The records live in guest memory, so that quick states
// carry them with the game's objects they name.
#include <cstring>
#include <string>

#include "base/log.h"
#include "game/hooks/common.h"
#include "game/terrain/driver.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "guest/kernel/kernel_objects.h"

namespace {

// The header.
constexpr u32 marker_at = embr_neighbours_block_at;
constexpr u32 marker = 'N' | 'B' << 8 | 'T' << 16 | u32('R') << 24;
constexpr u32 records_at = embr_neighbours_block_at + 0x10;
constexpr u32 record_bytes = 20;
constexpr u32 heap_name_at = embr_neighbours_block_at + 0x1000;
constexpr u32 model_name_at = embr_neighbours_block_at + 0x1020;
constexpr char heap_name[] = "NeighbourTerrain";
static_assert(records_at + embr_neighbours_slot_count * record_bytes <= heap_name_at, "the records fit the header");
constexpr u32 block_permission = 3;  // read and write
constexpr u32 block_state = 7;       // continuous
constexpr int region_limit = 256;

// The game's functions and globals (first release).
constexpr u32 string_type = 0x6F5988;  // its address is the game's string type word
constexpr u32 heap_create = 0x10CC7C, heap_switch = 0x10983C, heap_alloc = 0x10CF28;
constexpr u32 resource_new = 0x6893EC, resource_ready = 0x23387C, model_new = 0x533400;
constexpr u32 object_new = 0x2C2D00, object_place = 0x4CEAF0;
constexpr u32 heap_holder = 0x715210, scene_object = 0x70B960;
// The game's objects.
constexpr u32 resource_load_entry = 0x18, resource_free_entry = 0x0C, object_free_entry = 0;
constexpr u32 resource_data = 0x14, resource_size = 0x18, resource_room = 0x1C, resource_flags = 0x20;
constexpr u32 object_matrix = 0x80, object_flags = 0x164;
constexpr u32 object_placed_bits = 0x90000, object_matrix_bit = 0x40000000;
constexpr u32 data_alignment = 0x80, resource_kind = 4;
// The scene's model list: a head node, each node's next at + 4, an object's
// node at the object + 0x10.
constexpr u32 list_head = 0x50, list_first = 0x54, node_next = 4, object_node = 0x10;
constexpr int list_step_limit = 100000;
// The model parameter block.
constexpr u32 parameter_bytes = 0x40, parameter_text = 0x48;

enum BlockState { block_unknown, block_unavailable, block_available };
BlockState g_block = block_unknown;

void put32(u32 address, u32 value) {
    std::memcpy(guest_mem_range(address, 4), &value, 4);
}

u32 get32(u32 address) {
    u32 v;
    std::memcpy(&v, guest_mem_range(address, 4), 4);
    return v;
}

void put_text(u32 address, const std::string& text) {
    std::memcpy(guest_mem_range(address, text.size() + 1), text.c_str(), text.size() + 1);
}

// A string object of the game: its type word and where its text lies.
void put_string(u32 object, u32 text_at, const std::string& text) {
    put32(object, release_addr(string_type));
    put32(object + 4, text_at);
    put_text(text_at, text);
}

u32 record_at(int slot) {
    return records_at + record_bytes * u32(slot);
}

void write_slot(int slot, const NeighbourSlot& s) {
    const u32 at = record_at(slot);
    put32(at, u32(s.area));
    put32(at + 4, s.heap);
    put32(at + 8, s.resource);
    put32(at + 12, s.model);
    put32(at + 16, s.released);
}

u32 slot_base(int slot) {
    return embr_neighbours_slots_at + embr_neighbours_slot_size * u32(slot);
}

// The virtual function at entry of an object's table, 0 when the object or
// its table cannot be read.
u32 virtual_function(u32 object, u32 entry) {
    u32 table = 0, function = 0;
    if (!hooks_read32(object, &table) || !hooks_read32(table + entry, &function)) return 0;
    return function;
}

void call_virtual(const CpuContext* hook, u32 object, u32 entry, u32 r1 = 0, u32 r2 = 0, u32 r3 = 0) {
    // A table the game never filled is not called into.
    if (const u32 f = virtual_function(object, entry)) neighbours_call(hook, f, object, r1, r2, r3);
}

void set_bits(u32 address, u32 bits) {
    u32 v = 0;
    if (hooks_read32(address, &v)) hooks_write32(address, v | bits);
}

// Whether O's node is in the scene's model list.
bool in_scene(u32 object) {
    u32 scene = 0;
    if (!hooks_read32(release_addr(scene_object), &scene) || !hooks_mapped(scene, 1)) return false;
    const u32 head = scene + list_head, want = object + object_node;
    u32 node = 0;
    if (!hooks_read32(scene + list_first, &node)) return false;
    for (int step = 0; step < list_step_limit; step++) {
        if (node == want) return true;
        if (node == 0 || node == head || !hooks_mapped(node, 1)) return false;
        if (!hooks_read32(node + node_next, &node)) return false;
    }
    return false;
}

}  // namespace

NeighbourSlot embr_neighbours_slot(int slot) {
    NeighbourSlot s;
    if (g_block != block_available || slot < 0 || slot >= embr_neighbours_slot_count) return s;
    const u32 at = record_at(slot);
    s.area = i32(get32(at));
    s.heap = get32(at + 4);
    s.resource = get32(at + 8);
    s.model = get32(at + 12);
    s.released = get32(at + 16);
    return s;
}

bool neighbours_block_ready() {
    if (g_block == block_unknown) {
        u32 starts[region_limit], sizes[region_limit], states[region_limit];
        const int n = kernel_memory_regions(starts, sizes, states, region_limit);
        g_block = block_available;
        for (int i = 0; i < n; i++) {
            const u64 end = u64(starts[i]) + sizes[i];
            if (starts[i] > embr_neighbours_block_at + embr_neighbours_block_size - 1 ||
                end <= embr_neighbours_block_at)
                continue;
            // The block itself, as a state saved by an earlier run brings
            // it back with the kernel's regions, is not the game's memory.
            if (starts[i] == embr_neighbours_block_at && sizes[i] == embr_neighbours_block_size &&
                states[i] == block_state)
                continue;
            log_printf("embr: neighbours: the game has memory at %08x (%x bytes), where they would go: none\n",
                       starts[i], sizes[i]);
            g_block = block_unavailable;
        }
    }
    if (g_block == block_unavailable) return false;
    if (kernel_memory_state_at(embr_neighbours_block_at) == 0)
        kernel_memory_add_region(embr_neighbours_block_at, embr_neighbours_block_size, block_permission, block_state);
    if (get32(marker_at) != marker) {
        put32(marker_at, marker);
        for (int s = 0; s < embr_neighbours_slot_count; s++) write_slot(s, NeighbourSlot{});
    }
    return true;
}

void neighbours_after_load() {
    for (int s = 0; s < embr_neighbours_slot_count; s++) {
        const NeighbourSlot slot = embr_neighbours_slot(s);
        if (slot.area < 0) continue;
        const bool own_heap = slot.heap >= slot_base(s) && slot.heap - slot_base(s) < embr_neighbours_slot_size;
        if (own_heap && slot.model != 0 && in_scene(slot.model)) continue;
        write_slot(s, NeighbourSlot{});
        if (embr_neighbours_logging())
            log_printf("embr: neighbours: slot %d forgotten after a state loaded (its model not in the scene)\n", s);
    }
}

NeighbourSetUp neighbours_set_up(const CpuContext* hook, int slot, int area, const NeighbourArea& a,
                                 const std::vector<u8>& bytes) {
    const u32 n = u32(bytes.size());
    put_string(heap_name_at, heap_name_at + 8, heap_name);
    const u32 heap =
        neighbours_game_call(hook, heap_create, slot_base(slot), embr_neighbours_slot_size, heap_name_at, 0);
    if (!heap) return neighbours_set_up_no_heap;
    write_slot(slot, NeighbourSlot{area, heap, 0, 0, 0});
    const u32 holder = hooks_word(release_addr(heap_holder));
    const u32 old = neighbours_game_call(hook, heap_switch, holder, heap);

    const char* failed = nullptr;
    const u32 data = neighbours_game_call(hook, heap_alloc, n, heap, data_alignment, 0);
    u8* to = data ? guest_mem_range(data, n) : nullptr;
    const u32 resource = to ? neighbours_game_call(hook, resource_new, 0, heap, resource_kind, 0) : 0;
    if (!resource) failed = "resource";
    if (!failed) {
        std::memcpy(to, bytes.data(), n);
        // The renderers' caches see the slot's new bytes.
        if (n) guest_mem_mark_written(data, data + n);
        write_slot(slot, NeighbourSlot{area, heap, resource, 0, 0});
        hooks_write32(resource + resource_data, data);
        hooks_write32(resource + resource_size, n);
        hooks_write32(resource + resource_room, n);
        u32 flags = 0;
        if (hooks_read32(resource + resource_flags, &flags)) hooks_write32(resource + resource_flags, flags & ~1u);
        call_virtual(hook, resource, resource_load_entry, data, n, heap);
        neighbours_game_call(hook, resource_ready, resource, heap);

        put_string(model_name_at, model_name_at + 8, a.model);
        const u32 model = neighbours_game_call(hook, model_new, resource, model_name_at);
        // P: the first multiple of 16 at or after the first multiple of 8
        // past the name's zero byte.
        const u32 zero = model_name_at + 8 + u32(a.model.size());
        const u32 p = ((zero & ~7u) + 8 + 15) & ~15u;
        u32 object = 0;
        if (model) {
            std::memset(guest_mem_range(p, parameter_bytes), 0, parameter_bytes);
            put_string(p + parameter_bytes, p + parameter_text, "");
            const u32 type = release_addr(string_type);
            put32(p + 0x00, type);
            put32(p + 0x08, type);
            put32(p + 0x04, p + parameter_text);
            put32(p + 0x0C, p + parameter_text);
            put32(p + 0x10, model);
            put32(p + 0x18, 1);
            for (u32 at : {0x20u, 0x24u, 0x28u, 0x2Cu}) put32(p + at, heap);
            *guest_mem_range(p + 0x38, 1) = 1;
            *guest_mem_range(p + 0x39, 1) = 0xC4;
            object = neighbours_game_call(hook, object_new, p);
        }
        if (!object) {
            failed = "model";
        } else {
            write_slot(slot, NeighbourSlot{area, heap, resource, object, 0});
            set_bits(object + object_flags, object_placed_bits);
            const f32 matrix[12] = {1, 0, 0, a.cx, 0, 1, 0, 0, 0, 0, 1, a.cz};
            for (u32 i = 0; i < 12; i++) {
                u32 w;
                std::memcpy(&w, &matrix[i], 4);
                hooks_write32(object + object_matrix + 4 * i, w);
            }
            set_bits(object + object_flags, object_matrix_bit);
            neighbours_game_call(hook, object_place, object);
        }
    }
    neighbours_game_call(hook, heap_switch, holder, old);
    if (!failed) return neighbours_set_up_done;
    log_printf("embr: neighbours: %s: its %s failed\n", a.name.c_str(), failed);
    embr_neighbours_release_slot(hook, slot, "failed");
    return neighbours_set_up_failed;
}

void embr_neighbours_release_slot(const CpuContext* hook, int slot, const char* reason) {
    const NeighbourSlot s = embr_neighbours_slot(slot);
    if (s.area < 0) return;
    const u32 holder = hooks_word(release_addr(heap_holder));
    u32 old = 0;
    if (s.heap) old = neighbours_game_call(hook, heap_switch, holder, s.heap);
    if (s.model) call_virtual(hook, s.model, object_free_entry);
    if (s.resource) call_virtual(hook, s.resource, resource_free_entry);
    if (s.heap) neighbours_game_call(hook, heap_switch, holder, old);
    if (embr_neighbours_logging() && embr_neighbours_reader_state.load() == embr_neighbours_reader_published) {
        const char* name =
            u32(s.area) < embr_neighbours_areas.size() ? embr_neighbours_areas[size_t(s.area)].name.c_str() : "?";
        log_printf("embr: neighbours: %s unloaded (%s)\n", name, reason);
    }
    write_slot(slot, NeighbourSlot{-1, 0, 0, 0, neighbours_now()});
}

void neighbours_slots_reset() {
    g_block = block_unknown;
}
