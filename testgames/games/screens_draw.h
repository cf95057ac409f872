/* What the games that show a key on the touch screen share (screens,
   gamewords): the texture that carries a signature, and one frame of both
   screens, one a VBlank. The game defines GSP_GAME and includes
   gsp_client.h, gx_enqueue.h and screens_scene.h before this. */
#ifndef SCREENS_DRAW_H
#define SCREENS_DRAW_H

#include <stdint.h>

#include "screens_scene.h"

enum { screens_fill_32_bits_started = 0x0201 };

/* The GPU service with the game's interrupt relay queue signalling *event
   and its shared memory mapped, and size bytes of linear memory at
   *linear: the game's thread index in the shared memory. */
static inline uint32_t screens_gpu_start(tg_handle* gsp, tg_handle* event, uint32_t* linear, uint32_t size) {
    int32_t result = tg_srv_get_service_handle(gsp, "gsp::Gpu");
    if (result) fail("service", (uint32_t)result);
    result = tg_create_event(event, one_shot);
    if (result) fail("event", (uint32_t)result);
    uint32_t first = 0;
    tg_handle block = 0;
    const uint32_t thread = register_queue(*gsp, *event, &first, &block);
    result = tg_map_memory_block(block, shared_at, 3, 0x10000000);
    if (result) fail("map", (uint32_t)result);
    result = tg_control_memory(linear, 0, 0, size, linear_commit, 3);
    if (result) fail("linear memory", (uint32_t)result);
    return thread;
}

/* The texture of a signature: a pattern, and the last word that makes the
   signature come out as wanted. */
static inline void screens_make_texture(uint32_t* words, uint32_t signature) {
    uint32_t hash = screens_signature_start(), i;
    for (i = 0; i + 1 < SCREENS_TEX_WORDS; i++) {
        words[i] = signature ^ (0x9E3779B9u * (i + 1));
        hash = (hash ^ words[i]) * SCREENS_FNV_PRIME;
    }
    words[SCREENS_TEX_WORDS - 1] = (signature * SCREENS_FNV_PRIME_INVERSE) ^ hash;
}

/* One frame: the top screen filled and transferred, the touch screen's
   quad (its list at list, list_bytes long, flushed already) and its
   transfer; then both frame buffers handed to the next VBlank, which it
   waits for. */
static inline void screens_draw_frame(tg_handle gsp, tg_handle event, uint32_t thread, uint32_t list,
                                      uint32_t list_bytes, uint32_t frame) {
    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    const uint32_t commands[4][8] = {
        {2, SCREENS_TOP_VA, SCREENS_TOP_FILL, SCREENS_TOP_VA + SCREENS_TOP_BYTES, SCREENS_BOTTOM_VA,
         SCREENS_BOTTOM_FILL, SCREENS_BOTTOM_VA + SCREENS_BOTTOM_BYTES,
         screens_fill_32_bits_started | screens_fill_32_bits_started << 16},
        /* Tiled RGBA8 in, linear RGB8 out: the top screen's 240 x 400. */
        {3, SCREENS_TOP_VA, SCREENS_TOP_FB_VA, TRI_WIDTH | SCREENS_TOP_HEIGHT << 16,
         TRI_WIDTH | SCREENS_TOP_HEIGHT << 16, rgb8 << 12, 0, 0},
        /* The touch screen's frame: its quad, then its transfer. */
        {1, list, list_bytes, 0, 0, 0, 0, 0},
        {3, SCREENS_BOTTOM_VA, SCREENS_BOTTOM_FB_VA, TRI_WIDTH | SCREENS_BOTTOM_HEIGHT << 16,
         TRI_WIDTH | SCREENS_BOTTOM_HEIGHT << 16, rgb8 << 12, 0, 0},
    };
    uint32_t i;
    for (i = 0; i < 4; i++)
        if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", frame << 8 | i);
    tg_command_buffer()[0] = gsp_trigger;
    const uint32_t triggered = request(gsp);
    if (triggered) fail("trigger", triggered);
    wait_interrupts(event, thread, irq_transfer, 2, "transfers");
    set_frame_buffer(thread, 0, SCREENS_TOP_FB_VA, TRI_WIDTH * 3);
    set_frame_buffer(thread, 1, SCREENS_BOTTOM_FB_VA, TRI_WIDTH * 3);
    wait_interrupts(event, thread, irq_vblank_top, 1, "vblank");
}

#endif
