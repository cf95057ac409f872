// The game presentation extras: button prompts, fonts, tunics, rumble.
#pragma once

void embr_font_glyphs_frame();
void embr_rumble_frame();
