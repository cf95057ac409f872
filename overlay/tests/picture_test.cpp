// The overlay's pictures through its real backends: Vulkan on lavapipe into
// an off-screen UNORM image, once with dynamic rendering and once with a
// render pass (the validation layer silent), and OpenGL on llvmpipe into a
// texture, each over a white background. Each picture is written out for
// review (pictures/ in the build folder), checked against the colours and
// places the overlay draws, against its recorded golden (TDW_RECORD_GOLDEN=1
// records them anew) and against the other two renderings, away from the
// edges of glyphs and boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "game/extras/buttons.h"
#include "gpu/tests/golden_support.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/internal.h"
#include "overlay/launcher_snapshot.h"
#include "overlay/overlay.h"
#include "overlay/test_hooks.h"
#include "overlay/tests/offscreen_overlay.h"
#include "overlay/widgets.h"
#include "platform/system.h"
#include "video/gl/gl.h"
#include "video/gl/kit.h"
#include "video/gl/tests/gl_env.h"
#include "video/input/controls.h"
#include "video/vk/kit.h"
#include "video/vk/tests/offscreen.h"

namespace {

constexpr i32 W = 1280, H = 720;

enum class Scene { Hint7, Hint8, Prompt, ModsRandomizer, ReportForm, GameHud, GameCheats, Controls, LauncherGame };
const char* scene_name(Scene s) {
    switch (s) {
    case Scene::Hint7: return "hint-7s";
    case Scene::Hint8: return "hint-8s";
    case Scene::Prompt: return "prompt";
    case Scene::ModsRandomizer: return "launcher-mods-randomizer";
    case Scene::ReportForm: return "launcher-report-form";
    case Scene::GameHud: return "game-hud";
    case Scene::GameCheats: return "game-cheats";
    case Scene::Controls: return "controls";
    case Scene::LauncherGame: return "launcher-game";
    }
    return "";
}
// The launcher's window on a tab, or the game's menu on a tab: its frames a
// second apart, so that the opening has faded in.
bool menu_scene(Scene s) {
    return s == Scene::ModsRandomizer || s == Scene::ReportForm || s == Scene::GameHud || s == Scene::GameCheats ||
           s == Scene::Controls || s == Scene::LauncherGame;
}

enum class Way { VulkanDynamic, VulkanPass, OpenGL };
const char* way_name(Way w) {
    return w == Way::VulkanDynamic ? "vulkan-dynamic" : w == Way::VulkanPass ? "vulkan-pass" : "opengl";
}

// Where the overlay put things, taken from its own font while it drew.
struct Geometry {
    f32 s = 0;
    ImVec2 fps_text, hint_text, name_text;
};

struct Picture {
    std::vector<u8> rgba;  // W x H, row 0 at the top
    Geometry at;
    bool made = false;
    const u8* px(int x, int y) const { return &rgba[(size_t(y) * W + size_t(x)) * 4]; }
};

f64 clock_now = 100.0;
f64 fake_seconds() {
    return clock_now;
}

// A fresh overlay on the test's clock, the readout on (60 FPS).
EMBR::Overlay& fresh_overlay() {
    OverlayTestHooks hooks;
    hooks.steady_seconds = fake_seconds;
    overlay_set_test_hooks(hooks);
    overlay_reset_for_test();
    clock_now = 100.0;
    EMBR::Overlay& o = EMBR::Overlay::Get();
    EMBR::Settings s = EMBR::settings_defaults();
    s.show_fps = true;
    o.SetSettings(s);
    return o;
}

// The scene's state after the backend started; the frames to draw.
// Before a menu scene's later frames: the MODS page scrolled down to the
// RANDOMIZER section, the HUD page to its placement editor.
void scroll_page(Scene scene, int frame) {
    if ((scene != Scene::ModsRandomizer && scene != Scene::GameHud) || frame != 2) return;
    const f32 y = scene == Scene::ModsRandomizer ? 380.0f : 180.0f;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::strncmp(w->Name, "Tidewell##settings/##page", 25) == 0 && !std::strstr(w->Name + 25, "/"))
            ImGui::SetScrollY(w, y * ImGui::GetIO().FontGlobalScale);
}

int stage(EMBR::Overlay& o, Scene scene) {
    if (scene == Scene::GameHud || scene == Scene::GameCheats) {
        // The game's menu: two pieces stacked top left, one hidden, one in
        // the lower centre; two cheats on.
        EMBR::Settings s = o.GetSettings();
        s.hud_hearts = 0;
        s.hud_gleams = 0;
        s.hud_items = -1;
        s.hud_counters = 4;
        s.invincible = true;
        s.max_gleams = true;
        o.SetSettings(s);
        o.current_tab = scene == Scene::GameHud ? 2 : 6;
        o.SetVisible(true);
        return 4;
    }
    if (scene == Scene::Controls) {
        // The game's menu over the picture, the page the host builds from
        // the input module's defaults; no device seen yet (the face
        // buttons' letters in their colours).
        embr_buttons_reset_for_test();
        input_bindings_reset();
        overlay_post_controls();
        o.current_tab = 3;
        o.SetVisible(true);
        return 3;
    }
    if (menu_scene(scene)) {
        EMBR::LauncherSnapshot l;
        l.launcher_mode = true;
        l.report_tab = true;
        l.in_program_report = true;
        l.session_logs = {{"session-2.log", "Today, 14:02:31", "Quit from the menu, last in Dawnmere", false, false},
                          {"session-1.log", "Yesterday, 20:11:05", "Ended without its last line", true, false}};
        if (scene == Scene::LauncherGame) {
            // A newer release offered over a ready game.
            l.version = "Tidewell 0.0.6";
            l.game_path = "/home/player/games/Embercrown (USA).3ds";
            l.native_state = 1;
            l.native_text = "Built in 4 min 12 s.";
            l.can_play = true;
            l.can_browse = true;
            l.android_offered = true;
            l.update_state = 1;
            l.update_version = "0.0.7";
            l.update_installable = true;
            l.update_text = "A 42.0 MB download. Your saves, settings, mods and the native code stay.";
        }
        o.SetLauncher(l);
        EMBR::RandomizerPage page;
        page.mode = 1;
        page.seeds = {{"seed-4711", "Seed 4711"}};
        page.current = "seed-4711";
        page.status = "The seed is ready.";
        o.SetRandomizer(page);
        o.randomizer.options_shown = true;
        std::snprintf(o.report_title, sizeof(o.report_title), "%s", "Falls through the floor");
        o.current_tab = scene == Scene::ModsRandomizer ? 4 : scene == Scene::LauncherGame ? 0 : 7;
        o.SetVisible(true);
        return 4;
    }
    if (scene == Scene::Prompt) {
        o.OpenNamePrompt("Veyra", 10);
        overlay_frame_counter = 6000;
        return 3;
    }
    o.StartHint();
    clock_now += scene == Scene::Hint7 ? 7.0 : 8.0;
    overlay_frame_counter = u64(60 * clock_now);
    return 1;
}

Geometry measure() {
    Geometry g;
    g.s = ImGui::GetIO().FontGlobalScale * 32.0f / 24.0f;
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    g.fps_text = font->CalcTextSizeA(18 * g.s, FLT_MAX, 0, "60 FPS");
    g.hint_text = font->CalcTextSizeA(
        22 * g.s, FLT_MAX, 0,
        EMBR::ExpandButtonNames("Press {Choose} to start        F1 or Back + Start: settings").c_str());
    g.name_text = font->CalcTextSizeA(24 * g.s, FLT_MAX, 0, "Your name");
    return g;
}

void finish_overlay(EMBR::Overlay& o) {
    o.Shutdown();
    EXPECT_FALSE(o.backend_ready);
    o.Shutdown();
    overlay_reset_for_test();
    overlay_set_test_hooks(OverlayTestHooks{});
}

void no_window_system() {
    ADD_FAILURE() << "the overlay called a window-system function";
}

Picture draw_vulkan(Scene scene, bool dynamic, std::vector<std::string>* messages) {
    Picture p;
    Offscreen gpu;
    if (!gpu.start(offscreen_modes[dynamic ? 0 : 2])) {
        ADD_FAILURE() << "no Vulkan device: " << gpu.skip;
        return p;
    }
    PresentImage t = gpu.target(W, H);
    EMBR::Overlay& o = fresh_overlay();
    std::mutex queue_mutex;
    const EMBR::OverlayVulkanInit r =
        offscreen_overlay_init(offscreen_overlay_pass(dynamic, VK_ATTACHMENT_LOAD_OP_LOAD), 2, &queue_mutex,
                               offscreen_overlay_gipa<no_window_system>);
    o.InitVulkan(r);
    EXPECT_TRUE(o.backend_ready);
    EXPECT_FALSE(o.backend_opengl);
    EXPECT_TRUE(queue_mutex.try_lock()) << "the font upload kept the queue mutex";
    queue_mutex.unlock();
    const int frames = stage(o, scene);
    const std::vector<u8> white(size_t(W) * H * 4, 255);
    for (int i = 0; i < frames; i++) {
        if (menu_scene(scene)) clock_now += 1.0;
        scroll_page(scene, i);
        gpu.begin();
        gpu.upload(t, white);
        video_image_barrier(t.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                            VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
        video_begin_target(t.view, t.format, W, H, VK_ATTACHMENT_LOAD_OP_LOAD, 0);
        o.RenderVulkan(video_vk.cmdbuf, W, H);
        video_end_target();
        video_image_drawn(&t);
        if (i == frames - 1) gpu.read_back(t);
        EXPECT_TRUE(gpu.submit());
    }
    p.at = measure();
    // The other backend's entry draws nothing on a Vulkan overlay.
    const int drawn = ImGui::GetFrameCount();
    o.RenderOpenGL(W, H);
    EXPECT_EQ(ImGui::GetFrameCount(), drawn);
    p.rgba = gpu.pixels(t);
    p.made = true;
    finish_overlay(o);
    gpu.destroy(&t);
    gpu.stop();
    *messages = gpu.messages;
    return p;
}

Picture draw_opengl(Scene scene) {
    using namespace glfn;
    Picture p;
    if (!gl_test.up) {
        ADD_FAILURE() << "no OpenGL presenter";
        return p;
    }
    GlTexture t{};
    video_gl_texture_size(&t, W, H);
    EMBR::Overlay& o = fresh_overlay();
    o.InitOpenGL();
    EXPECT_TRUE(o.backend_ready);
    EXPECT_TRUE(o.backend_opengl);
    const int frames = stage(o, scene);
    for (int i = 0; i < frames; i++) {
        if (menu_scene(scene)) clock_now += 1.0;
        scroll_page(scene, i);
        video_gl_target(t);
        glDisable(GL_SCISSOR_TEST);
        glClearColor(1, 1, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        o.RenderOpenGL(W, H);
    }
    p.at = measure();
    const int drawn = ImGui::GetFrameCount();
    o.RenderVulkan(VK_NULL_HANDLE, W, H);
    EXPECT_EQ(ImGui::GetFrameCount(), drawn);
    const std::vector<u8> rows = gl_test_read(t);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // OpenGL's first row is the picture's last.
    p.rgba.resize(rows.size());
    for (int y = 0; y < H; y++)
        std::copy_n(&rows[size_t(H - 1 - y) * W * 4], size_t(W) * 4, &p.rgba[size_t(y) * W * 4]);
    p.made = true;
    finish_overlay(o);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDeleteTextures(1, &t.texture);
    return p;
}

// -- checks --------------------------------------------------------------

int clampi(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// One colour blended over white with its alpha byte.
std::array<int, 3> over_white(int r, int g, int b, int a) {
    auto one = [a](int c) { return int(std::lround(c * a / 255.0 + 255.0 * (1.0 - a / 255.0))); };
    return {one(r), one(g), one(b)};
}

std::string rgb_text(const u8* p) {
    char t[48];
    std::snprintf(t, sizeof t, "(%d, %d, %d)", p[0], p[1], p[2]);
    return t;
}

void expect_colour(const Picture& p, f32 fx, f32 fy, std::array<int, 3> want, int tolerance, const char* what) {
    const int x = clampi(int(std::floor(fx)), 0, W - 1), y = clampi(int(std::floor(fy)), 0, H - 1);
    const u8* c = p.px(x, y);
    for (int i = 0; i < 3; i++)
        EXPECT_LE(std::abs(int(c[i]) - want[i]), tolerance)
            << what << " at " << x << ", " << y << ": " << rgb_text(c) << ", want (" << want[0] << ", " << want[1]
            << ", " << want[2] << ")";
}

void expect_white(const Picture& p, f32 x, f32 y, const char* what) {
    expect_colour(p, x, y, {255, 255, 255}, 0, what);
}

// The readout's box: black at alpha 140 over white, centred at the top,
// its text 8 s down.
void check_readout(const Picture& p) {
    const Geometry& g = p.at;
    const f32 s = g.s;
    const ImVec2 pos((W - g.fps_text.x) * 0.5f, 8 * s);
    const f32 x0 = pos.x - 6 * s, x1 = pos.x + g.fps_text.x + 6 * s;
    const f32 y0 = pos.y - 3 * s, y1 = pos.y + g.fps_text.y + 3 * s;
    const f32 mid = (y0 + y1) * 0.5f;
    const std::array<int, 3> grey = over_white(0, 0, 0, 140);
    EXPECT_EQ(grey[0], 115);
    expect_colour(p, pos.x - 3 * s, mid, grey, 2, "the readout's box left of its text");
    expect_colour(p, pos.x + g.fps_text.x + 3 * s, mid, grey, 2, "the readout's box right of its text");
    expect_colour(p, W * 0.5f, (y0 + pos.y) * 0.5f, grey, 2, "the readout's box above its text");
    expect_white(p, x0 - 2, mid, "left of the readout");
    expect_white(p, x1 + 2, mid, "right of the readout");
    expect_white(p, W * 0.5f, y1 + 2, "under the readout");
    // Centred: the box's grey run on its middle row.
    const int row = int(mid);
    int left = -1, right = -1;
    for (int x = 0; x < W; x++)
        if (std::abs(int(p.px(x, row)[0]) - 115) <= 2) {
            if (left < 0) left = x;
            right = x;
        }
    EXPECT_NEAR((left + right + 1) * 0.5, W * 0.5, 1.0) << "the readout's box runs " << left << " to " << right;
    // Its text (brighter than the box) starts no higher than 8 s.
    int first_ink = -1;
    for (int y = int(std::ceil(y0)) + 1; y < int(y1) && first_ink < 0; y++)
        for (int x = int(pos.x); x < int(pos.x + g.fps_text.x); x++)
            if (p.px(x, y)[2] > 160) {
                first_ink = y;
                break;
            }
    EXPECT_GE(first_ink, int(std::floor(8 * s)));
    EXPECT_LE(first_ink, int(8 * s + g.fps_text.y * 0.5f));
}

// The start hint's box at the lower left, its alpha byte a.
void check_hint(const Picture& p, int a) {
    const Geometry& g = p.at;
    const f32 s = g.s, pad = 10 * s, margin = 18 * s;
    const ImVec2 pos(margin + pad, H - margin - pad - g.hint_text.y);
    const f32 x0 = margin, x1 = pos.x + g.hint_text.x + pad, y0 = pos.y - pad, y1 = H - margin;
    const std::array<int, 3> want = over_white(30, 17, 10, a);
    const f32 mid = (y0 + y1) * 0.5f;
    expect_colour(p, margin + pad * 0.5f, mid, want, 2, "the hint's box left of its text");
    expect_colour(p, x1 - pad * 0.5f, mid, want, 2, "the hint's box right of its text");
    expect_colour(p, (x0 + x1) * 0.5f, y1 - pad * 0.5f, want, 2, "the hint's box under its text");
    expect_white(p, x0 - 2, mid, "left of the hint");
    expect_white(p, (x0 + x1) * 0.5f, y1 + 2, "under the hint");
    expect_white(p, (x0 + x1) * 0.5f, y0 - 2, "above the hint");
    expect_white(p, x1 + 2, mid, "right of the hint");
}

// The prompt's box: centred, 560 s x 250 s, a vertical gradient from
// (68, 42, 24) to (32, 19, 11); "Your name" in gold on its first line.
void check_prompt(const Picture& p) {
    const Geometry& g = p.at;
    const f32 s = g.s, w = 560 * s, h = 250 * s;
    const f32 x0 = W * 0.5f - w * 0.5f, y0 = H * 0.5f - h * 0.5f, x1 = x0 + w, y1 = y0 + h;
    const f32 r = std::min(0.5f * std::min(w, h), 0.7f * 22 * s);
    for (f32 y = y0 + r + 2; y < y1 - r - 2; y += 9) {
        const f32 t = (std::floor(y) + 0.5f - y0) / h;
        const std::array<int, 3> want = {int(std::lround(68 + (32 - 68) * t)), int(std::lround(42 + (19 - 42) * t)),
                                         int(std::lround(24 + (11 - 24) * t))};
        expect_colour(p, x0 + 3, y, want, 2, "the prompt's left edge");
        expect_colour(p, x1 - 4, y, want, 2, "the prompt's right edge");
    }
    const f32 mx = W * 0.5f, my = H * 0.5f;
    // Outside its glow (three rings reaching 6.5 s out).
    const f32 glow = std::ceil(8.0f * s);
    expect_white(p, x0 - glow, my, "left of the prompt");
    expect_white(p, x1 + glow, my, "right of the prompt");
    expect_white(p, mx, y0 - glow, "above the prompt");
    expect_white(p, mx, y1 + glow, "under the prompt");
    // Every gold pixel lies on the title's line.
    const f32 tx0 = x0 + 26 * s, ty0 = y0 + 18 * s;
    int inside = 0, outside = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const u8* c = p.px(x, y);
            if (std::abs(c[0] - 238) > 2 || std::abs(c[1] - 198) > 2 || std::abs(c[2] - 96) > 2) continue;
            if (x >= tx0 - 1 && x <= tx0 + g.name_text.x + 1 && y >= ty0 - 1 && y <= ty0 + g.name_text.y + 1)
                inside++;
            else
                outside++;
        }
    EXPECT_GT(inside, 40) << "no \"Your name\" in gold";
    EXPECT_EQ(outside, 0) << "gold away from the title";
}

// The CONTROLS tab's face buttons: each letter in its colour (the bottom
// A green, the right B red, the left X blue, the top Y yellow), in that
// order around the diamond's centre.
void check_controls(const Picture& p) {
    const struct {
        const char* name;
        int r, g, b;
    } letters[4] = {{"A", 115, 204, 77}, {"B", 237, 84, 77}, {"X", 89, 153, 242}, {"Y", 250, 204, 64}};
    ImVec2 centre[4];
    for (int i = 0; i < 4; i++) {
        int n = 0;
        f64 sx = 0, sy = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const u8* c = p.px(x, y);
                if (std::abs(c[0] - letters[i].r) > 3 || std::abs(c[1] - letters[i].g) > 3 ||
                    std::abs(c[2] - letters[i].b) > 3)
                    continue;
                n++;
                sx += x;
                sy += y;
            }
        ASSERT_GE(n, 8) << "no " << letters[i].name << " in its colour";
        centre[i] = ImVec2(f32(sx / n), f32(sy / n));
    }
    EXPECT_GT(centre[0].y, centre[1].y + 10) << "A under B";
    EXPECT_LT(centre[3].y, centre[1].y - 10) << "Y over B";
    EXPECT_GT(centre[1].x, centre[0].x + 10) << "B right of A";
    EXPECT_LT(centre[2].x, centre[0].x - 10) << "X left of A";
    EXPECT_NEAR(centre[1].y, centre[2].y, 3.0f) << "X and B on one row";
    EXPECT_NEAR(centre[0].x, centre[3].x, 3.0f) << "A and Y on one column";
}

// -- comparing ------------------------------------------------------------

// Whether the pixel's 3 x 3 neighbourhood is flat in the picture (no
// channel moves by more than 6): away from the edges of glyphs and boxes.
bool flat_at(const Picture& p, int x, int y) {
    const u8* c = p.px(x, y);
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            const int nx = clampi(x + dx, 0, W - 1), ny = clampi(y + dy, 0, H - 1);
            const u8* n = p.px(nx, ny);
            for (int i = 0; i < 4; i++)
                if (std::abs(int(n[i]) - int(c[i])) > 6) return false;
        }
    return true;
}

// Empty when the pictures agree within tolerance per channel (everywhere,
// or where both are flat); else the first pixel, the count and the box.
std::string difference(const Picture& a, const Picture& b, int tolerance, bool flat_only, int* compared) {
    int count = 0, cx0 = W, cy0 = H, cx1 = -1, cy1 = -1;
    *compared = 0;
    std::string first;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            if (flat_only && (!flat_at(a, x, y) || !flat_at(b, x, y))) continue;
            ++*compared;
            const u8 *pa = a.px(x, y), *pb = b.px(x, y);
            bool same = true;
            for (int i = 0; i < 4; i++) same = same && std::abs(int(pa[i]) - int(pb[i])) <= tolerance;
            if (same) continue;
            if (count++ == 0)
                first = "first at " + std::to_string(x) + ", " + std::to_string(y) + ": " + rgb_text(pa) + " against " +
                        rgb_text(pb);
            cx0 = std::min(cx0, x);
            cy0 = std::min(cy0, y);
            cx1 = std::max(cx1, x);
            cy1 = std::max(cy1, y);
        }
    if (!count) return "";
    return first + "; " + std::to_string(count) + " pixels differ within columns " + std::to_string(cx0) + "-" +
           std::to_string(cx1) + " and rows " + std::to_string(cy0) + "-" + std::to_string(cy1);
}

bool write_png(const std::string& path, const Picture& p) {
    std::vector<u32> words(size_t(W) * H);
    std::memcpy(words.data(), p.rgba.data(), p.rgba.size());
    return golden_write_png(path, words, W, H);
}

bool read_png(const std::string& path, Picture* p) {
    std::vector<u32> words;
    if (!golden_read_png(path, &words, W, H)) return false;
    p->rgba.resize(words.size() * 4);
    std::memcpy(p->rgba.data(), words.data(), p->rgba.size());
    return true;
}

void against_golden(const std::string& name, const Picture& got) {
    const std::string path = std::string(TDW_GOLDEN_DIR) + "/" + name + ".png";
    const char* record = plat::env_get("TDW_RECORD_GOLDEN");
    if (record && std::string(record) == "1") {
        ASSERT_TRUE(write_png(path, got)) << path;
        std::printf("recorded %s\n", path.c_str());
        return;
    }
    Picture want;
    ASSERT_TRUE(read_png(path, &want)) << path << " cannot be read; TDW_RECORD_GOLDEN=1 records it";
    int compared = 0;
    EXPECT_EQ(difference(got, want, 2, false, &compared), "") << name << " against " << path;
}

class OverlayPicture : public ::testing::TestWithParam<Scene> {};

}  // namespace

TEST_P(OverlayPicture, AgreesThroughEveryBackend) {
    const Scene scene = GetParam();
    std::filesystem::create_directories(TDW_PICTURE_DIR);
    Picture pictures[3];
    for (Way way : {Way::VulkanDynamic, Way::VulkanPass, Way::OpenGL}) {
        SCOPED_TRACE(way_name(way));
        std::vector<std::string> messages;
        Picture& p = pictures[int(way)];
        p = way == Way::OpenGL ? draw_opengl(scene) : draw_vulkan(scene, way == Way::VulkanDynamic, &messages);
        ASSERT_TRUE(p.made);
        EXPECT_TRUE(messages.empty()) << messages.size()
                                      << " validation messages, the first: " << (messages.empty() ? "" : messages[0]);
        const std::string name = std::string(scene_name(scene)) + "-" + way_name(way);
        EXPECT_TRUE(write_png(std::string(TDW_PICTURE_DIR) + "/" + name + ".png", p));
        EXPECT_NEAR(p.at.s, 1.34f * 720 / 1080, 0.001f);
        if (!menu_scene(scene)) check_readout(p);
        if (scene == Scene::Hint7) check_hint(p, 200);
        if (scene == Scene::Hint8) check_hint(p, 100);
        if (scene == Scene::Prompt) check_prompt(p);
        if (scene == Scene::Controls) check_controls(p);
        against_golden(name, p);
    }
    for (Way way : {Way::VulkanPass, Way::OpenGL}) {
        int compared = 0;
        EXPECT_EQ(difference(pictures[int(way)], pictures[0], 2, true, &compared), "")
            << way_name(way) << " against " << way_name(Way::VulkanDynamic);
        // The menu's pages are mostly text.
        EXPECT_GT(compared, menu_scene(scene) ? W * H * 8 / 10 : W * H * 9 / 10) << "too few pixels away from edges";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, OverlayPicture,
                         ::testing::Values(Scene::Hint7, Scene::Hint8, Scene::Prompt, Scene::ModsRandomizer,
                                           Scene::ReportForm, Scene::GameHud, Scene::GameCheats, Scene::Controls,
                                           Scene::LauncherGame),
                         [](const ::testing::TestParamInfo<Scene>& i) {
                             std::string name = scene_name(i.param);
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });
