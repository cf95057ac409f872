// The REPORT tab: a bug report on the project's GitHub Issues with the log of
// the session where the problem happened. In the browser: the issue form and
// the list of logs. Sent by the program: the form, then the launcher's
// sign-in, sending and result, drawn from its snapshot. The form survives
// closing the menu and switching tabs.
#include <cfloat>
#include <functional>
#include <string>
#include <vector>

#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/launcher_snapshot.h"
#include "overlay/overlay.h"
#include "overlay/pages/pages.h"
#include "overlay/widgets.h"

namespace EMBR {

namespace {

using Kind = OverlayAction::Kind;

constexpr const char* no_logs = "No logs yet: each start of the game writes one";

// The text typed into each field, kept past an edit that Escape threw away.
std::string& remembered(i32 field) {
    // There is one text for each form field, numbered 0 to 4, and the index is not checked. A
    // reference is returned so that the field can update its text and a new report can clear it.
    static std::string texts[5];
    return texts[field];
}

void browser_page(const LauncherSnapshot& s, const std::function<void()>& focus, Overlay* overlay) {
    HelpText(
        "Bug reports go on Tidewell' GitHub Issues, with the log of the play session where the problem "
        "happened. The button opens the bug report form in your browser and the logs folder: drag the log of "
        "that session into the form's Session log box.");
    if (ImGui::Button("Open the bug report form", ImVec2(-FLT_MIN, 0))) overlay->PostAction(Kind::OpenIssueForm, "");
    // The callback may be empty, hence the test. It is called directly after the button, before
    // another item is drawn.
    if (focus) focus();
    SectionTitle("THE SESSIONS' LOGS");
    if (s.session_logs.empty()) {
        HelpText("No logs yet: each start of the game writes one.");
        return;
    }
    for (const SessionLogEntry& log : s.session_logs) {
        ImGui::TextUnformatted(log.when.c_str());
        ImGui::SameLine();
        ColouredText(log.cut_short ? status_red : ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), log.detail);
    }
}

void sign_in_page(const LauncherSnapshot& s, const std::function<void()>& focus, Overlay* overlay) {
    SectionTitle("SIGN IN TO GITHUB");
    HelpText("Enter this code on GitHub's page, which opened in your browser:");
    // Until the snapshot carries a code, dots hold its place and the layout does not jump when it
    // arrives.
    const std::string code = s.user_code.empty() ? "..." : s.user_code;
    // The sizes follow the font: at a font size of 20 the code is 44 high, its centre line lies
    // 26.4 below the cursor and the space kept for it is 55.
    const f32 h = 2.2f * ImGui::GetFontSize();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 centre(at.x, at.y + 0.6f * h);
    const ImU32 colour = IM_COL32(222, 58, 48, 255);
    DrawSpacedText(list, nullptr, h, centre, colour, code.c_str(), 0.12f * h, IM_COL32(222, 58, 48, 0x26));
    // Text put straight into the draw list takes no room in the layout, so this empty item moves
    // the buttons below it.
    ImGui::Dummy(ImVec2(1, 1.25f * h));
    const f32 w = HalfWidth();
    if (ImGui::Button("Open the page again", ImVec2(w, 0))) overlay->PostAction(Kind::OpenSignInPage, "");
    if (focus) focus();
    ImGui::SameLine();
    if (ImGui::Button("Copy the code", ImVec2(w, 0))) overlay->PostAction(Kind::CopySignInCode, "");
    if (ImGui::Button("Cancel", ImVec2(-FLT_MIN, 0))) overlay->PostAction(Kind::CancelReport, "");
    // The address is shown without its scheme, so that there is less to type on another device.
    const std::string help =
        "On a phone or another computer: open " + ReportAddressShown(s.verify_url) +
        " and enter the code there. Sign in with your GitHub account (a free one is enough) and allow Tidewell bug "
        "reports: it may open issues on Tidewell and make a gist for your log, nothing else. The report goes out "
        "under your GitHub name, so you see the replies. " +
        (s.launcher_mode ? "This launcher keeps the sign-in until it closes."
                         : "The game keeps the sign-in until it closes.");
    HelpText(help.c_str());
}

// A text field kept by the keep-typed-text rule.
void field(i32 index, const char* id, const char* hint, char* buffer, size_t size, f32 lines) {
    ImGui::SetNextItemWidth(-FLT_MIN);
    // A line count of 0 makes a single-line field with a hint. Otherwise the box is that many text
    // lines high, 4.5 lines of 20 being 90, and the hint is not used.
    if (lines > 0)
        ImGui::InputTextMultiline(id, buffer, size, ImVec2(-FLT_MIN, lines * ImGui::GetTextLineHeight()));
    else
        ImGui::InputTextWithHint(id, hint, buffer, size);
    // This runs each frame, right after the field is drawn. The index ties the buffer to its
    // remembered text, so no two fields may share one.
    SyncTextField(&remembered(index), buffer, size);
}

void form(Overlay* o, const LauncherSnapshot& s, f32 label_x, const std::function<void()>& focus) {
    HelpText(
        "A bug report for Tidewell' GitHub Issues, sent with the log of the play session where the problem "
        "happened. One problem per report, please.");
    // The same text has two roles: in state 4 it is an error, shown in red with the browser form
    // as another way, and in state 0 it is a plain notice. An empty text shows neither.
    const bool failed = s.report_state == 4 && !s.report_text.empty();
    if (failed) {
        ColouredText(status_red, s.report_text);
        if (ImGui::Button("Open the bug report form on GitHub instead", ImVec2(-FLT_MIN, 0)))
            o->PostAction(Kind::OpenIssueForm, "");
    } else if (s.report_state == 0 && !s.report_text.empty()) {
        HelpText(s.report_text.c_str());
    }

    SectionTitle("SESSION LOG");
    // The pointer leads into the snapshot's own list and is null only when that list is empty.
    const SessionLogEntry* chosen = ReportChosenLog(s, o->report_log);
    RowLabel("The session", label_x);
    if (!chosen) {
        ImGui::TextDisabled("%s", no_logs);
    } else {
        ImGui::SetNextItemWidth(-FLT_MIN);
        if (ImGui::BeginCombo("##reportlog", chosen->when.c_str())) {
            for (const SessionLogEntry& log : s.session_logs) {
                // The part after "##" is not shown but counts for the ID, so two sessions with the
                // same time and detail remain separate rows.
                const std::string label = log.when + ": " + log.detail + "##" + log.file;
                // Comparing addresses works because chosen points at an element of this same list.
                const bool selected = &log == chosen;
                // The file name is kept rather than a position, so the choice holds when the list
                // gains or loses logs. As chosen was found earlier, the new choice shows from the
                // next frame.
                if (ImGui::Selectable(label.c_str(), selected)) o->report_log = log.file;
                if (selected) ImGui::SetItemDefaultFocus();
            }
            ImGui::EndCombo();
        }
        if (focus) focus();
        // The flag is cleared as it is acted on, so the focus moves to the session list once and
        // does not pull the player back each frame. Without a log this branch is not reached and
        // the flag waits.
        if (o->report_sessions_empty) {
            o->report_sessions_empty = false;
            ImGuiContext& g = *ImGui::GetCurrentContext();
            ImGui::SetFocusID(g.LastItemData.ID, g.CurrentWindow);
            bridge_set_nav_cursor_visible(g, true);
        }
        ImGui::SetCursorPosX(label_x);
        // A wrap position of 0 wraps at the right edge of the window's content, which a long
        // detail line needs as ColouredText starts at the control column.
        ImGui::PushTextWrapPos(0.0f);
        ColouredText(chosen->cut_short ? status_red : ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), chosen->detail);
        ImGui::PopTextWrapPos();
    }
    HelpText(s.launcher_mode ? "Each start of the game writes its own log, named by when it started (the newest 10 "
                               "are kept). Choose the one from the session where the problem happened, not a later "
                               "start."
                             : "Each start of the game writes its own log. This session's is first: it goes up as it "
                               "is now. For a problem in an earlier session, choose that one.");
    if (ImGui::Button("Open the logs folder", ImVec2(-FLT_MIN, 0))) o->PostAction(Kind::OpenLogsFolder, "");
    // Without a log there is no session list to call focus after, so this button takes its place.
    // Either way it is called once per frame.
    if (!chosen && focus) focus();

    SectionTitle("THE PROBLEM");
    RowLabel("Title", label_x);
    // The first argument is the field's number in remembered, 0 to 4 down the form. The buffers
    // are arrays in the overlay, so sizeof gives their full capacity.
    field(0, "##reporttitle", "Short: what went wrong, and where", o->report_title, sizeof(o->report_title), 0);
    RowLabel("What happened?", label_x);
    field(1, "##reportwhat", nullptr, o->report_what, sizeof(o->report_what), 4.5f);
    ImGui::SetCursorPosX(label_x);
    HelpText("What you saw or heard, and what you expected instead.");
    RowLabel("Where, and how to make it happen", label_x);
    field(2, "##reportwhere", nullptr, o->report_where, sizeof(o->report_where), 4.5f);
    ImGui::SetCursorPosX(label_x);
    HelpText(
        "The area (or a menu, a cutscene, the launcher) and the moment. Does it happen every time? The steps to "
        "get there help a lot.");

    SectionTitle("IF YOU CAN");
    RowLabel("Your setup", label_x);
    field(3, "##reportsetup", nullptr, o->report_setup, sizeof(o->report_setup), 3.0f);
    ImGui::SetCursorPosX(label_x);
    HelpText(
        "Your controller and whether you start Tidewell through Steam, your display and aspect ratio, the frame "
        "rate, texture packs or game mods. Your PC, graphics, controllers and settings are in the log already.");
    RowLabel("Screenshots or video", label_x);
    field(4, "##reportmedia", "Links to them", o->report_media, sizeof(o->report_media), 0);
    ImGui::SetCursorPosX(label_x);
    HelpText("Or add them on the issue's page once it is sent.");

    SectionTitle("BEFORE YOU SEND IT");
    ToggleSwitch("I'm playing my own decrypted dump of the USA release (CTR-P-KQ7T)##reportdump", &o->report_dump_ok);
    ToggleSwitch(
        "The log above is from the play session where the problem happened, not from a later start of the "
        "game (I checked its date and time)##reportlogok",
        &o->report_log_ok);
    HelpText(
        "The report and the log go on GitHub, where anyone can read them. The log names no account, and it "
        "writes your home folder as ~ or %USERPROFILE%.");

    // The reasons are gathered in the order of the form. Setup and media are optional and never
    // listed, and the two checks share one entry.
    std::vector<const char*> missing;
    if (!chosen) missing.push_back("a log");
    if (!o->report_title[0]) missing.push_back("a title");
    if (!o->report_what[0]) missing.push_back("what happened");
    if (!o->report_where[0]) missing.push_back("where and how");
    if (!o->report_dump_ok || !o->report_log_ok) missing.push_back("both checks");

    // With something missing the button cannot be pressed, so a posted report has a chosen log and
    // its required fields filled.
    ImGui::BeginDisabled(!missing.empty());
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonHovered));
    if (ImGui::Button(s.signed_in ? "Send the report" : "Sign in to GitHub and send",
                      ImVec2(-FLT_MIN, 1.5f * ImGui::GetFrameHeight())))
        o->PostAction(Kind::SendBugReport,
                      ReportText(chosen ? chosen->file : std::string(), o->report_title, o->report_what,
                                 o->report_where, o->report_setup, o->report_media));
    ImGui::PopStyleColor();
    ImGui::EndDisabled();

    // What is missing comes first, as it blocks the button. Only a complete form repeats the
    // failure here or explains the sign-in, and a signed-in player with no failure sees nothing.
    if (!missing.empty()) {
        HelpText(ReportMissingSentence(missing).c_str());
    } else if (failed) {
        ColouredText(status_red, s.report_text);
    } else if (!s.signed_in) {
        HelpText("GitHub's sign-in page opens with a code to enter: the report then goes out under your GitHub name.");
    }
}

}  // namespace

std::string ReportAddressShown(const std::string& url) {
    if (url.size() > 7 && url.compare(0, 8, "https://") == 0) return url.substr(8);
    return url;
}

// The list must not be empty, which the form checks first. "a log", "a title" and "both checks"
// give "To send it: a log, a title and both checks.": the second item gets a comma, the last one
// "and".
std::string ReportMissingSentence(const std::vector<const char*>& missing) {
    std::string text = "To send it: ";
    for (size_t i = 0; i < missing.size(); i++) {
        if (i) text += i + 1 == missing.size() ? " and " : ", ";
        text += missing[i];
    }
    return text + ".";
}

std::string ReportText(const std::string& log, const char* title, const char* what, const char* where,
                       const char* setup, const char* media) {
    // This is ASCII's unit separator. Line breaks typed into the larger fields therefore do not
    // split them, and an empty field still keeps its place among the six parts.
    const char unit = 0x1F;
    // The sum must begin with the std::string: adding the character to one of the plain pointers
    // would move the pointer instead of joining text.
    return log + unit + title + unit + what + unit + where + unit + setup + unit + media;
}

const SessionLogEntry* ReportChosenLog(const LauncherSnapshot& s, const std::string& remembered_file) {
    // A remembered file that is empty or no longer listed falls back to the first log. The result
    // points into the snapshot, so it must not be kept beyond it.
    for (const SessionLogEntry& log : s.session_logs)
        if (log.file == remembered_file) return &log;
    return s.session_logs.empty() ? nullptr : &s.session_logs.front();
}

void DrawReport(Overlay* overlay, const LauncherSnapshot& s, f32 label_x, const std::function<void()>& focus) {
    if (!s.in_program_report) {
        browser_page(s, focus, overlay);
        return;
    }
    // States 1 to 3 are sign-in, sending and sent. All others, among them 0 and the failure state
    // 4, show the form, so a failed report can be corrected and sent again.
    switch (s.report_state) {
    case 1: sign_in_page(s, focus, overlay); return;
    case 2:
        SectionTitle("SENDING");
        ColouredText(status_amber, s.report_text + "...");
        HelpText("The log goes up first, then the issue that links it.");
        return;
    case 3: {
        SectionTitle("SENT");
        ColouredText(status_green, s.report_text);
        const f32 w = HalfWidth();
        if (ImGui::Button("Open the issue", ImVec2(w, 0))) overlay->PostAction(Kind::OpenIssue, "");
        ImGui::SameLine();
        if (focus) focus();
        if (ImGui::Button("Write another report", ImVec2(w, 0))) {
            overlay->PostAction(Kind::DismissReport, "");
            // A zero in the first byte empties each buffer, since they are read as C strings.
            for (char* buffer : {overlay->report_title, overlay->report_what, overlay->report_where,
                                 overlay->report_setup, overlay->report_media})
                buffer[0] = 0;
            // The remembered texts are separate copies and would still hold the old report, so
            // they are cleared along with the buffers.
            for (i32 i = 0; i < 5; i++) remembered(i).clear();
            overlay->report_dump_ok = overlay->report_log_ok = false;
            // With no file remembered, the next form starts from the first log in the list again.
            overlay->report_log.clear();
        }
        HelpText("On the issue's page you can add screenshots or a clip, and answer questions about it.");
        return;
    }
    default: form(overlay, s, label_x, focus); return;
    }
}

}  // namespace EMBR
