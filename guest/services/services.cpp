#include "guest/services/services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/services/apt.h"
#include "guest/services/service.h"
#include "guest/services/soc.h"
#include "state/state_buffer.h"

// The handles these services hand out, each made on its first request and
// kept for the run. Written only by the run token's holder (and by a state
// load while the guest is parked).
namespace {

u32 hid_handles[services_hid_handles];  // the shared memory, then five events
u32 ir_handles[services_ir_handles];    // commands 0x0A, 0x0B, 0x0C
u32 nfc_handles[services_nfc_handles];  // commands 0x0B, 0x0C

static_assert(sizeof(AptState) + sizeof hid_handles + sizeof ir_handles + sizeof nfc_handles == services_state_bytes,
              "the SERV section's blocks");

u32 cfg_unknown_blocks[services_cfg_unknown_limit];
size_t cfg_unknown_count;

constexpr i32 release_europe = 1;
constexpr i32 release_japan = 2;

void put16(u8* p, u16 v) {
    std::memcpy(p, &v, 2);
}

u32 new_event_handle() {
    KernelObject* event = kernel_object_new(kernel_kind_event);
    event->reset_type = kernel_reset_one_shot;
    return kernel_handle_insert(event);
}

// The country the console says it is in: the release's, and in Europe the
// one that speaks the system language.
u8 cfg_country() {
    if (dump_region == release_japan) return 1;
    if (dump_region != release_europe) return 49;
    switch (services_host().system_language()) {
    case 2: return 77;
    case 3: return 78;
    case 4: return 83;
    case 5: return 105;
    case 8: return 94;
    default: return 110;
    }
}

void cfg_note_unknown(u32 block, u32 size) {
    for (size_t i = 0; i < cfg_unknown_count; i++)
        if (cfg_unknown_blocks[i] == block) return;
    if (cfg_unknown_count < services_cfg_unknown_limit) cfg_unknown_blocks[cfg_unknown_count++] = block;
    kernel_printf("svc: cfg block %08x (size %u) not known, returning zeros\n", block, size);
}

// Fills a zeroed buffer of size bytes with the block's value.
void cfg_fill(u32 block, u8* out, u32 size) {
    switch (block) {
    case 0x00050005: {  // the 3D camera and screen's figures
        static const u32 floats[8] = {0x42780000, 0x43908000, 0x4299999A, 0x423851EC,
                                      0x41200000, 0x40A00000, 0x425E51EC, 0x41AC8F5C};
        std::memcpy(out, floats, std::min<u32>(size, sizeof floats));
        break;
    }
    case 0x00070001:
        if (size >= 1) out[0] = 1;
        break;
    case 0x000A0000:  // the user's name, UTF-16
        if (size >= 2) out[0] = 'V';
        if (size >= 4) out[2] = 'X';
        if (size >= 6) out[4] = 'N';
        break;
    case 0x000A0001:
        if (size >= 2) put16(out, 0x0101);
        break;
    case 0x000A0002:
        if (size >= 1) out[0] = u8(services_host().system_language());
        break;
    case 0x000B0000:  // the country and its area
        if (size >= 4) {
            out[2] = 0;
            out[3] = cfg_country();
        }
        break;
    case 0x000F0004:
    case 0x00130000: break;
    default: cfg_note_unknown(block, size);
    }
}

// GetConfigInfoBlk2: [1] size, [2] block, [4] the buffer's address.
void cfg_get_config_info_blk2(u32* cmd) {
    u32 size = cmd[1], block = cmd[2], address = cmd[4];
    kernel_trace("cfg: GetConfigInfoBlk2 %08x size %u", block, size);
    u32 result = kernel_result_ok;
    u8* out = guest_mem_range(address, size);
    if (!out) {
        kernel_printf("svc: cfg block %08x: the buffer %08x (%u bytes) lies outside guest memory, refused\n", block,
                      address, size);
        result = kernel_result_invalid_address;
    } else if (size) {
        guest_mem_commit(address, size);
        std::memset(out, 0, size);
        cfg_fill(block, out, size);
        guest_mem_mark_written(address, u32(std::min<u64>(u64(address) + size, guest_mem_size - 1)));
    }
    cmd[0] = ipc_header(0x1, 1, 2);
    cmd[1] = result;
    cmd[2] = size << 4 | 0xC;
    cmd[3] = address;
}

void reply_value(u32* cmd, u32 id, u32 value) {
    cmd[0] = ipc_header(id, 2, 0);
    cmd[1] = kernel_result_ok;
    cmd[2] = value;
}

// An event handle made on the command's first use: [0, handle].
void reply_event(u32* cmd, u32 id, u32& handle) {
    if (!handle) handle = new_event_handle();
    cmd[0] = ipc_header(id, 1, 2);
    cmd[1] = kernel_result_ok;
    cmd[2] = 0;
    cmd[3] = handle;
}

// The objects of the first two handles; after a state load a handle that
// names no object of its kind (a damaged state) hands the input path none.
void hid_register_with_input() {
    KernelObject* memory = kernel_handle_object(hid_handles[0]);
    KernelObject* event = kernel_handle_object(hid_handles[1]);
    services_host().set_hid_memory(memory && memory->kind == kernel_kind_shmem ? memory : nullptr,
                                   event && event->kind == kernel_kind_event ? event : nullptr);
}

void hid_get_ipc_handles(u32* cmd) {
    if (!hid_handles[0]) {
        // MapMemoryBlock gives the memory the game's address.
        KernelObject* memory = kernel_object_new(kernel_kind_shmem);
        memory->size = services_hid_memory_bytes;
        hid_handles[0] = kernel_handle_insert(memory);
        for (u32 i = 1; i < services_hid_handles; i++) hid_handles[i] = new_event_handle();
        hid_register_with_input();
    }
    cmd[0] = ipc_header(0xA, 1, 7);
    cmd[1] = kernel_result_ok;
    cmd[2] = 0x14000000;  // six handles follow
    for (u32 i = 0; i < services_hid_handles; i++) cmd[3 + i] = hid_handles[i];
}

}  // namespace

void cfg_handler(GuestThread*, u32* cmd, KernelObject*) {
    if (cmd[0] > 0x0006FFFF) {
        svc_unhandled("cfg:u", cmd);
        return;
    }
    u32 id = cmd[0] >> 16;
    switch (id) {
    case 0x01: cfg_get_config_info_blk2(cmd); break;
    case 0x02: reply_value(cmd, id, u32(services_host().system_region())); break;  // SecureInfoGetRegion
    case 0x03:                                                                     // GenHashConsoleUnique
        cmd[0] = ipc_header(id, 3, 0);
        cmd[1] = kernel_result_ok;
        cmd[2] = 0x12345678;
        cmd[3] = 0x0000DEF0;
        break;
    case 0x04: reply_value(cmd, id, services_host().system_region() == 1 ? 1 : 0); break;  // GetRegionCanadaUSA
    case 0x05: reply_value(cmd, id, 0); break;  // GetSystemModel: the first model
    case 0x06: reply_value(cmd, id, 1); break;  // GetModelNintendo2DS: 1 means it is not one
    default: svc_unhandled("cfg:u", cmd);
    }
}

void hid_handler(GuestThread*, u32* cmd, KernelObject*) {
    u32 id = cmd[0] >> 16;
    if (id == 0x0A) {
        hid_get_ipc_handles(cmd);
    } else if (id >= 0x11 && id <= 0x16) {  // the accelerometer's and gyroscope's switches and figures
        cmd[0] = ipc_header(id, 1, 0);
        cmd[1] = kernel_result_ok;
    } else {
        svc_unhandled("hid:USER", cmd);
    }
}

void ir_handler(GuestThread*, u32* cmd, KernelObject*) {
    u32 id = cmd[0] >> 16;
    if (id >= 0x0A && id <= 0x0C)
        reply_event(cmd, id, ir_handles[id - 0x0A]);
    else
        svc_unhandled("ir:USER", cmd);
}

void nfc_handler(GuestThread*, u32* cmd, KernelObject*) {
    u32 id = cmd[0] >> 16;
    switch (id) {
    case 0x0B:
    case 0x0C: reply_event(cmd, id, nfc_handles[id - 0x0B]); break;
    case 0x0D:
    case 0x0F: reply_value(cmd, id, 0); break;
    default: svc_unhandled("nfc:u", cmd);
    }
}

void errf_handler(GuestThread*, u32* cmd, KernelObject*) {
    // The game goes on: the report is only kept in the log.
    char line[16 * 9 + 1];
    for (int i = 0; i < 16; i++) std::snprintf(line + 9 * i, 10, " %08x", cmd[i]);
    kernel_printf("kernel: err:f fatal error report:%s\n", line);
    cmd[0] = (cmd[0] & 0xFFFF0000) | 0x40;
    cmd[1] = kernel_result_ok;
}

void services_state_save(StateBuffer* out) {
    AptState apt = apt_state_get();
    state_buf_append(out, &apt, sizeof apt);
    state_buf_append(out, hid_handles, sizeof hid_handles);
    state_buf_append(out, ir_handles, sizeof ir_handles);
    state_buf_append(out, nfc_handles, sizeof nfc_handles);
}

void services_state_load(StateReader* in) {
    AptState apt;
    state_read(in, &apt, sizeof apt);
    apt_state_put(apt);
    state_read(in, hid_handles, sizeof hid_handles);
    state_read(in, ir_handles, sizeof ir_handles);
    state_read(in, nfc_handles, sizeof nfc_handles);
    if (hid_handles[0]) hid_register_with_input();
    // Their peers did not come back with the state.
    soc_close_all();
}
