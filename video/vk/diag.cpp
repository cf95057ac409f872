/*
 * Collects what is needed to say where a lost GPU stopped, and writes it to the log once.
 * video_vk_diag_check reads the extension list, its two answers go to video_vk_diag_init, and the
 * functions loaded there stay in file-level pointers where null means unavailable. While frames
 * run, the renderer notes each pass in a small ring of slots. On a loss, video_vk_device_lost lets
 * the first caller through, asks the driver for its fault report and the queue's checkpoints, and
 * joins pass markers to their slots by number.
 */
#include "video/vk/diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

// Doubles as the on/off state of markers: video_vk_diag_init leaves it null unless the read-back
// function was found as well.
PFN_vkCmdSetCheckpointNV video_vk_set_checkpoint = nullptr;

namespace {

VkDevice diag_dev = VK_NULL_HANDLE;
VkQueue diag_queue = VK_NULL_HANDLE;
PFN_vkGetQueueCheckpointDataNV get_checkpoints = nullptr;
PFN_vkGetDeviceFaultInfoEXT get_fault = nullptr;
// Goes from 0 to 1 on the first loss and returns to 0 in video_vk_diag_reset alone.
std::atomic<i32> reported{0};
// Holds the caller's pointer, not a copy, so the text has to outlive the report; string literals
// do.
std::atomic<const char*> seen_by_text{nullptr};

// Written by the renderer's thread without a lock, read only by the report.
struct PassSlot {
    u32 number, color_addr, width, height, depth_addr, format;
    i32 scale;
    bool used;
};
// A ring: pass 300 lands in slot 300 & 255 = 44 and is overwritten by pass 556. The number kept in
// the slot tells the two apart.
PassSlot passes[video_pass_slots];
static_assert((video_pass_slots & (video_pass_slots - 1)) == 0, "the slot is the number's low bits");

// The static reads the environment on the first call, so later changes to the variable have no
// effect.
bool no_diag() {
    static const bool off = std::getenv("VXN_VK_NO_DIAG") != nullptr;
    return off;
}

const char* address_kind(VkDeviceFaultAddressTypeEXT type) {
    switch (type) {
    case VK_DEVICE_FAULT_ADDRESS_TYPE_NONE_EXT: return "none";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT: return "a read of an invalid address";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_WRITE_INVALID_EXT: return "a write to an invalid address";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_EXECUTE_INVALID_EXT: return "an execution at an invalid address";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_INSTRUCTION_POINTER_UNKNOWN_EXT: return "an instruction pointer (unknown)";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_INSTRUCTION_POINTER_INVALID_EXT: return "an instruction pointer (invalid)";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_INSTRUCTION_POINTER_FAULT_EXT: return "an instruction pointer (faulting)";
    default: return "another kind";
    }
}

// Asks twice, as Vulkan's counted queries work: first for the counts, then for the records into
// arrays of fixed size. Needs get_fault and diag_dev to be set, which video_vk_device_lost checks.
void fault_report() {
    VkDeviceFaultCountsEXT counts{VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
    VkResult r = get_fault(diag_dev, &counts, nullptr);
    // VK_INCOMPLETE still comes with usable counts, so it does not end the report.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        log_printf("video: no fault report from the driver (%d)\n", int(r));
        return;
    }
    // The counts tell the driver how much room the arrays have: with 40 records on offer, 16 are
    // asked for and the rest are dropped.
    if (counts.addressInfoCount > video_fault_record_limit) counts.addressInfoCount = video_fault_record_limit;
    if (counts.vendorInfoCount > video_fault_record_limit) counts.vendorInfoCount = video_fault_record_limit;
    // No buffer is given for the vendor's binary dump, so its size must be zero in the second
    // call.
    counts.vendorBinarySize = 0;
    VkDeviceFaultAddressInfoEXT addresses[video_fault_record_limit] = {};
    VkDeviceFaultVendorInfoEXT vendors[video_fault_record_limit] = {};
    VkDeviceFaultInfoEXT info{VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
    info.pAddressInfos = counts.addressInfoCount ? addresses : nullptr;
    info.pVendorInfos = counts.vendorInfoCount ? vendors : nullptr;
    r = get_fault(diag_dev, &counts, &info);
    // One byte longer than the driver's field and zeroed, so the text ends in a null even if the
    // driver filled the whole field. The vendor texts below are treated the same way.
    char description[VK_MAX_DESCRIPTION_SIZE + 1] = {};
    std::memcpy(description, info.description, VK_MAX_DESCRIPTION_SIZE);
    log_printf("video: the driver's fault report (%d): \"%s\"\n", int(r), description);
    // The second call writes the counts again, so they are held to the array size once more before
    // they bound the loop.
    u32 n_addr =
        counts.addressInfoCount <= video_fault_record_limit ? counts.addressInfoCount : video_fault_record_limit;
    for (u32 i = 0; i < n_addr; i++) {
        log_printf("video:   %s, at %#llx (to within %#llx)\n", address_kind(addresses[i].addressType),
                   (unsigned long long)addresses[i].reportedAddress, (unsigned long long)addresses[i].addressPrecision);
    }
    u32 n_vendor =
        counts.vendorInfoCount <= video_fault_record_limit ? counts.vendorInfoCount : video_fault_record_limit;
    for (u32 i = 0; i < n_vendor; i++) {
        char text[VK_MAX_DESCRIPTION_SIZE + 1] = {};
        std::memcpy(text, vendors[i].description, VK_MAX_DESCRIPTION_SIZE);
        log_printf("video:   \"%s\": code %#llx, data %#llx\n", text, (unsigned long long)vendors[i].vendorFaultCode,
                   (unsigned long long)vendors[i].vendorFaultData);
    }
}

// Reads the queue's last markers in two calls, like the fault report, and turns each back into a
// kind and a number. Needs get_checkpoints and diag_queue.
void checkpoint_report() {
    u32 count = 0;
    get_checkpoints(diag_queue, &count, nullptr);
    if (count > video_checkpoint_limit) count = video_checkpoint_limit;
    VkCheckpointDataNV data[video_checkpoint_limit];
    // Each element must carry its structure type before the driver fills it.
    for (auto& d : data) d = VkCheckpointDataNV{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV};
    get_checkpoints(diag_queue, &count, data);
    if (count > video_checkpoint_limit) count = video_checkpoint_limit;  // a driver that ignores the room given
    log_printf("video: the last markers the GPU reached: %u\n", count);
    for (u32 i = 0; i < count; i++) {
        // The marker was never a real pointer: the recording side packed 32 bits into the pointer
        // value, so it is converted back and not dereferenced.
        u32 marker = u32(reinterpret_cast<uintptr_t>(data[i].pCheckpointMarker));
        // The top of the pipe means the GPU began the marked work, the bottom that it completed
        // it. The fault usually lies between a marker that started and one that finished.
        const char* state = data[i].stage == VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT      ? "started"
                            : data[i].stage == VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT ? "finished"
                                                                                    : "reached";
        u32 number = marker & 0xFFFFFF;
        const PassSlot& slot = passes[number & (video_pass_slots - 1)];
        // Marker 0x0300012C is kind 3, number 300, slot 44. The slot's details are printed if it
        // still holds number 300; when a newer pass has taken it, the plain line below is used
        // instead of wrong targets.
        if (marker >> 24 == checkpoint_game_pass && slot.used && slot.number == number) {
            log_printf("video:   %s %s %u (into %08x, %ux%u x%d, format %d, depth %08x)\n", state,
                       video_checkpoint_text(marker), number, slot.color_addr, slot.width, slot.height, slot.scale,
                       int(slot.format), slot.depth_addr);
        } else {
            log_printf("video:   %s %s %u\n", state, video_checkpoint_text(marker), number);
        }
    }
}

}  // namespace

const char* video_checkpoint_text(u32 marker) {
    // Indexed by the marker's kind, so the order must follow VideoCheckpointKind; entry 0 stands
    // for the unused kind 0.
    static const char* const texts[] = {
        "?",
        "uploads of the game's batch",
        "the game's batch",
        "a pass of the game's",
        "the end of the game's batch",
        "a copy of a render target to a texture",
        "a screen read back",
        "a frame's presentation",
        "its FSR upscaling",
        "its screens",
        "its HUD, menus and prompts",
        "the settings overlay",
        "its HDR output",
        "the end of the frame",
    };
    static_assert(sizeof(texts) / sizeof(texts[0]) == checkpoint_frame_end + 1, "a text for every kind");
    // The top byte can hold up to 255, hence the bound before the lookup.
    u32 kind = marker >> 24;
    return kind <= checkpoint_frame_end ? texts[kind] : "?";
}

void video_vk_diag_check(const VkExtensionProperties* exts, u32 count, bool* fault, bool* checkpoints) {
    *fault = false;
    *checkpoints = false;
    if (no_diag()) return;
    for (u32 i = 0; i < count; i++) {
        if (std::strcmp(exts[i].extensionName, VK_EXT_DEVICE_FAULT_EXTENSION_NAME) == 0) *fault = true;
        if (std::strcmp(exts[i].extensionName, VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME) == 0)
            *checkpoints = true;
    }
}

void video_vk_diag_init(VkDevice dev, VkQueue queue, bool fault, bool checkpoints) {
    // The old pointers are cleared before loading, so a second device cannot end up with functions
    // taken from the first.
    diag_dev = dev;
    diag_queue = queue;
    video_vk_set_checkpoint = nullptr;
    get_checkpoints = nullptr;
    get_fault = nullptr;
    if (checkpoints) {
        video_vk_set_checkpoint =
            reinterpret_cast<PFN_vkCmdSetCheckpointNV>(vkfn::vkGetDeviceProcAddr(dev, "vkCmdSetCheckpointNV"));
        get_checkpoints = reinterpret_cast<PFN_vkGetQueueCheckpointDataNV>(
            vkfn::vkGetDeviceProcAddr(dev, "vkGetQueueCheckpointDataNV"));
        // Markers nobody can read back are not worth recording.
        if (!get_checkpoints) video_vk_set_checkpoint = nullptr;
    }
    if (fault) {
        get_fault =
            reinterpret_cast<PFN_vkGetDeviceFaultInfoEXT>(vkfn::vkGetDeviceProcAddr(dev, "vkGetDeviceFaultInfoEXT"));
    }
    bool has_checkpoints = video_vk_set_checkpoint != nullptr;
    if (has_checkpoints || fault) {
        log_printf("video: if the GPU is lost, the log says where (%s%s%s)\n", has_checkpoints ? "checkpoints" : "",
                   has_checkpoints && fault ? ", " : "", fault ? "the driver's fault report" : "");
    }
}

void video_vk_note_pass(u32 number, u32 color_addr, u32 width, u32 height, u32 format, u32 depth_addr, i32 scale) {
    // Cut to 24 bits because a marker carries no more: the comparison in checkpoint_report would
    // fail for a longer number. Pass 0x01000005 is stored as 5.
    number &= 0xFFFFFF;
    passes[number & (video_pass_slots - 1)] =
        PassSlot{number, color_addr, width, height, depth_addr, format, scale, true};
}

const char* video_vk_lost_by() {
    // Pairs with the release store in video_vk_device_lost.
    return seen_by_text.load(std::memory_order_acquire);
}

void video_vk_device_lost(const char* seen_by) {
    // The exchange is atomic, so when several threads see the loss together, one gets 0 and writes
    // the report while the others return at once.
    if (reported.exchange(1)) return;
    if (!seen_by) seen_by = "?";
    seen_by_text.store(seen_by, std::memory_order_release);
    log_printf("video: the GPU was lost (seen by %s): what it was doing\n", seen_by);
    // Compares the first six characters, so "a test of the loss" skips the driver queries but
    // still sets the text and logs.
    if (std::strncmp(seen_by, "a test", 6) != 0) {
        if (get_fault && diag_dev) fault_report();
        if (get_checkpoints && diag_queue) checkpoint_report();
    }
    log_printf("video: there is no way back from a lost GPU: the game ends\n");
    // Flushed here since the game is about to end.
    std::fflush(stderr);
}

// Clears the once-only flag and the pass slots too, so a following report starts with no trace of
// the earlier one.
void video_vk_diag_reset() {
    reported.store(0);
    seen_by_text.store(nullptr);
    diag_dev = VK_NULL_HANDLE;
    diag_queue = VK_NULL_HANDLE;
    video_vk_set_checkpoint = nullptr;
    get_checkpoints = nullptr;
    get_fault = nullptr;
    for (auto& p : passes) p = PassSlot{};
}
