// Runs the interpreter's benchmark games and programs: a flat image loaded
// at 0x100000 whose start file makes two Linux calls (r7 = 4 writes, r7 = 1
// exits), on the interpreter through native_run with a native-code module
// that has no functions, and the same program's ELF under qemu-arm.
#pragma once
#include <string>

#include "guest/cpu.h"
#include "platform/types.h"

constexpr u32 program_base = 0x100000;
constexpr u32 program_scale_offset = 4;  // the start files keep the rounds or the scale there

struct ProgramRun {
    std::string output;    // what it wrote
    u64 instructions = 0;  // the run loop's ticks
    f64 seconds = 0;
    u32 fpscr = 0;  // at its end
};

// Once per process: the run loop's kernel calls, guest memory and the
// module at module_path. 0, or -1 after saying why.
int program_runner_init(const std::string& module_path);
// Runs image on the interpreter, with its word at program_scale_offset
// replaced by scale unless scale is negative. 0, or -1 after saying why.
int program_run(const std::string& image, long scale, ProgramRun* out);
// Runs elf under qemu-arm -cpu arm1176 (qemu the program), the word at
// program_scale_offset of its code replaced by scale unless scale is
// negative (in a copy beside it, named after scratch), with image the same
// program's flat image. 0, or -1 after saying why.
int program_run_qemu(const std::string& qemu, const std::string& elf, const std::string& image, long scale,
                     const std::string& scratch, ProgramRun* out);
// The whole file, or nothing.
std::string program_read_file(const std::string& path);
