// The pipeline table, its compile threads and pipeline creation.
#include "render_vk/pipelines/table.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/activity.h"
#include "gpu/pica/pica_regs.h"
#include "platform/switches.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "render_vk/device/device.h"
#include "render_vk/device/modes.h"
#include "render_vk/pipelines/builtin.h"
#include "video/vk/push.h"
#include "video/vk/setup.h"

using namespace vkfn;

// Turns pipeline keys into Vulkan pipelines, mostly away from the drawing thread. A draw calls
// pica_vk_choose_pipeline, which looks its key up through a hashed index over a fixed array; a new
// key gets an entry, which is queued in a ring for the compile threads. Until the entry is ready,
// the draw gets a pipeline made on the spot, a generic one, or none. Entries keep their place in
// the array, so threads can work on them by number. The atomics pipeline and ready carry results
// between threads, ring_lock guards the ring, and the preload fills the same table through its own
// list.
std::atomic<int> pica_vk_table_changed{0}, pica_vk_pipeline_created{0};
PicaVkPipeStats pica_vk_pipe_stats;

bool pica_vk_key_equal(const PicaPipelineKey& a, const PicaPipelineKey& b) {
    // Each word counts, so a key's unused words must be set alike: a stray difference there makes
    // a second pipeline.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

u32 pica_vk_key_hash(const PicaPipelineKey& key) {
    // Two words at a time, each step's high half folded down so that every
    // bit reaches the low bits the table's index takes.
    u64 h = 0xCBF29CE484222325ull;
    // 44 words make 22 rounds, the last one taking words 42 and 43. The count is written out here
    // and must follow the key's size.
    for (u32 i = 0; i < 44; i += 2) {
        h = (h ^ (u64(key.w[i]) | u64(key.w[i + 1]) << 32)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 32;
    }
    return u32(h);
}

// Keeps the words before the specialisation constants and the static state word, and zeroes the
// others. Keys that differ only in their constants thus share one generic key, and a generic key
// maps to itself.
PicaPipelineKey pica_vk_generic_key(const PicaPipelineKey& key) {
    PicaPipelineKey g{};
    for (u32 i = 0; i < pica_vk_spec_first; i++) g.w[i] = key.w[i];
    g.w[pica_vk_key_static_word] = key.w[pica_vk_key_static_word];
    return g;
}

namespace {

constexpr u32 thread_default = 3, thread_limit = 16;
constexpr u32 small_target_pixels = 76800;
constexpr u32 at_once_frames = 7;
constexpr u32 failure_line_limit = 50;  // a driver refusing every pipeline says so that often

// Filled from the front, with no removal of single entries. An entry's number is its place here;
// the ring and the preload list store that number.
PicaPipelineEntry entries[pica_vk_pipeline_limit];
u32 entry_count = 0;
u32 index_slots[pica_vk_pipeline_slots];  // entry number + 1, 0 empty
// Counts uses, so a higher value means more recent.
u64 stamp = 0;
// The entry found or made last (GX thread). A draw asks for its key twice
// (whether the translated stage can draw, then the choice) and draws in a
// row mostly share their pipeline: the key compared with it spares hashing.
PicaPipelineEntry* last_entry = nullptr;
bool full_said = false;
// Atomic because failures can come from several compile threads at once.
std::atomic<u32> failure_lines{0};

// Never destroyed: the compile threads wait on them until the process ends.
std::mutex& ring_lock = *new std::mutex;
std::condition_variable& ring_cv = *new std::condition_variable;
// Entry numbers from ring_head up to ring_tail, wrapping at the end; equal ends mean empty.
i32 ring[pica_vk_ring_slots];
u32 ring_head = 0, ring_tail = 0;
u32 compiling = 0;  // entries taken and not yet stored (under ring_lock)
bool threads_started = false;
bool threads_allowed = true;

// The entries waiting for the next pica_vk_preload_run; the cursor below deals them out to its
// threads.
u32 preload_list[pica_vk_pipeline_limit];
u32 preload_count = 0;
std::atomic<u32> preload_cursor{0};

VkPipeline (*test_maker)(const PicaPipelineKey&) = nullptr;

struct Switches {
    bool read = false;
    bool sync = false, trace = false;
};
Switches sw;

void read_switches() {
    if (sw.read) return;
    sw.sync = plat::env_get("VXN_VK_SYNC_PIPES") != nullptr;
    sw.trace = plat::env_get("VXN_VK_PIPE_TRACE") != nullptr;
    sw.read = true;
}

f64 now_ms() {
    using namespace std::chrono;
    // A steady clock, so that a change of the system time cannot distort the durations.
    return duration<f64, std::milli>(steady_clock::now().time_since_epoch()).count();
}

u32 thread_count() {
    f64 v = 0;
    switch (plat::switch_number("VXN_VK_PIPE_THREADS", 1, 1e9, true, &v)) {
    // The cap applies after the switch's own range check: 40 is accepted and gives 16 threads, and
    // the largest accepted value, 1e9, still fits a u32.
    case plat::SwitchNumber::Read: return std::min(u32(v), thread_limit);
    case plat::SwitchNumber::Refused:
        pica_printf("pica_vk: %s\n",
                    plat::switch_refusal("VXN_VK_PIPE_THREADS", plat::env_get("VXN_VK_PIPE_THREADS"), 1, 1e9).c_str());
        return thread_default;
    case plat::SwitchNumber::Unset: break;
    }
    return thread_default;
}

// Makes an entry's pipeline and publishes it: the pipeline first, then ready.
void compile_entry(PicaPipelineEntry* e) {
    const VkPipeline p = pica_vk_create_pipeline(e->key);
    // The release stores pair with the acquire loads in pica_vk_choose_pipeline: whoever sees
    // ready as 1 also sees the pipeline. Ready with a null pipeline means that creation failed,
    // and the entry is not queued again.
    e->pipeline.store(p, std::memory_order_release);
    e->ready.store(1, std::memory_order_release);
}

void start_threads() {
    {
        std::lock_guard<std::mutex> hold(ring_lock);
        // threads_started stays false on this path, so the next queue_entry tries again.
        if (!threads_allowed) return;
    }
    threads_started = true;
    const u32 n = thread_count();
    for (u32 i = 0; i < n; i++) plat::thread_start_detached(pica_vk_compile_thread, nullptr, "vk pipelines");
    pica_printf("pica_vk: %d pipeline compile threads\n", int(n));
}

void queue_entry(u32 number, bool urgent) {
    if (!threads_started) start_threads();
    {
        std::lock_guard<std::mutex> hold(ring_lock);
        if (urgent) {
            // An urgent entry goes in front and is the next one taken. Adding the slot count first
            // keeps the unsigned subtraction from wrapping: from head 0 the new head is the last
            // slot.
            ring_head = (ring_head + pica_vk_ring_slots - 1) % pica_vk_ring_slots;
            ring[ring_head] = i32(number);
        } else {
            ring[ring_tail] = i32(number);
            ring_tail = (ring_tail + 1) % pica_vk_ring_slots;
        }
    }
    ring_cv.notify_one();
}

// Finds the key, or the empty slot where it would go (*slot).
PicaPipelineEntry* find(const PicaPipelineKey& key, u32* slot) {
    // The mask works as a modulus only with a power of two for pica_vk_pipeline_slots.
    u32 s = pica_vk_key_hash(key) & (pica_vk_pipeline_slots - 1);
    while (index_slots[s] != 0) {
        PicaPipelineEntry* e = &entries[index_slots[s] - 1];
        if (pica_vk_key_equal(e->key, key)) return e;
        // Linear probing, wrapping at the end. Since single entries are not removed, the first
        // empty slot proves that the key is absent.
        s = (s + 1) & (pica_vk_pipeline_slots - 1);
    }
    *slot = s;
    return nullptr;
}

PicaPipelineEntry* insert(const PicaPipelineKey& key, u32 slot, u64 last_use) {
    // The slot must come from a find that just failed for this key, with no other insert in
    // between; otherwise the index would lose an entry or hold the key twice.
    if (entry_count >= pica_vk_pipeline_limit) {
        if (!full_said) {
            full_said = true;
            pica_printf("pica_vk: the pipeline table is full (%d): new effects draw with their generic pipeline\n",
                        int(pica_vk_pipeline_limit));
        }
        return nullptr;
    }
    PicaPipelineEntry* e = &entries[entry_count];
    e->key = key;
    e->last_use = last_use;
    e->pipeline.store(VK_NULL_HANDLE, std::memory_order_relaxed);
    // Relaxed is enough here, as a compile thread learns of the entry later, when its number is
    // queued under ring_lock.
    e->ready.store(0, std::memory_order_relaxed);
    e->at_once = VK_NULL_HANDLE;
    e->at_once_failed = false;
    entry_count++;
    // The count was raised just above, so entry 0 is stored as 1 and 0 keeps meaning empty.
    index_slots[slot] = entry_count;
    return e;
}

// Creation on the GX thread, for a draw waiting on it.
VkPipeline create_on_spot(const PicaPipelineKey& key, u32 target) {
    const char* before = native_activity_at(1, "compiling a pipeline it needs at once");
    const f64 t0 = now_ms();
    const VkPipeline p = pica_vk_create_pipeline(key);
    const f64 took = now_ms() - t0;
    native_activity_at(1, before);
    pica_vk_pipe_stats.on_spot.fetch_add(1, std::memory_order_relaxed);
    pica_vk_pipe_stats.on_spot_us.fetch_add(u64(took * 1000), std::memory_order_relaxed);
    read_switches();
    if (sw.trace) pica_printf("vk: pipeline compiled on the spot for target %08x\n", target);
    return p;
}

VkBlendFactor factor(u32 f) {
    // Callers pass four bits. Values 0 to 14 are Vulkan's own numbering, so 15 alone is replaced.
    return f <= 14 ? VkBlendFactor(f) : VK_BLEND_FACTOR_ONE;
}

VkBlendOp equation(u32 e) {
    // Callers pass three bits. 0 to 4 are Vulkan's add to max; 5, 6 and 7 become add.
    return e <= 4 ? VkBlendOp(e) : VK_BLEND_OP_ADD;
}

VkPipeline vulkan_pipeline(const PicaPipelineKey& key) {
    // Word 3 packs four bytes, from the low end: blend, colour mask, depth and variant. 0x01010F01
    // sets the three flags and writes all four channels.
    const u32 w3 = key.w[3];
    const bool blend = w3 & 0xFF, depth = (w3 >> 16) & 0xFF, variant = (w3 >> 24) & 0xFF;
    const bool plain = key.w[4] & 0xFF;
    const u32 st = key.w[pica_vk_key_static_word];
    const bool static_ds = pica_vk_static_ds != 0;

    VkShaderModule vs = VK_NULL_HANDLE;
    const u64 module = u64(key.w[0]) | u64(key.w[1]) << 32;
    // Copied instead of cast, because Vulkan defines such a handle as a pointer on some platforms
    // and as an integer on others.
    std::memcpy(&vs, &module, sizeof vs);
    VkSpecializationMapEntry map[pica_vk_spec_count];
    // Constant i is key word pica_vk_spec_first + i, found at byte 4 * i of the data: constant 3
    // lies at byte 12. The order of the key's words therefore fixes the constant ids in the
    // fragment shader.
    for (u32 i = 0; i < pica_vk_spec_count; i++) map[i] = {i, 4 * i, 4};
    VkSpecializationInfo spec{pica_vk_spec_count, map, 4 * pica_vk_spec_count, &key.w[pica_vk_spec_first]};
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = plain ? pica_vk_fs_plain : pica_vk_fs_depth;
    stages[1].pName = "main";
    stages[1].pSpecializationInfo = &spec;

    // PicaVertex: 22 floats.
    const VkVertexInputBindingDescription binding{0, 88, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attrs[6] = {
        {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},  {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
        {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32}, {3, 0, VK_FORMAT_R32G32B32_SFLOAT, 48},
        {4, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 60}, {5, 0, VK_FORMAT_R32G32B32_SFLOAT, 76},
    };
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    // With the variant byte set, no vertex input is declared, so the vertex module must not read
    // any attribute.
    if (!variant) {
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &binding;
        vi.vertexAttributeDescriptionCount = 6;
        vi.pVertexAttributeDescriptions = attrs;
    }
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    // The two low bits are VkCullModeFlags as they stand: 0 none, 1 front, 2 back, 3 both.
    rs.cullMode = static_ds ? VkCullModeFlags(st & 3) : VkCullModeFlags(VK_CULL_MODE_NONE);
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // From bit 2 the static word holds depth test, depth write, three bits of depth comparison,
    // stencil test and four stencil fields of three bits, ending at bit 19. 0x3C turns depth test
    // and write on with comparison 3, less or equal, and leaves stencil and culling off.
    if (static_ds) {
        ds.depthTestEnable = (st >> 2) & 1;
        ds.depthWriteEnable = (st >> 3) & 1;
        ds.depthCompareOp = VkCompareOp((st >> 4) & 7);
        ds.stencilTestEnable = (st >> 7) & 1;
        VkStencilOpState s{};
        s.compareOp = VkCompareOp((st >> 8) & 7);
        s.failOp = VkStencilOp((st >> 11) & 7);
        s.depthFailOp = VkStencilOp((st >> 14) & 7);
        s.passOp = VkStencilOp((st >> 17) & 7);
        ds.front = s;
        ds.back = s;
    }
    VkPipelineColorBlendAttachmentState att{};
    // Word 2 has the equations at bits 0 and 8 and four factors of four bits from bit 16 up.
    // 0x76760000 is plain alpha blending: factor 6, source alpha, for the source, 7, one minus
    // source alpha, for the destination, and add for both equations.
    const u32 b = key.w[2];
    att.blendEnable = blend;
    att.srcColorBlendFactor = factor((b >> 16) & 0xF);
    att.dstColorBlendFactor = factor((b >> 20) & 0xF);
    att.srcAlphaBlendFactor = factor((b >> 24) & 0xF);
    att.dstAlphaBlendFactor = factor((b >> 28) & 0xF);
    att.colorBlendOp = equation(b & 7);
    att.alphaBlendOp = equation((b >> 8) & 7);
    att.colorWriteMask = (w3 >> 8) & 0xF;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &att;
    const VkDynamicState static_states[] = {
        VK_DYNAMIC_STATE_VIEWPORT,           VK_DYNAMIC_STATE_SCISSOR,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,    VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
        VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
    };
    const VkDynamicState dynamic_states[] = {
        VK_DYNAMIC_STATE_VIEWPORT,
        VK_DYNAMIC_STATE_SCISSOR,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,
        VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_OP,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
        VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE,
    };
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    // Each count must match its array. States missing from the chosen list take the values filled
    // in above; states on it ignore those values and have to be set while recording commands,
    // which in dynamic mode includes culling and the depth and stencil tests.
    dy.dynamicStateCount = static_ds ? 6 : 13;
    dy.pDynamicStates = static_ds ? static_states : dynamic_states;

    const VkFormat colour = VK_FORMAT_R8G8B8A8_UNORM;
    const VkFormat depth_format = depth ? VkFormat(pica_vk_depth_format) : VK_FORMAT_UNDEFINED;
    // Stencil shares the depth attachment's format, so it is used only together with depth.
    const bool stencil = depth && pica_vk_depth_stencil;
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &colour;
    ri.depthAttachmentFormat = depth_format;
    ri.stencilAttachmentFormat = stencil ? depth_format : VK_FORMAT_UNDEFINED;

    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.stageCount = 2;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = pica_vk_pipeline_layout;
    if (video_vk11_mode) {
        // Without dynamic rendering, the attachment formats reach the driver through a render pass
        // object; in the other mode the chained structure ri names them.
        ci.renderPass = video_vk_render_pass(colour, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_LOAD, depth_format,
                                             stencil, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE);
        if (!ci.renderPass) return VK_NULL_HANDLE;
    } else {
        ci.pNext = &ri;
    }
    VkPipeline p = VK_NULL_HANDLE;
    // A null module would be invalid input to the driver, so it is caught here and reported as a
    // failed creation.
    if (!stages[0].module || !stages[1].module ||
        vkCreateGraphicsPipelines(video_vk.dev, pica_vk_pipeline_cache, 1, &ci, nullptr, &p) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return p;
}

}  // namespace

PicaPipelineEntry* pica_vk_pipeline(const PicaPipelineKey& key, bool now, bool urgent) {
    // Read here, on the GX thread, before any compile thread reads them.
    read_switches();
    if (last_entry && pica_vk_key_equal(last_entry->key, key)) {
        last_entry->last_use = ++stamp;
        return last_entry;
    }
    u32 slot = 0;
    if (PicaPipelineEntry* e = find(key, &slot)) {
        e->last_use = ++stamp;
        last_entry = e;
        return e;
    }
    // The entry gets the next stamp, but the counter moves only once the insert has worked, so a
    // full table uses up no stamps.
    PicaPipelineEntry* e = insert(key, slot, stamp + 1);
    if (!e) return nullptr;
    last_entry = e;
    ++stamp;
    pica_vk_table_changed.store(1, std::memory_order_relaxed);
    // This matters only for a new key: an entry found above is returned as it is, even if its
    // compile is still waiting in the ring.
    if (now) {
        // The target's address for the trace line is not known here: the
        // draw's choice prints its own.
        const f64 t0 = now_ms();
        compile_entry(e);
        pica_vk_pipe_stats.on_spot.fetch_add(1, std::memory_order_relaxed);
        pica_vk_pipe_stats.on_spot_us.fetch_add(u64((now_ms() - t0) * 1000), std::memory_order_relaxed);
    } else {
        queue_entry(u32(e - entries), urgent);
    }
    return e;
}

// Called on the GX thread, the compile threads and the preload threads, so the statistics are
// atomics. sw is read without a lock, which is why read_switches has to run before any of those
// threads gets work.
VkPipeline pica_vk_create_pipeline(const PicaPipelineKey& key) {
    const f64 t0 = now_ms();
    const VkPipeline p = test_maker ? test_maker(key) : vulkan_pipeline(key);
    const f64 took = now_ms() - t0;
    pica_vk_pipeline_created.store(1, std::memory_order_relaxed);
    pica_vk_pipe_stats.made.fetch_add(1, std::memory_order_relaxed);
    pica_vk_pipe_stats.made_us.fetch_add(u64(took * 1000), std::memory_order_relaxed);
    if (!p) {
        pica_vk_pipe_stats.failed.fetch_add(1, std::memory_order_relaxed);
        // Each failure draws its own number, even with several threads failing together: 1 to 49
        // print the plain line, 50 the closing one, and later ones nothing.
        const u32 n = failure_lines.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n < failure_line_limit) {
            pica_printf("pica_vk: pipeline creation failed\n");
        } else if (n == failure_line_limit) {
            pica_printf("pica_vk: pipeline creation failed (no more of these)\n");
        }
    }
    if (sw.trace) {
        char line[640];
        int n =
            std::snprintf(line, sizeof line, "vk: pipeline (%.0f ms) vs %llx blend %x/%u cmask %x depth %u nd %u sc",
                          took, static_cast<unsigned long long>(u64(key.w[0]) | u64(key.w[1]) << 32), key.w[2],
                          key.w[3] & 0xFF, (key.w[3] >> 8) & 0xFF, (key.w[3] >> 16) & 0xFF, key.w[4] & 0xFF);
        // snprintf returns the length it wanted to write, so n can pass the 640 bytes of the
        // buffer; the test stops the loop before sizeof line - n could wrap.
        for (u32 i = pica_vk_spec_first;
             i < pica_vk_spec_first + pica_vk_spec_count && n > 0 && size_t(n) < sizeof line; i++) {
            n += std::snprintf(line + n, sizeof line - size_t(n), " %x", key.w[i]);
        }
        pica_printf("%s\n", line);
    }
    return p;
}

// The caller keeps both counters between calls, and 0 in *frames means no run has begun.
// Consecutive frames count up and a gap starts again at 1: calls in frames 10, 11, 11 and 13 leave
// the count at 1, 2, 2 and 1.
bool pica_vk_at_once_allowed(u32* last_frame, u32* frames, u32 frame, u32 width, u32 height) {
    if (*frames != 0 && frame == *last_frame) {
        // the same frame: the count stays
    } else if (*frames != 0 && frame == *last_frame + 1) {
        (*frames)++;
        *last_frame = frame;
    } else {
        *frames = 1;
        *last_frame = frame;
    }
    // From the eighth frame in a row on, the answer is no. The size limit is exclusive: 320 by 239
    // is 76480 pixels and passes, 320 by 240 is 76800 and does not. The u64 keeps the product from
    // overflowing.
    return *frames <= at_once_frames && u64(width) * height < small_target_pixels;
}

// Tries in turn the key's own pipeline, one made on the spot when at_once is set, and the generic
// pipeline. Null means that nothing can be bound for this draw yet.
VkPipeline pica_vk_choose_pipeline(const PicaPipelineKey& key, bool at_once, u32 target) {
    read_switches();
    // A changed count after the call tells that the key was new, and so was compiled inside that
    // call.
    const u32 before = entry_count;
    const bool now = at_once || sw.sync;
    PicaPipelineEntry* e = pica_vk_pipeline(key, now, false);
    if (now && entry_count != before && sw.trace)
        pica_printf("vk: pipeline compiled on the spot for target %08x\n", target);
    if (e && e->ready.load(std::memory_order_acquire)) {
        // A pipeline that could not be made leaves its draws to the generic
        // pipeline below rather than hiding its material for the run.
        if (const VkPipeline p = e->pipeline.load(std::memory_order_acquire)) return p;
    } else if (e && at_once) {
        // Here the entry was queued earlier and its compile has not finished. The extra pipeline
        // has its own field, so it cannot collide with the compile thread's store, and later
        // at-once draws reuse it until the entry is ready. A failure is remembered too, which
        // saves each following draw another slow attempt.
        if (!e->at_once && !e->at_once_failed) {
            e->at_once = create_on_spot(key, target);
            e->at_once_failed = !e->at_once;
        }
        if (e->at_once) return e->at_once;
    }
    // A key whose first constant is 0 is taken to be generic already, so there is nothing further
    // to fall back on.
    if (key.w[pica_vk_spec_first] == 0) return VK_NULL_HANDLE;
    // Urgent puts a new generic key ahead of the queued special ones, since one generic pipeline
    // can serve many keys that are still waiting.
    PicaPipelineEntry* g = pica_vk_pipeline(pica_vk_generic_key(key), false, true);
    if (g && g->ready.load(std::memory_order_acquire)) return g->pipeline.load(std::memory_order_acquire);
    return VK_NULL_HANDLE;
}

void pica_vk_compile_thread(void*) {
    for (;;) {
        u32 number = 0;
        {
            std::unique_lock<std::mutex> hold(ring_lock);
            // Waits for permission as well as for work, so switching threads off leaves queued
            // entries in the ring.
            ring_cv.wait(hold, [] { return threads_allowed && ring_head != ring_tail; });
            number = u32(ring[ring_head]);
            ring_head = (ring_head + 1) % pica_vk_ring_slots;
            // Raised under the same lock as the take: an observer sees the entry either in the
            // ring or in this count, and cannot mistake the moment between for idle.
            compiling++;
        }
        compile_entry(&entries[number]);
        {
            std::lock_guard<std::mutex> hold(ring_lock);
            compiling--;
        }
        // Wakes the idle wait as well, which shares this condition variable with the compile
        // threads.
        ring_cv.notify_all();
    }
}

void pica_vk_preload_thread(void*) {
    for (;;) {
        // Each index goes to exactly one thread. Relaxed order is enough because the list was
        // filled before the threads started.
        const u32 i = preload_cursor.fetch_add(1, std::memory_order_relaxed);
        if (i >= preload_count) return;
        compile_entry(&entries[preload_list[i]]);
    }
}

int pica_vk_preload_add(const PicaPipelineKey& key) {
    u32 slot = 0;
    if (find(key, &slot)) return 0;
    // Stamp 0 places the entry behind those that draws have used, whose stamps begin at 1. It is
    // not put in the ring, so it stays not ready until pica_vk_preload_run.
    PicaPipelineEntry* e = insert(key, slot, 0);
    if (!e) return 0;
    preload_list[preload_count++] = u32(e - entries);
    return 1;
}

int pica_vk_preload_insert(const u32* words) {
    PicaPipelineKey key;
    // words must hold a whole key, since sizeof key bytes are read from it.
    std::memcpy(&key, words, sizeof key);
    return pica_vk_preload_add(key);
}

void pica_vk_preload_compile(int) {
    pica_vk_preload_run();
}

u32 pica_vk_preload_run() {
    // Comes before the threads start, because creation reads the trace switch on them.
    read_switches();
    const u32 n = preload_count == 0 ? 0 : preload_count > 64 ? 4 : 1;
    preload_cursor.store(0, std::memory_order_relaxed);
    plat::Thread* threads[4] = {};
    u32 started = 0;
    for (u32 i = 0; i < n; i++) threads[i] = plat::thread_start_joinable(pica_vk_preload_thread, nullptr, "vk preload");
    for (u32 i = 0; i < n; i++) {
        if (!threads[i]) continue;
        plat::thread_join(threads[i]);
        started++;
    }
    // Whatever a refused thread left is made here.
    pica_vk_preload_thread(nullptr);
    // Cleared after the joins, as the threads use it as their end mark.
    preload_count = 0;
    return started;
}

u32 pica_vk_pipeline_count() {
    return entry_count;
}

PicaPipelineEntry* pica_vk_pipeline_at(u32 i) {
    return i < entry_count ? &entries[i] : nullptr;
}

void pica_vk_pipeline_maker_for_test(VkPipeline (*maker)(const PicaPipelineKey&)) {
    test_maker = maker;
}

void pica_vk_pipeline_threads_for_test(bool on) {
    {
        std::lock_guard<std::mutex> hold(ring_lock);
        // Changed under the lock that the compile threads' wait uses, so none of them can miss the
        // change between its test and its sleep.
        threads_allowed = on;
    }
    ring_cv.notify_all();
}

int pica_vk_ring_take_for_test() {
    std::lock_guard<std::mutex> hold(ring_lock);
    // Takes the entry a compile thread would get next, or gives -1 when the ring is empty.
    if (ring_head == ring_tail) return -1;
    const int n = ring[ring_head];
    ring_head = (ring_head + 1) % pica_vk_ring_slots;
    return n;
}

void pica_vk_pipeline_wait_idle_for_test() {
    std::unique_lock<std::mutex> hold(ring_lock);
    // With the threads off or not yet started, nothing would empty the ring and the wait would not
    // end.
    if (!threads_allowed || !threads_started) return;
    ring_cv.wait(hold, [] { return ring_head == ring_tail && compiling == 0; });
}

void pica_vk_pipeline_reset_for_test() {
    // A compile thread may still be storing into an entry, so the wait comes before pipelines are
    // destroyed and entries cleared.
    pica_vk_pipeline_wait_idle_for_test();
    {
        std::lock_guard<std::mutex> hold(ring_lock);
        ring_head = ring_tail = 0;
    }
    // Handles from a test maker did not come from the device, so they are not given to
    // vkDestroyPipeline.
    if (!test_maker && video_vk.dev) {
        for (u32 i = 0; i < entry_count; i++) {
            if (VkPipeline p = entries[i].pipeline.load()) vkDestroyPipeline(video_vk.dev, p, nullptr);
            if (entries[i].at_once) vkDestroyPipeline(video_vk.dev, entries[i].at_once, nullptr);
        }
    }
    for (u32 i = 0; i < entry_count; i++) {
        entries[i].pipeline.store(VK_NULL_HANDLE);
        entries[i].ready.store(0);
        entries[i].at_once = VK_NULL_HANDLE;
        entries[i].at_once_failed = false;
    }
    // Set to 0 after both loops, which use it as their bound; the index is emptied with it, since
    // its slots name entries by number.
    entry_count = 0;
    std::memset(index_slots, 0, sizeof index_slots);
    last_entry = nullptr;
    stamp = 0;
    full_said = false;
    failure_lines.store(0);
    preload_count = 0;
    // Makes the next read_switches look at the environment again.
    sw.read = false;
    pica_vk_table_changed.store(0);
    pica_vk_pipeline_created.store(0);
}
