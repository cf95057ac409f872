/* What the GPU test games share: the GPU service's command ids and the
   layout of its shared memory, the game's own lines (each begins with
   GSP_GAME, which the game defines before it includes this), requests,
   cache flushes, the frame-buffer records the VBlank takes, and the
   interrupt ids taken out of the thread's queue. */
#ifndef GSP_CLIENT_H
#define GSP_CLIENT_H

#include <stdint.h>

#include "tg.h"

#ifndef GSP_GAME
#error "define GSP_GAME, the prefix of the game's lines, before including gsp_client.h"
#endif

enum {
    gsp_flush_data_cache = 0x00080082,
    gsp_trigger = 0x000C0000,
    gsp_register_interrupt_relay_queue = 0x00130042,
    current_process = 0xFFFF8001,
    one_shot = 0,
    shared_at = 0x10002000,
    fb_records = 0x200,
    fb_thread_bytes = 0x80,
    fb_screen_bytes = 0x40,
    gx_queues = 0x800,
    gx_queue_bytes = 0x200,
    irq_queue_bytes = 0x40,
    irq_entries = 0x0C,
    irq_ring = 52,
    irq_vblank_top = 2,
    irq_transfer = 4,
    irq_list = 5,
    linear_commit = 0x10003,
    linear_size = 0x8000,
    rgb8 = 1,
};

/* "<game>: <step> failed <result>", then svcBreak. */
static inline void __attribute__((noreturn)) fail(const char* step, uint32_t result) {
    char line[80];
    char* end = tg_append(tg_append(tg_append(line, GSP_GAME), step), " failed ");
    tg_hex32(end, result);
    tg_print(line);
    tg_break(0);
}

static inline void say(const char* text) {
    char line[100];
    tg_append(tg_append(line, GSP_GAME), text);
    tg_print(line);
}

static inline void say_hex(const char* text, uint32_t value) {
    char line[100];
    tg_hex32(tg_append(tg_append(line, GSP_GAME), text), value);
    tg_print(line);
}

/* Registers the game's interrupt relay queue, signalled through event:
   the thread's index in the shared memory, with the reply's first-time
   word in *first and the shared memory's handle in *block. */
static inline uint32_t register_queue(tg_handle gsp, tg_handle event, uint32_t* first, tg_handle* block) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = gsp_register_interrupt_relay_queue;
    cmd[1] = 1;
    cmd[2] = 0;
    cmd[3] = event;
    int32_t sent = tg_send_sync_request(gsp);
    if (sent) fail("register", (uint32_t)sent);
    *first = cmd[1];
    *block = cmd[4];
    return cmd[2];
}

/* A request's own result, else the reply's. */
static inline uint32_t request(tg_handle session) {
    int32_t sent = tg_send_sync_request(session);
    return sent ? (uint32_t)sent : tg_command_buffer()[1];
}

static inline void flush(tg_handle gsp, uint32_t address, uint32_t size) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = gsp_flush_data_cache;
    cmd[1] = address;
    cmd[2] = size;
    cmd[3] = 0;
    cmd[4] = current_process;
    uint32_t result = request(gsp);
    if (result) fail("flush", result);
}

static inline void put32(uint32_t address, uint32_t value) {
    *(volatile uint32_t*)address = value;
}

/* The frame-buffer record of a thread and screen: entry 0 with its update
   flag set (the VBlank takes it and clears the flag). */
static inline void set_frame_buffer(uint32_t thread, uint32_t screen, uint32_t left, uint32_t stride) {
    const uint32_t record = shared_at + fb_records + fb_thread_bytes * thread + fb_screen_bytes * screen;
    const uint32_t entry = record + 4;
    put32(entry, 1);           /* active */
    put32(entry + 4, left);    /* left eye */
    put32(entry + 8, left);    /* right eye: the same picture */
    put32(entry + 12, stride); /* bytes between lines */
    put32(entry + 16, rgb8);   /* format, one eye */
    put32(entry + 20, 0);      /* select */
    put32(record, 0x100);      /* entry 0, updated */
}

/* Takes the interrupt ids out of the thread's queue, as the game's
   interrupt handler does: the service adds them with a compare-and-swap of
   the header, so the header is changed the same way here. */
static inline uint32_t take_interrupts(uint32_t thread, uint8_t* ids, uint32_t room) {
    uint32_t* header = (uint32_t*)(shared_at + irq_queue_bytes * thread);
    for (;;) {
        uint32_t h = __atomic_load_n(header, __ATOMIC_SEQ_CST);
        uint32_t index = h & 0xFF, count = (h >> 8) & 0xFF, i;
        if (count > room) count = room;
        for (i = 0; i < count; i++)
            ids[i] = *(volatile uint8_t*)((uint32_t)header + irq_entries + (index + i) % irq_ring);
        uint32_t want = (h & 0xFFFF0000u) | (((h >> 8) & 0xFF) - count) << 8 | (index + count) % irq_ring;
        if (__atomic_compare_exchange_n(header, &h, want, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return count;
    }
}

/* Waits until `want` interrupts of the id have come through the event; a
   wait that times out (a slow host may take longer than a second for a
   frame) waits again, up to 600 waits in all. */
static inline void wait_interrupts(tg_handle event, uint32_t thread, uint8_t id, uint32_t want, const char* step) {
    uint32_t seen = 0, waits = 0;
    while (seen < want) {
        if (waits++ == 600) fail(step, seen);
        int32_t result = tg_wait_synchronization1(event, 1000000000);
        if (result && result != 0x09401BFE) fail(step, (uint32_t)result);
        uint8_t ids[irq_ring];
        uint32_t n = take_interrupts(thread, ids, irq_ring), i;
        for (i = 0; i < n; i++)
            if (ids[i] == id) seen++;
    }
}

#endif
