#include "guest/bench/cpu/program_runner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "platform/clock.h"

namespace {

constexpr u32 stack_top = 0x08000000;
constexpr u32 stack_size = 0x100000;
// The programs' code, data, heap and BSS, from program_base: committed once
// and made zero after the image before each run.
constexpr u32 program_space = 0x04000000;
constexpr u32 linux_exit = 1, linux_write = 4;

std::string g_output;
u64 g_instructions = 0;

// The programs' two Linux calls, as the kernel of the runner: write collects
// the text, exit ends the run at the stop marker.
void runner_svc(CpuContext* ctx, u32, u32) {
    if (ctx->r[7] == linux_write) {
        const u8* p = guest_mem_range(ctx->r[1], ctx->r[2]);
        if (p) g_output.append(reinterpret_cast<const char*>(p), ctx->r[2]);
        ctx->r[0] = ctx->r[2];
    } else if (ctx->r[7] == linux_exit) {
        ctx->r[15] = native_stop_marker;
        ctx->thumb = 0;
    }
}

void runner_account_ticks(u64 ticks) {
    g_instructions += ticks;
}

// One thread that is never asked to stop or to give way: the run loop's
// other questions to the kernel get the plain answers.
void runner_native_depth(i32) {}
i32 runner_stop_requested() {
    return 0;
}
i32 runner_take_preempt() {
    return 0;
}
void runner_yield() {}

void put_scale(std::string* image, long scale) {
    if (scale < 0) return;
    u32 v = u32(scale);
    std::memcpy(&(*image)[program_scale_offset], &v, 4);
}

}  // namespace

std::string program_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int program_runner_init(const std::string& module_path) {
    native_set_kernel_calls({runner_native_depth, runner_stop_requested, runner_account_ticks, runner_take_preempt,
                             runner_yield, runner_svc});
    if (guest_mem_reserve() != 0) return -1;
    u8 no_hash[32] = {};
    if (native_load(module_path.c_str(), no_hash) != 0) return -1;
    // The runs measure the interpreter, not first touches of memory (which
    // tools such as callgrind do not resume exactly).
    guest_mem_commit(program_base, program_space);
    guest_mem_commit(stack_top - stack_size, stack_size);
    return 0;
}

int program_run(const std::string& image_in, long scale, ProgramRun* out) {
    if (image_in.size() < program_scale_offset + 4 || image_in.size() > program_space) {
        std::fprintf(stderr, "program_runner: an image of %zu bytes cannot run\n", image_in.size());
        return -1;
    }
    std::string image = image_in;
    put_scale(&image, scale);
    std::memcpy(guest_mem_base + program_base, image.data(), image.size());
    std::memset(guest_mem_base + program_base + image.size(), 0, program_space - image.size());
    g_output.clear();
    g_instructions = 0;
    CpuContext ctx;
    native_context_init(&ctx, program_base);
    ctx.r[13] = stack_top;
    ctx.r[14] = native_stop_marker;
    f64 t0 = plat::monotonic_seconds();
    native_run(&ctx);
    out->seconds = plat::monotonic_seconds() - t0;
    out->instructions = g_instructions + ctx.slice_ticks;
    out->output = g_output;
    out->fpscr = ctx.fpscr;
    return 0;
}

int program_run_qemu(const std::string& qemu, const std::string& elf, const std::string& image, long scale,
                     const std::string& scratch, ProgramRun* out) {
    std::string path = elf;
    if (scale >= 0) {
        // qemu-arm runs the ELF: the changed word goes into a copy of it,
        // found by the image's first words.
        std::string elf_bytes = program_read_file(elf);
        std::string head = image.substr(0, program_scale_offset + 4);
        size_t at = head.size() == program_scale_offset + 4 ? elf_bytes.find(head) : std::string::npos;
        if (at == std::string::npos) {
            std::fprintf(stderr, "program_runner: the code of %s is not in it\n", elf.c_str());
            return -1;
        }
        u32 v = u32(scale);
        std::memcpy(&elf_bytes[at + program_scale_offset], &v, 4);
        path = scratch + ".elf";
        std::ofstream(path, std::ios::binary) << elf_bytes;
        // qemu-arm runs only a file that may be executed (and fails quietly).
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    }
    std::string output_path = scratch + "_qemu.txt";
    std::string cmd = qemu + " -cpu arm1176 " + path + " > " + output_path;
    f64 t0 = plat::monotonic_seconds();
    int status = std::system(cmd.c_str());
    out->seconds = plat::monotonic_seconds() - t0;
    if (status != 0) {
        std::fprintf(stderr, "program_runner: \"%s\" failed\n", cmd.c_str());
        return -1;
    }
    out->output = program_read_file(output_path);
    out->instructions = 0;
    return 0;
}
