#include "discord/presence.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/settings.h"
#include "game/view.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace discord {

namespace {

// A text from outside (the app's, or the game's presence lines) as part of
// one log line: a long one is cut and its control characters are shown
// escaped, so that it can neither write lines of its own into the session
// log nor reach the terminal as a command.
std::string app_text(const std::string& text) {
    constexpr size_t most = 200;
    std::string out = log_escape_controls(text.substr(0, most));
    if (text.size() > most) out += "...";
    return out;
}

}  // namespace

PresenceCalls presence_calls_default() {
    PresenceCalls c;
    c.steady_ns = [] { return i64(plat::monotonic_ns()); };
    c.wall_seconds = [] {
        using namespace std::chrono;
        return i64(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    };
    c.real_ns = [](i64 ns) { return ns; };
    c.presence_on = [] { return settings_discord_presence(); };
    c.texts = [](char* details, size_t details_size, char* state, size_t state_size) {
        embr_presence_texts(details, details_size, state, state_size);
    };
    c.log = [](const std::string& line) { log_printf("%s", line.c_str()); };
    return c;
}

Presence::Presence(PresenceCalls calls) : calls_(std::move(calls)) {
    connection_.give_up = &quit_;
}

Presence::~Presence() {
    Stop();
}

void Presence::Start(bool launcher) {
    if (plat::env_get("EMBR_NO_DISCORD")) return;
    plat::Thread* thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return;
        started_ = true;
        wanted_.launcher = launcher;
        start_time_ = calls_.wall_seconds();
        pipes_ = embr_discord_pipe_paths(plat::env_get("EMBR_DISCORD_PIPE"));
        thread = plat::thread_start_joinable(ThreadEntry, this, "discord");
        thread_.store(thread);
    }
    if (!thread) Log("discord: the presence thread could not be started: no Rich Presence in this run\n");
}

void Presence::Update() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || wanted_.launcher) return;
    }
    char details[presence_text_size] = {};
    char state[presence_text_size] = {};
    calls_.texts(details, sizeof details, state, sizeof state);
    details[sizeof details - 1] = 0;
    state[sizeof state - 1] = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (wanted_.details == details && wanted_.state == state) return;
    wanted_.details = details;
    wanted_.state = state;
    wake_ = true;
    cond_.notify_one();
}

void Presence::Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_.hold = hold;
    wake_ = true;
    cond_.notify_one();
}

void Presence::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
        quit_.store(true);
        wake_ = true;
        cond_.notify_one();
    }
    if (plat::Thread* thread = thread_.exchange(nullptr)) plat::thread_join(thread);
}

void Presence::ThreadEntry(void* self) {
    static_cast<Presence*>(self)->Run();
}

void Presence::Log(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    // A cut line still ends its line.
    if (size_t(n) >= sizeof line) line[sizeof line - 2] = '\n';
    calls_.log(line);
}

void Presence::SleepFor(i64 ns) {
    i64 real = calls_.real_ns(ns);
    if (real > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(real));
}

// Reads and drops what the app still sends for a short while, so that the
// clearing command is taken before the pipe closes. The while is time, not
// a count of reads: an app that never stops sending makes each read a long
// one (a frame of the largest size), and the program's end waits for this.
void Presence::Drain() {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::nanoseconds(calls_.real_ns(presence_poll_sleep_ns)) * presence_drain_sleeps;
    for (int i = 0; i < presence_drain_sleeps && std::chrono::steady_clock::now() < until; i++) {
        if (embr_discord_read(connection_) < 0) return;
        embr_discord_drop_inbox(connection_);
        SleepFor(presence_poll_sleep_ns);
    }
}

Presence::Handshake Presence::WaitForReady(std::string* error) {
    bool ready = false;
    for (int turn = 0; turn < presence_handshake_turns; turn++) {
        if (ready) return Handshake::Ready;
        if (!error->empty()) return Handshake::Failed;
        if (!embr_discord_connected(connection_)) return Handshake::Failed;
        // A turn polls for about 100 ms: five sleeps while nothing comes, or
        // one frame of the largest size read from an app that never stops
        // sending. The program's end is looked at before every read and
        // between frames: nothing is shown yet, so nothing to clear.
        size_t read = 0;
        for (int sleeps = 0; sleeps < presence_turn_sleeps && read <= size_t(discord_frame_limit) + 8;) {
            if (quit_.load()) return Handshake::Quit;
            const size_t before = embr_discord_untaken(connection_);
            const int got = embr_discord_read(connection_);
            if (got < 0) break;
            if (got == 0) {
                SleepFor(presence_poll_sleep_ns);
                sleeps++;
                continue;
            }
            read += embr_discord_untaken(connection_) - before;
            // Taken as they come, so that an app that answers and closes at
            // once is still heard (closing empties the inbox).
            DiscordFrame frame;
            while (!quit_.load() && embr_discord_take(connection_, &frame) == 1) {
                const std::string evt = embr_discord_json_member(frame.payload, "evt");
                if (frame.opcode == discord_op_frame && evt == "READY") {
                    ready = true;
                } else if (frame.opcode == discord_op_close || evt == "ERROR") {
                    *error = app_text(embr_discord_json_member(frame.payload, "message")) + " (" +
                             app_text(embr_discord_json_member(frame.payload, "code")) + ")";
                }
            }
            if (ready || !error->empty()) break;
        }
    }
    return ready ? Handshake::Ready : Handshake::Failed;
}

void Presence::Run() {
    for (;;) {
        Wanted wanted;
        bool quit;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!wake_ && !quit_.load())
                cond_.wait_for(lock, std::chrono::nanoseconds(calls_.real_ns(presence_wake_ns)),
                               [this] { return wake_ || quit_.load(); });
            wake_ = false;
            quit = quit_.load();
            if (!quit) wanted = wanted_;
        }
        if (quit) {
            if (embr_discord_connected(connection_)) {
                if (embr_discord_send(connection_, discord_op_frame, embr_discord_args("", &nonce_))) Drain();
                embr_discord_close(connection_);
            }
            return;
        }
        const i64 now = calls_.steady_ns();

        const bool on = calls_.presence_on();
        if (!on || wanted.hold) {
            if (embr_discord_connected(connection_)) {
                embr_discord_send(connection_, discord_op_frame, embr_discord_args("", &nonce_));
                embr_discord_close(connection_);
                Log("discord: %s\n", wanted.hold ? "the game shows its own Rich Presence: the launcher's cleared"
                                                 : "Rich Presence turned off: cleared");
            } else if (!wanted.hold && !off_reported_) {
                Log("discord: Rich Presence is off (the Game tab's Discord Rich Presence)\n");
            }
            off_reported_ = !wanted.hold;
            shown_.clear();
            continue;
        }
        off_reported_ = false;

        if (!embr_discord_connected(connection_)) {
            if (now < next_attempt_) continue;
            next_attempt_ =
                now + (failed_handshakes_ < presence_slow_after ? presence_retry_ns : presence_slow_retry_ns);
            if (!embr_discord_open(connection_, pipes_)) {
                // A missing app is no failed handshake.
                if (!no_app_reported_) {
                    Log("discord: no Discord app running on this computer (looked for every 20 s)\n");
                    no_app_reported_ = true;
                }
                continue;
            }
            std::string error;
            Handshake result = Handshake::Failed;
            if (embr_discord_send(connection_, discord_op_handshake, embr_discord_handshake(embr_discord_app_id)))
                result = WaitForReady(&error);
            if (result == Handshake::Quit) {
                embr_discord_close(connection_);
                continue;
            }
            if (result == Handshake::Failed) {
                embr_discord_close(connection_);
                Log("discord: the Discord app did not take the connection%s%s\n", error.empty() ? "" : ": ",
                    error.c_str());
                failed_handshakes_++;
                // From the third failure in a row the attempts come every 120 s,
                // the next one included.
                if (failed_handshakes_ >= presence_slow_after) next_attempt_ = now + presence_slow_retry_ns;
                continue;
            }
            shown_.clear();
            Log("discord: connected to the Discord app: Rich Presence on\n");
            failed_handshakes_ = 0;
            shown_reported_ = false;
            no_app_reported_ = false;
        }

        if (embr_discord_read(connection_) < 0) {
            Log("discord: the Discord app closed the connection (looked for again in 20 s)\n");
            next_attempt_ = now + presence_retry_ns;
            continue;
        }
        // Frames until the program's end is asked for: what is left then is
        // dropped with the connection.
        DiscordFrame frame;
        while (!quit_.load() && embr_discord_connected(connection_) && embr_discord_take(connection_, &frame) == 1) {
            if (frame.opcode == discord_op_ping) {
                embr_discord_send(connection_, discord_op_pong, frame.payload);
            } else if (frame.opcode == discord_op_close) {
                Log("discord: the Discord app closed the connection: %s\n",
                    app_text(embr_discord_json_member(frame.payload, "message")).c_str());
                embr_discord_close(connection_);
            } else if (embr_discord_json_member(frame.payload, "evt") == "ERROR") {
                if (refusals_ < presence_logged_refusals)
                    Log("discord: the Discord app refused the presence: %s (%s)\n",
                        app_text(embr_discord_json_member(frame.payload, "message")).c_str(),
                        app_text(embr_discord_json_member(frame.payload, "code")).c_str());
                if (refusals_ < INT32_MAX) refusals_++;
            } else if (embr_discord_json_member(frame.payload, "cmd") == "SET_ACTIVITY") {
                if (!shown_reported_ && !shown_.empty()) {
                    Log("discord: the Discord app shows it\n");
                    shown_reported_ = true;
                }
            }
        }
        if (!embr_discord_connected(connection_)) {
            next_attempt_ = now + presence_retry_ns;
            continue;
        }

        std::string summary;
        const std::string activity = embr_discord_activity(wanted, start_time_, &summary);
        if (activity == shown_) continue;
        if (sent_once_ && now - last_send_ < presence_send_gap_ns) continue;
        if (embr_discord_send(connection_, discord_op_frame, embr_discord_args(activity, &nonce_))) {
            shown_ = activity;
            Log("discord: showing \"%s\"\n", log_escape_controls(summary).c_str());
            last_send_ = now;
            sent_once_ = true;
        }
    }
}

}  // namespace discord
