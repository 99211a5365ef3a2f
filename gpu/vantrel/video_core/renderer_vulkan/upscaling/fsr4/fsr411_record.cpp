// Recording one FSR 4.1.1 frame: the size check and variant, the initial
// contents after each creation, the frame's constants in a ring of eight
// slots, the passes with descriptors pushed by resource name, and the
// optional per-pass timestamps with their report.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr411_impl.h"

namespace Fsr411 {

namespace {

// memcpy stores the four bytes as they are, with no demand on alignment. The argument type picks
// the overload, so callers pass 1u or 1.0f; a plain int would be ambiguous.
void Put(uint8_t* block, uint32_t offset, uint32_t value) {
    std::memcpy(block + offset, &value, 4);
}

void Put(uint8_t* block, uint32_t offset, float value) {
    std::memcpy(block + offset, &value, 4);
}

// N of a pass named "passN" or "passN_post".
uint32_t PassNumber(const char* name) {
    // Skips the four letters of "pass" and stops at the first non-digit, so "pass12_post" gives
    // 12. The name must have at least four characters.
    return static_cast<uint32_t>(std::strtoul(name + 4, nullptr, 10));
}

bool IsPost(const char* name) {
    return std::strncmp(name, "pass", 4) == 0 && std::strstr(name, "_post") != nullptr;
}

} // namespace

// Rounds to half precision and returns the bits: 1.0 gives 0x3C00 and 0.25 gives 0x3400.
uint16_t HalfOf(float value) {
    return std::bit_cast<uint16_t>(static_cast<_Float16>(value));
}

// Picks the rule by pass name: the four passes tested first split their area into square tiles,
// rounded up, while the numbered ones go by the shift tables. w8 and h8 are the output size
// rounded up to 8, rw and rh the render size; local_x must not be zero.
Groups DispatchSize(uint32_t index, uint32_t local_x, uint32_t w8, uint32_t h8, uint32_t rw, uint32_t rh, bool large) {
    const char* name = kPassNames[index];
    if (std::strcmp(name, "spd") == 0) {
        return {(rw + 63) >> 6, (rh + 63) >> 6};
    }
    if (std::strcmp(name, "prepass") == 0 || std::strcmp(name, "rcas") == 0) {
        // Tiles of 16 x 16: 1920 x 1080 gives 120 x 68 groups, the last row only partly filled.
        return {(w8 + 15) >> 4, (h8 + 15) >> 4};
    }
    if (std::strcmp(name, "postpass") == 0) {
        return {(w8 + 31) >> 5, (h8 + 31) >> 5};
    }
    const uint32_t n = PassNumber(name);
    if (!IsPost(name)) {
        const uint32_t s = kPassShift[n];
        // One group per 64 columns of the shifted width and one per row: with s = 1, 1920 x 1080
        // gives 15 x 540.
        return {((w8 >> s) + 63) >> 6, h8 >> s};
    }
    const uint32_t s = kPostShift[n];
    const uint32_t w = w8 >> s, h = h8 >> s;
    const uint32_t wm = (large ? 3840u : 1920u) >> s, hm = (large ? 2160u : 1080u) >> s;
    // Variant bounds the output and the limits are multiples of 8, so w <= wm and h <= hm and the
    // unsigned differences cannot wrap. x lies in 1 to 5, and y comes out as 1.
    const uint32_t x = std::min<uint32_t>(wm + 1 - w, 5), y = std::min<uint32_t>(hm + 1 - h, 1);
    // Counts a border around the w x h area: 1 + y rows of w + x + 1 elements plus 1 + x columns
    // of h. With s = 1 at 1920 x 1080 that is 2 * 962 + 540 * 2 = 3004, or 47 groups when local_x
    // is 64.
    const uint32_t b = (1 + y) * (w + x + 1) + h * (1 + x);
    return {(b - 1 + local_x) / local_x, 1};
}

// Records the starting contents, so that the first frame's passes don't read undefined memory. It
// must come before the first dispatch in the same command buffer.
void Upscaler::Impl::Upload(VkCommandBuffer cmd) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageMemoryBarrier barriers[8];
    for (uint32_t i = 0; i < 8; ++i) {
        barriers[i] = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barriers[i].srcAccessMask = 0;
        barriers[i].dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // The undefined old layout discards what the image held, which is fine because clears
        // follow. The images then stay in the general layout that clears and descriptors both
        // name.
        barriers[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barriers[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barriers[i].srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barriers[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barriers[i].image = images[i].image;
        barriers[i].subresourceRange = range;
    }
    d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                           nullptr, 8, barriers);
    const VkClearColorValue zero{};
    for (uint32_t i : {kRecurrent, kHistory, kReprojected, kMlsrOutput, kExposure, kSpdAtomic, kAutoexpMip5}) {
        d.vkCmdClearColorImage(cmd, images[i].image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    }
    // An exposure of 1 that passes read when auto exposure is off; Record never binds it for
    // writing.
    VkClearColorValue one{};
    for (float& c : one.float32) {
        c = 1.0f;
    }
    d.vkCmdClearColorImage(cmd, images[kUnitExposure].image, VK_IMAGE_LAYOUT_GENERAL, &one, 1, &range);
    d.vkCmdFillBuffer(cmd, buffers[kScratch].buffer, 0, VK_WHOLE_SIZE, 0);
    const VkBufferCopy copy{0, 0, kInitializerSize};
    d.vkCmdCopyBuffer(cmd, buffers[kStaging].buffer, buffers[kInitializerBuffer].buffer, 1, &copy);
    // One global barrier covers the clears, the fill and the copy, since no image changes layout
    // here.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0,
                           nullptr, 0, nullptr);
    // Set when the commands are recorded, not when they run, so later frames rely on this command
    // buffer being submitted ahead of theirs.
    uploaded = true;
}

// Reads the timestamps left by the slot's previous use, a full turn of the ring ago, and adds them
// to the running sums. n passes leave n + 1 stamps, and pass q took t[q + 1] - t[q].
void Upscaler::Impl::CollectProfile(uint32_t slot) {
    const uint32_t n = slot_timestamps[slot];
    if (n == 0 || !query_pool) {
        return;
    }
    // Cleared before the read, so a frame is counted at most once even when its results are not
    // available.
    slot_timestamps[slot] = 0;
    uint64_t t[kQueriesPerSlot];
    // Without the wait flag the call returns VK_NOT_READY instead of blocking; that frame is then
    // left out of the average.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkGetQueryPoolResults(device, query_pool, kQueriesPerSlot * slot, n + 1,
                                                            sizeof(t), t, sizeof(uint64_t),
                                                            VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (uint32_t q = 0; q < n; ++q) {
        // The period is in nanoseconds per tick, and the last factor turns nanoseconds into
        // milliseconds: 100000 ticks of 10 ns add 1 ms.
        pass_ms[slot_passes[slot][q]] += static_cast<double>(t[q + 1] - t[q]) * timestamp_period * 0.000001;
    }
    if (++profiled_frames % kProfileFrames != 0) {
        return;
    }
    double sum = 0.0;
    for (double ms : pass_ms) {
        sum += ms;
    }
    std::printf("FSR 4.1.1 profile: %.3f ms/frame\n", sum / kProfileFrames);
    for (uint32_t i = 0; i < kPassCount; ++i) {
        // Passes that did not run in this window have a zero sum and are left out.
        if (pass_ms[i] > 0.0) {
            std::printf("  %6.3f ms/frame  %s\n", pass_ms[i] / kProfileFrames, kPassNames[i]);
        }
    }
    pass_ms.fill(0.0);
    std::fflush(stdout);
}

// Names the shader variant, or returns an empty string for a size that can't be handled: an empty
// render size, an output smaller than the render size, or one above 3840 x 2160. 1280 x 720 to
// 1920 x 1080 with the first model gives "t1080_m0".
std::string Upscaler::Impl::Variant(const Frame& f) {
    const uint32_t rw = f.render_width, rh = f.render_height, ow = f.output.width, oh = f.output.height;
    if (rw == 0 || rh == 0 || ow < rw || oh < rh || ow < 1 || ow > 3840 || oh < 1 || oh > 2160) {
        return {};
    }
    // One dimension over the limit is enough: 1920 x 1200 already takes the large variant.
    const bool large = ow > 1920 || oh > 1080;
    return std::string(large ? "t2160" : "t1080") + (f.second_model ? "_m1" : "_m0");
}

// Tells whether Record would rebuild existing objects for this frame, by the same comparison. An
// unsupported size gives false, because Record rejects it before touching them.
bool Upscaler::WouldReplace(const Frame& f) const {
    if (!impl->created) {
        return false;
    }
    const std::string wanted = Impl::Variant(f);
    return !wanted.empty() && (impl->variant != wanted || impl->width != f.output.width || impl->height != f.output.height);
}

// Records the whole frame into f.cmdbuf: it rebuilds if the variant or output size changed,
// uploads once, fills the constants and dispatches the passes in order. False leaves the reason in
// error.
bool Upscaler::Impl::Record(const Frame& f) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    error.clear();
    const uint32_t rw = f.render_width, rh = f.render_height, ow = f.output.width, oh = f.output.height;
    const std::string wanted = Variant(f);
    if (wanted.empty()) {
        return Fail("unsupported size " + std::to_string(rw) + "x" + std::to_string(rh) + " -> " + std::to_string(ow) +
                    "x" + std::to_string(oh));
    }
    const bool large = ow > 1920 || oh > 1080;
    if (!created || variant != wanted || width != ow || height != oh) {
        if (!Create(wanted, ow, oh, large)) {
            // Destroy keeps the error text.
            Destroy();
            return false;
        }
    }
    const VkCommandBuffer cmd = f.cmdbuf;
    if (!uploaded) {
        Upload(cmd);
    }
    // The constants of this slot are overwritten by the CPU below, so the GPU must have finished
    // the frame that used it last, kSlots frames earlier.
    const uint32_t slot = static_cast<uint32_t>(frame_counter % kSlots);
    ++frame_counter;
    // Must precede the query reset and the loop below, which overwrites this slot's slot_passes.
    CollectProfile(slot);
    if (query_pool) {
        d.vkCmdResetQueryPool(cmd, query_pool, kQueriesPerSlot * slot, kQueriesPerSlot);
        // The base stamp. Bottom of pipe waits for earlier commands, so the upload is not charged
        // to the first pass.
        d.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query_pool, kQueriesPerSlot * slot);
    }

    // This frame's three constant blocks in its slot; block 3 stays unused.
    const float e = f.pre_exposure > 0.0f ? f.pre_exposure : 1.0f;
    const uint32_t w8 = (ow + 7) & ~7u, h8 = (oh + 7) & ~7u;
    auto* base = static_cast<uint8_t*>(buffers[kConstants].mapped);
    // Each slot owns four steps of uniform_alignment, so slot 2 uses steps 8 to 10. A step must
    // hold at least the 104 bytes of the first block.
    const uint64_t offsets[3] = {(4 * slot + 0) * uniform_alignment, (4 * slot + 1) * uniform_alignment,
                                 (4 * slot + 2) * uniform_alignment};
    uint8_t* b0 = base + offsets[0];
    // Zeroes the gaps that get no value below, bytes 56 to 63 and 100 to 103.
    std::memset(b0, 0, 104);
    // Variant has ruled out a zero render size, and both ratios are at least 1: 1920 / 1280 gives
    // 1.5.
    const float sx = static_cast<float>(ow) / static_cast<float>(rw), sy = static_cast<float>(oh) / static_cast<float>(rh);
    Put(b0, 0, 1.0f / static_cast<float>(ow));
    Put(b0, 4, 1.0f / static_cast<float>(oh));
    Put(b0, 8, sx);
    Put(b0, 12, sy);
    Put(b0, 16, 1.0f / sx);
    Put(b0, 20, 1.0f / sy);
    Put(b0, 24, f.jitter_x);
    Put(b0, 28, f.jitter_y);
    // Dividing by the render size turns a scale in render pixels into a fraction of the image.
    Put(b0, 32, f.motion_scale_x / static_cast<float>(rw));
    Put(b0, 36, f.motion_scale_y / static_cast<float>(rh));
    Put(b0, 40, static_cast<float>(ow));
    Put(b0, 44, static_cast<float>(oh));
    Put(b0, 48, static_cast<float>(ow));
    Put(b0, 52, static_cast<float>(oh));
    // From here the sizes go in as integers through the other Put, unlike the float copies above.
    Put(b0, 64, ow);
    Put(b0, 68, oh);
    Put(b0, 72, f.reset ? 1u : 0u);
    Put(b0, 76, rw);
    Put(b0, 80, rh);
    // e falls back to 1 when the given pre-exposure is zero, negative or NaN.
    Put(b0, 84, e);
    Put(b0, 88, prev_pre_exposure);
    Put(b0, 92, f.sharpen ? 1u : 0u);
    Put(b0, 96, f.sharpness);

    uint8_t* b1 = base + offsets[1];
    std::memset(b1, 0, 32);
    uint32_t mips = 0;
    // Halvings until the larger side reaches 1, at most 12: 1920 gives 10.
    for (uint32_t v = std::max(rw, rh); v > 1 && mips < 12; v >>= 1) {
        ++mips;
    }
    Put(b1, 0, mips);
    // Has to equal the group count DispatchSize returns for "spd": 1280 x 720 gives 20 * 12 = 240.
    Put(b1, 4, ((rw + 63) >> 6) * ((rh + 63) >> 6));
    Put(b1, 16, 1.0f / static_cast<float>(rw));
    Put(b1, 20, 1.0f / static_cast<float>(rh));
    Put(b1, 24, e);

    uint8_t* b2 = base + offsets[2];
    std::memset(b2, 0, 32);
    const float s = std::clamp(f.sharpness, 0.0f, 1.0f);
    // Maps sharpness 0, 0.5 and 1 to 0.25, 0.5 and 1. The first block keeps the unclamped value.
    const float a = std::exp2(2.0f * s - 2.0f);
    const uint32_t h = HalfOf(a);
    Put(b2, 0, a);
    // The same half in both 16-bit halves: full sharpness gives 0x3C003C00.
    Put(b2, 4, h + (h << 16));
    Put(b2, 16, e);
    // Updated after the first block has taken the previous frame's value.
    prev_pre_exposure = e;

    uint32_t q = 0;
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorImageInfo> image_infos;
    std::vector<VkDescriptorBufferInfo> buffer_infos;
    // With sharpening the model writes an intermediate image that the last pass reads; without it
    // the model writes the output directly.
    const VkImageView mlsr_target = f.sharpen ? images[kMlsrOutput].view : f.output.view;
    const VkImageView exposure_input = f.auto_exposure ? images[kExposure].view : images[kUnitExposure].view;
    for (uint32_t i = 0; i < kPassCount; ++i) {
        const char* name = kPassNames[i];
        if ((!f.auto_exposure && i == 0) || (!f.sharpen && i == kPassCount - 1)) {
            continue;
        }
        const Pass& pass = passes[i];
        writes.clear();
        image_infos.clear();
        buffer_infos.clear();
        // The writes keep pointers to elements of these vectors, so they must not reallocate while
        // being filled. One entry per binding is the upper bound.
        image_infos.reserve(pass.bindings.size());
        buffer_infos.reserve(pass.bindings.size());
        for (const Binding& b : pass.bindings) {
            // Nothing is pushed for samplers, so the set layout has to supply them itself.
            if (b.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
                continue;
            }
            VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            write.dstBinding = b.binding;
            write.descriptorCount = 1;
            write.descriptorType = static_cast<VkDescriptorType>(b.type);
            const std::string& r = b.name;
            VkImageView view = VK_NULL_HANDLE;
            VkDescriptorBufferInfo buffer{};
            if (r == "r_input_color") {
                view = f.color.view;
            } else if (r == "r_depth") {
                view = f.depth.view;
            } else if (r == "r_velocity") {
                view = f.motion.view;
            } else if (r == "r_recurrent_0" || r == "rw_recurrent_0") {
                view = images[kRecurrent].view;
            } else if (r == "r_history_color" || r == "rw_history_color") {
                view = images[kHistory].view;
            } else if (r == "r_reprojected_color" || r == "rw_reprojected_color") {
                view = images[kReprojected].view;
            } else if (r == "rw_mlsr_output_color") {
                view = mlsr_target;
            } else if (r == "r_rcas_input") {
                view = images[kMlsrOutput].view;
            } else if (r == "rw_rcas_output") {
                view = f.output.view;
            } else if (r == "r_auto_exposure_texture") {
                view = exposure_input;
            } else if (r == "rw_auto_exposure_texture") {
                view = images[kExposure].view;
            } else if (r == "rw_spd_global_atomic") {
                view = images[kSpdAtomic].view;
            } else if (r == "rw_autoexp_mip_5") {
                view = images[kAutoexpMip5].view;
            } else if (r == "ScratchBuffer") {
                buffer = {buffers[kScratch].buffer, 0, buffers[kScratch].size};
            } else if (r == "InitializerBuffer") {
                buffer = {buffers[kInitializerBuffer].buffer, 0, buffers[kInitializerBuffer].size};
            } else if (r == "MLSR_Optimized_Constants") {
                buffer = {buffers[kConstants].buffer, offsets[0], 104};
            } else if (r == "AutoExposureSPDConstants") {
                buffer = {buffers[kConstants].buffer, offsets[1], 32};
            } else if (r == "cbRCAS") {
                buffer = {buffers[kConstants].buffer, offsets[2], 32};
            } else if (r == "CsTensorSizes") {
                buffer = {buffers[kTensorSizes].buffer, 0, kTensorSizesRange};
            } else {
                // Earlier passes are already in the command buffer at this point. The slot's
                // timestamp count is still zero, so the partial frame is not profiled.
                return Fail(std::string(name) + ": unknown resource " + r);
            }
            // A set buffer handle marks a buffer resource; otherwise the view goes in as an image.
            if (buffer.buffer) {
                buffer_infos.push_back(buffer);
                write.pBufferInfo = &buffer_infos.back();
            } else {
                image_infos.push_back({VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL});
                write.pImageInfo = &image_infos.back();
            }
            writes.push_back(write);
        }
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline);
        push_descriptor(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline_layout, 0,
                        static_cast<uint32_t>(writes.size()), writes.data());
        const Groups g = DispatchSize(i, pass.local_x, w8, h8, rw, rh, large);
        d.vkCmdDispatch(cmd, g.x, g.y, 1);
        if (query_pool) {
            // Stamp 0 is the base, so this pass writes number q + 1. q counts recorded passes and
            // falls behind i when the exposure pass is skipped.
            d.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, query_pool, kQueriesPerSlot * slot + q + 1);
            slot_passes[slot][q] = static_cast<uint8_t>(i);
            ++q;
        }
        // Makes this pass's writes visible to the next one. It covers compute alone, so other uses
        // of the output need their own barrier.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                               &barrier, 0, nullptr, 0, nullptr);
    }
    slot_timestamps[slot] = q;
    return true;
}

} // namespace Fsr411
