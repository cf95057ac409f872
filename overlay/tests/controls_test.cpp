// The controls in section native_controls of settings files of the tests'
// own, read into the real input module and the rumble fakes and written
// back: the keys and their order, the two migrations, the clamps and the
// truncation, the combinations, numbers that are no 32-bit integers, a pad
// binding no button has, a file that cannot be read left alone; and the
// controls page built from the input module.
#include "video/input/controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/ini.h"
#include "overlay/internal.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"

namespace {

// The name is used to filter entries and to look keys up after a save. The ini texts in the tests
// spell it out again, so renaming the section means changing both.
constexpr const char* section = "native_controls";

// The section's keys in the file, in order, as "key=value".
std::vector<std::string> section_keys(const fakes::SettingsFile& f) {
    std::vector<std::string> out;
    // Entries are taken in file order and nothing is merged, so comparing the result with an
    // expected list also catches a key that is misplaced, doubled or unexpected, as well as a
    // wrong value.
    for (const IniEntry& e : ini_entries(ini_load(f.path().string())))
        if (e.section == section) out.push_back(e.key + "=" + e.raw);
    return out;
}

// A copy, not the pointer: the module hands out its live table, so a kept pointer would compare
// the table with itself after a load.
std::vector<i32> pads() {
    return std::vector<i32>(input_pad_bindings(), input_pad_bindings() + hid_control_count);
}

std::vector<i32> keys() {
    return std::vector<i32>(input_key_bindings(), input_key_bindings() + hid_control_count);
}

// Loads the file's text and gives what standard error got.
std::string load(const std::string& text) {
    // The load takes no path, so the settings file has to be in place before the call. It lives
    // until this helper returns; a test that wants to save and read back keeps a SettingsFile of
    // its own.
    const fakes::SettingsFile file(text);
    testing::internal::CaptureStderr();
    overlay_load_controls();
    return testing::internal::GetCapturedStderr();
}

// Compared with the whole of what a load prints, newline included, so any further message in the
// migration cases makes the comparison fail.
const char* const migration_line =
    "[settings] the face buttons: the game's A now on the bottom one, as in menus (0.1.0za)\n";

// The bindings and the fake world are state of the whole process, not of a test. Both are put back
// before and after each test, so the order in which tests run does not matter.
class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::install();
        input_bindings_reset();
    }
    void TearDown() override {
        input_bindings_reset();
        fakes::uninstall();
    }
};

}  // namespace

TEST_F(Controls, AFileWithoutTheSectionKeepsTheDefaultsAndASaveWritesEveryKey) {
    // Taken before the load, so that the comparison below shows the load left the tables alone
    // instead of comparing two results of it.
    const std::vector<i32> default_keys = keys(), default_pads = pads();
    const fakes::SettingsFile file("[General]\nlanguage = 5\n");
    overlay_load_controls();
    EXPECT_EQ(keys(), default_keys);
    EXPECT_EQ(pads(), default_pads);
    EXPECT_TRUE(input_right_stick_dpad());
    EXPECT_EQ(input_trigger_press(), 50);
    EXPECT_EQ(input_stick_deadzone(), 5);
    // Combinations are bit masks: 1040 is 1024 + 16 and 528 is 512 + 16. The page test further
    // down shows them as "Back + RB" and "Back + LB", with 16 as the button they share.
    EXPECT_EQ(input_combo(0), 1040u);
    EXPECT_EQ(input_combo(1), 528u);
    EXPECT_EQ(fakes::world.rumble_level, 3);
    EXPECT_FALSE(fakes::world.heartbeat);

    overlay_save_controls();
    std::vector<std::string> expected;
    // Each control gives two neighbouring keys, the keyboard one first, so control i stands at 2 *
    // i and 2 * i + 1. The options follow after the last control.
    for (int i = 0; i < hid_control_count; ++i) {
        expected.push_back(std::string(input_control_key(i)) + "_key=" + std::to_string(default_keys[size_t(i)]));
        expected.push_back(std::string(input_control_key(i)) + "_pad=" + std::to_string(default_pads[size_t(i)]));
    }
    for (const char* k :
         {"right_stick_dpad=true", "face_layout=true", "trigger_press=50", "stick_deadzone=5", "rumble=3",
          "rumble_heartbeat=false", "quick_save_combo=1040", "quick_load_combo=528", "triggers_bound=true"})
        expected.push_back(k);
    // 19 controls with two keys each make 38, and the nine options bring it to 47. A new control
    // or option has to change this number.
    EXPECT_EQ(expected.size(), 47u);
    EXPECT_EQ(section_keys(file), expected);
    // The save rewrites its own section and must leave the other sections of the file as they
    // were.
    EXPECT_EQ(ini_get_string(ini_load(file.path().string()), "General", "language", ""), "5");
    // The list above is built with the module's own names and defaults, so a change there would
    // pass unseen. These two literals pin it: index 13 is 2 * 6 + 1, the pad key of control 6.
    EXPECT_EQ(expected[0], "a_key=102");
    EXPECT_EQ(expected[13], "zl_pad=4");
}

TEST_F(Controls, OlderFilesGetTheGamesAOnTheBottomFaceButtonOnce) {
    // The a, b, x and y columns are the pad buttons expected after the load. In the first case A
    // and B go from 1 and 0 to 0 and 1, while X and Y, absent from the file, keep the defaults 3
    // and 2. In the fifth case X and Y are in the file as 2 and 3 and are exchanged too. The last
    // file already has A on 0, so nothing is moved or printed.
    const struct {
        const char* text;
        i32 a, b, x, y;
        bool message;
    } cases[] = {
        {"[native_controls]\na_pad=1\nb_pad=0\n", 0, 1, 3, 2, true},
        {"[native_controls]\na_pad=1\nb_pad=0\nmenu_confirm_right=false\n", 0, 1, 3, 2, true},
        {"[native_controls]\na_pad=1\nb_pad=0\nface_layout=true\n", 1, 0, 3, 2, false},
        {"[native_controls]\na_pad=1\nb_pad=0\nmenu_confirm_right=true\n", 1, 0, 3, 2, false},
        {"[native_controls]\na_pad=1\nb_pad=0\nx_pad=2\ny_pad=3\n", 0, 1, 3, 2, true},
        {"[native_controls]\na_pad=0\nb_pad=1\n", 0, 1, 3, 2, false},
    };
    for (const auto& c : cases) {
        // A load leaves bindings without a key in the file as they are in memory, so without the
        // reset one case's result would leak into the next.
        input_bindings_reset();
        EXPECT_EQ(load(c.text), c.message ? migration_line : "") << c.text;
        EXPECT_EQ(input_pad_bindings()[HID_A], c.a) << c.text;
        EXPECT_EQ(input_pad_bindings()[HID_B], c.b) << c.text;
        EXPECT_EQ(input_pad_bindings()[HID_X], c.x) << c.text;
        EXPECT_EQ(input_pad_bindings()[HID_Y], c.y) << c.text;
    }
    // Once saved the file is marked, and the player's choice stays.
    const fakes::SettingsFile file("[native_controls]\na_pad=1\nb_pad=0\n");
    testing::internal::CaptureStderr();
    overlay_load_controls();
    testing::internal::GetCapturedStderr();
    // A takes button 1 and B gets 0, the button A had. The file then holds the same a_pad and
    // b_pad as at the start, and just the marker written by the save keeps the next load from
    // moving them again.
    input_swap_face_binding(1, HID_A);  // the player's choice: A on the right again
    overlay_save_controls();
    testing::internal::CaptureStderr();
    overlay_load_controls();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(input_pad_bindings()[HID_A], 1);
    EXPECT_EQ(input_pad_bindings()[HID_B], 0);
}

TEST_F(Controls, OlderFilesGiveTheTriggersToUnboundZlAndZr) {
    // Without the marker, or with it false, a negative zl_pad or zr_pad becomes 100 or 101; -7
    // counts as unbound just like -1. With triggers_bound=true the -1 is a choice and stays. A
    // zr_pad missing from the file keeps its default 7, and a bound zl_pad such as 5 is left
    // alone.
    const struct {
        const char* text;
        i32 zl, zr, gear, select;
    } cases[] = {
        {"[native_controls]\nzl_pad=-1\n", 100, 7, 100, 101},
        {"[native_controls]\nzl_pad=-1\nzr_pad=-1\n", 100, 101, 100, 101},
        {"[native_controls]\nzl_pad=-1\ntriggers_bound=true\n", -1, 7, 100, 101},
        {"[native_controls]\nzl_pad=-7\nzr_pad=-1\ntriggers_bound=false\n", 100, 101, 100, 101},
        {"[native_controls]\nzl_pad=5\n", 5, 7, 100, 101},
    };
    for (const auto& c : cases) {
        input_bindings_reset();
        load(c.text);
        EXPECT_EQ(input_pad_bindings()[HID_ZL], c.zl) << c.text;
        EXPECT_EQ(input_pad_bindings()[HID_ZR], c.zr) << c.text;
        // The triggers stay with the controls that had them.
        EXPECT_EQ(input_pad_bindings()[HID_GEAR], c.gear) << c.text;
        EXPECT_EQ(input_pad_bindings()[HID_SELECT], c.select) << c.text;
    }
}

TEST_F(Controls, OptionsAreClampedAndNumbersTruncated) {
    // The trigger press is held to 10 to 90, the dead zone to 0 to 30 and the rumble to 0 to 3.
    // Fractions are cut towards zero before that: 62.9 gives 62, and -62.9 gives -62 and then 10.
    // Text after a number is ignored, so 70abc reads as 70.
    const struct {
        const char* text;
        i32 trigger, deadzone, rumble;
    } cases[] = {
        {"trigger_press=5", 10, 5, 3},      {"trigger_press=95", 90, 5, 3},
        {"trigger_press=62.9", 62, 5, 3},   {"trigger_press=-62.9", 10, 5, 3},
        {"stick_deadzone=45", 50, 30, 3},   {"stick_deadzone=-3", 50, 0, 3},
        {"stick_deadzone=12.7", 50, 12, 3}, {"rumble=7", 50, 5, 3},
        {"rumble=1.9", 50, 5, 1},           {"rumble=-2", 50, 5, 0},
        {"trigger_press=70abc", 70, 5, 3},
    };
    for (const auto& c : cases) {
        input_bindings_reset();
        // The level sits in the fake world and is set by hand here. Otherwise the 0 left by
        // rumble=-2 would still be there in the last case, which expects 3.
        fakes::world.rumble_level = 3;
        load(std::string("[native_controls]\n") + c.text + "\n");
        EXPECT_EQ(input_trigger_press(), c.trigger) << c.text;
        EXPECT_EQ(input_stick_deadzone(), c.deadzone) << c.text;
        EXPECT_EQ(fakes::world.rumble_level, c.rumble) << c.text;
    }
    load("[native_controls]\nright_stick_dpad=false\nrumble_heartbeat=1\n");
    EXPECT_FALSE(input_right_stick_dpad());
    EXPECT_TRUE(fakes::world.heartbeat);
    // Nothing is reset between these two loads. The switch was just turned off, so the check shows
    // that a word which is no boolean does not bring the default true back.
    load("[native_controls]\nright_stick_dpad=maybe\nrumble_heartbeat=yes\n");
    EXPECT_FALSE(input_right_stick_dpad());
    EXPECT_TRUE(fakes::world.heartbeat);
}

TEST_F(Controls, CombinationsAreSetOnlyWhenPresentAndNeverTwice) {
    // Where both would be equal, the load combination loses if just the save one is in the file:
    // 528 for saving clears the default 528 of loading. If the file gives 1040 to both, saving is
    // the one cleared. A 0 is a value of its own, meaning no combination, while x is no number and
    // leaves 528.
    const struct {
        const char* text;
        u32 save, load;
    } cases[] = {
        {"", 1040, 528},
        {"quick_save_combo=0\n", 0, 528},
        {"quick_load_combo=0\n", 1040, 0},
        {"quick_save_combo=1040\nquick_load_combo=1040\n", 0, 1040},
        {"quick_save_combo=528\n", 528, 0},
        {"quick_save_combo=3\nquick_load_combo=x\n", 3, 528},
        {"quick_save_combo=50331648\n", 0x3000000, 528},
    };
    for (const auto& c : cases) {
        input_bindings_reset();
        load(std::string("[native_controls]\n") + c.text);
        EXPECT_EQ(input_combo(0), c.save) << c.text;
        EXPECT_EQ(input_combo(1), c.load) << c.text;
    }
}

TEST_F(Controls, BindingsAreStoredAsTheyAreEvenWhenTwoControlsShareOne) {
    // Unlike the combinations, a key or button shared by two controls is not taken from either of
    // them, and -1 is stored as unbound.
    load("[native_controls]\na_key=107\nb_key=107\nx_pad=9\nl_pad=9\nup_key=-1\nstart_pad=-1\n");
    EXPECT_EQ(input_key_bindings()[HID_A], 107);
    EXPECT_EQ(input_key_bindings()[HID_B], 107);
    EXPECT_EQ(input_pad_bindings()[HID_X], 9);
    EXPECT_EQ(input_pad_bindings()[HID_L], 9);
    EXPECT_EQ(input_key_bindings()[HID_UP], -1);
    EXPECT_EQ(input_pad_bindings()[HID_START], -1);
    // Both stay through a save and a load.
    const fakes::SettingsFile file("");
    overlay_save_controls();
    // Clears the memory so that the values checked next can have come from the saved file alone.
    input_bindings_reset();
    overlay_load_controls();
    EXPECT_EQ(input_key_bindings()[HID_A], 107);
    EXPECT_EQ(input_key_bindings()[HID_B], 107);
    EXPECT_EQ(input_pad_bindings()[HID_L], 9);
}

// The UBSan build runs this: such a number has no 32-bit integer value, so
// the value in memory stays.
TEST_F(Controls, ANumberThatIsNoThirtyTwoBitIntegerLeavesTheValueInMemory) {
    // 2147483648 and -2147483649 lie one past either end of the range, and 4294967296 would wrap
    // to 0 in 32 bits, which would read as a cleared combination. The last number is cut to
    // 2147483647 first and then fits, so it is taken.
    load(
        "[native_controls]\na_key=1e12\nb_key=-1e12\nx_key=nan\ny_key=inf\nl_key=2147483648\nr_key=-2147483649\n"
        "trigger_press=nan\nstick_deadzone=1e300\nrumble=-inf\nquick_save_combo=4294967296\na_pad=abc\n"
        "zr_key=2147483647.5\n");
    // The values up to R are the defaults, as character codes: 102 is f, 32 is the space, 114 is
    // r, 118 is v, 113 is q and 101 is e.
    EXPECT_EQ(input_key_bindings()[HID_A], 102);
    EXPECT_EQ(input_key_bindings()[HID_B], 32);
    EXPECT_EQ(input_key_bindings()[HID_X], 114);
    EXPECT_EQ(input_key_bindings()[HID_Y], 118);
    EXPECT_EQ(input_key_bindings()[HID_L], 113);
    EXPECT_EQ(input_key_bindings()[HID_R], 101);
    EXPECT_EQ(input_key_bindings()[HID_ZR], 2147483647);
    EXPECT_EQ(input_pad_bindings()[HID_A], 0);
    EXPECT_EQ(input_trigger_press(), 50);
    EXPECT_EQ(input_stick_deadzone(), 5);
    EXPECT_EQ(fakes::world.rumble_level, 3);
    EXPECT_EQ(input_combo(0), 1040u);
}

// The UBSan build runs this: a pad binding that no button has is kept, and
// every text, mask and face job made from it treats it as unbound.
TEST_F(Controls, APadBindingNoButtonHasIsKeptAndDrivesNothing) {
    // The harness has to exist before the page is posted, since its overlay is where the page is
    // read from.
    OverlayHarness h;
    load(
        "[native_controls]\na_pad=40\nb_pad=-5\nx_pad=2147483647\ny_pad=-2147483648\nl_pad=21\nr_pad=99\n"
        "up_pad=-2\ncircle_up_pad=102\n");
    EXPECT_EQ(input_pad_bindings()[HID_A], 40);
    EXPECT_EQ(input_pad_bindings()[HID_B], -5);
    EXPECT_EQ(input_pad_bindings()[HID_X], 2147483647);
    EXPECT_EQ(input_pad_bindings()[HID_L], 21);
    for (int i = HID_A; i <= HID_R; ++i) {
        // Shifting by 40 or by a negative count is undefined in C++, so the range has to be
        // checked before a mask is made from the binding.
        EXPECT_EQ(input_button_bit(input_pad_bindings()[i]), 0u) << i;
        EXPECT_EQ(input_pad_button_for(i, false), -1) << i;
    }
    // The reverse lookup must not simply search the table: A does hold 40, yet 40 is no button and
    // so belongs to no control.
    EXPECT_EQ(input_control_for_pad_button(40), -1);
    EXPECT_EQ(input_control_for_pad_button(-5), -1);
    overlay_post_controls();
    const EMBR::ControlsSnapshot& page = h.overlay().controls;
    ASSERT_EQ(page.rows.size(), 24u);
    EXPECT_EQ(page.rows[HID_A].binding, "Key F");
    EXPECT_EQ(page.rows[HID_L].binding, "Key Q");
    // up_pad is -2 and circle_up_pad is 102 here, yet the rows still name the right stick and the
    // D-pad. Those words therefore do not come from the pad bindings.
    EXPECT_EQ(page.rows[HID_UP].binding, "Key 1, Gamepad right stick up");
    EXPECT_EQ(page.rows[HID_CIRCLE_UP].binding, "Key W, Gamepad D-pad up");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(page.face_actions[i], -1) << i;
    EXPECT_EQ(page.quick_save_combo_text, "Back + RB");
}

TEST_F(Controls, AFileThatCannotBeReadIsNeverReplaced) {
    std::string text = "[General]\nlanguage = 5\n[native_controls]\na_key=107\n";
    // Pads the text to 1024 bytes over the limit of the ini reader. The sections at the start are
    // well formed, so it is the size alone that makes the file unreadable, and a_key=107 must not
    // be applied in part.
    text.resize(size_t(ini_file_limit) + 1024, '#');
    const fakes::SettingsFile file(text);
    overlay_load_controls();
    EXPECT_EQ(input_key_bindings()[HID_A], 102);
    // Capturing starts after the load, so the exact comparison covers what the save prints and
    // nothing else.
    testing::internal::CaptureStderr();
    overlay_save_controls();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: could not save the controls\n");
    EXPECT_EQ(file.text(), text);
}

TEST_F(Controls, RumbleIsSavedFromTheEngine) {
    const fakes::SettingsFile file("[native_controls]\nrumble=1\n");
    overlay_load_controls();
    EXPECT_EQ(fakes::world.rumble_level, 1);
    // Changed behind the settings' back after the load: the save has to ask the engine for the
    // level now in force, not write back the 1 it read.
    fakes::world.rumble_level = 2;
    fakes::world.heartbeat = true;
    overlay_save_controls();
    const IniFile ini = ini_load(file.path().string());
    EXPECT_EQ(ini_get_string(ini, section, "rumble", ""), "2");
    EXPECT_EQ(ini_get_string(ini, section, "rumble_heartbeat", ""), "true");
}

TEST_F(Controls, ThePageShowsEveryRowWithItsBindings) {
    OverlayHarness h;
    overlay_post_controls();
    // A reference to the overlay's own record, not a copy, so the later posts in this test show
    // through it.
    const EMBR::ControlsSnapshot& page = h.overlay().controls;
    const struct {
        i32 id;
        const char* label;
        const char* binding;
    } rows[] = {
        {0, "A (action)", "Key F, Gamepad A"},
        {1, "B (sword)", "Key Space, Gamepad B"},
        {10, "D-pad up", "Key 1, Gamepad right stick up"},
        {14, "Circle Pad up", "Key W, Gamepad D-pad up"},
        {18, "The touch screen: Gear", "Key N, Gamepad LT"},
        {99, "Home", "Not set"},
        {100, "Circle Pad", "Gamepad left stick (and the arrow keys)"},
        {101, "C-Stick", "Not set"},
        {200, "Quick save", "Key F5, Gamepad Back + RB"},
        {201, "Quick load", "Key F8, Gamepad Back + LB"},
    };
    ASSERT_EQ(page.rows.size(), 24u);
    std::vector<i32> ids, expected_ids = {99, 100, 101, 200, 201};
    // Going down from 18 and inserting at the front gives 0 to 18 in rising order ahead of the
    // five ids above 18, 24 in all.
    for (i32 i = hid_control_count - 1; i >= 0; --i) expected_ids.insert(expected_ids.begin(), i);
    for (const EMBR::ControlRow& row : page.rows) ids.push_back(row.id);
    EXPECT_EQ(ids, expected_ids);
    for (const auto& r : rows) {
        const auto it =
            std::find_if(page.rows.begin(), page.rows.end(), [&](const auto& row) { return row.id == r.id; });
        ASSERT_NE(it, page.rows.end()) << r.id;
        EXPECT_EQ(it->label, r.label) << r.id;
        EXPECT_EQ(it->binding, r.binding) << r.id;
    }
    EXPECT_EQ(page.capture, -1);
    EXPECT_TRUE(page.right_stick_dpad);
    // Indexed by pad button, with the control as the value: the defaults put X on 3 and Y on 2, so
    // index 2 gives Y and index 3 gives X.
    EXPECT_EQ(page.face_actions[0], HID_A);
    EXPECT_EQ(page.face_actions[1], HID_B);
    EXPECT_EQ(page.face_actions[2], HID_Y);
    EXPECT_EQ(page.face_actions[3], HID_X);
    EXPECT_EQ(page.trigger_press, 50);
    EXPECT_EQ(page.stick_deadzone, 5);
    EXPECT_EQ(page.rumble_level, 3);
    EXPECT_EQ(page.quick_save_combo_text, "Back + RB");
    EXPECT_EQ(page.quick_load_combo_text, "Back + LB");

    // Without its combination the row has the key alone; a control with
    // nothing reads "Not set"; two controls on one face button show the
    // lower-numbered one.
    input_set_combo(0, 0);
    input_key_bindings()[HID_L] = -1;
    input_pad_bindings()[HID_L] = -1;
    input_pad_bindings()[HID_START] = 0;
    fakes::world.rumble_level = 1;
    fakes::world.heartbeat = true;
    capture_action = 5;
    overlay_post_controls();
    // Put back at once, because the variable is global and would make later posts and tests see a
    // capture in progress.
    capture_action = -1;
    // The rows are in the order of the ids checked above: 0 to 18 are controls, 19 to 21 are the
    // ids 99 to 101, so row 22 is the quick save with id 200.
    EXPECT_EQ(page.rows[20 + 2].binding, "Key F5");
    EXPECT_EQ(page.quick_save_combo_text, "");
    EXPECT_EQ(page.rows[HID_L].binding, "Not set");
    EXPECT_EQ(page.face_actions[0], HID_A);
    EXPECT_EQ(page.rumble_level, 1);
    EXPECT_TRUE(page.heartbeat);
    EXPECT_EQ(page.capture, 5);
    // Start has shared button 0 with A since the change above. With A unbound it is the one
    // control left there, so the page names it.
    input_pad_bindings()[HID_A] = -1;
    overlay_post_controls();
    EXPECT_EQ(page.face_actions[0], HID_START);
}

TEST_F(Controls, TheFixedRowsStartNoCaptureAndTheComboCaptureShowsItsDeadline) {
    OverlayHarness h;
    const auto request = [&](i32 value) {
        // Emptying the page first is what makes the row count mean something: 24 rows afterwards
        // can have come from a new post alone. The copy is returned while the lock is still held.
        h.overlay().SetControls(EMBR::ControlsSnapshot{});
        h.overlay().PostAction(EMBR::OverlayAction::Kind::CaptureBinding, value, "");
        overlay_pump();
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        return h.overlay().controls;
    };
    for (i32 fixed : {99, 100, 101}) {
        const EMBR::ControlsSnapshot page = request(fixed);
        EXPECT_EQ(page.capture, -1) << fixed;
        EXPECT_EQ(page.rows.size(), 24u) << "the page was not posted again for " << fixed;
        EXPECT_EQ(capture_action, -1) << fixed;
        EXPECT_EQ(capture_combo, -1) << fixed;
    }
    EMBR::ControlsSnapshot page = request(201);
    EXPECT_EQ(page.capture, 201);
    EXPECT_DOUBLE_EQ(page.combo_deadline, h.now + 5);
    const f64 deadline = page.combo_deadline;
    // Moves the clock so that a deadline worked out anew would come out one second later. The
    // capture of a single control must leave the old one as it was.
    h.now += 1;
    page = request(HID_X);
    EXPECT_EQ(page.capture, HID_X);
    EXPECT_DOUBLE_EQ(page.combo_deadline, deadline);
    // Ends the capture of X, which is kept in globals and would otherwise outlast this test.
    h.overlay().PostAction(EMBR::OverlayAction::Kind::CancelCapture, 0, "");
    overlay_pump();
}
