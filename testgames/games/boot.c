/* The first boot: what a game does when it starts, one step after the other.
   It connects to the service manager, opens the file service and reads a
   file out of its RomFS (finding it through the RomFS's own hash tables),
   asks the system configuration for the language, starts a second thread
   that checksums the file and signals an event, waits for that event, writes
   what it found into a save file and ends the process itself.

   The save file "/boot.txt" in the save-data archive holds one line a step:
     boot 1
     romfs data/greeting.txt <size in hex> <the file's first line>
     language <the language byte in hex>
     worker <FNV-1a of the file in hex>
   Each step prints "boot: ..." as it ends; a step that fails prints
   "boot: <step> failed <result>" and stops the program with svcBreak. */
#include "tg.h"

enum {
    cfg_get_config_info_blk2 = 0x00010082,
    cfg_block_language = 0x000A0002,
    one_shot = 0,
    worker_priority = 0x31,
    default_processor = -2,
};

static void __attribute__((noreturn)) fail(const char* step, uint32_t result) {
    char line[80];
    char* end = tg_append(tg_append(tg_append(line, "boot: "), step), " failed ");
    tg_hex32(end, result);
    tg_print(line);
    tg_break(0);
}

/* A request's own result, else the reply's. */
static uint32_t request(tg_handle session) {
    int32_t sent = tg_send_sync_request(session);
    return sent ? (uint32_t)sent : tg_command_buffer()[1];
}

static void say(const char* a, const char* b) {
    char line[120];
    tg_append(tg_append(tg_append(line, "boot: "), a), b);
    tg_print(line);
}

static tg_handle fs;

#include "romfs_find.h"

static uint8_t greeting[256];
static uint32_t greeting_size;

static void read_romfs_file(void) {
    romfs_open(fs);
    const uint32_t* h = romfs.header;
    uint32_t dir = romfs_find(romfs.dir_hash, h[2], romfs.dir_meta, h[4], 5, 0, "data");
    if (dir == ROMFS_NONE) fail("RomFS folder data", dir);
    uint32_t file = romfs_find(romfs.file_hash, h[6], romfs.file_meta, h[8], 7, dir, "greeting.txt");
    if (file == ROMFS_NONE) fail("RomFS file data/greeting.txt", file);
    const uint32_t* e = romfs.file_meta + file / 4;
    if (e[3] || e[5]) fail("RomFS file size", e[5]);
    greeting_size = e[4];
    romfs_read(h[9] + e[2], greeting, greeting_size, sizeof greeting - 1, "RomFS data/greeting.txt");
    int32_t result = tg_fs_close(romfs.file);
    if (result) fail("RomFS close", (uint32_t)result);

    char size[9];
    tg_hex32(size, greeting_size);
    say("romfs data/greeting.txt ", size);
}

/* ---- The system's language */

static uint8_t language;

static void read_language(void) {
    tg_handle cfg = 0;
    int32_t result = tg_srv_get_service_handle(&cfg, "cfg:u");
    if (result) fail("srv cfg:u", (uint32_t)result);
    static uint8_t block[4];
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = cfg_get_config_info_blk2;
    cmd[1] = 1;
    cmd[2] = cfg_block_language;
    cmd[3] = 1 << 4 | 0xC;
    cmd[4] = (uint32_t)(uintptr_t)block;
    uint32_t r = request(cfg);
    if (r) fail("cfg GetConfigInfoBlk2 (language)", r);
    language = block[0];
    tg_close_handle(cfg);
    char text[9];
    tg_hex32(text, language);
    say("language ", text);
}

/* ---- The second thread */

static uint8_t worker_stack[0x1000] __attribute__((aligned(8)));
static tg_handle worker_done;
static volatile uint32_t worker_sum;

static void worker(uint32_t size) {
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < size; i++) hash = (hash ^ greeting[i]) * 16777619u;
    worker_sum = hash;
    tg_signal_event(worker_done);
    tg_exit_thread();
}

static void run_worker(void) {
    int32_t result = tg_create_event(&worker_done, one_shot);
    if (result) fail("CreateEvent", (uint32_t)result);
    tg_handle thread = 0;
    result = tg_create_thread(&thread, worker, greeting_size, worker_stack + sizeof worker_stack, worker_priority,
                              default_processor);
    if (result) fail("CreateThread", (uint32_t)result);
    result = tg_wait_synchronization1(worker_done, -1);
    if (result) fail("WaitSynchronization1 (the worker's event)", (uint32_t)result);
    tg_close_handle(thread);
    char text[9];
    tg_hex32(text, worker_sum);
    say("worker ", text);
}

/* ---- The save file */

static char save[512];

static void write_save(void) {
    char* end = tg_append(save, "boot 1\nromfs data/greeting.txt ");
    end = tg_hex32(end, greeting_size);
    end = tg_append(end, " ");
    for (uint32_t i = 0; i < greeting_size && greeting[i] != '\n'; i++) *end++ = (char)greeting[i];
    end = tg_hex32(tg_append(end, "\nlanguage "), language);
    end = tg_hex32(tg_append(end, "\nworker "), worker_sum);
    end = tg_append(end, "\n");
    uint32_t size = (uint32_t)(end - save);

    uint64_t archive = 0;
    int32_t result = tg_fs_open_archive(fs, TG_FS_ARCHIVE_SAVEDATA, tg_fs_empty_path(), &archive);
    if (result) fail("fs OpenArchive (save data)", (uint32_t)result);
    tg_handle file = 0;
    result = tg_fs_open_file(fs, archive, tg_fs_ascii_path("/boot.txt"),
                             TG_FS_OPEN_READ | TG_FS_OPEN_WRITE | TG_FS_OPEN_CREATE, &file);
    if (result) fail("fs OpenFile /boot.txt", (uint32_t)result);
    uint32_t put = 0;
    result = tg_fs_write(file, 0, save, size, &put);
    if (result) fail("write /boot.txt", (uint32_t)result);
    if (put != size) fail("write /boot.txt (bytes)", put);
    result = tg_fs_close(file);
    if (result) fail("close /boot.txt", (uint32_t)result);
    result = tg_fs_close_archive(fs, archive);
    if (result) fail("fs CloseArchive", (uint32_t)result);
    say("saved /boot.txt", "");
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    result = tg_fs_init(&fs);
    if (result) fail("fs:USER", (uint32_t)result);
    say("services", "");

    read_romfs_file();
    read_language();
    run_worker();
    write_save();
    say("done", "");
    tg_exit_process();
}
