// Facts about the machine and the process's surroundings.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace plat {

// The operating system family and processor architecture this build runs on
// ("Linux", "x64").
const char* os_family();
const char* os_arch();

struct OsInfo {
    std::string name;                               // "Linux"
    std::string display_version;                    // the distribution's own name, "" when unknown
    unsigned long major = 0, minor = 0, build = 0;  // the kernel's version
    std::string compat_layer;                       // a compatibility layer's version, "" when none
};
OsInfo os_info();

// The processor's marketing name, "" when unknown.
std::string processor_name();
bool cpu_has_avx();
bool cpu_has_avx2();

// The machine's memory (bytes): physical memory, and the commit limit (what
// may be promised to processes in all) with what of it is still free.
struct MemoryFacts {
    u64 total = 0;
    u64 available = 0;
    u64 commit_limit = 0;  // 0 when unknown
    u64 commit_available = 0;
};
// False when the physical figures cannot be read.
bool memory_facts(MemoryFacts* out);

// This process's memory (bytes): what it has committed (private memory it
// may write) and what of it is in RAM now.
struct ProcessMemory {
    u64 committed = 0;
    u64 working_set = 0;
};
bool process_memory(ProcessMemory* out);

// This process's id as the system numbers it.
u32 process_id();

// Process times (user plus kernel) in seconds, -1 when unknown.
f64 process_cpu_seconds();
// The calling thread's alone.
f64 thread_cpu_seconds();

// The user's profile folder: Windows' USERPROFILE, on this system HOME; ""
// when unset.
std::string profile_folder();
// Where programs keep their own data for the user: Windows' APPDATA, on this
// system the XDG data folder ($XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share), without a trailing '/'; "" when neither is set.
std::string app_data_folder();
// The running program's own file, "" when unknown.
std::string program_path();
// The folder that holds the running program, with a trailing '/', "" when unknown.
std::string program_folder();
// The working folder, "" when unknown.
std::string working_folder();
// Makes the folder the process's working folder; false when the system refused.
bool set_working_folder(const std::string& path);

// Environment variables; env_get returns nullptr when unset.
const char* env_get(const char* name);
bool env_set(const char* name, const char* value);
bool env_unset(const char* name);
// The environment as "NAME=value" entries with the changes applied (an empty
// value removes the name), taken under the same lock as env_set and
// env_unset: a copy never sees half of another thread's change.
std::vector<std::string> env_copy(const std::vector<std::pair<std::string, std::string>>& changes);
// The names of every variable of the process environment.
std::vector<std::string> env_names();

struct DriveInfo {
    bool found = false;
    const char* kind = "";    // "a fixed drive", "a network drive", ...
    std::string file_system;  // "" when the system gives no name
};
// Describes the drive (mount) that holds a path.
DriveInfo drive_info(const std::string& path);

}  // namespace plat
