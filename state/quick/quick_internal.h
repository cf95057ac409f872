// The quick save's file format and the calls its drivers make into the
// machine, for its tests and benchmarks.
#pragma once
#include <memory>
#include <string>

#include "platform/types.h"
#include "state/state_buffer.h"

constexpr char state_magic[8] = {'Q', 'Z', 'T', 'N', 'A', 'T', 'S', 'T'};
constexpr u32 state_version = 1;
constexpr u32 state_flag_zlib = 1;
constexpr u64 state_payload_limit = u64(1) << 32;  // a payload this large or larger is refused
constexpr u64 state_section_head_bytes = 12;
constexpr int state_section_count = 9;
constexpr int state_path_bytes = 1100;

struct QuickStateHeader {
    char magic[8];
    u32 version;
    u32 flags;
    u64 payload_size;
    u64 identity;
};
static_assert(sizeof(QuickStateHeader) == 32, "the header is its 32 bytes in the file");

// The sections in the order a save writes them.
extern const char state_tags[state_section_count][5];

// After them, last, the check: {"CRC ", u64 4, u32 the CRC-32 of every byte
// of the payload before it}. A compressed payload has its zlib stream's own
// check as well; an uncompressed one is taken only with a check it matches.
// A reader that does not know the section passes over it, as over any.
constexpr char state_check_tag[5] = "CRC ";
constexpr u64 state_check_bytes = state_section_head_bytes + 4;
// Appends the check to a whole payload.
void state_payload_seal(StateBuffer* payload);
// Whether a payload ends in a check that its bytes before it match.
bool state_payload_sealed(const u8* payload, u64 size);

// The status texts.
namespace state_text {
constexpr const char* saving = "Saving...";
constexpr const char* saved = "Saved";
constexpr const char* not_written = "The state could not be written";
constexpr const char* save_shaders = "Not saved yet: the shaders are still being built";
constexpr const char* save_busy = "Not saved: the game is busy, try again";
constexpr const char* save_gpu_busy = "Not saved: the GPU is busy, try again";
constexpr const char* save_no_memory = "Not saved: the state does not fit in memory";
constexpr const char* load_shaders = "Not loaded yet: the shaders are still being built";
constexpr const char* no_state = "No quick save yet";
constexpr const char* unreadable = "The quick save could not be read";
constexpr const char* other_game = "Not loaded: the quick save is from other game files or mods";
constexpr const char* damaged = "The quick save is damaged";
constexpr const char* load_busy = "Not loaded: the game is busy, try again";
constexpr const char* load_gpu_busy = "Not loaded: the GPU is busy, try again";
constexpr const char* loaded = "Loaded";
constexpr const char* loaded_damaged = "Loaded, but the quick save was damaged";
constexpr const char* loaded_saves_failed = "Loaded, but the saves could not be put back (see the log)";
constexpr const char* loaded_older = "Loaded (an older quick save: the saves were left as they are)";
constexpr const char* no_saves_message =
    "the state is from an older version and has no saves: the game's saves were left as they are";
}  // namespace state_text

// The first section with the tag in a payload, by the scan a load makes (a
// length that runs past the end hides everything after it): true and the
// reader over its body.
bool state_find_section(const u8* payload, u64 size, const char tag[4], StateReader* out);

// What a state file holds once read and inflated: 0 with the payload, or -1
// with the status text of the refusal.
struct StateFile {
    QuickStateHeader header{};
    std::unique_ptr<u8[]> payload;
    u64 size = 0;
};
int state_file_read(const std::string& path, StateFile* out, const char** refusal);

// The calls into the machine around the sections, replaceable by tests.
struct StateMachineOps {
    int (*hw_starting)();
    int (*kernel_pause)(int timeout_ms);
    void (*kernel_resume)();
    int (*kernel_park_threads)(int timeout_ms);
    void (*kernel_restart_threads)();
    int (*gsp_drain)(int passes);
    void (*gsp_unlock)();
    void (*dsp_lock)(int take);
    void (*hw_reset)();
};
const StateMachineOps& state_machine_ops_default();
void state_save_on(const StateMachineOps& ops);
void state_load_on(const StateMachineOps& ops);

// The largest payload a save builds: by default the largest a load takes
// (a larger one is refused as memory that cannot be had). For tests.
void state_set_payload_cap(u64 bytes);

// The payload a save writes now, built as state_save builds it (the machine
// paused by the caller).
void state_build_payload(StateBuffer* payload);
// Seals (the check appended), compresses and stores a payload as the writer
// thread does: 0, or -1 when the file could not be written (then the old
// one stays). *stored gets the bytes written after the header.
int state_file_write(const std::string& path, StateBuffer* payload, u64 identity, u64* stored);
