// What the sanitizer builds are told about the program's own choices.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace plat {

// While one lives, ThreadSanitizer leaves this thread's reads out: the hang
// reports read other threads' fields without their locks on purpose (a
// hung thread may hold a lock for good), each word alone, and a stale or
// torn value in a report is the price. Nothing in the other builds.
class RacyReads {
public:
#if defined(__SANITIZE_THREAD__)
    RacyReads() {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    }
    ~RacyReads() {
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
#else
    RacyReads() {}
#endif
    RacyReads(const RacyReads&) = delete;
    RacyReads& operator=(const RacyReads&) = delete;
};

}  // namespace plat
