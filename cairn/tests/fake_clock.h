// A clock for save-sync clients in tests: it moves only when told, and the
// client's own pauses pass at once, moving it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cairn/client.h"

class FakeClock : public cairn::Clock {
public:
    i64 now_ms() override { return now_.load(); }
    void sleep_ms(int ms) override {
        now_ += ms;
        std::this_thread::yield();
    }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, i64) override {
        cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    void advance(i64 ms) { now_ += ms; }

private:
    std::atomic<i64> now_{5000000};
};
