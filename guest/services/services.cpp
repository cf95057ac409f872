#include "guest/services/services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/services/apt.h"
#include "guest/services/dsp_internal.h"
#include "guest/services/service.h"
#include "guest/services/soc.h"
#include "state/state_buffer.h"

// The commands of cfg, hid, ir and nfc (the id in the header's high half).
namespace {
enum : u32 {
    cfg_get_config_info_blk2 = 0x01,
    cfg_secure_info_get_region = 0x02,
    cfg_gen_hash_console_unique = 0x03,
    cfg_get_region_canada_usa = 0x04,
    cfg_get_system_model = 0x05,
    cfg_get_model_nintendo_2ds = 0x06,
    cfg_last_header = 0x0006FFFF,  // the headers above are not cfg's

    hid_get_ipc_handles = 0x0A,
    hid_first_sensor_command = 0x11,  // the accelerometer's and gyroscope's switches and figures
    hid_last_sensor_command = 0x16,

    ir_first_event_command = 0x0A,  // each of the three hands out an event of its own
    ir_last_event_command = 0x0C,

    nfc_first_event_command = 0x0B,  // each of the two hands out an event of its own
    nfc_last_event_command = 0x0C,
    nfc_get_tag_state = 0x0D,
    nfc_communication_get_status = 0x0F,
};
}  // namespace

// The handles these services hand out, each made on its first request and
// kept for the run. Written only by the run token's holder (and by a state
// load while the guest is parked).
namespace {

u32 hid_handles[services_hid_handles];  // the shared memory, then five events
u32 ir_handles[services_ir_handles];    // commands 0x0A, 0x0B, 0x0C
u32 nfc_handles[services_nfc_handles];  // commands 0x0B, 0x0C

static_assert(sizeof(AptState) + sizeof hid_handles + sizeof ir_handles + sizeof nfc_handles == services_state_bytes,
              "the SERV section's blocks");
static_assert(ir_last_event_command - ir_first_event_command + 1 == services_ir_handles, "an event each");
static_assert(nfc_last_event_command - nfc_first_event_command + 1 == services_nfc_handles, "an event each");

u32 cfg_unknown_blocks[services_cfg_unknown_limit];
size_t cfg_unknown_count;

constexpr i32 release_europe = 1;
constexpr i32 release_japan = 2;
constexpr u32 hid_handles_descriptor = (services_hid_handles - 1) << 26;  // six handles follow
static_assert(hid_handles_descriptor == 0x14000000, "the descriptor of six handles");
constexpr u32 event_descriptor = 0;

void put16(u8* p, u16 v) {
    std::memcpy(p, &v, 2);
}

u32 new_event_handle() {
    return kernel_handle_insert(kernel_event_new(kernel_reset_one_shot));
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

// GetConfigInfoBlk2(u32 size, u32 block, u8* buffer): the block's bytes.
u32 cfg_get_config_block(u32 size, u32 block, u32 address) {
    kernel_trace("cfg: GetConfigInfoBlk2 %08x size %u", block, size);
    u8* out = guest_mem_range(address, size);
    if (!out) {
        kernel_printf("svc: cfg block %08x: the buffer %08x (%u bytes) lies outside guest memory, refused\n", block,
                      address, size);
        return kernel_result_invalid_address;
    }
    if (size) {
        guest_mem_commit(address, size);
        std::memset(out, 0, size);
        cfg_fill(block, out, size);
        guest_mem_mark_written(address, u32(std::min<u64>(u64(address) + size, guest_mem_size - 1)));
    }
    return kernel_result_ok;
}

// An event handle made on the command's first use.
u32 event_of(u32& handle) {
    if (!handle) handle = new_event_handle();
    return handle;
}

// The objects of the first two handles; after a state load a handle that
// names no object of its kind (a damaged state) hands the input path none.
void hid_register_with_input() {
    KernelObject* memory = kernel_handle_object(hid_handles[0]);
    KernelObject* event = kernel_handle_object(hid_handles[1]);
    services_host().set_hid_memory(memory && memory->kind == kernel_kind_shmem ? memory : nullptr,
                                   event && event->kind == kernel_kind_event ? event : nullptr);
}

// GetIPCHandles(Handle* memory, Handle* events[5]): made on the first call.
void hid_make_handles() {
    if (hid_handles[0]) return;
    // MapMemoryBlock gives the memory the game's address.
    KernelObject* memory = kernel_object_new(kernel_kind_shmem);
    memory->size = services_hid_memory_bytes;
    hid_handles[0] = kernel_handle_insert(memory);
    for (u32 i = 1; i < services_hid_handles; i++) hid_handles[i] = new_event_handle();
    hid_register_with_input();
}

}  // namespace

void cfg_handler(GuestThread*, u32* cmd, KernelObject*) {
    if (cmd[0] > cfg_last_header) {
        svc_unhandled("cfg:u", cmd);
        return;
    }
    const u32 id = cmd[0] >> 16;
    auto region = [] { return u32(services_host().system_region()); };
    switch (id) {
    case cfg_get_config_info_blk2: {
        const u32 size = cmd[1], address = cmd[4];
        const u32 result = cfg_get_config_block(size, cmd[2], address);
        ipc_reply(cmd, id, result, {}, {size << 4 | 0xC, address});
        break;
    }
    case cfg_secure_info_get_region: ipc_reply(cmd, id, kernel_result_ok, {region()}); break;
    case cfg_gen_hash_console_unique: ipc_reply(cmd, id, kernel_result_ok, {0x12345678, 0x0000DEF0}); break;
    case cfg_get_region_canada_usa: ipc_reply(cmd, id, kernel_result_ok, {region() == 1 ? 1u : 0u}); break;
    case cfg_get_system_model: ipc_reply(cmd, id, kernel_result_ok, {0}); break;        // the first model
    case cfg_get_model_nintendo_2ds: ipc_reply(cmd, id, kernel_result_ok, {1}); break;  // 1: it is not one
    default: svc_unhandled("cfg:u", cmd);
    }
}

void hid_handler(GuestThread*, u32* cmd, KernelObject*) {
    const u32 id = cmd[0] >> 16;
    if (id == hid_get_ipc_handles) {
        hid_make_handles();
        const u32* h = hid_handles;
        ipc_reply(cmd, id, kernel_result_ok, {}, {hid_handles_descriptor, h[0], h[1], h[2], h[3], h[4], h[5]});
    } else if (id >= hid_first_sensor_command && id <= hid_last_sensor_command) {
        ipc_reply(cmd, id, kernel_result_ok);
    } else {
        svc_unhandled("hid:USER", cmd);
    }
}

void ir_handler(GuestThread*, u32* cmd, KernelObject*) {
    const u32 id = cmd[0] >> 16;
    if (id >= ir_first_event_command && id <= ir_last_event_command)
        ipc_reply(cmd, id, kernel_result_ok, {}, {event_descriptor, event_of(ir_handles[id - ir_first_event_command])});
    else
        svc_unhandled("ir:USER", cmd);
}

void nfc_handler(GuestThread*, u32* cmd, KernelObject*) {
    const u32 id = cmd[0] >> 16;
    switch (id) {
    case nfc_first_event_command:
    case nfc_last_event_command:
        ipc_reply(cmd, id, kernel_result_ok, {},
                  {event_descriptor, event_of(nfc_handles[id - nfc_first_event_command])});
        break;
    case nfc_get_tag_state:
    case nfc_communication_get_status: ipc_reply(cmd, id, kernel_result_ok, {0}); break;
    default: svc_unhandled("nfc:u", cmd);
    }
}

void errf_handler(GuestThread*, u32* cmd, KernelObject*) {
    // The game goes on: the report is only kept in the log.
    char line[16 * 9 + 1];
    for (int i = 0; i < 16; i++) std::snprintf(line + 9 * i, 10, " %08x", cmd[i]);
    kernel_printf("kernel: err:f fatal error report:%s\n", line);
    ipc_reply(cmd, cmd[0] >> 16, kernel_result_ok);
}

void services_state_save(StateBuffer* out) {
    AptState apt = apt_state_get();
    state_buf_append(out, &apt, sizeof apt);
    state_buf_append(out, hid_handles, sizeof hid_handles);
    state_buf_append(out, ir_handles, sizeof ir_handles);
    state_buf_append(out, nfc_handles, sizeof nfc_handles);
}

bool services_reset_for_test() {
    std::fill(std::begin(hid_handles), std::end(hid_handles), 0u);
    std::fill(std::begin(ir_handles), std::end(ir_handles), 0u);
    std::fill(std::begin(nfc_handles), std::end(nfc_handles), 0u);
    cfg_unknown_count = 0;
    apt_reset_for_test();
    soc_reset_for_test();
    service_reset_for_test();
    return dsp_reset_for_test();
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
