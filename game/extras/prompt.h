// The delete prompt's button letters: the game's message file, as the game
// sets it up, has the plain letters L, R and X of its delete prompt
// rewritten as the font's button characters, which follow the controller.
#pragma once
#include "guest/cpu.h"

// The hook on the game's message-file set-up (r0 the file's guest address):
// may change guest memory, never the registers.
void embr_delete_prompt_buttons(CpuContext* ctx);
