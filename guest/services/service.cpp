/*
 * Holds the table of named services, opens sessions to them and answers srv:, through which the
 * game asks for the others. A request for a name runs from srv_handler to kernel_session_open,
 * which finds the table row and returns a handle to a new session on it. Commands that no handler
 * knows end in svc_unhandled, which logs them and still replies success, so the game goes on. Two
 * more pieces of shared state live here: the host's calls, where a default stands in for a call
 * not given, and the switches, read from the environment on first use.
 */
#include "guest/services/service.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/services/apt.h"
#include "guest/services/dsp.h"
#include "guest/services/dsp_internal.h"
#include "guest/services/fs.h"
#include "guest/services/services.h"
#include "guest/services/soc.h"
#include "platform/clock.h"
#include "platform/switches.h"
#include "platform/system.h"

// srv:'s commands, by the whole header word.
namespace {
// A header word holds the command id in its upper 16 bits and the parameter counts below:
// 0x00050100 is id 5 with four normal words and no translate words. Since the whole word is
// compared, a known id with other counts goes to the default case.
enum : u32 {
    cmd_register_client = 0x00010002,
    cmd_enable_notification = 0x00020000,
    cmd_get_service_handle = 0x00050100,
    cmd_receive_notification = 0x000B0000,
};
constexpr u32 notification_descriptor = 0x20;
constexpr u32 handle_descriptor = 0;
}  // namespace

// Names are compared exactly, case included. The table can be written, because service_set_handler
// swaps handlers in place, and sessions point at its rows, so a row must not move while one is
// open. There must be service_count rows in full: a row left out would have a null name, which the
// lookup would pass to strcmp.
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

// With no host prompt, the keyboard is finished at once with the text it began with.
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
bool default_randovania_lan() {
    return false;
}
// base has to come from the same monotonic clock, or the difference means nothing.
f64 default_seconds_since(f64 base) {
    return plat::monotonic_seconds() - base;
}

// Filled by position, so the order must match the fields of ServiceHostCalls. Neighbours of one
// type, such as the language and region calls, could be swapped without the compiler noticing.
constexpr ServiceHostCalls default_host_calls = {
    default_prompt_name,     default_set_hid_memory, default_system_language,   default_system_region,
    default_nothing,         default_nothing,        default_romfs_mods_active, default_romfs_mods_size,
    default_romfs_mods_read, default_romfs_range,    default_romfs_range,       default_randovania_lan,
    default_seconds_since,
};
ServiceHostCalls g_host = default_host_calls;

template <typename F>
void take(F& field, F given, F fallback) {
    field = given ? given : fallback;
}

}  // namespace

// Replaces the whole set: a call left null goes back to its default, not to the one given earlier.
// So no field of g_host is ever null, and callers need no check before a call. A new field needs
// its own line here, or the host's function for it would be ignored.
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
    take(g_host.randovania_lan, calls.randovania_lan, d.randovania_lan);
    take(g_host.seconds_since, calls.seconds_since, d.seconds_since);
}

const ServiceHostCalls& services_host() {
    return g_host;
}

namespace {

// A numeric switch of one number: a refused value keeps the default, said once.
void number(const char* prefix, const char* name, f64 low, f64 high, bool whole, f64* out) {
    if (plat::switch_number(name, low, high, whole, out) == plat::SwitchNumber::Refused)
        kernel_printf("%s: %s\n", prefix, plat::switch_refusal(name, plat::env_get(name), low, high).c_str());
}

// Read by the first services_switches(); a test reset has them read again.
std::mutex g_switch_mutex;
std::atomic<bool> g_switches_read{false};
ServiceSwitches g_switches;
std::string g_dsp_wav;  // the switch's own copy: the environment may change

ServiceSwitches read_switches() {
    // Zeroed first, so an unset or refused switch stays at 0 or off. Most switches below look only
    // at whether the variable exists: VXN_APT_TRACE=0 still turns the trace on.
    ServiceSwitches v{};
    v.apt_trace = plat::env_get("VXN_APT_TRACE") != nullptr;
    v.fs_read_holds = plat::env_get("VXN_FS_READ_HOLDS") != nullptr;
    number("fs", "VXN_FS_READ_MBPS", 0, 1e6, false, &v.fs_read_mbps);
    v.soc_trace = plat::env_get("VXN_SOC_TRACE") != nullptr;
    const char* lan = plat::env_get("EMBR_RANDOVANIA_LAN");
    // Unlike the plain switches, this one counts as off when empty or exactly "0".
    v.randovania_lan_env = lan && *lan && std::strcmp(lan, "0") != 0;
    // Up to a million frames a second; 0 keeps the DSP's own pace.
    number("dsp", "VXN_DSP_HZ", 0, 1e6, false, &v.dsp_hz);
    v.dsp_nopace = plat::env_get("VXN_DSP_NOPACE") != nullptr;
    v.dsp_nosrc = plat::env_get("VXN_DSP_NOSRC") != nullptr;
    v.dsp_nofx = plat::env_get("VXN_DSP_NOFX") != nullptr;
    v.dsp_nofilter = plat::env_get("VXN_DSP_NOFILTER") != nullptr;
    v.dsp_dry_wait = plat::env_get("VXN_DSP_DRY_WAIT") != nullptr;
    v.dsp_update_once = plat::env_get("VXN_DSP_UPDATE_ONCE") != nullptr;
    if (const char* lag = plat::env_get("VXN_DSP_LAG"); lag && *lag) {
        // <source>@<seconds>:<frames>
        f64 source = 0, seconds = 0, frames = 0;
        const char* at = lag;
        if (plat::number_from_text(at, 0, dsp_source_count - 1, true, &source, &at) && *at++ == '@' &&
            plat::number_from_text(at, 0, 1e7, false, &seconds, &at) && *at++ == ':' &&
            plat::number_from_text(at, 0, 1e7, true, &frames, &at) && !*at) {
            v.dsp_lag = true;
            v.dsp_lag_source = int(source);
            v.dsp_lag_seconds = seconds;
            v.dsp_lag_frames = u32(frames);
        } else {
            kernel_printf("dsp: VXN_DSP_LAG=%.64s is not <source 0 to %u>@<seconds>:<frames>, so it stays off\n", lag,
                          unsigned(dsp_source_count - 1));
        }
    }
    v.dsp_dc = plat::env_get("VXN_DSP_DC") != nullptr;
    v.dsp_trace = plat::env_get("VXN_DSP_TRACE") != nullptr;
    const char* wav = plat::env_get("VXN_DSP_WAV");
    g_dsp_wav = wav ? wav : "";
    // Points into g_dsp_wav, so it holds only until the switches are read again. An empty value
    // counts as none.
    v.dsp_wav = g_dsp_wav.empty() ? nullptr : g_dsp_wav.c_str();
    v.dsp_dummy_test = plat::env_get("VXN_DSP_DUMMY_TEST") != nullptr;
    const char* late = plat::env_get("VXN_AUDIO_LATE");
    // Set even when the value is empty or refused below; the two numbers then stay 0.
    v.audio_late_set = late != nullptr;
    if (late && *late) {
        // N:M, every N-th callback (1 to a million) sleeps M ms (up to a minute)
        f64 every = 0, ms = 0;
        const char* at = late;
        if (plat::number_from_text(at, 1, 1e6, true, &every, &at) && *at++ == ':' &&
            plat::number_from_text(at, 0, 60000, true, &ms, &at) && !*at) {
            v.audio_late_every = u32(every);
            v.audio_late_ms = u32(ms);
        } else {
            kernel_printf("dsp: VXN_AUDIO_LATE=%.64s is not <1 to 1000000>:<0 to 60000 ms>, so it stays off\n", late);
        }
    }
    v.audio_stay = plat::env_get("VXN_AUDIO_STAY") != nullptr;
    v.audio_driver_chosen = plat::env_get("SDL_AUDIODRIVER") != nullptr;
    return v;
}

}  // namespace

const ServiceSwitches& services_switches() {
    // The acquire load pairs with the release store, so a thread that sees true also sees the
    // filled g_switches. The second test, under the lock, keeps a thread that waited there from
    // reading the environment again and overwriting switches that others already use.
    if (!g_switches_read.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_switch_mutex);
        if (!g_switches_read.load(std::memory_order_relaxed)) {
            g_switches = read_switches();
            g_switches_read.store(true, std::memory_order_release);
        }
    }
    return g_switches;
}

// Changes the table row itself, so sessions already open on the service get the new handler too.
// An unknown name or a null handler gives -1 and changes nothing.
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

// Gives 0 for an unknown or null name, which srv_get_service_handle takes as "no such service".
u32 kernel_session_open(const char* name) {
    ServiceEntry* service = svc_find_service(name);
    return service ? kernel_handle_insert(kernel_session_new(service, nullptr)) : 0;
}

// The reply overwrites the request in the same buffer, so a handler must take its arguments out
// first. The result counts as a normal word, hence the 1 +. A reply with no normal values and
// translate {0, h} has counts 1 and 2, the result in cmd[1], 0 in cmd[2] and h in cmd[3].
void ipc_reply(u32* cmd, u32 id, u32 result, std::initializer_list<u32> normal, std::initializer_list<u32> translate) {
    cmd[0] = ipc_header(id, 1 + u32(normal.size()), u32(translate.size()));
    cmd[1] = result;
    u32 i = 2;
    for (u32 v : normal) cmd[i++] = v;
    for (u32 v : translate) cmd[i++] = v;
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

// Handlers changed through service_set_handler stay changed. Old rows of unhandled may remain,
// since only those below the count are read. No other thread may be using the switches, because
// the next services_switches() writes them anew.
void service_reset_for_test() {
    unhandled_count = 0;
    g_host = default_host_calls;
    g_switches_read.store(false);
}

// The header is copied before the reply replaces it. Only the header and the result are written,
// so where the game expects returned values it finds its own request words.
void svc_unhandled(const char* service_name, u32* command_buffer) {
    u32 header = command_buffer[0];
    bool seen = false;
    for (size_t i = 0; i < unhandled_count && !seen; i++)
        seen = unhandled[i].header == header && std::strcmp(unhandled[i].service, service_name) == 0;
    // Each pair is logged once while the list has room; after that, a pair not in it is logged
    // every time it comes.
    if (!seen) {
        // Names come from the table or the handlers' own literals, so
        // remembering the pointer is enough.
        if (unhandled_count < service_unhandled_limit) unhandled[unhandled_count++] = {header, service_name};
        kernel_printf("svc: unhandled %s command %08x (replying success)\n", service_name, header);
    }
    ipc_reply(command_buffer, header >> 16, kernel_result_ok);
}

void svc_default_handler(GuestThread*, u32* command_buffer, KernelObject* session) {
    svc_unhandled(session && session->service ? session->service->name : "?", command_buffer);
}

// GetServiceHandle(Handle* out, const char name[8], u32 length): a session
// with the named service. The result code, *handle (0 for none).
static u32 srv_get_service_handle(const char* bytes, u32 length, u32* handle) {
    char name[9];
    std::memcpy(name, bytes, 8);
    // The eight bytes need not hold an end, so one is set at the given length, with anything above
    // 8 taken as 8. For "fs:USER" with length 7, name[7] becomes 0.
    name[length <= 8 ? length : 8] = 0;
    *handle = kernel_session_open(name);
    // Four characters for each name byte, with room for the end; the name is the game's own text
    // and is escaped before it is logged.
    char shown[sizeof name * 4];
    kernel_escape_text(reinterpret_cast<const u8*>(name), u32(std::strlen(name)), shown);
    kernel_trace("srv:GetServiceHandle(\"%s\") -> %x", shown, *handle);
    if (*handle) return kernel_result_ok;
    kernel_printf("svc: srv:GetServiceHandle(\"%s\"): no such service\n", shown);
    return srv_result_no_such_service;
}

// EnableNotification(Handle* out): the semaphore notifications would come
// through (none ever does).
static u32 srv_enable_notification() {
    KernelObject* semaphore = kernel_object_new(kernel_kind_semaphore);
    // At 0 a thread that waits on the semaphore stays blocked; a higher count would wake it with
    // no notification to fetch.
    semaphore->count = 0;
    semaphore->maximum = 0x7FFFFFFF;
    return kernel_handle_insert(semaphore);
}

void srv_handler(GuestThread*, u32* cmd, KernelObject*) {
    const u32 id = cmd[0] >> 16;
    switch (cmd[0]) {
    case cmd_register_client: ipc_reply(cmd, id, kernel_result_ok); break;
    case cmd_enable_notification:
        ipc_reply(cmd, id, kernel_result_ok, {}, {notification_descriptor, srv_enable_notification()});
        break;
    case cmd_get_service_handle: {
        u32 handle = 0;
        // The name fills cmd[1] and cmd[2], and its length is in cmd[3]. All are read before
        // ipc_reply writes over them. A failed lookup replies in the same shape, with handle 0
        // beside the error code.
        const u32 result = srv_get_service_handle(reinterpret_cast<const char*>(&cmd[1]), cmd[3], &handle);
        ipc_reply(cmd, id, result, {}, {handle_descriptor, handle});
        break;
    }
    case cmd_receive_notification: ipc_reply(cmd, id, kernel_result_ok, {0}); break;  // none ever comes
    default: svc_unhandled("srv:", cmd);
    }
}
