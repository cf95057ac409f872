/*
 * Turns a crash, an abort or a lost graphics device into log lines, and for the lost device ends
 * the process too. The installed filter lets the first crash through to the report, which names
 * the thread, the place and the calls that led there. The GPU-lost exit is a path of its own: a
 * caller first wins native_gpu_lost_take, then calls the exit, which does not come back.
 */
#include "core/crash.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/activity.h"
#include "base/build_info.h"
#include "base/log.h"
#include "core/native.h"
#include "discord/discord.h"
#include "guest/kernel/kernel.h"
#include "platform/crash.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace {

constexpr int walk_frames = 32;
std::atomic<bool> g_crash_reported{false};

// The result is either a literal or buf itself, so buf must live as long as the result is used. An
// unknown thread gives an empty string.
const char* thread_suffix(char* buf, size_t size) {
    u32 me = plat::thread_id();
    if (me == native_activity_slots[0].thread.load()) return " (the main thread)";
    if (me == native_activity_slots[1].thread.load()) return " (the GX thread)";
    if (const GuestThread* t = kernel_current_thread()) {
        std::snprintf(buf, size, " (the game's thread k%d)", kernel_thread_slot(t));
        return buf;
    }
    return "";
}

std::string gpu_lost_message() {
    std::string m =
        "The graphics card stopped responding and its driver reset it (Vulkan's \"device lost\"). The game can't go "
        "on from there, so it ends here.\n\n"
        "This can come from the graphics card running out of memory (a texture pack at a high internal resolution "
        "on a card with little memory), a card running too hot or overclocked, or its driver: an update can help.\n\n"
        "If it happens again, please report it at ";
    m += TDW_ISSUE_URL;
    m += " with this session's log (the user/logs folder).";
    return m;
}

}  // namespace

std::atomic<bool> native_game_running{false};
std::atomic<bool> native_shutting_down{false};

// The exchange returns the old value: the first call sees false and wins, later ones see true.
// Nothing gives the right back.
bool native_gpu_lost_take() {
    static std::atomic<bool> taken{false};
    return !taken.exchange(true);
}

// info may be null: the first line then says exception 0 at ?+0x0, and the access and call parts
// are left out.
void native_crash_report(const plat::CrashInfo* info) {
    log_switch_direct();

    const char* module = "?";
    u64 offset = 0;
    plat::ModuleAddress where;
    if (info) {
        // Where no module holds the address, the offset stays the whole address after the "?".
        // With a module at 0x10000 and a pc of 0x11234 it becomes 0x1234.
        offset = info->pc;
        if (plat::module_of(info->pc, &where)) {
            module = where.module;
            offset = info->pc - where.base;
        }
    }
    char suffix_buf[64];
    const char* suffix = thread_suffix(suffix_buf, sizeof suffix_buf);
    log_printf("native: crashed: exception %08lx at %s+0x%llx, thread %lu%s\n",
               static_cast<unsigned long>(info ? info->signal : 0), module, static_cast<unsigned long long>(offset),
               static_cast<unsigned long>(plat::thread_id()), suffix);
    if (info && info->is_access_fault && info->access != plat::Access::Unknown) {
        const char* what = info->access == plat::Access::Read    ? "reading"
                           : info->access == plat::Access::Write ? "writing"
                                                                 : "running code at";
        log_printf("native:   %s address 0x%llx\n", what, static_cast<unsigned long long>(info->fault_address));
    }
    native_print_activity();
    // Flushed before the walk, so that these lines are out even if walking a damaged stack faults.
    // The loop flushes after each frame for the same reason.
    std::fflush(stderr);

    if (info && info->has_context) {
        log_printf("native:   the calls that led there (each library's nearest exported name):\n");
        u64 frames[walk_frames];
        int n = plat::crash_walk(info, frames, walk_frames);
        for (int i = 0; i < n; i++) {
            char label[16];
            std::snprintf(label, sizeof label, "#%d", i);
            plat::ModuleAddress m;
            if (plat::module_of(frames[i], &m)) {
                char sym[300] = "";
                if (m.has_symbol)
                    std::snprintf(sym, sizeof sym, " (%s+0x%lx)", m.symbol,
                                  static_cast<unsigned long>(frames[i] - m.symbol_address));
                log_printf("native:   %s %s+0x%lx%s\n", label, m.module, static_cast<unsigned long>(frames[i] - m.base),
                           sym);
            } else {
                log_printf("native:   %s 0x%llx\n", label, static_cast<unsigned long long>(frames[i]));
            }
            std::fflush(stderr);
        }
    }
    std::fflush(stderr);
}

void native_crash_filter(const plat::CrashInfo* info) {
    if (native_shutting_down.load()) {
        std::fflush(stderr);
        return;
    }
    // Marked before the report is made, so a second crash, even one inside the report, returns
    // here and does not start another.
    if (g_crash_reported.exchange(true)) return;
    native_crash_report(info);
}

void native_on_abort(int) {
    log_printf("native: aborted\n");
    native_print_activity();
    std::fflush(stderr);
    log_switch_direct();
}

bool native_install_crash_handlers() {
    return plat::crash_install(native_crash_filter, native_on_abort);
}

void native_gpu_lost_exit(const char* reason) {
    std::string message = gpu_lost_message();
    log_printf("native: the GPU was lost: the game ends\n");
    // The process ends here, without the rest of the frame loop's shut-down.
    embr_discord_stop();
    if (plat::env_get("VXN_NO_MESSAGE_BOX")) {
        log_printf("native: (the message, left out: VXN_NO_MESSAGE_BOX) %s\n", message.c_str());
        log_exit(reason);
        std::fflush(nullptr);
    } else {
        // The log is ended and flushed before the box, which blocks until the user closes it; a
        // process killed meanwhile has its log complete.
        log_exit(reason);
        std::fflush(nullptr);
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Tidewell: the graphics stopped", message.c_str(), nullptr);
    }
    plat::exit_now(exit_startup_failed);
}
