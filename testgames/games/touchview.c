/* A game for the touch screen's picture in the game view and the input
   through it: each frame it fills the top screen and draws one HUD piece at
   its top-left corner (touchview_scene.h), draws on the touch screen the
   boxes of its current step, each a quad whose texture carries the
   signature the step names (the screens game's rule), transfers both
   screens, and then reads the newest entries of the hid service's pad and
   touch rings, as the pad game does. When they change it prints
   "touchview: pad <word>" (hex) and "touchview: touch <x> <y>" or
   "touchview: touch none" (decimal). The last top frame of each step goes
   into the save file "/frames.bin" at the step's place.

   Its schedule is "/touchview.txt" on its SD card: one step a line,
   "<frames> <signature in hex> <x0> <y0> <x1> <y1> ..." with up to four
   boxes in touch-screen pixels. At a step's start it prints
   "touchview: step <n>"; after the last step it prints "touchview: done"
   and returns.

   Each step prints "touchview: ..."; a step that fails prints
   "touchview: <step> failed <result>" and stops with svcBreak. */
#define GSP_GAME "touchview: "
#include "gsp_client.h"
#include "gx_enqueue.h"
#include "screens_draw.h"
#include "screens_scene.h"
#include "tg.h"
#include "touchview_scene.h"
#include "triangle_scene.h"

enum {
    step_limit = 8,
    schedule_limit = 2048,
    hid_get_ipc_handles = 0x000A0000,
    hid_at = 0x10000000,
    pad_index = 0x10,
    pad_entries = 0x28,
    pad_entry_bytes = 16,
    touch_index = 0xB8,
    touch_entries = 0xC8,
    touch_entry_bytes = 8,
    /* The linear memory: a step's vertices, two list buffers, a step's
       textures, each on pages of their own. */
    touchview_linear_size = 0x10000,
    vertices_at = 0x0000,
    vertex_room = 0x400,
    list_at = 0x2000,
    list_room = 0x1000,
    textures_at = 0x4000,
    texture_room = 0x400,
    hud_vertices_at = 0x6000,
    hud_texture_at = 0x6400,
    top_list_at = 0x7000,
};

typedef struct {
    uint32_t frames, count;
    TouchviewElement elements[TOUCHVIEW_ELEMENT_LIMIT];
} Step;

static tg_handle fs;
static Step steps[step_limit];
static uint32_t step_count;
static char schedule_text[schedule_limit];

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* A number at *i (hex or decimal) after spaces; 0 at the line's end. */
static int number(uint32_t* i, uint32_t got, int hex, uint32_t* out) {
    while (*i < got && schedule_text[*i] == ' ') (*i)++;
    if (*i >= got || schedule_text[*i] == '\n' || schedule_text[*i] == '\r') return 0;
    uint32_t v = 0;
    int digits = 0;
    for (; *i < got; (*i)++, digits++) {
        const int d = hex ? hex_digit(schedule_text[*i])
                          : (schedule_text[*i] >= '0' && schedule_text[*i] <= '9' ? schedule_text[*i] - '0' : -1);
        if (d < 0) break;
        v = v * (hex ? 16u : 10u) + (uint32_t)d;
    }
    if (!digits) fail("schedule number", *i);
    *out = v;
    return 1;
}

static void read_schedule(void) {
    tg_handle file = 0;
    int32_t result = tg_fs_open_file_directly(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(),
                                              tg_fs_ascii_path("/touchview.txt"), TG_FS_OPEN_READ, &file);
    if (result) fail("schedule", (uint32_t)result);
    uint32_t got = 0, i = 0;
    tg_fs_read(file, 0, schedule_text, sizeof schedule_text - 1, &got);
    tg_fs_close(file);
    while (i < got && step_count < step_limit) {
        while (i < got && (schedule_text[i] == ' ' || schedule_text[i] == '\n' || schedule_text[i] == '\r')) i++;
        if (i >= got) break;
        Step* s = &steps[step_count];
        if (!number(&i, got, 0, &s->frames) || !s->frames) fail("schedule frames", step_count);
        while (s->count < TOUCHVIEW_ELEMENT_LIMIT) {
            TouchviewElement* e = &s->elements[s->count];
            if (!number(&i, got, 1, &e->signature)) break;
            if (!number(&i, got, 0, &e->x0) || !number(&i, got, 0, &e->y0) || !number(&i, got, 0, &e->x1) ||
                !number(&i, got, 0, &e->y1) || e->x1 <= e->x0 || e->y1 <= e->y0 || e->x1 > 320 || e->y1 > 240)
                fail("schedule box", step_count << 8 | s->count);
            s->count++;
        }
        while (i < got && schedule_text[i] != '\n') i++;
        step_count++;
    }
    if (!step_count) fail("schedule", 0);
}

/* One frame: the top screen filled, its HUD piece drawn and the top
   transferred, the touch screen's boxes and its transfer; then both frame
   buffers handed to the next VBlank, which it waits for. */
static void draw_frame(tg_handle gsp, tg_handle event, uint32_t thread, uint32_t top_list, uint32_t top_list_bytes,
                       uint32_t list, uint32_t list_bytes, uint32_t frame) {
    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    const uint32_t commands[5][8] = {
        {2, SCREENS_TOP_VA, SCREENS_TOP_FILL, SCREENS_TOP_VA + SCREENS_TOP_BYTES, SCREENS_BOTTOM_VA,
         SCREENS_BOTTOM_FILL, SCREENS_BOTTOM_VA + SCREENS_BOTTOM_BYTES,
         screens_fill_32_bits_started | screens_fill_32_bits_started << 16},
        {1, top_list, top_list_bytes, 0, 0, 0, 0, 0},
        {3, SCREENS_TOP_VA, SCREENS_TOP_FB_VA, TRI_WIDTH | SCREENS_TOP_HEIGHT << 16,
         TRI_WIDTH | SCREENS_TOP_HEIGHT << 16, rgb8 << 12, 0, 0},
        {1, list, list_bytes, 0, 0, 0, 0, 0},
        {3, SCREENS_BOTTOM_VA, SCREENS_BOTTOM_FB_VA, TRI_WIDTH | SCREENS_BOTTOM_HEIGHT << 16,
         TRI_WIDTH | SCREENS_BOTTOM_HEIGHT << 16, rgb8 << 12, 0, 0},
    };
    uint32_t i;
    for (i = 0; i < 5; i++)
        if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", frame << 8 | i);
    tg_command_buffer()[0] = gsp_trigger;
    const uint32_t triggered = request(gsp);
    if (triggered) fail("trigger", triggered);
    wait_interrupts(event, thread, irq_transfer, 2, "transfers");
    set_frame_buffer(thread, 0, SCREENS_TOP_FB_VA, TRI_WIDTH * 3);
    set_frame_buffer(thread, 1, SCREENS_BOTTOM_FB_VA, TRI_WIDTH * 3);
    wait_interrupts(event, thread, irq_vblank_top, 1, "vblank");
}

/* The top frame buffer's bytes at the step's place in "/frames.bin". */
static void save_frame(uint32_t step) {
    const uint32_t bytes = TRI_WIDTH * SCREENS_TOP_HEIGHT * 3u;
    tg_handle save = 0;
    uint64_t archive = 0;
    int32_t result = tg_fs_open_archive(fs, TG_FS_ARCHIVE_SAVEDATA, tg_fs_empty_path(), &archive);
    if (result) fail("save archive", (uint32_t)result);
    result = tg_fs_open_file(fs, archive, tg_fs_ascii_path("/frames.bin"),
                             TG_FS_OPEN_READ | TG_FS_OPEN_WRITE | TG_FS_OPEN_CREATE, &save);
    if (result) fail("save file", (uint32_t)result);
    uint32_t written = 0;
    result = tg_fs_write(save, (uint64_t)step * bytes, (const void*)SCREENS_TOP_FB_VA, bytes, &written);
    if (result || written != bytes) fail("write", result ? (uint32_t)result : written);
    tg_fs_close(save);
    tg_fs_close_archive(fs, archive);
}

static uint32_t hid_word(uint32_t offset) {
    return *(volatile uint32_t*)(hid_at + offset);
}

static uint16_t hid_half(uint32_t offset) {
    return *(volatile uint16_t*)(hid_at + offset);
}

static char* decimal(char* out, uint32_t value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) *out++ = digits[--n];
    *out = 0;
    return out;
}

static void hid_start(void) {
    tg_handle hid = 0;
    int32_t result = tg_srv_get_service_handle(&hid, "hid:USER");
    if (result) fail("hid service", (uint32_t)result);
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = hid_get_ipc_handles;
    result = tg_send_sync_request(hid);
    if (result || cmd[1]) fail("hid handles", result ? (uint32_t)result : cmd[1]);
    result = tg_map_memory_block(cmd[3], hid_at, 1, 0x10000000);
    if (result) fail("hid map", (uint32_t)result);
}

/* The newest pad word and touch, printed when they change. */
static void read_input(uint32_t* last_word, uint32_t* last_touch) {
    const uint32_t i = hid_word(pad_index) & 7, j = hid_word(touch_index) & 7;
    const uint32_t word = hid_word(pad_entries + i * pad_entry_bytes);
    const uint32_t t = touch_entries + j * touch_entry_bytes;
    const uint32_t touch = hid_word(t + 4) ? (uint32_t)hid_half(t) | (uint32_t)hid_half(t + 2) << 16 : 0xFFFFFFFEu;
    char line[64];
    if (word != *last_word) {
        say_hex("pad ", word);
        *last_word = word;
    }
    if (touch != *last_touch) {
        if (touch == 0xFFFFFFFEu) {
            say("touch none");
        } else {
            char* p = decimal(tg_append(line, "touch "), touch & 0xFFFF);
            decimal(tg_append(p, " "), touch >> 16);
            say(line);
        }
        *last_touch = touch;
    }
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    result = tg_fs_init(&fs);
    if (result) fail("fs", (uint32_t)result);
    read_schedule();
    hid_start();

    tg_handle gsp = 0, event = 0;
    uint32_t linear = 0;
    const uint32_t thread = screens_gpu_start(&gsp, &event, &linear, touchview_linear_size);
    uint32_t s, e;
    for (s = 0; s < step_count; s++)
        for (e = 0; e < steps[s].count; e++) {
            touchview_make_vertices((float*)(linear + vertices_at + vertex_room * s + 160 * e), &steps[s].elements[e]);
            screens_make_texture((uint32_t*)(linear + textures_at + texture_room * s + 256 * e),
                                 steps[s].elements[e].signature);
        }
    touchview_make_hud_vertices((float*)(linear + hud_vertices_at));
    screens_make_texture((uint32_t*)(linear + hud_texture_at), TOUCHVIEW_HUD_SIGNATURE);
    const uint32_t top_list_bytes =
        touchview_build_list((uint32_t*)(linear + top_list_at), 1, linear + hud_vertices_at + SCREENS_LINEAR_PA_OFFSET,
                             linear + hud_texture_at + SCREENS_LINEAR_PA_OFFSET, 1);
    flush(gsp, linear, touchview_linear_size);
    say("ready");

    uint32_t frame = 0, last_word = 0xFFFFFFFFu, last_touch = 0xFFFFFFFFu;
    for (s = 0; s < step_count; s++) {
        char line[32];
        decimal(tg_append(line, "step "), s);
        say(line);
        uint32_t f;
        for (f = 0; f < steps[s].frames; f++, frame++) {
            const uint32_t list = linear + list_at + list_room * (frame & 1);
            const uint32_t list_bytes = touchview_build_list(
                (uint32_t*)list, 0, linear + vertices_at + vertex_room * s + SCREENS_LINEAR_PA_OFFSET,
                linear + textures_at + texture_room * s + SCREENS_LINEAR_PA_OFFSET, steps[s].count);
            flush(gsp, list, list_bytes);
            draw_frame(gsp, event, thread, linear + top_list_at, top_list_bytes, list, list_bytes, frame);
            read_input(&last_word, &last_touch);
        }
        save_frame(s);
    }
    say("done");
    return 0;
}
