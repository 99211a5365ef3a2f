// The stand-in model on the device, in a fresh process with the validation
// layer on: every pass from the build tree's files in a pipeline of its own,
// bound as the model's binding plan has it, over frames of a checkerboard
// at render size equal to the output size. Prints what each frame leaves:
// the marks of the passes in the scratch buffer, the output's two levels,
// the exposure and the band the model passes moved.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "frame_image.h"
#include "standin_bindings.h"
#include "standin_pattern.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_assets.h"

namespace {

// The render size, the output size and the largest output, which the
// model's own images are made for.
struct Sizes {
    u32 render_width, render_height, output_width, output_height, max_width, max_height;
};

// Converts to the nearest 16-bit float and returns its bits, as the R16 texel formats store them:
// 1.0 becomes 0x3C00.
u16 Half(f32 v) {
    return std::bit_cast<u16>(static_cast<_Float16>(v));
}

// The way back from Half is exact, since every 16-bit float has an f32 equal to it.
f32 Float(u16 h) {
    return static_cast<f32>(std::bit_cast<_Float16>(h));
}

// A file that cannot be opened gives an empty vector, which Create takes as missing. Bytes after
// the last whole word are dropped, so 10 bytes give 2 words.
std::vector<u32> ReadWords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// A kind without a case of its own falls through to the sampler type, so a new kind needs a line
// here before a layout can use it.
vk::DescriptorType TypeOf(Kind kind) {
    switch (kind) {
    case Kind::SampledImage: return vk::DescriptorType::eSampledImage;
    case Kind::StorageImage: return vk::DescriptorType::eStorageImage;
    case Kind::StorageBuffer: return vk::DescriptorType::eStorageBuffer;
    case Kind::UniformBuffer: return vk::DescriptorType::eUniformBuffer;
    default: return vk::DescriptorType::eSampler;
    }
}

// One pass: its pipeline with one set of the plan's bindings.
struct Pass {
    // The plan drives both the set layout in Create and the descriptor writes in Dispatch, which
    // keeps the two in step.
    StandinPass plan;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;
};

// The main constants (104 bytes), the model's exposure and sharpening
// constants (32 bytes each).
struct MainConstants {
    // The shader reads this block by byte offset, so the order of the fields matters and the
    // reserved words have to stay. Fourteen floats take 56 bytes, the seven integers up to
    // render_height end at 84, and the last five words bring it to 104.
    f32 inv_output[2], output_over_render[2], render_over_output[2], jitter[2], motion_to_uv[2];
    f32 max_output[2], max_render[2];
    u32 reserved0, reserved1, width8, height8, reset, render_width, render_height;
    f32 pre_exposure, previous_pre_exposure;
    u32 sharpen;
    f32 sharpness;
    u32 reserved2;
};
static_assert(sizeof(MainConstants) == 104);

// Holds what one set of sizes needs. Create comes first, then pairs of Run and Print, and Destroy
// last, also after a Create that failed. State passes from frame to frame through previous_output,
// so the order of the Run calls decides what is printed.
struct Model {
    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::Device device;
    vk::Sampler sampler;
    vk::DescriptorPool pool;
    // Indexed by slot: 0 is the pre pass, 1 to 12 the model passes, 13 the post pass, 14
    // sharpening and 15 exposure.
    Pass passes[16];
    kwtest::OwnedImage colour, motion, previous_output, history0, history1, pre_output, post_output, output;
    kwtest::OwnedImage exposure, counter, luminance;
    // These are written or read through mapped pointers, so they need a flush after writing and an
    // invalidate before reading.
    kwtest::HostBuffer scratch, initializers, constants;
    FfxFsr4Dot4Schedule schedule{};
    FfxFsr4SpdSchedule spd{};

    // One usage serves all images: most are written by one pass and read by another, and clears,
    // uploads and read backs need the transfer bits.
    static constexpr vk::ImageUsageFlags kUsage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                                                  vk::ImageUsageFlagBits::eTransferSrc |
                                                  vk::ImageUsageFlagBits::eTransferDst;

    Sizes z;
    u32 rw, rh, ow, oh;

    // Members are initialised in the order of their declaration, so instance has to stay declared
    // before device and the images. The luminance image has one texel for each started block of 16
    // render pixels: 40 by 24 gives 3 by 2.
    Model(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, const Sizes& sizes)
        : instance{instance_}, scheduler{scheduler_}, device{instance.GetDevice()},
          colour{instance, vk::Format::eR16G16B16A16Sfloat, sizes.render_width, sizes.render_height, kUsage},
          motion{instance, vk::Format::eR16G16Sfloat, sizes.render_width, sizes.render_height, kUsage},
          previous_output{instance, vk::Format::eR16G16B16A16Sfloat, sizes.max_width, sizes.max_height, kUsage},
          history0{instance, vk::Format::eR8G8B8A8Unorm, sizes.max_width, sizes.max_height, kUsage},
          history1{instance, vk::Format::eR8G8B8A8Unorm, sizes.max_width, sizes.max_height, kUsage},
          pre_output{instance, vk::Format::eR16G16B16A16Sfloat, sizes.max_width, sizes.max_height, kUsage},
          post_output{instance, vk::Format::eR16G16B16A16Sfloat, sizes.max_width, sizes.max_height, kUsage},
          output{instance, vk::Format::eR16G16B16A16Sfloat, sizes.output_width, sizes.output_height, kUsage},
          exposure{instance, vk::Format::eR32Sfloat, 2, 1, kUsage},
          counter{instance, vk::Format::eR32Uint, 1, 1, kUsage},
          luminance{instance, vk::Format::eR32Sfloat, (sizes.render_width + 15) / 16, (sizes.render_height + 15) / 16,
                    kUsage},
          scratch{instance.GetAllocator(), ffxFsr4GetDot4ScratchSize(sizes.max_width, sizes.max_height),
                  vk::BufferUsageFlagBits::eStorageBuffer},
          initializers{instance.GetAllocator(), FFX_FSR4_INITIALIZERS_SIZE, vk::BufferUsageFlagBits::eStorageBuffer},
          constants{instance.GetAllocator(), 4096, vk::BufferUsageFlagBits::eUniformBuffer}, z{sizes},
          rw{sizes.render_width}, rh{sizes.render_height}, ow{sizes.output_width}, oh{sizes.output_height} {
        // Both schedules depend on the sizes alone, so they are built once: the passes' group
        // counts from the output size, the exposure pass's from the render size.
        ffxFsr4BuildDot4Schedule(ow, oh, &schedule);
        ffxFsr4BuildSpdSchedule(rw, rh, &spd);
    }

    // Returns false after printing the reason when a shader file is missing or the initializers
    // have the wrong length. What was made up to then stays in place for Destroy.
    bool Create() {
        vk::SamplerCreateInfo sampler_info{};
        sampler_info.magFilter = vk::Filter::eLinear;
        sampler_info.minFilter = vk::Filter::eLinear;
        sampler_info.mipmapMode = vk::SamplerMipmapMode::eLinear;
        sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
            vk::SamplerAddressMode::eClampToEdge;
        sampler_info.maxLod = 1000.0f;
        sampler = Vulkan::Check(device.createSampler(sampler_info));
        // One frame allocates at most sixteen sets. Storage buffers are the tightest: twelve model
        // passes with up to four each, plus the scratch buffer in the pre and post passes, make 50
        // of the 64.
        const vk::DescriptorPoolSize sizes[] = {{vk::DescriptorType::eSampledImage, 64},
                                                {vk::DescriptorType::eStorageImage, 64},
                                                {vk::DescriptorType::eStorageBuffer, 64},
                                                {vk::DescriptorType::eUniformBuffer, 64},
                                                {vk::DescriptorType::eSampler, 64}};
        pool = Vulkan::Check(device.createDescriptorPool({vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, 64, sizes}));

        FfxFsr4AssetSet set{};
        ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_QUALITY, ow, oh, &set);
        const std::string dir = std::string(FSR4_STANDIN_DIR) + "/";
        std::string files[16];
        // The asset set counts the model passes from 0 while the slots count them from 1, hence n
        // - 1; slot 1 takes passes[0].
        files[0] = set.pre_pass;
        for (int n = 1; n <= 12; ++n) {
            files[n] = set.passes[n - 1];
        }
        files[13] = set.post_pass;
        files[14] = set.sharpen_pass;
        files[15] = set.exposure_pass;
        for (u32 slot = 0; slot < 16; ++slot) {
            Pass& pass = passes[slot];
            pass.plan = ExpectedPass(slot);
            std::vector<vk::DescriptorSetLayoutBinding> bindings;
            for (const auto& [b, kind] : pass.plan.bindings) {
                // The sampler is built into the layout as an immutable one, so it must exist
                // before this loop, and Dispatch writes no descriptor for it.
                bindings.push_back({b, TypeOf(kind), 1, vk::ShaderStageFlagBits::eCompute,
                                    kind == Kind::Sampler ? &sampler : nullptr});
            }
            pass.set_layout = Vulkan::Check(device.createDescriptorSetLayout({{}, bindings}));
            pass.layout = Vulkan::Check(device.createPipelineLayout({{}, pass.set_layout}));
            const std::vector<u32> code = ReadWords(dir + files[slot]);
            if (code.empty()) {
                std::printf("missing %s\n", files[slot].c_str());
                return false;
            }
            const vk::ShaderModule module = Vulkan::Check(device.createShaderModule({{}, code.size() * 4, code.data()}));
            const vk::ComputePipelineCreateInfo info{
                {}, {{}, vk::ShaderStageFlagBits::eCompute, module, pass.plan.entry.c_str()}, pass.layout};
            pass.pipeline = Vulkan::Check(device.createComputePipeline({}, info));
            // A pipeline no longer needs its shader module once it has been created.
            device.destroyShaderModule(module);
        }
        const std::vector<u32> init = ReadWords(dir + set.initializers);
        // The buffer was made with exactly this size, so the length has to match before the copy.
        if (init.size() * 4 != FFX_FSR4_INITIALIZERS_SIZE) {
            std::printf("initializers of %zu bytes\n", init.size() * 4);
            return false;
        }
        std::memcpy(initializers.mapped, init.data(), FFX_FSR4_INITIALIZERS_SIZE);
        vmaFlushAllocation(instance.GetAllocator(), initializers.memory, 0, VK_WHOLE_SIZE);

        // The model's own images start cleared, the exposure at 1.
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        for (const kwtest::OwnedImage* image : {&colour, &motion, &previous_output, &history0, &history1, &pre_output,
                                                &post_output, &output, &exposure, &counter, &luminance}) {
            // The images go to GENERAL here and stay there. The descriptors, uploads and read
            // backs all name that layout, so a change here has to reach them too.
            kwtest::Barrier(cmdbuf, image->image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
            const f32 value = image == &exposure ? 1.0f : 0.0f;
            // The counter has an integer format and needs an integer clear value; the other images
            // are cleared with floats.
            const vk::ClearColorValue clear = image == &counter ? vk::ClearColorValue{std::array<u32, 4>{0, 0, 0, 0}}
                                                                : vk::ClearColorValue{std::array{value, 0.0f, 0.0f, 0.0f}};
            cmdbuf.clearColorImage(image->image, vk::ImageLayout::eGeneral, clear,
                                   vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        }
        scheduler.Finish();
        return true;
    }

    // Vulkan accepts null handles here, so this also works after Create stopped half way. The
    // device must be done with the pipelines, which holds because Run ends with Finish.
    void Destroy() {
        for (Pass& pass : passes) {
            device.destroyPipeline(pass.pipeline);
            device.destroyPipelineLayout(pass.layout);
            device.destroyDescriptorSetLayout(pass.set_layout);
        }
        device.destroyDescriptorPool(pool);
        device.destroySampler(sampler);
    }

    // What each binding of a pass holds this frame.
    struct Resource {
        // Either the image or the buffer is set, and Dispatch looks at the image first. The offset
        // and size count for buffers alone, by default the whole buffer.
        const kwtest::OwnedImage* image = nullptr;
        const kwtest::HostBuffer* buffer = nullptr;
        vk::DeviceSize offset = 0, size = VK_WHOLE_SIZE;
    };

    // Allocates a set, fills it from the plan, and records the dispatch with a barrier after it.
    // Resources the plan does not name are ignored, while a planned binding missing from the map
    // makes at() throw.
    void Dispatch(vk::CommandBuffer cmdbuf, u32 slot, const std::map<u32, Resource>& resources,
                  const FfxFsr4DispatchSize& groups) {
        const Pass& pass = passes[slot];
        const vk::DescriptorSet set = Vulkan::Check(device.allocateDescriptorSets({pool, pass.set_layout}))[0];
        std::vector<vk::DescriptorImageInfo> images;
        std::vector<vk::DescriptorBufferInfo> buffers;
        // The writes keep pointers into these vectors until updateDescriptorSets, so the vectors
        // must not reallocate while they fill. A pass with more than 64 images or buffers would
        // need a larger reserve.
        images.reserve(64);
        buffers.reserve(64);
        std::vector<vk::WriteDescriptorSet> writes;
        for (const auto& [b, kind] : pass.plan.bindings) {
            if (kind == Kind::Sampler) {
                continue;
            }
            const Resource& r = resources.at(b);
            vk::WriteDescriptorSet write{set, b, 0, 1, TypeOf(kind)};
            if (r.image != nullptr) {
                images.push_back({{}, r.image->view, vk::ImageLayout::eGeneral});
                write.pImageInfo = &images.back();
            } else {
                buffers.push_back({r.buffer->buffer, r.offset, r.size});
                write.pBufferInfo = &buffers.back();
            }
            writes.push_back(write);
        }
        device.updateDescriptorSets(writes, {});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pass.pipeline);
        cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eCompute, pass.layout, 0, set, {});
        cmdbuf.dispatch(groups.x, groups.y, groups.z);
        // A global barrier covers every image and buffer at once, so the next pass sees this one's
        // writes without naming them. The model passes depend on it, as they all work in the same
        // scratch buffer.
        vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                                   vk::PipelineStageFlagBits2::eComputeShader,
                                   vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    }

    struct Frame {
        // The even level goes to pixels whose x + y is even, the odd level to the others; both are
        // ignored when ramp is set.
        f32 even, odd; // the checkerboard's levels
        f32 motion_x;  // render pixels
        bool reset, sharpen, weights_sound;
        bool ramp = false; // in place of the board, a ramp from left to right
    };

    // Kept from Run so that Print knows whether the ramp error means anything for this frame.
    bool last_ramp = false;

    // Fills the inputs and constants, records the passes in the order their data flows, and waits
    // for the device. The history index picks the history image the post pass writes: history0
    // when true, history1 when false.
    void Run(const Frame& f, bool history_index) {
        last_ramp = f.ramp;
        std::vector<u16> texels(rw * rh * 4), motion_texels(rw * rh * 2);
        for (u32 y = 0; y < rh; ++y) {
            for (u32 x = 0; x < rw; ++x) {
                // The ramp takes its value at the pixel's centre: with 20 pixels the first is 0.5
                // / 20 = 0.025 and the last 0.975.
                const u16 level = Half(f.ramp ? (x + 0.5f) / rw : (x + y) % 2 == 0 ? f.even : f.odd);
                u16* t = &texels[(y * rw + x) * 4];
                t[0] = t[1] = t[2] = level;
                t[3] = Half(1.0f);
                // The vertical motion keeps the zero the vector was filled with.
                motion_texels[(y * rw + x) * 2] = Half(f.motion_x);
            }
        }
        kwtest::Upload(instance, scheduler, colour,
                       std::span(reinterpret_cast<const u8*>(texels.data()), texels.size() * 2),
                       vk::ImageLayout::eGeneral);
        kwtest::Upload(instance, scheduler, motion,
                       std::span(reinterpret_cast<const u8*>(motion_texels.data()), motion_texels.size() * 2),
                       vk::ImageLayout::eGeneral);

        MainConstants main{};
        main.inv_output[0] = 1.0f / ow;
        main.inv_output[1] = 1.0f / oh;
        main.output_over_render[0] = f32(ow) / rw;
        main.output_over_render[1] = f32(oh) / rh;
        main.render_over_output[0] = f32(rw) / ow;
        main.render_over_output[1] = f32(rh) / oh;
        // Motion is given in render pixels, so one pixel at a width of 40 becomes 0.025 of the
        // image.
        main.motion_to_uv[0] = 1.0f / rw;
        main.motion_to_uv[1] = 1.0f / rh;
        main.max_output[0] = main.max_render[0] = f32(z.max_width);
        main.max_output[1] = main.max_render[1] = f32(z.max_height);
        main.width8 = schedule.width8;
        main.height8 = schedule.height8;
        main.reset = f.reset ? 1 : 0;
        main.render_width = rw;
        main.render_height = rh;
        main.pre_exposure = main.previous_pre_exposure = 1.0f;
        main.sharpen = f.sharpen ? 1 : 0;
        main.sharpness = 1.0f;
        // The blocks share one buffer: main constants at 0, weights at 256, exposure at 1536 and
        // sharpening at 1792. All are multiples of 256, the largest uniform buffer offset
        // alignment Vulkan lets a device ask for.
        u8* bytes = reinterpret_cast<u8*>(constants.mapped);
        std::memcpy(bytes, &main, sizeof(main));
        u32* weights = reinterpret_cast<u32*>(bytes + 256);
        // With unsound weights word 77 alone is one too high, so the pre pass has to check the
        // words themselves to notice.
        for (u32 i = 0; i < KW_FSR4_WEIGHT_WORDS; ++i) {
            weights[i] = KW_FSR4_WEIGHT_WORD(i) + (f.weights_sound || i != 77 ? 0u : 1u);
        }
        const u32 exposure_constants[8] = {spd.mips, spd.total_groups, 0, 0, std::bit_cast<u32>(1.0f / rw),
                                           std::bit_cast<u32>(1.0f / rh), std::bit_cast<u32>(1.0f), 0};
        std::memcpy(bytes + 1536, exposure_constants, sizeof(exposure_constants));
        // Sharpness 1: attenuation 1.0, as a half in both halves.
        const u32 sharpen_constants[8] = {std::bit_cast<u32>(1.0f), 0x3C003C00u, 0, 0, std::bit_cast<u32>(1.0f)};
        std::memcpy(bytes + 1792, sharpen_constants, sizeof(sharpen_constants));
        vmaFlushAllocation(instance.GetAllocator(), constants.memory, 0, VK_WHOLE_SIZE);

        const Resource main_block{nullptr, &constants, 0, sizeof(MainConstants)};
        const Resource scratch_buffer{nullptr, &scratch};
        // The pre pass leaves the history it is handed unread.
        const kwtest::OwnedImage& history_out = history_index ? history0 : history1;
        // There is one copy of the constants, so all that a frame's passes read must be written by
        // now, and the next Run may not write before this frame has finished.
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        // The exposure pass goes first because the post pass reads the exposure image in the same
        // frame.
        Dispatch(cmdbuf, 15,
                 {{0, {&colour}}, {21, {&counter}}, {22, {&luminance}}, {23, {&exposure}},
                  {43, {nullptr, &constants, 1536, 32}}},
                 {spd.groups_x, spd.groups_y, 1});
        // Binding 0 still holds what the post pass of the frame before left in previous_output, or
        // the clear from Create on the first frame.
        Dispatch(cmdbuf, 0,
                 {{0, {&previous_output}}, {1, {&motion}}, {24, {&pre_output}}, {32, scratch_buffer},
                  {34, {nullptr, &constants, 256, 1024}}, {43, main_block}},
                 schedule.pre_pass);
        // Three of the four bindings are the same scratch buffer, so the passes hand their results
        // on in place and have to run in ascending order.
        for (u32 n = 1; n <= 12; ++n) {
            Dispatch(cmdbuf, n, {{0, scratch_buffer}, {1, {nullptr, &initializers}}, {2, scratch_buffer}, {3, scratch_buffer}},
                     schedule.passes[n - 1]);
        }
        // Without sharpening the post pass writes the output directly; with it, the result goes to
        // post_output for the next pass. Binding 22 leaves previous_output for the next frame's
        // pre pass.
        Dispatch(cmdbuf, 13,
                 {{3, {&colour}}, {6, {&exposure}}, {9, {&pre_output}}, {22, {&previous_output}},
                  {23, {f.sharpen ? &post_output : &output}}, {27, {&history_out}}, {32, scratch_buffer},
                  {43, main_block}},
                 schedule.post_pass);
        if (f.sharpen) {
            Dispatch(cmdbuf, 14, {{18, {&post_output}}, {32, {&output}}, {43, {nullptr, &constants, 1792, 32}}},
                     schedule.sharpen_pass);
        }
        // Print reads the scratch buffer through its mapped pointer, so the shader writes have to
        // be made visible to the host as well.
        vk::MemoryBarrier2 to_host{vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                                   vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, to_host});
        scheduler.Finish();
        // This returns all of the frame's sets at once and is allowed only after Finish, when no
        // command buffer in flight uses them.
        device.resetDescriptorPool(pool);
    }

    void Print(const char* name) {
        vmaInvalidateAllocation(instance.GetAllocator(), scratch.memory, 0, VK_WHOLE_SIZE);
        std::string marks;
        for (u32 n = 0; n < KW_FSR4_MARK_COUNT; ++n) {
            const u32 m = scratch.mapped[n];
            // Prints 3 for the complete mark, the low two bits when the upper 24 bits belong to
            // this pass, and 9 for a word that is no mark of this pass.
            marks += " " + std::to_string(m == KW_FSR4_MARK(n, 3u) ? 3 : (m & 0xFFFFFF00u) == KW_FSR4_MARK(n, 0u) ? m & 3 : 9);
        }
        std::printf("%s marks%s\n", name, marks.c_str());
        // Band word i after twelve passes: i plus one initializer word per pass.
        u32 expected_band = 5;
        // For word 5 the twelve passes add the initializer words at indices 6 to 17, wrapped at
        // the length of the pattern.
        for (u32 n = 1; n <= 12; ++n) {
            expected_band += KW_FSR4_INITIALIZER_WORD((5 + n) % KW_FSR4_INITIALIZER_WORDS);
        }
        std::printf("%s band %s\n", name, scratch.mapped[KW_FSR4_BAND_START + 5] == expected_band ? "moved" : "wrong");

        const std::vector<u8> out =
            kwtest::ReadBack(instance, scheduler, output.image, vk::ImageLayout::eGeneral, ow, oh, 8);
        // Index 0 collects even pixels and index 1 odd ones. The start values lie outside the
        // levels in use, so the first pixel replaces them.
        f32 lo[2] = {1e9f, 1e9f}, hi[2] = {-1e9f, -1e9f};
        // Off the ramp: the edge columns, where the sampler's clamp holds.
        f32 ramp_error = 0.0f;
        for (u32 y = 0; y < oh; ++y) {
            for (u32 x = 0; x < ow; ++x) {
                u16 h[4];
                std::memcpy(h, &out[(y * ow + x) * 8], 8);
                const int parity = (x + y) % 2;
                for (int c = 0; c < 3; ++c) {
                    lo[parity] = std::min(lo[parity], Float(h[c]));
                    hi[parity] = std::max(hi[parity], Float(h[c]));
                    // The error is gathered for boards too, but printed for ramps alone.
                    if (x > 0 && x + 1 < ow) {
                        ramp_error = std::max(ramp_error, std::abs(Float(h[c]) - (x + 0.5f) / ow));
                    }
                }
            }
        }
        if (last_ramp) {
            std::printf("%s ramp error %s\n", name, ramp_error < 0.01f ? "small" : std::to_string(ramp_error).c_str());
        }
        // Equal low and high values mean that every pixel of that parity has the same level, to
        // two decimals, in all three colour channels.
        std::printf("%s even %.2f %.2f odd %.2f %.2f\n", name, lo[0], hi[0], lo[1], hi[1]);
        // The two texels hold the exposure and the mean luminance. For the 0.25 / 0.75 board the
        // mean is sqrt(0.1875) = 0.43 and the exposure 1 / (9.6 * 0.433) = 0.24.
        const std::vector<u8> e =
            kwtest::ReadBack(instance, scheduler, exposure.image, vk::ImageLayout::eGeneral, 2, 1, 4);
        f32 ev[2];
        std::memcpy(ev, e.data(), 8);
        std::printf("%s exposure %.2f mean %.2f\n", name, ev[0], ev[1]);
    }
};

int Frames(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    Model model(instance, scheduler, {40, 24, 40, 24, 40, 24});
    if (!model.Create()) {
        model.Destroy();
        return 1;
    }
    // A reset frame takes the colour as it is; a checkerboard moved by one
    // pixel reprojects onto the swapped board; without motion the history
    // keeps nine tenths.
    model.Run({0.25f, 0.75f, 0.0f, true, false, true}, false);
    model.Print("reset");
    // The levels are swapped along with the motion of one pixel, so history and colour agree and
    // the even pixels read 0.75.
    model.Run({0.75f, 0.25f, 1.0f, false, false, true}, true);
    model.Print("moved");
    // The history now disagrees with the colour: even pixels give 0.9 * 0.75 + 0.1 * 0.25 = 0.70
    // and odd ones 0.9 * 0.25 + 0.1 * 0.75 = 0.30.
    model.Run({0.25f, 0.75f, 0.0f, false, false, true}, false);
    model.Print("still");
    // Sharpening a flat frame leaves it flat, and the output is the
    // sharpening pass's.
    model.Run({0.5f, 0.5f, 0.0f, true, true, true}, true);
    model.Print("sharpened");
    // Weights that differ from the file's pattern break the chain.
    model.Run({0.5f, 0.5f, 0.0f, true, false, false}, false);
    model.Print("unsound");
    model.Destroy();

    // Twice the size into an output smaller than the model's images: the
    // ramp's samples land where the output's pixels lie, and history of
    // the same ramp keeps it.
    Model upscale(instance, scheduler, {20, 12, 40, 24, 48, 32});
    if (!upscale.Create()) {
        upscale.Destroy();
        return 1;
    }
    // The levels are zero because the ramp replaces them. The reset keeps the cleared history out
    // of this frame, and the next one then blends with it.
    upscale.Run({0.0f, 0.0f, 0.0f, true, false, true, true}, false);
    upscale.Print("upscaled");
    upscale.Run({0.0f, 0.0f, 0.0f, false, false, true, true}, true);
    upscale.Print("upscaled again");
    upscale.Destroy();
    // Success means that the frames ran; whether the printed values are right is for the caller to
    // compare.
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Declared after the instance, so it is destroyed first, while the device still exists.
    Vulkan::Scheduler scheduler(instance, false);
    int status = 2;
    if (command == "frames") {
        status = Frames(instance, scheduler);
    } else {
        std::fprintf(stderr, "usage: fsr4_standin_probe frames\n");
    }
    // Flushed before the scheduler and instance are destroyed on return, so the results are out
    // even if the teardown fails. The status is 0 for a full run, 1 for a failed Create and 2 for
    // an unknown command.
    std::fflush(stdout);
    return status;
}
