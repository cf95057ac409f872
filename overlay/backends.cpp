// The overlay's Dear ImGui context (its input flags, style and fonts) and
// its two renderer backends, with their failures reported as the overlay's
// error lines.
#include <cstring>
#include <string>

#include "base/log.h"
#include "imgui_impl_opengl3.h"
#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "overlay/vulkan_info.h"

namespace EMBR {
// Sets up Dear ImGui for the settings overlay and draws it through either Vulkan or OpenGL.
// SetUpContext comes first, as the later steps make its context current; then InitVulkan or
// InitOpenGL sets backend_ready, which the render calls, RemakeFontTexture and Shutdown test
// before doing anything. backend_opengl tells the two backends apart, so a render call for the
// wrong one does nothing. Shutdown has to run before the destructor, which destroys the context
// without shutting a backend down. The title font belongs to the context's font atlas and goes
// with it.
ImFont* title_font = nullptr;
}  // namespace EMBR

namespace {

// The descriptor pool of the Vulkan backend: Dear ImGui 1.90.1 takes one
// from its user rather than making its own.
struct VulkanPool {
    // The device and the destroy function are kept beside the pool, so drop_pool can run when the
    // init data is long gone.
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    PFN_vkDestroyDescriptorPool destroy = nullptr;
};
VulkanPool vulkan_pool;

// Serves as both the number of sets and of descriptors, which gives each set one combined image
// sampler.
constexpr u32 descriptor_pool_samplers = 8;

VkDescriptorPool make_pool(const EMBR::OverlayVulkanInit& r) {
    auto create =
        reinterpret_cast<PFN_vkCreateDescriptorPool>(r.get_instance_proc_addr(r.instance, "vkCreateDescriptorPool"));
    auto destroy =
        reinterpret_cast<PFN_vkDestroyDescriptorPool>(r.get_instance_proc_addr(r.instance, "vkDestroyDescriptorPool"));
    // Both functions are looked up before anything is created, so no pool can exist without the
    // means to destroy it.
    if (!create || !destroy) return VK_NULL_HANDLE;
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, descriptor_pool_samplers};
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // The backend frees its font's set by itself when the font texture is remade, which Vulkan
    // allows only for pools with this flag.
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    info.maxSets = descriptor_pool_samplers;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    const VkResult result = create(r.device, &info, nullptr, &pool);
    overlay_vk_check(result);
    if (result != VK_SUCCESS) return VK_NULL_HANDLE;
    // Recorded on success alone; after a failure there is nothing for drop_pool to destroy.
    vulkan_pool = {r.device, pool, destroy};
    return pool;
}

void drop_pool() {
    if (vulkan_pool.pool) vulkan_pool.destroy(vulkan_pool.device, vulkan_pool.pool, nullptr);
    // Clearing the record makes a second call harmless, as is a call when no pool was made.
    vulkan_pool = VulkanPool{};
}

ImVec4 gold(float a) {
    return ImVec4(1.0f, 0.82f, 0.16f, a);
}
ImVec4 red(float a) {
    return ImVec4(0.93f, 0.24f, 0.2f, a);
}

// Changes the style in place: a colour slot not listed below keeps what StyleColorsDark gave it.
void set_style(ImGuiStyle& style) {
    style.WindowPadding = ImVec2(26, 18);
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.ChildRounding = 0;
    style.PopupRounding = 2;
    style.PopupBorderSize = 1;
    style.FramePadding = ImVec2(12, 7);
    style.FrameRounding = 2;
    style.FrameBorderSize = 0;
    style.ItemSpacing = ImVec2(10, 9);
    style.ItemInnerSpacing = ImVec2(10, 6);
    style.ScrollbarSize = 10;
    style.ScrollbarRounding = 2;
    style.GrabMinSize = 14;
    style.GrabRounding = 2;
    style.TabRounding = 0;
    style.TabBarBorderSize = 1;
    bridge_set_tab_overline_size(style, 2);

    struct Colour {
        ImGuiCol slot;
        ImVec4 value;
    };
    // Mostly, gold grows more opaque as a control goes from idle to hovered to active (the
    // scrollbar grab: 0.3, 0.5, 0.7), while red marks what is checked, pressed or selected.
    const Colour colours[] = {
        {ImGuiCol_Text, ImVec4(1.0f, 0.97f, 0.9f, 1.0f)},
        {ImGuiCol_TextDisabled, ImVec4(0.78f, 0.68f, 0.52f, 1.0f)},
        {ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0)},
        {ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0)},
        {ImGuiCol_PopupBg, ImVec4(0.16f, 0.09f, 0.05f, 1.0f)},
        {ImGuiCol_Border, gold(0.45f)},
        {ImGuiCol_BorderShadow, ImVec4(0, 0, 0, 0)},
        {ImGuiCol_FrameBg, ImVec4(0.33f, 0.2f, 0.11f, 0.85f)},
        {ImGuiCol_FrameBgHovered, gold(0.25f)},
        {ImGuiCol_FrameBgActive, gold(0.4f)},
        {ImGuiCol_TitleBg, ImVec4(0.25f, 0.15f, 0.08f, 1.0f)},
        {ImGuiCol_TitleBgActive, ImVec4(0.25f, 0.15f, 0.08f, 1.0f)},
        {ImGuiCol_ScrollbarBg, ImVec4(0.1f, 0.06f, 0.03f, 0.4f)},
        {ImGuiCol_ScrollbarGrab, gold(0.3f)},
        {ImGuiCol_ScrollbarGrabHovered, gold(0.5f)},
        {ImGuiCol_ScrollbarGrabActive, gold(0.7f)},
        {ImGuiCol_CheckMark, red(1.0f)},
        {ImGuiCol_SliderGrab, gold(0.8f)},
        {ImGuiCol_SliderGrabActive, red(1.0f)},
        {ImGuiCol_Button, ImVec4(0.42f, 0.26f, 0.13f, 0.9f)},
        {ImGuiCol_ButtonHovered, gold(0.4f)},
        {ImGuiCol_ButtonActive, red(0.7f)},
        {ImGuiCol_Header, gold(0.22f)},
        {ImGuiCol_HeaderHovered, gold(0.38f)},
        {ImGuiCol_HeaderActive, gold(0.55f)},
        {ImGuiCol_Separator, gold(0.35f)},
        {ImGuiCol_TabHovered, gold(0.22f)},
        {ImGuiCol_Tab, ImVec4(0, 0, 0, 0)},
        {ImGuiCol_TabSelected, gold(0.14f)},
        {ImGuiCol_TabSelectedOverline, red(1.0f)},
        {ImGuiCol_TabDimmed, ImVec4(0, 0, 0, 0)},
        {ImGuiCol_TabDimmedSelected, gold(0.1f)},
        {ImGuiCol_TabDimmedSelectedOverline, red(0.6f)},
        {ImGuiCol_PlotHistogram, gold(1.0f)},
        {ImGuiCol_TextSelectedBg, gold(0.35f)},
        {ImGuiCol_NavCursor, red(1.0f)},
        {ImGuiCol_ModalWindowDimBg, ImVec4(0.06f, 0.03f, 0.01f, 0.6f)},
    };
    // A colour this Dear ImGui has no slot for is left out.
    for (const Colour& c : colours)
        if (c.slot >= 0) style.Colors[c.slot] = c.value;
}

}  // namespace

// The category is printed before the kind, the reverse of the arguments: "Error" and "Frontend"
// give "embr: Frontend <Error> ...".
void overlay_report_error(const char* kind, const char* category, const char* message) {
    log_printf("embr: %s <%s> %s\n", category, kind, message);
}

void overlay_report_error_int(const char* kind, const char* category, const char* message, i32 value) {
    std::string text = message;
    // Replaces the first "{}" alone, so -4 turns "Vulkan error {}" into "Vulkan error -4". A
    // message without the mark is logged as it is and the number is dropped.
    const size_t at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
    overlay_report_error(kind, category, text.c_str());
}

void overlay_vk_check(VkResult result) {
    // Also handed to the backend as its result callback. It logs and returns, so a caller that
    // can't go on must test the result itself, as make_pool does.
    if (result != VK_SUCCESS)
        overlay_report_error_int("Error", "Frontend", "Settings overlay Vulkan error {}", i32(result));
}

PFN_vkVoidFunction overlay_vk_loader(const char* name, void* user_data) {
    // user_data must point to an OverlayVulkanLoader that lives as long as the lookups; InitVulkan
    // keeps its own on the stack.
    const auto* loader = static_cast<const OverlayVulkanLoader*>(user_data);
    // This backend asks for dynamic rendering under its extension's names,
    // which a 1.3 device that has it in its core need not offer.
    if (loader->api_version >= VK_API_VERSION_1_3) {
        if (std::strcmp(name, "vkCmdBeginRenderingKHR") == 0) name = "vkCmdBeginRendering";
        if (std::strcmp(name, "vkCmdEndRenderingKHR") == 0) name = "vkCmdEndRendering";
    }
    return loader->get_instance_proc_addr(loader->instance, name);
}

ImGui_ImplVulkan_InitInfo overlay_vulkan_info(const EMBR::OverlayVulkanInit& r, VkDescriptorPool pool) {
    ImGui_ImplVulkan_InitInfo info;
    // Fields not set below must read as zero or null, the backend's defaults.
    std::memset(&info, 0, sizeof info);
    info.Instance = r.instance;
    info.PhysicalDevice = r.physical_device;
    info.Device = r.device;
    info.QueueFamily = r.queue_family;
    info.Queue = r.queue;
    info.DescriptorPool = pool;
    info.MinImageCount = 2;
    // The larger of image_count + 1 and 3: 1 or 2 images give 3, and 3 give 4. The backend cycles
    // through this many sets of vertex buffers, so too few would overwrite one the GPU is still
    // reading.
    info.ImageCount = r.image_count + 1 > 3u ? r.image_count + 1 : 3u;
    info.CheckVkResultFn = overlay_vk_check;
    // Without a render pass the backend has nothing to take the colour format from, yet its
    // pipeline needs one, so it is passed directly.
    if (!r.render_pass) {
        info.UseDynamicRendering = true;
        info.ColorAttachmentFormat = r.color_format;
    }
    return info;
}

namespace EMBR {

void Overlay::SetUpContext() {
    imgui_context = ImGui::CreateContext();
    // CreateContext puts back a context that was current before it, so the new one is selected
    // explicitly.
    ImGui::SetCurrentContext(imgui_context);
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // Dear ImGui ignores gamepad navigation unless a backend claims to have a gamepad. A platform
    // backend usually sets this flag.
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    // The right face key activates and the bottom one cancels: the event
    // hook puts the device's A and B buttons on them.
    bridge_set_swap_gamepad_buttons(io, true);
    // Null names keep Dear ImGui from writing its own settings and log files into the working
    // directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Has to come before set_style, since it fills the whole colour table.
    ImGui::StyleColorsDark();
    set_style(ImGui::GetStyle());
    // The fonts go into the atlas here, before a backend exists; they reach the GPU once one is
    // set up.
    title_font = overlay_add_fonts(io.Fonts, overlay_font_files(), font_size);
}

Overlay::~Overlay() {
    if (imgui_context) ImGui::DestroyContext(imgui_context);
    imgui_context = nullptr;
    title_font = nullptr;
}

void Overlay::InitVulkan(const OverlayVulkanInit& r) {
    ImGui::SetCurrentContext(imgui_context);
    OverlayVulkanLoader loader{r.instance, r.get_instance_proc_addr, r.api_version};
    // The function pointer is tested first, because the loader would call it. The functions must
    // be loaded before ImGui_ImplVulkan_Init, which already uses them.
    if (!r.get_instance_proc_addr || !ImGui_ImplVulkan_LoadFunctions(overlay_vk_loader, &loader)) {
        overlay_report_error("Error", "Frontend", "Settings overlay: Vulkan functions unavailable");
        return;
    }
    const VkDescriptorPool pool = make_pool(r);
    ImGui_ImplVulkan_InitInfo info = overlay_vulkan_info(r, pool);
    // A missing pool skips the backend's set-up. Either failure leaves backend_ready as it was, so
    // after a failed first set-up the render calls stay idle and the game runs on without the
    // overlay.
    if (!pool || !ImGui_ImplVulkan_Init(&info, r.render_pass)) {
        drop_pool();
        overlay_report_error("Error", "Frontend", "Settings overlay: initialization failed");
        return;
    }
    // The mutex and backend_ready are set before the font upload: RemakeFontTexture returns at
    // once when the backend isn't ready, and picks its locking by the mutex.
    vulkan_queue_mutex = r.queue_mutex;
    backend_ready = true;
    RemakeFontTexture();
    last_frame_time = overlay_steady_seconds();
}

void Overlay::RemakeFontTexture() {
    // Before a backend is ready there is no texture to remake; the first one is made from the
    // atlas as it stands by then.
    if (!backend_ready) return;
    ImGui::SetCurrentContext(imgui_context);
    if (backend_opengl) {
        ImGui_ImplOpenGL3_CreateFontsTexture();
        return;
    }
    // The upload is submitted on the queue the presenter shares: under the
    // mutex every submission to it is made under.
    if (vulkan_queue_mutex) {
        std::lock_guard<std::mutex> lock(*vulkan_queue_mutex);
        ImGui_ImplVulkan_CreateFontsTexture();
    } else {
        ImGui_ImplVulkan_CreateFontsTexture();
    }
}

void Overlay::InitOpenGL() {
    ImGui::SetCurrentContext(imgui_context);
    if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
        overlay_report_error("Error", "Frontend", "Settings overlay: OpenGL initialization failed");
        return;
    }
    // No font upload is needed here: the OpenGL backend makes its objects, the font texture among
    // them, at its first new frame.
    backend_ready = true;
    backend_opengl = true;
    last_frame_time = overlay_steady_seconds();
}

void Overlay::RenderVulkan(VkCommandBuffer command_buffer, i32 width, i32 height) {
    if (!backend_ready || backend_opengl) return;
    // Frame is handed the new-frame function of the backend that then records the draw data; the
    // two must match. The command buffer must already be recording inside the render pass or
    // dynamic rendering scope that InitVulkan was told of.
    Frame(width, height, ImGui_ImplVulkan_NewFrame);
    ImGui_ImplVulkan_RenderDrawData(ImGui::GetDrawData(), command_buffer);
}

void Overlay::RenderOpenGL(i32 width, i32 height) {
    if (!backend_ready || !backend_opengl) return;
    Frame(width, height, ImGui_ImplOpenGL3_NewFrame);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void Overlay::Shutdown() {
    // A second call, or one after a failed set-up, does nothing.
    if (!backend_ready) return;
    ImGui::SetCurrentContext(imgui_context);
    if (backend_opengl) {
        ImGui_ImplOpenGL3_Shutdown();
        backend_ready = backend_opengl = false;
    } else {
        ImGui_ImplVulkan_Shutdown();
        // The pool goes after the backend, whose shutdown still gives its font's descriptor set
        // back to it.
        drop_pool();
        backend_ready = false;
        vulkan_queue_mutex = nullptr;
    }
}

}  // namespace EMBR
