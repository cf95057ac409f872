/* A game for the input path: it asks hid:USER for its shared memory and
   events, maps the memory and, at each signal of the pad event (once a
   frame), reads the newest entry of the pad ring and of the touch ring
   through their index words, as a game does. When they change it prints
   "pad: <word>" (hex) and "touch: <x> <y>" or "touch: none" (decimal).

   It runs for the seconds given in "/pad-seconds.txt" on its SD card (10
   without it), then prints "pad: seen <words ORed> <passes>" (hex), writes
   every line it printed into its save file "/pad.txt" and returns.

   Each step prints "pad: ..."; a step that fails prints
   "pad: <step> failed <result>" and stops with svcBreak. */
#include "tg.h"

enum {
    hid_get_ipc_handles = 0x000A0000,
    hid_at = 0x10000000,
    pad_index = 0x10,
    pad_entries = 0x28,
    pad_entry_bytes = 16,
    touch_index = 0xB8,
    touch_entries = 0xC8,
    touch_entry_bytes = 8,
    ticks_a_second = 268111856,
    wait_timed_out = 0x09401BFE,
    default_seconds = 10,
    record_limit = 8192,
};

static tg_handle fs;
static uint64_t save_archive;
static char record[record_limit];
static uint32_t recorded;

static void say(const char* text) {
    char line[100];
    tg_append(tg_append(line, "pad: "), text);
    tg_print(line);
    uint32_t n = (uint32_t)tg_strlen(line);
    if (recorded + n + 1 <= record_limit) {
        memcpy(record + recorded, line, n);
        record[recorded + n] = '\n';
        recorded += n + 1;
    }
}

static void __attribute__((noreturn)) fail(const char* step, uint32_t result) {
    char line[80];
    tg_hex32(tg_append(tg_append(line, step), " failed "), result);
    say(line);
    tg_break(0);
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

static uint32_t seconds_to_run(void) {
    tg_handle file = 0;
    if (tg_fs_open_file_directly(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(), tg_fs_ascii_path("/pad-seconds.txt"),
                                 TG_FS_OPEN_READ, &file))
        return default_seconds;
    char text[16] = {0};
    uint32_t got = 0, seconds = 0, i;
    tg_fs_read(file, 0, text, sizeof text - 1, &got);
    tg_fs_close(file);
    for (i = 0; i < got && text[i] >= '0' && text[i] <= '9'; i++) seconds = seconds * 10 + (uint32_t)(text[i] - '0');
    return seconds ? seconds : default_seconds;
}

static void write_record(void) {
    tg_handle file = 0;
    int32_t result =
        tg_fs_open_file(fs, save_archive, tg_fs_ascii_path("/pad.txt"), TG_FS_OPEN_WRITE | TG_FS_OPEN_CREATE, &file);
    if (result) fail("save open", (uint32_t)result);
    uint32_t done = 0;
    result = tg_fs_write(file, 0, record, recorded, &done);
    if (result || done != recorded) fail("save write", (uint32_t)result);
    tg_fs_close(file);
}

static uint32_t word_at(uint32_t offset) {
    return *(volatile uint32_t*)(hid_at + offset);
}

static uint16_t half_at(uint32_t offset) {
    return *(volatile uint16_t*)(hid_at + offset);
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    result = tg_fs_init(&fs);
    if (result) fail("fs", (uint32_t)result);
    result = tg_fs_open_archive(fs, TG_FS_ARCHIVE_SAVEDATA, tg_fs_empty_path(), &save_archive);
    if (result) fail("save archive", (uint32_t)result);
    const uint32_t seconds = seconds_to_run();

    tg_handle hid = 0;
    result = tg_srv_get_service_handle(&hid, "hid:USER");
    if (result) fail("service", (uint32_t)result);
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = hid_get_ipc_handles;
    result = tg_send_sync_request(hid);
    if (result || cmd[1]) fail("handles", result ? (uint32_t)result : cmd[1]);
    const tg_handle block = cmd[3], pad_event = cmd[4];
    result = tg_map_memory_block(block, hid_at, 1, 0x10000000);
    if (result) fail("map", (uint32_t)result);
    say("ready");

    const uint64_t start = tg_get_system_tick();
    const uint64_t end = start + (uint64_t)seconds * ticks_a_second;
    uint32_t last_word = 0xFFFFFFFFu, last_touch = 0xFFFFFFFFu, seen = 0, passes = 0;
    while (tg_get_system_tick() < end) {
        result = tg_wait_synchronization1(pad_event, 100000000);
        if (result == wait_timed_out) continue;
        if (result) fail("wait", (uint32_t)result);
        passes++;
        const uint32_t i = word_at(pad_index) & 7, j = word_at(touch_index) & 7;
        const uint32_t word = word_at(pad_entries + i * pad_entry_bytes);
        const uint32_t t = touch_entries + j * touch_entry_bytes;
        const uint32_t touch = word_at(t + 4) ? (uint32_t)half_at(t) | (uint32_t)half_at(t + 2) << 16 : 0xFFFFFFFEu;
        seen |= word;
        char line[64];
        if (word != last_word) {
            tg_hex32(line, word);
            say(line);
            last_word = word;
        }
        if (touch != last_touch) {
            if (touch == 0xFFFFFFFEu) {
                say("touch: none");
            } else {
                char* p = decimal(tg_append(line, "touch: "), touch & 0xFFFF);
                decimal(tg_append(p, " "), touch >> 16);
                say(line);
            }
            last_touch = touch;
        }
    }
    char line[64];
    tg_hex32(tg_append(tg_hex32(tg_append(line, "seen "), seen), " "), passes);
    say(line);
    write_record();
    say("done");
    return 0;
}
