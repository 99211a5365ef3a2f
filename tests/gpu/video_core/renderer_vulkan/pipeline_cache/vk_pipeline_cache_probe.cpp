// Runs the pipeline cache on the device in a fresh process as the rasterizer
// will: registers as a dispatch leaves them, then the lookups. Prints one
// "name value" line per fact.
#include <sched.h>
#include <sys/mman.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <vk_mem_alloc.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "emulator_settings.h"
#include "fake_runtime.h"
#include "gcn_words.h"
#include "pipeline_cache_guest.h"
#include "kw_load_status.h"
#include "kw_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_pipeline_cache_prepare_draw.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "vk_host_buffer.h"

namespace {

// Drives a PipelineCache on a real device and prints what it observed, leaving the judgement to
// whoever reads the output. main picks one scenario from the first argument; those that need the
// cache build a Scheduler, a Liverpool and a PipelineCache in that order, so that the cache is
// destroyed first. A scenario then writes guest registers by hand, runs a lookup and compares
// returned pointers, permutation indices or counter differences with an earlier result. A fact
// with an unexpected value does not change the exit status, which turns nonzero only when a setup
// step fails or the command is unknown.
void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

// The program registers hold the address without its low 8 bits, so the shader must start on a
// 256-byte boundary. Address 0x10000002300 gives address_lo 0x23, since the cast drops bit 40, and
// address_hi 1. User data is left as it was; callers whose shader reads it fill it in themselves.
void PointCompute(AmdGpu::Liverpool& liverpool, const kwtest::GuestShader& shader, u32 threads_x) {
    AmdGpu::ComputeProgram& cs = liverpool.GetCsRegs();
    cs.address_lo = u32(shader.Address() >> 8);
    cs.address_hi = u32(shader.Address() >> 40);
    cs.num_thread = {threads_x, 1, 1};
}

// A shader whose translation fails is refused from then on.
int Failure(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    const kwtest::GuestShader shader{0xbad, 0};
    PointCompute(liverpool, shader, 64);
    Fact("first_null", cache.GetComputePipeline() == nullptr);
    Fact("second_null", cache.GetComputePipeline() == nullptr);
    // Read after both lookups: a failed shader keeps its Program entry with the flag set, and that
    // entry is how the failure stays visible under the shader's hash.
    Fact("failed", cache.FindProgram(0xbad)->failed);
    Fact("compiles", cache.ShaderCompiles());
    // Nothing compiled and nothing pending: the overlay hears nothing.
    cache.ReportCompiles();
    Fact("overlay_calls", KwLoadStatus::ShaderCompiles().calls);
    return 0;
}

// A hull shader through the cache: words 0, 1 and 3 of its tessellation
// constants split its permutations, word 2 does not.
int TessPermutations(const Vulkan::Instance& instance) {
    // Set before the cache is built, so that GetProgram compiles on this thread. With asynchronous
    // compilation a new permutation could come back without its module, and the lookup below would
    // report 99.
    KwSettings::Get()->async_shaders = false;
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    u32* constants = static_cast<u32*>(FakeRuntime::MapLowPages(4096));
    if (constants == nullptr) {
        return 1;
    }
    // Words 0, 1 and 3 start as 20, 48 and 16; the steps below change them to 24, 64 and 32 in
    // place. The cache has to read the guest memory again at every lookup to notice, because the
    // descriptor in the user data stays the same.
    const std::array<u32, 9> words{20, 48, 0, 16, 0, 400, 0, 0, 0};
    std::copy(words.begin(), words.end(), constants);
    std::array<u32, 16> ud{};
    kwtest::SetHullState(liverpool.regs, ud, constants);
    const std::vector<u32> code = kwtest::HullCode();
    const kwtest::GuestShader hs{0x4501, code};
    Vulkan::PipelineSelection selection;
    selection.regs = &liverpool.regs;
    // Yields the index of the permutation that answered, or 99 when there is no module or program,
    // a value well above the few indices this scenario can reach. The bindings start from zero on
    // every call, so two lookups differ in nothing but the constants.
    const auto lookup = [&] {
        Shader::Backend::Bindings bindings{};
        const Shader::ShaderParams params{ud.data(), {hs.words, code.size() + 12}, 0x4501};
        const Vulkan::StageProgram result = cache.GetProgram(selection, Shader::HwStage::Hull,
                                                             Shader::SwStage::TessellationControl, params, bindings);
        const Vulkan::Program* program = cache.FindProgram(0x4501);
        return result.module && program != nullptr ? u64(program->last_perm) : 99;
    };
    // With the split described above the indices run 0 for the first lookup, 0 after word 2, 1 for
    // word 1 at 64, 0 again at 48, 2 for word 0 at 24 and 3 for word 3 at 32. Word 0 is still 24
    // in that last step, so its key is new as well. That makes 4 permutations.
    Fact("first", lookup());
    constants[2] = 0x222;
    Fact("word2", lookup());
    constants[1] = 64;
    Fact("word1", lookup());
    constants[1] = 48;
    Fact("back", lookup());
    constants[0] = 24;
    Fact("word0", lookup());
    constants[3] = 32;
    Fact("word3", lookup());
    const Vulkan::Program* program = cache.FindProgram(0x4501);
    Fact("permutations", program != nullptr ? program->modules.size() : 0);
    scheduler.Finish();
    return 0;
}

// A local stage whose hull stage's tessellation constants cannot be read:
// none recorded, then recorded at a guest address that faults. The lookup
// refuses the stage without compiling it and logs once per shader.
int TessUnread(const Vulkan::Instance& instance) {
    // Needed before the lookups, since the third one reads through a descriptor that points at an
    // unmapped page. The fault has to come back as a refused stage instead of ending the process.
    FakeRuntime::CatchGuardedFaults();
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    Vulkan::PipelineSelection selection;
    selection.regs = &liverpool.regs;
    // The first two dwords are the constants' buffer descriptor: base 0x1000,
    // a page no process maps.
    std::array<u32, 16> hull_ud{0x1000};
    Shader::Info hull{Shader::HwStage::Hull, Shader::SwStage::TessellationControl, 0x4411, 0, hull_ud};
    // The selection keeps a plain pointer, so a later write to hull is seen by the next lookup
    // without registering it again. The local stage depends on this entry because the constants
    // belong to the hull stage.
    selection.infos[u32(Shader::SwStage::TessellationControl)] = &hull;
    const kwtest::GuestShader ls{0x4400, kwtest::VertexCode()};
    const std::array<u32, 16> ls_ud{};
    const auto lookup = [&] {
        Shader::Backend::Bindings bindings{};
        const Shader::ShaderParams params{ls_ud.data(), {ls.words, 8}, 0x4400};
        const Vulkan::StageProgram result =
            cache.GetProgram(selection, Shader::HwStage::Local, Shader::SwStage::Vertex, params, bindings);
        // A refusal must leave no trace: no info, no module, and the binding counter still at 0,
        // so that a refused stage uses up no binding numbers.
        return result.info == nullptr && !result.module && bindings.binding == 0;
    };
    Fact("unrecorded_refused", lookup());
    Fact("unrecorded_again", lookup());
    // From here the constants count as recorded, with their descriptor at user data dword 0. The
    // two lookups above ran with the field untouched and were refused before any guest read; this
    // one gets as far as the read at 0x1000 and is refused because of the fault.
    hull.tess_consts_dw = 0;
    Fact("faulting_refused", lookup());
    Fact("flag", selection.tess_constants_unread);
    Fact("compiles", cache.ShaderCompiles());
    // The refusal comes before a Program entry is made, unlike a failed translation, which leaves
    // an entry marked as failed. The stage can therefore be looked up afresh once its constants
    // are readable.
    Fact("no_program", cache.FindProgram(0x4400) == nullptr);
    scheduler.Finish();
    return 0;
}

// Every thread writes 1000 to dword 0 and 1001 to dword 1 of the buffer
// whose descriptor is in user data 0 to 3.
std::vector<u32> FillCode() {
    using namespace GcnWords;
    // Lit makes the move take its value from the dword that follows the instruction, which is what
    // the added 1000 and 1001 supply. The stores use no index, so every thread writes the same two
    // dwords and the outcome does not depend on thread order. Dword 2 stays untouched, which
    // Compute checks.
    return kwtest::GuestCode({vop1(Opcode::V_MOV_B32, 1, Lit) + 1000u, vop1(Opcode::V_MOV_B32, 2, Lit) + 1001u,
                              mubuf(Opcode::BUFFER_STORE_DWORD, {.vdata = 1, .srsrc = 0}),
                              mubuf(Opcode::BUFFER_STORE_DWORD, {.vdata = 2, .srsrc = 0, .offset = 4}),
                              sopp(Opcode::S_ENDPGM)});
}

// Binds the pipeline's resources as the rasterizer does: one write per
// buffer in binding order, the buffers' offsets below the device's alignment
// and the user data the stage reads in the push block.
void BindCompute(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, const Vulkan::ComputePipeline& pipeline,
                 vk::Buffer buffer) {
    const Shader::Info& info = *pipeline.Stages()[u32(Shader::SwStage::Compute)];
    const u64 align = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    std::vector<vk::DescriptorBufferInfo> infos;
    // Each descriptor write keeps a pointer to an element of infos. Without the reservation a
    // growing vector would move its elements and leave the earlier writes pointing at freed
    // memory.
    infos.reserve(info.buffers.size());
    std::vector<vk::WriteDescriptorSet> writes;
    Shader::PushData push{};
    Shader::Backend::Bindings bindings{};
    for (const Shader::BufferResource& resource : info.buffers) {
        const AmdGpu::Buffer sharp = resource.GetSharp(info);
        infos.push_back({buffer, 0, VK_WHOLE_SIZE});
        writes.push_back({{}, bindings.binding++, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos.back()});
        // The whole host buffer is bound at offset 0, so the part of the guest address below the
        // device's alignment has to reach the shader separately. With an alignment of 0x40, a base
        // of 0x10010 would pass 0x10, while the 0x10000 used by Compute passes 0. The mask works
        // because Vulkan alignments are powers of two. Descriptor bindings and offset slots are
        // counted by separate counters.
        push.AddOffset(bindings.buffer++, u32(sharp.base_address & (align - 1)));
    }
    Shader::Backend::PushUd(info, bindings, push);
    // Copied into the closure by value, so the recorded command holds no reference to the pipeline
    // object or to this function's locals, whenever the scheduler gets to run it.
    const vk::Pipeline handle = pipeline.Handle();
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) { cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle); });
    pipeline.BindResources(writes, push);
}

// The compute shader through the cache, bound, dispatched and dispatched
// again.
int Compute(const Vulkan::Instance& instance) {
    // The asynchronous setting is left alone here, because compute pipelines are built at once
    // whatever it says.
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    const kwtest::GuestShader shader{0xc0de, FillCode()};
    constexpr u32 kGroups = 4;
    // 4 groups of 64 threads make 256, and the buffer has one dword for each, 1024 bytes. The
    // shader itself writes only the first two dwords.
    constexpr u32 kCount = kGroups * 64;
    kwtest::HostBuffer out{instance.GetAllocator(), kCount * 4};
    std::memset(out.mapped, 0, kCount * 4);
    PointCompute(liverpool, shader, 64);
    AmdGpu::ComputeProgram& cs = liverpool.GetCsRegs();
    // Four user registers cover exactly the buffer descriptor copied into user_data below, which
    // FillCode reads from register 0 onwards.
    cs.rsrc2.user_sgpr = 4;
    AmdGpu::Buffer sharp{};
    // No memory is mapped at this guest address. The shader writes to the host buffer bound by
    // BindCompute, and the address matters only through its low bits, which are zero here.
    sharp.base_address = 0x10000;
    // With a stride of 0 the record count is in bytes, so this is 1024 and covers the whole host
    // buffer.
    sharp.num_records = kCount * 4;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.data_format = 4; // 32
    sharp.num_format = 4;  // uint
    std::memcpy(cs.user_data.data(), &sharp, sizeof(sharp));

    Vulkan::ComputePipeline* first = cache.GetComputePipeline();
    Fact("first_built", first != nullptr);
    if (first == nullptr) {
        return 1;
    }
    Fact("buffers", first->Stages()[u32(Shader::SwStage::Compute)]->buffers.size());
    BindCompute(instance, scheduler, *first, out.buffer);
    scheduler.Record([](vk::CommandBuffer cmdbuf) { cmdbuf.dispatch(kGroups, 1, 1); });
    // Waits for the device, since the mapped memory holds the shader's values only after the
    // dispatch has completed.
    scheduler.Finish();
    Fact("values_ok", out.mapped[0] == 1000 && out.mapped[1] == 1001 && out.mapped[2] == 0);

    // Taken before the repeated lookup, so that a rebuild behind an equal result would still show
    // as movement. The buffer is cleared again as well; otherwise the values of the first dispatch
    // would satisfy the second check.
    const u32 compiles = Vulkan::g_kw_compiles.load();
    std::memset(out.mapped, 0, kCount * 4);
    Vulkan::ComputePipeline* second = cache.GetComputePipeline();
    Fact("same_pipeline", second == first);
    Fact("compiles_moved", Vulkan::g_kw_compiles.load() != compiles);
    BindCompute(instance, scheduler, *second, out.buffer);
    scheduler.Record([](vk::CommandBuffer cmdbuf) { cmdbuf.dispatch(kGroups, 1, 1); });
    scheduler.Finish();
    Fact("second_values_ok", out.mapped[0] == 1000 && out.mapped[1] == 1001);

    // A changed key compiles permutation 1; the first key still matches 0.
    const Vulkan::Program& program = *cache.FindProgram(0xc0de);
    // A stride of 4 with 256 records describes the same 1024 bytes as a stride of 0 with 1024. The
    // reachable memory is unchanged and the new permutation comes from the descriptor's form
    // alone.
    sharp.stride = 4;
    sharp.num_records = kCount;
    std::memcpy(cs.user_data.data(), &sharp, sizeof(sharp));
    Vulkan::ComputePipeline* changed = cache.GetComputePipeline();
    Fact("changed_new", changed != nullptr && changed != first);
    Fact("changed_perm", program.last_perm);
    Fact("slots", program.modules.size());
    // Counted from after the second permutation was built, so back_compiles covers only the return
    // to the first descriptor and stays 0 when permutation 0 is matched again.
    const u64 shader_compiles = cache.ShaderCompiles();
    sharp.stride = 0;
    sharp.num_records = kCount * 4;
    std::memcpy(cs.user_data.data(), &sharp, sizeof(sharp));
    Fact("back_to_first", cache.GetComputePipeline() == first);
    Fact("back_perm", program.last_perm);
    Fact("back_compiles", cache.ShaderCompiles() - shader_compiles);
    scheduler.Finish();
    return 0;
}

// A vertex and pixel pair with two colour targets, as a draw leaves the
// registers.
int Graphics(const Vulkan::Instance& instance) {
    // Built on this thread, before the lookup returns.
    KwSettings::Get()->async_shaders = false;
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    const kwtest::GuestShader vs{0x7001, kwtest::VertexCode()};
    const kwtest::GuestShader ps{0x7002, kwtest::PixelCode()};
    AmdGpu::Regs& regs = liverpool.regs;
    kwtest::SetDrawState(regs, vs, ps);

    // The null second argument means that no prepared record comes with the draw, so the lookup
    // works from the registers alone. Prepare and PrepareFetch pass a record instead.
    Vulkan::GraphicsPipeline* first = cache.GetGraphicsPipeline({}, nullptr);
    Fact("first_built", first != nullptr);
    const u32 compiles = Vulkan::g_kw_compiles.load();
    Fact("same_pipeline", cache.GetGraphicsPipeline({}, nullptr) == first);
    Fact("hit_compiles", Vulkan::g_kw_compiles.load() - compiles);

    // The pixel shader writes no target: blending them changes nothing.
    for (u32 j : {0u, 1u}) {
        auto& blend = regs.Get<AmdGpu::Reg::CB_BLEND_CONTROL>(j);
        blend.enable = 1;
        blend.color_src_factor = u32(AmdGpu::BlendControl::BlendFactor::SrcAlpha);
    }
    Fact("unwritten_blend_same", cache.GetGraphicsPipeline({}, nullptr) == first);
    regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>().prim_type = 5; // strips
    Vulkan::GraphicsPipeline* strips = cache.GetGraphicsPipeline({}, nullptr);
    Fact("topology_new", strips != nullptr && strips != first);
    // Adding a pipeline must not destroy or move an earlier one, because callers hold on to the
    // returned pointer. The handle is read through the old pointer to show that it still refers to
    // a live pipeline.
    Fact("first_kept", first != nullptr && first->Handle());

    // A pixel shader that writes target 0: its blend state splits pipelines,
    // target 1's still does not.
    const kwtest::GuestShader colour_ps{0x7003, kwtest::ColorPixelCode()};
    kwtest::SetDrawState(regs, vs, colour_ps);
    for (u32 j : {0u, 1u}) {
        // Both targets were left with blending on by the steps above. They are cleared so that the
        // next pipeline is the unblended one the blended lookups are compared with.
        regs.Get<AmdGpu::Reg::CB_BLEND_CONTROL>(j).raw = 0;
    }
    Vulkan::GraphicsPipeline* opaque = cache.GetGraphicsPipeline({}, nullptr);
    Fact("colour_built", opaque != nullptr && opaque != first && opaque != strips);
    auto& written = regs.Get<AmdGpu::Reg::CB_BLEND_CONTROL>(0);
    written.enable = 1;
    written.color_src_factor = u32(AmdGpu::BlendControl::BlendFactor::SrcAlpha);
    Vulkan::GraphicsPipeline* blended = cache.GetGraphicsPipeline({}, nullptr);
    Fact("written_blend_new", blended != nullptr && blended != opaque);
    // The blend state of target 0 stays on, so the lookup has to return the blended pipeline and
    // not the opaque one.
    auto& unwritten = regs.Get<AmdGpu::Reg::CB_BLEND_CONTROL>(1);
    unwritten.enable = 1;
    unwritten.color_src_factor = u32(AmdGpu::BlendControl::BlendFactor::SrcAlpha);
    Fact("unwritten_blend_kept", cache.GetGraphicsPipeline({}, nullptr) == blended);
    scheduler.Finish();
    return 0;
}

// Each input of a vertex and pixel key changed alone, after the unchanged
// state was looked up twice: a new pipeline, and the first one again once
// the input is restored.
int KeyInputs(const Vulkan::Instance& instance) {
    KwSettings::Get()->async_shaders = false;
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    const kwtest::GuestShader vs{0x7401, kwtest::VertexCode()};
    const kwtest::GuestShader ps{0x7402, kwtest::ColorPixelCode()};
    // The same instructions as ps under another hash. Whatever tells the two apart is therefore
    // the shader's identity and not a difference in the code, which the pixel_program and
    // shader_at_same_address cases rely on.
    const kwtest::GuestShader other_ps{0x7403, kwtest::ColorPixelCode()};
    AmdGpu::Regs& regs = liverpool.regs;
    kwtest::SetDrawState(regs, vs, ps);
    Vulkan::GraphicsPipeline* base = cache.GetGraphicsPipeline({}, nullptr);
    Fact("base_built", base != nullptr);
    const u32 compiles = Vulkan::g_kw_compiles.load();
    // Two repeats in a row, so that an answer taken from state kept by the previous lookup is
    // covered too. The compile counter then shows that neither repeat built anything.
    Fact("repeat_same", cache.GetGraphicsPipeline({}, nullptr) == base && cache.GetGraphicsPipeline({}, nullptr) == base);
    Fact("repeat_compiles", Vulkan::g_kw_compiles.load() - compiles);

    using Reg = AmdGpu::Reg;
    // 1024 words are the 4096 bytes that each copy of shader memory moves. The copies start at a
    // shader's first word, so every shader involved needs a full page behind it.
    std::vector<u32> saved_code(1024);
    // The name is printed twice, as it stands for the changed lookup and with "_restored" for the
    // lookup after it. The change edits the live registers or the guest code through captured
    // references, so undoing it is left to the loop.
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"primitive_type", [&] { regs.Get<Reg::VGT_PRIMITIVE_TYPE>().prim_type = 5; }},
        {"clip_space", [&] { regs.Get<Reg::PA_CL_CLIP_CNTL>().dx_clip_space_def ^= 1; }},
        {"colour_format",
         [&] {
             auto& cb = regs.Get<Reg::CB_COLOR_BASE>(0);
             cb.info.format = u32(AmdGpu::DataFormat::Format8_8_8_8);
             cb.info.number_type = u32(AmdGpu::NumberFormat::Unorm);
         }},
        {"write_mask", [&] { regs.Get<Reg::CB_TARGET_MASK>().raw &= ~0x8u; }},
        {"blend",
         [&] {
             auto& blend = regs.Get<Reg::CB_BLEND_CONTROL>(0);
             blend.enable = 1;
             blend.color_src_factor = u32(AmdGpu::BlendControl::BlendFactor::SrcAlpha);
         }},
        {"shader_mask", [&] { regs.Get<Reg::CB_SHADER_MASK>().raw = 0x0F; }},
        {"depth",
         [&] {
             // Four fields change together, so this case shows that turning on a depth target
             // splits the key, not which of the fields does it.
             auto& db = regs.Get<Reg::DB_Z_INFO>();
             db.z_read_base = 0x100;
             db.z_info.format = 3;
             regs.Get<Reg::DB_DEPTH_CONTROL>().depth_enable = 1;
             regs.Get<Reg::DB_DEPTH_CONTROL>().depth_func = 1;
         }},
        {"pixel_program", [&] { kwtest::BindStage(regs, Shader::HwStage::Fragment, other_ps); }},
        {"shader_at_same_address",
         [&] { std::memcpy(ps.words, other_ps.words, 4096); }},
    };
    for (const Case& c : cases) {
        // A full copy of the register file, kept on the heap because of its size: the array
        // reaches at least index 0xA2D5, which is more than 160 KB. Registers and shader page are
        // both saved for every case, so the loop need not know which of them a change touches.
        auto saved = std::make_unique<AmdGpu::Regs>(regs);
        std::memcpy(saved_code.data(), ps.words, 4096);
        c.change();
        Vulkan::GraphicsPipeline* changed = cache.GetGraphicsPipeline({}, nullptr);
        Fact(c.name, changed != nullptr && changed != base);
        // Both restores come before the second lookup. Missing one would carry this change into
        // the next case and make its result look like a split of its own.
        regs = *saved;
        std::memcpy(ps.words, saved_code.data(), 4096);
        Fact((std::string(c.name) + "_restored").c_str(), cache.GetGraphicsPipeline({}, nullptr) == base);
    }

    // Draws alternating between two states are answered from the state kept
    // for each; a change of either, in its registers or in the code at its
    // program address, still splits the lookup.
    {
        // Strips are looked up once to have a second pipeline, then four rounds alternate between
        // types 4 and 5, eight lookups in all. The flag is tested first in each round, so after
        // one mismatch the remaining lookups are skipped and the fact stays 0.
        auto& prim = regs.Get<Reg::VGT_PRIMITIVE_TYPE>();
        prim.prim_type = 5;
        Vulkan::GraphicsPipeline* strip = cache.GetGraphicsPipeline({}, nullptr);
        bool alternating = strip != nullptr && strip != base;
        for (u32 round = 0; round < 4; ++round) {
            prim.prim_type = 4;
            alternating = alternating && cache.GetGraphicsPipeline({}, nullptr) == base;
            prim.prim_type = 5;
            alternating = alternating && cache.GetGraphicsPipeline({}, nullptr) == strip;
        }
        Fact("alternating_states", alternating);
        auto& clip = regs.Get<Reg::PA_CL_CLIP_CNTL>();
        // Flipped while the primitive type is still 5, so the result must differ from strip
        // through the clip setting alone. Flipping the same bit a second time below brings back
        // the old value.
        clip.dx_clip_space_def ^= 1;
        Vulkan::GraphicsPipeline* clipped = cache.GetGraphicsPipeline({}, nullptr);
        Fact("alternating_change_splits", clipped != nullptr && clipped != strip && clipped != base);
        clip.dx_clip_space_def ^= 1;
        prim.prim_type = 4;
        bool restored = cache.GetGraphicsPipeline({}, nullptr) == base;
        prim.prim_type = 5;
        restored = restored && cache.GetGraphicsPipeline({}, nullptr) == strip;
        Fact("alternating_restored", restored);
        std::memcpy(saved_code.data(), ps.words, 4096);
        // The registers go back to exactly the base state and only the memory behind the unchanged
        // program address differs. A cache that compared registers alone would return base here.
        std::memcpy(ps.words, other_ps.words, 4096);
        prim.prim_type = 4;
        Vulkan::GraphicsPipeline* replaced = cache.GetGraphicsPipeline({}, nullptr);
        Fact("alternating_shader_replaced", replaced != nullptr && replaced != base && replaced != strip);
        std::memcpy(ps.words, saved_code.data(), 4096);
        // New user data every draw keep the pipeline, and a state change
        // after them still splits.
        auto& ps_program = regs.Get<Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Fragment));
        // The shader does not depend on this user data, so values 0 to 39 must all lead to base.
        // The draws also put up to 40 different register states between the two lookups that
        // matter, before the primitive type changes.
        bool same = true;
        for (u32 draw = 0; draw < 40; ++draw) {
            ps_program.user_data[0] = draw;
            same = same && cache.GetGraphicsPipeline({}, nullptr) == base;
        }
        prim.prim_type = 5;
        Fact("new_user_data_same", same && cache.GetGraphicsPipeline({}, nullptr) == strip);
        ps_program.user_data[0] = 0;
        prim.prim_type = 4;
    }

    // A stage whose key reads a buffer descriptor: its stride splits the
    // permutation, its address does not; each lookup after a state change
    // matches the permutation of the descriptor it sees now.
    const kwtest::GuestShader buffer_vs{0x7404, kwtest::BufferVertexCode()};
    kwtest::BindStage(regs, Shader::HwStage::Vertex, buffer_vs);
    auto& vs_program = regs.Get<Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Vertex));
    // Makes user registers 0 to 11 available to the stage, which takes in the descriptor that
    // set_buffer writes at 8 to 11.
    vs_program.rsrc2.user_sgpr = 12;
    // Writes a four-dword buffer descriptor by hand: the low address bits, the stride in the upper
    // half of the second dword, 4 records and a zero last dword. A stride of 16 becomes 0x00100000
    // and 32 becomes 0x00200000. Addresses must fit in 32 bits, because the high address bits
    // share a dword with the stride and are written as zero.
    const auto set_buffer = [&](u32 address, u32 stride) {
        vs_program.user_data[8] = address;
        vs_program.user_data[9] = stride << 16;
        vs_program.user_data[10] = 4;
        vs_program.user_data[11] = 0;
    };
    set_buffer(0x10000, 16);
    Vulkan::GraphicsPipeline* strided = cache.GetGraphicsPipeline({}, nullptr);
    set_buffer(0x20000, 16);
    Fact("buffer_address_same", strided != nullptr && cache.GetGraphicsPipeline({}, nullptr) == strided);
    set_buffer(0x20000, 32);
    Vulkan::GraphicsPipeline* wider = cache.GetGraphicsPipeline({}, nullptr);
    Fact("buffer_stride_new", wider != nullptr && wider != strided);
    // The stride is still 32 here and goes back to 16 before the next lookup. Two strides and two
    // primitive types make four pipelines, and each has to pick the vertex permutation of the
    // stride now in the registers, not the one last used with that primitive type.
    regs.Get<Reg::VGT_PRIMITIVE_TYPE>().prim_type = 5;
    Vulkan::GraphicsPipeline* strip = cache.GetGraphicsPipeline({}, nullptr);
    set_buffer(0x20000, 16);
    Vulkan::GraphicsPipeline* strip_strided = cache.GetGraphicsPipeline({}, nullptr);
    Fact("buffer_stride_follows_state_changes", strip != nullptr && strip_strided != nullptr && strip != strip_strided &&
                                                    strip_strided != strided);
    regs.Get<Reg::VGT_PRIMITIVE_TYPE>().prim_type = 4;
    Fact("buffer_stride_restored", cache.GetGraphicsPipeline({}, nullptr) == strided);
    set_buffer(0x20000, 32);
    Fact("buffer_wider_restored", cache.GetGraphicsPipeline({}, nullptr) == wider);
    const Vulkan::Program* program = cache.FindProgram(0x7404);
    // Counts the vertex shader's modules after all four pipelines exist. The primitive type makes
    // new pipelines from the same shaders, so only the two strides add to it.
    Fact("buffer_permutations", program != nullptr ? program->modules.size() : 0);
    scheduler.Finish();
    return 0;
}

// The cache's compilers with the process pinned to the first `cpus` CPUs
// it may use; their threads by name, and the statistics line.
int Compilers(const Vulkan::Instance& instance, int cpus) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The mask has to be narrowed before the cache is constructed, since new threads inherit the
    // mask of the thread that creates them.
    sched_getaffinity(0, sizeof(allowed), &allowed);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    // Takes the lowest CPUs from those already allowed. With 2, 3 and 5 allowed and two wanted,
    // the result is 2 and 3.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    }
    // Reached when fewer CPUs are allowed than asked for, or when the system rejects the mask. The
    // status stays 0 and the "pinned 0" line is the only output, so a caller can tell an
    // unsuitable machine from a failure.
    if (CPU_COUNT(&pinned) != cpus || sched_setaffinity(0, sizeof(pinned), &pinned) != 0) {
        Fact("pinned", 0);
        return 0;
    }
    Fact("pinned", 1);
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    Fact("compile_workers", cache.Workers().compile);
    Fact("capture_workers", cache.Workers().capture);
    // Names are set by each worker as it starts.
    u32 named = 0;
    // Up to 200 tries with 10 ms between them, about 2 seconds. The count starts from zero on
    // every try, so a thread that already had its name is not counted twice.
    for (int attempt = 0; attempt < 200 && named != cache.Workers().compile + cache.Workers().capture; ++attempt) {
        named = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::FILE* file = std::fopen((task.path() / "comm").c_str(), "r");
            char name[32]{};
            // The comm file ends with a newline, hence the one in the comparison. The name has 15
            // characters, the most Linux keeps for a thread, so a longer one would be cut short
            // and never match. A thread that ends between the listing and the open gives a null
            // file and is passed over.
            if (file != nullptr && std::fgets(name, sizeof(name), file) != nullptr &&
                std::string(name) == "kilnward:Shader\n") {
                ++named;
            }
            if (file != nullptr) {
                std::fclose(file);
            }
        }
        if (named != cache.Workers().compile + cache.Workers().capture) {
            usleep(10'000);
        }
    }
    Fact("named_threads", named);
    std::fflush(stdout);
    cache.ReportCompilerStats();
    return 0;
}

// Checks the shader profile against the properties of the device it runs on where these vary, so
// most facts hold on any device without a table of expected values.
int Profile(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    const Shader::Profile& p = cache.GetProfile();
    Fact("supported_spirv", p.supported_spirv);
    Fact("subgroup_size_matches", p.subgroup_size == instance.GetVk11Properties().subgroupSize);
    Fact("page_bits", p.page_bits);
    // Guest buffers start on dword boundaries, so an alignment of 4 or less leaves no remainder to
    // pass on, while 16 or more can. This is the same remainder that BindCompute puts into the
    // push block.
    Fact("buffer_offsets_match",
         p.needs_buffer_offsets == (instance.GetProperties().limits.minStorageBufferOffsetAlignment > 4));
    Fact("interp_int_fix", p.interpolated_int_fix);
    // The same device as if its driver were id 4; lavapipe has no
    // fragment-shader barycentrics.
    Fact("barycentrics", instance.GetExtensionFlags().fragment_shader_barycentric);
    // Calls the profile maker directly, which lets the driver id be replaced without having that
    // driver. The environment value is passed as it is, and is null when the variable is not set.
    const Shader::Profile as4 = Vulkan::MakeShaderProfile(instance, 12, std::getenv("KW_INTERP_INT_FIX"),
                                                          vk::DriverId(4));
    Fact("driver4_interp_int_fix", as4.interpolated_int_fix);
    Fact("driver4_lds_barriers", as4.needs_lds_barriers);
    return 0;
}

// Works on files alone, which is why main runs it before creating the Vulkan instance. The three
// words should give two files of 12 bytes, and a missing file prints 0 because file_size would
// throw.
int Dumps() {
    const std::vector<u32> words{1, 2, 3};
    Vulkan::DumpShader(words, 0x42, Shader::HwStage::Vertex, 0, "bin");
    Vulkan::DumpShader(words, 0x42, Shader::HwStage::Vertex, 0, "spv");
    const std::filesystem::path dir = Common::FS::GetUserPath(Common::FS::PathType::Shader);
    // The file name is built here independently of DumpShader: stage prefix, the hash as 16 hex
    // digits, then the permutation. A change in that scheme shows up as a size of 0.
    const auto name = [&](const char* ext) { return dir / "dumps" / ("vs_0x0000000000000042_0." + std::string(ext)); };
    Fact("bin_size", std::filesystem::exists(name("bin")) ? std::filesystem::file_size(name("bin")) : 0);
    Fact("spv_size", std::filesystem::exists(name("spv")) ? std::filesystem::file_size(name("spv")) : 0);
    Fact("no_patch", !Vulkan::GetShaderPatch(0x42, Shader::HwStage::Vertex, 0, "spv").has_value());
    Fact("patch_dir", std::filesystem::is_directory(dir / "patch"));
    return 0;
}

// Draw preparation through the cache: a worker's record for a vertex and
// pixel draw, the prepared shortcut and its refusals, and the worker path's
// refusals.
const u8* volatile no_access = nullptr;

int Prepare(const Vulkan::Instance& instance) {
    FakeRuntime::CatchGuardedFaults();
    // Built on this thread, before the lookup returns.
    KwSettings::Get()->async_shaders = false;
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    const kwtest::GuestShader vs{0x7101, kwtest::VertexCode()};
    const kwtest::GuestShader ps{0x7102, kwtest::ColorPixelCode()};
    kwtest::SetDrawState(liverpool.regs, vs, ps);
    Vulkan::PipelineCacheDrawPreparer preparer{cache};
    // Records hold plain pointers such as flat_user_data, so the storage given to PrepareDraw is
    // declared ahead of them and destroyed after them.
    AmdGpu::PreparedArena arena;
    std::vector<Vulkan::FetchInput> fetch;
    const auto prepare = [&](const AmdGpu::Regs& regs, Vulkan::PreparedDraw& record) {
        return preparer.PrepareDraw(0, regs, record, arena, fetch);
    };

    // No program yet: workers never compile.
    auto early = std::make_unique<Vulkan::PreparedDraw>();
    Fact("unknown_refused", !prepare(liverpool.regs, *early));
    Fact("unknown_compiles", cache.ShaderCompiles());

    Vulkan::GraphicsPipeline* built = cache.GetGraphicsPipeline({}, nullptr);
    Fact("built", built != nullptr);
    if (built == nullptr) {
        return 1;
    }
    // Both counters are compared again at the very end. Everything in between, refused records and
    // refused draws alike, must finish without compiling a shader or building a pipeline.
    const u64 compiles = cache.ShaderCompiles();
    const u32 pipelines = Vulkan::g_kw_compiles.load();

    auto record = std::make_unique<Vulkan::PreparedDraw>();
    Fact("prepared", prepare(liverpool.regs, *record));
    Fact("key_equal", record->key == built->GetKey());
    Fact("stages", record->stage_count);
    Fact("flat_count", record->stages[0].flat_user_data_count);
    // PrepareDraw leaves these two fields to its caller, so the scenario plays the worker's part.
    // The hash ties the record to the registers it was made from and the state marks it as usable;
    // the hash is set first, so a ready record is never without it.
    record->hash = liverpool.reg_hash;
    record->state.store(Vulkan::PreparedDraw::kReady);
    // The ordinary path returns the same pipeline, so the pointer alone would not show which road
    // was taken. CurrentPrepared tells them apart: it is the record after the shortcut and null
    // after a fallback.
    Fact("shortcut", cache.GetGraphicsPipeline({}, record.get()) == built && cache.CurrentPrepared() == record.get());

    // Each refusal falls back to the normal path, which finds the pipeline
    // without the record.
    const auto refused = [&](const char* name) {
        Fact(name, cache.GetGraphicsPipeline({}, record.get()) == built && cache.CurrentPrepared() == nullptr);
    };
    for (const u32 state : {Vulkan::PreparedDraw::kNotPrepared, Vulkan::PreparedDraw::kRefused}) {
        record->state.store(state);
        refused(state == 0 ? "refused_state0" : "refused_state2");
    }
    // Ready again before the other refusals. With any other state each of them would be refused
    // for that reason, and the hash, address and key checks would go untested.
    record->state.store(Vulkan::PreparedDraw::kReady);
    // Each field is altered, tested and put back, so every refusal has a single cause. Flipping
    // the same bit twice restores the value.
    record->hash ^= 1;
    refused("refused_hash");
    record->hash ^= 1;
    for (u32 j = 0; j < record->stage_count; ++j) {
        Vulkan::PreparedStage& stage = record->stages[j];
        stage.binary_hash ^= 1;
        refused(j == 0 ? "refused_shader_hash0" : "refused_shader_hash1");
        stage.binary_hash ^= 1;
        // Program registers drop the low 8 bits of an address, so 0x100 is the smallest step that
        // gives an address they can express.
        stage.shader_address += 0x100;
        refused(j == 0 ? "refused_address0" : "refused_address1");
        stage.shader_address -= 0x100;
    }
    const u32* flat = record->stages[0].flat_user_data;
    // The record's flat data is read through a const pointer, so a copy is altered and the pointer
    // swapped for this one lookup. The call to at throws if the stage has no flat data, where
    // indexing would read past the end.
    std::vector<u32> changed(flat, flat + record->stages[0].flat_user_data_count);
    changed.at(0) ^= 1;
    record->stages[0].flat_user_data = changed.data();
    refused("refused_flat");
    record->stages[0].flat_user_data = flat;
    // The record now describes a state for which no pipeline exists. The lookup has to go back to
    // the registers and must not build a pipeline from the record's key.
    record->key.cb_shader_mask ^= 1;
    refused("refused_unbuilt_key");
    record->key.cb_shader_mask ^= 1;
    // Shows that every field was put back. If one had been missed, the refusals after it could
    // have passed for the wrong reason.
    Fact("shortcut_again",
         cache.GetGraphicsPipeline({}, record.get()) == built && cache.CurrentPrepared() == record.get());

    // The worker path refuses what it cannot resolve from existing programs.
    auto regs = std::make_unique<AmdGpu::Regs>(liverpool.regs);
    auto other = std::make_unique<Vulkan::PreparedDraw>();
    // Asks for a form of the vertex shader that was never built. The program is known but none of
    // its permutations matches, and a worker may neither compile one nor fall back to permutation
    // 0.
    regs->Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Vertex)).rsrc1.raw |= 3u << 16;
    Fact("missing_permutation_refused", !prepare(*regs, *other));
    *regs = liverpool.regs;
    // The copy was reset just before, so this single bit is the only difference from the registers
    // that were prepared successfully.
    regs->reg_array[0xA2D5] |= 1u << 2;
    Fact("hull_refused", !prepare(*regs, *other));
    // A stale program address: zeros and then a page without access, where
    // the record search faults.
    *regs = liverpool.regs;
    // The search for the shader's record runs through the first page, finds nothing and faults at
    // the start of the second. The fault handling set up at the start lets the preparer report
    // this as a refusal.
    auto* pages = static_cast<u8*>(FakeRuntime::MapLowPages(2 * 4096));
    mprotect(pages + 4096, 4096, PROT_NONE);
    auto& stale = regs->Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Vertex));
    stale.address_lo = u32(reinterpret_cast<u64>(pages) >> 8);
    stale.address_hi = u32(reinterpret_cast<u64>(pages) >> 40);
    Fact("stale_refused", !prepare(*regs, *other));

    // A fresh worker takes its copies from the programs' info copies: none,
    // or one whose resource-table walk faults on a page without access.
    auto& program = const_cast<Vulkan::Program&>(*cache.FindProgram(0x7101));
    std::unique_ptr<Shader::Info> kept = std::move(program.info_copy);
    // A new preparer is needed, because the one above already has its copies and would not notice
    // that the program's copy is gone.
    Vulkan::PipelineCacheDrawPreparer fresh{cache};
    Fact("no_copy_refused", !fresh.PrepareDraw(0, liverpool.regs, *other, arena, fetch));
    program.info_copy = std::move(kept);
    no_access = pages + 4096;
    // The walker is a plain function pointer, so the lambda cannot capture the page and reads its
    // address from the global. The global is volatile so that the compiler has to load the pointer
    // when the walker runs.
    program.info_copy->srt_info.walker_func = [](const u32*, u32* flattened) { flattened[0] = *no_access; };
    program.info_copy->srt_info.flattened_bufsize_dw = 20;
    // Made after the walker was replaced, so that its copy of the info carries the faulting walk.
    Vulkan::PipelineCacheDrawPreparer faulting{cache};
    Fact("refresh_fault_refused", !faulting.PrepareDraw(0, liverpool.regs, *other, arena, fetch));
    Fact("worker_compiles", cache.ShaderCompiles() - compiles);
    Fact("worker_pipelines", Vulkan::g_kw_compiles.load() - pipelines);
    scheduler.Finish();
    return 0;
}

// A vertex shader that calls a fetch subroutine (one attribute from the V#
// table) before placing its vertices. Built for the live registers; then a
// worker's copy of them points the subroutine at code that never returns,
// or the table at a page without access. The worker refuses the draw and
// the process goes on; the draw takes the ordinary road.
int PrepareFetch(const Vulkan::Instance& instance) {
    using namespace GcnWords;
    FakeRuntime::CatchGuardedFaults();
    KwSettings::Get()->async_shaders = false;
    Vulkan::Scheduler scheduler(instance, false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(instance, scheduler, &liverpool, 12);
    const std::vector<u32> body = kwtest::VertexCode();
    // The call jumps to the address in registers 0 and 1 and leaves the return address in 6 and 7,
    // which the subroutine jumps back to at its end. The first two words of the body are skipped
    // because GuestCode has already put the same header move in front.
    std::vector<u32> code = kwtest::GuestCode({sop1(Opcode::S_SWAPPC_B64, 6, S(0)), sopp(Opcode::S_WAITCNT)});
    code.insert(code.end(), body.begin() + 2, body.end()); // after the body's own header move
    const kwtest::GuestShader vs{0x7201, code};
    const kwtest::GuestShader ps{0x7202, kwtest::ColorPixelCode()};
    kwtest::SetDrawState(liverpool.regs, vs, ps);

    // Pages: 0 the subroutine, 1 the V# table, 2 the vertices, 3..4 code
    // that never returns, 5 without access.
    auto* pages = static_cast<u8*>(FakeRuntime::MapLowPages(6 * 4096));
    if (pages == nullptr) {
        return 1;
    }
    const auto page = [&](u32 i) { return reinterpret_cast<u32*>(pages + 4096 * i); };
    // Loads the descriptor from the table whose address is in registers 2 and 3 into registers 8
    // to 11, fetches one vertex attribute with it, then returns through 6 and 7.
    const std::vector<u32> subroutine =
        Assemble({smrd(Opcode::S_LOAD_DWORDX4, 8, 2, 0),
                  mubuf(Opcode::BUFFER_LOAD_FORMAT_XYZW, {.vdata = 8, .vaddr = 0, .srsrc = 8, .idxen = true}),
                  sopp(Opcode::S_WAITCNT), sop1(Opcode::S_SETPC_B64, 0, S(6))});
    std::memcpy(page(0), subroutine.data(), subroutine.size() * 4);
    AmdGpu::Buffer sharp{};
    sharp.base_address = reinterpret_cast<u64>(page(2));
    // Three records of 16 bytes, one four-component float vector for each vertex. They take up the
    // first 48 bytes of page 2.
    sharp.stride = 16;
    sharp.num_records = 3;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.data_format = u32(AmdGpu::DataFormat::Format32_32_32_32);
    sharp.num_format = u32(AmdGpu::NumberFormat::Float);
    std::memcpy(page(1), &sharp, sizeof(sharp));
    const u32 nop = Assemble({sopp(Opcode::S_NOP)})[0];
    // 2048 words fill pages 3 and 4 completely. Whoever follows the subroutine from page 3 meets
    // no return and runs straight into page 5, so access to that page must be removed for the walk
    // to end in a fault.
    std::fill_n(page(3), 2 * 1024, nop);
    mprotect(page(5), 4096, PROT_NONE);
    // Writes full 64-bit addresses as low and high halves, not shifted by 8 as in the program
    // registers. Four user registers are enough: 0 and 1 for the subroutine, 2 and 3 for the
    // table.
    const auto point = [](AmdGpu::Regs& regs, const void* subroutine_at, const void* table_at) {
        auto& program = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Vertex));
        const u64 code_address = reinterpret_cast<u64>(subroutine_at);
        const u64 table_address = reinterpret_cast<u64>(table_at);
        program.user_data[0] = u32(code_address);
        program.user_data[1] = u32(code_address >> 32);
        program.user_data[2] = u32(table_address);
        program.user_data[3] = u32(table_address >> 32);
        program.rsrc2.user_sgpr = 4;
    };
    point(liverpool.regs, page(0), page(1));
    Vulkan::GraphicsPipeline* built = cache.GetGraphicsPipeline({}, nullptr);
    Fact("built", built != nullptr);
    if (built == nullptr) {
        return 1;
    }

    Vulkan::PipelineCacheDrawPreparer preparer{cache};
    AmdGpu::PreparedArena arena;
    std::vector<Vulkan::FetchInput> fetch;
    // A copy of its own, so later changes reach only what the worker sees. The live registers keep
    // pointing at the working subroutine and table, and the ordinary lookup therefore still finds
    // the built pipeline.
    auto regs = std::make_unique<AmdGpu::Regs>(liverpool.regs);
    auto record = std::make_unique<Vulkan::PreparedDraw>();
    Fact("prepared", preparer.PrepareDraw(0, *regs, *record, arena, fetch));
    Fact("fetch_inputs", fetch.size());
    const auto refused = [&](const char* name, const void* subroutine_at, const void* table_at) {
        point(*regs, subroutine_at, table_at);
        auto stale = std::make_unique<Vulkan::PreparedDraw>();
        // The vector is shared with the successful preparation above, so its input is dropped
        // before the next attempt.
        fetch.clear();
        const bool prepared = preparer.PrepareDraw(0, *regs, *stale, arena, fetch);
        Fact(name, !prepared);
        // As the worker marks it; the draw still finds its pipeline.
        stale->state.store(prepared ? Vulkan::PreparedDraw::kReady : Vulkan::PreparedDraw::kRefused);
        // The live hash is used on purpose: the record matches the draw in this respect, and its
        // refused state is what sends the lookup down the ordinary path.
        stale->hash = liverpool.reg_hash;
        Fact((std::string(name) + "_ordinary_road").c_str(),
             cache.GetGraphicsPipeline({}, stale.get()) == built && cache.CurrentPrepared() == nullptr);
    };
    // The first case breaks the subroutine and keeps the table; the second keeps the subroutine
    // and puts the table on the page without access. Each failure thus has its own cause.
    refused("endless_refused", page(3), page(1));
    refused("unreadable_table_refused", page(0), page(5));
    // Two shaders, the vertex and the pixel one, were compiled for the first lookup. After
    // subtracting them the fact is 0 when preparation and the fallback lookups compiled nothing.
    Fact("worker_compiles", cache.ShaderCompiles() - 2);
    scheduler.Finish();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = "ABCD12345";
    if (command == "dumps") {
        return Dumps();
    }
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // An unknown or missing command keeps this value, which sets it apart from the 1 that a
    // scenario returns when its setup fails.
    int status = 2;
    if (command == "failure") {
        status = Failure(instance);
    } else if (command == "tess_permutations") {
        status = TessPermutations(instance);
    } else if (command == "tess_unread") {
        status = TessUnread(instance);
    } else if (command == "compute") {
        status = Compute(instance);
    } else if (command == "graphics") {
        status = Graphics(instance);
    } else if (command == "key-inputs") {
        status = KeyInputs(instance);
    } else if (command == "prepare") {
        status = Prepare(instance);
    } else if (command == "prepare-fetch") {
        status = PrepareFetch(instance);
    } else if (command == "compilers") {
        // Without a second argument one CPU is used. Text that is not a number becomes 0, for
        // which the empty mask is rejected by the system and the scenario prints "pinned 0".
        status = Compilers(instance, argc > 2 ? std::atoi(argv[2]) : 1);
    } else if (command == "profile") {
        status = Profile(instance);
    }
    std::fflush(stdout);
    return status;
}
