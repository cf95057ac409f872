// HDR output: the window's display HDR facts and the check that tells the
// settings overlay, the composition pass that writes the swapchain in
// HDR10, scRGB or (for stereoscopic output) SDR, and the HDR dumps used to
// tune the highlight expansion. Main thread only.
//
// Switches (read once):
//   VXN_HDR_KNEE       knee of the highlight expansion, relative to paper
//                      white (0 to 0.999, default 0.75)
//   VXN_HDR_DESAT      how far expanded highlights move towards white (0 to
//                      1, default 0.5)
//   VXN_HDR_DUMP       seconds at which the HDR inputs are dumped ("5,10,30")
//   VXN_HDR_DUMP_HOLD  keep N successive game layers and write them together
#pragma once
#include <vector>

#include "platform/types.h"
#include "video/vk/setup.h"
#include "video/vk/vk.h"

// ---- The display's facts and the check

// 0 not yet checked, 1 off on this display, 2 possible.
int video_hdr_state();
// The display's peak luminance as last checked (capped at 1000; 1000 until
// checked) and its SDR white level (200 until checked), in nits.
f32 video_display_peak();
f32 video_display_sdr_white();

// Updates the HDR facts of the window's display; logs and tells the
// overlay when they changed. Called at the presenter's start, when the
// display option changes and by the presenter frame.
void video_check_hdr();

// How the check reaches what lies outside the presenter (registered at the
// start; each may stay null).
struct VideoHdrCalls {
    // The settings overlay's HDR record (state, capped peak, SDR white).
    void (*set_hdr_info)(i32 state, f32 peak, f32 sdr_white);
    // The clock of the HDR dumps: now (seconds) and the test clock's seconds
    // since a start time (-1 before the test clock starts).
    f64 (*now)();
    f64 (*seconds_since)(f64 start);
    // Frame interpolation's count of in-between pictures and the GSP's
    // top-screen frames, for the held dumps' line.
    u32 (*pictures_made)();
    u32 (*top_frames)();
};
void video_hdr_set_calls(const VideoHdrCalls& calls);
// The OpenGL presenter's start: the overlay is told there is no HDR (state
// 0), with the display's facts as last known.
void video_hdr_none();

// The display's facts as the window's system reports them: true when HDR
// runs on it; peak and SDR white (nits) keep what they held when it does
// not say. Tests replace it (null puts the platform's back).
using VideoHdrDisplayFn = bool (*)(SDL_Window* window, f32* peak, f32* sdr_white);
void video_hdr_set_display_fn(VideoHdrDisplayFn fn);
bool video_hdr_display_info(SDL_Window* window, f32* peak, f32* sdr_white);

// For tests: back to "not yet checked", the defaults, and the switches and
// dump state read again.
void video_hdr_reset_for_test();

// ---- The composition pass

// The knee and desaturation (VXN_HDR_KNEE, VXN_HDR_DESAT).
f32 video_hdr_knee();
f32 video_hdr_desat();

// The values the composition shader takes: paper white and peak in nits
// (the hdr_paper and hdr_peak settings, or the display's when 0 or less;
// peak at least paper), knee and desaturation.
struct VideoHdrValues {
    f32 paper, peak, knee, desat;
};
VideoHdrValues video_hdr_values();

// The composition pipeline for a swapchain format (present vertex shader,
// the composition shader, play_hdr, no blending); VK_NULL_HANDLE when it
// cannot be made.
VkPipeline video_vk_compose_pipeline(VkFormat format);

// One composition draw into the current target (begun with
// video_begin_target): the eye's picture and the UI layer (premultiplied
// colour and coverage), both sampled in SHADER_READ_ONLY layout, into the
// quad dst (normalised device coordinates x0, y0, x1, y1). hdr_mode: 0 SDR,
// 1 HDR10, 2 scRGB; srgb_decode: SDR output to an sRGB swapchain format.
void video_compose_draw(VkPipeline pipeline, const PresentImage* eye, const PresentImage* ui, const f32 dst[4],
                        i32 hdr_mode, bool srgb_decode, const VideoHdrValues& values);

// Where an eye goes in the swapchain image: without stereo the whole image;
// with stereo the left eye's half (x -1..0) or the right's (0..1), the two
// exchanged by swap; y from -s to s, s = eye height / swapchain height.
void video_compose_dst(int stereo, bool right_eye, bool swap, u32 eye_height, u32 swapchain_height, f32 dst[4]);

// The whole final pass of HDR or stereoscopic output into swapchain image
// `index` (still in UNDEFINED layout, as acquired): made a colour target,
// drawn from game_img (and right_img in stereo) with ui_img, both already
// in SHADER_READ_ONLY layout, and left in COLOR_ATTACHMENT_OPTIMAL for the
// frame's move to the present layout. False (nothing recorded) without a
// composition pipeline or view.
bool video_compose_frame(u32 index);

// ---- HDR dumps (only while the swapchain runs HDR)

// The seconds of VXN_HDR_DUMP ("5,10,30"): parsing stops at the first item
// that is no finite decimal number.
std::vector<f64> video_hdr_dump_times(const char* value);
// True when a dump is due now (see the switch above).
bool video_hdr_dump_due();
// Records, into the frame's command buffer, the copy of game_img and then
// ui_img (both in SHADER_READ_ONLY layout, and left so) into a host-visible
// read-back buffer. False when the buffer cannot be made (no dump then).
bool video_hdr_dump_record();
// After the frame's submission: waits for its fence and writes the dump
// (files "hdr_dump_%d_*" in the working folder).
void video_hdr_dump(f32 paper, f32 peak, f32 knee, f32 desat);
// Frees the dumps' read-back buffer (with the swapchain's images).
void video_hdr_destroy();
