// Linked into every test program that runs guest threads: a failure while
// guest threads are alive ends the process as soon as it is reported. Those
// threads may wait for ever on what the failure left undone, and a process
// that goes on (to the fixture's wait for their end, to the next assertion's
// wait, to the destructors that run at its exit) would sit until ctest gives
// up on it; the failure is told in seconds instead. A process whose tests all
// passed ends as any other, so that the sanitizers' reports at the exit count.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "guest/kernel/kernel_threads.h"

namespace {

void end_now(int status, const char* why) {
    std::printf("[  FAILED  ] %s, so the process ends here\n", why);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

class EndWithGuestThreads : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (result.failed() && kernel_thread_bodies() > 0) end_now(1, "guest threads are still running");
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new EndWithGuestThreads);
    return true;
}();

}  // namespace
