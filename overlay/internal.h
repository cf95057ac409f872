// What the overlay's files share among themselves.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

struct ImFontAtlas;
struct ImFont;

// Steady-clock seconds and calendar seconds (the tests' own when set).
f64 overlay_steady_seconds();
i64 overlay_calendar_seconds();

// The font files tried in order (the tests' list when set).
const std::vector<std::string>& overlay_font_files();
// Adds the first file of the list that is a font at size and again at
// twice the size (that one returned); Dear ImGui's own font at size when
// none is, returning null.
ImFont* overlay_add_fonts(ImFontAtlas* atlas, const std::vector<std::string>& files, float size);

// The per-process states the test reset starts over.
void overlay_frame_reset_for_test();
void overlay_colours_reset_for_test();
