// What the hook files share: registration through the list, the game's
// memory above 0xFFFFF where the kernel has it mapped, the switches' texts,
// the host calls, and each file's reset for tests.
#pragma once
#include "game/hooks/hooks.h"
#include "platform/types.h"

// The lowest guest address a hook reads or writes.
constexpr u32 hooks_lowest_address = 0x100000;

// Registers the hook and keeps it in the list: 1, or 0 when the callback is
// null or the runtime's table is full.
int hooks_add(u32 address, NativeHookFn callback);

// The game's memory at address, when it lies above 0xFFFFF and its bytes
// are mapped: true (the value read or written), else false and nothing done.
bool hooks_mapped(u32 address, u32 size);
bool hooks_read8(u32 address, u8* out);
bool hooks_read16(u32 address, u16* out);
bool hooks_read32(u32 address, u32* out);
bool hooks_readf(u32 address, f32* out);
bool hooks_write16(u32 address, u16 value);
bool hooks_write32(u32 address, u32 value);
bool hooks_writef(u32 address, f32 value);
// The word at address (0 when it is not there).
u32 hooks_word(u32 address);
// Whether the word at an untranslated address is want.
bool hooks_word_is(u32 address, u32 want);

// A switch's text, nullptr when unset.
const char* hooks_switch(const char* name);
// Whether the switch is set and its text begins with c.
bool hooks_switch_begins(const char* name, char c);
// A hexadecimal number of up to eight digits (an optional "0x" before it)
// at *text: true with *text past it, else false and *text unchanged.
bool hooks_hex(const char** text, u32* out);

// The list of hexadecimal numbers separated by commas in text (nullptr:
// none), up to max of them, stopping at the first entry that is not one:
// how many.
int hooks_hex_list(const char* text, u32* out, int max);

// The test drivers' clock, as the host calls give it.
f64 hooks_seconds_since(f64 base);

// Each file's part of embr_hooks_reset_for_test.
void hooks_install_reset();
void hooks_traces_reset();
void hooks_stream_reset();
void hooks_cheats_reset();
void hooks_camera_reset();
