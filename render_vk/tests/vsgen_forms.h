// A program of the shared table loaded for the translator in one of its two
// forms: the structured one, or the dispatcher (VXN_VSGEN_FLAT) when flat.
#pragma once

#include "platform/system.h"
#include "render_vk/vsgen/vsgen.h"
#include "vs_cases.h"

inline void vsgen_load_in_form(const vs_cases::VsCase& k, bool flat, u32 guest_address) {
    if (flat)
        plat::env_set("VXN_VSGEN_FLAT", "1");
    else
        plat::env_unset("VXN_VSGEN_FLAT");
    vsgen_test_reset();
    vs_cases::load(k, guest_address);
}
