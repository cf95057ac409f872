// The MODS tab's RANDOMIZER section: in the launcher it chooses what Play
// starts, sets up a new seed (its number and the 30 options) and starts or
// cancels the generator; in a game started from a seed it names the seed.
// Every edit is posted at once and shown from the overlay's own copy of the
// page until the host's next page replaces it.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/imgui_bridge.h"
#include "overlay/overlay.h"
#include "overlay/pages/pages.h"
#include "overlay/randomizer_options.h"
#include "overlay/widgets.h"

#ifndef TDW_RANDOMIZER_CREDIT
// Both macros must be plain string literals, because they are joined to neighbouring literals at
// compile time in the section's help text and in the page button's label. A build can define its
// own before this point.
#define TDW_RANDOMIZER_CREDIT \
    "The seeds come from its makers' generator, downloaded from their page the first time (1.3 MB)."
#endif
#ifndef TDW_RANDOMIZER_PAGE
#define TDW_RANDOMIZER_PAGE "randomizer.example"
#endif

namespace EMBR {

namespace {

using Kind = OverlayAction::Kind;

// The index of the row with this key (-1 none).
i32 option_index(const char* key) {
    for (size_t i = 0; i < randomizer_options.size(); i++)
        if (std::strcmp(randomizer_options[i].key, key) == 0) return i32(i);
    return -1;
}

// The "|"-separated item of a choice row at index (empty when there is none).
std::string choice_at(const char* choices, i32 index) {
    // For "Low|Mid|High" and index 2 the loop steps past two bars, and the item runs to the end of
    // the string. Index 3 finds no further bar and gives an empty string.
    if (!choices || index < 0) return {};
    const char* p = choices;
    for (i32 i = 0; i < index; i++) {
        p = std::strchr(p, '|');
        if (!p) return {};
        p++;
    }
    const char* end = std::strchr(p, '|');
    return end ? std::string(p, end) : std::string(p);
}

// The name shown for the folder: its seed's display name, else the folder.
const std::string& seed_name(const RandomizerPage& page, const std::string& folder) {
    // The result refers either into page.seeds or to the folder argument itself, so both must
    // outlive it. The callers here pass page.current, which lives as long as the page.
    for (const RandomizerSeed& seed : page.seeds)
        if (seed.folder == folder) return seed.name;
    return folder;
}

// A full-width control after the row's label.
void full_width() {
    // ImGui reads a negative width as a distance from the right edge, so the smallest negative
    // float reaches right up to it. Zero would mean the default width instead.
    ImGui::SetNextItemWidth(-FLT_MIN);
}

// The "Game to play" row: posts the chosen game when it differs from current.
void game_row(Overlay* overlay, const RandomizerPage& page, f32 label_x) {
    RowLabel("Game to play", label_x);
    full_width();
    const char* preview = page.current.empty() ? "The normal game" : seed_name(page, page.current).c_str();
    if (ImGui::BeginCombo("##randomizer_play", preview)) {
        const bool normal = page.current.empty();
        // An empty text stands for the normal game, just as an empty page.current does. Choosing
        // the entry already in force posts nothing.
        if (ImGui::Selectable("The normal game", normal) && !normal) overlay->PostAction(Kind::ChooseGame, "");
        if (normal) ImGui::SetItemDefaultFocus();
        for (const RandomizerSeed& seed : page.seeds) {
            // The folder serves as the ID because two seeds may show the same name, and ImGui
            // would then take their rows for one item.
            ImGui::PushID(seed.folder.c_str());
            const bool current = seed.folder == page.current;
            if (ImGui::Selectable(seed.name.c_str(), current) && !current)
                overlay->PostAction(Kind::ChooseGame, seed.folder);
            if (current) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    HelpText(
        "Each seed has its own saves and its own quick save: begin a new file in it. Your normal saves stay as "
        "they are.");
}

// One option's control on values[index]; true when it reported a change.
bool option_row(const RandomizerOption& option, i32* value) {
    // The control's ID is "##value" for each kind, so the caller must push an ID of its own around
    // each row.
    switch (option.kind) {
    case RandomizerOptionKind::Switch: {
        // A stored value other than 0 shows as on, but a change writes back exactly 0 or 1.
        bool on = *value != 0;
        if (!ToggleSwitch("##value", &on)) return false;
        *value = on ? 1 : 0;
        return true;
    }
    case RandomizerOptionKind::Choice: {
        // Choosing the shown item again counts as a change too.
        bool changed = false;
        full_width();
        // The temporary string lives until the end of this condition, long enough for BeginCombo
        // to read it. A value outside the list gives an empty preview.
        if (ImGui::BeginCombo("##value", choice_at(option.choices, *value).c_str())) {
            const i32 n = RandomizerChoiceCount(option);
            for (i32 i = 0; i < n; i++) {
                ImGui::PushID(i);
                const bool selected = i == *value;
                if (ImGui::Selectable(choice_at(option.choices, i).c_str(), selected)) {
                    *value = i;
                    changed = true;
                }
                if (selected) ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        return changed;
    }
    case RandomizerOptionKind::Number:
        full_width();
        // The slider reports a change at each new value during a drag, so one drag can store and
        // post the options several times.
        return ImGui::SliderInt("##value", value, option.minimum, option.maximum, "%d");
    }
    return false;
}

}  // namespace

// The values are written in the order of the option rows, without keys: {1, 0, 3} becomes "1,0,3",
// and an empty list becomes an empty text.
std::string RandomizerOptionsText(const std::vector<i32>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); i++) {
        if (i) text += ',';
        text += std::to_string(values[i]);
    }
    return text;
}

// Call this after the new value is in the list. Only a value that is now on has an effect:
// switching a row off never switches another on. The list must not be longer than
// randomizer_options, since the same index reads the key there.
void ApplyShopWeaponRule(std::vector<i32>& values, i32 changed) {
    if (changed < 0 || size_t(changed) >= values.size() || values[size_t(changed)] == 0) return;
    struct Rule {
        const char* on;
        const char* off[2];
    };
    // Each exclusion stands in both rows it concerns, so the row switched on last wins. With
    // assured_weapon and swordless_mode on, switching on sword_in_shop sets both to 0.
    static constexpr Rule rules[] = {
        {"assured_weapon", {"sword_in_shop", "boots_in_shop"}},
        {"sword_in_shop", {"assured_weapon", "swordless_mode"}},
        {"boots_in_shop", {"assured_weapon", nullptr}},
        {"swordless_mode", {"sword_in_shop", nullptr}},
    };
    const char* key = randomizer_options[size_t(changed)].key;
    for (const Rule& rule : rules) {
        if (std::strcmp(rule.on, key) != 0) continue;
        for (const char* off : rule.off) {
            // A null entry only fills the second slot of a shorter rule. A key without a row gives
            // -1 and is skipped as well.
            const i32 i = off ? option_index(off) : -1;
            if (i >= 0 && size_t(i) < values.size()) values[size_t(i)] = 0;
        }
    }
}

void DrawRandomizer(Overlay* overlay, f32 label_x) {
    // The page is copied under the mutex, so the drawing below reads one consistent state and
    // holds no lock while it runs.
    RandomizerPage page;
    {
        std::lock_guard<std::mutex> lock(overlay->mutex);
        page = overlay->randomizer.page;
    }
    if (page.mode == 0 || (page.mode == 2 && page.current.empty())) return;
    SectionTitle("RANDOMIZER");

    if (page.mode == 2) {
        RowLabel("Seed", label_x);
        ImGui::AlignTextToFramePadding();
        ImGui::TextWrapped("%s", seed_name(page, page.current).c_str());
        HelpText("This game has its own saves. To play another seed or the normal game, quit to the launcher.");
        return;
    }

    HelpText("Puts every item somewhere else, for a new game each time. " TDW_RANDOMIZER_CREDIT
             " It needs the USA game.");
    if (!page.seeds.empty()) game_row(overlay, page, label_x);

    const bool running = page.task_state == 1;
    ImGui::BeginDisabled(running);
    RowLabel("New seed", label_x);
    full_width();
    ImGui::InputTextWithHint("##randomizer_seed", "Any (or type a number to share one)", overlay->randomizer.new_seed,
                             sizeof(overlay->randomizer.new_seed), ImGuiInputTextFlags_CharsDecimal);
    RowLabel("Options", label_x);
    ToggleSwitch("##randomizer_options", &overlay->randomizer.options_shown);

    if (overlay->randomizer.options_shown) {
        // Edits go to a local list, brought to one value per option: a short list is filled with 0
        // and a long one cut, so values[i] exists for each row below.
        std::vector<i32> values = page.values;
        values.resize(randomizer_options.size(), 0);
        bool changed = false;
        for (size_t i = 0; i < randomizer_options.size(); i++) {
            const RandomizerOption& option = randomizer_options[i];
            if (option.group) {
                ImGui::Spacing();
                ImGui::TextDisabled("%s", option.group);
            }
            ImGui::PushID(i32(i));
            RowLabel(option.label, label_x);
            // The rule runs before the next rows are drawn, so a row further down that it switched
            // off already shows that in this frame, and one further up in the next.
            if (option_row(option, &values[i])) {
                ApplyShopWeaponRule(values, i32(i));
                changed = true;
            }
            if (option.help) HelpText(option.help);
            ImGui::PopID();
        }
        if (ImGui::Button("Usual options", ImVec2(-FLT_MIN, 0))) {
            values = RandomizerDefaults();
            changed = true;
        }
        if (changed) {
            {
                // The new values go into the shared page first, so the next frame draws them
                // without waiting for the host. The lock ends before the action is posted.
                std::lock_guard<std::mutex> lock(overlay->mutex);
                overlay->randomizer.page.values = values;
            }
            // The whole list goes out rather than the changed row, because the shop rule may have
            // altered other rows too.
            overlay->PostAction(Kind::StoreRandomizerOptions, RandomizerOptionsText(values));
        }
    }
    // The disabled part must end here, or Cancel could not be pressed while the generator runs.
    ImGui::EndDisabled();

    const ImGuiStyle& style = ImGui::GetStyle();
    if (running) {
        // The button needs its text plus the padding on both sides, and the bar gets the rest less
        // one gap: with 500 available, a button of 60 and a gap of 8, the bar is 432 wide.
        const f32 cancel_w = 2.0f * style.FramePadding.x + ImGui::CalcTextSize("Cancel").x;
        const f32 bar_w = ImGui::GetContentRegionAvail().x - cancel_w - style.ItemSpacing.x;
        // The pump starts each page with a progress of -1, which is drawn here as an empty bar.
        ImGui::ProgressBar(std::max(0.0f, page.progress), ImVec2(bar_w, 0), page.status.c_str());
        ImGui::SameLine();
        if (ImGui::Button("Cancel##randomizer", ImVec2(cancel_w, 0))) overlay->PostAction(Kind::CancelRandomizer, "");
        return;
    }
    if (ImGui::Button("Make a seed", ImVec2(-FLT_MIN, 0)))
        overlay->PostAction(Kind::MakeRandomizerSeed, overlay->randomizer.new_seed);
    if (!page.status.empty()) HelpText(page.status.c_str());
    if (ImGui::Button("Its page: " TDW_RANDOMIZER_PAGE, ImVec2(-FLT_MIN, 0)))
        overlay->PostAction(Kind::OpenRandomizerPage, "");
}

}  // namespace EMBR
