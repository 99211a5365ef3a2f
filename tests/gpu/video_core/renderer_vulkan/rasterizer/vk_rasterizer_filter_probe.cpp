// The draw filter and the compute host replacements on the device over a
// texture cache of real images: the filters' agreement, the traces and
// debug labels, eliminate, resolve and override-copy passes read back, and
// the three compute detections. One scenario per fresh process.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "fake_runtime.h"
#include "rasterizer_rig.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_filter.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using namespace rig;
using namespace Vulkan::FilterRegs;

constexpr u32 kCb1 = RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords;

// Labels begun and inserted, by name.
std::vector<std::string> labels;
// The hooks are captureless lambdas, as a C function pointer requires, so the real entry points
// and the results they gather have to live at namespace scope.
PFN_vkCmdInsertDebugUtilsLabelEXT forward_insert = nullptr;
PFN_vkCmdBeginDebugUtilsLabelEXT forward_begin = nullptr;
// Only grows. A scenario takes a snapshot and reports the difference, and finishes the scheduler
// before each reading so that recorded clears have reached the hook.
u32 colour_clears = 0;
PFN_vkCmdClearColorImage forward_clear = nullptr;

// Swaps entries of the default dispatcher for forwarders that note the call and pass it on. It
// needs a dispatcher that is already loaded, hence the instance made first in main. Call it once
// per process: a second call would save the forwarders as the real functions, and they would then
// call themselves without end.
void HookCommands() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    forward_insert = d.vkCmdInsertDebugUtilsLabelEXT;
    forward_begin = d.vkCmdBeginDebugUtilsLabelEXT;
    forward_clear = d.vkCmdClearColorImage;
    // The label functions belong to an extension and may be null. A null entry is left as it is,
    // since a forwarder would have nothing to call.
    if (forward_insert) {
        d.vkCmdInsertDebugUtilsLabelEXT = [](VkCommandBuffer c, const VkDebugUtilsLabelEXT* l) {
            // The name is copied into a string, because the caller's pointer need not outlive the
            // call.
            labels.emplace_back(l->pLabelName);
            forward_insert(c, l);
        };
    }
    if (forward_begin) {
        d.vkCmdBeginDebugUtilsLabelEXT = [](VkCommandBuffer c, const VkDebugUtilsLabelEXT* l) {
            labels.emplace_back(l->pLabelName);
            forward_begin(c, l);
        };
    }
    // A core command, so it is hooked without a null test.
    d.vkCmdClearColorImage = [](VkCommandBuffer c, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n,
                                const VkImageSubresourceRange* r) {
        ++colour_clears;
        forward_clear(c, i, l, v, n, r);
    };
}

// The base register holds the address shifted right by 8: 0x3000 here names the image added at
// 0x300000. The info word is overwritten whole, so a caller that wants the fast clear bit must set
// it after this call.
void ColorTarget(Rig& rig, u32 target, u32 base) {
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * target) = base;
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * target + kColorInfoOffset) = 10u << 2;
}

// Depth at read bases 0x5000 and write bases 0x6000, stencil beside each.
void DepthBuffers(Rig& rig) {
    rig.Reg(RegNumber(Reg::DB_Z_INFO)) = 3;
    rig.Reg(KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_info)) = 1;
    // These bases are in units of 256 bytes too, so 0x5000 is address 0x500000. Read and write
    // bases differ on purpose: with equal bases there is nothing to copy and the filter lets the
    // draw through.
    rig.Reg(KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)) = 0x5000;
    rig.Reg(KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_read_base)) = 0x5800;
    rig.Reg(KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_write_base)) = 0x6000;
    rig.Reg(KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_write_base)) = 0x6800;
}

// FilterDrawPasses answers as FilterDraw does and touches nothing.
int Agree(const Vulkan::Instance& instance) {
    Rig rig(instance);
    rig.textures->no_images = true;
    ColorTarget(rig, 0, 0x1000);
    ColorTarget(rig, 1, 0x2000);
    DepthBuffers(rig);
    u32 mismatches = 0;
    u32 side_effects = 0;
    u32 ordinary = 0;
    // Covers the modes with a pass of their own (2 eliminate, 3 resolve, 5 FMask) and those
    // without one (0, 1, 6); mode 0 is the one where the override bits can turn a draw into a
    // copy.
    for (const u32 mode : {0u, 1u, 2u, 3u, 5u, 6u}) {
        for (const u32 primitive : {0u, 4u}) {
            // Shifted by 27, the sixteen values run through each combination of the depth and
            // stencil dirty bits (27, 28) and valid bits (29, 30).
            for (u32 bits = 0; bits < 16; ++bits) {
                for (const bool equal : {false, true}) {
                    rig.Reg(RegNumber(Reg::CB_COLOR_CONTROL)) = mode << 4;
                    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = primitive;
                    rig.Reg(RegNumber(Reg::DB_RENDER_OVERRIDE)) = bits << 27;
                    rig.Reg(KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_write_base)) = equal ? 0x5000 : 0x6000;
                    rig.Reg(KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_write_base)) = equal ? 0x5800 : 0x6800;
                    // The counters are read before FilterDrawPasses and compared before FilterDraw
                    // runs, as the latter is free to look up and touch images. Swapping the two
                    // calls would blame the query for the draw's work.
                    const u32 finds = rig.textures->finds;
                    const u32 touches = rig.textures->touches;
                    const bool passes = rig.r->FilterDrawPasses();
                    side_effects += rig.textures->finds != finds || rig.textures->touches != touches;
                    const bool draws = rig.r->FilterDraw();
                    mismatches += passes != draws;
                    // Counts the draws let through. It shows that the agreement was not reached on
                    // filtered draws alone.
                    ordinary += draws;
                }
            }
        }
    }
    Fact("mismatches", mismatches);
    Fact("side_effects", side_effects);
    Fact("ordinary", ordinary);
    rig.scheduler.Finish();
    return 0;
}

// The traces and the labels of each pass, with the guest addresses.
int Labels(const Vulkan::Instance& instance) {
    HookCommands();
    Rig rig(instance);
    rig.textures->no_images = true;
    ColorTarget(rig, 0, 0x1000);
    ColorTarget(rig, 1, 0x2000);
    // Set after ColorTarget, which would otherwise wipe the bit with its plain store to the info
    // word.
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorInfoOffset) |= 1u << kFastClearBit;
    // The CMASK base is in 256-byte units like the others: 0x200 is address 0x20000, the key under
    // which the pending mask is stored next.
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorCmaskOffset) = 0x200;
    rig.textures->meta[0x20000] = 1;
    DepthBuffers(rig);
    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = 4;
    // FMask decompress, eliminate and resolve in turn. The override register is still untouched
    // here, so each pass comes from the mode alone.
    for (const u32 mode : {5u, 2u, 3u}) {
        rig.Reg(RegNumber(Reg::CB_COLOR_CONTROL)) = mode << 4;
        rig.r->FilterDraw();
    }
    // Mode 0 with primitive type 0 and no override bits gives the "primitive none" skip.
    rig.Reg(RegNumber(Reg::CB_COLOR_CONTROL)) = 0;
    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = 0;
    rig.r->FilterDraw();
    // The primitive type has to be a real one again before the override copy is tried. 0xF << 27
    // then sets dirty and valid for both depth and stencil.
    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = 4;
    rig.Reg(RegNumber(Reg::DB_RENDER_OVERRIDE)) = 0xFu << 27;
    rig.r->FilterDraw();
    // Commands are recorded first and reach the hooks later, so the label list is complete only
    // once the scheduler has finished.
    rig.scheduler.Finish();
    for (const std::string& name : labels) {
        std::printf("label %s\n", name.c_str());
    }
    return 0;
}

// Eliminate passes over a four-layer target: the pending slices of the view
// are cleared and their bits consumed.
int Eliminate(const Vulkan::Instance& instance) {
    HookCommands();
    Rig rig(instance);
    const Common::SlotId id = rig.textures->Add(Describe(vk::Format::eR8G8B8A8Unorm, kSize, kSize, 0x300000, 4));
    // All four layers start at zero, so a layer that the pass leaves alone reads back as zero.
    rig.runtime.ClearImage(&rig.textures->Get(id), {0, 0, 1, 4}, vk::ClearValue{});
    rig.Reg(RegNumber(Reg::CB_COLOR_CONTROL)) = 2u << 4;
    ColorTarget(rig, 0, 0x3000);
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorInfoOffset) |= 1u << kFastClearBit;
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorCmaskOffset) = 0x200;
    // The view starts at slice 2 and ends at slice 3, leaving layers 0 and 1 outside it.
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorViewOffset) = 2 | (3u << 13);
    // The clear colour as a packed texel. The cleared layers must read back as exactly this word,
    // 0xFF00FF00.
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + 11) = 0xFF00FF00;
    rig.scheduler.Finish();
    // Taken after Finish, so the setup clear above is already counted and cannot leak into the
    // difference.
    const u32 clears0 = colour_clears;
    // No mask has been stored for this CMASK address yet: the draw is still swallowed, but no
    // clear may be issued.
    Fact("no_pending_draws", rig.r->FilterDraw());
    rig.scheduler.Finish();
    Fact("no_pending_clears", colour_clears - clears0);

    // All four slices are pending, yet the view covers only 2 and 3. Their bits go and 0b0011
    // stays, so mask_after is 3.
    rig.textures->meta[0x20000] = 0b1111;
    rig.r->FilterDraw();
    Fact("mask_after", rig.textures->meta[0x20000]);
    bool layers_ok = true;
    for (u32 layer = 0; layer < 4; ++layer) {
        const u32 texel = rig.ReadTexel(id, layer);
        layers_ok &= layer >= 2 ? texel != 0 : texel == 0;
    }
    Fact("layers_ok", layers_ok);
    Fact("cleared_texel", rig.ReadTexel(id, 3));
    // Bits 0 and 1 are still set, but they lie outside the view. A second pass finds nothing
    // pending in slices 2 and 3 and must not clear again.
    const u32 clears1 = colour_clears;
    rig.r->FilterDraw();
    rig.scheduler.Finish();
    Fact("second_pass_clears", colour_clears - clears1);

    // SLICE_START 33 tests bit 1; SLICE_MAX below SLICE_START clears no bit.
    rig.textures->no_images = true;
    // 33 modulo 32 is 1, so the pending test wraps within the 32-bit mask. With only bit 0 set the
    // mask stays 1; with bit 1 set it is consumed and becomes 0.
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorViewOffset) = 33 | (33u << 13);
    rig.textures->meta[0x20000] = 0b01;
    rig.r->FilterDraw();
    Fact("bit1_clear_untouched", rig.textures->meta[0x20000]);
    rig.textures->meta[0x20000] = 0b10;
    rig.r->FilterDraw();
    Fact("bit1_set_consumed", rig.textures->meta[0x20000]);
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorViewOffset) = 3 | (1u << 13);
    // Bit 3 matches the start slice, so the pass does find something pending. The range from 3 to
    // 1 is empty, though, and the mask stays 8.
    rig.textures->meta[0x20000] = 0b1000;
    rig.r->FilterDraw();
    Fact("reversed_range_mask", rig.textures->meta[0x20000]);
    return 0;
}

// A four-sample target 0 resolves into target 1.
int ResolvePass(const Vulkan::Instance& instance) {
    Rig rig(instance);
    const Common::SlotId source =
        rig.textures->Add(Describe(vk::Format::eR8G8B8A8Unorm, kSize, kSize, 0x300000, 1, 4));
    const Common::SlotId dest = rig.textures->Add(Describe(vk::Format::eR8G8B8A8Unorm, kSize, kSize, 0x400000));
    vk::ClearValue colour{};
    // Red, blue and alpha full, green zero: as an RGBA8 word with red in the lowest byte this is
    // 0xFFFF00FF.
    colour.color.float32 = std::array<float, 4>{1.0f, 0.0f, 1.0f, 1.0f};
    rig.runtime.ClearImage(&rig.textures->Get(source), {0, 0, 1, 1}, colour);
    // The destination starts at zero, so the source colour can only get there through the resolve.
    rig.runtime.ClearImage(&rig.textures->Get(dest), {0, 0, 1, 1}, vk::ClearValue{});
    ColorTarget(rig, 0, 0x3000);
    ColorTarget(rig, 1, 0x4000);
    rig.Reg(RegNumber(Reg::CB_COLOR_CONTROL)) = 3u << 4;
    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = 4;
    Fact("resolve_draws", rig.r->FilterDraw());
    Fact("resolved_texel", rig.ReadTexel(dest));
    return 0;
}

// Clears both aspects of the whole image. The transition is flushed first because the clear names
// the transfer destination layout, which the image must be in when the command runs.
void ClearDepthStencil(Rig& rig, Image& image, f32 depth, u32 stencil) {
    rig.runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eClear,
                        vk::AccessFlagBits2::eTransferWrite);
    rig.runtime.FlushBarriers();
    const vk::ClearDepthStencilValue value{depth, stencil};
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil, 0, 1,
                                          0, 1};
    // The lambda may run after this function has returned, so the handle, value and range are
    // captured by copy; the pointers passed to the clear refer to those copies.
    rig.scheduler.Record([handle = image.backing->image.image, value, range](vk::CommandBuffer cmdbuf) {
        cmdbuf.clearDepthStencilImage(handle, vk::ImageLayout::eTransferDstOptimal, &value, 1, &range);
    });
}

// Only the stencil override is wanted: the stencil is copied and the
// destination's depth stays.
int OverrideCopy(const Vulkan::Instance& instance) {
    Rig rig(instance);
    // The addresses match DepthBuffers: read base 0x5000 is the source at 0x500000, write base
    // 0x6000 the destination at 0x600000.
    const Common::SlotId source = rig.textures->Add(Describe(vk::Format::eD32SfloatS8Uint, kSize, kSize, 0x500000));
    const Common::SlotId dest = rig.textures->Add(Describe(vk::Format::eD32SfloatS8Uint, kSize, kSize, 0x600000));
    ClearDepthStencil(rig, rig.textures->Get(source), 0.25f, 7);
    ClearDepthStencil(rig, rig.textures->Get(dest), 0.75f, 0);
    DepthBuffers(rig);
    rig.Reg(RegNumber(Reg::CB_COLOR_CONTROL)) = 0;
    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = 4;
    // The aspects copied out of the source, image to image or through a buffer.
    static u32 copied_aspects = 0;
    // Static, like the aspect mask, because the replacement lambda cannot capture locals. It is
    // initialised once, which suits one scenario per process.
    static PFN_vkCmdCopyImage forward_copy = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImage;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImage = [](VkCommandBuffer c, VkImage s, VkImageLayout sl, VkImage t,
                                                      VkImageLayout tl, uint32_t n, const VkImageCopy* r) {
        for (u32 i = 0; i < n; ++i) {
            copied_aspects |= r[i].srcSubresource.aspectMask | r[i].dstSubresource.aspectMask;
        }
        forward_copy(c, s, sl, t, tl, n, r);
    };
    static VkImage source_handle = rig.textures->Get(source).backing->image.image;
    static PFN_vkCmdCopyImageToBuffer forward_to_buffer = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImageToBuffer;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImageToBuffer = [](VkCommandBuffer c, VkImage s, VkImageLayout sl,
                                                              VkBuffer b, uint32_t n, const VkBufferImageCopy* r) {
        // Only copies out of the source count. The read-backs of the destination below also go
        // through image-to-buffer copies and would add their own aspects.
        for (u32 i = 0; i < n && s == source_handle; ++i) {
            copied_aspects |= r[i].imageSubresource.aspectMask;
        }
        forward_to_buffer(c, s, sl, b, n, r);
    };
    // Stencil dirty (28) with stencil valid (30); the depth pair stays clear.
    rig.Reg(RegNumber(Reg::DB_RENDER_OVERRIDE)) = (1u << 28) | (1u << 30);
    Fact("copy_draws", rig.r->FilterDraw());
    f32 depth = 0.0f;
    const auto read_depth = [&] {
        const u32 depth_bits = rig.ReadTexel(dest, 0, vk::ImageAspectFlagBits::eDepth);
        // ReadTexel returns raw bits, so they are copied into a float rather than converted. 0.25,
        // 0.5 and 0.75 are exact in binary, which makes the comparisons with == sound.
        std::memcpy(&depth, &depth_bits, 4);
        return depth;
    };
    Fact("dest_depth_kept", read_depth() == 0.75f);
    // Reported after the depth read-back, by when the copy has been executed and the hooks have
    // seen it. The expected 4 is the stencil aspect bit alone.
    Fact("copied_aspects", copied_aspects);
    Fact("dest_stencil", rig.ReadTexel(dest, 0, vk::ImageAspectFlagBits::eStencil) & 0xFF);
    // And the other way round: depth only keeps the copied stencil.
    ClearDepthStencil(rig, rig.textures->Get(source), 0.5f, 3);
    // Depth dirty (27) with depth valid (29). The source now holds stencil 3, so a destination
    // that still reads 7 shows that stencil was not copied again.
    rig.Reg(RegNumber(Reg::DB_RENDER_OVERRIDE)) = (1u << 27) | (1u << 29);
    Fact("depth_copy_draws", rig.r->FilterDraw());
    Fact("depth_copied", read_depth() == 0.5f);
    Fact("stencil_kept", rig.ReadTexel(dest, 0, vk::ImageAspectFlagBits::eStencil) & 0xFF);
    return 0;
}

// A V# over `address` of num_records x stride bytes in `format`.
Shader::BufferResource BufferOver(u64 address, u32 records, u32 stride, u32 format, bool written, bool formatted) {
    // Packs the four descriptor words by hand. Word 1 shares the high address bits with the stride
    // at bit 16, so the address must be small enough not to run into it. With stride 0 the record
    // count is itself the size in bytes, as for the 16-byte clear value.
    Shader::BufferResource b{};
    b.inline_sharp[0] = static_cast<u32>(address);
    b.inline_sharp[1] = static_cast<u32>(address >> 32) | (stride << 16);
    b.inline_sharp[2] = records;
    b.inline_sharp[3] = (4u << 12) | (format << 15);
    b.is_written = written;
    b.is_formatted = formatted;
    return b;
}

// The compute detections: copy, clear and metadata update, each replacing
// the dispatch, and the near misses that are dispatched as written.
int Compute(const Vulkan::Instance& instance) {
    Rig rig(instance);
    auto& cs = rig.liverpool.GetCsRegs();
    cs.num_thread[0] = 64;
    const Common::SlotId a = rig.textures->Add(Describe(vk::Format::eR8G8B8A8Unorm, kSize, kSize, 0x700000));
    const Common::SlotId b = rig.textures->Add(Describe(vk::Format::eR8G8B8A8Unorm, kSize, kSize, 0x800000));
    vk::ClearValue colour{};
    // Opaque green, 0xFF00FF00 as a texel, against a zeroed b.
    colour.color.float32 = std::array<float, 4>{0.0f, 1.0f, 0.0f, 1.0f};
    rig.runtime.ClearImage(&rig.textures->Get(a), {0, 0, 1, 1}, colour);
    rig.runtime.ClearImage(&rig.textures->Get(b), {0, 0, 1, 1}, vk::ClearValue{});
    // The green was put there by a host clear and never written to guest memory, so the image is
    // marked as modified by the GPU before it serves as a copy source.
    rig.textures->Get(a).flags = VideoCore::GpuModified;

    Shader::Info copy(Shader::HwStage::Compute, Shader::SwStage::Compute, 1, 0, {});
    copy.buffers.push_back(BufferOver(0x700000, 256, 4, 4, false, true));
    copy.buffers.push_back(BufferOver(0x800000, 256, 4, 4, true, true));
    // 4 groups of 64 threads make 256, one for each 4-byte record of both buffers, 1024 bytes in
    // all.
    cs.dim[0] = 4;
    // A plain pointer to a local, so the Info must outlive the dispatches made with it.
    rig.pipelines->compute_info = &copy;
    rig.r->DispatchDirect();
    // Dispatches() is a running total for the rig. Each later fact therefore shows whether the
    // count moved since the previous one, not a count of its own.
    Fact("copy_dispatches", rig.Dispatches());
    Fact("copied_texel", rig.ReadTexel(b));

    // A clear of b from 16 guest bytes.
    // Guest addresses have 40 bits: the value lives in a page below 2^40.
    void* page = FakeRuntime::MapLowPages(0x1000);
    if (page == nullptr) {
        // A status apart from the 2 for an unknown scenario, so the two failures can be told
        // apart.
        return 3;
    }
    const f32 clear_value[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(page, clear_value, sizeof(clear_value));
    const u64 value_address = reinterpret_cast<u64>(page);
    // Declares the page holding the value as mapped guest memory, rounded to 4 KiB bounds. The
    // list is then put back in order of start address.
    FakeRuntime::regions.push_back({value_address & ~u64{0xFFF}, (value_address & ~u64{0xFFF}) + 0x1000, true});
    std::sort(FakeRuntime::regions.begin(), FakeRuntime::regions.end(),
              [](const FakeRuntime::Region& x, const FakeRuntime::Region& y) { return x.start < y.start; });
    Shader::Info clear(Shader::HwStage::Compute, Shader::SwStage::Compute, 2, 0, {});
    clear.buffers.push_back(BufferOver(value_address, 16, 0, 4, false, false));
    clear.buffers.push_back(BufferOver(0x800000, 256, 4, 4, true, true));
    rig.pipelines->compute_info = &clear;
    cs.dim[0] = 3; // 3 x 4 x 128 is not the image's 1024 bytes
    rig.r->DispatchDirect();
    Fact("clear_wrong_size_dispatches", rig.Dispatches());
    // 2 x 4 x 128 is 1024, the size of the image, so now the host clear takes over and the total
    // stays at 1.
    cs.dim[0] = 2;
    rig.r->DispatchDirect();
    Fact("clear_dispatches", rig.Dispatches());
    Fact("cleared_texel", rig.ReadTexel(b));
    // Shader, buffers and size are the same as in the clear just replaced. Only the mapping of the
    // value is gone, and that alone must send the dispatch through.
    FakeRuntime::regions.clear();
    rig.r->DispatchDirect();
    Fact("unmapped_value_dispatches", rig.Dispatches());

    // A written buffer over a metadata surface.
    rig.textures->meta[0x900000] = 0x5;
    Shader::Info meta(Shader::HwStage::Compute, Shader::SwStage::Compute, 3, 0, {});
    // Written and unformatted. The replacement sets the whole mask to 0xFFFFFFFF in place of a
    // dispatch.
    meta.buffers.push_back(BufferOver(0x900000, 64, 4, 4, true, false));
    rig.pipelines->compute_info = &meta;
    rig.r->DispatchDirect();
    Fact("meta_dispatches", rig.Dispatches());
    Fact("meta_mask", rig.textures->meta[0x900000]);
    // The same shader with an xor no longer counts as a plain metadata update. The mask is put
    // back to 5 first, as the replacement above changed it; it must stay 5 while the dispatch goes
    // ahead.
    meta.has_bitwise_xor = true;
    rig.textures->meta[0x900000] = 0x5;
    rig.r->DispatchDirect();
    Fact("xor_dispatches", rig.Dispatches());
    Fact("xor_mask", rig.textures->meta[0x900000]);
    rig.scheduler.Finish();
    return 0;
}

} // namespace

// Runs the scenario named by the first argument and returns its status. The instance comes first
// because the scenarios read and replace entries of the dispatcher it loads.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "labels" || command == "compute") {
        // The filter's traces are at trace level.
        setenv("KW_GPU_LOG", "trace", 1);
    }
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Stays 2 when the argument is absent or names no scenario, so a misspelt command fails
    // instead of passing with no facts.
    int status = 2;
    if (command == "agree") {
        status = Agree(instance);
    } else if (command == "labels") {
        status = Labels(instance);
    } else if (command == "eliminate") {
        status = Eliminate(instance);
    } else if (command == "resolve") {
        status = ResolvePass(instance);
    } else if (command == "override-copy") {
        status = OverrideCopy(instance);
    } else if (command == "compute") {
        status = Compute(instance);
    }
    // Flushed before the instance is destroyed on return, so the facts survive even if the
    // teardown ends the process.
    std::fflush(stdout);
    return status;
}
