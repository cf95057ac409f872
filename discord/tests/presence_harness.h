// A presence client under test: a clock the test moves, the setting, the
// game's texts and the log lines, each the test's own.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discord/presence.h"

class PresenceHarness {
public:
    std::atomic<i64> now{1000000 * discord::ns_per_ms};  // the steady clock, moved only by the test
    std::atomic<bool> on{true};
    std::atomic<int> text_calls{0};
    static constexpr i64 wall = 1765000000;
    // Each sleep or wait really lasts at most this long, so that a pass of
    // the thread takes a few milliseconds and its 100 ms polls as many.
    i64 real_limit_ns = 4 * discord::ns_per_ms;

    discord::PresenceCalls Calls() {
        discord::PresenceCalls c;
        c.steady_ns = [this] { return now.load(); };
        c.wall_seconds = [] { return wall; };
        c.real_ns = [this](i64 ns) { return std::min(ns, real_limit_ns); };
        c.presence_on = [this] { return on.load(); };
        c.texts = [this](char* details, size_t details_size, char* state, size_t state_size) {
            text_calls++;
            std::lock_guard<std::mutex> lock(mutex_);
            std::snprintf(details, details_size, "%s", details_.c_str());
            std::snprintf(state, state_size, "%s", state_.c_str());
        };
        c.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(line);
        };
        return c;
    }

    void Advance(i64 ms) { now += ms * discord::ns_per_ms; }

    void SetTexts(const std::string& details, const std::string& state) {
        std::lock_guard<std::mutex> lock(mutex_);
        details_ = details;
        state_ = state;
    }

    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

    // How many log lines are exactly this line (its line end added).
    int Count(const std::string& line) {
        std::vector<std::string> log = Log();
        return int(std::count(log.begin(), log.end(), line + "\n"));
    }

    // Waits until the line is in the log as often as asked.
    bool WaitLog(const std::string& line, int times = 1, int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Count(line) < times) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::string LogText() {
        std::string all;
        for (const std::string& line : Log()) all += line;
        return all;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> log_;
    std::string details_, state_;
};

// Lets the thread run a good number of passes (for what must not happen).
inline void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}
