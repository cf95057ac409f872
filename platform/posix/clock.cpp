/*
 * Reads the system's monotonic and wall clocks, converts wall time to local calendar fields, and
 * sleeps either by counting down a remainder after signals or by measuring against a fixed
 * monotonic deadline.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace plat {

u64 monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000000000ull + u64(ts.tv_nsec);
}

f64 monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return f64(ts.tv_sec) + f64(ts.tv_nsec) * 1e-9;
}

static LocalTime from_tm(const tm& t, int ms) {
    // tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3.
    return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms};
}

LocalTime local_time_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    time_t s = ts.tv_sec;
    localtime_r(&s, &t);
    return from_tm(t, int(ts.tv_nsec / 1000000));
}

LocalTime local_time_of(i64 unix_seconds) {
    tm t{};
    time_t s = time_t(unix_seconds);
    localtime_r(&s, &t);
    return from_tm(t, 0);
}

void sleep_ms(u32 ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // A signal ends nanosleep early and leaves the unslept time in ts, so the next pass sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

bool timer_sleep_ns(u64 ns) {
    timespec ts{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
    for (;;) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts);
        if (rc == 0) return true;
        // The error number is the return value, not errno; after EINTR ts holds the remainder.
        if (rc != EINTR) return false;
    }
}

void sleep_precise(f64 seconds) {
    if (seconds <= 0) return;
    const u64 end = monotonic_ns() + u64(seconds * 1e9);
    // Sleep through all but the last half millisecond, then spin.
    constexpr u64 spin_ns = 500000;
    for (;;) {
        u64 now = monotonic_ns();
        if (now >= end) return;
        u64 left = end - now;
        if (left <= spin_ns) break;
        // With 2 ms left this sleeps 1.5 ms; an early wake needs no remainder, as the next pass
        // measures against end again.
        timespec ts{time_t((left - spin_ns) / 1000000000ull), long((left - spin_ns) % 1000000000ull)};
        nanosleep(&ts, nullptr);
    }
    while (monotonic_ns() < end) {
    }
}

bool timer_resolution_1ms() {
    timespec res{};
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return false;
    return res.tv_sec == 0 && res.tv_nsec <= 1000000;
}

}  // namespace plat
