/* A hostile game, for the tests that the emulator stands up to it: what it
   does comes from the first letter of "/hostile.txt" on its SD card.

   D  identical draws: registers with gsp::Gpu as the spin game does and,
      game frame after game frame for ever, draws the spin game's triangle
      HOSTILE_DRAWS times over in one command list (the same draw again and
      again, as a list that jumps back to its own start draws it), transfers
      the top screen, hands it to the next VBlank and waits for it; prints
      "hostile: frame N" after each of the first 8 frames and then every 60.
   F  a flood: for ever, queues and triggers a GX command of an id no GPU
      knows and prints a line, as fast as it can.
   V  an endless vertex program: one frame of the spin game's triangle whose
      vertex program is replaced by one that jumps to itself for ever (a
      list of a few hundred bytes, so it runs inline on the game's thread),
      then prints "hostile: endless program drawn" once the frame's
      transfer came.
   G  huge GX ranges: queues a DMA of 0xFFFFFFFF bytes from address 0 and a
      memory fill from 0x20000000 to 0xFFFFFFF0, takes their interrupts,
      and prints "hostile: ranges done, code intact" when its own first
      code word is as it was (else "hostile: ranges done, code changed").

   Each step prints "hostile: ..."; a step that fails prints
   "hostile: <step> failed <result>" and stops with svcBreak. */
#define GSP_GAME "hostile: "
#include "gsp_client.h"
#include "gx_enqueue.h"
#include "spin_scene.h"
#include "tg.h"
#include "triangle_scene.h"

enum {
    fill_32_bits_started = 0x0201,
    hostile_linear_size = 0x40000,
    vertices_at = 0x0000,
    list_at = 0x1000,
    irq_dma = 6,
    irq_fill0 = 0,
};
#define HOSTILE_DRAWS 4096u
#define LINEAR_PA_OFFSET 0x0C000000u

static char plan[8];

static char read_plan(void) {
    tg_handle fs = 0, file = 0;
    uint64_t sd = 0;
    uint32_t got = 0;
    if (tg_fs_init(&fs)) return 0;
    if (!tg_fs_open_archive(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(), &sd)) {
        if (!tg_fs_open_file(fs, sd, tg_fs_ascii_path("/hostile.txt"), TG_FS_OPEN_READ, &file)) {
            if (tg_fs_read(file, 0, plan, sizeof plan - 1, &got)) got = 0;
            tg_fs_close(file);
        }
        tg_fs_close_archive(fs, sd);
    }
    tg_close_handle(fs);
    return got ? plan[0] : 0;
}

/* The spin game's list of frame 0 with its one draw made HOSTILE_DRAWS. */
static uint32_t build_draws(uint32_t* out, uint32_t vertices_pa) {
    uint32_t words = spin_build_list(out, vertices_pa, 0) / 4;
    /* The list ends with its draw (0x22E), then end writes (0x010) padding
       it to 16 bytes: the draw goes again before them. */
    while (words >= 2 && (out[words - 1] & 0xFFFF) == 0x010) words -= 2;
    TriList l = {out, words};
    uint32_t i;
    for (i = 1; i < HOSTILE_DRAWS; i++) tri_put(&l, 0x22E, 1);
    tri_put(&l, 0x010, 0x12345678);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    return l.n * 4;
}

static void identical_draws(tg_handle gsp, tg_handle event, uint32_t thread, uint32_t linear) {
    spin_make_vertices((float*)(linear + vertices_at));
    flush(gsp, linear + vertices_at, SPIN_VERTEX_COUNT * TRI_VERTEX_BYTES);
    const uint32_t list = linear + list_at;
    const uint32_t list_bytes = build_draws((uint32_t*)list, linear + vertices_at + LINEAR_PA_OFFSET);
    flush(gsp, list, list_bytes);
    say_hex("list bytes ", list_bytes);
    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    uint32_t* cmd = tg_command_buffer();
    uint32_t frame;
    for (frame = 1;; frame++) {
        const uint32_t commands[3][8] = {
            {2, TRI_COLOUR_VA, TRI_CLEAR_COLOUR, TRI_COLOUR_VA + TRI_BUFFER_BYTES, TRI_DEPTH_VA, TRI_CLEAR_DEPTH,
             TRI_DEPTH_VA + TRI_BUFFER_BYTES, fill_32_bits_started | fill_32_bits_started << 16},
            {1, list, list_bytes, 0, 0, 0, 0, 0},
            {3, TRI_COLOUR_VA, SPIN_TOP_FB_A_VA, TRI_WIDTH | TRI_HEIGHT << 16, TRI_WIDTH | TRI_HEIGHT << 16, rgb8 << 12,
             0, 0},
        };
        uint32_t i;
        for (i = 0; i < 3; i++)
            if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", frame << 8 | i);
        cmd[0] = gsp_trigger;
        uint32_t triggered = request(gsp);
        if (triggered) fail("trigger", triggered);
        wait_interrupts(event, thread, irq_transfer, 1, "transfer");
        set_frame_buffer(thread, 0, SPIN_TOP_FB_A_VA, TRI_WIDTH * 3);
        wait_interrupts(event, thread, irq_vblank_top, 1, "vblank");
        if (frame <= 8 || frame % 60 == 0) say_hex("frame ", frame);
    }
}

/* The spin game's list of frame 0 with its vertex program replaced, before
   the draw, by a JMPU to itself on a clear bool (taken for ever). */
static uint32_t build_endless(uint32_t* out, uint32_t vertices_pa) {
    uint32_t words = spin_build_list(out, vertices_pa, 0) / 4;
    while (words >= 2 && (out[words - 1] & 0xFFFF) == 0x010) words -= 2;
    words -= 2; /* the draw itself */
    TriList l = {out, words};
    static const uint32_t endless[2] = {0xB4000001u /* JMPU b0, 0, 1 */, 0x88000000u /* END */};
    tri_put(&l, 0x2CB, 0);
    tri_put_port(&l, 0x2CC, endless, 2);
    tri_put(&l, 0x22E, 1);
    tri_put(&l, 0x010, 0x12345678);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    return l.n * 4;
}

static void endless_program(tg_handle gsp, tg_handle event, uint32_t thread, uint32_t linear) {
    spin_make_vertices((float*)(linear + vertices_at));
    flush(gsp, linear + vertices_at, SPIN_VERTEX_COUNT * TRI_VERTEX_BYTES);
    const uint32_t list = linear + list_at;
    const uint32_t list_bytes = build_endless((uint32_t*)list, linear + vertices_at + LINEAR_PA_OFFSET);
    flush(gsp, list, list_bytes);
    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    const uint32_t commands[2][8] = {
        {1, list, list_bytes, 0, 0, 0, 0, 0},
        {3, TRI_COLOUR_VA, SPIN_TOP_FB_A_VA, TRI_WIDTH | TRI_HEIGHT << 16, TRI_WIDTH | TRI_HEIGHT << 16, rgb8 << 12, 0,
         0},
    };
    uint32_t i;
    for (i = 0; i < 2; i++)
        if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", i);
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = gsp_trigger;
    uint32_t triggered = request(gsp);
    if (triggered) fail("trigger", triggered);
    wait_interrupts(event, thread, irq_transfer, 1, "transfer");
    say("endless program drawn");
}

static void flood(tg_handle gsp, uint32_t thread) {
    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    const uint32_t unknown[8] = {0x1E, 0, 0, 0, 0, 0, 0, 0};
    uint32_t* cmd = tg_command_buffer();
    uint32_t n;
    for (n = 0;; n++) {
        if (gsp_gx_enqueue(&queue, unknown)) fail("enqueue", n);
        cmd[0] = gsp_trigger;
        request(gsp);
        say_hex("flooding the log, line ", n);
    }
}

static void huge_ranges(tg_handle gsp, tg_handle event, uint32_t thread) {
    const volatile uint32_t* code = (const volatile uint32_t*)0x00100000;
    const uint32_t code_word = *code;
    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    const uint32_t commands[2][8] = {
        {0, 0x00000000, 0x00000000, 0xFFFFFFFFu, 0, 0, 0, 0},
        {2, 0x20000000, 0x01020304, 0xFFFFFFF0u, 0, 0, 0, 0x200},
    };
    uint32_t i;
    for (i = 0; i < 2; i++)
        if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", i);
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = gsp_trigger;
    uint32_t triggered = request(gsp);
    if (triggered) fail("trigger", triggered);
    wait_interrupts(event, thread, irq_dma, 1, "dma");
    say(*code == code_word ? "ranges done, code intact" : "ranges done, code changed");
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    const char mode = read_plan();
    tg_handle gsp = 0;
    result = tg_srv_get_service_handle(&gsp, "gsp::Gpu");
    if (result) fail("service", (uint32_t)result);
    tg_handle event = 0;
    result = tg_create_event(&event, one_shot);
    if (result) fail("event", (uint32_t)result);
    uint32_t first = 0;
    tg_handle block = 0;
    uint32_t thread = register_queue(gsp, event, &first, &block);
    result = tg_map_memory_block(block, shared_at, 3, 0x10000000);
    if (result) fail("map", (uint32_t)result);
    uint32_t linear = 0;
    result = tg_control_memory(&linear, 0, 0, hostile_linear_size, linear_commit, 3);
    if (result) fail("linear memory", (uint32_t)result);
    say("registered");
    switch (mode) {
    case 'D': identical_draws(gsp, event, thread, linear); break;
    case 'F': flood(gsp, thread); break;
    case 'G': huge_ranges(gsp, event, thread); break;
    case 'V': endless_program(gsp, event, thread, linear); break;
    default: fail("plan", (uint32_t)mode);
    }
    say("done");
    return 0;
}
