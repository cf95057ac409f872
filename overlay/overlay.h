// The settings overlay: one process-wide object behind the in-game settings
// menu and the launcher's window. It holds the live enhancement settings and
// a copy of every record the host hands it, queues the requests its pages
// make and the input the host feeds it, and draws with its own Dear ImGui
// context through the Vulkan or the OpenGL presenter. Everything that
// crosses between the host and the pages crosses under its one mutex.
#pragma once
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/settings.h"
#include "overlay/launcher_snapshot.h"
#include "overlay/records.h"
#include "platform/types.h"

struct ImGuiContext;
struct ImFont;

namespace EMBR {

// What the Vulkan presenter hands the overlay's backend.
struct OverlayVulkanInit {
    u32 api_version;  // 1.3 without a render pass, 1.1 with one
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkDevice device;
    u32 queue_family;
    VkQueue queue;
    VkRenderPass render_pass;  // null: dynamic rendering
    u32 image_count;           // the swapchain's
    PFN_vkGetInstanceProcAddr get_instance_proc_addr;
    std::mutex* queue_mutex;  // held around the font upload
    VkFormat color_format;    // of the swapchain images, for dynamic rendering
};

namespace OverlayHook {
// The overlay's renderer-facing operations.
class Interface {
public:
    virtual ~Interface() = default;
    virtual void InitVulkan(const OverlayVulkanInit& init) = 0;
    virtual void RenderVulkan(VkCommandBuffer command_buffer, i32 width, i32 height) = 0;
    virtual void Shutdown() = 0;
};
}  // namespace OverlayHook

// One request of a page, carried out by the host.
struct OverlayAction {
    enum class Kind : i32 {
        NativeSettings = 0,
        SaveSettings = 1,
        SettingsChanged = 2,
        QuickSave = 3,
        QuickLoad = 4,
        Restart = 5,
        Quit = 6,
        CaptureBinding = 7,
        CancelCapture = 8,
        ResetPadBindings = 9,
        ResetKeyBindings = 10,
        RightStickDpad = 11,
        FaceButton = 12,
        TriggerPress = 13,
        StickDeadzone = 14,
        RumbleLevel = 15,
        HeartbeatRumble = 16,
        FrameRate = 17,
        ToggleMod = 18,
        ModUp = 19,
        ModDown = 20,
        OpenModsFolder = 21,
        TogglePack = 22,
        PackUp = 23,
        PackDown = 24,
        OpenPacksFolder = 25,
        OpenDumpFolder = 26,
        PreloadTextures = 27,
        DumpTextures = 28,
        Play = 29,
        BuildNativeCode = 30,
        BuildForAndroid = 31,
        CancelBuild = 32,
        BrowseGameFile = 33,
        SetGamePath = 34,
        OpenUserFolder = 35,
        UpdateNow = 36,
        OpenReleasePage = 37,
        ChooseSavesFolder = 38,
        ImportSaves = 39,
        DismissSaves = 40,
        OpenSavesFolder = 41,
        OpenInvite = 45,
        RefreshSessions = 46,
        SendBugReport = 47,
        CancelReport = 48,
        OpenSignInPage = 49,
        CopySignInCode = 50,
        OpenIssue = 51,
        DismissReport = 52,
        OpenLogsFolder = 53,
        OpenIssueForm = 54,
        QuitToLauncher = 58,
        HdPackDownload = 59,
        StoreRandomizerOptions = 61,
        MakeRandomizerSeed = 62,
        CancelRandomizer = 63,
        ChooseGame = 64,
        OpenRandomizerPage = 65,
        SyncKeepLocal = 66,
        SyncUseServer = 67,
        SyncRetry = 68,
    };
    Kind kind;
    NativeSettings native;  // the overlay's copy when the action was queued
    i32 value = 0;
    std::string text;
};

// One queued input event: kind 0 key, 1 analog key, 2 mouse position, 3
// mouse button, 4 wheel, 5 character. code: the Dear ImGui key (or
// modifier) for 0 and 1, the button for 3, the code point for 5.
struct OverlayInputEvent {
    i32 kind;
    i32 code;
    bool down;
    f32 x;  // the analog value (1) or the mouse x (2)
    f32 y;  // the mouse y (2) or the vertical wheel (4)
};

class Overlay : public OverlayHook::Interface {
public:
    // The process-wide overlay, made on the first call (from any thread).
    static Overlay& Get();

    Overlay();
    ~Overlay() override;
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // The live settings: stored whole and published; a copy out; publishing
    // again after the menu wrote its copy back (post: the view changed).
    void SetSettings(const Settings& s);
    Settings GetSettings();
    void SettingsChanged(bool post);

    // The host's records, each replacing the overlay's copy whole.
    void SetNativeSettings(const NativeSettings& record);
    void SetControls(const ControlsSnapshot& record);
    void SetMods(const ModsSnapshot& record);
    void SetMods(ModsSnapshot&& record);
    void SetRandomizer(const RandomizerPage& page);
    void SetLauncher(const LauncherSnapshot& snapshot);
    void SetPackStatus(i32 state, f32 progress, const std::string& text, i32 installed_kind);

    // The pages' requests, taken by the host once a frame in posting order.
    void PostAction(OverlayAction::Kind kind, const std::string& text);
    void PostAction(OverlayAction::Kind kind, i32 value, const std::string& text);
    std::vector<OverlayAction> TakeActions();
    // Shows the menu (holding the game's controls back), or hides it and
    // queues the saving of the settings; the launcher's window stays shown.
    void SetVisible(bool show);

    // The game's name box: opened with a text (cut to 63 bytes on a
    // character boundary) and a maximum of 1 to 63 bytes; the answer is 0
    // while it is open, 1 OK or 2 cancelled with the text once answered.
    void OpenNamePrompt(const std::string& text, i32 max);
    i32 TakeNamePromptAnswer(std::string* out);

    // What the pages share: a copy of the mods picture to draw from; the
    // player's change of it, made at once under the mutex (the change must
    // not take it) and queued with kind and value (a row's kind names the
    // row's folder as its text); the display and audio settings queued; the
    // hint under a list, or the restart line when the game must load a
    // change (the copy's restart_needed).
    ModsSnapshot GetMods();
    void PostModsChange(OverlayAction::Kind kind, i32 value, const std::function<void(ModsSnapshot&)>& change);
    void PostNativeSettings();
    void DrawRestartPrompt(const ModsSnapshot& copy, const char* hint);

    // Starts the start hint; whether the MODS or TEXTURES tab is open.
    void StartHint();
    bool WantsModsScan();

    // The input queue, fed by the host's event and stick hooks.
    void PushKey(i32 key, bool down);
    void PushAnalogKey(i32 key, bool down, f32 value);
    void PushMousePos(f32 x, f32 y);
    void PushMouseButton(i32 button, bool down);
    void PushWheel(f32 amount);
    void PushText(const char* text);

    // One overlay frame for a drawable of width x height, with the
    // backend's new-frame function; ends with ImGui::Render.
    void Frame(i32 width, i32 height, void (*new_frame)());

    // The renderer backends: started by one presenter, fed every frame,
    // shut down (twice is harmless).
    void InitVulkan(const OverlayVulkanInit& init) override;
    void InitOpenGL();
    void RenderVulkan(VkCommandBuffer command_buffer, i32 width, i32 height) override;
    void RenderOpenGL(i32 width, i32 height);
    void Shutdown() override;
    // The font atlas's texture made again (the Vulkan upload under the
    // queue mutex of the start record).
    void RemakeFontTexture();

    // Read without the mutex (single atomics).
    std::atomic<bool> visible{false};
    std::atomic<bool> wants_text_input{false};
    std::atomic<i32> prompt_state{0};  // 0 none, 1 open, 2 answered OK, 3 cancelled
    char prompt_text[64] = {};
    i32 prompt_max = 10;
    std::atomic<bool> launcher_mode{false};
    std::atomic<f64> start_hint_since{-1.0};

    // Guards the prompt's text and maximum, both queues and every record.
    std::mutex mutex;
    std::vector<OverlayInputEvent> input_queue;
    std::vector<OverlayAction> actions;
    Settings settings = settings_defaults();
    NativeSettings native;
    ControlsSnapshot controls;
    ModsSnapshot mods;
    struct RandomizerState {
        RandomizerPage page;
        char new_seed[11] = {};      // main thread only
        bool options_shown = false;  // main thread only
    } randomizer;
    LauncherSnapshot launcher;

    // The main thread's alone: the frame, the backends and the pages.
    ImGuiContext* imgui_context = nullptr;
    bool backend_ready = false;
    bool backend_opengl = false;
    std::mutex* vulkan_queue_mutex = nullptr;
    f32 font_size = 32.0f;
    f64 last_frame_time = 0;
    i32 current_tab = 0;
    i32 requested_tab = -1;
    bool drawn_last_frame = false;
    f32 fps = 0;
    u64 fps_mark_count = 0;
    f64 fps_mark_time = 0;
    char game_path_field[1024] = {};
    std::string game_path_shown;
    i32 sync_choice = 0;
    std::string report_log;
    bool report_sessions_empty = false;
    char report_title[256] = {};
    char report_what[4096] = {};
    char report_where[4096] = {};
    char report_setup[2048] = {};
    char report_media[1024] = {};
    bool report_dump_ok = false;
    bool report_log_ok = false;

private:
    void SetUpContext();
    void DrawStartHint(f32 scale, f32 width, f32 height);
    void DrawFpsCounter(f32 scale, f32 width);
    void DrawNamePrompt(f32 scale, bool focus);
    void DrawMenu(f32 scale, bool first);
};

// The record in force: the view rules applied to a copy.
Settings EffectiveSettings(const Settings& s);
// Publishes the record in force to the runtime setting variables, the cheat
// mask and the tunic colours (its callers hold the overlay mutex).
void ApplySettings(const Settings& s);
// A colour choice (-1 to 14) with its custom RGB for colour setting k (0 to
// 2 the tunics green, blue and red, 3 to 5 their caps) as TunicColors
// holds it; a Random choice keeps its pick while it stays Random.
u32 TunicColorValue(i32 choice, i32 rgb, i32 k);

// The base font at twice its size, for the menu's title; null when Dear
// ImGui's own font stands in.
extern ImFont* title_font;

}  // namespace EMBR

// The number of pictures shown so far, published by the bridge each frame
// for the overlay's frames-per-second readout (main thread).
extern u64 overlay_frame_counter;

// The overlay's error line "embr: <category> <<kind>> <message>"; the second
// form puts the value in place of the message's first "{}".
void overlay_report_error(const char* kind, const char* category, const char* message);
void overlay_report_error_int(const char* kind, const char* category, const char* message, i32 value);
// The Vulkan backend's result check and its function loader (user data: the
// instance, the loader's vkGetInstanceProcAddr and the API version).
void overlay_vk_check(VkResult result);
PFN_vkVoidFunction overlay_vk_loader(const char* name, void* user_data);

// Opens the name box over the game with the offered text and its limit
// (1 to 63 letters) and returns at once; when the player closes it, the
// action pump hands the text (UTF-8) and OK or Cancel to apt_swkbd_finish
// on the main thread.
void overlay_prompt_name(const char* initial_text, int max_letters);

// The display and audio options in force: the game run's from its command
// line, before the window opens (it opens on settings.ini's display), the
// launcher's from settings.ini at its start (fullscreen off); they are what
// the game's changes are told from. A reload of settings.ini (the General
// section and the native one) when the launcher's window comes back.
void overlay_set_display_options(bool fullscreen, int resolution, int vsync, int volume, int aniso, bool fsr,
                                 bool power_saving);
void overlay_load_native_settings();

// The presenter's pass: the overlay's per-frame actions, whether its menu
// is shown, whether this process draws the launcher's window, where the
// touch screen is drawn (null or all zero: nowhere) and the overlay's
// drawing into the presenter's command buffer for a target of w x h.
void overlay_pump();
int overlay_visible();
int overlay_launcher_mode();
void overlay_set_touch_rect(const f32* rect);
void overlay_render_vulkan(VkCommandBuffer cb, int w, int h);
// The display's HDR facts for the DISPLAY page: state 0 none (OpenGL), 1 off
// on this display, 2 possible; peak and SDR white in nits.
void overlay_set_hdr_info(i32 state, f32 peak, f32 sdr_white);

// What the presenter's event stage asks of the overlay besides the above:
// its event hook (the scale factors map window to drawable coordinates; 1
// when it took the event), whether a binding is being captured, whether a
// text field has the keyboard; showing or hiding the menu (showing releases
// all held input first); the window's fullscreen state for its display page.
int overlay_handle_event(const union SDL_Event* event, f32 scale_x, f32 scale_y);
int overlay_capturing_binding();
int overlay_wants_text_input();
void overlay_toggle();
void overlay_set_fullscreen(int on);

// The launcher marks its process once, before it draws anything.
void overlay_set_launcher_mode(int flag);

// The overlay's Vulkan drawing on the Vulkan presenter, started once its
// device, swapchain and command buffers exist: the colour format is the
// one it draws in, the render pass the one it draws inside (null: dynamic
// rendering), the queue mutex the one every submission to the shared
// queue is made under (null: the bridge's own).
void overlay_init_vulkan(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device, u32 queue_family,
                         VkQueue queue, i32 color_format, u32 image_count, VkRenderPass render_pass,
                         std::mutex* queue_mutex);

// One stick axis (-1 to 1) as the overlay's two keys of its directions,
// outside a dead zone of 0.2.
void overlay_gamepad_axis(i32 negative_key, i32 positive_key, f32 value);

// The overlay's OpenGL drawing on the OpenGL presenter: started with the
// presenter's context current, drawn into the bound default framebuffer
// for a drawable of width x height; overlay_shutdown takes its drawing
// down.
void overlay_init_opengl();
void overlay_render_opengl(int width, int height);
void overlay_shutdown();
