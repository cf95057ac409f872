/* A moving picture: a game that draws twelve frames of one triangle through
   the GPU service, one a VBlank, the triangle moved SPIN_STEP_X pixels right
   and SPIN_STEP_Y up from each frame to the next by the vertex program's
   uniforms alone (the vertex buffer stays as it is), as a game moves an
   object by its matrix.

   It registers with gsp::Gpu as the triangle game does; each frame it builds
   the frame's command list, queues a fill of the colour and depth buffers,
   the list, a display transfer into the top screen's frame buffer (two of
   them in turn, as a game double-buffers) and one of the bottom screen's,
   triggers, takes the two transfers' interrupts, hands both screens' frame
   buffers to the next VBlank and waits for it. After the last frame it
   writes the last two frames' top frame buffers, the older first, into the
   save file "/frames.bin", then lets SPIN_IDLE_VBLANKS more VBlanks go by
   without a new frame before it returns.

   Each step prints "spin: ..."; a step that fails prints
   "spin: <step> failed <result>" and stops with svcBreak. */
#define GSP_GAME "spin: "
#include "gsp_client.h"
#include "gx_enqueue.h"
#include "spin_scene.h"
#include "tg.h"
#include "triangle_scene.h"

enum {
    fill_32_bits_started = 0x0201,
};

/* The linear memory's parts (physical address: guest address + 0x0C000000):
   the vertices, then a list buffer for even frames and one for odd ones. */
enum {
    vertices_at = 0x0000,
    list_at = 0x1000,
    list_room = 0x1000,
};
#define LINEAR_PA_OFFSET 0x0C000000u

/* Waits until `want` interrupts of the id have come. */
static void wait_for(tg_handle event, uint32_t thread, uint8_t id, uint32_t want, const char* step) {
    uint32_t seen = 0, waits = 0;
    while (seen < want) {
        if (waits++ == 600) fail(step, seen);
        /* No time limit: a loaded machine may take seconds for a frame (an
           in-between picture holds the VBlank); a run whose interrupt never
           comes is ended by whoever runs it. */
        int32_t result = tg_wait_synchronization1(event, -1);
        if (result) fail(step, (uint32_t)result);
        uint8_t ids[irq_ring];
        uint32_t n = take_interrupts(thread, ids, irq_ring), i;
        for (i = 0; i < n; i++)
            if (ids[i] == id) seen++;
    }
}

static uint32_t top_frame_buffer(uint32_t frame) {
    return frame & 1 ? SPIN_TOP_FB_B_VA : SPIN_TOP_FB_A_VA;
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    tg_handle gsp = 0;
    result = tg_srv_get_service_handle(&gsp, "gsp::Gpu");
    if (result) fail("service", (uint32_t)result);

    tg_handle event = 0;
    result = tg_create_event(&event, one_shot);
    if (result) fail("event", (uint32_t)result);
    uint32_t first = 0;
    tg_handle block = 0;
    uint32_t thread = register_queue(gsp, event, &first, &block);
    uint32_t* cmd = tg_command_buffer();
    result = tg_map_memory_block(block, shared_at, 3, 0x10000000);
    if (result) fail("map", (uint32_t)result);
    say("registered");

    uint32_t linear = 0;
    result = tg_control_memory(&linear, 0, 0, linear_size, linear_commit, 3);
    if (result) fail("linear memory", (uint32_t)result);
    spin_make_vertices((float*)(linear + vertices_at));
    flush(gsp, linear + vertices_at, SPIN_VERTEX_COUNT * TRI_VERTEX_BYTES);

    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    uint32_t frame;
    for (frame = 0; frame < SPIN_FRAMES; frame++) {
        const uint32_t list = linear + list_at + list_room * (frame & 1);
        const uint32_t list_bytes = spin_build_list((uint32_t*)list, linear + vertices_at + LINEAR_PA_OFFSET, frame);
        flush(gsp, list, list_bytes);
        const uint32_t fb = top_frame_buffer(frame);
        const uint32_t commands[4][8] = {
            {2, TRI_COLOUR_VA, TRI_CLEAR_COLOUR, TRI_COLOUR_VA + TRI_BUFFER_BYTES, TRI_DEPTH_VA, TRI_CLEAR_DEPTH,
             TRI_DEPTH_VA + TRI_BUFFER_BYTES, fill_32_bits_started | fill_32_bits_started << 16},
            {1, list, list_bytes, 0, 0, 0, 0, 0},
            /* Tiled RGBA8 in, linear RGB8 out, the top screen's 240 x 400. */
            {3, TRI_COLOUR_VA, fb, TRI_WIDTH | TRI_HEIGHT << 16, TRI_WIDTH | TRI_HEIGHT << 16, rgb8 << 12, 0, 0},
            /* The bottom screen shows the colour buffer's first 320 rows. */
            {3, TRI_COLOUR_VA, SPIN_BOTTOM_FB_VA, TRI_WIDTH | SPIN_BOTTOM_HEIGHT << 16,
             TRI_WIDTH | SPIN_BOTTOM_HEIGHT << 16, rgb8 << 12, 0, 0},
        };
        uint32_t i;
        for (i = 0; i < 4; i++)
            if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", frame << 8 | i);
        cmd[0] = gsp_trigger;
        uint32_t triggered = request(gsp);
        if (triggered) fail("trigger", triggered);
        wait_for(event, thread, irq_transfer, 2, "transfers");
        set_frame_buffer(thread, 0, fb, TRI_WIDTH * 3);
        set_frame_buffer(thread, 1, SPIN_BOTTOM_FB_VA, TRI_WIDTH * 3);
        wait_for(event, thread, irq_vblank_top, 1, "vblank");
    }
    say_hex("frames ", frame);

    tg_handle fs = 0, save = 0;
    uint64_t archive = 0;
    result = tg_fs_init(&fs);
    if (result) fail("fs", (uint32_t)result);
    result = tg_fs_open_archive(fs, TG_FS_ARCHIVE_SAVEDATA, tg_fs_empty_path(), &archive);
    if (result) fail("save archive", (uint32_t)result);
    result = tg_fs_open_file(fs, archive, tg_fs_ascii_path("/frames.bin"),
                             TG_FS_OPEN_READ | TG_FS_OPEN_WRITE | TG_FS_OPEN_CREATE, &save);
    if (result) fail("save file", (uint32_t)result);
    uint32_t written = 0, more = 0;
    result = tg_fs_write(save, 0, (const void*)top_frame_buffer(SPIN_FRAMES - 2), TRI_TOP_FB_BYTES, &written);
    if (result) fail("write", (uint32_t)result);
    result =
        tg_fs_write(save, TRI_TOP_FB_BYTES, (const void*)top_frame_buffer(SPIN_FRAMES - 1), TRI_TOP_FB_BYTES, &more);
    if (result) fail("write", (uint32_t)result);
    tg_fs_close(save);
    tg_fs_close_archive(fs, archive);
    say_hex("saved ", written + more);

    /* The game stands still on its last frame for a while. */
    wait_for(event, thread, irq_vblank_top, SPIN_IDLE_VBLANKS, "idle");
    say("done");
    return 0;
}
