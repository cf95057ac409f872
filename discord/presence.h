// The presence client: one record of what should be shown and a thread of its
// own that connects to the Discord app, keeps the shown activity equal to it,
// clears it when Rich Presence is off or held, and reconnects when the app
// comes and goes. The process has one (discord.h's functions); tests make
// their own with their own clock, setting, texts and log.
//
// Switch (environment, read when the module starts):
//   EMBR_NO_DISCORD  set, to any value (even empty): the module never starts
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "discord/ipc.h"
#include "platform/thread.h"
#include "platform/types.h"

namespace discord {

// What the presence client asks of the rest of the program.
struct PresenceCalls {
    std::function<i64()> steady_ns;     // the steady clock
    std::function<i64()> wall_seconds;  // seconds since 1970-01-01 UTC
    // How long, in real nanoseconds, a wait or sleep of so many clock
    // nanoseconds lasts (the system's own clock: as long as asked).
    std::function<i64(i64)> real_ns;
    std::function<bool()> presence_on;  // the Game tab's Discord Rich Presence
    // The game's two presence lines into the buffers, NUL-terminated.
    std::function<void(char* details, size_t details_size, char* state, size_t state_size)> texts;
    std::function<void(const std::string& line)> log;  // one line with its line end
};

// The program's own: the monotonic and wall clocks, the settings overlay's
// record, the game view's texts, standard error.
PresenceCalls presence_calls_default();

// Timings of the thread, in clock nanoseconds.
constexpr i64 ns_per_ms = 1000000;
constexpr i64 presence_wake_ns = 1000 * ns_per_ms;          // the longest wait for a change
constexpr i64 presence_retry_ns = 20000 * ns_per_ms;        // between connection attempts
constexpr i64 presence_slow_retry_ns = 120000 * ns_per_ms;  // after 3 failed handshakes in a row
constexpr int presence_slow_after = 3;
constexpr i64 presence_send_gap_ns = 4000 * ns_per_ms;  // the least time between two activities
constexpr i64 presence_poll_sleep_ns = 20 * ns_per_ms;
constexpr int presence_handshake_turns = 50;  // of five 20 ms sleeps each: about 5 s
constexpr int presence_turn_sleeps = 5;
constexpr int presence_drain_sleeps = 10;  // after the clearing command at the end: 200 ms
constexpr int presence_logged_refusals = 5;
constexpr size_t presence_text_size = 128;  // each text at most 127 bytes

class Presence {
public:
    explicit Presence(PresenceCalls calls);
    // Stops the thread (clearing the activity) when it still runs.
    ~Presence();
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // Starts once (not when EMBR_NO_DISCORD is set); later calls do nothing,
    // also after Stop.
    void Start(bool launcher);
    // Takes the game's current texts (nothing in the launcher).
    void Update();
    // The launcher hands the presence to the game it starts (true) and takes
    // it back (false).
    void Hold(bool hold);
    // Clears the activity, ends the thread and waits for it.
    void Stop();

private:
    enum class Handshake { Ready, Failed, Quit };

    static void ThreadEntry(void* self);
    void Run();
    Handshake WaitForReady(std::string* error);
    void Drain();
    void SleepFor(i64 ns);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    PresenceCalls calls_;
    // The presence mutex guards wanted_, started_, wake_ and quit_; it is
    // taken alone.
    std::mutex mutex_;
    std::condition_variable cond_;
    Wanted wanted_;
    bool started_ = false;
    bool wake_ = false;
    std::atomic<bool> quit_{false};  // also read without the mutex by the reading and the sends
    // Written before the thread starts and never again.
    i64 start_time_ = 0;
    std::vector<std::string> pipes_;
    std::atomic<plat::Thread*> thread_{nullptr};

    // The thread's own.
    DiscordConnection connection_;
    std::string shown_;
    i64 next_attempt_ = 0;
    int failed_handshakes_ = 0;
    bool sent_once_ = false;
    i64 last_send_ = 0;
    bool off_reported_ = false;
    bool no_app_reported_ = false;
    bool shown_reported_ = false;
    u32 nonce_ = 0;
    i32 refusals_ = 0;
};

}  // namespace discord
