/* A game that asks for a name through the software keyboard, as a game does:
   it connects to APT:U, takes the lock, initialises (receiving the wake-up
   parameter), asks the keyboard applet for its shared block (a request
   parameter answered with the block's handle), writes the offered text
   "Tavian" into the block and starts the keyboard with a limit of 10 letters
   and two buttons. When the keyboard's reply parameter comes, it prints the
   text the block holds and whether it was confirmed:
   "name: "<text>" confirmed" or "name: "<text>" cancelled". It asks a second
   time, then prints "name: done" and returns.

   Each step prints "name: ..."; a step that fails prints
   "name: <step> failed <result>" and stops with svcBreak. */
#include "tg.h"

enum {
    apt_get_lock_handle = 0x00010040,
    apt_initialize = 0x00020080,
    apt_enable = 0x00030040,
    apt_send_parameter = 0x000C0104,
    apt_receive_parameter = 0x000D0080,
    apt_prepare_library_applet = 0x00180040,
    apt_start_library_applet = 0x001E0084,
    app_id = 0x300,
    keyboard_applet = 0x401,
    signal_request = 2,
    signal_response = 3,
    signal_wakeup_by_exit = 0xA,
    parameter_bytes = 0x400,
    /* The keyboard's record. */
    kb_buttons = 0x04,
    kb_max_length = 0x20,
    kb_initial_text = 0x120,
    kb_button = 0x138,
    kb_length = 0x148,
    letters = 10,
    wait_timed_out = 0x09401BFE,
    wait_seconds = 120,
};

/* Where the keyboard's block lies in the guest's address space: the applet
   manager hands the game the block it makes for the library applets. */
#define applet_block_address 0x1B400000u

static uint8_t parameter[parameter_bytes] __attribute__((aligned(4)));
static uint8_t received[parameter_bytes] __attribute__((aligned(4)));
static tg_handle apt, parameter_event;

static void say(const char* text) {
    char line[128];
    tg_append(tg_append(line, "name: "), text);
    tg_print(line);
}

static void __attribute__((noreturn)) fail(const char* step, uint32_t result) {
    char line[80];
    tg_hex32(tg_append(tg_append(line, step), " failed "), result);
    say(line);
    tg_break(0);
}

static void request(const char* step) {
    int32_t result = tg_send_sync_request(apt);
    uint32_t* cmd = tg_command_buffer();
    if (result || cmd[1]) fail(step, result ? (uint32_t)result : cmd[1]);
}

/* Waits for the next parameter and receives it into received: its signal,
   with the sender, the handle sent with it and its size. */
static uint32_t receive(uint32_t* sender, tg_handle* handle, uint32_t* size) {
    int32_t result = 0;
    for (int i = 0; i < wait_seconds; i++) {
        result = tg_wait_synchronization1(parameter_event, 1000000000);
        if (result != wait_timed_out) break;
    }
    if (result) fail("parameter wait", (uint32_t)result);
    uint32_t* tls = tg_tls();
    tls[0x180 / 4] = (uint32_t)parameter_bytes << 14 | 2;
    tls[0x184 / 4] = (uint32_t)received;
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = apt_receive_parameter;
    cmd[1] = app_id;
    cmd[2] = parameter_bytes;
    request("receive");
    *sender = cmd[2];
    *size = cmd[4];
    *handle = cmd[6];
    return cmd[3];
}

static void put16(uint8_t* at, uint16_t v) {
    at[0] = (uint8_t)v;
    at[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t* at, uint32_t v) {
    put16(at, (uint16_t)v);
    put16(at + 2, (uint16_t)(v >> 16));
}

static void ask(tg_handle block) {
    volatile uint16_t* text = (volatile uint16_t*)applet_block_address;
    const char* offered = "Tavian";
    int n = 0;
    for (; offered[n]; n++) text[n] = (uint16_t)offered[n];
    text[n] = 0;
    memset(parameter, 0, sizeof parameter);
    put32(parameter + kb_buttons, 1); /* two buttons: Cancel and OK */
    put16(parameter + kb_max_length, letters);
    put32(parameter + kb_initial_text, 0);

    uint32_t* cmd = tg_command_buffer();
    cmd[0] = apt_prepare_library_applet;
    cmd[1] = keyboard_applet;
    request("prepare");
    cmd[0] = apt_start_library_applet;
    cmd[1] = keyboard_applet;
    cmd[2] = parameter_bytes;
    cmd[3] = 0;
    cmd[4] = block;
    cmd[5] = (uint32_t)parameter_bytes << 14 | 2;
    cmd[6] = (uint32_t)parameter;
    request("start");
    say("asked");

    uint32_t sender = 0, size = 0;
    tg_handle handle = 0;
    const uint32_t signal = receive(&sender, &handle, &size);
    if (sender != keyboard_applet || signal != signal_wakeup_by_exit) fail("reply", signal);
    char line[96];
    char* p = tg_append(line, "\"");
    const uint32_t length = received[kb_length];
    for (uint32_t i = 0; i < length && i < letters; i++) {
        const uint16_t unit = text[i];
        *p++ = unit >= 0x20 && unit < 0x7F ? (char)unit : '?';
    }
    *p = 0;
    /* With two buttons the OK button is 2, Cancel 1. */
    tg_append(p, received[kb_button] == 2 ? "\" confirmed" : "\" cancelled");
    say(line);
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    result = tg_srv_get_service_handle(&apt, "APT:U");
    if (result) fail("service", (uint32_t)result);
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = apt_get_lock_handle;
    cmd[1] = 0;
    request("lock");
    cmd[0] = apt_initialize;
    cmd[1] = app_id;
    cmd[2] = 0;
    request("initialize");
    parameter_event = cmd[4];
    cmd[0] = apt_enable;
    cmd[1] = 0;
    request("enable");
    uint32_t sender = 0, size = 0;
    tg_handle block = 0;
    receive(&sender, &block, &size); /* the wake-up */

    /* The keyboard's block, handed back with the applet manager's answer. */
    cmd[0] = apt_send_parameter;
    cmd[1] = app_id;
    cmd[2] = keyboard_applet;
    cmd[3] = signal_request;
    cmd[4] = 0;
    cmd[5] = 0;
    cmd[6] = 0;
    cmd[7] = 2;
    cmd[8] = 0;
    request("send");
    const uint32_t signal = receive(&sender, &block, &size);
    if (signal != signal_response || !block) fail("block", signal);
    say("ready");

    ask(block);
    ask(block);
    say("done");
    return 0;
}
