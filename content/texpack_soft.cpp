// Texture packs on the software rasteriser: every texture a texture unit
// reads is offered for dumping and looked up as the renderers do with the
// textures they upload; a replacement's pixels are copied once and shared by
// the draws that sample them. With VXN_TEXPACK_SYNC set the rasteriser waits
// for the workers (a hash, a decode, a dump) instead of drawing the game's
// texture meanwhile, so that a test's first frame is already replaced.
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "content/texpack.h"
#include "content/texpack_internal.h"
#include "gpu/soft/sw_tex.h"

namespace {

// Copies of the replacements in use: the oldest are let go above this (a
// waiting draw keeps its own reference).
constexpr u64 soft_budget = u64(64) << 20;

struct Copy {
    TexpackId id;
    u32 width, height;
    std::shared_ptr<const std::vector<u8>> pixels;
};

struct SoftCopies {
    std::mutex mutex;
    std::list<Copy> order;  // the most recently used first
    std::unordered_map<TexpackId, std::list<Copy>::iterator> by_id;
    u64 bytes = 0;
};

SoftCopies& copies() {
    static SoftCopies* c = new SoftCopies;
    return *c;
}

void fill(const Copy& c, SwTexReplacement* out) {
    out->rgba = c.pixels->data();
    out->width = c.width;
    out->height = c.height;
    out->keep = c.pixels;
}

}  // namespace

bool texpack_soft_replace(const u8* bytes, u32 width, u32 height, u32 format, SwTexReplacement* out) {
    const bool active = texpack_active();
    const bool dumping = texpack_dump_generation.load(std::memory_order_relaxed) != 0;
    if (!active && !dumping) return false;
    if (format > 13 || (width & 7) || (height & 7) || !width || !height) return false;
    const u64 content = city_hash64(bytes, texpack_texture_bytes(width, height, format));
    const bool wait = texpack_sync();
    if (dumping) {
        texpack_dump_texture(bytes, width, height, format, content);
        if (wait) texpack_wait_idle(2.0);
    }
    if (!active) return false;
    int pending = 0;
    TexpackId id = texpack_lookup(bytes, width, height, format, content, &pending);
    if (!id && pending && wait && texpack_wait_idle(2.0))
        id = texpack_lookup(bytes, width, height, format, content, &pending);
    if (!id) return false;
    SoftCopies& c = copies();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        auto it = c.by_id.find(id);
        if (it != c.by_id.end()) {
            c.order.splice(c.order.begin(), c.order, it->second);
            fill(*it->second, out);
            return true;
        }
    }
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    int got = texpack_take(id, false, &image, &rgba, &w, &h);
    if (got == 0 && wait && texpack_wait_idle(2.0)) got = texpack_take(id, false, &image, &rgba, &w, &h);
    if (got != 1 && got != 2) return false;
    Copy copy{id, w, h, std::make_shared<const std::vector<u8>>(rgba, rgba + u64(w) * h * 4)};
    texpack_touch(id);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.by_id.count(id)) {
        fill(*c.by_id[id], out);
        return true;
    }
    c.order.push_front(copy);
    c.by_id[id] = c.order.begin();
    c.bytes += copy.pixels->size();
    while (c.bytes > soft_budget && c.order.size() > 1) {
        c.bytes -= c.order.back().pixels->size();
        c.by_id.erase(c.order.back().id);
        c.order.pop_back();
    }
    fill(copy, out);
    return true;
}

void texpack_soft_forget_for_test() {
    SoftCopies& c = copies();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.order.clear();
    c.by_id.clear();
    c.bytes = 0;
}
