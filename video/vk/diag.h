// What a lost Vulkan device was doing: which call saw the loss first, the
// driver's fault report (VK_EXT_device_fault) and the last checkpoints the
// GPU reached (VK_NV_device_diagnostic_checkpoints), with the renderer's
// passes tied to the targets they drew into. Any thread may report; only
// the first report of the process is written.
//
// Switch (read once): VXN_VK_NO_DIAG  set: neither extension is used.
#pragma once
#include "platform/types.h"
#include "video/vk/vk.h"

// Checkpoint markers: (kind << 24) | number (the low 24 bits of a counter).
enum VideoCheckpointKind : u32 {
    checkpoint_game_uploads = 1,
    checkpoint_game_batch = 2,
    checkpoint_game_pass = 3,
    checkpoint_game_batch_end = 4,
    checkpoint_target_copy = 5,
    checkpoint_screen_read = 6,
    checkpoint_frame = 7,
    checkpoint_fsr = 8,
    checkpoint_screens = 9,
    checkpoint_hud = 10,
    checkpoint_overlay = 11,
    checkpoint_hdr = 12,
    checkpoint_frame_end = 13,
};
constexpr u32 video_checkpoint(u32 kind, u32 number) {
    return kind << 24 | (number & 0xFFFFFF);
}
constexpr int video_pass_slots = 256;  // indexed by the low 8 bits of a pass number
constexpr u32 video_checkpoint_limit = 32;
constexpr u32 video_fault_record_limit = 16;

// Whether the extension list offers the two (both false with VXN_VK_NO_DIAG).
void video_vk_diag_check(const VkExtensionProperties* exts, u32 count, bool* fault, bool* checkpoints);
// Loads the functions for the device and says what a loss report will hold.
void video_vk_diag_init(VkDevice dev, VkQueue queue, bool fault, bool checkpoints);
// The checkpoint command, null when unavailable (then record none).
extern PFN_vkCmdSetCheckpointNV video_vk_set_checkpoint;
// Fills the pass slot of a kind-3 number (only when checkpoints are available).
void video_vk_note_pass(u32 number, u32 color_addr, u32 width, u32 height, u32 format, u32 depth_addr, i32 scale);
// The seen-by text once a loss was reported, nullptr while the device is fine.
const char* video_vk_lost_by();
// Reports a lost device: only the first call in the process writes the
// report. A text beginning with "a test" is a simulated loss: the driver is
// not asked.
void video_vk_device_lost(const char* seen_by);
// The kind text of a marker ("?" for an unknown kind).
const char* video_checkpoint_text(u32 marker);
// Back to a device that is fine, the functions forgotten (tests).
void video_vk_diag_reset();
