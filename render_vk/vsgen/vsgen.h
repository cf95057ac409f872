// The vertex-shader translator (log prefix "vsgen"): turns the PICA vertex
// program loaded in the shader unit into GLSL, for the Vulkan renderer
// (GLSL 450, compiled to SPIR-V by the module table, pipelines/translated.h) and for
// the OpenGL renderer (GLSL 330 core). It needs no GPU: the library
// pica_vsgen links only the PICA state, so both renderers can link it.
//
// Two forms: the structured form (every called, looped or branched range a
// GLSL function, PICA flow as GLSL flow) when the program nests properly, and
// the dispatcher form (one loop around a switch on the program counter with
// a 16-frame call and loop stack) for any other program with a valid entry.
//
// Switches (read once):
//   VXN_VSGEN_FLAT  set: always the dispatcher form (part of the cache version)
//   VXN_VSGEN_OPT   shaderc optimisation level 0, 1 or 2 (part of the cache version)
#pragma once
#include <cstddef>

#include "platform/types.h"

// A checked range [start, end) of the structured form: one GLSL function.
struct VsgenRange {
    u16 start, end;
    u8 depth;      // the deepest nesting it was checked at
    u8 has_jumps;  // a forward jump was seen in it
};
constexpr int vsgen_range_limit = 512;

// Translates the current program (shader unit, registers 0x04F-0x056 and
// 0x2BA-0x2BD, the draw's attribute count) into the output buffer: 0 in
// either form, -1 when nothing could be generated (entry point out of range).
int vsgen_translate();
// Whether [start, end) can be written as structured code at this nesting
// depth: 0, or -1 with the refusal text set. Adds the range to the table.
int vsgen_check_range(u32 start, u32 end, int depth);
// The dispatcher form with its reachability pass: -1 only for an entry point
// out of range.
int vsgen_gen_dispatcher();

// The last translation's form: "structured", the refusal that chose the
// dispatcher, or "dispatcher (VXN_VSGEN_FLAT)"; "" before any.
const char* vsgen_report();
// The last refusal text, or "" when the last check passed.
const char* vsgen_refusal();
// The output buffer of the last translation (valid until the next one).
const char* vsgen_text(size_t* length);
// The range table of the last structured check.
int vsgen_range_count();
const VsgenRange* vsgen_ranges();

// The OpenGL translation: the CLIP_Z macro body selects the OpenGL target
// for this translation. 0 with the text and its length, or -1.
int vsgen_glsl_opengl(const char* clip_z, const char** text, size_t* length);

// The 64-bit key of the program and the output configuration in force (the
// shader words' hash is kept while the shader unit's generation stays).
u64 vsgen_program_key();
// "vsgen <24 digits of the build stamp> O<level>[ flat]".
const char* vsgen_cache_version();
// VXN_VSGEN_OPT as read (0 to 2).
int vsgen_opt_level();

// Tests: the switches are read again and the key's cache is dropped.
void vsgen_test_reset();
