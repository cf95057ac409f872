/* The audio processor as a game drives it: it connects to the service
   manager and dsp::DSP, takes the semaphore event, registers its own event
   for the audio pipe's interrupt, loads the firmware, makes sure nothing
   comes before the pipe runs, starts the pipe, reads the firmware's table of
   structures through it and turns two of them into its own addresses, puts a
   mixer and effects configuration into the first shared region, then for a
   second takes every frame's interrupt and hands the DSP the other region,
   stops the pipe and makes sure nothing comes after. Last it looks at what the
   DSP left: the configuration taken (its dirty word cleared) and every
   source's status in both regions written as idle.

   Each step prints "tone: ..." as it ends, the last "tone: done"; a step that
   fails prints "tone: <step> failed <result>" and stops with svcBreak. */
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
    second_ns = 1000000000,
    region_stride = 0x20000, /* from region 0 to region 1 */
    statuses = 0xD00,
    status_bytes = 24 * 12,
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

    write_pipe(dsp, 0);
    result = tg_wait_synchronization1(event, second_ns);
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
    *half_word(counter) = 1;
    *half_word(counter + region_stride) = 0;

    /* A second of frames: each interrupt hands the DSP the other region. */
    uint32_t interrupts = 0, newest = 0;
    uint16_t count = 1;
    uint64_t first = 0;
    for (;;) {
        result = tg_wait_synchronization1(event, second_ns);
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
    result = tg_wait_synchronization1(event, second_ns);
    if (result) fail("stop interrupt", (uint32_t)result);
    result = tg_wait_synchronization1(event, quiet_ns);
    if ((uint32_t)result != timeout_result) fail("quiet after", (uint32_t)result);
    say("no interrupt after the pipe stopped");

    if (*word(config + cfg_dirty)) fail("configuration", *word(config + cfg_dirty));
    say("the DSP took the configuration");
    for (uint32_t r = 0; r < 2; r++)
        if (!zeros(region0 + r * region_stride + statuses, status_bytes)) fail("statuses", r);
    say("every source idle in both regions");
    say_hex("interrupts ", interrupts);
    say("done");
    return 0;
}
