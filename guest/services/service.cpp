#include "guest/services/service.h"

#include <cstring>

#include "gpu/gsp.h"
#include "guest/kernel/kernel.h"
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
    {"gsp::Gpu", gsp_service},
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
