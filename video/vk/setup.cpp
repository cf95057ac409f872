/*
 * Brings up the window, the Vulkan instance, the device and the presenter's objects, and takes
 * them down again. video_vk_init runs the steps in a fixed order, each reading what the earlier
 * ones left in video_vk: the surface decides which device can present, the device's features
 * decide the mode, and the mode decides which extensions and features the device is made with. A
 * fatal failure returns at once with what was made so far still in video_vk, where
 * video_vk_teardown finds it. Losing the GPU presenter is not fatal; scaling then falls to the
 * CPU.
 */
#include "video/vk/setup.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/activity.h"
#include "base/log.h"
#include "platform/clock.h"
#include "video/vk/choice.h"
#include "video/vk/diag.h"
#include "video/vk/dynamic.h"
#include "video/vk/frame.h"
#include "video/vk/kit.h"
#include "video/vk/push.h"
#include "video/vk/queue.h"
#include "video/vk/swapchain.h"

using namespace vkfn;

VideoVkSettings video_vk_settings;
VideoVk video_vk;
// set_mode writes the first three together: 1, 0, 1 in the dynamic-rendering mode, 0, 1, 1 in the
// Vulkan 1.1 mode and 0, 0, 0 for vk_mode_none. video_presenter_ok follows later, once the
// presenter's objects are made.
u32 video_vk13_mode = 0, video_vk11_mode = 0, video_vk_gpu_ok = 0, video_presenter_ok = 0;
u32 video_vendor_id = 0, video_driver_version = 0, video_driver_id = 0;
u32 video_has_colorspace = 0, video_has_hdr_metadata = 0, video_has_memory_budget = 0, video_load_store_none = 0;
char video_vk_fail_text[video_vk_fail_limit] = "";
std::mutex video_queue_mutex, video_queue_state_mutex;

namespace {

// An entry may be null in either set of hooks, so each use checks it first.
VideoVkHooks hooks{};
VideoVkOverlayHooks overlay_hooks{};
// Whether the overlay's drawing was started on this device.
bool overlay_started = false;
constexpr u32 device_list_limit = 8;
constexpr u32 family_limit = 16;
constexpr u32 instance_extension_limit = 16;
int idle_error_lines = 0;  // shared by the idle wait and the fence waits
constexpr int idle_error_line_limit = 5;

const char* env(const char* name) {
    return std::getenv(name);
}

// Reads the leading number, so "1" and "01" count as one, while an unset variable, "0" or a word
// does not.
bool env_is_one(const char* name) {
    const char* v = env(name);
    return v && std::strtol(v, nullptr, 10) == 1;
}

// The mask drops the three variant bits at the top of the version. Vulkan 1.3 is 4206592, which
// shifted right by 22 gives 1.
u32 api_major(u32 v) {
    return (v >> 22) & 0x7F;
}
// For 4206592 the shift by 12 gives 1027, and the mask removes the major version's 1024, leaving
// 3.
u32 api_minor(u32 v) {
    return (v >> 12) & 0x3FF;
}

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (const auto& e : list) {
        if (std::strcmp(e.extensionName, name) == 0) return true;
    }
    return false;
}

// The step in the main thread's activity slot.
void step(const char* text) {
    native_activity_at(0, text);
}

int open_window(int width, int height) {
    step("opening the window");
    // One value serves as both x and y. That suits SDL's special centred positions, which also
    // carry the display, but not plain pixel coordinates.
    int pos = hooks.display_position ? hooks.display_position() : int(SDL_WINDOWPOS_CENTERED);
    int fullscreen = video_vk_settings.fullscreen.load();
    Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE;
    // The window is made hidden and shown only after the switch to full screen below, so it does
    // not appear at its windowed size first.
    if (fullscreen != 0) flags |= SDL_WINDOW_HIDDEN;
    video_vk.window = SDL_CreateWindow("Tidewell", pos, pos, width, height, flags);
    if (!video_vk.window) {
        log_printf("video: SDL_CreateWindow: %s\n", SDL_GetError());
        video_vk_set_fail("%s", SDL_GetError());
        return -1;
    }
    SDL_SetWindowMinimumSize(video_vk.window, 320, 240);
    if (fullscreen == 1 || fullscreen == 2) {
        SDL_SetWindowFullscreen(video_vk.window,
                                fullscreen == 1 ? SDL_WINDOW_FULLSCREEN_DESKTOP : SDL_WINDOW_FULLSCREEN);
        if (hooks.display_logged && hooks.display_logged() && hooks.log_display) hooks.log_display();
        SDL_ShowWindow(video_vk.window);
        SDL_RaiseWindow(video_vk.window);
    }
    return 0;
}

int make_instance(bool vk11_switch) {
    step("creating the Vulkan instance");
    // One slot more than the limit: the colour-space extension is appended after at most 16 names
    // from SDL.
    const char* names[instance_extension_limit + 1];
    unsigned n = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(video_vk.window, &n, nullptr) || n > instance_extension_limit) {
        n = n > instance_extension_limit ? instance_extension_limit : 0;
    }
    if (n && !SDL_Vulkan_GetInstanceExtensions(video_vk.window, &n, names)) n = 0;
    u32 count = 0;
    std::vector<VkExtensionProperties> offered;
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) == VK_SUCCESS && count) {
        offered.resize(count);
        // Only errors are negative. VK_INCOMPLETE is positive and still leaves count valid
        // entries, so the list is kept then.
        if (vkEnumerateInstanceExtensionProperties(nullptr, &count, offered.data()) < 0) count = 0;
        offered.resize(count);
    }
    if (has_extension(offered, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME)) {
        names[n++] = VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME;
        video_has_colorspace = 1;
    }
    u32 loader = VK_API_VERSION_1_0;
    auto enumerate_version =
        reinterpret_cast<PFN_vkEnumerateInstanceVersion>(vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion"));
    // A Vulkan 1.0 loader does not have this function, so a null pointer itself means 1.0. The
    // lookup above passes a null instance because none exists yet.
    if (!enumerate_version || enumerate_version(&loader) != VK_SUCCESS) loader = VK_API_VERSION_1_0;
    video_vk.loader_version = loader;
    // A 1.0 loader is asked for 1.0, since a 1.0 implementation may refuse anything higher with
    // VK_ERROR_INCOMPATIBLE_DRIVER. From 1.1 on the value is only the highest version the program
    // means to use, so a 1.2 loader can still be given 1.3, or 1.1 when VXN_VK11 is 1.
    u32 api = loader < VK_API_VERSION_1_1 ? VK_API_VERSION_1_0 : vk11_switch ? VK_API_VERSION_1_1 : VK_API_VERSION_1_3;
    video_vk.api_version = api;

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "tidewell";
    app.apiVersion = api;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = n;
    ici.ppEnabledExtensionNames = names;
    VkResult r = vkCreateInstance(&ici, nullptr, &video_vk.inst);
    if (r != VK_SUCCESS) {
        video_vk.inst = VK_NULL_HANDLE;
        return video_vk_failed("vkCreateInstance(&ici, NULL, &inst)", r);
    }
    // Has to come before the device steps, which call the instance's functions.
    video_vk_load_instance(video_vk.inst);
    if (!SDL_Vulkan_CreateSurface(video_vk.window, video_vk.inst, &video_vk.surface)) {
        // Null tells the teardown that there is no surface to destroy.
        video_vk.surface = VK_NULL_HANDLE;
        log_printf("video: surface: %s\n", SDL_GetError());
        video_vk_set_fail("surface: %s", SDL_GetError());
        return -1;
    }
    return 0;
}

// Looks in each device for a queue family that has graphics and can present to the surface, then
// leaves the choice to video_choose_device, which also gets the value of VXN_VK_DEVICE. One family
// must do both jobs, because make_device asks for a single queue. The surface must exist by now.
int choose_device() {
    step("choosing the Vulkan device");
    VkPhysicalDevice pds[device_list_limit];
    u32 np = device_list_limit;
    VkResult r = vkEnumeratePhysicalDevices(video_vk.inst, &np, pds);
    if (r != VK_SUCCESS) return video_vk_failed("vkEnumeratePhysicalDevices(inst, &np, pds)", r);
    std::vector<VideoDeviceCandidate> list(np);
    std::vector<u32> families(np, 0);
    for (u32 i = 0; i < np; i++) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(pds[i], &props);
        list[i].name = props.deviceName;
        list[i].type = props.deviceType;
        list[i].presents = false;
        VkQueueFamilyProperties fams[family_limit];
        u32 nf = family_limit;
        vkGetPhysicalDeviceQueueFamilyProperties(pds[i], &nf, fams);
        for (u32 f = 0; f < nf && f < family_limit; f++) {
            if (!(fams[f].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
            VkBool32 ok = VK_FALSE;
            if (vkGetPhysicalDeviceSurfaceSupportKHR(pds[i], f, video_vk.surface, &ok) == VK_SUCCESS && ok) {
                list[i].presents = true;
                // The first fitting family wins. A device without one keeps 0 here, which means
                // nothing while presents is false.
                families[i] = f;
                break;
            }
        }
    }
    int chosen = video_choose_device(list.data(), np, env("VXN_VK_DEVICE"));
    if (chosen < 0) {
        log_printf("video: no Vulkan device can present to the window\n");
        video_vk_set_fail("no Vulkan device can show the window (%u found)", np);
        return -1;
    }
    video_vk.phys = pds[chosen];
    video_vk.family = families[chosen];
    return 0;
}

// Logs the device line and keeps the facts the renderer reads.
void device_facts(const VkPhysicalDeviceProperties& props) {
    video_vendor_id = props.vendorID;
    video_driver_version = props.driverVersion;
    vkGetPhysicalDeviceMemoryProperties(video_vk.phys, &video_vk.memory_props);
    const VkPhysicalDeviceMemoryProperties& mp = video_vk.memory_props;
    // All device-local heaps are added up, so a device with heaps of 8 GB and 256 MB is logged as
    // 8.2 GB (8.25, printed with one decimal).
    u64 local = 0;
    for (u32 h = 0; h < mp.memoryHeapCount; h++) {
        if (mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) local += mp.memoryHeaps[h].size;
    }
    std::string bar;
    if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
        // Finds the largest graphics-memory heap that the CPU can map. Several memory types may
        // point at the same heap, so sizes are compared and not added.
        u64 largest = 0;
        const VkMemoryPropertyFlags both = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        for (u32 t = 0; t < mp.memoryTypeCount; t++) {
            if ((mp.memoryTypes[t].propertyFlags & both) != both) continue;
            u64 size = mp.memoryHeaps[mp.memoryTypes[t].heapIndex].size;
            if (size > largest) largest = size;
        }
        bar = video_bar_text(largest);
    }
    log_printf("video: Vulkan device %s (%s, %.1f GB of graphics memory, driver %s%s)\n", props.deviceName,
               video_device_type_text(props.deviceType), double(local) / (1024.0 * 1024.0 * 1024.0),
               video_driver_version_text(props.vendorID, props.driverVersion).c_str(), bar.c_str());
    // Vulkan's driver IDs start at 1, which leaves 0 free for unknown.
    video_driver_id = 0;
    // The driver properties are core from Vulkan 1.2 on the device, while the function that reads
    // them needs a 1.1 instance; hence the two checks.
    if (props.apiVersion >= VK_API_VERSION_1_2 && video_vk.loader_version >= VK_API_VERSION_1_1) {
        auto props2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
            vkGetInstanceProcAddr(video_vk.inst, "vkGetPhysicalDeviceProperties2"));
        if (props2) {
            VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
            VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
            p2.pNext = &driver;
            props2(video_vk.phys, &p2);
            video_driver_id = u32(driver.driverID);
        }
    }
    // When the driver gave no ID, the vendor ID decides for these two vendors; for others it stays
    // 0.
    if (video_driver_id == 0 && props.vendorID == 0x13B5) video_driver_id = VK_DRIVER_ID_ARM_PROPRIETARY;
    if (video_driver_id == 0 && props.vendorID == 0x5143) video_driver_id = VK_DRIVER_ID_QUALCOMM_PROPRIETARY;
}

// What the device's extension list contains, before any decision. make_device narrows it by mode,
// loader version and features.
struct DeviceOffer {
    bool push, portability, hdr_metadata, memory_budget, fault, checkpoints;
    const char* load_store_none;  // nullptr: neither offered
};

DeviceOffer device_offer() {
    u32 count = 0;
    std::vector<VkExtensionProperties> list;
    if (vkEnumerateDeviceExtensionProperties(video_vk.phys, nullptr, &count, nullptr) == VK_SUCCESS && count) {
        list.resize(count);
        if (vkEnumerateDeviceExtensionProperties(video_vk.phys, nullptr, &count, list.data()) < 0) count = 0;
        list.resize(count);
    }
    DeviceOffer o{};
    o.push = has_extension(list, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    o.portability = has_extension(list, "VK_KHR_portability_subset");
    o.hdr_metadata = has_extension(list, VK_EXT_HDR_METADATA_EXTENSION_NAME);
    o.memory_budget = has_extension(list, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    // The KHR name wins when both are offered. The pointer refers to a string literal, so it
    // outlives the list and can go straight into make_device's extension names.
    if (has_extension(list, "VK_KHR_load_store_op_none")) {
        o.load_store_none = "VK_KHR_load_store_op_none";
    } else if (has_extension(list, VK_EXT_LOAD_STORE_OP_NONE_EXTENSION_NAME)) {
        o.load_store_none = VK_EXT_LOAD_STORE_OP_NONE_EXTENSION_NAME;
    }
    video_vk_diag_check(list.data(), u32(list.size()), &o.fault, &o.checkpoints);
    return o;
}

void set_mode(VideoVkMode mode) {
    video_vk13_mode = mode == vk_mode_dynamic;
    video_vk11_mode = mode == vk_mode_11;
    video_vk_gpu_ok = mode != vk_mode_none;
}

// Logs why the device runs without dynamic rendering; result 1 for OpenGL.
int log_mode(const VideoModeChoice& c, u32 device_api, int dynamic, int demote, bool push) {
    if (c.mode == vk_mode_dynamic) return 0;
    // The result 1 is not an error: video_vk_init passes it on so that OpenGL is tried, with the
    // reason kept in the fail text. The other cases return 0 and carry on, even without a GPU
    // mode.
    if (c.try_opengl) {
        log_printf(
            "video: Vulkan %u.%u without 1.3's dynamic rendering (%d) and demote to helper (%d): trying OpenGL\n",
            api_major(device_api), api_minor(device_api), dynamic, demote);
        video_vk_set_fail("Vulkan %u.%u, without 1.3", api_major(device_api), api_minor(device_api));
        return 1;
    }
    if (c.mode == vk_mode_11) {
        log_printf(
            "video: Vulkan %u.%u without 1.3's dynamic rendering (%d) and demote to helper (%d): the Vulkan 1.1 "
            "mode (render passes; push descriptors %s)\n",
            api_major(device_api), api_minor(device_api), dynamic, demote, push ? "yes" : "no");
    } else {
        log_printf(
            "video: no Vulkan 1.3 dynamic rendering: hardware PICA renderer and GPU presenter unavailable "
            "(Vulkan %u.%u, dynamic rendering %d, demote to helper %d)\n",
            api_major(device_api), api_minor(device_api), dynamic, demote);
    }
    return 0;
}

// Enables an extension only when the device offers it and the chosen mode can use it, and records
// the decisions in flags that later steps read. On failure the flags are already set, but dev is
// null.
int make_device(const DeviceOffer& o, bool device_fault_feature) {
    step("creating the Vulkan device");
    float priority = 1.0f;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = video_vk.family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    std::vector<const char*> exts{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    // The fault feature is switched on through the f2 chain below, which only the
    // dynamic-rendering mode builds. The extension therefore waits for the offer, the mode and the
    // feature together.
    video_vk.fault_enabled = o.fault && video_vk13_mode && device_fault_feature;
    if (video_vk.fault_enabled) exts.push_back(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
    video_vk.checkpoints_enabled = o.checkpoints;
    if (o.checkpoints) exts.push_back(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME);
    // The budget is read with vkGetPhysicalDeviceMemoryProperties2, which is core from Vulkan 1.1.
    video_has_memory_budget = o.memory_budget && video_vk.loader_version >= VK_API_VERSION_1_1;
    if (video_has_memory_budget) exts.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    video_vk.portability = o.portability;
    // Vulkan requires this extension to be enabled wherever a device offers it.
    if (o.portability) exts.push_back("VK_KHR_portability_subset");
    // Cleared before the mode is looked at, so a start without a GPU mode does not keep the flags
    // of an earlier start.
    video_vk.push_enabled = false;
    video_has_hdr_metadata = 0;
    video_load_store_none = 0;
    if (video_vk_gpu_ok) {
        video_vk.push_enabled = o.push;
        if (o.push) exts.push_back(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
        video_has_hdr_metadata = o.hdr_metadata && video_vk13_mode;
        if (video_has_hdr_metadata) exts.push_back(VK_EXT_HDR_METADATA_EXTENSION_NAME);
        // A device with the portability subset is left out even when it lists the extension; its
        // passes then load and store the depth.
        video_load_store_none = o.load_store_none && !o.portability;
        if (video_load_store_none) exts.push_back(o.load_store_none);
        log_printf("video: depth left alone by passes that don't use it: %s\n",
                   video_load_store_none ? o.load_store_none : "no (loaded and stored)");
    }
    VkPhysicalDeviceFeatures offered{};
    vkGetPhysicalDeviceFeatures(video_vk.phys, &offered);
    VkPhysicalDeviceFeatures wanted{};
    // Setting VXN_VK_NO_ROBUST to anything, even 0, turns robust access off.
    bool robust = offered.robustBufferAccess && !env("VXN_VK_NO_ROBUST");
    // Copied from the offer, because vkCreateDevice fails when asked for a feature the device
    // lacks.
    wanted.samplerAnisotropy = offered.samplerAnisotropy;
    wanted.robustBufferAccess = robust ? VK_TRUE : VK_FALSE;

    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qi;
    dci.enabledExtensionCount = u32(exts.size());
    dci.ppEnabledExtensionNames = exts.data();
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceFaultFeaturesEXT ff{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
    if (video_vk13_mode) {
        // The basic features travel inside f2 in this mode, and pEnabledFeatures stays null, as
        // Vulkan forbids giving both. The chain runs from dci to f2 to f13 and, with fault reports
        // on, to ff.
        f2.features = wanted;
        f13.dynamicRendering = VK_TRUE;
        f13.shaderDemoteToHelperInvocation = VK_TRUE;
        f2.pNext = &f13;
        if (video_vk.fault_enabled) {
            ff.deviceFault = VK_TRUE;
            f13.pNext = &ff;
        }
        dci.pNext = &f2;
    } else if (video_vk11_mode) {
        dci.pEnabledFeatures = &wanted;
    } else {
        // This branch passes no features at all, so the line below must not say that robust access
        // is on.
        robust = false;
    }
    if (robust) log_printf("video: robust buffer access on\n");
    VkResult r = vkCreateDevice(video_vk.phys, &dci, nullptr, &video_vk.dev);
    if (r != VK_SUCCESS) {
        // The teardown destroys the instance only when dev is null, so a failed creation must not
        // leave another value here.
        video_vk.dev = VK_NULL_HANDLE;
        return video_vk_failed("vkCreateDevice(phys, &dci, NULL, &dev)", r);
    }
    return 0;
}

// Loads the device's commands; in the dynamic-rendering mode a device that
// lacks one of its commands falls back to the next mode. 1: OpenGL first.
int device_functions(bool prefer_opengl, bool vk11_switch, u32 device_api) {
    step("setting up the device's functions");
    video_vk_load_device(video_vk.dev);
    if (video_vk13_mode) {
        video_vk_load_dynamic_functions(video_vk.dev);
        // A device can report the features and still lack a command. The mode is then chosen again
        // as if it offered neither dynamic rendering nor demote, and the device already made is
        // kept.
        if (const char* missing = video_vk_dynamic_missing()) {
            VideoModeInput in{video_vk.loader_version, device_api, false, false, vk11_switch, false, prefer_opengl};
            VideoModeChoice c = video_choose_mode(in);
            log_printf("video: the dynamic-rendering mode needs %s: not run on this device\n", missing);
            set_mode(c.mode);
            // make_device ties HDR metadata to the dynamic-rendering mode, so it goes off together
            // with that mode.
            video_has_hdr_metadata = 0;
            if (log_mode(c, device_api, 0, 0, video_vk.push_enabled) == 1) return 1;
        }
    }
    // VXN_VK_NO_PUSH leaves the extension enabled on the device and only makes descriptor sets
    // stand in for pushes. This must run before video_vk_make_presenter, whose set layouts ask
    // video_vk_has_push for their flag.
    if (video_vk_gpu_ok) video_vk_push_init(video_vk.dev, video_vk.push_enabled && !env("VXN_VK_NO_PUSH"));
    // Checked after the fallback above, which may just have switched to the 1.1 mode.
    if (video_vk11_mode) video_vk_pass_cache_device(video_vk.dev);
    vkGetDeviceQueue(video_vk.dev, video_vk.family, 0, &video_vk.queue);
    video_vk_diag_init(video_vk.dev, video_vk.queue, video_vk.fault_enabled, video_vk.checkpoints_enabled);
    return 0;
}

}  // namespace

// Makes the images, the upload buffer, the sampler, the layouts and the pipelines. On false, the
// objects made so far stay in video_vk for video_vk_destroy_presenter, and video_vk_init carries
// on with CPU scaling. video_vk_failed returns -1, so comparing its result with 0 turns a logged
// failure into false.
bool video_vk_make_presenter() {
    step("making the presenter (its shaders compiled)");
    VideoVk& v = video_vk;
    if (video_create_image(&v.cpu_top, 400, 240, VK_FORMAT_R8G8B8A8_UNORM,
                           VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT) != 0)
        return false;
    if (video_create_image(
            &v.cpu_bottom, 320, 240, VK_FORMAT_R8G8B8A8_UNORM,
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT) != 0)
        return false;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = video_upload_size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = vkCreateBuffer(v.dev, &bi, nullptr, &v.up_buf);
    if (r != VK_SUCCESS) return video_vk_failed("vkCreateBuffer(dev, &bi, NULL, &up_buf)", r) == 0;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(v.dev, v.up_buf, &req);
    // Coherent memory lets the CPU write through up_ptr without flushing. The buffer stays mapped
    // until the presenter is destroyed.
    int type = video_memory_type(req.memoryTypeBits,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = type < 0 ? 0 : u32(type);
    // Having no fitting memory type is reported as out of device memory, without a call to Vulkan;
    // the index 0 put in above is not used then.
    r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(v.dev, &mai, nullptr, &v.up_mem);
    if (r != VK_SUCCESS) return video_vk_failed("vkAllocateMemory(dev, &mai, NULL, &up_mem)", r) == 0;
    r = vkBindBufferMemory(v.dev, v.up_buf, v.up_mem, 0);
    if (r != VK_SUCCESS) return video_vk_failed("vkBindBufferMemory(dev, up_buf, up_mem, 0)", r) == 0;
    r = vkMapMemory(v.dev, v.up_mem, 0, bi.size, 0, reinterpret_cast<void**>(&v.up_ptr));
    if (r != VK_SUCCESS) {
        // up_ptr also marks the memory as mapped: the destroy step unmaps it only when the pointer
        // is set.
        v.up_ptr = nullptr;
        return video_vk_failed("vkMapMemory(dev, up_mem, 0, bi.size, 0, (void **)&up_ptr)", r) == 0;
    }
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 0;
    r = vkCreateSampler(v.dev, &si, nullptr, &v.smp_linear);
    if (r != VK_SUCCESS) return video_vk_failed("vkCreateSampler(dev, &si, NULL, &smp_linear)", r) == 0;
    // The flag must agree with how video_vk_push works: a set cannot be allocated from a
    // push-descriptor layout, and descriptors cannot be pushed to a layout made without the flag.
    const VkDescriptorSetLayoutCreateFlags push_flag =
        video_vk_has_push() ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    // Both bindings are filled in once. The plain layout takes only the first, the HDR layout
    // further down takes both.
    VkDescriptorSetLayoutBinding b[2] = {};
    for (u32 i = 0; i < 2; i++) {
        b[i].binding = i;
        b[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo dci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dci.flags = push_flag;
    dci.bindingCount = 1;
    dci.pBindings = b;
    r = vkCreateDescriptorSetLayout(v.dev, &dci, nullptr, &v.dsl);
    if (r != VK_SUCCESS) return video_vk_failed("vkCreateDescriptorSetLayout(dev, &dci, NULL, &dsl)", r) == 0;
    // The 64 bytes are shared by both shader stages and stay within the 128 that Vulkan guarantees
    // on every device.
    VkPushConstantRange pc{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 64};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &v.dsl;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &pc;
    r = vkCreatePipelineLayout(v.dev, &pli, nullptr, &v.play);
    if (r != VK_SUCCESS) return video_vk_failed("vkCreatePipelineLayout(dev, &pli, NULL, &play)", r) == 0;
    // Must come before the first video_vk_push with this layout: without push support, the set
    // that stands in is allocated from the set layout registered here.
    video_vk_push_layout(v.play, v.dsl);
    if (!video_vk_make_pipelines()) return false;
    // Copying dci keeps the push flag and the binding array; only the count changes. The pipeline
    // layout is copied the same way and keeps the push constant range.
    VkDescriptorSetLayoutCreateInfo hci = dci;
    hci.bindingCount = 2;
    r = vkCreateDescriptorSetLayout(v.dev, &hci, nullptr, &v.dsl_hdr);
    if (r != VK_SUCCESS) return video_vk_failed("vkCreateDescriptorSetLayout(dev, &hci, NULL, &dsl_hdr)", r) == 0;
    VkPipelineLayoutCreateInfo hl = pli;
    hl.pSetLayouts = &v.dsl_hdr;
    r = vkCreatePipelineLayout(v.dev, &hl, nullptr, &v.play_hdr);
    if (r != VK_SUCCESS) return video_vk_failed("vkCreatePipelineLayout(dev, &hl, NULL, &play_hdr)", r) == 0;
    video_vk_push_layout(v.play_hdr, v.dsl_hdr);
    return true;
}

namespace {

int make_frame_objects() {
    step("making the command buffers");
    if (video_vk_settings.resolution_auto.load() && hooks.auto_resolution) {
        int w = 0, h = 0;
        // This is the drawable's size in pixels, which on a high-density display can be larger
        // than the window's size in SDL's units.
        SDL_Vulkan_GetDrawableSize(video_vk.window, &w, &h);
        hooks.auto_resolution(w, h);
    }
    VideoVk& v = video_vk;
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets the one command buffer be recorded anew without resetting the whole pool.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = v.family;
    VkResult r = vkCreateCommandPool(v.dev, &pci, nullptr, &v.pool);
    if (r != VK_SUCCESS) return video_vk_failed("vkCreateCommandPool(dev, &pci, NULL, &pool)", r);
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = v.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    r = vkAllocateCommandBuffers(v.dev, &cai, &v.cmdbuf);
    if (r != VK_SUCCESS) return video_vk_failed("vkAllocateCommandBuffers(dev, &cai, &cmdbuf)", r);
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    r = vkCreateSemaphore(v.dev, &si, nullptr, &v.sem_acquire);
    if (r != VK_SUCCESS) return video_vk_failed("vkCreateSemaphore(dev, &si, NULL, &sem_acquire)", r);
    for (auto& s : v.sem_done) {
        r = vkCreateSemaphore(v.dev, &si, nullptr, &s);
        if (r != VK_SUCCESS) return video_vk_failed("vkCreateSemaphore(dev, &si, NULL, &sem_done[i])", r);
    }
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // The fence starts signalled, so a wait before the first submission returns at once instead of
    // blocking for good.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    r = vkCreateFence(v.dev, &fi, nullptr, &v.fence);
    if (r != VK_SUCCESS) return video_vk_failed("vkCreateFence(dev, &fi, NULL, &fence)", r);
    return 0;
}

}  // namespace

// Each handle is checked, so this also clears up after a presenter that was only partly made. The
// GPU must have finished with the objects. Apart from the two images, the handles are not reset
// here, so it is meant to run once per device; the teardown empties the whole structure
// afterwards.
void video_vk_destroy_presenter() {
    VideoVk& v = video_vk;
    if (!v.dev) return;
    video_vk_frame_destroy();
    video_kit_destroy();
    if (v.fence) vkDestroyFence(v.dev, v.fence, nullptr);
    for (auto& s : v.sem_done) {
        if (s) vkDestroySemaphore(v.dev, s, nullptr);
    }
    if (v.sem_acquire) vkDestroySemaphore(v.dev, v.sem_acquire, nullptr);
    // Destroying the pool frees cmdbuf with it.
    if (v.pool) vkDestroyCommandPool(v.dev, v.pool, nullptr);
    VkPipeline* pipes[] = {&v.pl_present, &v.pl_easu, &v.pl_rcas, &v.pl_rotate, &v.pl_present_ui, &v.pl_present_plain};
    for (VkPipeline* p : pipes) {
        if (*p) vkDestroyPipeline(v.dev, *p, nullptr);
    }
    if (v.play_hdr) vkDestroyPipelineLayout(v.dev, v.play_hdr, nullptr);
    if (v.play) vkDestroyPipelineLayout(v.dev, v.play, nullptr);
    if (v.dsl_hdr) vkDestroyDescriptorSetLayout(v.dev, v.dsl_hdr, nullptr);
    if (v.dsl) vkDestroyDescriptorSetLayout(v.dev, v.dsl, nullptr);
    if (v.smp_linear) vkDestroySampler(v.dev, v.smp_linear, nullptr);
    if (v.up_ptr) vkUnmapMemory(v.dev, v.up_mem);
    if (v.up_buf) vkDestroyBuffer(v.dev, v.up_buf, nullptr);
    if (v.up_mem) vkFreeMemory(v.dev, v.up_mem, nullptr);
    video_destroy_image(&v.cpu_top);
    video_destroy_image(&v.cpu_bottom);
}

void video_vk_set_hooks(const VideoVkHooks& h) {
    hooks = h;
}

void video_vk_set_overlay_hooks(const VideoVkOverlayHooks& h) {
    overlay_hooks = h;
}

// The flag is cleared first, so a second call, such as the one from the teardown, does nothing.
// The idle wait has to come before the shutdown hook, because work still running may use the
// overlay's objects. It takes the queue mutex, so the caller must not hold it.
void video_vk_overlay_stop() {
    if (!overlay_started) return;
    overlay_started = false;
    if (video_vk.dev) video_queue_idle();
    if (overlay_hooks.shutdown) overlay_hooks.shutdown();
}

const VideoVkHooks& video_vk_hooks() {
    return hooks;
}

// Keeps only the latest message; a longer one is cut to fit the buffer and still ends with a zero.
void video_vk_set_fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(video_vk_fail_text, sizeof video_vk_fail_text, format, args);
    va_end(args);
}

// Returns -1 whatever the result was, so a caller can log, keep the text and fail in a single
// return statement.
int video_vk_failed(const char* call, VkResult r) {
    log_printf("video: %s failed (%d)\n", call, int(r));
    video_vk_set_fail("%s failed (%d)", call, int(r));
    return -1;
}

// Gives the first memory type whose bit is set in bits and which has all the wanted flags, or -1.
// With bits 6 (types 1 and 2 allowed) and only type 2 both host-visible and coherent, asking for
// those two flags gives 2. Needs memory_props, which device_facts fills.
int video_memory_type(u32 bits, VkMemoryPropertyFlags flags) {
    const VkPhysicalDeviceMemoryProperties& mp = video_vk.memory_props;
    for (u32 i = 0; i < mp.memoryTypeCount && i < 32; i++) {
        if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & flags) == flags) return int(i);
    }
    return -1;
}

// The image must come in empty, because its handles are overwritten, and whatever it holds is
// destroyed on failure. Each step runs only while result is 0, so the failures all meet at one
// clean-up. The width and height are set only on success.
int video_create_image(PresentImage* im, u32 width, u32 height, VkFormat format, VkImageUsageFlags usage) {
    im->format = format;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {width, height, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult r = vkCreateImage(video_vk.dev, &ci, nullptr, &im->image);
    int result = 0;
    if (r != VK_SUCCESS) {
        // The output of a failed call cannot be relied on, so the handle is set to null for the
        // clean-up to skip.
        im->image = VK_NULL_HANDLE;
        result = video_vk_failed("vkCreateImage(dev, &ci, NULL, &im->img)", r);
    }
    if (result == 0) {
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(video_vk.dev, im->image, &req);
        int type = video_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = type < 0 ? 0 : u32(type);
        r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(video_vk.dev, &ai, nullptr, &im->memory);
        if (r != VK_SUCCESS) {
            im->memory = VK_NULL_HANDLE;
            result = video_vk_failed("vkAllocateMemory(dev, &ai, NULL, &im->mem)", r);
        }
    }
    if (result == 0) {
        r = vkBindImageMemory(video_vk.dev, im->image, im->memory, 0);
        if (r != VK_SUCCESS) result = video_vk_failed("vkBindImageMemory(dev, im->img, im->mem, 0)", r);
    }
    if (result == 0) {
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = im->image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format;
        // The view covers the colour aspect, one mip level and one layer, so a depth format does
        // not fit here.
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        r = vkCreateImageView(video_vk.dev, &vi, nullptr, &im->view);
        if (r != VK_SUCCESS) {
            im->view = VK_NULL_HANDLE;
            result = video_vk_failed("vkCreateImageView(dev, &vi, NULL, &im->view)", r);
        }
    }
    // Frees the handles made before the failing step and leaves the image empty, so the caller has
    // nothing to undo.
    if (result != 0) {
        video_destroy_image(im);
        return -1;
    }
    im->width = width;
    im->height = height;
    return 0;
}

void video_destroy_image(PresentImage* im) {
    if (video_vk.dev) {
        if (im->view) {
            // In the 1.1 mode cached framebuffers may refer to this view, and they have to go
            // while it still exists.
            if (video_vk11_mode) video_vk_forget_view(im->view);
            vkDestroyImageView(video_vk.dev, im->view, nullptr);
        }
        if (im->image) vkDestroyImage(video_vk.dev, im->image, nullptr);
        if (im->memory) vkFreeMemory(video_vk.dev, im->memory, nullptr);
    }
    *im = PresentImage{};
}

namespace {
// The once-only line of the waits that some drivers end early, shared by
// the idle wait and the fence waits.
bool waiting_logged = false;

// One wait by the presenter's rule: VK_TIMEOUT and
// VK_ERROR_INITIALIZATION_FAILED are waited on again (the first time in the
// run with one line; after 1000 tries each try sleeps 1 ms first),
// VK_INCOMPLETE at once; other failures are logged (the first 5 of all the
// waits) and a lost device is reported.
template <typename Wait>
VkResult wait_by_rule(const char* call, Wait wait) {
    // Each repeat counts, those after VK_INCOMPLETE too. Tries 0 to 999 follow each other without
    // a pause, and try 1000 is the first to sleep.
    for (u32 tries = 0;; tries++) {
        if (tries >= 1000) plat::sleep_ms(1);
        VkResult r = wait();
        if (r == VK_SUCCESS) return r;
        if (r == VK_TIMEOUT || r == VK_ERROR_INITIALIZATION_FAILED) {
            if (!waiting_logged) {
                waiting_logged = true;
                log_printf("video: %s returned %d: waiting again (Mali drivers do this)\n", call, int(r));
            }
            continue;
        }
        if (r == VK_INCOMPLETE) continue;
        if (idle_error_lines < idle_error_line_limit) {
            idle_error_lines++;
            log_printf("video: %s failed (%d)\n", call, int(r));
        }
        if (r == VK_ERROR_DEVICE_LOST) video_vk_device_lost(call);
        return r;
    }
}
}  // namespace

// Takes no mutex itself; video_queue_idle is the form that holds the queue during the wait.
void video_device_idle() {
    wait_by_rule("vkDeviceWaitIdle", [] { return vkDeviceWaitIdle(video_vk.dev); });
}

// With the longest possible timeout, VK_TIMEOUT in practice means that the driver ended the wait
// early, so waiting again is right. The table of parked submissions is not looked at: a fence that
// is still parked must first be sent with video_queue_send_parked.
VkResult video_vk_wait_fence(VkFence fence) {
    return wait_by_rule("vkWaitForFences",
                        [fence] { return vkWaitForFences(video_vk.dev, 1, &fence, VK_TRUE, UINT64_MAX); });
}

// Returns 0 when Vulkan is ready to present, 1 when OpenGL should be tried first and -1 on
// failure. After 1 or -1, whatever was made stays in video_vk until video_vk_teardown.
int video_vk_init(int width, int height, bool prefer_opengl) {
    const char* no_vulkan = env("VXN_NO_VULKAN");
    // The value 1 stops here, before the Vulkan library is even loaded. The value 13 goes on, but
    // reaches the mode choice as no_gpu. Other values change nothing.
    if (no_vulkan && std::strcmp(no_vulkan, "1") == 0) {
        video_vk_set_fail("VXN_NO_VULKAN=1");
        return -1;
    }
    std::string why;
    if (!video_vk_bind_loader(&why)) {
        log_printf("video: %s\n", why.c_str());
        video_vk_set_fail("%s", why.c_str());
        return -1;
    }
    const bool vk11_switch = env_is_one("VXN_VK11");
    const bool no_gpu = no_vulkan && std::strcmp(no_vulkan, "13") == 0;
    if (open_window(width, height) != 0) return -1;
    if (make_instance(vk11_switch) != 0) return -1;
    if (choose_device() != 0) return -1;

    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(video_vk.phys, &props);
    video_vk.device_version = props.apiVersion;
    device_facts(props);
    DeviceOffer offer = device_offer();

    bool dynamic = false, demote = false, fault_feature = false;
    // The feature query needs a 1.1 loader, and the 1.3 structure is only valid for a 1.3 device.
    // When a condition fails, or VXN_VK11 is 1, the three flags stay false and the mode is chosen
    // without them.
    if (video_vk.loader_version >= VK_API_VERSION_1_1 && props.apiVersion >= VK_API_VERSION_1_3 &&
        vkGetPhysicalDeviceFeatures2 && !vk11_switch) {
        VkPhysicalDeviceFaultFeaturesEXT ff{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
        VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        // The fault structure joins the chain only when its extension is offered, since the driver
        // need not know it otherwise.
        if (offer.fault) f13.pNext = &ff;
        VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        f2.pNext = &f13;
        vkGetPhysicalDeviceFeatures2(video_vk.phys, &f2);
        dynamic = f13.dynamicRendering;
        demote = f13.shaderDemoteToHelperInvocation;
        fault_feature = offer.fault && ff.deviceFault;
    }
    VideoModeInput in{video_vk.loader_version, props.apiVersion, dynamic, demote, vk11_switch, no_gpu, prefer_opengl};
    VideoModeChoice mode = video_choose_mode(in);
    // Must come before make_device, which picks the extensions and the feature chain by these
    // flags.
    set_mode(mode.mode);
    if (log_mode(mode, props.apiVersion, dynamic, demote, offer.push) == 1) return 1;

    if (make_device(offer, fault_feature) != 0) return -1;
    if (device_functions(prefer_opengl, vk11_switch, props.apiVersion) == 1) return 1;

    step("reading the window's formats");
    VkFormat hdr10, scrgb;
    video_surface_formats(&video_sc.sdr_format, &video_sc.color_space, &hdr10, &scrgb);
    // The swapchain starts with the window's SDR format. The presenter's format follows from it
    // and is needed below for the overlay's render pass.
    video_sc.format = video_sc.sdr_format;
    video_vk.present_format = video_presenter_format_of(video_sc.sdr_format);

    // Without a GPU mode the presenter is not attempted at all. A failure here does not end the
    // start either; the swapchain is still made.
    video_presenter_ok = video_vk_gpu_ok && video_vk_make_presenter();
    step("checking for HDR");
    video_check_hdr();
    if (!video_presenter_ok) log_printf("video: GPU presenter unavailable, scaling on the CPU (nearest)\n");
    step("making the swapchain");
    if (video_make_swapchain() != 0) return -1;
    if (make_frame_objects() != 0) return -1;
    // The settings overlay draws into the presenter's targets: it needs the
    // GPU presenter.
    if (video_presenter_ok && overlay_hooks.init) {
        step("starting the settings overlay's drawing");
        // The pass loads the target instead of clearing it, so the overlay is drawn over the
        // picture already there. With dynamic rendering there is no render pass, and the hook gets
        // null.
        const VkRenderPass pass =
            video_vk11_mode ? video_vk_render_pass(video_vk.present_format, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                                   VK_ATTACHMENT_LOAD_OP_LOAD, VK_FORMAT_UNDEFINED, false,
                                                   VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE)
                            : VK_NULL_HANDLE;
        // The queue mutex is handed over along with the queue, because Vulkan allows only one
        // thread at a time to use a queue.
        overlay_hooks.init(video_vk.inst, video_vk.phys, video_vk.dev, video_vk.family, video_vk.queue,
                           i32(video_vk.present_format), video_sc.sc_count, pass, &video_queue_mutex);
        overlay_started = true;
    }
    // Clears the step's text. On the failing returns it is not cleared here, so the slot can still
    // show how far the start came.
    native_activity_at(0, nullptr);
    log_printf("video: presenting with Vulkan\n");
    if (hooks.log_display) hooks.log_display();
    return 0;
}

// Goes from the users to what they use: overlay, swapchain and presenter, then the caches, then
// the surface and last the window it was made for. Parts that were not made are skipped by their
// null handles, so a start that stopped half way can be taken down too.
void video_vk_teardown() {
    VideoVk& v = video_vk;
    video_vk_overlay_stop();
    if (v.dev) {
        video_device_idle();
        video_destroy_swapchain();
        video_vk_destroy_presenter();
        // Comes after the presenter, whose images still call video_vk_forget_view in the 1.1 mode
        // while they are destroyed.
        video_vk_pass_cache_forget();
        video_vk_push_forget();
    }
    // The swapchain was made on this surface, so it had to go first; the surface in turn must go
    // before its instance.
    if (v.surface) vkDestroySurfaceKHR(v.inst, v.surface, nullptr);
    // A device once made stays alive with its instance (drivers have
    // crashed destroying a device another module still holds): forgotten.
    if (v.inst && !v.dev) vkDestroyInstance(v.inst, nullptr);
    if (v.window) SDL_DestroyWindow(v.window);
    // The fresh structure also lets go of the handles of a device and instance that were kept
    // alive, so a later start makes its own.
    v = VideoVk{};
    video_sc = VideoSwapchain{};
    video_vk13_mode = video_vk11_mode = video_vk_gpu_ok = video_presenter_ok = 0;
    native_activity_at(0, nullptr);
}
