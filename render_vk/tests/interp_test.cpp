// The GPU interpreter of vertex programs against the CPU vertex shader, on
// the shared program table: the interpreter's source run as a compute
// shader on lavapipe (one invocation a vertex) writes what its vertex stage
// hands on, and each float must be the CPU's within one unit in the last
// place (NaN for NaN, the sign of zero kept).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/tests/vs_cases.h"
#include "guest/cpu/guest_mem.h"
#include "offscreen.h"
#include "pica_draw_harness.h"
#include "render_vk/device/device.h"
#include "render_vk/tests/vs_interp_test.h"

using namespace vkfn;

namespace {

namespace vc = vs_cases;

constexpr u32 inputs_va = 0x14200000;
// One buffer carries everything: the uniform block at 0, the program at 4096, the attributes at
// 24576 and the results from 28672 to the end. The program part takes 0x4200 bytes, ending at
// 20992, short of the attributes. Multiples of 4096 meet the offset alignment of any Vulkan
// device, which is at most 256.
constexpr VkDeviceSize vs_at = 0, prog_at = 4096, attrs_at = 24576, out_at = 28672, buffer_size = 32768;
// run_gpu uses floats 0 to 14 and 16 to 22; 15 and 23 are not read.
constexpr u32 out_floats = 24;

class PicaVkInterp : public ::testing::Test {
protected:
    // Each step needs the one before it, and an assertion that fails returns from here at once,
    // leaving the later handles null for TearDown to skip.
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        if (!off.start(offscreen_modes[0])) GTEST_SKIP() << off.skip;
        ASSERT_TRUE(pica_draw::extra_commands(&x));
        ASSERT_EQ(pica_vk_take_device(), 0);
        pica_vk_dev.set = &set;
        VkDevice dev = video_vk.dev;
        // Binding 0 takes the results, 5 the uniform block, 6 the program with its operand
        // descriptors, 7 the vertex attributes. The infos and bindings arrays further down follow
        // the same order and must change along with this one.
        const VkDescriptorSetLayoutBinding b[4] = {
            {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {5, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        };
        VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        li.bindingCount = 4;
        li.pBindings = b;
        ASSERT_EQ(vkCreateDescriptorSetLayout(dev, &li, nullptr, &dsl), VK_SUCCESS);
        VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &dsl;
        ASSERT_EQ(vkCreatePipelineLayout(dev, &pli, nullptr, &layout), VK_SUCCESS);
        VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        mi.codeSize = sizeof spv_vs_interp_test;
        mi.pCode = spv_vs_interp_test;
        ASSERT_EQ(vkCreateShaderModule(dev, &mi, nullptr, &module), VK_SUCCESS);
        VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = module;
        ci.stage.pName = "main";
        ci.layout = layout;
        ASSERT_EQ(x.create_compute_pipelines(dev, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline), VK_SUCCESS);
        // Exactly what the single set uses: three storage buffers and one uniform buffer.
        const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3},
                                               {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
        VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pi.maxSets = 1;
        pi.poolSizeCount = 2;
        pi.pPoolSizes = sizes;
        ASSERT_EQ(vkCreateDescriptorPool(dev, &pi, nullptr, &pool), VK_SUCCESS);
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &dsl;
        ASSERT_EQ(vkAllocateDescriptorSets(dev, &ai, &ds), VK_SUCCESS);
        // Asked for as an upload buffer (last argument false), which gets coherent memory. That is
        // why run_gpu can write and read the mapping without flushing or invalidating.
        ASSERT_EQ(
            pica_vk_create_download_buffer(
                &buf, buffer_size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false),
            0);
        const VkDescriptorBufferInfo infos[4] = {{buf.buffer, out_at, buffer_size - out_at},
                                                 {buf.buffer, vs_at, 2048},
                                                 {buf.buffer, prog_at, 0x4200},
                                                 {buf.buffer, attrs_at, out_at - attrs_at}};
        VkWriteDescriptorSet w[4];
        const u32 bindings[4] = {0, 5, 6, 7};
        for (int i = 0; i < 4; i++) {
            w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w[i].dstSet = ds;
            w[i].dstBinding = bindings[i];
            w[i].descriptorCount = 1;
            w[i].descriptorType = i == 1 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            w[i].pBufferInfo = &infos[i];
        }
        vkUpdateDescriptorSets(dev, 4, w, 0, nullptr);
        ready = true;
    }
    // Handles are tested one by one because SetUp may have stopped anywhere. Destroying the pool
    // also releases ds, and all of it has to happen before off.stop() ends the device.
    void TearDown() override {
        if (video_vk.dev) {
            VkDevice dev = video_vk.dev;
            vkDeviceWaitIdle(dev);
            if (buf.buffer) pica_vk_destroy_stream_buffer(&buf);
            if (pool) vkDestroyDescriptorPool(dev, pool, nullptr);
            if (pipeline) vkDestroyPipeline(dev, pipeline, nullptr);
            if (module) vkDestroyShaderModule(dev, module, nullptr);
            if (layout) vkDestroyPipelineLayout(dev, layout, nullptr);
            if (dsl) vkDestroyDescriptorSetLayout(dev, dsl, nullptr);
            pica_vk_free_set(&set);
        }
        pica_vk_dev = PicaVkDevice{};
        off.stop();
        EXPECT_TRUE(off.messages.empty()) << off.messages.front();
    }

    // Runs vertex 0 of the loaded program on the GPU.
    PicaVertex run_gpu(u32 attributes, const std::vector<PicaVec4>& inputs) {
        // The program comes from the global pica_shader, so vc::load must have run for the case
        // first. The attributes, by contrast, are taken from the inputs argument.
        u8* m = buf.mapped;
        const std::vector<u8> vs = pica_draw::vs_block(attributes);
        std::memcpy(m + vs_at, vs.data(), vs.size());
        std::memcpy(m + prog_at, pica_shader.program, 4096 * 4);
        // The descriptors follow right behind the 4096 program words, giving 16384 + 512 = 0x4200
        // bytes, the range bound at binding 6.
        std::memcpy(m + prog_at + 4096 * 4, pica_shader.descriptors, 128 * 4);
        // Cleared so that a case with fewer inputs does not see those of the case before. Each
        // input is 16 bytes, so 256 of them fit.
        std::memset(m + attrs_at, 0, out_at - attrs_at);
        if (!inputs.empty()) std::memcpy(m + attrs_at, inputs.data(), inputs.size() * 16);
        // A pattern that is neither zero nor an earlier result: a float the shader fails to write
        // shows up as a mismatch, and an expected 0 has to be really written.
        std::memset(m + out_at, 0xA5, out_floats * 4);
        off.begin();
        VkCommandBuffer cb = video_vk.cmdbuf;
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &ds, 0, nullptr);
        x.dispatch(cb, 1, 1, 1);
        // Makes the shader's writes visible to the host before the mapping is read. The host's own
        // writes need no barrier, as submitting to the queue covers them.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
        EXPECT_TRUE(off.submit());
        f32 o[out_floats];
        std::memcpy(o, m + out_at, sizeof o);
        PicaVertex v{};
        v.pos[0] = o[0];
        v.pos[1] = o[1];
        v.pos[2] = -o[2];  // the vertex stage hands on -z
        v.pos[3] = o[3];
        for (int i = 0; i < 4; i++) v.colour[i] = o[4 + i];
        v.tc0[0] = o[8];
        v.tc0[1] = o[9];
        v.tc1[0] = o[10];
        v.tc1[1] = o[11];
        v.tc2[0] = o[12];
        v.tc2[1] = o[13];
        v.tc0_w = o[14];
        // Float 15 is skipped, so the quaternion starts on a four-float boundary.
        for (int i = 0; i < 4; i++) v.quat[i] = o[16 + i];
        for (int i = 0; i < 3; i++) v.view[i] = o[20 + i];
        return v;
    }

    Offscreen off;
    PicaVkSetResources set;
    StreamBuffer buf;
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet ds = VK_NULL_HANDLE;
    // Set as the last step of SetUp, so true means the pipeline, the buffer and the descriptor set
    // all exist.
    bool ready = false;
    pica_draw::ExtraCommands x{};
};

// Within one unit in the last place; NaN matches NaN; zeros keep their sign.
bool close(const PicaVertex& got, const PicaVertex& want, std::string* why) {
    // Reads the vertex as a plain row of 22 floats, so PicaVertex must begin with its fields in
    // the order of the names below; a moved field would be reported under the wrong name.
    const f32* g = reinterpret_cast<const f32*>(&got);
    const f32* w = reinterpret_cast<const f32*>(&want);
    const char* names[22] = {"pos.x",  "pos.y",  "pos.z",  "pos.w",  "colour.r", "colour.g", "colour.b", "colour.a",
                             "tc0.s",  "tc0.t",  "tc1.s",  "tc1.t",  "tc2.s",    "tc2.t",    "tc0.w",    "quat.x",
                             "quat.y", "quat.z", "quat.w", "view.x", "view.y",   "view.z"};
    for (int i = 0; i < 22; i++) {
        // Two NaNs agree whatever their bits are.
        if (std::isnan(g[i]) && std::isnan(w[i])) continue;
        // Neighbouring floats of one sign have neighbouring bit patterns: 1.0 is 0x3F800000 and
        // the next float up 0x3F800001, so a difference of 1 is one unit in the last place. The
        // larger is reduced by the smaller because the values are unsigned. The sign bits are
        // compared apart, which makes +0 against -0 a failure.
        const u32 a = std::bit_cast<u32>(g[i]), b = std::bit_cast<u32>(w[i]);
        const bool ok =
            !std::isnan(g[i]) && !std::isnan(w[i]) && (a >> 31) == (b >> 31) && (a > b ? a - b : b - a) <= 1;
        if (!ok) {
            *why = std::string(names[i]) + ": gpu " + std::to_string(g[i]) + " cpu " + std::to_string(w[i]);
            return false;
        }
    }
    return true;
}

TEST_F(PicaVkInterp, TheSharedTableOfVertexPrograms) {
    ASSERT_TRUE(ready);
    for (const vc::VsCase& c : vc::table()) {
        SCOPED_TRACE(c.name);
        // Fills the shader state that both runs use, so it has to come before either of them.
        vc::load(c, inputs_va);
        PicaVertex cpu;
        pica_vs_run(&cpu, 0);
        const PicaVertex gpu = run_gpu(u32(c.inputs.size()), c.inputs);
        std::string why;
        EXPECT_TRUE(close(gpu, cpu, &why)) << why;
    }
}

// The interpreter's own limits: bodies nest 8 deep below the top level and a
// ninth level ends the program, as on the CPU; loops count, and an entry
// point past the program runs nothing.
TEST_F(PicaVkInterp, StackDepthLoopsAndEntryPoint) {
    ASSERT_TRUE(ready);
    using namespace vc;
    struct Case {
        const char* name;
        u32 levels;  // nested calls
        f32 pos_x, quat_x;
    } cases[] = {
        // Level n's body at 10n counts itself into r0/o0 and calls level
        // n + 1; after the first call returns, o5.x = 1 is written. With 8
        // levels every call returns; a ninth level is not run and ends the
        // program, so nothing returns.
        {"eight nested calls return", 8, 8, 1},
        {"a ninth nested call ends the program", 9, 8, 0},
        {"seventeen nested calls end it at the ninth", 17, 8, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        VsCase t;
        // NOP everywhere else, so the innermost body, which has no call in its third slot, runs
        // through to its end and returns.
        t.program.assign(200, flow(NOP));
        t.program[0] = flow(CALL, 10, 4);
        // Reached only once the call at 0 has returned. It is what quat.x reports: 1 if the
        // program came back to the top level, 0 if it was ended inside a call.
        t.program[1] = arith(MOV, o(5), c(1), 0, 0);
        t.program[2] = flow(END);
        for (u32 n = 1; n <= 17; n++) {
            // Both the count and its copy to o0 come before the nested call, so the total survives
            // when that call ends the program. With 9 levels, level 8 stores 8 and calls level 9,
            // which is not run: pos.x stays 8.
            t.program[10 * n] = arith(ADD, r(0), c(1), r(0), 0);
            t.program[10 * n + 1] = arith(MOV, o(0), r(0), 0, 0);
            // The last level makes no call. With levels = 8, bodies 1 to 7 call onward and body 8
            // just returns.
            if (n < k.levels) t.program[10 * n + 2] = flow(CALL, 10 * (n + 1), 4);
        }
        t.program[199] = flow(END);
        t.descriptors = {desc("xyzw")};
        t.uniforms = {{1, {{1, 1, 1, 1}}}};
        load(t, inputs_va);
        const PicaVertex gpu = run_gpu(0, {});
        EXPECT_EQ(gpu.pos[0], k.pos_x);
        EXPECT_EQ(gpu.quat[0], k.quat_x);
        // The CPU is held to the same numbers, so a nesting limit changed on one side alone fails
        // here.
        PicaVertex cpu;
        pica_vs_run(&cpu, 0);
        EXPECT_EQ(cpu.pos[0], k.pos_x);
        EXPECT_EQ(cpu.quat[0], k.quat_x);
    }
    {
        // LOOP with count 3 runs four times; aL ends at its start plus four
        // steps (read back through a relative uniform read).
        VsCase t;
        // The loop body is the ADD alone, so r0 counts the passes. The last MOV reads c0 displaced
        // by aL: one pass too few would read c17 and one too many c27, and neither is given a
        // value here, while c22 holds 22.
        t.program = {flow(LOOP, 1, 0), arith(ADD, r(0), c(1), r(0), 0), arith(MOV, o(0), r(0), 0, 0),
                     arith(MOV, o(5), c(0), 0, 0, aL), flow(END)};
        t.descriptors = {desc("xyzw")};
        t.ints[0] = int_uniform(3, 2, 5);  // aL = 2, 7, 12, 17, then 22
        t.uniforms = {{1, {{1, 1, 1, 1}}}, {22, {{22, 22, 22, 22}}}};
        load(t, inputs_va);
        const PicaVertex gpu = run_gpu(0, {});
        EXPECT_EQ(gpu.pos[0], 4);
        EXPECT_EQ(gpu.quat[0], 22);
    }
    {
        // An entry point at 4096 writes no output register: every mapped
        // semantic is 0, position w and colour alpha included.
        VsCase t;
        t.program = {arith(MOV, o(0), c(1), 0, 0), flow(END)};
        t.descriptors = {desc("xyzw")};
        t.uniforms = {{1, {{1, 1, 1, 1}}}};
        // 4096 is one past the last program word, 4095. Started at 0 instead, the program would
        // put 1 into o0, which the checks would notice.
        t.entry = 0x1000;
        load(t, inputs_va);
        const PicaVertex gpu = run_gpu(0, {});
        EXPECT_EQ(gpu.pos[0], 0);
        // Checked on their own because a usual default of (0, 0, 0, 1) would leave 1 in these two.
        EXPECT_EQ(gpu.pos[3], 0);
        EXPECT_EQ(gpu.colour[3], 0);
    }
}

}  // namespace
