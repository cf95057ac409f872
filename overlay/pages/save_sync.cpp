// The "Save sync" row: the save-sync client's state as the launcher's
// snapshot carries it, a conflict settled in two steps (a choice, then its
// confirmation, so that one stray press never throws a save away), and
// "Try again" after the client went offline or failed.
#include <cfloat>
#include <string>

#include "overlay/imgui_bridge.h"
#include "overlay/launcher_snapshot.h"
#include "overlay/overlay.h"
#include "overlay/pages/pages.h"
#include "overlay/widgets.h"

namespace EMBR {

namespace {

using Kind = OverlayAction::Kind;

const ImVec4 light_blue(0.43f, 0.80f, 0.98f, 1.0f);

constexpr i32 sync_synced = 2, sync_conflict = 5, sync_offline = 6, sync_failed = 7;

// The second step of a choice: the question, then the confirming button
// under the id of the button that made the choice and Cancel under the other.
bool confirm(const char* question, const char* yes, const char* cancel, bool yes_first, i32* choice) {
    ColouredText(light_blue, question);
    const f32 w = HalfWidth();
    bool confirmed = false;
    for (i32 k = 0; k < 2; k++) {
        if (k) ImGui::SameLine();
        if ((k == 0) == yes_first) {
            if (ImGui::Button(yes, ImVec2(w, 0))) {
                confirmed = true;
                *choice = 0;
            }
        } else if (ImGui::Button(cancel, ImVec2(w, 0))) {
            *choice = 0;
        }
    }
    return confirmed;
}

void conflict(Overlay* o, const LauncherSnapshot& s) {
    const std::string local = s.sync_local.empty() ? "since the last sync" : s.sync_local;
    HelpText(("This device's save: changed " + local + ". The server's: " + s.sync_server + ".").c_str());
    i32& choice = o->sync_choice;
    if (choice == 1) {
        if (confirm("Keep this device's save? It goes to the server as the newest; the other stays in the server's "
                    "history.",
                    "Keep it###sync_a", "Cancel###sync_b", true, &choice))
            o->PostAction(Kind::SyncKeepLocal, "");
    } else if (choice == 2) {
        const char* question = s.sync_game_started
                                   ? "Use the server's save? It replaces this device's at the game's next start."
                                   : "Use the server's save? This device's is replaced (a copy is kept in "
                                     "user/save-sync/backups).";
        if (confirm(question, "Use it###sync_b", "Cancel###sync_a", false, &choice))
            o->PostAction(Kind::SyncUseServer, "");
    } else {
        if (ImGui::Button("Keep this device's save###sync_a", ImVec2(-FLT_MIN, 0))) choice = 1;
        if (ImGui::Button("Use the server's save###sync_b", ImVec2(-FLT_MIN, 0))) choice = 2;
    }
}

}  // namespace

void DrawSaveSync(Overlay* o, const LauncherSnapshot& s, f32 label_x) {
    if (s.sync_state != sync_conflict) o->sync_choice = 0;
    if (s.sync_state == 0) return;
    RowLabel("Save sync", label_x);
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(0.0f);
    if (s.sync_state == sync_synced)
        ColouredText(status_green, s.sync_message);
    else if (s.sync_state == sync_conflict || s.sync_state == sync_failed)
        ColouredText(status_red, s.sync_message);
    else if (s.sync_state == sync_offline)
        ColouredText(light_blue, s.sync_message);
    else
        HelpText(s.sync_message.c_str());
    if (s.sync_state == sync_conflict) conflict(o, s);
    if (s.sync_state == sync_offline || s.sync_state == sync_failed) {
        if (ImGui::Button("Try again###sync_a", ImVec2(-FLT_MIN, 0))) o->PostAction(Kind::SyncRetry, "");
    }
    ImGui::Spacing();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
}

}  // namespace EMBR
