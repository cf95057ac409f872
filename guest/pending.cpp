// Stand-ins for the parts of the guest system that are not built yet; the
// issue that builds each part takes its stand-in out of this file.
#include "guest/kernel/kernel_objects.h"

// The kernel's save-state sections: no object is numbered, so the sections
// that name objects save none and load none. Weak, so that tests can number
// objects themselves.
__attribute__((weak)) u32 kernel_state_object_index(KernelObject*) {
    return 0;
}
__attribute__((weak)) KernelObject* kernel_state_object(u32) {
    return nullptr;
}
