// The game's code hooks: the installers that game/view.h names (run once at
// start-up, in their order, and the camera's at its first frame), the hook
// callbacks they register on the game's functions, the cheats, the camera
// pose the culling hook records, and the list of what the hooks registered.
//
// Every hook runs on the guest thread that reaches the hooked function,
// holding the run token; the installers and the per-frame steps run on the
// main thread. Guest memory is read and written only above 0xFFFFF and where
// the kernel has it mapped.
//
// Switches (environment, each read once, when its installer runs):
//   VXN_EMBR_GXQ_TRACE         the GPU request queue's state at seven of its functions ("gxq: ...")
//   VXN_EMBR_HOOKLOG=a,b,...   one line a new r0 at each (hex, the running release's) address ("hooklog: ...")
//   VXN_EMBR_HOOKLOG_FLOATS=<hex offset>[:<count>]   and the floats there from r0, r1, r2
//   VXN_EMBR_HOOKLOG_FROM=<s>, VXN_EMBR_HOOKLOG_MAX=<lines>, VXN_EMBR_HOOKLOG_DUMP=<r>,<bytes>,<r>,<bytes>
//                              the camera's own hook log at the same addresses, from the first frame
//   VXN_EMBR_SNDTRACE          the sound library's wave-buffer queues ("snd: ...")
//   VXN_EMBR_VSYNC=<n>         the game's frame controller waits n VBlanks a frame
//   VXN_EMBR_NO_STREAM_HOLD    the sound streams' channels are not kept together
//   VXN_EMBR_WIDE_CULLING=0    the game culls for the 3DS's view
//   VXN_EMBR_WIDE_CAMERA=0|1   0: the camera keeps the 3DS's view; 1: its frustum is widened too
//   VXN_EMBR_OWN_FOV=0         the game reads back the widened field of view
//   VXN_EMBR_OWN_FOV_AT=a,...  more return points that read the field of view back (hex)
//   VXN_EMBR_PROJLOG           the first 20 field-of-view read-backs ("projlog: ...")
//   VXN_EMBR_FAR_AT=<hex lr>[:<factor>]   the far distance of that call multiplied ("farat: ...")
//   VXN_EMBR_DUMP_TEXT=<path>  the game's memory regions written to files at the first frame
//   VXN_EMBR_ASPECT_SCAN=<s>, VXN_EMBR_ASPECT_WIDE   where 5:3 lies in the game's data, once
//   VXN_EMBR_ASPECT_PATCH=<hex address>:<float>,...  floats written every frame
//   VXN_EMBR_SET_GLEAMS=<value>[,<seconds>]          the gleams set once (10 s after the first frame)
#pragma once
#include <atomic>

#include "guest/cpu/native.h"
#include "platform/types.h"

struct CpuContext;

// ---- What the hooks registered, in the order they did (each one the
// native-code runtime took); how many, with up to max of them copied.
int embr_hooks_list(GuestHook* out, int max);

// The word the installers check at a first-release address: the running
// release's address when the word there is want, else 0 (no counterpart,
// not mapped, or another word).
u32 embr_hook_word_at(u32 first_release_address, u32 want);

// The hook callbacks.
void embr_culling_hook(CpuContext* ctx);
void embr_camera_frustum_hook(CpuContext* ctx);
void embr_camera_aspect_hook(CpuContext* ctx);
void embr_camera_fov_readback(CpuContext* ctx);
void embr_camera_far_objects_hook(CpuContext* ctx);
void embr_camera_far_at_hook(CpuContext* ctx);
void embr_camera_hooklog(CpuContext* ctx);
void embr_stream_hold(CpuContext* ctx);
void embr_message_prompt_install();

// The frustum hooks widen to the view's aspect too (VXN_EMBR_WIDE_CAMERA
// begins with "1"; set when they are installed).
extern std::atomic<bool> embr_wide_camera;

// 1 when the 64 bytes at address are a 5:3 perspective projection of the
// game in the handheld's rotated layout, else 0.
int embr_projection_is_5_3(u32 address);

// The camera pose the culling hook last recorded: its position and forward
// axis; the number of poses recorded so far (0: none yet, out untouched).
struct CameraPose {
    f32 position[3];
    f32 forward[3];
};
u32 embr_camera_pose_read(CameraPose* out);

// The field-of-view table: the camera's widened fields of view (given) with
// the game's own, in degrees; an entry whose given is 0 or less is empty.
struct FovEntry {
    f32 given, own;
};
constexpr int embr_fov_table_size = 4;
void embr_camera_fov_table(FovEntry out[embr_fov_table_size]);

// ---- The cheats (their flags are the settings' embr_cheat_* bits): two
// instruction words of the game switched between their forms, for the
// invincible flag.
struct CheatPatch {
    u32 mask;
    u32 address;  // first release
    u32 unpatched, patched;
};
constexpr int embr_cheat_patch_count = 2;
extern const CheatPatch embr_cheat_patches[embr_cheat_patch_count];
// The address of a field of one of the player data's objects (the object's
// pointer at offset in the player data, the field at field in it, size
// bytes mapped), 0 when any step is missing or not mapped.
u32 embr_guest_chain(u32 offset, u32 field, u32 size);

// ---- What the hooks ask of the program above them, registered at start-up.
// An entry left null keeps its default.
struct HooksHostCalls {
    // The test drivers' clock in seconds less base. Default: the monotonic
    // clock less base.
    f64 (*seconds_since)(f64 base);
};
void embr_hooks_set_host_calls(const HooksHostCalls& calls);

// Tests, with no guest code running: every table, list, counter and once
// flag of the hooks as at the start, the switches read again by the next
// installer, the host calls back to their defaults. The native-code
// runtime's own hook table is the runtime's to reset.
void embr_hooks_reset_for_test();

// ---- What the installers start of the presentation extras and of the
// neighbouring terrain.
void embr_rumble_install();
void embr_delete_prompt_buttons(CpuContext* ctx);
void embr_neighbours_install();
