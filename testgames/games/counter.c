/* A game for the quick save: it counts the top screen's VBlanks in memory
   and, at every 60th (a second of play), reads the number in its save file
   "/counter.sav", prints "counter: frames <count> save <number>" (both in
   hex; "save none" before the file exists) and writes the count into the
   save file. A quick load takes the count and the save file back to the
   saved moment together; both run on from there.

   It registers with gsp::Gpu for its interrupts as the GPU games do and
   keeps its save archive open the whole time, as a game does. With
   "/counter-seconds.txt" on its SD card (a decimal number of seconds) it
   returns once its count reaches that many seconds of VBlanks; without it,
   it counts until it is told to end.

   Each step prints "counter: ..."; a step that fails prints
   "counter: <step> failed <result>" and stops with svcBreak. */
#define GSP_GAME "counter: "
#include "gsp_client.h"
#include "tg.h"

enum {
    frames_a_second = 60,
    none = 0xFFFFFFFFu,
    wait_timed_out = 0x09401BFE,
};

static volatile uint32_t frames;

static tg_handle fs;
static uint64_t save_archive;

static uint32_t seconds_to_run(void) {
    tg_handle file = 0;
    if (tg_fs_open_file_directly(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(), tg_fs_ascii_path("/counter-seconds.txt"),
                                 TG_FS_OPEN_READ, &file))
        return 0;
    char text[16] = {0};
    uint32_t got = 0, seconds = 0, i;
    tg_fs_read(file, 0, text, sizeof text - 1, &got);
    tg_fs_close(file);
    for (i = 0; i < got && text[i] >= '0' && text[i] <= '9'; i++) seconds = seconds * 10 + (uint32_t)(text[i] - '0');
    return seconds;
}

static uint32_t read_save(void) {
    tg_handle file = 0;
    if (tg_fs_open_file(fs, save_archive, tg_fs_ascii_path("/counter.sav"), TG_FS_OPEN_READ, &file)) return none;
    uint32_t value = none, got = 0;
    int32_t result = tg_fs_read(file, 0, &value, sizeof value, &got);
    tg_fs_close(file);
    if (result) fail("save read", (uint32_t)result);
    return got == sizeof value ? value : none;
}

static void write_save(uint32_t value) {
    tg_handle file = 0;
    int32_t result = tg_fs_open_file(fs, save_archive, tg_fs_ascii_path("/counter.sav"),
                                     TG_FS_OPEN_WRITE | TG_FS_OPEN_CREATE, &file);
    if (result) fail("save open", (uint32_t)result);
    uint32_t done = 0;
    result = tg_fs_write(file, 0, &value, sizeof value, &done);
    if (result || done != sizeof value) fail("save write", (uint32_t)result);
    tg_fs_close(file);
}

static void report(void) {
    const uint32_t saved = read_save();
    char line[80];
    char* end = tg_hex32(tg_append(line, "frames "), frames);
    if (saved == none)
        tg_append(end, " save none");
    else
        tg_hex32(tg_append(end, " save "), saved);
    say(line);
    write_save(frames);
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    result = tg_fs_init(&fs);
    if (result) fail("fs", (uint32_t)result);
    result = tg_fs_open_archive(fs, TG_FS_ARCHIVE_SAVEDATA, tg_fs_empty_path(), &save_archive);
    if (result) fail("save archive", (uint32_t)result);
    const uint32_t seconds = seconds_to_run();

    tg_handle gsp = 0;
    result = tg_srv_get_service_handle(&gsp, "gsp::Gpu");
    if (result) fail("service", (uint32_t)result);
    tg_handle event = 0;
    result = tg_create_event(&event, one_shot);
    if (result) fail("event", (uint32_t)result);
    uint32_t first = 0;
    tg_handle block = 0;
    const uint32_t thread = register_queue(gsp, event, &first, &block);
    result = tg_map_memory_block(block, shared_at, 3, 0x10000000);
    if (result) fail("map", (uint32_t)result);
    say("counting");

    for (;;) {
        /* The VBlanks stop while the machine is held (many saves in a row,
           a slow machine): a wait that times out just waits again. */
        result = tg_wait_synchronization1(event, 1000000000);
        if (result && (uint32_t)result != wait_timed_out) fail("vblank", (uint32_t)result);
        uint8_t ids[irq_ring];
        uint32_t n = take_interrupts(thread, ids, irq_ring), i;
        for (i = 0; i < n; i++) {
            if (ids[i] != irq_vblank_top) continue;
            frames = frames + 1;
            if (frames % frames_a_second == 0) report();
            if (seconds && frames >= seconds * frames_a_second) {
                say("done");
                return 0;
            }
        }
    }
}
