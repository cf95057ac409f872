/* The audio processor as a game drives it: it connects to the service
   manager and dsp::DSP, takes the semaphore event, registers its own event
   for the audio pipe's interrupt, loads the firmware, makes sure nothing
   comes before the pipe runs, starts the pipe, reads the firmware's table of
   structures through it and turns them into its own addresses, puts a mixer
   and effects configuration into the first shared region with two sources:
   source 0 loops a 1000 Hz PCM16 sine that the game writes into linear
   memory (amplitude 12000, 125 periods in 4091 samples) to the left at gain
   0.5, source 1 loops the DSP-ADPCM buffer that it reads from
   "/tone-adpcm.bin" on its SD card (the sample count as a u32, the history
   yn1 and yn2, 16 coefficients, then the frames) to the right at gain 0.5.
   Then for a second it takes every frame's interrupt and hands the DSP the
   other region, stops the pipe and makes sure nothing comes after. Last it
   looks at what the DSP left: the configuration taken (its dirty words
   cleared) and the sources' statuses in both regions: 0 and 1 playing their
   buffers, every other one idle.

   Each step prints "tone: ..." as it ends, the last "tone: done"; a step that
   fails prints "tone: <step> failed <result>" and stops with svcBreak.

   Built with TONE_MUSIC (tone_music.c, the tone-music test game) it plays a
   music track instead: the stereo DSP-ADPCM BCWAV "music.bcwav" at the root
   of its RomFS (at the DSP's own rate), found through the RomFS tables and
   its own block references, channel 0 on source 0 to the left and channel 1
   on source 1 to the right, both looping the whole track; the rest is the
   same. */
#include "tg.h"

enum {
    dsp_convert_process_address = 0x000C0040,
    dsp_write_process_pipe = 0x000D0082,
    dsp_read_pipe_if_possible = 0x001000C0,
    dsp_load_component = 0x001100C2,
    dsp_register_interrupt_events = 0x00150082,
    dsp_get_semaphore_event_handle = 0x00160000,
    audio_pipe = 2,
    pipe_interrupt = 2,
    one_shot = 0,
    timeout_result = 0x09401BFE,
    quiet_ns = 50000000, /* 50 ms without an interrupt: none is coming */
    ticks_a_second = 268111856,
    region_stride = 0x20000, /* from region 0 to region 1 */
    statuses = 0xD00,
    status_bytes = 24 * 12,
    linear_commit = 0x10003, /* ControlMemory: commit linear memory */
    linear_bytes = 0x10000,
    adpcm_at = 0x4000, /* in the linear memory, after the PCM buffer */
    adpcm_header = 40,
    tone_samples = 4091,
    tone_amplitude = 12000,
    one = 0x3F800000, /* 1.0f */
    half = 0x3F000000,
};

/* The configuration's fields and dirty bits. */
enum {
    cfg_dirty = 0x00,
    cfg_master = 0x04,
    cfg_aux_a = 0x08,
    cfg_aux_b = 0x0C,
    cfg_delay_a = 0x2C,
    cfg_reverb_b = 0x88,
    dirty_master = 1u << 16,
    dirty_aux_a = 1u << 24,
    dirty_aux_b = 1u << 25,
    dirty_delay_a = 1u << 10,
    dirty_reverb_b = 1u << 13,
};

/* A source's configuration (offsets in its record) and dirty bits. */
enum {
    src_bytes = 0xC0,
    src_dirty = 0x00,
    src_gain0 = 0x04,
    src_rate = 0x34,
    src_enable = 0xA0,
    src_address = 0xAC,
    src_length = 0xB0,
    src_format = 0xB4,
    src_history = 0xB8,
    src_flags = 0xBC,
    src_id = 0xBE,
    src_dirty_format = 1u << 0,
    src_dirty_coefs = 1u << 2,
    src_dirty_enable = 1u << 16,
    src_dirty_rate = 1u << 18,
    src_dirty_gain0 = 1u << 25,
    src_dirty_reset = 1u << 29,
    src_dirty_embedded = 1u << 30,
    pcm16 = 1,
    adpcm = 2,
    mono = 1,
    looping = 2,
    history_valid = 1,
    pcm_id = 7,
    adpcm_id = 9,
};

static uint8_t pipe_state[4] __attribute__((aligned(4)));
static uint16_t pipe_words[16] __attribute__((aligned(4)));
static uint8_t component[64] __attribute__((aligned(4)));

static void __attribute__((noreturn)) fail(const char* step, uint32_t result) {
    char line[80];
    char* end = tg_append(tg_append(tg_append(line, "tone: "), step), " failed ");
    tg_hex32(end, result);
    tg_print(line);
    tg_break(0);
}

static void say(const char* text) {
    char line[100];
    tg_append(tg_append(line, "tone: "), text);
    tg_print(line);
}

static void say_hex(const char* text, uint32_t value) {
    char line[100];
    tg_hex32(tg_append(tg_append(line, "tone: "), text), value);
    tg_print(line);
}

/* A request's own result, else the reply's. */
static uint32_t request(tg_handle session) {
    int32_t sent = tg_send_sync_request(session);
    return sent ? (uint32_t)sent : tg_command_buffer()[1];
}

static volatile uint32_t* word(uint32_t address) {
    return (volatile uint32_t*)address;
}
static volatile uint16_t* half_word(uint32_t address) {
    return (volatile uint16_t*)address;
}

static void write_pipe(tg_handle dsp, uint8_t state) {
    pipe_state[0] = state;
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = dsp_write_process_pipe;
    cmd[1] = audio_pipe;
    cmd[2] = sizeof pipe_state;
    cmd[3] = sizeof pipe_state << 14 | 1 << 10 | 2;
    cmd[4] = (uint32_t)pipe_state;
    uint32_t result = request(dsp);
    if (result) fail("pipe", result);
}

static uint32_t convert(tg_handle dsp, uint32_t dsp_address) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = dsp_convert_process_address;
    cmd[1] = dsp_address;
    uint32_t result = request(dsp);
    if (result) fail("convert", result);
    return cmd[2];
}

/* A 32-bit field in the DSP's order: the high half first. */
static void dsp_word(uint32_t address, uint32_t value) {
    *half_word(address) = (uint16_t)(value >> 16);
    *half_word(address + 2) = (uint16_t)value;
}

/* The physical address of linear memory, as the DSP takes it. */
static uint32_t physical(uint32_t linear) {
    return linear - 0x14000000 + 0x20000000;
}

#ifndef TONE_MUSIC
/* The PCM16 tone: a rotation by 2 pi 125 / 4091 a sample. */
static void write_tone(int16_t* out) {
    const double c = 0.9816279974805815, s = 0.1908048074925355;
    double x = 0, y = -1; /* sin, -cos of the phase */
    for (int n = 0; n < tone_samples; n++) {
        double v = tone_amplitude * x;
        out[n] = (int16_t)(v >= 0 ? v + 0.5 : v - 0.5);
        double nx = x * c - y * s;
        y = y * c + x * s;
        x = nx;
    }
}

/* The ADPCM buffer from the SD card into linear memory: its byte count. */
static uint32_t read_adpcm(uint8_t* into) {
    tg_handle fs = 0, file = 0;
    uint64_t sd = 0;
    uint32_t got = 0;
    int32_t r = tg_fs_init(&fs);
    if (!r) r = tg_fs_open_archive(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(), &sd);
    if (!r) r = tg_fs_open_file(fs, sd, tg_fs_ascii_path("/tone-adpcm.bin"), TG_FS_OPEN_READ, &file);
    if (!r) r = tg_fs_read(file, 0, into, linear_bytes - adpcm_at, &got);
    if (r) fail("adpcm file", (uint32_t)r);
    tg_fs_close(file);
    tg_fs_close_archive(fs, sd);
    if (got <= adpcm_header) fail("adpcm size", got);
    return got;
}

#endif

#ifdef TONE_MUSIC
#include "romfs_find.h"

enum { music_rate = 32728 };

/* The game's music.bcwav from its RomFS: its byte count. */
static uint32_t read_music(uint8_t* into, uint32_t room) {
    tg_handle fs = 0;
    int32_t r = tg_fs_init(&fs);
    if (r) fail("fs", (uint32_t)r);
    romfs_open(fs);
    const uint32_t* h = romfs.header;
    uint32_t file = romfs_find(romfs.file_hash, h[6], romfs.file_meta, h[8], 7, 0, "music.bcwav");
    if (file == ROMFS_NONE) fail("RomFS file music.bcwav", file);
    const uint32_t* e = romfs.file_meta + file / 4;
    if (e[3] || e[5]) fail("music.bcwav size", e[5]);
    romfs_read(h[9] + e[2], into, e[4], room, "RomFS music.bcwav");
    tg_fs_close(romfs.file);
    return e[4];
}

static uint32_t le32_at(const uint8_t* p, uint32_t at) {
    return (uint32_t)p[at] | (uint32_t)p[at + 1] << 8 | (uint32_t)p[at + 2] << 16 | (uint32_t)p[at + 3] << 24;
}
static uint16_t le16_at(const uint8_t* p, uint32_t at) {
    return (uint16_t)(p[at] | p[at + 1] << 8);
}
#endif

static void set_gain0(uint32_t src, uint32_t left, uint32_t right) {
    *word(src + src_gain0) = left;
    *word(src + src_gain0 + 4) = right;
    *word(src + src_gain0 + 8) = 0;
    *word(src + src_gain0 + 12) = 0;
}

/* Whether the bytes are all zero. */
static int zeros(uint32_t address, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i += 4)
        if (*word(address + i)) return 0;
    return 1;
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    tg_handle dsp = 0;
    result = tg_srv_get_service_handle(&dsp, "dsp::DSP");
    if (result) fail("service", (uint32_t)result);
    say("service");

    uint32_t* cmd = tg_command_buffer();
    cmd[0] = dsp_get_semaphore_event_handle;
    uint32_t got = request(dsp);
    if (got || !cmd[3]) fail("semaphore", got ? got : 0xFFFFFFFF);
    say("semaphore event");

    tg_handle event = 0;
    result = tg_create_event(&event, one_shot);
    if (result) fail("event", (uint32_t)result);
    cmd[0] = dsp_register_interrupt_events;
    cmd[1] = pipe_interrupt;
    cmd[2] = audio_pipe;
    cmd[3] = 0;
    cmd[4] = event;
    got = request(dsp);
    if (got) fail("register", got);
    say("registered");

    cmd[0] = dsp_load_component;
    cmd[1] = sizeof component;
    cmd[2] = 0xFF;
    cmd[3] = 0xFF;
    cmd[4] = sizeof component << 4 | 0xA;
    cmd[5] = (uint32_t)component;
    got = request(dsp);
    if (got || cmd[2] != 1) fail("load", got ? got : cmd[2]);
    say("loaded");

    result = tg_wait_synchronization1(event, quiet_ns);
    if ((uint32_t)result != timeout_result) fail("quiet before", (uint32_t)result);
    say("no interrupt before the pipe runs");

    /* Stale statuses, which the DSP's frames must overwrite. */
    const uint32_t region0 = convert(dsp, 0x8000);
    for (uint32_t r = 0; r < 2; r++) memset((void*)(region0 + r * region_stride + statuses), 0xFF, status_bytes);

    /* The interrupts that must come are waited for without a time limit
       (the DSP thread runs when the machine lets it); a run whose interrupt
       never comes is ended by whoever runs it. */
    write_pipe(dsp, 0);
    result = tg_wait_synchronization1(event, -1);
    if (result) fail("pipe interrupt", (uint32_t)result);
    cmd[0] = dsp_read_pipe_if_possible;
    cmd[1] = audio_pipe;
    cmd[2] = 0;
    cmd[3] = sizeof pipe_words;
    uint32_t* statics = tg_tls() + 0x180 / 4;
    statics[0] = sizeof pipe_words << 14 | 2;
    statics[1] = (uint32_t)pipe_words;
    got = request(dsp);
    if (got || cmd[2] != sizeof pipe_words || pipe_words[0] != 15) fail("read pipe", got ? got : cmd[2]);
    say_hex("pipe addresses ", pipe_words[0]);

    const uint32_t counter = convert(dsp, pipe_words[1]);
    const uint32_t sources = convert(dsp, pipe_words[2]);
    const uint32_t coefs = convert(dsp, pipe_words[4]);
    const uint32_t config = convert(dsp, pipe_words[5]);
    char line[100];
    char* end = tg_hex32(tg_append(line, "config at "), config);
    tg_hex32(tg_append(end, ", frame counter at "), counter);
    say(line);

    /* The mixer and the effects, in region 0, which the DSP reads as soon as
       its counter is the newer one. */
    *word(config + cfg_master) = one;
    *word(config + cfg_aux_a) = one;
    *word(config + cfg_aux_b) = half;
    *half_word(config + cfg_delay_a + 2) = 1;  /* on */
    *half_word(config + cfg_delay_a + 12) = 5; /* frames */
    *half_word(config + cfg_delay_a + 16) = 64;
    *half_word(config + cfg_reverb_b + 2) = 1;
    for (uint32_t l = 0; l < 5; l++) *half_word(config + cfg_reverb_b + 28 + 2 * l) = (uint16_t)(l + 1);
    *word(config + cfg_dirty) = dirty_master | dirty_aux_a | dirty_aux_b | dirty_delay_a | dirty_reverb_b;

    /* The two buffers, and the sources that play them. */
    uint32_t linear = 0;
    result = tg_control_memory(&linear, 0, 0, linear_bytes, linear_commit, 3);
    if (result) fail("linear memory", (uint32_t)result);
#ifdef TONE_MUSIC
    uint8_t* file = (uint8_t*)linear;
    const uint32_t bytes = read_music(file, linear_bytes);
    if (bytes < 0x120 || file[0] != 'C' || file[1] != 'W' || file[2] != 'A' || file[3] != 'V')
        fail("music.bcwav", bytes);
    const uint32_t info = le32_at(file, 0x18), data = le32_at(file, 0x24);
    if (info > bytes - 0xC0 || data > bytes - 0x20) fail("music.bcwav blocks", info);
    if (le32_at(file, info + 0x0C) != music_rate) fail("music.bcwav rate", le32_at(file, info + 0x0C));
    const uint32_t samples = le32_at(file, info + 0x14);
    const uint32_t table = info + 0x1C;
    if (le32_at(file, table) != 2) fail("music.bcwav channels", le32_at(file, table));
    say_hex("music.bcwav samples ", samples);

    uint32_t at[2], adpcm_info[2];
    for (uint32_t c = 0; c < 2; c++) {
        const uint32_t ch = table + le32_at(file, table + 4 + 8 * c + 4);
        if (ch > bytes - 16) fail("music.bcwav channel", c);
        at[c] = data + 8 + le32_at(file, ch + 4);
        adpcm_info[c] = ch + le32_at(file, ch + 12);
        if (adpcm_info[c] > bytes - 46 || at[c] > bytes || (samples + 13) / 14 * 8 > bytes - at[c])
            fail("music.bcwav channel", c);
    }
    say("buffers written");

    const uint32_t pcm_src = sources, adpcm_src = sources + src_bytes;
    for (uint32_t c = 0; c < 2; c++) {
        const uint32_t src = sources + c * src_bytes;
        for (uint32_t k = 0; k < 16; k++) *half_word(coefs + 32 * c + 2 * k) = le16_at(file, adpcm_info[c] + 2 * k);
        set_gain0(src, c ? 0 : half, c ? half : 0);
        *word(src + src_rate) = one;
        *(volatile uint8_t*)(src + src_enable) = 1;
        *half_word(src + src_format) = mono | adpcm << 2;
        dsp_word(src + src_address, physical(linear + at[c]));
        dsp_word(src + src_length, samples);
        *half_word(src + src_history) = le16_at(file, adpcm_info[c] + 34);
        *half_word(src + src_history + 2) = le16_at(file, adpcm_info[c] + 36);
        *half_word(src + src_flags) = looping | history_valid;
        *half_word(src + src_id) = c ? adpcm_id : pcm_id;
        *word(src + src_dirty) = src_dirty_reset | src_dirty_enable | src_dirty_gain0 | src_dirty_rate |
                                 src_dirty_format | src_dirty_embedded | src_dirty_coefs;
    }
#else
    write_tone((int16_t*)linear);
    uint8_t* file = (uint8_t*)(linear + adpcm_at);
    read_adpcm(file);
    const uint32_t adpcm_samples = *(uint32_t*)file;
    const uint16_t* file_half = (const uint16_t*)file;
    say("buffers written");

    const uint32_t pcm_src = sources;
    set_gain0(pcm_src, half, 0);
    *word(pcm_src + src_rate) = one;
    *(volatile uint8_t*)(pcm_src + src_enable) = 1;
    *half_word(pcm_src + src_format) = mono | pcm16 << 2;
    dsp_word(pcm_src + src_address, physical(linear));
    dsp_word(pcm_src + src_length, tone_samples);
    *half_word(pcm_src + src_flags) = looping;
    *half_word(pcm_src + src_id) = pcm_id;
    *word(pcm_src + src_dirty) =
        src_dirty_reset | src_dirty_enable | src_dirty_gain0 | src_dirty_rate | src_dirty_format | src_dirty_embedded;

    const uint32_t adpcm_src = sources + src_bytes;
    for (uint32_t k = 0; k < 16; k++) *half_word(coefs + 32 + 2 * k) = file_half[4 + k];
    set_gain0(adpcm_src, 0, half);
    *word(adpcm_src + src_rate) = one;
    *(volatile uint8_t*)(adpcm_src + src_enable) = 1;
    *half_word(adpcm_src + src_format) = mono | adpcm << 2;
    dsp_word(adpcm_src + src_address, physical((uint32_t)file + adpcm_header));
    dsp_word(adpcm_src + src_length, adpcm_samples);
    *half_word(adpcm_src + src_history) = file_half[2];
    *half_word(adpcm_src + src_history + 2) = file_half[3];
    *half_word(adpcm_src + src_flags) = looping | history_valid;
    *half_word(adpcm_src + src_id) = adpcm_id;
    *word(adpcm_src + src_dirty) = src_dirty_reset | src_dirty_enable | src_dirty_gain0 | src_dirty_rate |
                                   src_dirty_format | src_dirty_embedded | src_dirty_coefs;
#endif
    *half_word(counter) = 1;
    *half_word(counter + region_stride) = 0;

    /* A second of frames: each interrupt hands the DSP the other region. */
    uint32_t interrupts = 0, newest = 0;
    uint16_t count = 1;
    uint64_t first = 0;
    for (;;) {
        result = tg_wait_synchronization1(event, -1);
        if (result) fail("frame interrupt", (uint32_t)result);
        uint64_t now = tg_get_system_tick();
        if (!interrupts) first = now;
        interrupts++;
        newest ^= 1;
        *half_word(counter + newest * region_stride) = ++count;
        if (now - first >= ticks_a_second) break;
    }
    say("a second of frames");

    write_pipe(dsp, 1);
    result = tg_wait_synchronization1(event, -1);
    if (result) fail("stop interrupt", (uint32_t)result);
    result = tg_wait_synchronization1(event, quiet_ns);
    if ((uint32_t)result != timeout_result) fail("quiet after", (uint32_t)result);
    say("no interrupt after the pipe stopped");

    if (*word(config + cfg_dirty)) fail("configuration", *word(config + cfg_dirty));
    if (*word(pcm_src + src_dirty) || *word(adpcm_src + src_dirty)) fail("source configuration", *word(pcm_src));
    say("the DSP took the configuration");
    for (uint32_t r = 0; r < 2; r++) {
        const uint32_t status = region0 + r * region_stride + statuses;
        if (*(volatile uint8_t*)status != 1 || *half_word(status + 8) != pcm_id) fail("pcm status", r);
        if (*(volatile uint8_t*)(status + 12) != 1 || *half_word(status + 12 + 8) != adpcm_id) fail("adpcm status", r);
        if (!zeros(status + 2 * 12, status_bytes - 2 * 12)) fail("statuses", r);
    }
    say("sources 0 and 1 playing, every other one idle, in both regions");
    say_hex("interrupts ", interrupts);
    say("done");
    return 0;
}
