/* A game for the game view's screen state: each frame it fills the top
   screen with one colour (SCREENS_TOP_R, G, B) and draws on the touch screen
   one small textured quad, whose texture's signature it chooses, then
   transfers both screens.

   The signature is the one the command processor computes over a texture
   (FNV-1a word by word, from a start made of the texture's size and
   format): the game fills its 8 x 8 RGBA8 texture with a pattern and picks
   the last word so that the signature comes out as asked.

   Its schedule is "/screens.txt" on its SD card: one step a line,
   "<signature in hex> <frames> [<RomFS path>]". At the start of a step it
   reads the RomFS file whole, if the line names one, and prints
   "screens: read <path> <size>" (hex), then "screens: key <signature>", and
   draws that many frames (one a VBlank) with the signature; after the last
   step it prints "screens: done" and returns.

   Each step prints "screens: ..."; a step that fails prints
   "screens: <step> failed <result>" and stops with svcBreak. */
#define GSP_GAME "screens: "
#include "gsp_client.h"
#include "gx_enqueue.h"
#include "screens_draw.h"
#include "screens_scene.h"
#include "tg.h"
#include "triangle_scene.h"

static tg_handle fs;

#include "romfs_find.h"

enum {
    step_limit = 8,
    path_limit = 96,
    file_limit = 0x1000,
    schedule_limit = 1024,
    /* The linear memory: the vertices, two list buffers, a texture a step,
       each on a page of its own. */
    screens_linear_size = 0x10000,
    vertices_at = 0x0000,
    list_at = 0x1000,
    list_room = 0x1000,
    textures_at = 0x4000,
    texture_room = 0x1000,
};

typedef struct {
    uint32_t signature, frames;
    char path[path_limit];
} Step;

static Step steps[step_limit];
static uint32_t step_count;
static char schedule_text[schedule_limit];
static uint8_t file_bytes[file_limit];

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static void read_schedule(void) {
    tg_handle file = 0;
    int32_t result = tg_fs_open_file_directly(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(),
                                              tg_fs_ascii_path("/screens.txt"), TG_FS_OPEN_READ, &file);
    if (result) fail("schedule", (uint32_t)result);
    uint32_t got = 0, i = 0;
    tg_fs_read(file, 0, schedule_text, sizeof schedule_text - 1, &got);
    tg_fs_close(file);
    while (i < got && step_count < step_limit) {
        Step* s = &steps[step_count];
        while (i < got && (schedule_text[i] == ' ' || schedule_text[i] == '\n' || schedule_text[i] == '\r')) i++;
        if (i >= got) break;
        for (; i < got && hex_digit(schedule_text[i]) >= 0; i++)
            s->signature = s->signature << 4 | (uint32_t)hex_digit(schedule_text[i]);
        while (i < got && schedule_text[i] == ' ') i++;
        for (; i < got && schedule_text[i] >= '0' && schedule_text[i] <= '9'; i++)
            s->frames = s->frames * 10 + (uint32_t)(schedule_text[i] - '0');
        while (i < got && schedule_text[i] == ' ') i++;
        uint32_t n = 0;
        for (; i < got && schedule_text[i] != '\n' && schedule_text[i] != '\r' && schedule_text[i] != ' '; i++)
            if (n + 1 < path_limit) s->path[n++] = schedule_text[i];
        s->path[n] = 0;
        while (i < got && schedule_text[i] != '\n') i++;
        if (!s->signature || !s->frames) fail("schedule line", step_count);
        step_count++;
    }
    if (!step_count) fail("schedule", 0);
}

/* Finds the RomFS file by its path, folder by folder, and reads it whole
   in one read, as the game reads a stage file. */
static void read_romfs_file(const char* path) {
    const uint32_t* h = romfs.header;
    uint32_t parent = 0, at = 0;
    char name[path_limit];
    for (;;) {
        uint32_t n = 0;
        while (path[at] && path[at] != '/') name[n++] = path[at++];
        name[n] = 0;
        if (!path[at]) break;
        at++;
        parent = romfs_find(romfs.dir_hash, h[2], romfs.dir_meta, h[4], 5, parent, name);
        if (parent == ROMFS_NONE) fail("RomFS folder", at);
    }
    const uint32_t file = romfs_find(romfs.file_hash, h[6], romfs.file_meta, h[8], 7, parent, name);
    if (file == ROMFS_NONE) fail("RomFS file", at);
    const uint32_t* e = romfs.file_meta + file / 4;
    if (e[3] || e[5]) fail("RomFS file size", e[5]);
    romfs_read(h[9] + e[2], file_bytes, e[4], sizeof file_bytes, "RomFS read");
    char line[path_limit + 32];
    tg_hex32(tg_append(tg_append(tg_append(line, "read "), path), " "), e[4]);
    say(line);
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    result = tg_fs_init(&fs);
    if (result) fail("fs", (uint32_t)result);
    read_schedule();
    romfs_open(fs);

    tg_handle gsp = 0, event = 0;
    uint32_t linear = 0;
    const uint32_t thread = screens_gpu_start(&gsp, &event, &linear, screens_linear_size);
    screens_make_vertices((float*)(linear + vertices_at));
    uint32_t s;
    for (s = 0; s < step_count; s++)
        screens_make_texture((uint32_t*)(linear + textures_at + texture_room * s), steps[s].signature);
    flush(gsp, linear, screens_linear_size);
    say("ready");

    uint32_t frame = 0;
    for (s = 0; s < step_count; s++) {
        if (steps[s].path[0]) read_romfs_file(steps[s].path);
        say_hex("key ", steps[s].signature);
        uint32_t f;
        for (f = 0; f < steps[s].frames; f++, frame++) {
            const uint32_t list = linear + list_at + list_room * (frame & 1);
            const uint32_t list_bytes =
                screens_build_list((uint32_t*)list, linear + vertices_at + SCREENS_LINEAR_PA_OFFSET,
                                   linear + textures_at + texture_room * s + SCREENS_LINEAR_PA_OFFSET);
            flush(gsp, list, list_bytes);
            screens_draw_frame(gsp, event, thread, list, list_bytes, frame);
        }
    }
    say("done");
    return 0;
}
