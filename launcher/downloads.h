// What the launcher downloads from outside: each file's address, the
// SHA-256 it must have (64 lower-case hexadecimal digits) and its size for
// the progress (0: unknown). They are build settings; a build with the tests
// takes them from the file VXN_LAUNCHER_DOWNLOADS names, when it is set, so
// that a test serves its own files from a loopback server. That file holds
// one row a line, "<key> <address> <sha256> <size>"; '#' begins a comment.
#pragma once
#include <string>

#include "platform/types.h"

namespace launcher {

struct Download {
    std::string address;
    std::string sha256;
    u64 size = 0;
};

// The download of a key: "python", "zig", "capstone" (the build kit). A key
// the test file lacks is a row of nothing there.
Download DownloadOf(const std::string& key);

}  // namespace launcher
