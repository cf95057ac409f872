// The REPORT tab from snapshot fixtures on the CPU harness: the browser's
// page, the form's missing items and the report it sends, the sign-in's
// address, the sent page's fresh start and the failed report's form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "overlay/launcher_snapshot.h"
#include "overlay/pages/pages.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"

namespace {

using Kind = EMBR::OverlayAction::Kind;

// A launcher snapshot with the form inside the program and nobody signed in. The logs go in newest
// first, since the form falls back to the first entry.
EMBR::LauncherSnapshot in_app(std::vector<EMBR::SessionLogEntry> logs = {}) {
    EMBR::LauncherSnapshot s;
    s.launcher_mode = true;
    s.report_tab = true;
    s.in_program_report = true;
    s.session_logs = std::move(logs);
    return s;
}

EMBR::SessionLogEntry log_entry(const char* file, const char* when) {
    return {file, when, "Quit from the menu", false, false};
}

// The snapshot and the focus callback are members that each draw() reads afresh, so a test changes
// them and draws again. Each test gets its own fixture, so nothing carries over.
class ReportTab : public ::testing::Test {
protected:
    void SetUp() override { fakes::install(); }
    void TearDown() override { fakes::uninstall(); }

    std::string draw(OverlayHarness& h, ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
        h.height = 6000;
        h.widgets_size = ImVec2(800, 6000);
        return h.widgets([&] { EMBR::DrawReport(&h.overlay(), snapshot, 300.0f, focus); }, mouse, down);
    }
    void click(OverlayHarness& h, const std::string& label) {
        // Looked up in the last frame drawn, so a test has to draw once before its first click.
        const HarnessItem* item = h.find(label);
        ASSERT_NE(item, nullptr) << label;
        const ImVec2 at = item->rect.GetCenter();
        draw(h, at, true);
        draw(h, at, false);
    }
    // Fills all that the form asks for except the log, which comes from the snapshot. With a log
    // listed the report is complete; without one, the log is the only thing missing.
    void fill(OverlayHarness& h) {
        std::strcpy(h.overlay().report_title, "Falls through the floor");
        std::strcpy(h.overlay().report_what, "Fell");
        std::strcpy(h.overlay().report_where, "Dawnmere");
        std::strcpy(h.overlay().report_setup, "A pad");
        std::strcpy(h.overlay().report_media, "none");
        h.overlay().report_dump_ok = h.overlay().report_log_ok = true;
    }

    EMBR::LauncherSnapshot snapshot = in_app();
    // Empty except in the browser test, which sets it to learn which item the page makes its
    // default.
    std::function<void()> focus;
};

TEST_F(ReportTab, InTheBrowserTheFormButtonPostsAndIsTheDefaultItem) {
    OverlayHarness h;
    snapshot.in_program_report = false;
    ImGuiID focused = 0;
    // LastItemData is the item submitted just before the callback runs, so this records the button
    // only if the page calls focus right after drawing it. Calling it after another item would
    // give a different id.
    focus = [&] { focused = ImGui::GetCurrentContext()->LastItemData.ID; };
    std::string text = draw(h);
    ASSERT_NE(h.find("Open the bug report form"), nullptr);
    EXPECT_EQ(focused, h.find("Open the bug report form")->id);
    EXPECT_NE(text.find("Tidewell' GitHub Issues"), std::string::npos);
    EXPECT_NE(text.find("No logs yet: each start of the game writes one."), std::string::npos);
    // Drops what the first draw may have queued, so that the count of one below belongs to the
    // click.
    h.overlay().TakeActions();
    click(h, "Open the bug report form");
    const auto actions = h.overlay().TakeActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, Kind::OpenIssueForm);
}

TEST_F(ReportTab, WithoutLogsTheChooserIsALineAndALogLeadsWhatIsMissing) {
    OverlayHarness h;
    // All fields and both checks are set, so the log is the only gap the sentence can name.
    fill(h);
    const std::string text = draw(h);
    EXPECT_EQ(h.find("##reportlog"), nullptr);
    EXPECT_NE(text.find("No logs yet: each start of the game writes one"), std::string::npos);
    EXPECT_NE(text.find("To send it: a log."), std::string::npos) << text;
    const HarnessItem* send = h.find("Sign in to GitHub and send");
    ASSERT_NE(send, nullptr);
    // The button is still drawn when something is missing, only disabled, so its presence alone
    // proves nothing.
    EXPECT_TRUE(send->item_flags & ImGuiItemFlags_Disabled);
}

TEST_F(ReportTab, TheMissingSentenceNamesEachGapInOrder) {
    struct Case {
        std::vector<const char*> missing;
        const char* sentence;
    };
    // One item stands alone, two are joined by "and", and three take a comma first and "and"
    // before the last.
    for (const Case& c :
         {Case{{"a log"}, "To send it: a log."},
          Case{{"a title", "what happened"}, "To send it: a title and what happened."},
          Case{{"a title", "what happened", "both checks"}, "To send it: a title, what happened and both checks."}})
        EXPECT_EQ(EMBR::ReportMissingSentence(c.missing), c.sentence);

    // Drawn: one confirmation on still misses both checks; empty fields name theirs.
    OverlayHarness h;
    snapshot = in_app({log_entry("a.log", "Today, 10:00:00")});
    fill(h);
    // The other confirmation stays on, yet the sentence says "both checks": the two count as one
    // gap, met only when both are on.
    h.overlay().report_log_ok = false;
    // A zero in the first place makes the text empty, whatever follows it in the buffer.
    h.overlay().report_where[0] = 0;
    std::string text = draw(h);
    EXPECT_NE(text.find("To send it: where and how and both checks."), std::string::npos) << text;
    h.overlay().report_title[0] = 0;
    h.overlay().report_what[0] = 0;
    // A first character other than zero makes the field count as filled again, so only the title
    // and what happened are left to name.
    h.overlay().report_where[0] = 'x';
    h.overlay().report_log_ok = true;
    text = draw(h);
    EXPECT_NE(text.find("To send it: a title and what happened."), std::string::npos) << text;
}

TEST_F(ReportTab, TheReportSplitsIntoItsSixFieldsAndAGoneLogGivesTheNewest) {
    OverlayHarness h;
    snapshot = in_app({log_entry("new.log", "Today"), log_entry("old.log", "Yesterday")});
    // Being signed in changes the button's label from "Sign in to GitHub and send" to "Send the
    // report", which is the one clicked below.
    snapshot.signed_in = true;
    // This log is not in the list, so the report has to go out with the first entry, new.log.
    h.overlay().report_log = "vanished.log";
    fill(h);
    draw(h);
    h.overlay().TakeActions();
    click(h, "Send the report");
    const auto actions = h.overlay().TakeActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, Kind::SendBugReport);
    // Starts with one empty part to take the characters before the first separator. Five
    // separators then give six parts, and an empty field would still be a part of its own.
    std::vector<std::string> parts(1);
    for (char c : actions[0].text) {
        if (c == 0x1F)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    EXPECT_EQ(parts,
              (std::vector<std::string>{"new.log", "Falls through the floor", "Fell", "Dawnmere", "A pad", "none"}));
    // The remembered log still there is the one sent.
    h.overlay().report_log = "old.log";
    draw(h);
    click(h, "Send the report");
    const auto again = h.overlay().TakeActions();
    ASSERT_EQ(again.size(), 1u);
    // "old.log" has seven characters and the separator is the eighth, so this checks that the
    // log's name ends there.
    EXPECT_EQ(again[0].text.substr(0, 8), "old.log\x1f");
}

TEST_F(ReportTab, TheSignInShowsTheAddressWithoutTheSecureScheme) {
    for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
             {"https://github.com/login/device", "github.com/login/device"},
             {"http://github.com/login/device", "http://github.com/login/device"},
             {"https://", ""},
             {"github.com/x", "github.com/x"}})
        EXPECT_EQ(EMBR::ReportAddressShown(url), shown) << url;
    OverlayHarness h;
    // In this state the page shows the code and the address to enter it at, with a button for
    // each.
    snapshot.report_state = 1;
    snapshot.user_code = "ABCD-1234";
    snapshot.verify_url = "https://github.com/login/device";
    const std::string text = draw(h);
    EXPECT_NE(text.find("open github.com/login/device and enter"), std::string::npos) << text;
    EXPECT_NE(h.find("Open the page again"), nullptr);
    EXPECT_NE(h.find("Copy the code"), nullptr);
}

TEST_F(ReportTab, WriteAnotherReportEmptiesTheForm) {
    OverlayHarness h;
    snapshot = in_app({log_entry("a.log", "Today"), log_entry("b.log", "Yesterday")});
    fill(h);
    // The older log is chosen on purpose: the button must forget it too, not just clear the
    // fields.
    h.overlay().report_log = "b.log";
    snapshot.report_state = 3;
    snapshot.report_text = "Sent as issue 12.";
    draw(h);
    h.overlay().TakeActions();
    click(h, "Write another report");
    const auto actions = h.overlay().TakeActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, Kind::DismissReport);
    // The click itself empties the overlay's copy of the form. The snapshot is not changed here
    // and still says that the report was sent.
    for (const char* field : {h.overlay().report_title, h.overlay().report_what, h.overlay().report_where,
                              h.overlay().report_setup, h.overlay().report_media})
        EXPECT_STREQ(field, "");
    EXPECT_FALSE(h.overlay().report_dump_ok);
    EXPECT_FALSE(h.overlay().report_log_ok);
    EXPECT_EQ(h.overlay().report_log, "");
}

TEST_F(ReportTab, AFailedReportKeepsTheFormAndOffersTheBrowser) {
    OverlayHarness h;
    snapshot = in_app({log_entry("a.log", "Today")});
    fill(h);
    // Unlike the sent state, a failure keeps the typed text, and the complete form can be sent
    // again at once or taken to the browser.
    snapshot.report_state = 4;
    snapshot.report_text = "GitHub did not answer.";
    const std::string text = draw(h);
    EXPECT_STREQ(h.overlay().report_title, "Falls through the floor");
    ASSERT_NE(h.find("Open the bug report form on GitHub instead"), nullptr);
    ASSERT_NE(h.find("Sign in to GitHub and send"), nullptr);
    EXPECT_FALSE(h.find("Sign in to GitHub and send")->item_flags & ImGuiItemFlags_Disabled);
    // Above the form and again under the send button.
    const size_t first = text.find("GitHub did not answer.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("GitHub did not answer.", first + 1), std::string::npos);
    // The first message must come before the SESSION LOG heading. When that heading is not drawn,
    // the end of the text is the limit.
    EXPECT_LT(first, text.find("SESSION LOG") == std::string::npos ? text.size() : text.find("SESSION LOG"));
}

TEST_F(ReportTab, TextLeftWithEscapeStaysInTheField) {
    OverlayHarness h;
    // The whole overlay is drawn here, so the snapshot goes in through SetLauncher and the
    // fixture's own is not used.
    EMBR::LauncherSnapshot s = in_app({log_entry("a.log", "Today")});
    s.report_tab = true;
    h.overlay().SetLauncher(s);
    h.overlay().current_tab = 7;
    h.overlay().SetVisible(true);
    h.frame();
    h.now += 1;
    h.frame();
    // The page scrolled until the title field is in sight.
    for (int i = 0; i < 12 && !h.find("##reporttitle"); i++) {
        ImGuiWindow* page = nullptr;
        // Picks the page's own window: the name starts with these 25 characters, no further slash
        // marks a child inside it, and it was drawn in this frame.
        for (ImGuiWindow* w : h.context().Windows)
            if (std::strncmp(w->Name, "Tidewell##settings/##page", 25) == 0 && !std::strstr(w->Name + 25, "/") &&
                w->LastFrameActive == h.context().FrameCount)
                page = w;
        ASSERT_NE(page, nullptr);
        ImGui::SetScrollY(page, page->Scroll.y + 150.0f);
        h.frame();
        h.frame();
    }
    ASSERT_TRUE(h.click("##reporttitle"));
    h.overlay().PushText("Stuck");
    // The text needs a frame to reach the field before Escape is pressed.
    h.frame();
    h.tap(ImGuiKey_Escape);
    h.frame();
    // An ImGui text field by default goes back on Escape to what it held when it was entered,
    // which here is empty. The form must keep what was typed.
    EXPECT_STREQ(h.overlay().report_title, "Stuck");
}

}  // namespace
