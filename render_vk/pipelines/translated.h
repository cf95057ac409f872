// The translated vertex modules of the Vulkan renderer: one table of
// modules keyed by vsgen_program_key, filled by translating each new program
// (vsgen.h) and compiling its GLSL to SPIR-V with shaderc, which is loaded at
// run time from the system's library folders. Compiles run on two
// background threads sharing one job queue (or on the draw's thread with
// VXN_VSGEN_SYNC); until a program's module is ready its draws use the GPU
// interpreter.
//
// Switches (read once):
//   VXN_VK_NO_VSGEN   set: nothing is translated for Vulkan
//   VXN_VSGEN_SYNC    set: compile on the draw's thread
//   VXN_VSGEN_TRACE   set: one line per translation and per background compile
//   VXN_VSGEN_DUMP    hexadecimal entry point: the GLSL of programs with that
//                     entry point is written to the working folder
//   VXN_VK_TRACE      set: a failed compile also prints its GLSL
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"
#include "video/vk/vk.h"

// The module of the current program for a draw, or null for "no module
// now" (no shaderc, VXN_VK_NO_VSGEN, a program that cannot be translated or
// compiled, or a compile still running). The draw's thread only.
VkShaderModule vsgen_module_vulkan(VkDevice device);
// The key of a module of the table.
bool vsgen_module_key(VkShaderModule module, u64* key);
// The table as the cache saver walks it: entries 0 to count - 1; found only
// for entries that hold SPIR-V (the pointer stays valid: entries never go).
int vsgen_module_count();
bool vsgen_module_spirv(int index, u64* key, const u8** spirv, u32* length);
// The existing module of the key (null while pending), or a new one made
// from the bytes and added to the table; null when it cannot be made.
VkShaderModule vsgen_module_from_spirv(VkDevice device, u64 key, const u8* spirv, u32 length);

// Whether shaderc was found and made ready (after the first ask).
bool vsgen_shaderc_ready();

// Tests: the file names tried for shaderc (null: the usual list).
void vsgen_set_shaderc_names_for_test(const std::vector<std::string>* names);
// Tests: waits (up to timeout_ms) until no background compile is queued or
// running: whether it got there.
bool vsgen_wait_compiles_for_test(int timeout_ms);
// Tests: every module destroyed on the device, the table and the memo
// emptied, shaderc and the switches untried again. The compile threads
// stay; they take the device of the next first job.
void vsgen_modules_reset_for_test(VkDevice device);
