#include "guest/services/service.h"

#include <cstring>

#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/services/apt.h"
#include "guest/services/dsp.h"
#include "guest/services/fs.h"
#include "guest/services/services.h"
#include "guest/services/soc.h"

ServiceEntry service_table[service_count] = {
    {"srv:", srv_handler},
    {"fs:USER", fs_user_handler},
    {"APT:U", apt_handler},
    {"APT:A", apt_handler},
    {"APT:S", apt_handler},
    {"err:f", errf_handler},
    {"gsp::Gpu", svc_default_handler},
    {"gsp::Lcd", svc_default_handler},
    {"dsp::DSP", dsp_handler},
    {"hid:USER", hid_handler},
    {"hid:SPVR", hid_handler},
    {"cfg:u", cfg_handler},
    {"cfg:s", cfg_handler},
    {"cfg:i", cfg_handler},
    {"ndm:u", svc_default_handler},
    {"ir:USER", ir_handler},
    {"nfc:u", nfc_handler},
    {"ptm:u", svc_default_handler},
    {"ac:u", svc_default_handler},
    {"frd:u", svc_default_handler},
    {"cecd:u", svc_default_handler},
    {"boss:U", svc_default_handler},
    {"soc:U", soc_handler},
    {"cam:u", svc_default_handler},
    {"dlp:FKCL", svc_default_handler},
    {"dlp:SRVR", svc_default_handler},
    {"http:C", svc_default_handler},
    {"ldr:ro", svc_default_handler},
    {"mic:u", svc_default_handler},
    {"news:u", svc_default_handler},
    {"nwm::UDS", svc_default_handler},
    {"ssl:C", svc_default_handler},
    {"y2r:u", svc_default_handler},
    {"pxi:dev", svc_default_handler},
    {"$hioFIO", svc_default_handler},
    {"$hostio0", svc_default_handler},
    {"$hostio1", svc_default_handler},
};

namespace {

void default_prompt_name(const char* initial_text, int) {
    apt_swkbd_finish(initial_text, 1);
}
void default_set_hid_memory(KernelObject*, KernelObject*) {}
int default_system_language() {
    return 1;
}
int default_system_region() {
    return 1;
}
void default_nothing() {}
bool default_romfs_mods_active() {
    return false;
}
u64 default_romfs_mods_size() {
    return 0;
}
u64 default_romfs_mods_read(u64, u64, void*) {
    return 0;
}
void default_romfs_range(u64, u64) {}

constexpr ServiceHostCalls default_host_calls = {
    default_prompt_name,     default_set_hid_memory, default_system_language,   default_system_region,
    default_nothing,         default_nothing,        default_romfs_mods_active, default_romfs_mods_size,
    default_romfs_mods_read, default_romfs_range,    default_romfs_range,
};
ServiceHostCalls g_host = default_host_calls;

template <typename F>
void take(F& field, F given, F fallback) {
    field = given ? given : fallback;
}

}  // namespace

void services_set_host_calls(const ServiceHostCalls& calls) {
    const ServiceHostCalls& d = default_host_calls;
    take(g_host.prompt_name, calls.prompt_name, d.prompt_name);
    take(g_host.set_hid_memory, calls.set_hid_memory, d.set_hid_memory);
    take(g_host.system_language, calls.system_language, d.system_language);
    take(g_host.system_region, calls.system_region, d.system_region);
    take(g_host.save_write_begin, calls.save_write_begin, d.save_write_begin);
    take(g_host.save_write_end, calls.save_write_end, d.save_write_end);
    take(g_host.romfs_mods_active, calls.romfs_mods_active, d.romfs_mods_active);
    take(g_host.romfs_mods_size, calls.romfs_mods_size, d.romfs_mods_size);
    take(g_host.romfs_mods_read, calls.romfs_mods_read, d.romfs_mods_read);
    take(g_host.romfs_note_read, calls.romfs_note_read, d.romfs_note_read);
    take(g_host.romfs_report_failed_read, calls.romfs_report_failed_read, d.romfs_report_failed_read);
}

const ServiceHostCalls& services_host() {
    return g_host;
}

int service_set_handler(const char* name, ServiceHandler handler) {
    ServiceEntry* entry = svc_find_service(name);
    if (!entry || !handler) return -1;
    entry->handler = handler;
    return 0;
}

ServiceEntry* svc_find_service(const char* name) {
    if (!name) return nullptr;
    for (ServiceEntry& entry : service_table)
        if (std::strcmp(entry.name, name) == 0) return &entry;
    return nullptr;
}

u32 kernel_session_open(const char* name) {
    ServiceEntry* service = svc_find_service(name);
    if (!service) return 0;
    KernelObject* session = kernel_object_new(kernel_kind_session);
    session->service = service;
    return kernel_handle_insert(session);
}

// Only run-token holders answer requests, so the table needs no lock.
namespace {
struct UnhandledPair {
    u32 header;
    const char* service;
};
UnhandledPair unhandled[service_unhandled_limit];
size_t unhandled_count;
}  // namespace

void svc_unhandled(const char* service_name, u32* command_buffer) {
    u32 header = command_buffer[0];
    bool seen = false;
    for (size_t i = 0; i < unhandled_count && !seen; i++)
        seen = unhandled[i].header == header && std::strcmp(unhandled[i].service, service_name) == 0;
    if (!seen) {
        // Names come from the table or the handlers' own literals, so
        // remembering the pointer is enough.
        if (unhandled_count < service_unhandled_limit) unhandled[unhandled_count++] = {header, service_name};
        kernel_printf("svc: unhandled %s command %08x (replying success)\n", service_name, header);
    }
    command_buffer[0] = (header & 0xFFFF0000) | 0x40;
    command_buffer[1] = 0;
}

void svc_default_handler(GuestThread*, u32* command_buffer, KernelObject* session) {
    svc_unhandled(session && session->service ? session->service->name : "?", command_buffer);
}

// GetServiceHandle: up to 8 name bytes in words 1 and 2, the length in word 3.
static void srv_get_service_handle(u32* cmd) {
    char name[9];
    std::memcpy(name, &cmd[1], 8);
    u32 length = cmd[3];
    name[length <= 8 ? length : 8] = 0;
    u32 handle = kernel_session_open(name);
    char shown[sizeof name * 4];
    kernel_escape_text(reinterpret_cast<const u8*>(name), u32(std::strlen(name)), shown);
    kernel_trace("srv:GetServiceHandle(\"%s\") -> %x", shown, handle);
    u32 result = kernel_result_ok;
    if (!handle) {
        kernel_printf("svc: srv:GetServiceHandle(\"%s\"): no such service\n", shown);
        result = srv_result_no_such_service;
    }
    cmd[0] = ipc_header(0x5, 1, 2);
    cmd[1] = result;
    cmd[2] = 0;
    cmd[3] = handle;
}

void srv_handler(GuestThread*, u32* cmd, KernelObject*) {
    switch (cmd[0]) {
    case 0x00010002:  // RegisterClient
        cmd[0] = ipc_header(0x1, 1, 0);
        cmd[1] = kernel_result_ok;
        break;
    case 0x00020000: {  // EnableNotification: the semaphore notifications would come through
        KernelObject* semaphore = kernel_object_new(kernel_kind_semaphore);
        semaphore->count = 0;
        semaphore->maximum = 0x7FFFFFFF;
        u32 handle = kernel_handle_insert(semaphore);
        cmd[0] = ipc_header(0x2, 1, 2);
        cmd[1] = kernel_result_ok;
        cmd[2] = 0x20;
        cmd[3] = handle;
        break;
    }
    case 0x00050100: srv_get_service_handle(cmd); break;
    case 0x000B0000:  // ReceiveNotification: none ever comes
        cmd[0] = ipc_header(0xB, 2, 0);
        cmd[1] = kernel_result_ok;
        cmd[2] = 0;
        break;
    default: svc_unhandled("srv:", cmd);
    }
}
