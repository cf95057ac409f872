// Local pipes: a stream connection to another program on this computer that
// listens under a well-known name. On Windows that is a named pipe
// ("\\.\pipe\<name>"); on this platform it is a Unix-domain stream socket,
// the file <folder>/<name> in one of the user's runtime folders.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

namespace plat {

using LocalPipe = i64;
constexpr LocalPipe local_pipe_invalid = -1;

// Where a pipe of this name may be, in the order to try them. A name that is
// an absolute path is that path alone. Any other name lies in a runtime
// folder: $XDG_RUNTIME_DIR, $TMPDIR, $TMP and $TEMP (those that are set and
// not empty), then /tmp, each folder once. The environment is read at each
// call.
std::vector<std::string> local_pipe_paths(const std::string& name);
// Connects to the pipe at the path for reading and writing; local_pipe_invalid
// when nothing listens there (no such file, a socket left behind by a program
// that has ended, a path too long for the system) or when the program that
// listens runs as another user.
LocalPipe local_pipe_open(const std::string& path);
// The bytes that can be read now without waiting: more than 0, or 0 when none
// has come yet; -1 when the other end has closed the pipe and nothing is left
// to read, or the pipe failed.
i64 local_pipe_waiting(LocalPipe p);
// Reads at most n bytes without waiting: the count, 0 when nothing was there
// or at the end, -1 on failure.
i64 local_pipe_read(LocalPipe p, void* data, size_t n);
// Writes at most n bytes, waiting while the pipe is full but never longer than
// local_pipe_write_limit_ms in all: the count written (more than 0), or -1
// when the other end has gone, the pipe failed or the time ran out. A gone
// peer never ends the process (no signal).
i64 local_pipe_write(LocalPipe p, const void* data, size_t n);
constexpr int local_pipe_write_limit_ms = 2000;
// Writes what fits now, never waiting: the count (0 when the pipe is full),
// or -1 when the other end has gone or the pipe failed. For a writer that
// must stay free to give up (a program on the other end may never read).
i64 local_pipe_write_now(LocalPipe p, const void* data, size_t n);
void local_pipe_close(LocalPipe p);

}  // namespace plat
