// Recognition of the game's button textures as the renderers cache them
// (the entry points are in game/extras.h): the font sheet, the ten badges,
// the six icons and the three icon sheets, each by exact size and PICA
// format and then by the CityHash64 of its whole first level in guest
// memory; and the content dump of textures of one asked size.
//
// Ids (`ButtonIconId`): 0 none, 1 to 3 the icon sheets, 128 the font
// sheet, 256 + n badge n, 384 + n icon n.
//
// Switches (each read once):
//   VXN_EMBR_TEXHASH  "<width>x<height>:<format>": each distinct texture of
//                     that size and format written once to
//                     texhash_<signature>.bin in the working folder, at most
//                     64, with a "texhash:" line
//   VXN_EMBR_TRACE    set: a texture of an icon sheet's size and format but
//                     another signature is reported once ("not icon sheet"),
//                     at most 32 signatures
#pragma once
#include "game/extras.h"
#include "game/extras/badges.h"
#include "game/extras/sheets.h"

constexpr ButtonIconId button_id_font = 128, button_id_badge = 256, button_id_icon = 384;
constexpr u32 texture_dump_limit = 64, sheet_report_limit = 32;

// Bits per texel of a PICA format, taken modulo 16 (14 and 15 count 0).
u32 embr_texture_bits(u32 format);

// The records recognition and drawing go by: the game's, or (tests) the
// same records with signatures of the test's own textures. Null entries
// put the game's back.
struct ButtonRecords {
    const ButtonBadgeSpec* badges;  // button_badge_count of them
    const ButtonIconSpec* icons;    // button_icon_count
    const IconSheetSpec* sheets;    // icon_sheet_count
};
void embr_buttons_set_records(const ButtonRecords& records);
ButtonRecords embr_buttons_records();

// Tests: the dump request, the dumped and reported lists and the trace
// switch back to the start of a run.
void embr_buttons_recognition_reset_for_test();
