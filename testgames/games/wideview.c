/* A game for the wide view's per-draw adaptation: each frame it draws the
   scene of wideview_scene.h into the top screen (a copy of the screen as the
   backdrop, a depth-tested world quad, an interface quad and the game's
   dim) through a pass-through vertex program whose uniforms carry the
   frame's projection, transfers it into the top screen's frame buffer and
   keeps what the frame buffer shows.

   Its schedule is "/wideview.txt" on its SD card: the frames' projection
   aspects in thousandths, one number a frame (0: no projection), at most
   WV_FRAME_LIMIT. It first lets 30 VBlanks go by (the presenter puts the
   game view in place meanwhile), then draws the frames, one a VBlank, each
   after the VBlank has taken the frame before, and writes each frame
   buffer's bytes after its VBlank into the save file "/frames.bin", frame
   after frame, printing "wideview: frame <n> aspect <thousandths>" (both in hex); after
   the last it prints "wideview: done" and returns.

   Each step prints "wideview: ..."; a step that fails prints
   "wideview: <step> failed <result>" and stops with svcBreak. */
#define GSP_GAME "wideview: "
#include "gsp_client.h"
#include "gx_enqueue.h"
#include "tg.h"
#include "wideview_scene.h"

enum {
    fill_32_bits_started = 0x0201,
    settle_vblanks = 30,
    schedule_limit = 128,
};

static uint32_t aspects[WV_FRAME_LIMIT];
static uint32_t frame_count;
static char schedule_text[schedule_limit];

static void read_schedule(tg_handle fs) {
    tg_handle file = 0;
    int32_t result = tg_fs_open_file_directly(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(),
                                              tg_fs_ascii_path("/wideview.txt"), TG_FS_OPEN_READ, &file);
    if (result) fail("schedule", (uint32_t)result);
    uint32_t got = 0, i = 0;
    tg_fs_read(file, 0, schedule_text, sizeof schedule_text - 1, &got);
    tg_fs_close(file);
    while (i < got) {
        if (schedule_text[i] < '0' || schedule_text[i] > '9') {
            i++;
            continue;
        }
        if (frame_count == WV_FRAME_LIMIT) fail("schedule", frame_count);
        uint32_t n = 0;
        while (i < got && schedule_text[i] >= '0' && schedule_text[i] <= '9')
            n = n * 10 + (uint32_t)(schedule_text[i++] - '0');
        aspects[frame_count++] = n;
    }
    if (!frame_count) fail("schedule", 0);
}

/* Writes the frame buffer's bytes at the frame's place in "/frames.bin". */
static void save_frame(tg_handle fs, uint32_t frame) {
    tg_handle save = 0;
    uint64_t archive = 0;
    int32_t result = tg_fs_open_archive(fs, TG_FS_ARCHIVE_SAVEDATA, tg_fs_empty_path(), &archive);
    if (result) fail("save archive", (uint32_t)result);
    result = tg_fs_open_file(fs, archive, tg_fs_ascii_path("/frames.bin"),
                             TG_FS_OPEN_READ | TG_FS_OPEN_WRITE | TG_FS_OPEN_CREATE, &save);
    if (result) fail("save file", (uint32_t)result);
    uint32_t written = 0;
    result = tg_fs_write(save, (uint64_t)frame * WV_FRAME_BYTES, (const void*)TRI_TOP_FB_VA, WV_FRAME_BYTES, &written);
    if (result || written != WV_FRAME_BYTES) fail("write", result ? (uint32_t)result : written);
    tg_fs_close(save);
    tg_fs_close_archive(fs, archive);
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    tg_handle fs = 0;
    result = tg_fs_init(&fs);
    if (result) fail("fs", (uint32_t)result);
    read_schedule(fs);

    tg_handle gsp = 0;
    result = tg_srv_get_service_handle(&gsp, "gsp::Gpu");
    if (result) fail("service", (uint32_t)result);
    tg_handle event = 0;
    result = tg_create_event(&event, one_shot);
    if (result) fail("event", (uint32_t)result);
    uint32_t first = 0;
    tg_handle block = 0;
    const uint32_t thread = register_queue(gsp, event, &first, &block);
    uint32_t* cmd = tg_command_buffer();
    result = tg_map_memory_block(block, shared_at, 3, 0x10000000);
    if (result) fail("map", (uint32_t)result);

    uint32_t linear = 0;
    result = tg_control_memory(&linear, 0, 0, WV_LINEAR_SIZE, linear_commit, 3);
    if (result) fail("linear memory", (uint32_t)result);
    wv_make_vertices((float*)(linear + WV_VERTICES_AT), wv_vertices);
    wv_make_copy((uint16_t*)(linear + WV_COPY_TEX_AT));
    wv_make_hud((uint8_t*)(linear + WV_HUD_TEX_AT));
    wv_make_dim((uint32_t*)(linear + WV_DIM_TEX_AT));
    flush(gsp, linear, WV_LINEAR_SIZE);
    set_frame_buffer(thread, 0, TRI_TOP_FB_VA, TRI_WIDTH * 3);
    set_frame_buffer(thread, 1, TRI_BOTTOM_FB_VA, TRI_WIDTH * 3);
    wait_interrupts(event, thread, irq_vblank_top, settle_vblanks, "settle");
    say("ready");

    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    const uint32_t linear_pa = linear + WV_LINEAR_PA_OFFSET;
    uint32_t f;
    for (f = 0; f < frame_count; f++) {
        const uint32_t list = linear + WV_LIST_AT + WV_LIST_ROOM * (f & 1);
        const uint32_t list_bytes = wv_build_list((uint32_t*)list, linear_pa + WV_VERTICES_AT, linear_pa, aspects[f]);
        flush(gsp, list, list_bytes);
        const uint32_t commands[3][8] = {
            {2, TRI_COLOUR_VA, WV_CLEAR_COLOUR, TRI_COLOUR_VA + TRI_BUFFER_BYTES, TRI_DEPTH_VA, TRI_CLEAR_DEPTH,
             TRI_DEPTH_VA + TRI_BUFFER_BYTES, fill_32_bits_started | fill_32_bits_started << 16},
            {1, list, list_bytes, 0, 0, 0, 0, 0},
            /* Tiled RGBA8 in, linear RGB8 out: the top screen's 240 x 400. */
            {3, TRI_COLOUR_VA, TRI_TOP_FB_VA, TRI_WIDTH | TRI_HEIGHT << 16, TRI_WIDTH | TRI_HEIGHT << 16, rgb8 << 12, 0,
             0},
        };
        uint32_t i;
        for (i = 0; i < 3; i++)
            if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", f << 8 | i);
        cmd[0] = gsp_trigger;
        const uint32_t triggered = request(gsp);
        if (triggered) fail("trigger", triggered);
        wait_interrupts(event, thread, irq_transfer, 1, "transfer");
        set_frame_buffer(thread, 0, TRI_TOP_FB_VA, TRI_WIDTH * 3);
        wait_interrupts(event, thread, irq_vblank_top, 1, "vblank");
        save_frame(fs, f);
        char line[64];
        tg_hex32(tg_append(tg_hex32(tg_append(line, "frame "), f), " aspect "), aspects[f]);
        say(line);
    }
    say("done");
    return 0;
}
