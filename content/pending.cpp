// Stand-ins for texture packs until they are built: no pack is loaded.
#include <atomic>

#include "content/mods.h"

void texpack_load_pack(const char*) {}

void texpack_start() {}

bool texpack_active() {
    return false;
}

void texpack_stats(unsigned* in_packs, unsigned* decoded, unsigned* unreadable) {
    *in_packs = *decoded = *unreadable = 0;
}

unsigned texpack_dumped_count() {
    return 0;
}

namespace {
std::atomic<TexpackUploadFn> g_upload{nullptr};
std::atomic<TexpackReleaseFn> g_release{nullptr};
}  // namespace

void texpack_set_gpu_callbacks(TexpackUploadFn upload, TexpackReleaseFn release) {
    g_upload.store(upload);
    g_release.store(release);
}
