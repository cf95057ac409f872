// The randomizer's options as the RANDOMIZER page shows them and the
// launcher stores them (settings.ini section "randomizer") and hands them to
// the generator's preset: 30 rows in the page's order, which is the order of
// the option values everywhere. A plain header: the launcher reads it too.
#pragma once
#include <array>
#include <vector>

namespace EMBR {

// One constexpr table describes each option: how its row is edited, the key it is saved under, its
// texts, its default and its range or choices. The values travel apart from the table as a plain
// vector of ints, tied to their rows by position alone. RandomizerDefaults makes such a vector
// from the table, and RandomizerPage::values starts out as one. RandomizerChoiceCount tells how
// many indices a choice row has.
enum class RandomizerOptionKind : int { Switch = 0, Choice = 1, Number = 2 };

// An aggregate filled by position in the table, so moving a field or adding one in the middle
// means touching the rows as well. The pointers refer to string literals, which live as long as
// the program, so an option owns nothing and can be copied freely.
struct RandomizerOption {
    // Rows with nullptr go on under the last heading: "The worlds" is set on cracks and covers the
    // rows down to skip_great_blast_bloom.
    const char* group;  // the heading above the row, nullptr for none
    RandomizerOptionKind kind;
    const char* key;  // the settings.ini key and the preset's member
    const char* label;
    // Read by kind: 0 or 1 for a switch, a zero-based index for a choice, the number itself for a
    // number. For weather_vanes 3 is the fourth choice, shown as "All of Dawnmere" and stored as
    // "Dawnmere".
    int default_value;
    // Switch and choice rows leave both at 0, so clamping a value without looking at kind first
    // would turn it into 0.
    int minimum, maximum;  // numbers only
    const char* choices;   // the shown choices, "|" between them (choices only)
    // Needs as many items as choices, in the same order, and the compiler doesn't check it. keysy
    // pairs "No big keys" with "BigKeysy", both at index 2.
    const char* stored;    // the preset's value of each choice, index for index
    const char* help;      // nullptr for none
};

constexpr RandomizerOptionKind rando_switch = RandomizerOptionKind::Switch;
constexpr RandomizerOptionKind rando_choice = RandomizerOptionKind::Choice;
constexpr RandomizerOptionKind rando_number = RandomizerOptionKind::Number;

// Position is an option's identity in a value vector, so a row put in the middle shifts the
// meaning of the values after it. The size is written out: a 31st row fails to compile, while a
// missing one leaves a zeroed entry at the end, a switch with null key and label.
inline constexpr std::array<RandomizerOption, 30> randomizer_options = {{
    {"What gets shuffled", rando_choice, "logic_mode", "Logic", 0, 0, 0,
     "Normal|Hard|Glitched|Advanced glitched|Hell|None", "Normal|Hard|Glitched|AdvGlitched|Hell|NoLogic",
     "What a seed may ask of you. Normal needs no tricks or glitches. None places items anywhere: most such seeds "
     "can't be finished."},
    {nullptr, rando_switch, "dungeon_prize_shuffle", "Dungeon prizes", 1, 0, 0, nullptr, nullptr,
     "The sages' portraits and the pendants, shuffled among the dungeons."},
    {nullptr, rando_choice, "nice_items", "Nice items", 1, 0, 0, "As in the game|Shuffled|Left out",
     "Vanilla|Shuffled|Off", "The better version of each of Tobbin's items. As in the game: from Mother Skitter."},
    {nullptr, rando_switch, "super_items", "Super Lamp and Net", 1, 0, 0, nullptr, nullptr, nullptr},
    {nullptr, rando_switch, "skitter_madness", "Skitter too", 0, 0, 0, nullptr, nullptr,
     "Shuffles the 100 Skitter with the items: 100 more places to look."},
    {nullptr, rando_number, "skitter_limit", "Most Skitter needed", 50, 0, 100, nullptr, nullptr,
     "How many Skitter a seed may ask you to find."},
    {nullptr, rando_switch, "minigames_excluded", "No items in minigames", 1, 0, 0, nullptr, nullptr,
     "Nothing you need is a minigame's prize."},
    {nullptr, rando_switch, "bow_of_radiance_in_castle", "Bow of Radiance in the castle", 0, 0, 0, nullptr, nullptr,
     "Always somewhere in Duskmere Castle."},
    {"The worlds", rando_choice, "cracks", "Cracks", 0, 0, 0, "Closed|Open", "Closed|Open",
     "Closed: all but Dawnmere Castle's wait for a new item, Tremor. Open: all from the start, without Tremor."},
    {nullptr, rando_choice, "cracksanity", "Shuffle the cracks", 0, 0, 0,
     "Off|Between the worlds|Anywhere|Between the worlds, mirrored|Anywhere, mirrored",
     "Off|CrossWorldPairs|AnyWorldPairs|MirroredCrossWorldPairs|MirroredAnyWorldPairs",
     "Each crack leads somewhere else."},
    {nullptr, rando_choice, "weather_vanes", "Weather vanes", 3, 0, 0,
     "The usual ones|Shuffled|Handy ones|All of Dawnmere|All of Duskmere|All",
     "Standard|Shuffled|Convenient|Dawnmere|Duskmere|All", "Which vanes Wenna's broom can take you to from the start."},
    {nullptr, rando_choice, "keysy", "Dungeon keys", 0, 0, 0, "As in the game|No small keys|No big keys|No keys",
     "Off|SmallKeysy|BigKeysy|AllKeysy", "Removes the locked doors, and with them the keys."},
    {nullptr, rando_switch, "skip_great_blast_bloom", "Skip the Great Blast Bloom", 1, 0, 0, nullptr, nullptr,
     "The big rocks in Duskmere Field are gone."},
    {"To finish the game", rando_number, "dc_requirement", "Portraits for Duskmere Castle", 7, 0, 7, nullptr, nullptr,
     nullptr},
    {nullptr, rando_choice, "ped_requirement", "Pendants for the Warden Blade", 1, 0, 0,
     "Two, as in the game|All three", "Vanilla|Standard", nullptr},
    {nullptr, rando_choice, "trials_door", "Duskmere Castle's trials", 0, 0, 0,
     "None, from inside|None, from both sides|One|Two|Three|All four",
     "OpenFromInsideOnly|OpenFromBothSides|OneTrialRequired|TwoTrialsRequired|ThreeTrialsRequired|AllTrialsRequired",
     nullptr},
    {nullptr, rando_number, "perilous_tower_floors", "Perilous Tower's floors", 5, 2, 66, nullptr, nullptr, nullptr},
    {"At the start", rando_switch, "assured_weapon", "A weapon in Tobbin's shop", 1, 0, 0, nullptr, nullptr, nullptr},
    {nullptr, rando_switch, "sword_in_shop", "A sword in Tobbin's shop", 0, 0, 0, nullptr, nullptr, nullptr},
    {nullptr, rando_switch, "boots_in_shop", "Swiftstep Boots in the shop", 0, 0, 0, nullptr, nullptr, nullptr},
    {nullptr, rando_switch, "bell_in_shop", "Wenna's bell in the shop", 0, 0, 0, nullptr, nullptr, nullptr},
    {nullptr, rando_switch, "start_with_merge", "Merge from the start", 0, 0, 0, nullptr, nullptr,
     "Walk into walls without Tobbin's Bracelet."},
    {nullptr, rando_switch, "start_with_pouch", "The pouch from the start", 0, 0, 0, nullptr, nullptr,
     "Items on X too."},
    {"Harder or easier", rando_switch, "swordless_mode", "No swords", 0, 0, 0, nullptr, nullptr,
     "Takes every sword out of the game."},
    {nullptr, rando_switch, "lamp_and_net_as_weapons", "Lamp and Net are weapons", 0, 0, 0, nullptr, nullptr,
     "A seed may expect you to fight with them."},
    {nullptr, rando_switch, "dark_rooms_lampless", "Dark rooms without the Lamp", 0, 0, 0, nullptr, nullptr,
     "A seed may expect you to cross them in the dark."},
    {nullptr, rando_switch, "no_progression_enemies", "No helpful enemies", 0, 0, 0, nullptr, nullptr,
     "Takes out the enemies you could use instead of an item, like Puffkins for bombs."},
    {nullptr, rando_switch, "violet_tonic_bottles", "Bottles with Violet Tonic", 1, 0, 0, nullptr, nullptr, nullptr},
    {nullptr, rando_switch, "chest_size_matches_contents", "Big chests hold big items", 1, 0, 0, nullptr, nullptr,
     nullptr},
    {nullptr, rando_switch, "night_mode", "Night", 0, 0, 0, nullptr, nullptr, "The overworld looks like nighttime."},
}};

// The number of "|"-separated items of a choice row (0 without choices).
constexpr int RandomizerChoiceCount(const RandomizerOption& option) {
    if (!option.choices) return 0;
    // There is one more item than there are bars: "Closed|Open" has one bar and gives 2. An empty
    // string would count as one item.
    int count = 1;
    for (const char* c = option.choices; *c; c++)
        if (*c == '|') count++;
    return count;
}

// The options' defaults, one per option in table order.
inline std::vector<int> RandomizerDefaults() {
    // Each call builds a new vector that the caller may change. Its element type has to stay the
    // same as i32, since RandomizerPage::values is initialized straight from it.
    std::vector<int> values;
    for (const RandomizerOption& option : randomizer_options) values.push_back(option.default_value);
    return values;
}

}  // namespace EMBR
