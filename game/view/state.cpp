// The screen state from the touch screen's frame keys. Every question is one
// scan of at most 64 keys under the frame-key lock: each key is looked up
// once among the signatures the rules name, and the question is answered
// from the bits of the ones present.
#include "game/view/state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "game/view.h"
#include "game/view/area.h"
#include "game/view/frame.h"
#include "platform/system.h"

namespace {

// The signatures the rules name, one bit each.
enum Named : u32 {
    n_group_0,  // the play group: six of the game's play pictures
    n_group_1,
    n_group_2,
    n_group_3,
    n_group_4,
    n_group_5,
    n_play,
    n_dim,
    n_paintings,
    n_title,
    n_title_prompt,
    n_minigame_a,
    n_minigame_b,
    n_file_select,
    n_files_a,  // the file select's list of files
    n_files_b,
    n_files_c,
    n_files_none,  // not there with the list
    n_side_a,      // menus put on side 2
    n_side_b,
    n_side_c,
    n_side_d,  // menus put on side 1
    n_side_e,
    n_side_f,  // with n_side_g: also the menu the view leaves out
    n_side_g,
    n_side_h,
    n_travel_a,  // the weathervanes' travel choice
    n_travel_b,
    n_travel_c,
    n_travel_d,
    n_special_a,  // pictures over the map in any state
    n_special_b,
    n_special_c,
    n_special_d,
    n_special_e,
    n_special_f,
    n_skip_prompt,
    n_count
};
static_assert(n_count <= 64, "one bit of a u64 a named key");

constexpr u64 bit(Named n) {
    return u64(1) << n;
}

constexpr u64 group_bits =
    bit(n_group_0) | bit(n_group_1) | bit(n_group_2) | bit(n_group_3) | bit(n_group_4) | bit(n_group_5);
// The keys that are not "another key" for the classification.
constexpr u64 known_bits =
    group_bits | bit(n_play) | bit(n_dim) | bit(n_paintings) | bit(n_title) | bit(n_title_prompt);
constexpr u64 travel_bits = bit(n_travel_a) | bit(n_travel_b) | bit(n_travel_c) | bit(n_travel_d);
constexpr u64 special_bits =
    bit(n_special_a) | bit(n_special_b) | bit(n_special_c) | bit(n_special_d) | bit(n_special_e) | bit(n_special_f);

struct NamedKey {
    u32 key;
    Named name;
};
constexpr NamedKey named_keys[] = {
    {0x03059b48, n_group_0},
    {0x063ed1f0, n_group_1},
    {0x3625a3c8, n_group_2},
    {0x4fe11039, n_group_3},
    {0x839b75b6, n_group_4},
    {0x9d6a02b8, n_group_5},
    {embr_key_play, n_play},
    {embr_key_dim, n_dim},
    {0x41fec81d, n_paintings},
    {0xe23c07a2, n_title},
    {0x7a9729cc, n_title_prompt},
    {0x823d81bf, n_minigame_a},
    {0x1ab1c1bf, n_minigame_b},
    {embr_key_file_select, n_file_select},
    {0xfe093e56, n_files_a},
    {0x66759ec7, n_files_b},
    {0xec450e20, n_files_c},
    {0x4de14689, n_files_none},
    {0xa9d6226e, n_side_a},
    {0x4b02e1f7, n_side_b},
    {0x4e9d139f, n_side_c},
    {0xa98b17d5, n_side_d},
    {0x2093a6f0, n_side_e},
    {0x0d887fcb, n_side_f},
    {0xbb842864, n_side_g},
    {0x83629260, n_side_h},
    {0x7496ddcc, n_travel_a},
    {0xcff821d2, n_travel_b},
    {0x6a178bc3, n_travel_c},
    {0x24f3c841, n_travel_d},
    {0xced19793, n_special_a},
    {0x1a3b2f42, n_special_b},
    {0x5c06b467, n_special_c},
    {0x81a4543d, n_special_d},
    {0x59afb475, n_special_e},
    {0xe65898eb, n_special_f},
    {embr_key_skip_prompt, n_skip_prompt},
};
static_assert(sizeof named_keys / sizeof named_keys[0] == n_count);

// The named keys by a multiplicative hash, open addressing: a key costs a
// multiply and a probe or two, not a search of the list.
constexpr u32 slot_bits = 7, slot_count = 1u << slot_bits;
static_assert(n_count * 3 <= slot_count, "short probes");

struct Slot {
    u32 key = 0;
    u64 bit = 0;  // 0: empty
};

constexpr u32 slot_of(u32 key) {
    return (key * 0x9E3779B1u) >> (32 - slot_bits);
}

constexpr std::array<Slot, slot_count> make_slots() {
    std::array<Slot, slot_count> slots{};
    for (const NamedKey& k : named_keys) {
        u32 i = slot_of(k.key);
        while (slots[i].bit) i = (i + 1) & (slot_count - 1);
        slots[i] = Slot{k.key, bit(k.name)};
    }
    return slots;
}
constexpr std::array<Slot, slot_count> slots = make_slots();

u64 named_bit(u32 key) {
    for (u32 i = slot_of(key);; i = (i + 1) & (slot_count - 1)) {
        const Slot& s = slots[i];
        if (s.key == key) return s.bit;
        if (!s.bit) return 0;
    }
}

// What one scan of the keys gives.
struct Facts {
    i32 count = 0;
    bool dimmed = false;
    bool all_dim = true;  // every key is the dim key
    bool other = false;   // a key the classification does not know
    u64 named = 0;

    bool has(u64 bits) const { return (named & bits) == bits; }
    bool any(u64 bits) const { return (named & bits) != 0; }
};

Facts facts_of(const FrameKeys& k) {
    Facts f;
    f.count = k.count;
    f.dimmed = k.dimmed;
    for (i32 i = 0; i < k.count; i++) {
        const u32 key = k.keys[i];
        const u64 b = named_bit(key);
        f.named |= b;
        if (key != embr_key_dim) f.all_dim = false;
        if (!(b & known_bits)) f.other = true;
    }
    return f;
}

EmbrScreenState classify(const Facts& f) {
    if (f.count == 0) return embr_state_elsewhere;
    if (f.any(bit(n_play))) return embr_state_play;
    if (std::popcount(f.named & group_bits) > 2) return embr_state_play;
    if (f.all_dim) return embr_state_elsewhere;
    if (f.other) {
        if (f.any(bit(n_minigame_a) | bit(n_minigame_b))) return embr_state_minigame;
        if (!f.dimmed) return embr_state_menu;
        return f.any(bit(n_file_select)) ? embr_state_elsewhere : embr_state_minigame;
    }
    return f.any(bit(n_paintings)) ? embr_state_paintings : embr_state_title;
}

int menu_side(const Facts& f) {
    if (f.has(bit(n_side_a)) || f.has(bit(n_side_b) | bit(n_side_c))) return 2;
    if (f.has(bit(n_side_d) | bit(n_side_e)) || f.has(bit(n_side_f) | bit(n_side_g) | bit(n_side_h))) return 1;
    return 0;
}

// ---- The keys

std::mutex g_keys_lock;
FrameKeys g_keys{};

Facts current_facts() {
    std::lock_guard<std::mutex> hold(g_keys_lock);
    return facts_of(g_keys);
}

// ---- The switch's log of new key sets (the GX thread's alone)

std::mutex g_framekeys_log_lock;
std::vector<u32> g_framekeys_logged;
bool g_framekeys_read = false, g_framekeys_on = false;

bool framekeys_on() {
    std::lock_guard<std::mutex> hold(g_framekeys_log_lock);
    if (!g_framekeys_read) {
        g_framekeys_read = true;
        g_framekeys_on = plat::env_get("VXN_EMBR_FRAMEKEYS") != nullptr;
    }
    return g_framekeys_on;
}

void log_framekeys(const u32* keys, i32 count) {
    std::vector<u32> set(keys, keys + count);
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    {
        std::lock_guard<std::mutex> hold(g_framekeys_log_lock);
        if (set == g_framekeys_logged) return;
        g_framekeys_logged = set;
    }
    std::string line = "framekeys:";
    char word[12];
    for (u32 k : set) {
        std::snprintf(word, sizeof word, " %08x", k);
        line += word;
    }
    log_printf("%s\n", line.c_str());
}

// ---- The state line (the presenter's thread alone)

constexpr const char* line_texts[] = {
    "in play",
    "in play, the map pulled up",
    "a menu on the touch screen",
    "the title",
    "elsewhere (nothing on the touch screen)",
    "the story in paintings (its text in the view)",
    "in play, nothing to use on the touch screen (a minigame)",
};
constexpr f64 line_hold_s = 0.5;

struct Line {
    int candidate = -1;
    f64 since = 0;
    int logged = -1;
};
Line g_line;

int line_of(EmbrScreenState s) {
    switch (s) {
    case embr_state_play: return embr_touch_pulled_up.load() && embr_state_classify() == embr_state_play ? 1 : 0;
    case embr_state_title: return 3;
    case embr_state_menu: return 2;
    case embr_state_paintings: return 5;
    case embr_state_minigame: return 6;
    default: return 4;
    }
}

// ---- The minigame fade (its own lock)

constexpr f64 fade_stay_s = 8.0, fade_leave_s = 0.35, fade_new_period_s = 1.0;

struct Fade {
    f64 last = -std::numeric_limits<f64>::infinity();
    f64 start = 0;
};
std::mutex g_fade_lock;
Fade g_fade;

}  // namespace

void embr_state_set_frame_keys(const u32* keys, int count, bool dimmed) {
    const i32 n = keys ? std::clamp(count, 0, int(embr_frame_key_limit)) : 0;
    {
        std::lock_guard<std::mutex> hold(g_keys_lock);
        g_keys.dimmed = dimmed;
        g_keys.count = n;
        std::copy(keys, keys + n, g_keys.keys);
    }
    if (framekeys_on()) log_framekeys(keys, n);
}

FrameKeys embr_state_keys() {
    std::lock_guard<std::mutex> hold(g_keys_lock);
    return g_keys;
}

EmbrScreenState embr_state_classify_keys(const FrameKeys& keys) {
    return classify(facts_of(keys));
}

EmbrScreenState embr_state_classify() {
    return classify(current_facts());
}

int embr_state_has_keys(const u32* keys, int n) {
    std::lock_guard<std::mutex> hold(g_keys_lock);
    const u32* begin = g_keys.keys;
    const u32* end = begin + g_keys.count;
    for (int i = 0; i < n; i++)
        if (std::find(begin, end, keys[i]) == end) return 0;
    return 1;
}

int embr_overlay_dimmed() {
    return current_facts().any(bit(n_dim)) ? 1 : 0;
}

int embr_state_file_list() {
    const Facts f = current_facts();
    return f.has(bit(n_file_select) | bit(n_files_a) | bit(n_files_b) | bit(n_files_c)) && !f.any(bit(n_files_none))
               ? 1
               : 0;
}

int embr_state_menu_side() {
    return menu_side(current_facts());
}

int embr_state_menu_hidden() {
    const Facts f = current_facts();
    return classify(f) == embr_state_menu && menu_side(f) == 0 && f.has(bit(n_side_f) | bit(n_side_g)) ? 1 : 0;
}

int embr_state_map_special() {
    const Facts f = current_facts();
    if (classify(f) == embr_state_play && f.any(travel_bits)) return 1;
    return f.any(special_bits) ? 1 : 0;
}

int embr_view_world_shown() {
    if (embr_3ds_mode || embr_scene_exempt.load()) return 0;
    const Facts f = current_facts();
    switch (classify(f)) {
    case embr_state_play:
    case embr_state_minigame: return 1;
    case embr_state_menu: return f.any(bit(n_file_select)) ? 0 : 1;
    default: return 0;
    }
}

f64 embr_touch_fade() {
    if (embr_3ds_mode) return 0;
    const Facts f = current_facts();
    if (classify(f) != embr_state_minigame || f.dimmed) return 0;
    const f64 now = embr_view_now();
    std::lock_guard<std::mutex> hold(g_fade_lock);
    if (now - g_fade.last > fade_new_period_s) g_fade.start = now;
    g_fade.last = now;
    const f64 t = std::clamp((now - g_fade.start - fade_stay_s) / fade_leave_s, 0.0, 1.0);
    return 1 - t * t;
}

void embr_state_line_step(EmbrScreenState state, f64 time) {
    const int line = line_of(state);
    Line& l = g_line;
    if (line != l.candidate) {
        l.candidate = line;
        l.since = time;
    }
    if (l.candidate != l.logged && time - l.since >= line_hold_s) {
        l.logged = l.candidate;
        log_printf("[state] %s\n", line_texts[l.logged]);
    }
    if (l.logged == l.candidate) embr_presence_phase_from_state(state);
}

void embr_state_reset_for_test() {
    {
        std::lock_guard<std::mutex> hold(g_keys_lock);
        g_keys = FrameKeys{};
    }
    {
        std::lock_guard<std::mutex> hold(g_framekeys_log_lock);
        g_framekeys_logged.clear();
        g_framekeys_read = false;
    }
    {
        std::lock_guard<std::mutex> hold(g_fade_lock);
        g_fade = Fade{};
    }
    g_line = Line{};
    embr_touch_pulled_up.store(false);
}
