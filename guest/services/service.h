// The system services the game reaches through sessions: each service is a
// named entry with one handler, which answers a request in the caller's
// command buffer on the caller's own thread (holding the run token, not the
// kernel lock).
//
// A request is the handheld's IPC form: word 0 the header,
// (command id << 16) | (normal words << 6) | translate words, then the normal
// words, then the translate words. A reply has the same form, with the result
// code in word 1. Every handle is valid in every thread of the one process, so
// handle descriptors are plain words and nothing is translated.
//
// The services' switches (environment):
//   VXN_APT_TRACE       a line for every APT request (its first five words)
//   VXN_FS_READ_HOLDS   fs reads keep the run token
//   VXN_FS_READ_MBPS    MiB per second that RomFS reads are slowed down to
//                       (0 or unset: full speed)
//   VXN_SOC_TRACE       a line for every soc:U request and its result
//   EMBR_RANDOVANIA_LAN set (to anything but "" or "0"): the sockets the game
//                       binds to any address take peers from the local
//                       network too, as the randovania_lan setting does
//   VXN_DSP_HZ          DSP frames a second (unset or not above 0: 32728 / 160)
//   VXN_DSP_NOPACE      every frame raises the game's interrupt, taken or not
//   VXN_DSP_NOSRC       no source is played and no status written
//   VXN_DSP_NOFX        no delay or reverb, and the final mix only clamped
//   VXN_DSP_NOFILTER    the sources' simple and biquad filters are bypassed
//   VXN_DSP_DRY_WAIT    a source fed late after running dry does not catch up
//   VXN_DSP_UPDATE_ONCE a source's buffer id dirty flag is shown in one status
//                       write only (the one of a frame that raises the interrupt)
//   VXN_DSP_LAG=<source>@<seconds>:<frames>   once the test clock reaches the
//                       seconds, that source stands still for the frames
//                       (nothing but its status); a value that does not parse
//                       turns it off
//   VXN_DSP_DC          a line for each source whose left output's mean over
//                       about a second lies beyond +-300
//   VXN_DSP_TRACE       the DSP's trace lines (configuration changes, every 500
//                       frames the ring, the pipe's pace when it stops, and the
//                       sources' settings and states as they change)
//   VXN_DSP_WAV=<file>  everything the DSP mixes is written there as a WAV file
//   VXN_DSP_DUMMY_TEST  a muted run opens SDL's dummy driver
//   VXN_AUDIO_LATE=N:M  every N-th callback of the device first sleeps M ms
//   VXN_AUDIO_STAY      the output never moves itself to the alternate driver
//                       (nor when SDL_AUDIODRIVER is set, unless VXN_AUDIO_LATE is)
// each read once, by the first services_switches(); and the game run's own
//   VXN_SAVE_DIR        the save folder (the set-up sets user/native-save);
//                       "save" when unset or empty; read at each use, as the
//                       set-up and the save states may change it
#pragma once
#include <cstddef>
#include <initializer_list>

#include "platform/types.h"

struct GuestThread;
struct KernelObject;

// The caller, its 64-word command buffer (at its TLS + 0x80; the request is
// read from it and the reply written over it) and the session it used.
using ServiceHandler = void (*)(GuestThread* caller, u32* command_buffer, KernelObject* session);

struct ServiceEntry {
    const char* name;
    ServiceHandler handler;
};

constexpr size_t service_count = 37;
// The (header, service) pairs of unhandled requests that are logged once.
constexpr size_t service_unhandled_limit = 256;

constexpr u32 srv_result_no_such_service = 0xD8E06406;

// The table's entries in their fixed order (srv: first).
extern ServiceEntry service_table[service_count];

// Puts a handler of another part of the program (the GSP's) into the named
// entry at start-up, before the game's first thread runs: 0, or -1 for a name
// the table does not hold. Until then the entry answers as unhandled.
int service_set_handler(const char* name, ServiceHandler handler);

// What the services ask of the rest of the program, which sits above the guest
// system: registered by the game run's set-up before the kernel starts. An
// entry left null keeps its default, given with each.
struct ServiceHostCalls {
    // The software keyboard's name box over the game, given the offered text
    // and its limit; returns at once, and the answer comes later through
    // apt_swkbd_finish. Default: the offered text is confirmed at once.
    void (*prompt_name)(const char* initial_text, int max_letters);
    // hid: the HID shared memory and its event that the input path fills and
    // signals each frame from now on (none for either: stop). Default: nothing.
    void (*set_hid_memory)(KernelObject* shared_memory, KernelObject* event);
    // cfg: the system language and region the settings give for the running
    // release. Default: English (1) and the USA (1).
    int (*system_language)();
    int (*system_region)();
    // fs: around every write of the game's save files. Default: nothing.
    void (*save_write_begin)();
    void (*save_write_end)();
    // fs: the RomFS rebuilt with the game mods, when there is one: its size
    // and its bytes (the count copied). Default: none.
    bool (*romfs_mods_active)();
    u64 (*romfs_mods_size)();
    u64 (*romfs_mods_read)(u64 offset, u64 size, void* destination);
    // fs: after each RomFS read, which bytes were read (the area tracker), and
    // a failed read of the game file's RomFS. Default: nothing.
    void (*romfs_note_read)(u64 offset, u64 bytes);
    void (*romfs_report_failed_read)(u64 offset, u64 size);
    // soc:U: whether the player lets the local network reach the game's
    // sockets (the randovania_lan setting), asked at each bind. Default: no,
    // this computer only.
    bool (*randovania_lan)();
    // The DSP's VXN_DSP_LAG: the test drivers' clock in seconds less base.
    // Default: the monotonic clock's.
    f64 (*seconds_since)(f64 base);
};
void services_set_host_calls(const ServiceHostCalls& calls);
// The calls in force, every entry set.
const ServiceHostCalls& services_host();

struct ServiceSwitches {
    bool apt_trace;           // VXN_APT_TRACE
    bool fs_read_holds;       // VXN_FS_READ_HOLDS
    f64 fs_read_mbps;         // VXN_FS_READ_MBPS, 0 for full speed
    bool soc_trace;           // VXN_SOC_TRACE
    bool randovania_lan_env;  // EMBR_RANDOVANIA_LAN
    f64 dsp_hz;               // VXN_DSP_HZ, 0 for the DSP's own pace
    bool dsp_nopace;          // VXN_DSP_NOPACE
    bool dsp_nosrc;           // VXN_DSP_NOSRC
    bool dsp_nofx;            // VXN_DSP_NOFX
    bool dsp_nofilter;        // VXN_DSP_NOFILTER
    bool dsp_dry_wait;        // VXN_DSP_DRY_WAIT
    bool dsp_update_once;     // VXN_DSP_UPDATE_ONCE
    bool dsp_lag;             // VXN_DSP_LAG parses...
    int dsp_lag_source;       // ...as these
    f64 dsp_lag_seconds;
    u32 dsp_lag_frames;
    bool dsp_dc;           // VXN_DSP_DC
    bool dsp_trace;        // VXN_DSP_TRACE
    const char* dsp_wav;   // VXN_DSP_WAV, none when unset or empty
    bool dsp_dummy_test;   // VXN_DSP_DUMMY_TEST
    bool audio_late_set;   // VXN_AUDIO_LATE is set...
    u32 audio_late_every;  // ...and parses as these (0: it does not)
    u32 audio_late_ms;
    bool audio_stay;           // VXN_AUDIO_STAY
    bool audio_driver_chosen;  // SDL_AUDIODRIVER is set
};
const ServiceSwitches& services_switches();
// Tests, with no guest thread or service thread running: the host calls
// back to their defaults, the switches read again at their next use, and
// the unhandled requests told again.
void service_reset_for_test();

// The service of that name (exact, case-sensitive), or none.
ServiceEntry* svc_find_service(const char* name);

// A new session (one reference) with the named service and its handle; 0 for
// an unknown name. Takes no lock: it runs on the run token's holder.
u32 kernel_session_open(const char* name);

// Answers a request the emulation does not implement: success, and one line
// for each new (header, service) pair.
void svc_unhandled(const char* service_name, u32* command_buffer);

// svc_unhandled under the session's service name.
void svc_default_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);

// The service manager.
void srv_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);

// The reply header of a command: id, normal and translate word counts.
constexpr u32 ipc_header(u32 id, u32 normal, u32 translate) {
    return id << 16 | normal << 6 | translate;
}

// Writes the reply of the command id over the request: the header, the
// result code, the further normal words, then the translate words (a handle
// descriptor with its handles, a buffer descriptor with its address).
void ipc_reply(u32* command_buffer, u32 id, u32 result, std::initializer_list<u32> normal = {},
               std::initializer_list<u32> translate = {});
